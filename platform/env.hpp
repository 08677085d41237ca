// Process environment as UTF-8 text (wide calls on Windows).
#pragma once
#include <optional>
#include <string>

namespace velso::platform {

std::optional<std::string> get_env(const std::string& name);
// The value, or "" when unset.
std::string env_or_empty(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
// The user's home folder (HOME, USERPROFILE on Windows), "" when unknown.
std::string home_dir();

}  // namespace velso::platform
