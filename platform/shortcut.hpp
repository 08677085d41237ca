// Shortcut makers: a link to a program that the desktop starts at logon.
// Windows: the shell's link object, then PowerShell driving the same object;
// Linux: a desktop entry file.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velso::platform {

struct ShortcutSpec {
  std::filesystem::path link;     // the shortcut file to write
  std::filesystem::path target;   // the program
  std::filesystem::path workdir;  // its working folder
  std::string description;        // UTF-8
};

class ShortcutMaker {
 public:
  virtual ~ShortcutMaker() = default;
  // True when the shortcut file exists afterwards.
  virtual bool make(const ShortcutSpec& lnk) = 0;
};

// The makers of this system, in the order they are tried.
std::vector<std::unique_ptr<ShortcutMaker>> system_shortcut_makers();

// The desktop entry written on Linux (UTF-8, values escaped).
std::string desktop_entry_text(const ShortcutSpec& lnk);

// One command-line argument quoted so that the Windows C runtime reads it back unchanged.
std::wstring quote_windows_arg(const std::wstring& arg);

}  // namespace velso::platform
