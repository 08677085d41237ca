// Exclusive file locks (see file_lock.hpp).
#include "platform/file_lock.hpp"

#include "util/files.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace velso::platform {

// Takes an exclusive lock without waiting and hands it over as an object that owns the open file.
// Both overloads end in the second, which opens or creates the file, asks for the lock and closes
// the file again when refused. The destructor's close is what releases the lock; the file stays on
// disk.
std::unique_ptr<FileLock> FileLock::try_lock(const std::string& path) { return try_lock(path, nullptr); }

std::unique_ptr<FileLock> FileLock::try_lock(const std::string& path, bool* taken) {
  if (taken) *taken = false;
#ifdef _WIN32
  auto p = files::to_path(path);
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  OVERLAPPED ov{};
  // Locks one byte at offset 0; holders exclude each other because they ask for the same byte.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    if (taken) *taken = GetLastError() == ERROR_LOCK_VIOLATION;
    CloseHandle(h);
    return nullptr;
  }
  std::unique_ptr<FileLock> l(new FileLock);
  l->handle_ = h;
  return l;
#else
  // Close-on-exec, so that child processes never inherit the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Read before close, which may overwrite errno.
    if (taken) *taken = errno == EWOULDBLOCK;
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<FileLock> l(new FileLock);
  l->fd_ = fd;
  return l;
#endif
}

FileLock::~FileLock() {
#ifdef _WIN32
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
#else
  if (fd_ >= 0) ::close(fd_);
#endif
}

}  // namespace velso::platform
