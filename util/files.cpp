// Crash-safe file writes: temporary file + flush + rename in one folder.
#include "util/files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace velso::files {

fs::path to_path(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string to_utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

namespace {

std::string temp_suffix() {
  // Each thread has its own generator, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s = kTempMark;
  uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s += hex[v & 15];
  return s;
}

[[noreturn]] void fail(const fs::path& path, const std::string& what, int err) {
  throw std::runtime_error("写入文件失败 " + to_utf8(path) + "：" + what + " (" + std::strerror(err) + ")");
}

#ifndef _WIN32
// One call may take only part of the data, so the loop goes on from what was taken; a call
// interrupted by a signal is simply repeated.
void write_all(int fd, std::string_view data, const fs::path& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, "write", errno);
    }
    done += static_cast<size_t>(n);
  }
}

void sync_dir(const fs::path& dir) {
  // A path without a folder part has an empty parent, which stands for the current folder. A
  // folder that cannot be opened is passed over, because the file already has its new name by
  // then.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}
#endif

}  // namespace

namespace {

// The data in a new temporary file beside path, flushed to disk and closed.
fs::path write_temp(const fs::path& path, std::string_view data, bool private_to_user) {
  fs::path tmp = path;
  // The suffix extends the file name itself, so both files share a folder and the later rename
  // stays in one place.
  tmp += temp_suffix();
#ifdef _WIN32
  (void)private_to_user;  // files in the user's profile are private by their folder's ACL
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail(path, "open", errno);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      fail(path, "write", errno);
    }
  }
  // The stream's flush only hands the data to the system; forcing it to disk takes a handle of its
  // own.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    FlushFileBuffers(h);
    CloseHandle(h);
  }
#else
  // O_EXCL refuses a name that already exists, so no other file is overwritten. The mode is given
  // at creation, so private data is not readable by others even for a moment.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_to_user ? 0600 : 0644);
  if (fd < 0) fail(path, "open", errno);
  try {
    write_all(fd, data, path);
    if (::fsync(fd) != 0) fail(path, "fsync", errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // close can still report a late write error. errno is saved first because unlink may change it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fail(path, "close", e);
  }
#endif
  return tmp;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

void write_atomic(const fs::path& path, std::string_view data, bool private_to_user) {
  fs::path tmp = write_temp(path, data, private_to_user);
#ifdef _WIN32
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    remove_quietly(tmp);
    fail(path, "rename", EIO);
  }
#else
  // The data is on disk before this step, and rename replaces the old file at once, so a reader
  // finds either the old content or the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    remove_quietly(tmp);
    fail(path, "rename", e);
  }
  // The name is an entry in the folder, which needs its own flush for the rename to survive a
  // power cut.
  sync_dir(path.parent_path());
#endif
}

// On POSIX systems the file has both names between link and unlink, so a crash there leaves an
// extra name but loses no data.
bool move_to_new_name(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  // Without the flag for replacing, the move fails when the name exists.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
  fail(to, "rename", EIO);
#else
  // A hard link is made only when the name is free, atomically.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail(to, "link", errno);
  }
  ::unlink(from.c_str());
  sync_dir(to.parent_path());
  return true;
#endif
}

#ifdef _WIN32
struct NewFileWriter::Handle {
  std::ofstream out;
};
#else
struct NewFileWriter::Handle {
  int fd = -1;
};
#endif

NewFileWriter::NewFileWriter(std::function<fs::path(int n)> name_of, int tries)
    : name_of_(std::move(name_of)), tries_(tries), h_(new Handle) {
  tmp_ = name_of_(1);
  tmp_ += temp_suffix();
#ifdef _WIN32
  h_->out.open(tmp_, std::ios::binary | std::ios::trunc);
  if (!h_->out) {
    delete h_;
    fail(tmp_, "open", errno);
  }
#else
  h_->fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (h_->fd < 0) {
    int e = errno;
    // A constructor that throws runs no destructor, so the handle is freed here.
    delete h_;
    fail(tmp_, "open", e);
  }
  // Tells a sweep of unfinished files that this one is being written.
  ::flock(h_->fd, LOCK_EX | LOCK_NB);
#endif
}

NewFileWriter::~NewFileWriter() {
  if (!h_) return;
#ifdef _WIN32
  h_->out.close();
#else
  ::close(h_->fd);
#endif
  delete h_;
  remove_quietly(tmp_);
}

void NewFileWriter::write(std::string_view data) {
#ifdef _WIN32
  h_->out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!h_->out) fail(tmp_, "write", errno);
#else
  write_all(h_->fd, data, tmp_);
#endif
  // Reached only when the write above did not throw, so a failed piece is not counted.
  size_ += data.size();
}

// May be called once, with no write after it, because the handle is gone once the file is closed.
fs::path NewFileWriter::commit() {
#ifdef _WIN32
  h_->out.flush();
  if (!h_->out) fail(tmp_, "write", errno);
  h_->out.close();
  HANDLE fh = CreateFileW(tmp_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (fh != INVALID_HANDLE_VALUE) {
    FlushFileBuffers(fh);
    CloseHandle(fh);
  }
#else
  if (::fsync(h_->fd) != 0) fail(tmp_, "fsync", errno);
  int fd = h_->fd;
  // Cleared before the close: if that fails, the destructor still runs and must not close a number
  // that may by then belong to another file.
  h_->fd = -1;
  if (::close(fd) != 0) fail(tmp_, "close", errno);
#endif
  delete h_;
  // From here the destructor does nothing, so the failure paths below remove the temporary file
  // themselves.
  h_ = nullptr;
  try {
    // With names 1 and 2 taken, the third round succeeds. A name taken by another process in the
    // meantime just leads to the next one.
    for (int n = 1; n <= tries_; ++n) {
      fs::path candidate = name_of_(n);
      if (move_to_new_name(tmp_, candidate)) return candidate;
    }
  } catch (...) {
    remove_quietly(tmp_);
    throw;
  }
  remove_quietly(tmp_);
  fail(name_of_(1), "every name is taken", EEXIST);
}

fs::path write_new(const std::function<fs::path(int n)>& name_of, int tries, std::string_view data) {
  // If write or commit throws, leaving this scope runs the destructor, which removes a temporary
  // file that is still pending.
  NewFileWriter out(name_of, tries);
  out.write(data);
  return out.commit();
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  auto size = fs::file_size(path, ec);
  // An unknown size counts as 0, and the append below then reads the whole content.
  std::string data(ec ? 0 : static_cast<size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Cuts the unused tail when the file has shrunk since its size was taken.
  data.resize(static_cast<size_t>(in.gcount()));
  if (in) data.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());  // grew meanwhile
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace velso::files
