// The base schema file: finding and splitting it, converting its MySQL
// CREATE TABLE statements for SQLite, creating and seeding the
// single-machine database, and adding missing columns to older tables.
#include "api/schema/schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "api/core/auth.hpp"
#include "api/db/adapt_sql.hpp"
#include "api/core/initial_password.hpp"
#include "api/db/db.hpp"
#include "api/db/kept.hpp"
#include "api/db/sqlite_library.hpp"
#include "util/text.hpp"
#include "platform/autostart.hpp"
#include "platform/env.hpp"
#include "storage/prefs.hpp"

namespace velso::schema {
namespace fs = std::filesystem;
using std::string;

namespace {

constexpr auto icase = std::regex::ECMAScript | std::regex::icase;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

string trim(const string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

string rtrim(const string& s) {
  size_t b = s.size();
  while (b > 0 && is_space(s[b - 1])) --b;
  return s.substr(0, b);
}

string strip_backquotes(const string& s) {
  string out;
  for (char c : s)
    if (c != '`') out.push_back(c);
  return out;
}

// Index past the quoted literal opening at s[i]; s.size() when unclosed.
size_t skip_quoted(const string& s, size_t i) {
  size_t e = db::skip_quoted(s, i);
  return e == string::npos ? s.size() : e;
}

// Applies f to the parts of s outside quoted literals.
template <class F>
string map_unquoted(const string& s, F f) {
  string out, plain;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\'' || s[i] == '"') {
      out += f(plain);
      plain.clear();
      size_t e = skip_quoted(s, i);
      out.append(s, i, e - i);
      i = e;
    } else {
      plain.push_back(s[i++]);
    }
  }
  out += f(plain);
  return out;
}

// Splits at commas outside quotes and parentheses; parts trimmed.
std::vector<string> split_top_level(const string& s) {
  std::vector<string> parts;
  int depth = 0;
  size_t a = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = skip_quoted(s, i) - 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(trim(s.substr(a, i - a)));
      a = i + 1;
    }
  }
  parts.push_back(trim(s.substr(a)));
  return parts;
}

bool starts_with_words(const string& s, const std::regex& re) { return std::regex_search(s, re); }

// True when only blanks, ";" or the table options follow position i.
bool ends_table_body(const string& s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  if (i == s.size() || s[i] == ';') return true;
  string word;
  while (i < s.size() && word.size() < 14 && s[i] != '=' && !is_space(s[i])) word.push_back(s[i++]);
  word = text::to_upper_ascii(word);
  return word == "ENGINE" || word == "DEFAULT" || word == "AUTO_INCREMENT";
}

string column_list(const string& cols) {
  std::vector<string> names;
  for (auto& c : split_top_level(strip_backquotes(cols))) names.push_back(c);
  return text::join(names, ", ");
}

// The type and clause rewrites of a column definition, outside quotes.
string convert_clauses(const string& plain) {
  static const std::regex int_unsigned(
      R"(\b(?:tinyint|smallint|mediumint|bigint|int)(?:\s*\(\s*\d+\s*\))?\s+unsigned\b)", icase);
  static const std::regex int_plain(R"(\b(?:tinyint|smallint|mediumint|bigint|int)\b)", icase);
  static const std::regex real(R"(\bdecimal\s*\(\s*\d+\s*(?:,\s*\d+\s*)?\)|\b(?:decimal|double|float)\b)", icase);
  static const std::regex text(R"(\b(?:varchar|char)\s*\(\s*\d+\s*\)|\b(?:longtext|mediumtext|text)\b)", icase);
  static const std::regex stamp(R"(\b(?:datetime|timestamp|date|time)\b)", icase);
  static const std::regex blob(R"(\b(?:longblob|blob)\b)", icase);
  static const std::regex spaces(R"(\s+)");
  static const std::regex now_default(R"(\bDEFAULT\s+CURRENT_TIMESTAMP(?:\s*\(\s*\d*\s*\))?)", icase);
  string s = std::regex_replace(plain, int_unsigned, "INTEGER");
  s = std::regex_replace(s, int_plain, "INTEGER");
  s = std::regex_replace(s, real, "REAL");
  s = std::regex_replace(s, text, "TEXT");
  s = std::regex_replace(s, stamp, "TEXT");
  s = std::regex_replace(s, blob, "BLOB");
  s = strip_backquotes(s);
  s = std::regex_replace(s, spaces, " ");
  // The server stamps local time into these columns itself; the default must agree.
  return std::regex_replace(s, now_default, "DEFAULT (datetime('now','localtime'))");
}

