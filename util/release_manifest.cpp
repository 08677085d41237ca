/*
 * Reads manifest values leniently: a value of an unexpected type falls through to false or an
 * empty text, so callers need not check types first.
 */
#include "util/release_manifest.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velso::manifest {

bool flag(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    const std::string s = velso::text::to_lower_ascii(velso::text::strip(v.get<std::string>()));
    return s == "true" || s == "1" || s == "yes";
  }
  return false;
}

std::string text(const nlohmann::ordered_json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // dump() writes the number as JSON does, so 2 gives "2" and 1.5 gives "1.5".
  if (it->is_number()) return it->dump();
  return "";
}

std::string first_text(const nlohmann::ordered_json& obj, const char* a, const char* b) {
  std::string v = velso::text::strip(text(obj, a));
  // The value under b is read only when a is missing, blank, or neither string nor number.
  return v.empty() ? velso::text::strip(text(obj, b)) : v;
}

}  // namespace velso::manifest
