// Team types and the roster table.
#include "api/modules/rosters/rosters.hpp"

#include "api/schema/schema.hpp"

namespace velso::api::rosters {

namespace {

const char* const kCommitteeMysql =
    "CREATE TABLE IF NOT EXISTS `committee_members` ("
    "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    "`resident_id` INT UNSIGNED DEFAULT NULL,"
    "`name` VARCHAR(50) NOT NULL DEFAULT '',"
    "`id_card` VARCHAR(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',"
    "`phone` VARCHAR(30) NOT NULL DEFAULT '',"
    "`gender` VARCHAR(10) NOT NULL DEFAULT '未知',"
    "`role_title` VARCHAR(50) NOT NULL DEFAULT '村委委员',"
    "`duty_desc` VARCHAR(255) NOT NULL DEFAULT '',"
    "`grid_id` INT UNSIGNED DEFAULT NULL,"
    "`team_type` VARCHAR(20) NOT NULL DEFAULT 'committee',"
    "`term_start` DATE DEFAULT NULL,"
    "`term_end` DATE DEFAULT NULL,"
    "`is_current` TINYINT(1) NOT NULL DEFAULT 1,"
    "`address` VARCHAR(255) NOT NULL DEFAULT '',"
    "`remark` VARCHAR(255) NOT NULL DEFAULT '',"
    "`sort_order` INT NOT NULL DEFAULT 0,"
    "`created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    "`updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    "KEY `idx_cm_resident` (`resident_id`),"
    "KEY `idx_cm_role` (`role_title`),"
    "KEY `idx_cm_team` (`team_type`),"
    "KEY `idx_cm_grid` (`grid_id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// Stamps in local time, as the base tables of the single-machine database keep them.
const char* const kCommitteeSqlite =
    "CREATE TABLE IF NOT EXISTS committee_members ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "resident_id INTEGER DEFAULT NULL,"
    "name VARCHAR(50) NOT NULL DEFAULT '',"
    "id_card VARCHAR(32) NOT NULL DEFAULT '',"
    "phone VARCHAR(30) NOT NULL DEFAULT '',"
    "gender VARCHAR(10) NOT NULL DEFAULT '未知',"
    "role_title VARCHAR(50) NOT NULL DEFAULT '村委委员',"
    "duty_desc VARCHAR(255) NOT NULL DEFAULT '',"
    "grid_id INTEGER DEFAULT NULL,"
    "team_type VARCHAR(20) NOT NULL DEFAULT 'committee',"
    "term_start DATE DEFAULT NULL,"
    "term_end DATE DEFAULT NULL,"
    "is_current INTEGER NOT NULL DEFAULT 1,"
    "address VARCHAR(255) NOT NULL DEFAULT '',"
    "remark VARCHAR(255) NOT NULL DEFAULT '',"
    "sort_order INT NOT NULL DEFAULT 0,"
    "created_at DATETIME NOT NULL DEFAULT (datetime('now','localtime')),"
    "updated_at DATETIME NOT NULL DEFAULT (datetime('now','localtime')))";

}  // namespace

// Built on the first call and kept until the program ends, so references and pointers into the
// list stay valid. An entry holds the key stored in team_type, the role titles of that team, and
// one title that also stands in its list. For committee that last title equals the column default
// of role_title, so a change to one needs the other.
const std::vector<TeamType>& team_types() {
  static const std::vector<TeamType> types = {
      {"committee",
       {"村党组织书记", "村委会主任", "村党组织副书记", "村委会副主任", "村委委员", "监委会主任", "监委会委员", "村务监督员",
        "其他"},
       "村委委员"},
      {"stationed", {"第一书记", "驻村队长", "驻村队员", "驻村干部", "辅警", "其他"}, "驻村干部"},
      {"finance", {"理财小组组长", "理财小组成员", "其他"}, "理财小组成员"},
      {"grid", {"网格长", "网格员", "兼职网格员", "其他"}, "网格员"},
  };
  return types;
}

// Compares the key exactly, so "Grid" does not find "grid". The pointer leads into the static list
// and must not be freed; an unknown key gives nullptr, which the caller has to test.
const TeamType* find_team_type(const std::string& type) {
  for (const auto& t : team_types())
    if (t.type == type) return &t;
  return nullptr;
}

// CREATE TABLE IF NOT EXISTS leaves the columns of an existing table as they are, so three columns
// are checked one by one afterwards. A false result from ensure_table ends the work before those
// checks.
void ensure_committee_table(db::Connection& c) {
  if (!schema::ensure_table(c, "committee_members", kCommitteeMysql, kCommitteeSqlite)) return;
  // The statement order is reversed here: ensure_table takes the MySQL text first, ensure_column
  // the SQLite one. The default is needed with NOT NULL, as rows already in the table must get a
  // value; they become 'committee'.
  schema::ensure_column(c, "committee_members", "team_type",
                        "ALTER TABLE committee_members ADD COLUMN team_type VARCHAR(20) NOT NULL DEFAULT 'committee'",
                        "ALTER TABLE `committee_members` ADD COLUMN `team_type` VARCHAR(20) NOT NULL DEFAULT 'committee'");
  schema::ensure_column(c, "committee_members", "duty_desc",
                        "ALTER TABLE committee_members ADD COLUMN duty_desc VARCHAR(255) NOT NULL DEFAULT ''",
                        "ALTER TABLE `committee_members` ADD COLUMN `duty_desc` VARCHAR(255) NOT NULL DEFAULT ''");
  // Nullable, so existing rows simply have no grid.
  schema::ensure_column(c, "committee_members", "grid_id", "ALTER TABLE committee_members ADD COLUMN grid_id INTEGER DEFAULT NULL",
                        "ALTER TABLE `committee_members` ADD COLUMN `grid_id` INT UNSIGNED DEFAULT NULL");
}

}  // namespace velso::api::rosters
