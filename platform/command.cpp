// Child processes for outside programs (see command.hpp).
#include "platform/command.hpp"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Runs a program under a time limit and returns its exit code with both output streams merged.
// Each platform has its own ProcessRunner::run, but the course is the same: filter the
// environment, start the child with its outputs on one pipe, close the parent's write end, collect
// output until the end or the deadline, then clean up before reporting a time-out.
// child_environment does the filtering through is_secret_variable.
extern char** environ;
#endif

namespace velso::platform {

bool is_secret_variable(const std::string& name) {
#ifdef _WIN32
  // Windows treats variable names as case-insensitive, so velso_db_password has to match there
  // too.
  auto eq = [](const std::string& a, const char* b) { return _stricmp(a.c_str(), b) == 0; };
#else
  auto eq = [](const std::string& a, const char* b) { return a == b; };
#endif
  return eq(name, "VELSO_DB_PASSWORD") || eq(name, "VELSO_DEFAULT_DB_PASSWORD");
}

#ifdef _WIN32

std::wstring utf8_to_wide(const std::string& s) {
  if (s.empty()) return {};
  // The first call measures and the second fills. The length is passed explicitly, so no
  // terminator is counted in n.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

namespace {
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
// Console programs write in the OEM code page.
std::string oem_to_utf8(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_OEMCP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return narrow(w);
}
// Quotes one argument so that the usual Windows argument parsing gives it back unchanged.
// Backslashes are counted and held back, because their meaning depends on whether a quote follows.
std::wstring quote_arg(const std::wstring& a) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  size_t backslashes = 0;
  for (wchar_t ch : a) {
    if (ch == L'\\') {
      ++backslashes;
    } else if (ch == L'"') {
      // Doubles the held backslashes and adds one to escape the quote: one backslash before a
      // quote becomes three.
      q.append(backslashes * 2 + 1, L'\\');
      q += ch;
      backslashes = 0;
    } else {
      q.append(backslashes, L'\\');
      q += ch;
      backslashes = 0;
    }
  }
  q.append(backslashes * 2, L'\\');
  return q + L"\"";
}
}  // namespace

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::string entry = narrow(p);
    // The search starts at 1 because Windows keeps per-drive entries such as =C:=C:\dir, whose
    // names begin with an equals sign.
    auto eq = entry.find('=', 1);
    if (eq != std::string::npos && is_secret_variable(entry.substr(0, eq))) continue;
    env.push_back(entry);
  }
  if (block) FreeEnvironmentStringsW(block);
  return env;
}

CommandResult ProcessRunner::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw CommandError("没有要运行的程序");
  std::wstring cmdline;
  for (const auto& a : argv) cmdline += (cmdline.empty() ? L"" : L" ") + quote_arg(utf8_to_wide(a));
  std::wstring envblock;
  for (const auto& e : child_environment()) envblock += utf8_to_wide(e) + L'\0';
  // Each entry ends in its own NUL; this extra one ends the whole block.
  envblock += L'\0';

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) throw CommandError("无法创建管道");
  // The pipe was created with both ends inheritable; the child should get only the write end.
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  si.hStdError = wr;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                           envblock.data(), nullptr, &si, &pi);
  // While the parent held its own write handle, the final ReadFile loop would never see the end of
  // the pipe.
  CloseHandle(wr);
  if (!ok) {
    CloseHandle(rd);
    throw CommandError("无法运行 " + argv[0]);
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    DWORD avail = 0;
    // Peeking first matters because ReadFile blocks on an empty pipe, which would defeat the
    // deadline. Draining on each round also keeps a child with much output from stalling on a full
    // pipe.
    while (PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      char buf[4096];
      DWORD n = 0;
      if (!ReadFile(rd, buf, sizeof buf, &n, nullptr) || n == 0) break;
      raw.append(buf, n);
    }
    if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 2000);
      timed_out = true;
      break;
    }
  }
  // Picks up what the child wrote between the last peek and its exit.
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) raw.append(buf, n);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(rd);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (timed_out) throw CommandError(argv[0] + " 超时");
  return {static_cast<int>(code), oem_to_utf8(raw)};
}

std::shared_ptr<CommandRunner> firewall_command_runner() { return std::make_shared<ProcessRunner>(); }

#else

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string entry = *p;
    auto eq = entry.find('=');
    // For an entry without an equals sign, eq is npos and substr gives the whole entry as the
    // name.
    if (is_secret_variable(entry.substr(0, eq))) continue;
    env.push_back(std::move(entry));
  }
  return env;
}

CommandResult ProcessRunner::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw CommandError("没有要运行的程序");
  int fds[2];
  // With O_CLOEXEC the child loses both original descriptors on exec; the copies that dup2 makes
  // as 1 and 2 do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw CommandError(std::string("无法创建管道：") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);

  std::vector<char*> args;
  // These pointers borrow from argv, and those in envp from env, so both must outlive the spawn
  // call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawnp returns its error code instead of setting errno, hence rc here.
    throw CommandError("无法运行 " + argv[0] + "：" + std::strerror(rc));
  }

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
  bool timed_out = false;
  while (!timed_out) {
    // Recomputed on each round, so a child that trickles output cannot extend its time.
    long long left = left_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer closed its end
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  for (;;) {
    // WNOHANG lets the loop keep checking the deadline; a blocking wait would hang on a child that
    // closed its output but runs on.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!timed_out && left_ms() <= 0) {  // output closed but the child lingers
      timed_out = true;
      ::kill(pid, SIGKILL);
    }
    ::usleep(2000);
  }
  if (timed_out) throw CommandError(argv[0] + " 超时");
  // Follows the shell convention for a child ended by a signal: SIGSEGV, 11, gives 139.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return {code, out};
}

namespace {
class NoWindowsFirewall : public CommandRunner {
 public:
  CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    throw CommandError("此系统没有 Windows 防火墙，未运行 " + (argv.empty() ? std::string("netsh") : argv[0]));
  }
};
}  // namespace

std::shared_ptr<CommandRunner> firewall_command_runner() { return std::make_shared<NoWindowsFirewall>(); }

#endif

}  // namespace velso::platform
