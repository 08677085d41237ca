// Shared pieces of the backup suites: private backup, upload and data
// folders for each test, the tables of the database as rows, and zip
// archives read and written directly.
#pragma once
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/modules/backups/internal.hpp"
#include "storage/sealed.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/xlsx_fixture.hpp"
#include "util/files.hpp"

namespace velso::test {

namespace fs = std::filesystem;

// The folders a backup test writes in, all below one temporary folder.
struct BackupFolders {
  fs::path root, backups, uploads, local;
  BackupFolders() {
    std::string tmpl = (fs::temp_directory_path() / "velso-backups.XXXXXX").string();
    root = mkdtemp(tmpl.data());
    backups = root / "backups";
    uploads = root / "uploads";
    local = root / "local";
    fs::create_directories(uploads);
    setenv("VELSO_BACKUP_DIR", backups.c_str(), 1);
    setenv("VELSO_UPLOAD_DIR", uploads.c_str(), 1);
    setenv("LOCALAPPDATA", local.c_str(), 1);  // this PC's data folder, without preferences
  }
  ~BackupFolders() {
    unsetenv("VELSO_BACKUP_DIR");
    unsetenv("VELSO_UPLOAD_DIR");
    unsetenv("LOCALAPPDATA");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::string> backup_names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string bytes_of(const std::string& name) const { return files::read_file(backups / name).value_or(""); }
};

// Every table of the database: its rows ordered by their first column.
inline std::map<std::string, json> table_rows(const TestServer& srv) {
  auto c = srv.connect();
  std::map<std::string, json> out;
  for (const auto& t : api::backups::read_tables(*c)) {
    json rows = json::array();
    for (auto& r : c->query("SELECT * FROM " + api::backups::quote_ident(t.name) + " ORDER BY 1")) rows.push_back(r);
    out[t.name] = rows;
  }
  c->commit();
  return out;
}

// The text of each entry of a zip archive, by name.
inline std::map<std::string, std::string> zip_entries(const std::string& zip_bytes) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string text(static_cast<size_t>(st.size), '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, text.data(), text.size());
    zip_fclose(f);
    out[st.name] = text;
  }
  zip_discard(za);
  return out;
}

// A zip of the entries (name, bytes, stored without compression or deflated).
struct ZipEntry {
  std::string name, data;
  bool stored = false;
};
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  zip_source_keep(out);
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
  }
  zip_close(za);
  std::string bytes;
  zip_source_open(out);
  char buf[65536];
  for (zip_int64_t n; (n = zip_source_read(out, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// A zip of one JSON entry: head, then piece again and again until the text
// passes bytes, then tail; deflated as it is made, so that a large entry
// costs little memory.
inline std::string streamed_zip(const std::string& head, const std::string& piece, size_t bytes,
                                const std::string& tail) {
  std::string zip;
  api::backups::ZipWriter w("velso_backup_1.json", [&](std::string_view b) { zip.append(b); });
  w.add(head);
  std::string run;
  while (run.size() < (1u << 20)) run += piece;
  for (size_t n = head.size(); n < bytes; n += run.size()) w.add(run);
  w.add(tail);
  w.finish();
  return zip;
}

// A legacy (unsealed) backup holding the tables.
inline std::string legacy_backup(const json& tables) {
  json doc = {{"exported_at", "2025-01-02 03:04:05"}, {"version", 4}, {"tables", tables}};
  return make_zip({{"velso_backup_20250102_030405.json", doc.dump(2)}});
}

inline Reply upload_backup(Client& http, const std::string& file_name, const std::string& bytes,
                           const std::string& password, const std::string& token) {
  return post_form(http, "/api/backups/upload", {{"password", password}, {"file", bytes, file_name}}, token);
}

}  // namespace velso::test
