// Backup files: the folder, names, and a dump zipped and sealed into a new
// file as its rows are read.

#include "api/modules/admin/admin.hpp"
#include "api/modules/backups/internal.hpp"
#include "platform/autostart.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "storage/sealed.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::api::backups {

namespace fs = std::filesystem;

std::string backup_dir() {
  std::string dir = text::strip(platform::env_or_empty("VELSO_BACKUP_DIR"));
  if (!dir.empty()) return dir;
  return files::to_utf8(platform::self_executable().parent_path() / "backups");
}

bool acceptable_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && text::starts_with(name, "velso_backup_");
}

bool vbak_name(std::string_view name) { return text::ends_with(text::to_lower_ascii(name), ".vbak"); }

std::optional<fs::path> backup_file(const std::string& name) {
  if (!acceptable_name(name)) return std::nullopt;
  fs::path p = files::to_path(backup_dir()) / files::to_path(name);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::nullopt;
  return p;
}

void remove_unfinished_backups() {
  const fs::path folder = files::to_path(backup_dir());
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = files::to_utf8(it->path().filename());
    std::error_code e2;
    if (!text::starts_with(name, "velso_backup_") || name.find(files::kTempMark) == std::string::npos ||
        !fs::is_regular_file(it->symlink_status(e2)))
      continue;
    // Its writer holds a lock on it for as long as it writes.
    if (!platform::FileLock::try_lock(files::to_utf8(it->path()))) continue;
    fs::remove(it->path(), e2);
  }
}

WrittenBackup write_backup(const Services& s, const json& prefs, const std::string& password,
                           const std::string& failure_prefix) {
  if (text::utf8_length(text::strip(password)) < 6) fail(400, "备份密码至少 6 位");
  WrittenBackup w;
  try {
    const std::string stamp = clock::now_compact();
    const fs::path folder = files::to_path(backup_dir());
    fs::create_directories(folder);
    // Rows to text to zip to sealed bytes to the file, piece by piece.
    files::NewFileWriter file(
        [&](int n) {
          return folder / ("velso_backup_" + stamp + (n > 1 ? "_" + std::to_string(n) : "") + ".vbak");
        },
        1000);
    storage::BackupSealer sealer(password, [&](std::string_view b) { file.write(b); });
    ZipWriter zip("velso_backup_" + stamp + ".json", [&](std::string_view b) { sealer.add(b); });
    dump_database(s, prefs, w.summary, [&](std::string_view text) { zip.add(text); });
    zip.finish();
    sealer.finish();
    w.size = file.size();
    w.name = files::to_utf8(file.commit().filename());
  } catch (const HttpError&) {
    throw;
  } catch (const db::Busy&) {
    throw;  // 503: the backup may be made again
  } catch (const storage::SealError& e) {
    if (e.kind == storage::SealError::bad_password) fail(400, e.what());
    fail(500, failure_prefix + e.what());
  } catch (const std::exception& e) {
    fail(500, failure_prefix + e.what());
  }
  // Setting the time is part of the backup; the file stays when it fails.
  try {
    const std::string now = clock::now_local_stamp();
    s.tx([&](Connection& c) { admin::write_setting(c, "last_backup_at", now); });
  } catch (const std::exception&) {
  }
  return w;
}

}  // namespace velso::api::backups
