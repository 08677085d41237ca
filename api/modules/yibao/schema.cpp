// The store's five tables in both dialects and the schema start: once per
// server, at registration, at server start and before every route.
#include "api/modules/yibao/yibao_store.hpp"
#include "util/text.hpp"

namespace velso::api::yibao_store {

namespace {

// Creates the person table, one table per entry of PAGE_SPECS and the preferences table, in SQLite
// or MySQL form. Schema::ensure runs create in a transaction and sets the ready flag only after it
// succeeds; later calls return at once. The page tables' columns come from the same captions that
// the row code reads and writes, so a changed caption changes both. If the first attempt throws, a
// second one uses the SQLite statements without the foreign key.
const char* kPersonSqlite =
    "CREATE TABLE IF NOT EXISTS yibao_person (id INTEGER PRIMARY KEY AUTOINCREMENT, resident_id TEXT, name TEXT, "
    "id_card TEXT NOT NULL UNIQUE, group_name TEXT, phone TEXT, status TEXT NOT NULL DEFAULT '待查', "
    "captured_at TEXT, updated_at TEXT, note TEXT DEFAULT '')";
// The CHECK limits the table to a single row, the one with id 1.
const char* kPrefsSqlite =
    "CREATE TABLE IF NOT EXISTS yibao_prefs (id INTEGER PRIMARY KEY CHECK (id = 1), query_url TEXT, "
    "auto_batch INTEGER NOT NULL DEFAULT 1)";
// The collation sits in a comment that MariaDB runs from 10.2.2 on and MySQL ignores. There it
// makes id_card compare by exact characters, trailing spaces included, which also decides what the
// unique key takes for a duplicate.
const char* kPersonMysql =
    "CREATE TABLE IF NOT EXISTS `yibao_person` (`id` INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "`resident_id` VARCHAR(64) NULL, `name` VARCHAR(64) NOT NULL DEFAULT '', "
    "`id_card` VARCHAR(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL, "
    "`group_name` VARCHAR(64) NOT NULL DEFAULT '', `phone` VARCHAR(32) NOT NULL DEFAULT '', "
    "`status` VARCHAR(32) NOT NULL DEFAULT '待查', `captured_at` VARCHAR(32) NULL, `updated_at` VARCHAR(32) NULL, "
    "`note` VARCHAR(255) NOT NULL DEFAULT '', UNIQUE KEY `uk_yibao_id_card` (`id_card`)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
const char* kPrefsMysql =
    "CREATE TABLE IF NOT EXISTS `yibao_prefs` (`id` INT NOT NULL PRIMARY KEY, `query_url` VARCHAR(512) NULL, "
    "`auto_batch` INT NOT NULL DEFAULT 1) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// With references, deleting a person also deletes its page rows, provided that foreign keys are
// switched on for the SQLite connection.
std::string rows_sqlite(const PageDef& p, bool references) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(p.table) +
                    " (id INTEGER PRIMARY KEY AUTOINCREMENT, person_id INTEGER NOT NULL" +
                    (references ? " REFERENCES yibao_person(id) ON DELETE CASCADE" : "") +
                    ", row_no INTEGER NOT NULL DEFAULT 0";
  for (const auto& cap : p.captions) sql += ", " + sql_name(cap.name) + " TEXT";
  return sql + ", row_json TEXT)";
}

// Widths become VARCHAR lengths here, which is why save_page cuts the values first. row_json holds
// uncut texts and so gets MEDIUMTEXT.
std::string rows_mysql(const PageDef& p) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + sql_name(p.table) +
                    " (`id` INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, `person_id` INT UNSIGNED NOT NULL, "
                    "`row_no` INT NOT NULL DEFAULT 0";
  for (const auto& cap : p.captions)
    sql += ", " + sql_name(cap.name) + " VARCHAR(" + std::to_string(cap.width) + ") NULL";
  return sql + ", `row_json` MEDIUMTEXT NULL, KEY " + sql_name(p.mysql_index) + " (`person_id`)) " +
         "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
}

std::vector<std::string> sqlite_tables(bool references) {
  std::vector<std::string> out = {kPersonSqlite};
  for (const auto& p : yibao::PAGE_SPECS) out.push_back(rows_sqlite(p, references));
  out.push_back(kPrefsSqlite);
  return out;
}

void create(db::Connection& c, bool sqlite) {
  if (sqlite) {
    for (const auto& sql : sqlite_tables(true)) c.exec(sql);
    c.try_exec("CREATE INDEX IF NOT EXISTS idx_yibao_person_id_card ON yibao_person(id_card)");
    c.try_exec("CREATE INDEX IF NOT EXISTS idx_yibao_person_status ON yibao_person(status)");
    for (const auto& p : yibao::PAGE_SPECS)
      c.try_exec("CREATE INDEX IF NOT EXISTS " + std::string(p.mysql_index) + " ON " + std::string(p.table) +
                 "(person_id)");
  } else {
    c.try_exec(kPersonMysql);
    // MySQL has no IF NOT EXISTS for indexes, so this statement fails on every start after the
    // first; try_exec keeps that from ending the set-up.
    c.try_exec("CREATE INDEX idx_yibao_person_status ON yibao_person (status)");
    for (const auto& p : yibao::PAGE_SPECS) c.try_exec(rows_mysql(p));
    c.try_exec(kPrefsMysql);
  }
  // Reading the person table raises an error if it is absent, so a failed creation does not pass
  // as ready.
  c.scalar("SELECT COUNT(*) FROM yibao_person");
}

}  // namespace

// Other statuses come back trimmed but otherwise unchanged.
std::string counted_status(std::string_view stored) {
  std::string s = text::strip(stored);
  if (s == "未查询到参保信息" || s == "未查询到人员信息") return std::string(yibao::kNotFound);
  return s;
}

void Schema::ensure() {
  if (ready_.load()) return;
  std::lock_guard lk(mu_);
  // A thread that waited for the lock may find the work already done by the one before it.
  if (ready_.load()) return;
  try {
    s_.tx([&](Connection& c) { create(c, s_.is_sqlite() || c.is_sqlite()); });
  } catch (const std::exception&) {
    // This runs in a new transaction, apart from the failed one. If it throws too, the flag stays
    // false and the next call starts over.
    s_.tx([](Connection& c) {
      for (const auto& sql : sqlite_tables(false)) c.exec(sql);
      c.scalar("SELECT COUNT(*) FROM yibao_person");
    });
  }
  ready_.store(true);
}

void Schema::ensure_quietly() noexcept {
  try {
    ensure();
  } catch (...) {
  }
}

}  // namespace velso::api::yibao_store
