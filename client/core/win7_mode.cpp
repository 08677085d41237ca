// The Windows 7 package switch.
#include "client/core/win7_mode.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "util/text.hpp"
#include "platform/autostart.hpp"

namespace velso::client {

// Decides whether the client runs as the Windows 7 package, first from an environment switch, then
// from a marker file beside the program, and joins that with the system's own version;
// yibao_enabled is the plain opposite of the joined answer.
bool is_win7_build() {
  const char* v = std::getenv("VELSO_WIN7");
  if (v) {
    std::string s = text::to_lower_ascii(text::strip(v));
    if (s == "1" || s == "true" || s == "yes" || s == "win7") return true;
  }
  auto [exe, dir] = platform::exe_and_workdir();
  if (dir.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(dir / "win7.mode", ec);
}

bool is_windows7_or_older() {
  auto v = platform::windows_version();
  if (!v) return false;
  // Minor matters only within major 6: 6.1 counts, 6.2 and 10.0 do not.
  return v->major < 6 || (v->major == 6 && v->minor <= 1);
}

bool is_win7_client() { return is_win7_build() || is_windows7_or_older(); }
bool yibao_enabled() { return !is_win7_client(); }

}  // namespace velso::client
