#include "storage/upload_files.hpp"

#include "util/files.hpp"

namespace velso::storage {

namespace fs = std::filesystem;

namespace {

bool digit(char ch) { return ch >= '0' && ch <= '9'; }
bool lower_hex(char ch) { return digit(ch) || (ch >= 'a' && ch <= 'f'); }
bool ascii_alnum(char ch) { return digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

bool regular(const fs::directory_entry& e) {
  std::error_code ec;
  return fs::is_regular_file(e.symlink_status(ec));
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
  if (suffix[0] != '.' || suffix.size() < 2 || suffix.size() > 21) return false;
  for (char ch : suffix.substr(1))
    if (!ascii_alnum(ch)) return false;
  return true;
}

void visit_upload_folder(const fs::path& folder, const std::function<bool(const std::string&)>& named,
                         const std::function<bool(const fs::path&, bool ours)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) {
    visit(folder, false);
    return;
  }
  for (; it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = files::to_utf8(e.path().filename());
    std::error_code e2;
    if (name == kSealFolder && fs::is_directory(e.symlink_status(e2))) {
      std::error_code e3;
      for (fs::directory_iterator seal(e.path(), e3); !e3 && seal != end; seal.increment(e3))
        if (!visit(seal->path(), regular(*seal))) return;
      if (e3 && !visit(e.path(), false)) return;
      continue;
    }
    const bool ours = regular(e) && (generated_upload_name(name) || (named && named(name)));
    if (!visit(e.path(), ours)) return;
  }
  if (ec) visit(folder, false);
}

bool holds_only_program_files(const fs::path& folder) {
  bool only = true;
  visit_upload_folder(folder, {}, [&](const fs::path&, bool ours) { return only = ours; });
  return only;
}

}  // namespace velso::storage
