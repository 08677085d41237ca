// Party tables, the status normaliser and the branch resolver.
#include "api/modules/party.hpp"

#include <map>
#include <mutex>
#include <set>

#include "api/schema/schema.hpp"
#include "util/text.hpp"

namespace velso::api::party {

namespace {

// Prepares the party tables and turns loosely written statuses and branch names into stored ones.
// ensure_party_tables runs four steps in a fixed order: tables, member columns, branches made from
// roster names, then branch ids for members; the later steps build on the earlier ones. Databases
// already handled are remembered in a set that g_done_mu guards, so later calls with the same key
// return at once. Statuses go through one alias table, read forwards by normalize_party_status and
// backwards by party_status_aliases. resolve_branch calls ensure_party_tables itself, so its
// callers need not.
const std::map<std::string, std::string>& status_aliases() {
  static const std::map<std::string, std::string> m = {
      {"", "正式党员"},           {"正式", "正式党员"},         {"正式党员", "正式党员"},
      {"预备", "预备党员"},       {"预备党员", "预备党员"},     {"积极分子", "入党积极分子"},
      {"入党积极分子", "入党积极分子"}, {"极积分子", "入党积极分子"}, {"发展对象", "入党积极分子"},
  };
  return m;
}

const char* const kBranchesMysql =
    "CREATE TABLE IF NOT EXISTS `party_branches` ("
    "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    "`name` VARCHAR(100) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',"
    "`code` VARCHAR(30) NOT NULL DEFAULT '',"
    "`secretary_name` VARCHAR(50) NOT NULL DEFAULT '',"
    "`phone` VARCHAR(30) NOT NULL DEFAULT '',"
    "`address` VARCHAR(255) NOT NULL DEFAULT '',"
    "`remark` VARCHAR(255) NOT NULL DEFAULT '',"
    "`sort_order` INT NOT NULL DEFAULT 0,"
    "`created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    "`updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
    "UNIQUE KEY `uk_name` (`name`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// This form has no unique key on name, so the code that adds branches on SQLite looks for the name
// first.
const char* const kBranchesSqlite =
    "CREATE TABLE IF NOT EXISTS party_branches ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "name VARCHAR(100) NOT NULL DEFAULT '',"
    "code VARCHAR(30) NOT NULL DEFAULT '',"
    "secretary_name VARCHAR(50) NOT NULL DEFAULT '',"
    "phone VARCHAR(30) NOT NULL DEFAULT '',"
    "address VARCHAR(255) NOT NULL DEFAULT '',"
    "remark VARCHAR(255) NOT NULL DEFAULT '',"
    "sort_order INTEGER NOT NULL DEFAULT 0,"
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

// Name, ID-card number and branch are kept as the award's own text and both ids may be NULL, so an
// award can be stored for someone who has no roster row.
const char* const kAwardsMysql =
    "CREATE TABLE IF NOT EXISTS `party_excellent_awards` ("
    "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    "`party_member_id` INT UNSIGNED NULL,"
    "`resident_id` INT UNSIGNED NULL,"
    "`name` VARCHAR(50) NOT NULL DEFAULT '',"
    "`id_card` VARCHAR(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',"
    "`party_branch` VARCHAR(100) NOT NULL DEFAULT '',"
    "`award_year` INT NOT NULL DEFAULT 0,"
    "`award_title` VARCHAR(100) NOT NULL DEFAULT '优秀党员',"
    "`award_level` VARCHAR(50) NOT NULL DEFAULT '',"
    "`award_date` DATE NULL,"
    "`remark` VARCHAR(255) NOT NULL DEFAULT '',"
    "`created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    "`updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

const char* const kAwardsSqlite =
    "CREATE TABLE IF NOT EXISTS party_excellent_awards ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "party_member_id INTEGER,"
    "resident_id INTEGER,"
    "name VARCHAR(50) NOT NULL DEFAULT '',"
    "id_card VARCHAR(32) NOT NULL DEFAULT '',"
    "party_branch VARCHAR(100) NOT NULL DEFAULT '',"
    "award_year INTEGER NOT NULL DEFAULT 0,"
    "award_title VARCHAR(100) NOT NULL DEFAULT '优秀党员',"
    "award_level VARCHAR(50) NOT NULL DEFAULT '',"
    "award_date DATE,"
    "remark VARCHAR(255) NOT NULL DEFAULT '',"
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

// One column with its ALTER statement for each engine; name must be the column that both
// statements add.
struct MemberColumn {
  const char* name;
  const char* sqlite_stmt;
  const char* mysql_stmt;
};

// Every column is nullable or has a default, so it can be added to a table that already holds
// members. backfill_branch_ids depends on party_branch_id from this list.
const MemberColumn kMemberColumns[] = {
    {"party_branch_id", "ALTER TABLE party_members ADD COLUMN party_branch_id INTEGER",
     "ALTER TABLE `party_members` ADD COLUMN `party_branch_id` INT NULL"},
    {"apply_date", "ALTER TABLE party_members ADD COLUMN apply_date DATE",
     "ALTER TABLE `party_members` ADD COLUMN `apply_date` DATE NULL"},
    {"activist_date", "ALTER TABLE party_members ADD COLUMN activist_date DATE",
     "ALTER TABLE `party_members` ADD COLUMN `activist_date` DATE NULL"},
    {"probation_date", "ALTER TABLE party_members ADD COLUMN probation_date DATE",
     "ALTER TABLE `party_members` ADD COLUMN `probation_date` DATE NULL"},
    {"confirmation_date", "ALTER TABLE party_members ADD COLUMN confirmation_date DATE",
     "ALTER TABLE `party_members` ADD COLUMN `confirmation_date` DATE NULL"},
    {"introducer", "ALTER TABLE party_members ADD COLUMN introducer VARCHAR(100) NOT NULL DEFAULT ''",
     "ALTER TABLE `party_members` ADD COLUMN `introducer` VARCHAR(100) NOT NULL DEFAULT ''"},
};

// The steps run once per database the process serves; the key tells one
// database from another (tests open many in one process).
std::string database_key(db::Connection& c) {
  try {
    if (c.is_sqlite()) {
      // The connection may have other databases attached; only the main one's file identifies it.
      for (const auto& r : c.query("PRAGMA database_list"))
        if (r.value("name", "") == "main") return "sqlite:" + r.value("file", "");
      return "sqlite:";
    }
    auto r = c.one("SELECT DATABASE() AS d, @@hostname AS h, @@port AS p");
    // dump() writes each value as JSON, so a null database name gives text instead of an
    // exception. A key looks like mysql:"town"@"db1":3306.
    if (r) return "mysql:" + (*r)["d"].dump() + "@" + (*r)["h"].dump() + ":" + (*r)["p"].dump();
  } catch (...) {
  }
  // Reached when the lookup threw or gave no row; the key then names only the engine.
  return c.is_sqlite() ? "sqlite:" : "mysql:";
}

// Guards done_keys(). It is held for the lookup and for the insert, not while the steps run.
std::mutex g_done_mu;
std::set<std::string>& done_keys() {
  static std::set<std::string> keys;
  return keys;
}

void create_tables(db::Connection& c) {
  schema::ensure_table(c, "party_branches", kBranchesMysql, kBranchesSqlite);
  schema::ensure_table(c, "party_excellent_awards", kAwardsMysql, kAwardsSqlite);
}

void ensure_member_columns(db::Connection& c) {
  for (const auto& col : kMemberColumns) schema::ensure_column(c, "party_members", col.name, col.sqlite_stmt, col.mysql_stmt);
}

using db::text_of;

// Every distinct roster branch name that no branch carries yet becomes a branch.
void copy_branch_names(db::Connection& c) {
  std::set<std::string> known;
  for (const auto& r : c.query("SELECT name FROM party_branches")) known.insert(text_of(r, "name"));
  std::set<std::string> names;
  for (const auto& r : c.query("SELECT DISTINCT party_branch FROM party_members WHERE party_branch IS NOT NULL")) {
    // Trimming makes "东村支部" and " 东村支部 " one branch, and the set drops the repeats. Blank names
    // make no branch.
    std::string n = text::strip(text_of(r, "party_branch"));
    if (!n.empty() && !known.count(n)) names.insert(n);
  }
  for (const auto& n : names) {
    if (c.is_sqlite()) {
      // Looked up again right before the insert, since known was read earlier and nothing in the
      // SQLite table rejects a second row of that name.
      if (!c.one("SELECT id FROM party_branches WHERE name=%s LIMIT 1", {n}))
        c.exec("INSERT INTO party_branches (name) VALUES (%s)", {n});
    } else {
      // IGNORE passes over a name that another connection has added since known was read.
      c.try_exec("INSERT IGNORE INTO party_branches (name) VALUES (%s)", {n});
    }
  }
}

// Members without a branch id get the id of the first branch of their name.
void backfill_branch_ids(db::Connection& c) {
  // Takes only members whose id is NULL or 0, so a branch already assigned stays as it is.
  auto members = c.query(
      "SELECT id, party_branch FROM party_members "
      "WHERE (party_branch_id IS NULL OR party_branch_id = 0) AND party_branch IS NOT NULL AND party_branch <> ''");
  if (members.empty()) return;
  std::map<std::string, long long> ids;
  // emplace keeps the first entry of a name, and the rows come by rising id: if branches 3 and 8
  // share a name, members get 3.
  for (const auto& r : c.query("SELECT id, name FROM party_branches ORDER BY id"))
    ids.emplace(text_of(r, "name"), r["id"].get<long long>());
  for (const auto& m : members) {
    // Trimmed in the same way as in copy_branch_names, so a padded roster name finds the branch
    // made from it. A member whose name matches no branch keeps no id.
    auto it = ids.find(text::strip(text_of(m, "party_branch")));
    if (it == ids.end()) continue;
    // The condition is repeated so that an id set by another request since the SELECT is not
    // overwritten.
    c.exec("UPDATE party_members SET party_branch_id=%s WHERE id=%s AND (party_branch_id IS NULL OR party_branch_id = 0)",
           {it->second, m["id"]});
  }
}

// Wraps each step on its own, so a step that throws does not stop the ones after it or the request
// that triggered them.
template <class F>
void passing_over_failure(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// The id a caller handed over: nothing for null, blank text, false or 0.
std::optional<long long> given_id(const json& v, bool* unreadable) {
  *unreadable = false;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    long long id = v.get<long long>();
    return id == 0 ? std::nullopt : std::optional<long long>(id);
  }
  if (v.is_number_float()) {
    // The fraction is cut off: 7.9 becomes 7, and 0.5 becomes 0 and so counts as no id.
    long long id = static_cast<long long>(v.get<double>());
    return id == 0 ? std::nullopt : std::optional<long long>(id);
  }
  if (v.is_string()) {
    std::string t = text::strip(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    // At most 18 digits, which fit in a long long, so stoll cannot overflow. Longer numbers and
    // other text set unreadable, which tells a wrong id apart from an absent one.
    if (text::is_ascii_digits(t) && t.size() < 19) {
      long long id = std::stoll(t);
      return id == 0 ? std::nullopt : std::optional<long long>(id);
    }
    *unreadable = true;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& party_statuses() {
  static const std::vector<std::string> v = {"正式党员", "预备党员", "入党积极分子"};
  return v;
}

std::string normalize_party_status(const std::string& value) {
  std::string t = text::strip(value);
  // The match is exact after trimming: " 预备 " gives "预备党员" and "发展对象" gives "入党积极分子".
  auto it = status_aliases().find(t);
  if (it != status_aliases().end()) return it->second;
  for (const auto& s : party_statuses())
    if (s == t) return s;
  return "正式党员";
}

// Reads the alias table from value to key, so a query can find rows stored under older texts.
// "入党积极分子" yields four texts, and the list for "正式党员" includes the blank one.
std::vector<std::string> party_status_aliases(const std::string& status) {
  std::vector<std::string> out;
  for (const auto& [k, v] : status_aliases())
    if (v == status) out.push_back(k);
  return out;
}

void ensure_party_tables(db::Connection& c) {
  std::string key = database_key(c);
  {
    std::lock_guard<std::mutex> lk(g_done_mu);
    if (done_keys().count(key)) return;
  }
  // The order matters: names are copied into the table made first, and the ids filled in last need
  // both the new column and the copied branches. The lock is not held here, so two first calls may
  // run the steps side by side.
  passing_over_failure([&] { create_tables(c); });
  passing_over_failure([&] { ensure_member_columns(c); });
  passing_over_failure([&] { copy_branch_names(c); });
  passing_over_failure([&] { backfill_branch_ids(c); });
  std::lock_guard<std::mutex> lk(g_done_mu);
  done_keys().insert(key);
}

void forget_party_tables_done() {
  std::lock_guard<std::mutex> lk(g_done_mu);
  done_keys().clear();
}

BranchRef resolve_branch(db::Connection& c, const json& branch_id, const std::string& branch_name) {
  ensure_party_tables(c);
  bool unreadable = false;
  auto id = given_id(branch_id, &unreadable);
  // An unreadable id is answered with 400 like an unknown one; the name is not tried in its place.
  // On success the stored name is returned and the name handed over is ignored.
  if (id || unreadable) {
    auto row = id ? c.one("SELECT id, name FROM party_branches WHERE id=%s", {*id}) : std::nullopt;
    if (!row) fail(400, "党支部不存在");
    return {(*row)["id"].get<long long>(), text_of(*row, "name")};
  }
  std::string name = text::strip(branch_name);
  // Neither an id nor a name: the result has no id and an empty name, which is not an error.
  if (name.empty()) return {};
  // Used before the insert and again after a conflict; the lowest id wins if several branches
  // share the name.
  auto find = [&] { return c.one("SELECT id, name FROM party_branches WHERE name=%s ORDER BY id LIMIT 1", {name}); };
  if (auto row = find()) return {(*row)["id"].get<long long>(), text_of(*row, "name")};
  try {
    auto r = c.exec("INSERT INTO party_branches (name) VALUES (%s)", {name});
    return {static_cast<long long>(r.lastrowid), name};
  } catch (const db::err::IntegrityError&) {
    // Another request inserted the same name meanwhile.
    if (auto row = find()) return {(*row)["id"].get<long long>(), text_of(*row, "name")};
    // The name is still not there, so the violation had another cause and goes on to the caller.
    throw;
  }
}

}  // namespace velso::api::party
