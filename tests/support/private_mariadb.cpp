/*
 * Runs a MariaDB server for a single test through scripts/mariadb.sh and process signals. The
 * constructor starts it in a new folder and reads the connection settings from the script's
 * output; ok_ is set last, so each early return leaves it false. A restart finds the process
 * through the pid file in that folder, stops it and runs its own command line again. Pointed lends
 * the settings to the environment and puts the earlier values back when it is destroyed.
 */
#include "tests/support/private_mariadb.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velso::test {

namespace {

using Clock = std::chrono::steady_clock;

// The order must match the values array in Pointed's constructor, which pairs the two by index.
const char* const kVars[5] = {"VELSO_TEST_MYSQL_HOST", "VELSO_TEST_MYSQL_PORT", "VELSO_TEST_MYSQL_USER",
                              "VELSO_TEST_MYSQL_PASSWORD", "VELSO_TEST_MYSQL_SOCKET"};

// A file that cannot be opened reads as "", which restart_mariadb turns into pid 0 and a false
// result.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string script() { return std::string(VELSO_SOURCE_DIR) + "/scripts/mariadb.sh"; }

}  // namespace

bool restart_mariadb(const std::string& dir, const db::MysqlSettings& probe, std::chrono::milliseconds down_for) {
  const std::string pid_file = dir + "/run/mariadb.pid";
  const pid_t pid = static_cast<pid_t>(std::atol(read_file(pid_file).c_str()));
  if (pid <= 0) return false;
  // Read before the signal, because the /proc entry goes away with the process. The arguments are
  // separated by NUL bytes: "a\0b\0" gives "a" and "b".
  const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end - at));
    at = end == std::string::npos ? cmdline.size() : end + 1;
  }
  if (args.empty() || kill(pid, SIGTERM) != 0) return false;
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  // Signal 0 only asks whether the process exists, and an ended child still does until waitpid
  // collects it. One deadline covers this wait, the pid file, down_for and the reconnecting.
  while (kill(pid, 0) == 0 && Clock::now() < deadline) {
    waitpid(pid, nullptr, WNOHANG);  // one this process started before
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (access(pid_file.c_str(), F_OK) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(down_for);
  std::fflush(nullptr);  // else the child writes this process's buffered lines again
  const pid_t child = fork();
  if (child == 0) {
    // A session of its own keeps terminal signals meant for the test run away from the server.
    setsid();
    // The server lives on after this process: it keeps none of its sockets.
    for (long fd = 3, max = sysconf(_SC_OPEN_MAX); fd < max; ++fd) close(static_cast<int>(fd));
    std::freopen("/dev/null", "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffers copied from the
    // parent, which then sees the failure as a timeout.
    _exit(127);
  }
  while (Clock::now() < deadline) {
    try {
      db::connect_mysql(probe);
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return false;
}

PrivateMariadb::PrivateMariadb() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velso-mariadb-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return;
  // Set only once the folder exists. If a later step fails, the destructor still stops the server
  // and removes the folder.
  dir_ = tmpl;
  std::fflush(nullptr);
  FILE* out = popen(("'" + script() + "' start '" + dir_ + "'").c_str(), "r");
  if (!out) return;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  if (pclose(out) != 0) return;
  // "export K=V K=V ..."
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    // The word "export" has no "=" and is skipped. Splitting at the first "=" keeps a value that
    // contains another one whole.
    const size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = word.substr(0, eq), v = word.substr(eq + 1);
    if (k == "VELSO_TEST_MYSQL_HOST") settings_.host = v;
    if (k == "VELSO_TEST_MYSQL_PORT") settings_.port = static_cast<unsigned>(std::atoi(v.c_str()));
    if (k == "VELSO_TEST_MYSQL_USER") settings_.user = v;
    if (k == "VELSO_TEST_MYSQL_PASSWORD") settings_.password = v;
    if (k == "VELSO_TEST_MYSQL_SOCKET") socket_ = v;
  }
  settings_.database = "mysql";
  ok_ = settings_.port != 0 && !settings_.password.empty();
}

PrivateMariadb::~PrivateMariadb() {
  if (dir_.empty()) return;
  std::fflush(nullptr);
  if (std::system(("'" + script() + "' stop '" + dir_ + "' >/dev/null 2>&1").c_str()) != 0) {
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

PrivateMariadb::Pointed::Pointed(const PrivateMariadb& m) {
  const std::string values[5] = {m.settings_.host, std::to_string(m.settings_.port), m.settings_.user,
                                 m.settings_.password, m.socket_};
  for (int i = 0; i < 5; ++i) {
    if (const char* v = std::getenv(kVars[i])) {
      kept_[i] = v;
      // Tells a variable that was set to "" from one that was not set, which the destructor must
      // unset again.
      had_[i] = true;
    }
    setenv(kVars[i], values[i].c_str(), 1);
  }
}

PrivateMariadb::Pointed::~Pointed() {
  for (int i = 0; i < 5; ++i) {
    if (had_[i])
      setenv(kVars[i], kept_[i].c_str(), 1);
    else
      unsetenv(kVars[i]);
  }
}

}  // namespace velso::test
