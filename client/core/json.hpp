// The client's JSON type, declared only: sources that read or build JSON
// include <nlohmann/json.hpp> themselves (it comes precompiled).
#pragma once
#include <nlohmann/json_fwd.hpp>

namespace velso {
using json = nlohmann::ordered_json;

// Truth as a script value reads: null, false, 0, "" and empty containers are false.
bool truthy(const json& v);
}
