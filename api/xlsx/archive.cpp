/*
 * Opens a zip held in memory and refuses it during construction if the declared entry sizes break
 * the limits. Declared sizes may be untrue, so each EntryStream also counts the bytes it really
 * inflates, holds them to its own declared size and reports them to its Archive, which keeps the
 * running total. A stream must therefore not be read once its Archive is gone.
 */
#include "api/xlsx/archive.hpp"

#include <zip.h>

#include <algorithm>

namespace velso::xlsx {

Archive::Archive(std::string_view bytes, const Limits& limits) : limits_(limits) {
  if (bytes.size() > limits.max_input) throw ReadError("file too large");
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves ownership of the bytes with the caller; libzip will not free them.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) throw ReadError("cannot open archive");
  za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!za_) {
    // A failed open leaves the source to be freed here; after a successful one za_ owns it.
    zip_source_free(src);
    throw ReadError("not a zip archive");
  }
  try {
    check_sizes();
  } catch (...) {
    // The destructor does not run when the constructor throws, so the handle is released here.
    zip_discard(za_);
    throw;
  }
}

Archive::~Archive() {
  if (za_) zip_discard(za_);
}

bool Archive::has(const std::string& name) const { return zip_name_locate(za_, name.c_str(), ZIP_FL_NOCASE) >= 0; }

std::unique_ptr<EntryStream> Archive::open(const std::string& name) {
  zip_int64_t idx = zip_name_locate(za_, name.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) return nullptr;
  zip_stat_t st;
  if (zip_stat_index(za_, static_cast<zip_uint64_t>(idx), 0, &st) != 0) throw ReadError("bad entry");
  zip_file_t* f = zip_fopen_index(za_, static_cast<zip_uint64_t>(idx), 0);
  if (!f) throw ReadError("cannot open entry " + name);
  return std::unique_ptr<EntryStream>(new EntryStream(*this, f, static_cast<uint64_t>(idx), st.size, name));
}

// Declared sizes of every entry, before anything is inflated.
void Archive::check_sizes() {
  zip_int64_t n = zip_get_num_entries(za_, 0);
  if (n < 0 || static_cast<uint64_t>(n) > limits_.max_entries) throw ReadError("too many entries");
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za_, static_cast<zip_uint64_t>(i), 0, &st) != 0) throw ReadError("bad entry");
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) throw ReadError("entry without sizes");
    // Tested before the addition, so one huge declared size cannot wrap total around.
    if (st.size > limits_.max_inflated) throw ReadError("entry too large");
    total += st.size;
    if (total > limits_.max_inflated) throw ReadError("archive inflates too far");
    // The division drops the remainder: with a max_ratio of 100, 10099 bytes packed into 100 pass
    // and 10100 do not. The max avoids dividing by zero.
    if (st.size > 4096 && st.size / std::max<uint64_t>(st.comp_size, 1) > limits_.max_ratio)
      throw ReadError("absurd compression ratio");
  }
}

void Archive::count_inflated(uint64_t entry, uint64_t read_so_far) {
  // A new entry starts at 0. If one was read to offset 100 and is opened again, reading to 60 adds
  // nothing and reading to 150 adds 50.
  uint64_t& furthest = read_of_[entry];
  if (read_so_far <= furthest) return;
  inflated_ += read_so_far - furthest;
  furthest = read_so_far;
  if (inflated_ > limits_.max_inflated) throw ReadError("archive inflates too far");
}

EntryStream::~EntryStream() { zip_fclose(f_); }

size_t EntryStream::read(char* buf, size_t n) {
  // Never more than the declared size: one byte beyond it is a lie.
  zip_int64_t got = zip_fread(f_, buf, std::min<uint64_t>(n, declared_ - got_ + 1));
  if (got < 0) throw ReadError("damaged entry " + name_);
  got_ += static_cast<uint64_t>(got);
  if (got_ > declared_) throw ReadError("entry larger than declared");
  zip_.count_inflated(index_, got_);
  return static_cast<size_t>(got);
}

}  // namespace velso::xlsx
