// The private temporary folder (see private_temp.hpp).
#include "platform/private_temp.hpp"

#include <cerrno>
#include <random>
#include <string>
#include <stdexcept>
#include <system_error>

#include "util/files.hpp"
#include "platform/env.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace velso::platform {

namespace fs = std::filesystem;

namespace {

bool is_alnum_ascii(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The runtime folder is taken only when the variable is set and names an existing folder. The
// error_code overload turns a failed lookup into "no" instead of an exception, so the system
// temporary folder is used then.
fs::path temp_base() {
#ifndef _WIN32
  std::string runtime = env_or_empty("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (!runtime.empty() && fs::is_directory(files::to_path(runtime), ec)) return files::to_path(runtime);
#endif
  return fs::temp_directory_path();
}

}  // namespace

fs::path make_private_dir(const fs::path& base) {
#ifdef _WIN32
  // The user's temporary folder is the user's own; the name is unique.
  std::random_device rd;
  // Only a name that already exists is worth another random number; any other error would repeat,
  // so it ends the loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = base / ("velso-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(rd()));
    if (CreateDirectoryW(dir.wstring().c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a private temporary folder in " + base.string());
#else
  // mkdtemp overwrites the six X in place, so it needs a writable string, which afterwards holds
  // the real path.
  std::string tmpl = (base / "velso-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a private temporary folder in " + base.string());
  // mkdtemp makes it 0700 whatever the umask.
  return fs::path(tmpl);
#endif
}

const fs::path& private_temp_dir() {
  // Initialised once even when several threads arrive together. If making the folder throws,
  // nothing is stored and the next call tries again.
  static const fs::path dir = make_private_dir(temp_base());
  return dir;
}

void ensure_own_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
#ifdef _WIN32
    fs::create_directory(dir, ec);
#else
    // EEXIST is accepted because the folder may have appeared since the exists check; the checks
    // below then judge it like any older folder.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot make the folder " + dir.string());
#endif
  }
#ifdef _WIN32
  // Folders under the user's profile are the user's own.
  if (!fs::is_directory(dir, ec)) throw std::runtime_error("not a folder: " + dir.string());
#else
  struct stat st {};
  // lstat does not follow a link at dir itself, so a link to a folder fails here.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw std::runtime_error("not a folder: " + dir.string());
  if (st.st_uid != ::geteuid()) throw std::runtime_error("folder of another user: " + dir.string());
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    throw std::runtime_error("cannot make the folder private: " + dir.string());
#endif
}

std::string ascii_alnum(std::string_view text, size_t max_len) {
  std::string out;
  for (char c : text) {
    // The limit counts kept characters, not those read: "a-b-c" with max_len 2 gives "ab".
    if (out.size() >= max_len) break;
    if (is_alnum_ascii(c)) out.push_back(c);
  }
  return out;
}

std::string safe_suffix(std::string_view suffix, size_t max_len) {
  // Only one leading dot goes here; later ones fall to the filter, so ".tar.gz" gives ".targz".
  if (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
  std::string kept = ascii_alnum(suffix, max_len);
  return kept.empty() ? std::string() : "." + kept;
}

fs::path write_private_temp(const std::string& name, std::string_view data) {
  fs::path leaf = files::to_path(name);
  // "." and ".." are their own filename and pass the path tests, so they are named separately.
  if (name.empty() || leaf.has_parent_path() || leaf != leaf.filename() || name == "." || name == "..")
    throw std::invalid_argument("not a plain file name: " + name);
  fs::path path = private_temp_dir() / leaf;
  files::write_atomic(path, data, true);
  return path;
}

}  // namespace velso::platform
