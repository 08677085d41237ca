// Startup-folder shortcut, batch fallback and the Windows version.
#include "platform/autostart.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include "util/files.hpp"

namespace velso::platform {

namespace fs = std::filesystem;

namespace {

// Turns start-at-login on and off by creating or deleting files in the user's startup folder. The
// files are the only record: is_enabled looks for them, enable tries the shortcut makers and then,
// if allowed, a batch file, and disable removes both kinds. The free functions near the end build
// a fresh Autostart from the current environment for each call, so they keep nothing in between.
// The Windows version query is independent of all this.
const char* kEnabled = "已设为开机自动启动岚禾系统";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path home_folder() {
  std::string h = env("HOME");
#ifdef _WIN32
  // HOME wins even on Windows when it is set; USERPROFILE is only the second choice.
  if (h.empty()) h = env("USERPROFILE");
#endif
  return files::to_path(h.empty() ? "." : h);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as absent instead of
  // throwing.
  return fs::exists(p, ec);
}

}  // namespace

std::string link_name() {
#ifdef _WIN32
  return "岚禾系统.lnk";
#else
  return "岚禾系统.desktop";
#endif
}

fs::path self_executable() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  // The returned length leaves out the terminator, so the resize trims the buffer to the path
  // itself; a failure returns 0 and yields an empty path.
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
  buf.resize(n);
  return fs::path(buf);
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
#endif
}

std::pair<fs::path, fs::path> exe_and_workdir() {
  fs::path exe = self_executable();
  return {exe, exe.parent_path()};
}

fs::path startup_folder() {
#ifdef _WIN32
  std::string appdata = env("APPDATA");
  fs::path base = appdata.empty() ? home_folder() / "AppData" / "Roaming" : files::to_path(appdata);
  fs::path dir = base / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
#else
  std::string xdg = env("XDG_CONFIG_HOME");
  fs::path dir = (xdg.empty() ? home_folder() / ".config" : files::to_path(xdg)) / "autostart";
#endif
  std::error_code ec;
  // The error is dropped and the path returned regardless, so a returned path does not prove that
  // the folder exists.
  fs::create_directories(dir, ec);
  return dir;
}

Autostart::Autostart(fs::path folder, fs::path exe, fs::path workdir, std::vector<std::unique_ptr<ShortcutMaker>> makers,
                     bool batch_fallback)
    : folder_(std::move(folder)),
      exe_(std::move(exe)),
      workdir_(std::move(workdir)),
      makers_(std::move(makers)),
      batch_fallback_(batch_fallback) {}

Autostart Autostart::for_this_user() {
  auto [exe, dir] = exe_and_workdir();
#ifdef _WIN32
  const bool batch = true;
#else
  const bool batch = false;
#endif
  return Autostart(startup_folder(), exe, dir, system_shortcut_makers(), batch);
}

fs::path Autostart::link_path() const { return folder_ / files::to_path(link_name()); }
fs::path Autostart::bat_path() const { return folder_ / files::to_path(BAT_NAME); }

bool Autostart::is_enabled() const { return file_exists(link_path()) || file_exists(bat_path()); }

AutostartResult Autostart::enable() {
  ShortcutSpec lnk{link_path(), exe_, workdir_, "岚禾系统（开机启动本机服务）"};
  // The order of makers_ is the order of preference: the first one to report success ends the
  // search.
  for (auto& m : makers_)
    if (m->make(lnk)) return {true, kEnabled};
  if (batch_fallback_) {
    try {
      files::write_atomic(bat_path(), startup_batch_bytes(workdir_, exe_));
      if (file_exists(bat_path())) return {true, kEnabled};
    } catch (const std::exception&) {
    }
  }
  return {false, "写入启动项失败，请检查权限"};
}

AutostartResult Autostart::disable() {
  bool failed = false;
  // Both files are tried even if the first fails. A missing file is no failure, so disabling twice
  // succeeds.
  for (const fs::path& p : {link_path(), bat_path()}) {
    std::error_code ec;
    if (fs::exists(p, ec) && !fs::remove(p, ec)) failed = true;
    // Catches exists() itself failing, in which case the removal above was skipped.
    if (ec) failed = true;
  }
  if (failed) return {false, "删除启动项失败"};
  return {true, "已取消开机自动启动"};
}

// Converts one character at a time, so a character without a GBK form is dropped alone and the
// text around it survives.
std::string utf8_to_gbk(std::string_view utf8) {
  std::string out;
#ifdef _WIN32
  std::wstring wide = files::to_path(utf8).wstring();
  for (size_t i = 0; i < wide.size(); ++i) {
    // A surrogate pair must be converted as one unit, since neither half is a character by itself.
    size_t n = (wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size()) ? 2 : 1;
    char buf[8];
    BOOL used_default = FALSE;
    int len = WideCharToMultiByte(936, 0, wide.data() + i, int(n), buf, sizeof buf, nullptr, &used_default);
    if (len > 0 && !used_default) out.append(buf, size_t(len));
    i += n - 1;
  }
#else
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == iconv_t(-1)) return out;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    // The high bits of the lead byte give the sequence length: 0xE5 >> 4 is 14, so three bytes. A
    // stray continuation byte counts as one, which iconv rejects.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    n = std::min(n, utf8.size() - i);
    std::string in(utf8.substr(i, n));
    char buf[8];
    char* src = in.data();
    size_t src_left = in.size();
    char* dst = buf;
    size_t dst_left = sizeof buf;
    // Resets the converter, so a failed character leaves no state behind for the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &src, &src_left, &dst, &dst_left) != size_t(-1) && src_left == 0)
      out.append(buf, sizeof buf - dst_left);
    i += n;
  }
  iconv_close(cd);
#endif
  return out;
}

std::string startup_batch_bytes(const fs::path& workdir, const fs::path& exe) {
  // The empty quotes after start are the window title; without them start would take the quoted
  // program path as the title.
  std::string text = "@echo off\r\ncd /d \"" + files::to_utf8(workdir) + "\"\r\nstart \"\" \"" + files::to_utf8(exe) +
                     "\"\r\n";
  return utf8_to_gbk(text);
}

bool is_enabled() { return Autostart::for_this_user().is_enabled(); }
AutostartResult enable() { return Autostart::for_this_user().enable(); }
AutostartResult disable() { return Autostart::for_this_user().disable(); }
AutostartResult set_enabled(bool on) { return Autostart::for_this_user().set_enabled(on); }

std::optional<OsVersion> windows_version() {
#ifdef _WIN32
  // RtlGetVersion reports the real version whatever the program's manifest says.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return std::nullopt;
  auto fn = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"));
  if (!fn) return std::nullopt;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (fn(&info) != 0) return std::nullopt;
  return OsVersion{info.dwMajorVersion, info.dwMinorVersion};
#else
  return std::nullopt;
#endif
}

}  // namespace velso::platform
