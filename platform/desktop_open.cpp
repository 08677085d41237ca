// The desktop's default program for an address or a file (see desktop_open.hpp).
#include "platform/desktop_open.hpp"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/command.hpp"
#include "util/text.hpp"

namespace velso::platform {

namespace {

// An argument an opener could take for one of its options.
bool looks_like_option(const std::string& target) { return !target.empty() && target.front() == '-'; }

}  // namespace

#ifdef _WIN32

namespace {

std::string shell_error_text(INT_PTR code) {
  switch (code) {
    case 0:
    case SE_ERR_OOM: return "系统资源不足";
    case ERROR_FILE_NOT_FOUND: return "文件不存在";
    case ERROR_PATH_NOT_FOUND: return "路径不存在";
    case SE_ERR_ACCESSDENIED: return "没有权限打开";
    case SE_ERR_NOASSOC: return "本机没有可用于打开的程序";
    default: return "系统无法打开（代码 " + std::to_string(static_cast<long long>(code)) + "）";
  }
}

// The command interpreter's start, without a console window; false when it
// could not be run. A target with a quote, a percent sign or a control
// character (a line break ends the command) is not handed to the
// interpreter, which would read them.
bool start_through_interpreter(const std::string& target) {
  if (target.find_first_of("\"%") != std::string::npos) return false;
  for (unsigned char ch : target)
    if (ch < 0x20 || ch == 0x7f) return false;
  std::wstring cmd = L"cmd.exe /c start \"\" \"" + utf8_to_wide(target) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return false;
  DWORD code = 1;
  if (WaitForSingleObject(pi.hProcess, 5000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  else code = 0;  // still starting the program: taken
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code == 0;
}

}  // namespace

std::string open_with_default_program(const std::string& target, std::chrono::milliseconds) {
  if (text::strip(target).empty()) return "没有要打开的地址或文件";
  if (looks_like_option(target)) return "地址或文件名无效";
  const std::wstring w = utf8_to_wide(target);
  INT_PTR r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return "";
  if (start_through_interpreter(target)) return "";
  return shell_error_text(r);
}

#else

namespace {

std::string exit_reason(int code) {
  switch (code) {
    case 1: return "打开命令的参数有误";
    case 2: return "文件不存在";
    case 3: return "本机没有可用于打开的程序（浏览器或文件关联）";
    case 4: return "打开的程序运行失败";
    default: return "打开程序异常退出（代码 " + std::to_string(code) + "）";
  }
}

// Drains the opener's output until every writer closed it, then reaps the
// opener, on a thread of its own (the browser it started may hold the pipe).
void leave_running(int fd, pid_t pid) {
  // Blocking reads again: the pipe stays open for as long as anyone writes to it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::thread([fd, pid] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::string open_with_default_program(const std::string& target, std::chrono::milliseconds wait) {
  if (text::strip(target).empty()) return "没有要打开的地址或文件";
  if (looks_like_option(target)) return "地址或文件名无效";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("无法调用打开程序：") + std::strerror(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::string program = "xdg-open";
  std::vector<char*> args{program.data(), const_cast<char*>(target.c_str()), nullptr};
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT) return "本机没有 xdg-open，无法调用默认程序打开";
    return std::string("无法调用 xdg-open：") + std::strerror(rc);
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  for (;;) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0 && out.size() < 16384) out.append(buf, static_cast<size_t>(n));
      if (n <= 0) break;
    }
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      ::close(fds[0]);
      return "";  // no child to wait for: nothing says it failed
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      leave_running(fds[0], pid);
      return "";
    }
    pollfd p{fds[0], POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  ::close(fds[0]);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (code == 0) return "";
  // The opener's last line says why.
  std::string said;
  for (const auto& line : text::split(out, '\n'))
    if (std::string t = text::strip(line); !t.empty()) said = t;
  said = text::utf8_prefix(said, 200);
  return exit_reason(code) + (said.empty() ? "" : "：" + said);
}

#endif

}  // namespace velso::platform
