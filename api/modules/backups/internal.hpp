// What the backup module's files share: the database's tables, the dump,
// the backup files and the restore and clear engines.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/modules/backups/backups.hpp"

namespace velso::api::backups {

// ---- tables.cpp ----

struct TableInfo {
  std::string name;
  std::vector<std::string> columns;           // in the table's order
  std::vector<std::string> datetime_columns;  // MySQL DATETIME and TIMESTAMP columns
  bool has_column(std::string_view c) const;
};

// The database's own base tables in the order it lists them, with their
// columns; never SQLite's internal sqlite_… tables. When they cannot be
// listed: DUMP_TABLES, without columns.
std::vector<TableInfo> read_tables(Connection& c);
const TableInfo* find_table(const std::vector<TableInfo>& tables, std::string_view name);
// The tables of DUMP_TABLES that exist, in its order, then the others.
std::vector<const TableInfo*> in_dump_order(const std::vector<TableInfo>& tables);
// `name` with backquotes doubled.
std::string quote_ident(std::string_view name);

// ---- dump.cpp ----

// Connection preferences as they travel in a backup: only the known keys
// that are present, the MySQL password never; an empty object is none.
json normalize_conn_prefs(const json& given);
// This PC's preferences file, normalised; an empty object when there is none.
json this_pc_conn_prefs();

struct DumpSummary {
  std::string exported_at;
  size_t table_count = 0;
  long long attachment_link_count = 0;  // rows of attachments and id_documents
  bool has_conn_prefs = false;
  std::string mysql_host, remote_url;
};

// The BackupDump of the database as JSON text (indent 2, UTF-8 unescaped,
// every number a floating-point one), read in one snapshot; the given
// preferences, else this PC's.
std::string dump_database(const Services& s, const json& prefs, DumpSummary& summary);

// ---- files.cpp ----

// The names the routes take: no "/", "\\" or "..", beginning with "velso_backup_".
bool acceptable_name(std::string_view name);
// The regular file of that name directly in the backup folder (no link).
std::optional<std::filesystem::path> backup_file(const std::string& name);
// True for a name ending in ".vbak" (any case).
bool vbak_name(std::string_view name);

struct WrittenBackup {
  std::string name;
  std::uintmax_t size = 0;
  DumpSummary summary;
};
// Dumps, zips and seals the database into a new file of the backup folder
// and sets last_backup_at. A short password is a 400; any other failure a
// 500 of the prefix and its cause, leaving no file behind.
WrittenBackup write_backup(const Services& s, const json& prefs, const std::string& password,
                           const std::string& failure_prefix = "备份失败：");

// Opens a backup file (sealed, or a legacy plain zip) and parses its JSON
// entry; failures are HttpErrors with the texts of the routes.
json open_backup(const std::filesystem::path& file, const std::string& password);

// The zip archive of one deflated entry.
std::string zip_one(const std::string& entry_name, std::string_view data);

// ---- restore.cpp ----

struct RestoreResult {
  json wiped = json::array();
  json restored = json::object();  // table -> rows inserted (-1: stored as an error)
  long long users_restored = 0;
  long long attachment_links_restored = 0;
};
// Replaces every table with the dump's rows in one unit of work; keeps the
// caller able to log in and refuses every earlier token. Failures other
// than refused rows roll everything back and throw.
RestoreResult restore_dump(Services& s, const json& doc, long long caller_id);

struct ClearResult {
  json cleared = json::object();  // table -> rows deleted (-1: failed), users_other
};
// Empties every table but the caller's account and the three kept
// settings, and logs it on the same connection.
ClearResult clear_database(Services& s, long long caller_id, const std::string& safety_name);

}  // namespace velso::api::backups
