// The portal's three tables, made on the first request that needs them.
#include "api/modules/portal/internal.hpp"

namespace velso::api::portal {

namespace {

// Holds the portal's table definitions in two SQL dialects and creates whatever is missing in the
// connected database. Tables::ensure first looks at the ready_ flag, then probes the tables
// through all_answer, and runs the kTables statements only when a probe fails. A second probe, not
// the outcome of the CREATE statements, decides whether the flag is set. Until it is set, each
// call goes through the probes again.
struct TableDdl {
  // Goes unquoted into the probe query, so it must be a plain identifier and match the table name
  // in both statements; otherwise the probe fails even after a successful CREATE.
  const char* name;
  const char* mysql;
  const char* sqlite;
};

const TableDdl kTables[] = {
    {"ledger_records",
     "CREATE TABLE IF NOT EXISTS `ledger_records` ("
     "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`type` VARCHAR(10) NOT NULL DEFAULT 'expense',"
     "`category` VARCHAR(64) NOT NULL DEFAULT '',"
     "`amount` DECIMAL(12,2) NOT NULL DEFAULT 0.00,"
     "`record_date` DATE NOT NULL,"
     "`note` VARCHAR(255) NOT NULL DEFAULT '',"
     "`created_by` INT UNSIGNED NULL,"
     "`created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
     "`updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
     "PRIMARY KEY (`id`), KEY `idx_date` (`record_date`), KEY `idx_type` (`type`)"
     ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
     "CREATE TABLE IF NOT EXISTS ledger_records ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "type VARCHAR(10) NOT NULL DEFAULT 'expense',"
     "category VARCHAR(64) NOT NULL DEFAULT '',"
     "amount REAL NOT NULL DEFAULT 0,"
     "record_date DATE NOT NULL,"
     "note VARCHAR(255) NOT NULL DEFAULT '',"
     "created_by INTEGER,"
     "created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
     "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)"},
    {"reimburse_categories",
     "CREATE TABLE IF NOT EXISTS `reimburse_categories` ("
     "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`name` VARCHAR(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL,"
     "`require_project` TINYINT(1) NOT NULL DEFAULT 0,"
     "`created_by` INT UNSIGNED NULL,"
     "`created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
     "`updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
     "PRIMARY KEY (`id`), UNIQUE KEY `uk_name` (`name`)"
     ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
     "CREATE TABLE IF NOT EXISTS reimburse_categories ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "name VARCHAR(64) NOT NULL UNIQUE,"
     "require_project INTEGER NOT NULL DEFAULT 0,"
     "created_by INTEGER,"
     "created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
     "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)"},
    {"reimburse_records",
     "CREATE TABLE IF NOT EXISTS `reimburse_records` ("
     "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`created_by` INT UNSIGNED NOT NULL,"
     "`status` VARCHAR(20) NOT NULL DEFAULT 'pending',"
     "`occur_date` DATE NOT NULL,"
     "`category` VARCHAR(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',"
     "`amount` DECIMAL(12,2) NOT NULL DEFAULT 0.00,"
     "`summary` VARCHAR(255) NOT NULL DEFAULT '',"
     "`note` VARCHAR(255) NOT NULL DEFAULT '',"
     "`project_id` INT UNSIGNED DEFAULT NULL,"
     "`is_bundle` TINYINT(1) NOT NULL DEFAULT 0,"
     "`parent_id` INT UNSIGNED DEFAULT NULL,"
     "`registered_at` DATE DEFAULT NULL,"
     "`invoiced_at` DATE DEFAULT NULL,"
     "`counted_at` DATE DEFAULT NULL,"
     "`claimed_at` DATE DEFAULT NULL,"
     "`paid_at` DATE DEFAULT NULL,"
     "`created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
     "`updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
     "PRIMARY KEY (`id`), KEY `idx_user_status` (`created_by`, `status`), KEY `idx_occur` (`occur_date`),"
     "KEY `idx_parent` (`parent_id`)"
     ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
     "CREATE TABLE IF NOT EXISTS reimburse_records ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "created_by INTEGER NOT NULL,"
     "status VARCHAR(20) NOT NULL DEFAULT 'pending',"
     "occur_date DATE NOT NULL,"
     "category VARCHAR(64) NOT NULL DEFAULT '',"
     "amount REAL NOT NULL DEFAULT 0,"
     "summary VARCHAR(255) NOT NULL DEFAULT '',"
     "note VARCHAR(255) NOT NULL DEFAULT '',"
     "project_id INTEGER DEFAULT NULL,"
     "is_bundle INTEGER NOT NULL DEFAULT 0,"
     "parent_id INTEGER DEFAULT NULL,"
     "registered_at DATE DEFAULT NULL,"
     "invoiced_at DATE DEFAULT NULL,"
     "counted_at DATE DEFAULT NULL,"
     "claimed_at DATE DEFAULT NULL,"
     "paid_at DATE DEFAULT NULL,"
     "created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
     "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)"},
};

// Stops at the first table that fails. It shows that each table can be read, not that its columns
// match the definitions above.
bool all_answer(db::Connection& c) {
  for (const auto& t : kTables)
    if (!c.try_exec(std::string("SELECT 1 FROM ") + t.name + " LIMIT 1")) return false;
  return true;
}

}  // namespace

// Returns nothing on failure, so a caller learns of a missing table only from its own queries.
// Threads may get past the flag together; IF NOT EXISTS lets them repeat the statements.
void Tables::ensure(db::Connection& c) {
  if (ready_.load(std::memory_order_acquire)) return;
  if (!all_answer(c)) {
    // Goes through the whole list even if a single table is missing; for those already there the
    // statement changes nothing.
    for (const auto& t : kTables) {
      const char* first = c.is_sqlite() ? t.sqlite : t.mysql;
      const char* second = c.is_sqlite() ? t.mysql : t.sqlite;
      // The other dialect is tried only when the first statement fails, and its result is dropped
      // because the probe below settles the matter.
      if (!c.try_exec(first)) c.try_exec(second);
    }
    // Leaves ready_ unset, so a later call tries again.
    if (!all_answer(c)) return;
  }
  // Pairs with the acquire load above: a thread that reads true also sees what was written before
  // this store.
  ready_.store(true, std::memory_order_release);
}

}  // namespace velso::api::portal
