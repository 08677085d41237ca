/*
 * Builds the names under which uploads are kept and turns a stored name back into a path,
 * accepting only a regular file directly inside the folder.
 */
#include <uuid/uuid.h>

#include "api/modules/attachments/attachments.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"

namespace velso::api::attachments {

namespace fs = std::filesystem;

// "report.tar.gz" gives ".gz", "a.p-d f" gives ".pdf", and ".bashrc" gives nothing.
std::string stored_suffix(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // A leading dot starts a hidden name, not a suffix.
  size_t start = base.find_first_not_of('.');
  if (start == std::string_view::npos) return "";
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot < start) return "";
  std::string kept;
  for (char ch : base.substr(dot + 1)) {
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (alnum && kept.size() < 20) kept += ch;
  }
  return kept.empty() ? "" : "." + kept;
}

std::string new_stored_name(std::string_view file_name) {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  std::string hex;
  for (const char* p = text; *p; ++p)
    if (*p != '-') hex += *p;
  return clock::format_local(clock::now_unix(), "%Y%m%d") + "_" + hex + stored_suffix(file_name);
}

std::optional<fs::path> stored_file(const std::string& folder, const std::string& stored_name) {
  if (stored_name.empty()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(files::to_path(folder), ec);
  if (ec) return std::nullopt;
  // canonical fails on a missing file and resolves links and "..", so the parent comparison sees
  // the real location. An absolute stored name would replace root in the join and is caught by the
  // same comparison.
  fs::path file = fs::canonical(root / files::to_path(stored_name), ec);
  if (ec || file.parent_path() != root || !fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace velso::api::attachments
