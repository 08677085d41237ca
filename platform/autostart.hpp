// Start with the desktop session: a shortcut to the client in the user's
// startup folder (on Windows with a batch file as the last resort), and the
// operating-system facts the client's package switch asks for.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shortcut.hpp"

namespace velso::platform {

// "岚禾系统.lnk" on Windows, "岚禾系统.desktop" elsewhere; "岚禾系统.bat".
std::string link_name();
inline constexpr std::string_view BAT_NAME = "岚禾系统.bat";

// This program's executable file.
std::filesystem::path self_executable();
// The client's executable and its folder.
std::pair<std::filesystem::path, std::filesystem::path> exe_and_workdir();

// Windows: APPDATA (else home\AppData\Roaming)\Microsoft\Windows\Start Menu\Programs\Startup;
// elsewhere: XDG_CONFIG_HOME (else ~/.config)/autostart. Created when missing.
std::filesystem::path startup_folder();

struct AutostartResult {
  bool ok = false;
  std::string message;
  bool operator==(const AutostartResult&) const = default;
};

class Autostart {
 public:
  Autostart(std::filesystem::path folder, std::filesystem::path exe, std::filesystem::path workdir,
            std::vector<std::unique_ptr<ShortcutMaker>> makers, bool batch_fallback);
  // This user's startup folder, this program, the system's makers (batch file on Windows).
  static Autostart for_this_user();

  std::filesystem::path link_path() const;
  std::filesystem::path bat_path() const;
  bool is_enabled() const;
  AutostartResult enable();
  AutostartResult disable();
  AutostartResult set_enabled(bool on) { return on ? enable() : disable(); }

 private:
  std::filesystem::path folder_, exe_, workdir_;
  std::vector<std::unique_ptr<ShortcutMaker>> makers_;
  bool batch_fallback_;
};

// The startup batch file: three lines with Windows line ends, in the GBK code
// page (characters GBK cannot hold are dropped).
std::string startup_batch_bytes(const std::filesystem::path& workdir, const std::filesystem::path& exe);
std::string utf8_to_gbk(std::string_view utf8);

// The settings page's switch, on this user's startup folder.
bool is_enabled();
AutostartResult enable();
AutostartResult disable();
AutostartResult set_enabled(bool on);

struct OsVersion {
  unsigned major = 0, minor = 0;
};
// The Windows version; nothing on other systems or when it cannot be read.
std::optional<OsVersion> windows_version();

}  // namespace velso::platform
