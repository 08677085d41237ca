// Backup files: the folder, names, zipping and sealing a dump into a new
// file, and opening a file back into its dump.
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "api/modules/admin/admin.hpp"
#include "api/modules/backups/internal.hpp"
#include "platform/autostart.hpp"
#include "platform/env.hpp"
#include "storage/sealed.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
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

std::string zip_one(const std::string& entry_name, std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) throw std::runtime_error("zip: " + std::string(zip_error_strerror(&err)));
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(out);
    throw std::runtime_error("zip: " + std::string(zip_error_strerror(&err)));
  }
  // Kept past zip_close, which writes the archive into it.
  zip_source_keep(out);
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> hold(out, zip_source_free);
  zip_source_t* entry = zip_source_buffer(za, data.data(), data.size(), 0);
  zip_int64_t idx = entry ? zip_file_add(za, entry_name.c_str(), entry, ZIP_FL_ENC_UTF_8) : -1;
  if (idx < 0) {
    if (entry) zip_source_free(entry);
    std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip: " + why);
  }
  // The fastest deflate level: dumps are repetitive text, and the level
  // barely changes their size while it sets the time a backup takes.
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip: " + why);
  }
  std::string bytes;
  if (zip_source_open(out) != 0) throw std::runtime_error("zip: cannot read archive");
  char buf[65536];
  for (zip_int64_t n; (n = zip_source_read(out, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  zip_source_close(out);
  return bytes;
}

WrittenBackup write_backup(const Services& s, const json& prefs, const std::string& password,
                           const std::string& failure_prefix) {
  if (text::utf8_length(text::strip(password)) < 6) fail(400, "备份密码至少 6 位");
  WrittenBackup w;
  try {
    const std::string stamp = clock::now_compact();
    std::string plain = dump_database(s, prefs, w.summary);
    std::string zipped = zip_one("velso_backup_" + stamp + ".json", plain);
    std::string().swap(plain);
    std::string sealed = storage::encrypt_backup_bytes(zipped, password);
    const fs::path folder = files::to_path(backup_dir());
    fs::create_directories(folder);
    fs::path file = files::write_new(
        [&](int n) {
          return folder / ("velso_backup_" + stamp + (n > 1 ? "_" + std::to_string(n) : "") + ".vbak");
        },
        1000, sealed);
    w.name = files::to_utf8(file.filename());
    w.size = sealed.size();
  } catch (const HttpError&) {
    throw;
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

namespace {

[[noreturn]] void unreadable(const std::string& cause) { fail(400, "无法打开备份包：" + cause); }

std::string read_all(const fs::path& file) {
  auto data = files::read_file(file);
  if (!data) fail(404, "备份不存在");
  return std::move(*data);
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The JSON entry's text: the largest ".json" entry outside "uploads/",
// inflated only within the size and ratio bounds, whatever its header says.
std::string json_entry(const std::string& zip_bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &err);
  if (!src) unreadable(zip_error_strerror(&err));
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    zip_source_free(src);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    unreadable(why);
  }
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  zip_int64_t best = -1;
  zip_stat_t best_st{};
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    std::string name = st.name;
    if (!text::ends_with(text::to_lower_ascii(name), ".json") || text::starts_with(name, "uploads/")) continue;
    if (best < 0 || st.size > best_st.size) {
      best = i;
      best_st = st;
    }
  }
  if (best < 0) fail(400, "备份包内没有 JSON 数据");
  const zip_uint64_t declared = best_st.size;
  const zip_uint64_t packed = (best_st.valid & ZIP_STAT_COMP_SIZE) ? best_st.comp_size : 0;
  if (declared > kMaxJsonBytes || declared > kMaxInflateRatio * std::max<zip_uint64_t>(packed, 1))
    unreadable("备份内容过大");
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(best), 0));
  if (!f) unreadable(zip_strerror(za.get()));
  std::string text(static_cast<size_t>(declared), '\0');
  size_t got = 0;
  while (got < text.size()) {
    zip_int64_t n = zip_fread(f.get(), text.data() + got, text.size() - got);
    if (n < 0) unreadable(zip_file_strerror(f.get()));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  char extra;
  zip_int64_t more = zip_fread(f.get(), &extra, 1);
  if (more > 0) unreadable("备份内容过大");
  if (more < 0) unreadable(zip_file_strerror(f.get()));
  if (got != text.size()) unreadable("备份内容不完整");
  return text;
}

}  // namespace

json open_backup(const fs::path& file, const std::string& password) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) fail(404, "备份不存在");
  std::string bytes = read_all(file);
  const bool sealed = vbak_name(files::to_utf8(file.filename())) ||
                      text::starts_with(bytes, storage::kBackupMagic);
  if (sealed) {
    try {
      bytes = storage::decrypt_backup_bytes(bytes, password);
    } catch (const storage::SealError& e) {
      fail(400, e.what());
    }
  }
  std::string text = json_entry(bytes);
  std::string().swap(bytes);
  json doc;
  std::string why;
  if (jsonread::parse(text, doc, &why) != jsonread::Outcome::ok) fail(400, "备份格式无效：" + why);
  std::string().swap(text);
  auto tables = doc.is_object() ? doc.find("tables") : doc.end();
  if (!doc.is_object() || tables == doc.end() || !tables->is_object() || tables->empty())
    fail(400, "备份格式无效：缺少 tables");
  return doc;
}

}  // namespace velso::api::backups
