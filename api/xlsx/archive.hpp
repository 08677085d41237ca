// The zip archive of a workbook, checked against the size limits before
// anything is inflated; its entries are read in chunks, each within its
// declared size and all of them together within the inflated limit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/xlsx/reader.hpp"

struct zip;
struct zip_file;

namespace velso::xlsx {

class Archive;

// One entry being inflated.
class EntryStream {
 public:
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  // Up to n bytes into buf; 0 at the end. Throws ReadError for a damaged
  // entry, one longer than declared or an archive inflating too far.
  size_t read(char* buf, size_t n);
  const std::string& name() const { return name_; }

 private:
  friend class Archive;
  EntryStream(Archive& zip, zip_file* f, uint64_t index, uint64_t declared, std::string name)
      : zip_(zip), f_(f), index_(index), declared_(declared), name_(std::move(name)) {}
  Archive& zip_;
  zip_file* f_;
  uint64_t index_, declared_, got_ = 0;
  std::string name_;
};

class Archive {
 public:
  // The bytes must outlive the archive.
  Archive(std::string_view bytes, const Limits& limits);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool has(const std::string& name) const;
  // The entry (names compared without case); null when there is none.
  std::unique_ptr<EntryStream> open(const std::string& name);

 private:
  friend class EntryStream;
  void check_sizes();
  // An entry read again counts only where it reads further than before.
  void count_inflated(uint64_t entry, uint64_t read_so_far);

  zip* za_ = nullptr;
  Limits limits_;
  uint64_t inflated_ = 0;
  std::map<uint64_t, uint64_t> read_of_;  // furthest offset read, by entry
};

}  // namespace velso::xlsx
