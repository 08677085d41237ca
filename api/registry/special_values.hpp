// Values of the special registers' bodies and rows, shared by the register
// sync (special_sync.cpp) and the tags (special_tags.cpp).
#pragma once
#include <optional>
#include <string>

#include "api/db/db.hpp"

namespace velso::api::special::detail {

// The value as text: "" for null, other JSON as written.
std::string as_text(const json& v);
// The field as text, dflt when absent or null.
std::string text_of(const json& obj, const char* key, const std::string& dflt = "");
// A positive id of a number or digit text.
std::optional<long long> positive_id(const json& v);
// "%s,%s,…" for n values.
std::string placeholders(size_t n);

}  // namespace velso::api::special::detail
