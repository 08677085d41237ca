// Process environment (see env.hpp).
#include "platform/env.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace velso::platform {

#ifdef _WIN32
namespace {
// Reads and changes this process's environment, with UTF-8 text on the caller's side. On Windows,
// names and values pass through widen on the way in and narrow on the way out; elsewhere the bytes
// go to the C library as they are. An unset variable is nothing in get_env and "" in env_or_empty.
std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminator: "abc" gives n = 4 and a string of 3.
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const wchar_t* v = _wgetenv(widen(name).c_str());
  if (!v) return std::nullopt;
  return narrow(v);
}
// An empty value removes the variable here, while setenv keeps it as set but empty.
void set_env(const std::string& name, const std::string& value) { _wputenv_s(widen(name).c_str(), widen(value).c_str()); }
void unset_env(const std::string& name) { _wputenv_s(widen(name).c_str(), L""); }
std::string home_dir() { return get_env("USERPROFILE").value_or(""); }
#else
std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}
void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }
std::string home_dir() {
  // An empty HOME counts as unset, so the account's own entry decides.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(geteuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}
#endif

std::string env_or_empty(const std::string& name) { return get_env(name).value_or(""); }

}  // namespace velso::platform
