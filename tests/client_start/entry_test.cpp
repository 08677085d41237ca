// The client's entry sequence in this process (the saved remote address as
// the base before the login page shows and again once the local server is
// ready), and the platform pieces of the restart: a detached child in a
// given folder and the wait for another process to end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include "util/files.hpp"
#include "client/core/api.hpp"
#include "client/ui/app.hpp"
#include "client/ui/client_main.hpp"
#include "client/ui/login_page.hpp"
#include "platform/command.hpp"
#include "platform/process.hpp"
#include "storage/prefs.hpp"
#include "platform/netif.hpp"

namespace fs = std::filesystem;
namespace vc = velso::client;
namespace platform = velso::platform;

extern char** environ;

namespace {

std::string temp_dir(const char* tag) {
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // string of our own.
  std::string tmpl = std::string("/tmp/velso-") + tag + ".XXXXXX";
  return mkdtemp(tmpl.data());
}

// Gives -1 when the program cannot be started, which the caller's check for a positive pid
// catches. The child must later be reaped with waitpid.
pid_t spawn_sleep(const char* seconds) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(seconds), nullptr};
  return posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

}  // namespace

TEST(Entry, SavedRemoteAddressIsTheBaseBeforeTheLoginPageAndAfterTheBoot) {
  // The home and config variables point into a fresh folder before save_prefs and client_main run,
  // so both use the same throwaway settings and leave the user's own alone.
  std::string home = temp_dir("entry");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("LOCALAPPDATA", (home + "/local").c_str(), 1);
  setenv("APPDATA", (home + "/roaming").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  // A port found free at this moment keeps the local server from clashing with one already
  // running.
  setenv("VELSO_LOCAL_PORT", std::to_string(velso::platform::free_loopback_port()).c_str(), 1);
  setenv("VELSO_BIND_HOST", "127.0.0.1", 1);
  setenv("VELSO_INITIAL_ADMIN_PASSWORD", "admin-pass-1", 1);
  const std::string remote = "http://192.168.1.100:18765";
  velso::storage::PrefsUpdate u;
  u.mode = "remote";
  u.remote_url = remote;
  velso::storage::save_prefs(u);

  std::string base_at_start, base_when_ready, button_when_ready;
  bool login_page_at_start = false;
  char arg0[] = "velso";
  char* argv[] = {arg0, nullptr};
  // The callback gets the App while client_main is still starting, so the first base is read
  // before the local server is ready.
  int code = vc::client_main(1, argv, [&](vc::App& root) {
    base_at_start = vc::api.base();
    login_page_at_start = root._login_page != nullptr;
    auto* poll = new QTimer(&root);
    QObject::connect(poll, &QTimer::timeout, &root, [&root, poll, &base_when_ready, &button_when_ready] {
      auto* page = root._login_page;
      // The button text is the sign of readiness: while it still reads 启动中… the timer comes round
      // again 10 ms later.
      if (!page || page->btn->text() == QStringLiteral("启动中…")) return;
      poll->stop();
      base_when_ready = vc::api.base();
      button_when_ready = page->btn->text().toStdString();
      qApp->quit();
    });
    poll->start(10);
    // Ends the run after 30 seconds if the page never becomes ready; the strings then stay empty
    // and the checks below fail instead of hanging.
    QTimer::singleShot(30000, &root, [] { qApp->quit(); });
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(login_page_at_start);
  EXPECT_EQ(base_at_start, remote);
  EXPECT_EQ(button_when_ready, "进入系统");
  // A local server that has come up must not replace the saved remote address.
  EXPECT_EQ(base_when_ready, remote);
}

TEST(Restart, DetachedChildRunsInItsFolderWithTheMarkerAndWithoutSecrets) {
  std::string dir = temp_dir("restart");
  setenv("VELSO_DB_PASSWORD", "mysql-secret", 1);
  // The parent holds 7 while the call passes 42, so the output shows that the given value wins
  // over the inherited one.
  setenv("VELSO_RESTART_AFTER_PID", "7", 1);
  // The shell writes to out.tmp and renames it, so once out.txt exists it is complete and the loop
  // below cannot read half of it.
  platform::start_detached("/bin/sh",
                           {"-c", "printf '%s\\n%s\\n[%s]\\n' \"$(pwd)\" \"$VELSO_RESTART_AFTER_PID\" "
                                  "\"$VELSO_DB_PASSWORD\" > out.tmp && mv out.tmp out.txt"},
                           dir, {"VELSO_RESTART_AFTER_PID=42"});
  fs::path out = fs::path(dir) / "out.txt";
  // Polls for at most about 5 seconds, 500 turns of 10 ms; a detached child offers nothing to wait
  // on here.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The empty brackets prove that the password set above did not reach the child.
  EXPECT_EQ(velso::files::read_file(out).value_or(""), dir + "\n42\n[]\n");
  unsetenv("VELSO_DB_PASSWORD");
  unsetenv("VELSO_RESTART_AFTER_PID");

  try {
    platform::start_detached("/nonexistent/velso", {}, dir);
    FAIL() << "started a missing program";
  } catch (const platform::CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "无法启动 /nonexistent/velso：No such file or directory");
  }
  fs::remove_all(dir);
}

TEST(Restart, WaitsUntilTheOtherProcessEnded) {
  // Ten seconds far outlasts the 150 ms wait, so the first call has to time out.
  pid_t running = spawn_sleep("10");
  ASSERT_GT(running, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::wait_for_process_exit(running, std::chrono::milliseconds(150)));
  // Guards against a wait that returns false at once without using its time.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  kill(running, SIGKILL);
  // Ended but not yet reaped by its parent (this process) counts as ended.
  EXPECT_TRUE(platform::wait_for_process_exit(running, std::chrono::seconds(5)));
  // Reaping removes the process entry, so the last check covers a pid that no longer exists, where
  // the one before saw a zombie.
  waitpid(running, nullptr, 0);
  EXPECT_TRUE(platform::wait_for_process_exit(running, std::chrono::seconds(5)));
}
