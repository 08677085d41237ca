/*
 * Runs the server executable as a child process whose environment is derived from the given
 * configuration, and measures it from outside through Linux's /proc. The constructor chooses a
 * temporary folder and a port first, since the child's environment and arguments need them, then
 * spawns the child and polls its health route. The measuring methods find the child by the process
 * id kept from the spawn. The destructor stops the child before it deletes the folder the child
 * writes to.
 */
#include "bench/server/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace velso::bench {
namespace {

// The zeroed address asks for port 0, so bind picks a free port and getsockname tells which. The
// socket is closed again because the server binds the port itself.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(s);
  return ntohs(a.sin_port);
}

// Reads a line such as "VmRSS:   1234 kB" as 1234: atol skips the blanks and stops at the unit.
// Gives -1 when the process or the line is not there.
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// The processors named by a list such as "12,13" or "12-13"; empty when
// the text names none.
cpu_set_t cpu_list(const std::string& text, bool* any) {
  cpu_set_t set;
  CPU_ZERO(&set);
  *any = false;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const size_t dash = part.find('-');
    const int from = std::atoi(part.substr(0, dash).c_str());
    const int to = dash == std::string::npos ? from : std::atoi(part.substr(dash + 1).c_str());
    // Parts that are empty, reversed or beyond what a cpu_set_t can hold are passed over; if no
    // part is left, the server is not pinned.
    if (part.empty() || from < 0 || to < from || to >= CPU_SETSIZE) continue;
    for (int i = from; i <= to; ++i) CPU_SET(i, &set);
    *any = true;
  }
  return set;
}

}  // namespace

ServerProcess::ServerProcess(const api::Config& cfg, const std::string& executable) {
  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char tmpl[] = "/tmp/velso-bench-server.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
  dir_ = tmpl;
  port_ = free_port();

  // Going through a map makes the settings below replace inherited ones, where appending lines
  // could leave a name in the environment twice.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["VELSO_BCRYPT_COST"] = "4";
  // These folders lie inside the temporary one, so removing that one clears them too.
  env["LOCALAPPDATA"] = env["APPDATA"] = dir_;
  env["VELSO_UPLOAD_DIR"] = dir_ + "/uploads";
  env["VELSO_BACKUP_DIR"] = dir_ + "/backups";
  if (cfg.standalone) {
    env["VELSO_DB_MODE"] = "sqlite";
    env["VELSO_SQLITE_PATH"] = cfg.sqlite_path;
  } else {
    env["VELSO_DB_MODE"] = "mysql";
    env["VELSO_DB_HOST"] = cfg.mysql.host;
    env["VELSO_DB_PORT"] = std::to_string(cfg.mysql.port);
    env["VELSO_DB_USER"] = cfg.mysql.user;
    env["VELSO_DB_PASSWORD"] = cfg.mysql.password;
    env["VELSO_DB_NAME"] = cfg.mysql.database;
  }
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_lines is full, since a growing vector may move its strings.
  // Both vectors must last until the spawn.
  for (auto& l : env_lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  const char* other = std::getenv("VELSO_BENCH_SERVER");  // another build's server
  // The argument wins over the environment variable, and an empty variable counts as unset.
  std::string exe = !executable.empty() ? executable : other && *other ? other : VELSO_SERVER_EXE;
  std::string port = std::to_string(port_);
  std::vector<char*> argv = {exe.data(), const_cast<char*>("--host"), const_cast<char*>("127.0.0.1"),
                             const_cast<char*>("--port"), port.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Drops the server's standard output, which would otherwise mix with the benchmark's tables; its
  // error output still shows.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The child inherits the spawning thread's processors: set them for the
  // spawn only.
  const char* cpus = std::getenv("VELSO_BENCH_SERVER_CPUS");
  bool pin = false;
  const cpu_set_t server_cpus = cpu_list(cpus ? cpus : "", &pin);
  cpu_set_t own_cpus;
  if (pin && (sched_getaffinity(0, sizeof own_cpus, &own_cpus) != 0 ||
              sched_setaffinity(0, sizeof server_cpus, &server_cpus) != 0))
    throw std::runtime_error(std::string("cannot pin the server to processors ") + cpus);
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  // Restored before rc is looked at, so that a failed spawn does not leave this thread on the
  // server's processors.
  if (pin) sched_setaffinity(0, sizeof own_cpus, &own_cpus);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + exe);

  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(1);
  // 300 tries with pauses of 100 ms give the server at least 30 s to come up.
  for (int i = 0; i < 300; ++i) {
    auto r = cli.Get("/api/health");
    if (r && r->status == 200) return;
    int st = 0;
    // A nonblocking wait tells a server that has exited from one still starting, so an early exit
    // ends the polling at once.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the server exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  // The destructor does not run when a constructor throws, so the child is killed and reaped here.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("the server did not answer");
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    // Waits up to about 5 s (100 times 50 ms) for an orderly end. The wait that reaps the child
    // ends the loop, and the one after it then returns -1, so only a child still running is
    // killed.
    for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
  }
  // The error code overload does not throw on file system errors, and an exception leaving a
  // destructor would end the program.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

long ServerProcess::rss_kb() const { return status_kb(pid_, "VmRSS"); }
long ServerProcess::peak_kb() const { return status_kb(pid_, "VmHWM"); }

double ServerProcess::cpu_seconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd,
  // utime and stime the 14th and 15th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  // The kernel counts in clock ticks: at 100 a second, a utime of 150 and an stime of 50 make 2 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void ServerProcess::reset_peak() const {
  std::ofstream out("/proc/" + std::to_string(pid_) + "/clear_refs");
  // On Linux this value sets the peak resident set back to the current one, so peak_kb() then
  // covers only what follows.
  out << "5";
}

}  // namespace velso::bench
