/*
 * Decides by name form and file type which entries of an upload folder belong to the program. The
 * two name checks are plain string tests. named_program_files applies them to the names it is
 * given and returns the paths that exist, while holds_only_program_files walks the folder itself
 * and stops at the first foreign entry. Entries are examined without following links, and nothing
 * here changes a file.
 */
#include "storage/upload_files.hpp"

#include <set>

#include "util/files.hpp"

namespace velso::storage {

namespace fs = std::filesystem;

namespace {

bool digit(char ch) { return ch >= '0' && ch <= '9'; }
bool lower_hex(char ch) { return digit(ch) || (ch >= 'a' && ch <= 'f'); }
bool any_hex(char ch) { return lower_hex(ch) || (ch >= 'A' && ch <= 'F'); }
bool ascii_alnum(char ch) { return digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

bool regular(const fs::directory_entry& e) {
  // On an error the status is not that of a regular file, so an entry that cannot be examined is
  // refused.
  std::error_code ec;
  return fs::is_regular_file(e.symlink_status(ec));
}

// A regular file itself, not a link to one.
bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

}  // namespace

bool generated_upload_name(std::string_view name) {
  constexpr size_t kStem = 8 + 1 + 32;
  if (name.size() < kStem || name[8] != '_') return false;
  for (size_t i = 0; i < 8; ++i)
    if (!digit(name[i])) return false;
  for (size_t i = 9; i < kStem; ++i)
    if (!lower_hex(name[i])) return false;
  std::string_view suffix = name.substr(kStem);
  if (suffix.empty()) return true;
  // The 21 counts the dot: ".JPG" has size 4 and passes, a lone "." has size 1 and does not.
  if (suffix[0] != '.' || suffix.size() < 2 || suffix.size() > 21) return false;
  for (char ch : suffix.substr(1))
    if (!ascii_alnum(ch)) return false;
  return true;
}

bool seal_file_name(std::string_view name) {
  constexpr size_t kStem = 5 + 32;
  // At least 37 + 4 = 41 characters, so name[37] is in range and the shortest extension fits.
  if (name.size() < kStem + 4 || name.substr(0, 5) != "seal_" || name[kStem] != '.') return false;
  for (size_t i = 5; i < kStem; ++i)
    if (!any_hex(name[i])) return false;
  const std::string_view ext = name.substr(kStem + 1);
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp" || ext == "gif";
}

std::vector<fs::path> named_program_files(const fs::path& folder, const std::vector<std::string>& stored_names,
                                          const std::string& seal_name) {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& name : stored_names) {
    if (!generated_upload_name(name) || !seen.insert(name).second) continue;
    const fs::path p = folder / files::to_path(name);
    if (regular(p)) out.push_back(p);
  }
  std::error_code ec;
  const fs::path seals = folder / kSealFolder;
  if (seal_file_name(seal_name) && fs::is_directory(fs::symlink_status(seals, ec))) {
    const fs::path p = seals / files::to_path(seal_name);
    if (regular(p)) out.push_back(p);
  }
  return out;
}

bool holds_only_program_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = files::to_utf8(e.path().filename());
    std::error_code e2;
    // A link with the seal folder's name is no directory here; it falls through to the check below
    // and is refused.
    if (name == kSealFolder && fs::is_directory(e.symlink_status(e2))) {
      std::error_code e3;
      for (fs::directory_iterator seal(e.path(), e3); !e3 && seal != end; seal.increment(e3))
        if (!regular(*seal)) return false;
      if (e3) return false;
      continue;
    }
    if (!regular(e) || !generated_upload_name(name)) return false;
  }
  // A failed increment also ends the loop, so the error has to be read here; an empty folder gives
  // true.
  return !ec;
}

}  // namespace velso::storage
