// Moving the stored attachments (see folder_move.hpp).
#include "extensions/upload_dir/folder_move.hpp"

namespace velso::ext::upload_dir {

namespace fs = std::filesystem;

namespace {

// Moves a set of attachment files between two folders as one unit, each file named by its path
// relative to the folder. stored_files makes the list; move_files refuses it on a clash, then
// moves file by file and, at the first failure, has put_back return the ones already moved.
// put_back also serves a caller that must undo a finished move.
bool below(const fs::path& inner, const fs::path& outer) {
  if (outer.empty()) return false;
  auto rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// One file into place; the message of its failure, empty when moved.
std::string move_one(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return ec.message();
  fs::rename(src, dst, ec);
  if (!ec) return "";
  // Another volume: a copy that never replaces a file, then the original goes.
  ec.clear();
  if (!fs::copy_file(src, dst, fs::copy_options::none, ec)) return ec ? ec.message() : "copy failed";
  fs::remove(src, ec);
  if (ec) {
    // The original is still there, so the copy goes again. The separate code keeps the first
    // reason for the message.
    std::error_code undo;
    fs::remove(dst, undo);
    return ec.message();
  }
  return "";
}

}  // namespace

std::vector<fs::path> stored_files(const fs::path& folder, const fs::path& skip) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return out;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // With folder a and skip a/b the walk does not enter a/b: files there are already in the new
    // place.
    if (!skip.empty() && it->is_directory(e2) && (it->path() == skip || below(it->path(), skip))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(it->symlink_status(e2))) continue;
    out.push_back(it->path().lexically_relative(folder));
  }
  return out;
}

std::vector<fs::path> clashing_files(const fs::path& to, const std::vector<fs::path>& files) {
  std::vector<fs::path> out;
  for (const auto& rel : files) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as an entry.
    if (fs::exists(fs::symlink_status(to / rel, ec))) out.push_back(rel);
  }
  return out;
}

MoveOutcome move_files(const fs::path& from, const fs::path& to, const std::vector<fs::path>& files) {
  MoveOutcome out;
  out.clashing = clashing_files(to, files);
  if (!out.clashing.empty()) return out;
  for (const auto& rel : files) {
    const std::string why = move_one(from / rel, to / rel);
    if (why.empty()) {
      out.moved.push_back(rel);
      continue;
    }
    // The first failure ends the loop, so failed holds at most one file and the later ones stay
    // untouched.
    out.failed.push_back(rel);
    out.error = why;
    break;
  }
  if (out.failed.empty()) return out;
  out.stranded = put_back(from, to, out.moved);
  out.moved.clear();
  return out;
}

std::vector<fs::path> put_back(const fs::path& from, const fs::path& to, const std::vector<fs::path>& moved) {
  std::vector<fs::path> stranded;
  // Goes on past a file that cannot return, so that one does not hold back the rest.
  for (const auto& rel : moved) {
    std::error_code ec;
    // Never over a file that turned up in the old folder meanwhile.
    if (fs::exists(fs::symlink_status(from / rel, ec)) || !move_one(to / rel, from / rel).empty())
      stranded.push_back(rel);
  }
  return stranded;
}

}  // namespace velso::ext::upload_dir
