// Opening with the desktop's default program on Linux: xdg-open's answer
// told in Chinese with its own words, an opener still running counted as
// done, a missing opener named, and an option-like target never handed on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/desktop_open.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A folder holding a fake xdg-open made of the script's body (none when
// empty); PATH points at it alone while the test runs.
class FakeOpener {
 public:
  explicit FakeOpener(const std::string& body) {
    std::string tmpl = (fs::temp_directory_path() / "velso-open-test.XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (!body.empty()) {
      std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\n" << body << "\n";
      chmod((dir_ / "xdg-open").c_str(), 0700);
    }
    const char* old = getenv("PATH");
    old_path_ = old ? old : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  ~FakeOpener() {
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path file(const char* name) const { return dir_ / name; }

 private:
  fs::path dir_;
  std::string old_path_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(DesktopOpen, OpenersAnswer) {
  struct Case {
    const char* name;
    std::string script;  // PATH holds only the fake: external programs by their full path
    std::string reason;  // what the call answers
  };
  const std::vector<Case> cases = {
      {"taken", "exit 0", ""},
      {"no method", "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3",
       "本机没有可用于打开的程序（浏览器或文件关联）：xdg-open: no method available for opening "
       "'http://192.168.1.5:18765/门户 页'"},
      {"missing file", "exit 2", "文件不存在"},
      {"program failed", "echo first; echo 'gio: 打开失败'; exit 4", "打开的程序运行失败：gio: 打开失败"},
      {"still running", "exec /bin/sleep 30", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpener fake(c.script);
    EXPECT_EQ(velso::platform::open_with_default_program("http://192.168.1.5:18765/门户 页", 300ms), c.reason);
  }
}

TEST(DesktopOpen, TargetHandedOnWholeOrRefused) {
  FakeOpener fake("printf '%s|%s' \"$#\" \"$1\" > \"${0%/*}/args\"");
  EXPECT_EQ(velso::platform::open_with_default_program("/tmp/velso print/居民名单.html"), "");
  EXPECT_EQ(read(fake.file("args")), "1|/tmp/velso print/居民名单.html");
  fs::remove(fake.file("args"));
  // A target the opener would read as one of its options, or nothing at all.
  EXPECT_EQ(velso::platform::open_with_default_program("--manual"), "地址或文件名无效");
  EXPECT_EQ(velso::platform::open_with_default_program("  "), "没有要打开的地址或文件");
  EXPECT_FALSE(fs::exists(fake.file("args")));
}

TEST(DesktopOpen, NoOpenerInstalled) {
  FakeOpener none("");
  EXPECT_EQ(velso::platform::open_with_default_program("https://example.org/"),
            "本机没有 xdg-open，无法调用默认程序打开");
}

TEST(DesktopOpen, OpenerLeftRunningKeepsItsOutput) {
  // The browser an opener starts in the foreground writes to the output it
  // was given long after the call returned: that output stays open.
  FakeOpener fake("/bin/sleep 0.5; echo later; echo ok > \"${0%/*}/wrote\"");
  EXPECT_EQ(velso::platform::open_with_default_program("https://example.org/", 100ms), "");
  for (int i = 0; i < 100 && !fs::exists(fake.file("wrote")); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read(fake.file("wrote")), "ok\n");
}
