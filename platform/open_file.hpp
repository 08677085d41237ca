// A file opened once for reading and read from that open file only: its
// size and modification time as they were when it was opened, reads at an
// offset, and opening by names below a folder without following a link at
// any of them (a name swapped for a link between a check and the opening
// cannot lead outside the folder).
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velso::platform {

class OpenFile {
 public:
  // The regular file at path (links followed); nothing when it cannot be
  // opened or is no regular file.
  static std::unique_ptr<OpenFile> open(const std::filesystem::path& path);
  // The regular file reached from folder through names, one level each (the
  // folders first, the file last), none of them a link; nothing when a name
  // is empty, ".", "..", holds a separator or leads to no regular file.
  static std::unique_ptr<OpenFile> open_inside(const std::filesystem::path& folder,
                                               const std::vector<std::string>& names);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // The size when opened.
  std::uint64_t size() const { return size_; }
  // Reads up to n bytes from offset: the count read, 0 at the end, -1 on failure.
  long long read_at(std::uint64_t offset, char* buf, size_t n) const;
  // True once the file's size or modification time differ from those it
  // had when opened (or can no longer be read).
  bool changed() const;
  // The whole file as it was opened; nothing when it is larger than max,
  // cannot be read or changed meanwhile.
  std::optional<std::string> read_all(std::uint64_t max) const;

 private:
  OpenFile() = default;
  // Takes an open file's handle, with its size and modification time now.
#ifdef _WIN32
  static std::unique_ptr<OpenFile> adopt(void* handle);
#else
  static std::unique_ptr<OpenFile> adopt(int fd);
#endif
  // Reads the size and modification time; false when they cannot be read.
  bool stamp(std::uint64_t& size, std::int64_t& modified) const;

#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
  std::int64_t modified_ = 0;  // nanoseconds (Windows: its file-time units)
};

// True for a name that stays one level below its folder: not empty, not "."
// or "..", without a separator or NUL.
bool plain_file_name(std::string_view name);

}  // namespace velso::platform
