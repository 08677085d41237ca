// Cold start of the client, measured offscreen: a new process runs the
// client's start-up on an existing database until the login button is
// enabled (local server ready). The first, untimed run creates the database.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "client/ui/app.hpp"
#include "client/ui/client_main.hpp"
#include "client/ui/login_page.hpp"
#include "platform/netif.hpp"

// One executable plays both sides: the parent times, and the child it spawns, told by a flag, runs
// the client itself. The child polls the login page and writes to its standard output, which is
// the parent's pipe, so the measured span runs from process creation to that line. Each start
// waits for the previous child to exit, and all starts are handed the same home directory and
// port. main removes that directory once the benchmarks end.
extern char** environ;

namespace {

const char* kChildFlag = "--velso-start-child";

// The child: the client's own start-up; writes one line once the button is enabled, then quits.
int run_child(int argc, char** argv) {
  return velso::client::client_main(argc, argv, [](velso::client::App& root) {
    auto* poll = new QTimer(&root);
    QObject::connect(poll, &QTimer::timeout, &root, [&root, poll] {
      auto* page = root._login_page;
      if (page && page->btn->isEnabled() && page->btn->text() == QStringLiteral("进入系统")) {
        poll->stop();
        // write() goes past the stdio buffer, which on a pipe would hold the line back and
        // lengthen the measured time.
        if (write(STDOUT_FILENO, "ready\n", 6) < 0) std::_Exit(3);
        QTimer::singleShot(0, &root, [] { qApp->quit(); });
      } else if (page && page->btn->text() == QStringLiteral("启动失败")) {
        std::fprintf(stderr, "boot failed: %s\n", page->boot_tip->text().toUtf8().constData());
        std::_Exit(2);
      }
    });
    // The poll adds up to about 2 ms to a measured start.
    poll->start(2);
  });
}

struct ChildEnv {
  std::string home;
  int port = 0;
};

ChildEnv& child_env() {
  static ChildEnv e = [] {
    ChildEnv c;
    char tmpl[] = "/tmp/velso-start-bench.XXXXXX";
    c.home = mkdtemp(tmpl);
    c.port = velso::platform::free_loopback_port();
    return c;
  }();
  return e;
}

// Starts the child and answers the seconds until it reported ready (negative on failure).
double start_once() {
  const ChildEnv& e = child_env();
  std::vector<std::string> env_strings;
  for (char** p = environ; *p; ++p) env_strings.emplace_back(*p);
  for (const std::string& kv : std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "HOME=" + e.home, "APPDATA=" + e.home + "/roaming",
                         "LOCALAPPDATA=" + e.home + "/local", "XDG_CONFIG_HOME=" + e.home + "/config",
                         "XDG_RUNTIME_DIR=" + e.home, "VELSO_LOCAL_PORT=" + std::to_string(e.port),
                         "VELSO_BIND_HOST=127.0.0.1", "VELSO_INITIAL_ADMIN_PASSWORD=bench-pass-1"})
    env_strings.push_back(kv);
  // The pointers lead into env_strings, which must neither grow nor go away before the spawn; the
  // null ends the list.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipe_fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, pipe_fd[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), const_cast<char*>(kChildFlag), nullptr};
  pid_t pid = 0;
  auto t0 = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held its own write end, read() could not see end of file, and a child that
  // died silently would block it for good.
  close(pipe_fd[1]);
  if (rc != 0) {
    close(pipe_fd[0]);
    return -1;
  }
  char buf[16];
  // Blocks until the first output, so the client's shutdown stays outside the time.
  ssize_t n = read(pipe_fd[0], buf, sizeof buf);
  auto t1 = std::chrono::steady_clock::now();
  close(pipe_fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n < 5 || std::strncmp(buf, "ready", 5) != 0) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_ColdStartToLoginReady(benchmark::State& state) {
  if (start_once() < 0) {  // creates the database; not timed
    state.SkipWithError("the client did not reach a ready login page");
    return;
  }
  for (auto _ : state) {
    double s = start_once();
    if (s < 0) {
      state.SkipWithError("the client did not reach a ready login page");
      return;
    }
    // The child's own span in seconds is reported, since the time around start_once would include
    // its exit.
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_ColdStartToLoginReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library parses the arguments; an argc of 1 keeps the flag from
  // the client.
  if (argc > 1 && std::strcmp(argv[1], kChildFlag) == 0) return run_child(1, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(child_env().home, ec);
  return 0;
}
