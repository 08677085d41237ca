// Own executable, detached children and waiting on a process (see process.hpp).
#include "platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/command.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#endif

namespace velso::platform {

namespace {
// The current environment without secrets, with extra entries replacing same-named ones.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  // The search starts at index 1 because Windows keeps per-drive entries whose names begin with
  // "=": "=C:=C:\dir" has the name "=C:". An entry without "=" is its own name.
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=', 1)); };
  std::vector<std::string> env;
  for (auto& e : child_environment()) {
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(e);
    if (!replaced) env.push_back(std::move(e));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}
}  // namespace

#ifdef _WIN32

namespace {
std::wstring widen(const std::string& s) {
  // The conversion call fails on a length of zero, so empty text is answered before it.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
// Backslashes are special to the Windows argument parser only before a quote, so they are counted
// and written once the next character is known. One backslash before a quote becomes 1*2+1 = 3 and
// then the quote; a trailing one becomes two, so the closing quote still closes. Text without
// blanks, tabs or quotes is returned as it is, but an empty argument must become a pair of quotes
// or it would vanish.
std::wstring quote_arg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  size_t backslashes = 0;
  for (wchar_t ch : a) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    q.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    q += ch;
    backslashes = 0;
  }
  q.append(backslashes * 2, L'\\');
  return q + L"\"";
}
}  // namespace

std::string own_executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result that fills the buffer means the path was cut, so the buffer doubles (260, 520, ...)
    // and the call is repeated.
    if (n < buf.size()) return narrow(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

long long current_process_id() { return static_cast<long long>(GetCurrentProcessId()); }

void start_detached(const std::string& program, const std::vector<std::string>& args, const std::string& workdir,
                    const std::vector<std::string>& extra_env) {
  std::wstring cmdline = quote_arg(widen(program));
  for (const auto& a : args) cmdline += L" " + quote_arg(widen(a));
  std::wstring envblock;
  // The block is a run of NUL-terminated strings, ended by one more NUL.
  for (const auto& e : merged_environment(extra_env)) envblock += widen(e) + L'\0';
  envblock += L'\0';
  std::wstring exe = widen(program), dir = widen(workdir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant. No handles are inherited.
  if (!CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      envblock.data(), dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    throw CommandError("无法启动 " + program + "（错误 " + std::to_string(GetLastError()) + "）");
  // Closing the handles only gives up this process's references; the child runs on.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

bool wait_for_process_exit(long long pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  DWORD r = WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
  CloseHandle(h);
  return r != WAIT_TIMEOUT;
}

#else

extern "C" char** environ;

std::string own_executable_path() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path without an error and adds no NUL. A result that fills the buffer may
  // be cut, so it counts as not found.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

long long current_process_id() { return static_cast<long long>(::getpid()); }

void start_detached(const std::string& program, const std::vector<std::string>& args, const std::string& workdir,
                    const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_s, so it must be complete before they are taken and stay unchanged
  // until posix_spawn returns. The same holds for env and envp.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = merged_environment(extra_env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads end of file from its standard input; standard output and error stay those of
  // this process.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // the HTTP layer ignores it; the child starts clean
  // A blocked-signal mask survives exec, so the child is given an empty one.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and default set above take effect only through their flags. A session of its own
  // detaches the child from this process's terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw CommandError("无法启动 " + program + "：" + std::strerror(rc));
  // Reaped when it ends while this process still runs.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

namespace {
// A process that ended but was not yet reaped counts as ended.
bool is_zombie(long long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  // The process name stands in parentheses and may itself hold spaces or ")", so the last ")" is
  // the one that ends it. In "42 (a) b) Z 1" that is index 8, and the state letter follows at
  // index 10.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}
}  // namespace

bool wait_for_process_exit(long long pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Signal 0 delivers nothing and only tests that the process exists. Only ESRCH means it is
    // gone; a refusal for lack of permission still proves it is there.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    if (is_zombie(pid)) return true;
    // The deadline is looked at after both tests, so a zero timeout still gets one real check.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

#endif

}  // namespace velso::platform