bool valid_identifier(const string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

fs::path utf8_path(const string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
string path_utf8(const fs::path& p) {
  auto u = p.u8string();
  return string(u.begin(), u.end());
}

string env_text(const char* name) { return platform::env_or_empty(name); }

// The folder of the running program (the server code lives in it).
fs::path executable_dir() {
  fs::path exe = platform::self_executable();
  std::error_code ec;
  if (exe.empty()) return fs::current_path(ec);
  return exe.parent_path();
}

string read_file(const string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("找不到数据库结构文件 sql/mysql_dump_schema.sql");
  std::ostringstream ss;
  ss << in.rdbuf();
  string s = ss.str();
  if (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
  return s;
}

bool is_create_table(const string& stmt) {
  return text::starts_with(text::to_upper_ascii(stmt), "CREATE TABLE");
}

// sqlite3 handle closed on every path.
struct RawDb {
  sqlite3* h = nullptr;
  ~RawDb() {
    if (h) sqlite3_close_v2(h);
  }
  void exec(const string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      string m = msg ? msg : sqlite3_errmsg(h);
      sqlite3_free(msg);
      throw db::Error(m);
    }
  }
  bool try_exec(const string& sql) { return sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  void run(const string& sql, const std::vector<string>& args) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw db::Error(sqlite3_errmsg(h));
    for (size_t i = 0; i < args.size(); ++i)
      sqlite3_bind_text(st, int(i + 1), args[i].c_str(), int(args[i].size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw db::Error(sqlite3_errmsg(h));
  }
  long long count(const string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw db::Error(sqlite3_errmsg(h));
    int rc = sqlite3_step(st);
    long long n = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) throw db::Error(sqlite3_errmsg(h));
    return n;
  }
};

}  // namespace

std::vector<string> split_statements(const string& text) {
  std::vector<string> out;
  string cur;
  auto flush = [&] {
    string s = trim(cur);
    if (!s.empty() && s.back() == ';') s = trim(s.substr(0, s.size() - 1));
    if (!s.empty()) out.push_back(s);
    cur.clear();
  };
  std::istringstream in(text);
  string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (text::starts_with(trim(line), "--")) continue;
    cur += line;
    cur += '\n';
    string r = rtrim(line);
    if (!r.empty() && r.back() == ';') flush();
  }
  flush();
  return out;
}

ColumnConversion convert_column(const string& def) {
  static const std::regex keep_re(R"(^PRIMARY\s+KEY\b)", icase);
  static const std::regex drop_re(
      R"(^(?:KEY|INDEX|UNIQUE|FULLTEXT|SPATIAL|CONSTRAINT|FOREIGN\s+KEY)\b)", icase);
  static const std::regex auto_re(R"(\bAUTO_INCREMENT\b)", icase);
  static const std::regex comment_re(R"(\s*\bCOMMENT\s+'(?:[^'\\]|\\[\s\S]|'')*')", icase);
  static const std::regex collate_re(R"(\s*\bCOLLATE\s+\w+)", icase);
  static const std::regex charset_re(R"(\s*\bCHARACTER\s+SET\s+\w+)", icase);
  static const std::regex on_update_re(R"(\s*\bON\s+UPDATE\s+CURRENT_TIMESTAMP(?:\s*\(\s*\d*\s*\))?)", icase);
  static const std::regex block_comment_re(R"(\s*/\*[\s\S]*?\*/)");
  static const std::regex enum_re(R"(\benum\s*\((?:'(?:[^'\\]|\\[\s\S]|'')*'|[^)'])*\))", icase);

  string d = trim(def);
  if (!d.empty() && d.back() == ',') d = trim(d.substr(0, d.size() - 1));
  if (d.empty()) return {};
  if (starts_with_words(d, keep_re)) return {d, false};
  if (starts_with_words(d, drop_re)) return {};

  // Column name, then the rest of the definition.
  string name, rest;
  if (d[0] == '`') {
    size_t e = d.find('`', 1);
    if (e == string::npos) e = d.size() - 1;
    name = d.substr(1, e - 1);
    rest = d.substr(e + 1);
  } else {
    size_t e = 0;
    while (e < d.size() && !is_space(d[e])) ++e;
    name = d.substr(0, e);
    rest = d.substr(e);
  }
  if (std::regex_search(rest, auto_re)) return {"`" + name + "` INTEGER PRIMARY KEY AUTOINCREMENT", true};

  // A server-specific clause in a versioned comment (/*M!100202 COLLATE …*/) is MySQL's alone.
  rest = map_unquoted(rest, [](const string& plain) { return std::regex_replace(plain, block_comment_re, ""); });
  rest = std::regex_replace(rest, comment_re, "");
  rest = std::regex_replace(rest, collate_re, "");
  rest = std::regex_replace(rest, charset_re, "");
  rest = std::regex_replace(rest, on_update_re, "");
  rest = std::regex_replace(rest, enum_re, "TEXT");
  rest = trim(map_unquoted(rest, convert_clauses));
  return {rest.empty() ? name : name + " " + rest, false};
}

std::vector<string> mysql_create_to_sqlite(const string& stmt) {
  static const std::regex head_re(R"(CREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?`?(\w+)`?\s*\()", icase);
  static const std::regex pk_re(R"(^PRIMARY\s+KEY\b)", icase);
  static const std::regex unique_re(R"(^UNIQUE\s+(?:KEY|INDEX)\s+`?(\w+)`?\s*\(([^)]*)\))", icase);
  static const std::regex key_re(R"(^(?:KEY|INDEX)\s+`?(\w+)`?\s*\(([^)]*)\))", icase);
  static const std::regex skip_re(R"(^(?:CONSTRAINT|FOREIGN\s+KEY)\b)", icase);

  std::smatch m;
  if (!std::regex_search(stmt, m, head_re)) return {};
  const string table = m[1].str();
  const size_t body_start = size_t(m.position(0) + m.length(0));
  // The body ends at the last ")" followed by the table options or the end.
  size_t body_end = string::npos;
  for (size_t p = stmt.rfind(')'); p != string::npos && p >= body_start; --p) {
    if (stmt[p] == ')' && ends_table_body(stmt, p + 1)) {
      body_end = p;
      break;
    }
    if (p == 0) break;
  }
  if (body_end == string::npos) return {};
  const string body = stmt.substr(body_start, body_end - body_start);

  std::vector<string> columns, indexes;
  std::optional<string> primary;
  bool auto_pk = false;
  for (const string& part : split_top_level(body)) {
    if (part.empty()) continue;
    std::smatch k;
    if (std::regex_search(part, pk_re)) {
      if (!auto_pk) primary = strip_backquotes(part);
    } else if (std::regex_search(part, k, unique_re)) {
      indexes.push_back("CREATE UNIQUE INDEX IF NOT EXISTS `" + k[1].str() + "` ON `" + table + "` (" +
                        column_list(k[2].str()) + ")");
    } else if (std::regex_search(part, k, key_re)) {
      indexes.push_back("CREATE INDEX IF NOT EXISTS `" + table + "_" + k[1].str() + "` ON `" + table + "` (" +
                        column_list(k[2].str()) + ")");
    } else if (std::regex_search(part, skip_re)) {
      continue;
    } else {
      ColumnConversion c = convert_column(part);
      if (!c.definition) continue;
      if (c.auto_pk) {
        auto_pk = true;
        primary.reset();
      }
      columns.push_back(*c.definition);
    }
  }
  if (primary && !auto_pk) columns.push_back(*primary);

  string create = "CREATE TABLE IF NOT EXISTS `" + table + "` (\n";
  for (size_t i = 0; i < columns.size(); ++i) create += "  " + columns[i] + (i + 1 < columns.size() ? ",\n" : "\n");
  create += ")";
  std::vector<string> out{create};
  out.insert(out.end(), indexes.begin(), indexes.end());
  return out;
}

string find_schema_file() {
  const fs::path here = executable_dir();
  const fs::path folders[] = {here.parent_path() / "sql", here / "sql", here / "_internal" / "sql", here / "sql"};
  for (const auto& dir : folders) {
    for (const char* name : {"mysql_dump_schema.sql", "schema.sql"}) {
      std::error_code ec;
      fs::path p = dir / name;
      if (fs::is_regular_file(p, ec)) return path_utf8(p);
    }
  }
  throw std::runtime_error("找不到数据库结构文件 sql/mysql_dump_schema.sql");
}

string default_data_dir() { return storage::data_dir(); }

string default_db_path() {
  string p = text::strip(env_text("VELSO_SQLITE_PATH"));
  if (!p.empty()) return p;
  return path_utf8(utf8_path(default_data_dir()) / "velso.db");
}

namespace {

// The SQLite statements of a schema script; the last conversion is kept, since
// a process (the tests, the tools) may create many databases from one file.
std::vector<string> sqlite_schema_statements(const string& script) {
  static std::mutex guard;
  static string converted_script;
  static std::vector<string> converted;
  std::lock_guard<std::mutex> lock(guard);
  if (script != converted_script || converted.empty()) {
    std::vector<string> out;
    for (const string& stmt : split_statements(script)) {
      if (!is_create_table(stmt)) continue;
      for (string& s : mysql_create_to_sqlite(stmt)) out.push_back(std::move(s));
    }
    converted = std::move(out);
    converted_script = script;
  }
  return converted;
}

}  // namespace

void init_sqlite_db(const string& path, const string& admin_password) {
  fs::path file = utf8_path(path);
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  const string script = read_file(find_schema_file());

  db::apply_sqlite_library_settings();
  RawDb d;
  if (sqlite3_open_v2(path.c_str(), &d.h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    throw db::Error(d.h ? sqlite3_errmsg(d.h) : "unable to open database file");
  d.exec("PRAGMA foreign_keys=OFF");

  d.exec("BEGIN");
  for (const string& s : sqlite_schema_statements(script)) d.try_exec(s);  // a refused statement is skipped
  d.exec("COMMIT");

  if (d.count("SELECT COUNT(*) FROM users") == 0) {
    const string hash = api::bcrypt_hash(admin_password);
    d.exec("BEGIN");
    d.run("INSERT INTO users (username, password_hash, display_name, role, status) VALUES (?, ?, ?, ?, 1)",
          {"admin", hash, "系统管理员", "admin"});
    d.run("INSERT OR IGNORE INTO app_settings (k, v) VALUES (?, ?)", {"village_name", "本村（单机版）"});
    d.exec("COMMIT");
  }
}

string ensure_standalone_db(const string& path) {
  const fs::path file = utf8_path(path);
  std::error_code ec;
  const bool present = fs::is_regular_file(file, ec);
  const auto size = present ? fs::file_size(file, ec) : 0;
  if (present && !ec && size >= 100) return path;
  // An empty or truncated file counts as missing.
  if (present) fs::remove(file, ec);
  init_sqlite_db(path, api::ensure_initial_admin_password());
  return path;
}

bool column_exists(db::Connection& c, const string& table, const string& column) {
  if (!valid_identifier(table) || !valid_identifier(column)) return false;
  try {
    if (c.is_sqlite()) {
      for (const auto& row : c.query("PRAGMA table_info(" + table + ")")) {
        auto it = row.find("name");
        if (it != row.end() && it->is_string() && it->get<string>() == column) return true;
      }
      return false;
    }
    // A read of the column without rows: a fifth of what SHOW COLUMNS costs
    // MariaDB, and routes ask on each request. A column found is kept under
    // the table's change mark when the unit has read its mark already (any
    // change of the schema moves every mark).
    static db::Kept<bool> found;
    const std::string probe = "SELECT `" + column + "` FROM `" + table + "` LIMIT 0";
    const std::optional<std::string> mark = c.has_mark() ? c.mark_of(table) : std::nullopt;
    const std::string key = mark ? db::kept_key(*mark, probe, {}) : std::string();
    if (mark && found.find(key)) return true;
    if (!c.try_exec(probe)) return false;
    if (mark && c.mark_of(table) == mark) found.keep(key, true);
    return true;
  } catch (...) {
  }
  return false;
}

void ensure_column(db::Connection& c, const string& table, const string& column, const string& sqlite_stmt,
                   const string& mysql_stmt) {
  try {
    if (column_exists(c, table, column)) return;
    c.exec(c.is_sqlite() ? sqlite_stmt : mysql_stmt);
  } catch (...) {
    // Another request may have added it meanwhile, or the table is missing.
  }
}

bool ensure_table(db::Connection& c, const string& table, const string& mysql_create, const string& sqlite_create) {
  if (!valid_identifier(table)) return false;
  const string probe = "SELECT 1 FROM " + table + " LIMIT 1";
  if (c.try_exec(probe)) return true;
  c.try_exec(c.is_sqlite() ? sqlite_create : mysql_create);
  return c.try_exec(probe);
}

namespace {

// The server's collation that compares code points without padding (MariaDB,
// MySQL 8), else the binary one that pads (older MySQL).
string exact_collation(db::Connection& c) {
  string found;
  for (const auto& r : c.query("SELECT COLLATION_NAME AS n FROM information_schema.COLLATIONS "
                               "WHERE COLLATION_NAME IN ('utf8mb4_nopad_bin', 'utf8mb4_0900_bin')")) {
    const string n = db::text_of(r, "n");
    if (found.empty() || n == "utf8mb4_nopad_bin") found = n;
  }
  return found.empty() ? "utf8mb4_bin" : found;
}

// The column's definition from SHOW CREATE TABLE with its character set and
// collation replaced; nothing when the column is not found.
std::optional<string> exact_definition(const string& create_table, const string& column, const string& collation) {
  static const std::regex charset_re(R"(\s+CHARACTER\s+SET\s+\w+)", icase);
  static const std::regex collate_re(R"(\s+COLLATE\s+\w+)", icase);
  std::istringstream in(create_table);
  string line;
  const string head = "`" + column + "` ";
  while (std::getline(in, line)) {
    string def = trim(line);
    if (!text::starts_with(def, head)) continue;
    if (!def.empty() && def.back() == ',') def.pop_back();
    string rest = map_unquoted(def.substr(head.size()), [&](const string& plain) {
      return std::regex_replace(std::regex_replace(plain, charset_re, ""), collate_re, "");
    });
    const size_t type_end = std::min(rest.find(' '), rest.size());
    return head + rest.substr(0, type_end) + " CHARACTER SET utf8mb4 COLLATE " + collation + rest.substr(type_end);
  }
  return std::nullopt;
}

}  // namespace

bool compares_exactly(db::Connection& c, const string& table, const string& column) {
  if (c.is_sqlite()) return true;
  if (!valid_identifier(table) || !valid_identifier(column)) return false;
  try {
    for (const auto& r : c.query("SHOW FULL COLUMNS FROM `" + table + "` LIKE '" + column + "'")) {
      const string now = db::text_of(r, "Collation");
      if (now == "utf8mb4_nopad_bin" || now == "utf8mb4_0900_bin") return true;
    }
  } catch (const db::Error&) {
  }
  return false;
}

namespace {

// Columns compared as keys or filter words besides those every table names
// alike (household_no, id_card, room_no, username).
const char* const kExactColumns[] = {
    "houses.building",       "houses.unit",           "grid_buildings.building", "village_groups.name",
    "party_branches.name",   "reimburse_categories.name", "reimburse_records.category", "farm_plots.village",
    "farm_plots.group_name", "farm_plots.household",  "attachments.category",     "head_onecards.group_name",
};

}  // namespace

void make_key_columns_exact(db::Connection& c) {
  if (c.is_sqlite()) return;
  try {
    // houses is converted last: when its building is exact, so is every other
    // key column (one cheap look on each start).
    if (compares_exactly(c, "houses", "building")) return;
    const string collation = exact_collation(c);
    db::Args args{collation};
    string pairs;
    for (const char* col : kExactColumns) {
      pairs += pairs.empty() ? "%s" : ",%s";
      args.push_back(col);
    }
    std::map<string, std::vector<string>> columns;  // table -> its key columns to convert
    for (const auto& r : c.query(
             "SELECT k.TABLE_NAME AS t, k.COLUMN_NAME AS col FROM information_schema.COLUMNS k "
             "JOIN information_schema.TABLES b ON b.TABLE_SCHEMA = k.TABLE_SCHEMA AND b.TABLE_NAME = k.TABLE_NAME "
             "WHERE k.TABLE_SCHEMA = DATABASE() AND b.TABLE_TYPE = 'BASE TABLE' "
             "AND k.DATA_TYPE IN ('varchar', 'char') AND k.COLLATION_NAME <> %s "
             "AND (k.COLUMN_NAME IN ('household_no', 'id_card', 'room_no', 'username') "
             "OR CONCAT(k.TABLE_NAME, '.', k.COLUMN_NAME) IN (" + pairs + "))",
             args)) {
      const string table = db::text_of(r, "t"), column = db::text_of(r, "col");
      if (valid_identifier(table) && valid_identifier(column)) columns[table].push_back(column);
    }
    std::vector<std::pair<string, std::vector<string>>> order(columns.begin(), columns.end());
    std::stable_partition(order.begin(), order.end(), [](const auto& t) { return t.first != "houses"; });
    bool converted = true;
    for (const auto& [table, names] : order) {
      if (table == "houses" && !converted) break;  // the marker of a whole conversion
      try {
        auto shown = c.one("SHOW CREATE TABLE `" + table + "`");
        if (!shown) continue;
        const string create = db::text_of(*shown, "Create Table");
        std::vector<string> changes;
        for (const string& col : names)
          if (auto def = exact_definition(create, col, collation)) changes.push_back("MODIFY " + *def);
        if (!changes.empty()) c.exec("ALTER TABLE `" + table + "` " + text::join(changes, ", "));
      } catch (...) {
        // Another server converted it meanwhile, or the table is locked: the next start tries again.
        converted = false;
      }
    }
  } catch (...) {
  }
}

namespace {

// Keys of the schema file's tables that were added after databases were
// made from it: (table, key, columns).
struct LateIndex {
  const char* table;
  const char* key;
  const char* columns;
  // Not in the schema file: a key the reads of one database alone use.
  enum Only { both, sqlite, mysql } only = both;
};
const LateIndex kLateIndexes[] = {
    {"residents", "idx_household_relation", "household_id, relation, deleted_at, life_status"},
    {"residents", "idx_created_deleted", "created_at, deleted_at"},
    // The household list walks a group's households in number order on it alone.
    {"households", "idx_group_deleted_no", "group_id, deleted_at, household_no"},
    // The doorplate rewrite finds a group's households of a head name by range.
    {"households", "idx_group_head", "group_id, head_name", LateIndex::sqlite},
    // MariaDB reads a gender's residents of a stretch of households from it
    // alone, not each row.
    {"residents", "idx_household_gender", "household_id, gender, deleted_at, life_status, relation", LateIndex::mysql},
};

}  // namespace

void add_write_guards(db::Connection& c) {
  if (c.is_sqlite()) return;
  ensure_table(c, "write_guards",
               "CREATE TABLE write_guards (name VARCHAR(64) NOT NULL, PRIMARY KEY (name)) "
               "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
               "");
  // The rows of the names the imports claim, made before any claim: two
  // first claims of a missing row would lock the same gap and then meet
  // there, one of them as a deadlock.
  c.exec("INSERT IGNORE INTO write_guards (name) VALUES ('dibao_households'), ('disabled_persons'), ('farm_plots'), "
         "('farm_subsidies'), ('head_onecards'), ('households'), ('houses'), ('party_members'), ('residents'), "
         "('tekun_households'), ('veterans')");
}

void add_change_marks(db::Connection& c) {
  if (c.is_sqlite()) return;
  ensure_table(c, "change_marks",
               "CREATE TABLE change_marks (name VARCHAR(64) NOT NULL, slot INT NOT NULL, n BIGINT NOT NULL, "
               "PRIMARY KEY (name, slot)) "
               "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
               "");
}

void add_missing_indexes(db::Connection& c) {
  for (const LateIndex& x : kLateIndexes) {
    if (x.only == (c.is_sqlite() ? LateIndex::mysql : LateIndex::sqlite)) continue;
    try {
      if (c.is_sqlite()) {
        // Named as the schema conversion names a table's keys.
        c.exec(string("CREATE INDEX IF NOT EXISTS `") + x.table + "_" + x.key + "` ON `" + x.table + "` (" + x.columns +
               ")");
        continue;
      }
      const bool present = c.one("SELECT 1 AS k FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                                 "AND TABLE_NAME = %s AND INDEX_NAME = %s LIMIT 1",
                                 {x.table, x.key})
                               .has_value();
      if (!present) c.exec(string("ALTER TABLE `") + x.table + "` ADD INDEX `" + x.key + "` (" + x.columns + ")");
    } catch (...) {
      // A table the database lacks, or no right to alter it: reads go on without the index.
    }
  }
}

void apply_schema_mysql(db::Connection& c, const string& schema_text) {
  static const std::regex head_re(R"(^CREATE\s+TABLE\s+(?!IF\s+NOT\s+EXISTS\b))", icase);
  for (const string& stmt : split_statements(schema_text)) {
    if (!is_create_table(stmt)) continue;
    c.exec(std::regex_replace(stmt, head_re, "CREATE TABLE IF NOT EXISTS ", std::regex_constants::format_first_only));
  }
}

}  // namespace velso::schema
