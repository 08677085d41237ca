// Shortcut makers of Windows and Linux.
#include "platform/shortcut.hpp"

#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>
#endif

#include "util/files.hpp"

namespace velso::platform {

namespace fs = std::filesystem;

namespace {

bool link_file_exists(const fs::path& p) {
  // With the error_code overload a path that cannot be examined counts as missing and does not
  // throw.
  std::error_code ec;
  return fs::exists(p, ec);
}

// A desktop entry string value: backslash and control characters escaped.
std::string entry_value(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  return out;
}

// One argument of an Exec key: quoted, with the characters the quoting rules
// reserve escaped, and "%" doubled (field codes).
std::string exec_arg(const std::string& s) {
  // The result is always quoted, so blanks need no escaping: 50% off becomes "50%% off", and a
  // dollar sign gets a backslash before it.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

class DesktopEntryMaker : public ShortcutMaker {
 public:
  bool make(const ShortcutSpec& lnk) override {
    try {
      files::write_atomic(lnk.link, desktop_entry_text(lnk));
    } catch (const std::exception&) {
      // A failed write is reported as false, like a maker that left no file, so the caller sees
      // one kind of failure.
      return false;
    }
    return link_file_exists(lnk.link);
  }
};

#ifdef _WIN32

class ShellLinkMaker : public ShortcutMaker {
 public:
  bool make(const ShortcutSpec& lnk) override {
    // This fails when the thread already runs COM in another mode. COM is usable even so, so the
    // work goes on and only the matching CoUninitialize below is left out.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool ok = false;
    IShellLinkW* link = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)))) {
      std::wstring desc = files::to_path(lnk.description).wstring();
      link->SetPath(lnk.target.wstring().c_str());
      link->SetWorkingDirectory(lnk.workdir.wstring().c_str());
      link->SetDescription(desc.c_str());
      // The icon is the first one inside the target program itself.
      link->SetIconLocation(lnk.target.wstring().c_str(), 0);
      IPersistFile* file = nullptr;
      // The link object holds the values; writing them to disk goes through its IPersistFile
      // interface, which has a reference of its own to release.
      if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        ok = SUCCEEDED(file->Save(lnk.link.wstring().c_str(), TRUE));
        file->Release();
      }
      link->Release();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return ok && link_file_exists(lnk.link);
  }
};

// PowerShell with a fixed script file; the three paths reach it as arguments.
class PowerShellLinkMaker : public ShortcutMaker {
 public:
  bool make(const ShortcutSpec& lnk) override {
    // The text is constant and the paths arrive through param, so no path is ever parsed as
    // script. The description is fixed here too; lnk.description is not used by this maker.
    static const char* script =
        "param([string]$Link, [string]$Target, [string]$WorkDir)\r\n"
        "$s = (New-Object -ComObject WScript.Shell).CreateShortcut($Link)\r\n"
        "$s.TargetPath = $Target\r\n"
        "$s.WorkingDirectory = $WorkDir\r\n"
        "$s.Description = '\xE5\xB2\x9A\xE7\xA6\xBE\xE7\xB3\xBB\xE7\xBB\x9F'\r\n"
        "$s.Save()\r\n";
    std::error_code ec;
    fs::path ps1 = fs::temp_directory_path(ec) / ("velso_shortcut_" + std::to_string(GetCurrentProcessId()) + ".ps1");
    try {
      files::write_atomic(ps1, std::string("\xEF\xBB\xBF") + script);  // with a byte-order mark for PowerShell 5
    } catch (const std::exception&) {
      return false;
    }
    // The arguments are matched by position, so their order must stay that of param: link, target,
    // working folder.
    std::wstring cmd = L"powershell -NoProfile -ExecutionPolicy Bypass -File " + quote_windows_arg(ps1.wstring()) +
                       L" " + quote_windows_arg(lnk.link.wstring()) + L" " +
                       quote_windows_arg(lnk.target.wstring()) + L" " + quote_windows_arg(lnk.workdir.wstring());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Starts as failure, so a PowerShell that cannot be started or does not finish within 20
    // seconds is not taken for success.
    DWORD code = 1;
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      if (WaitForSingleObject(pi.hProcess, 20000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
      else
        TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    fs::remove(ps1, ec);
    return code == 0 && link_file_exists(lnk.link);
  }
};

#endif

}  // namespace

std::string desktop_entry_text(const ShortcutSpec& lnk) {
  // The shown name is the link's file name without its extension: "velso.desktop" gives "velso".
  std::string name = files::to_utf8(lnk.link.stem());
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + entry_value(name) + "\n";
  out += "Comment=" + entry_value(lnk.description) + "\n";
  // Two layers of escaping, undone by the reader in reverse order, so exec_arg must come first.
  // One backslash in the path becomes two as an argument and four in the file; a dollar sign ends
  // up behind two backslashes.
  out += "Exec=" + entry_value(exec_arg(files::to_utf8(lnk.target))) + "\n";
  out += "Path=" + entry_value(files::to_utf8(lnk.workdir)) + "\n";
  out += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

std::wstring quote_windows_arg(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');  // before the closing quote
  out.push_back(L'"');
  return out;
}

// The order matters on Windows: the shell link object needs no second process, so PowerShell comes
// after it.
std::vector<std::unique_ptr<ShortcutMaker>> system_shortcut_makers() {
  std::vector<std::unique_ptr<ShortcutMaker>> v;
#ifdef _WIN32
  v.push_back(std::make_unique<ShellLinkMaker>());
  v.push_back(std::make_unique<PowerShellLinkMaker>());
#else
  v.push_back(std::make_unique<DesktopEntryMaker>());
#endif
  return v;
}

}  // namespace velso::platform
