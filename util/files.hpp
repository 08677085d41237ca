// Whole-file reads and crash-safe writes: every file the program rewrites
// goes through write_atomic, so a crash mid-write leaves the old file whole.
#pragma once
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velso::files {

// UTF-8 text <-> path (the program keeps paths as UTF-8 text).
std::filesystem::path to_path(std::string_view utf8);
std::string to_utf8(const std::filesystem::path& p);

// Writes data to a temporary file in the same folder, flushes it to disk and
// renames it over path. private_to_user: readable and writable by this user
// only. Throws std::runtime_error naming the file on failure; the old file
// is then unchanged and no temporary file is left behind.
void write_atomic(const std::filesystem::path& path, std::string_view data, bool private_to_user = false);

// Moves the file from to the name to only when no file of that name exists
// (never replacing one); both in one folder. False when the name is taken;
// throws std::runtime_error naming the file on any other failure.
bool move_to_new_name(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes data as write_atomic does, but under a name that is not taken yet:
// name_of(1), name_of(2), … up to name_of(tries), all in one folder; the
// name used is answered. Throws std::runtime_error when the file cannot be
// written or every name is taken; no temporary file is then left behind.
std::filesystem::path write_new(const std::function<std::filesystem::path(int n)>& name_of, int tries,
                                std::string_view data);

// Temporary files are named after their file with this mark and a random tag.
inline constexpr const char* kTempMark = ".tmp-";

// write_new for content made piece by piece: the pieces go to a temporary
// file beside name_of(1), locked (flock) for as long as it is written;
// commit() flushes it to disk and gives it the first free name, which it
// answers. A writer dropped without commit (a failure on the way) removes
// its temporary file.
class NewFileWriter {
 public:
  NewFileWriter(std::function<std::filesystem::path(int n)> name_of, int tries);
  ~NewFileWriter();
  NewFileWriter(const NewFileWriter&) = delete;
  NewFileWriter& operator=(const NewFileWriter&) = delete;
  void write(std::string_view data);
  std::uintmax_t size() const { return size_; }
  std::filesystem::path commit();

 private:
  std::function<std::filesystem::path(int n)> name_of_;
  int tries_;
  std::filesystem::path tmp_;
  std::uintmax_t size_ = 0;
  struct Handle;
  Handle* h_ = nullptr;
};

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace velso::files
