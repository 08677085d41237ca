/*
 * Reduces a JSON value to script-style truth: numbers and strings by content, arrays and objects
 * by whether they hold anything.
 */
#include "client/core/json.hpp"

#include <nlohmann/json.hpp>

namespace velso {

bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.is_null() && !v.empty();
}

}  // namespace velso
