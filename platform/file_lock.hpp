// An exclusive, non-blocking lock on a file, held until the object is
// destroyed or the process ends (also when it crashes).
#pragma once
#include <memory>
#include <string>

namespace velso::platform {

class FileLock {
 public:
  // The lock, or nothing when another process (or another holder in this
  // process) has it or the file cannot be opened. The file is created when missing.
  static std::unique_ptr<FileLock> try_lock(const std::string& path);
  // The same; taken (when given) tells a lock held elsewhere apart from a
  // file that cannot be opened or locked for another reason.
  static std::unique_ptr<FileLock> try_lock(const std::string& path, bool* taken);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  FileLock() = default;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace velso::platform
