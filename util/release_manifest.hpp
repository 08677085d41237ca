// Reading a release manifest (version.json of a release folder, or the
// public manifest), shared by the release feed and the client's update check.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velso::manifest {

// force and has_file: JSON true, a non-zero number, or the texts "true",
// "1", "yes" in any case; everything else is false.
bool flag(const nlohmann::ordered_json& v);

// The key's value as a text: a string as it is, a number written out, else "".
std::string text(const nlohmann::ordered_json& obj, const char* key);
// text(a) when it is not blank after trimming, else text(b); both trimmed.
std::string first_text(const nlohmann::ordered_json& obj, const char* a, const char* b);

}  // namespace velso::manifest
