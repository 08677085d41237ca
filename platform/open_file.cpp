// Files opened once for reading (see open_file.hpp).
#include "platform/open_file.hpp"

#include <algorithm>

#include "util/files.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velso::platform {

namespace fs = std::filesystem;

// Opens regular files for reading and keeps one handle for all later work, so that checks and
// reads concern the same file even if its path is replaced meanwhile. open takes a path as given,
// while open_inside walks down from a folder name by name and refuses links below it. Both end in
// adopt, which records size and modification time through stamp. changed compares a fresh stamp
// with that record, and read_all uses it to reject content that was altered during the read.
bool plain_file_name(std::string_view name) {
  // The explicit length 3 keeps the null character in the set; as a plain C string the set would
  // end before it.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

#ifdef _WIN32

namespace {

// A regular file's handle: no folder, no reparse point (link or junction).
bool plain_file_handle(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) &&
         !(info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
}

}  // namespace

std::unique_ptr<OpenFile> OpenFile::adopt(void* handle) {
  // The object owns the handle before stamp runs, so its destructor closes the handle when stamp
  // fails. Callers must not close it after this call.
  std::unique_ptr<OpenFile> f(new OpenFile);
  f->handle_ = handle;
  if (!f->stamp(f->size_, f->modified_)) return nullptr;
  return f;
}

std::unique_ptr<OpenFile> OpenFile::open(const fs::path& path) {
  // Sharing delete access lets others rename or delete the file while it is open here. Links are
  // followed, unlike in open_inside.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) ||
      (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return nullptr;
  }
  return adopt(h);
}

std::unique_ptr<OpenFile> OpenFile::open_inside(const fs::path& folder, const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  // A colon is refused as well, since on NTFS it would name an alternate stream of a file.
  for (const auto& n : names)
    if (!plain_file_name(n) || n.find(':') != std::string::npos) return nullptr;
  // Each folder on the way is held open, neither deletable nor movable, and
  // is no reparse point while the next level is opened.
  std::vector<HANDLE> held;
  auto release = [&] {
    for (HANDLE h : held) CloseHandle(h);
  };
  fs::path at = folder;
  // Stops before the last name: for {"a", "b", "c.txt"} it opens a and b, and the file follows
  // below.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    at /= files::to_path(names[i]);
    // Leaving out FILE_SHARE_DELETE is what pins the folder. Backup semantics are required to open
    // a folder at all, and the reparse flag opens a link itself, so that the check below can see
    // it.
    HANDLE h = CreateFileW(at.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      release();
      return nullptr;
    }
    // Stored before the check, so that release also closes this handle when the check fails.
    held.push_back(h);
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) ||
        (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      release();
      return nullptr;
    }
  }
  at /= files::to_path(names.back());
  HANDLE h = CreateFileW(at.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // The folders can go once the file's open has been tried: a handle stays with its file whatever
  // happens to the path.
  release();
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  if (!plain_file_handle(h)) {
    CloseHandle(h);
    return nullptr;
  }
  return adopt(h);
}

OpenFile::~OpenFile() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

bool OpenFile::stamp(std::uint64_t& size, std::int64_t& modified) const {
  LARGE_INTEGER n{};
  FILETIME written{};
  if (!GetFileSizeEx(static_cast<HANDLE>(handle_), &n) ||
      !GetFileTime(static_cast<HANDLE>(handle_), nullptr, nullptr, &written))
    return false;
  size = static_cast<std::uint64_t>(n.QuadPart);
  // Counts 100 ns steps, not the nanoseconds of the POSIX branch; changed only tests it for
  // equality.
  modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
  return true;
}

long long OpenFile::read_at(std::uint64_t offset, char* buf, size_t n) const {
  OVERLAPPED at{};
  // Offset 0x100000005 is split into low part 5 and high part 1.
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // ReadFile takes a 32-bit count, so one call reads at most 1 GiB and callers must accept short
  // reads.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  // With an explicit offset, reading at the end fails with this error; it becomes 0, as pread
  // reports it.
  if (!ReadFile(static_cast<HANDLE>(handle_), buf, want, &got, &at))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

#else

namespace {

// Takes fd when it is a regular file (closes it otherwise).
int regular_or_close(int fd) {
  struct stat st {};
  // Checks the open descriptor, not the path, so the file tested is the one read. A negative fd
  // passes through unchanged.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<OpenFile> OpenFile::adopt(int fd) {
  std::unique_ptr<OpenFile> f(new OpenFile);
  f->fd_ = fd;
  if (!f->stamp(f->size_, f->modified_)) return nullptr;
  return f;
}

std::unique_ptr<OpenFile> OpenFile::open(const fs::path& path) {
  // Never blocks on a pipe or a device that is named in place of a file.
  int fd = regular_or_close(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) return nullptr;
  return adopt(fd);
}

std::unique_ptr<OpenFile> OpenFile::open_inside(const fs::path& folder, const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  for (const auto& n : names)
    if (!plain_file_name(n)) return nullptr;
  // The starting folder may itself be a link; only the names below it may not.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; dir >= 0 && i + 1 < names.size(); ++i) {
    // Resolved relative to the open parent, so renaming a folder higher up cannot divert the walk.
    int next = ::openat(dir, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    // A failed step leaves -1 here, which ends the loop and is caught after it.
    dir = next;
  }
  if (dir < 0) return nullptr;
  int fd = regular_or_close(::openat(dir, names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  ::close(dir);
  if (fd < 0) return nullptr;
  return adopt(fd);
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenFile::stamp(std::uint64_t& size, std::int64_t& modified) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

long long OpenFile::read_at(std::uint64_t offset, char* buf, size_t n) const {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

#endif

bool OpenFile::changed() const {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  // A stamp that cannot be read counts as a change.
  return !stamp(size, modified) || size != size_ || modified != modified_;
}

std::optional<std::string> OpenFile::read_all(std::uint64_t max) const {
  // Tested before the buffer is allocated, so max also bounds the memory used.
  if (size_ > max) return std::nullopt;
  std::string out(static_cast<size_t>(size_), '\0');
  for (size_t done = 0; done < out.size();) {
    const long long got = read_at(done, out.data() + done, out.size() - done);
    // Reaching the end early means that the file shrank after opening; no partial content is
    // returned. An empty file skips the loop and gives "".
    if (got <= 0) return std::nullopt;
    done += static_cast<size_t>(got);
  }
  // Catches growth and rewrites, which the loop cannot notice because it reads only size_ bytes.
  if (changed()) return std::nullopt;
  return out;
}

}  // namespace velso::platform
