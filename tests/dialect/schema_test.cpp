// The schema file and its SQLite conversion, creation and seeding of the
// single-machine file, the default paths and the column widening helpers
// on SQLite and on MariaDB.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <sstream>

#include "api/core/auth.hpp"
#include "api/db/db.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/schema.hpp"
#include "tests/support/test_server.hpp"

namespace fs = std::filesystem;
using namespace velso;
using schema::ColumnConversion;

namespace {

// Environment variables set for one test and put back afterwards.
class EnvGuard {
 public:
  // Passing nullptr as the value removes the variable instead of setting it, which lets the tests
  // cover a variable that is absent as well as one that is blank.
  void set(const char* name, const char* value) {
    // The value is saved on the first call for a name. If a test sets the same variable twice, a
    // later save would record the test's own value and the destructor would put that back.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Runs when the guard leaves scope, also after a failed ASSERT has returned from the test body,
  // so a changed environment does not leak into the next test.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    // The C library keeps its own copy of the time zone, so restoring TZ in the environment is not
    // enough. Without this call, later local time conversions could go on using the zone a test
    // had set.
    tzset();
  }

 private:
  // An empty optional means the variable did not exist before. It is kept apart from an empty
  // string, since the first must be unset again and the second must be set to "".
  std::map<std::string, std::optional<std::string>> saved_;
};

// The process id keeps test programs running at the same time apart, and the tag does the same for
// tests within one program. Anything left under the same name is deleted first. The caller removes
// the folder when done.
fs::path fresh_dir(const std::string& tag) {
  fs::path d = fs::temp_directory_path() / ("velso_schema_" + std::to_string(::getpid()) + "_" + tag);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Binary mode keeps the bytes as they are, which matters where file content is compared exactly. A
// file that cannot be opened gives an empty string rather than an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Raw sqlite3 access for checking what a file holds.
struct Raw {
  sqlite3* h = nullptr;
  // sqlite3_open creates a missing file, so this also serves to start a new database. A failed
  // open is recorded as a test failure but does not stop the constructor.
  explicit Raw(const fs::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &h), SQLITE_OK); }
  ~Raw() { sqlite3_close(h); }
  // Reports success as a bool so that tests can also assert that a statement is refused. The
  // reason for a refusal stays readable through sqlite3_errmsg on h. With no transaction open, a
  // statement commits on its own, so other connections see the change at once.
  bool exec(const std::string& sql) { return sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Returns each cell as text, whatever its storage type, so a REAL zero reads as "0.0" and an
  // integer zero as "0". If the SQL does not prepare, st stays null, the failure is recorded, the
  // loop is skipped and the result is empty.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(h);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto t = sqlite3_column_text(st, i);
        // SQL NULL comes back as a null pointer, from which a std::string must not be built. The
        // marker also keeps NULL distinct from an empty text value in the comparisons.
        r.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
  }
  // Gives the first cell of the first row. No row at all and an empty value both read as "", so
  // use rows() where that difference matters.
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "" : r[0][0];
  }
  // The names come in table order, which the order checks depend on. An unknown table yields no
  // rows and so an empty list. The table name is pasted into the SQL, so it must not contain a
  // quote.
  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> out;
    for (auto& r : rows("SELECT name FROM pragma_table_info('" + table + "')")) out.push_back(r[0]);
    return out;
  }
};

// ---- split_statements -------------------------------------------------

struct SplitCase {
  // Becomes part of the generated test's name, so it must be unique within the suite and use only
  // letters, digits and underscores.
  const char* name;
  const char* text;
  std::vector<std::string> out;
};

class SplitStatements : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitStatements, Splits) { EXPECT_EQ(schema::split_statements(GetParam().text), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitStatements,
    ::testing::Values(
        SplitCase{"lines_and_comments",
                  "-- head\n--\nDROP TABLE IF EXISTS `a`;\n  -- indented comment\nCREATE TABLE `a` (\n  `x` int\n) ENGINE=InnoDB;\n",
                  {"DROP TABLE IF EXISTS `a`", "CREATE TABLE `a` (\n  `x` int\n) ENGINE=InnoDB"}},
        SplitCase{"semicolon_only_at_line_end", "SELECT 'a;b' FROM t; SELECT 2\n;\n", {"SELECT 'a;b' FROM t; SELECT 2"}},
        SplitCase{"trailing_text_without_semicolon", "SELECT 1;\nSELECT 2", {"SELECT 1", "SELECT 2"}},
        SplitCase{"empty_statements_dropped", ";\n  ;  \n\n", {}},
        SplitCase{"crlf_and_trailing_blanks", "SELECT 1;  \r\nSELECT 2 ;\r\n", {"SELECT 1", "SELECT 2"}},
        SplitCase{"dump_settings_lines", "/*!40101 SET NAMES utf8mb4 */;\nSELECT 1;", {"/*!40101 SET NAMES utf8mb4 */", "SELECT 1"}}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- convert_column ----------------------------------------------------

struct ColumnCase {
  const char* name;
  const char* in;
  // Holds no value when the line must give no column at all, as with keys and constraints, which
  // SQLite takes as separate index statements or which are left out.
  std::optional<std::string> out;
  // Expected to be true for the auto-increment rows. Their definition already contains PRIMARY
  // KEY, and SQLite refuses a table with two primary keys, so a separate PRIMARY KEY line has to
  // go in that case.
  bool auto_pk;
};

class ConvertColumn : public ::testing::TestWithParam<ColumnCase> {};

// The definition and the flag are checked separately, since a caller needs both to decide what
// happens to the table's own PRIMARY KEY line.
TEST_P(ConvertColumn, Converts) {
  ColumnConversion c = schema::convert_column(GetParam().in);
  EXPECT_EQ(c.definition, GetParam().out) << GetParam().in;
  EXPECT_EQ(c.auto_pk, GetParam().auto_pk);
}

// SQLite's CURRENT_TIMESTAMP is in UTC, so the expected default calls datetime with 'localtime'
// instead. SQLite requires the outer parentheses when a default is an expression.
const char* const kLocalNow = "DEFAULT (datetime('now','localtime'))";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertColumn,
    ::testing::Values(
        ColumnCase{"auto_id", "`id` int unsigned NOT NULL AUTO_INCREMENT,", "`id` INTEGER PRIMARY KEY AUTOINCREMENT", true},
        ColumnCase{"auto_bigint_other_name", "  `rid` bigint NOT NULL auto_increment COMMENT '编号'",
                   "`rid` INTEGER PRIMARY KEY AUTOINCREMENT", true},
        ColumnCase{"land_area", "`land_area` decimal(16,6) NOT NULL DEFAULT '0.000000' COMMENT '户主耕地面积(亩)'",
                   "land_area REAL NOT NULL DEFAULT '0.000000'", false},
        ColumnCase{"varchar_collate_charset",
                   "`name` varchar(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL DEFAULT '' COMMENT 'it\\'s, (x)'",
                   "name TEXT NOT NULL DEFAULT ''", false},
        ColumnCase{"versioned_collation_dropped",
                   "`id_card` varchar(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ DEFAULT '/*x*/' COMMENT '身份证号'",
                   "id_card TEXT DEFAULT '/*x*/'", false},
        ColumnCase{"enum_with_paren_in_value", "`role` enum('admin','staff','vie)wer') NOT NULL DEFAULT 'staff'",
                   "role TEXT NOT NULL DEFAULT 'staff'", false},
        ColumnCase{"tinyint_width_stays", "`is_vacant` tinyint(1) NOT NULL DEFAULT '0'", "is_vacant INTEGER(1) NOT NULL DEFAULT '0'",
                   false},
        ColumnCase{"int_unsigned", "`committee_member_id` int unsigned DEFAULT NULL", "committee_member_id INTEGER DEFAULT NULL",
                   false},
        ColumnCase{"int_width_unsigned", "`x` int(10) unsigned NOT NULL", "x INTEGER NOT NULL", false},
        ColumnCase{"smallint", "`a` smallint NOT NULL DEFAULT '0'", "a INTEGER NOT NULL DEFAULT '0'", false},
        ColumnCase{"mediumint_unsigned", "`a` mediumint unsigned", "a INTEGER", false},
        ColumnCase{"double_float", "`a` double DEFAULT NULL", "a REAL DEFAULT NULL", false},
        ColumnCase{"float", "`a` float NOT NULL", "a REAL NOT NULL", false},
        ColumnCase{"longtext", "`v` longtext", "v TEXT", false},
        ColumnCase{"char_n", "`c` char(2) NOT NULL", "c TEXT NOT NULL", false},
        ColumnCase{"date_time", "`d` date DEFAULT NULL", "d TEXT DEFAULT NULL", false},
        ColumnCase{"created_local", "`created_at` datetime DEFAULT CURRENT_TIMESTAMP", std::string("created_at TEXT ") + kLocalNow,
                   false},
        ColumnCase{"updated_local_no_on_update",
                   "`updated_at` timestamp NOT NULL DEFAULT current_timestamp() ON UPDATE current_timestamp()",
                   std::string("updated_at TEXT NOT NULL ") + kLocalNow, false},
        ColumnCase{"blob", "`b` longblob", "b BLOB", false},
        ColumnCase{"type_words_in_default_kept", "`t` varchar(20) NOT NULL DEFAULT 'int text date'",
                   "t TEXT NOT NULL DEFAULT 'int text date'", false},
        ColumnCase{"name_like_type_kept", "`date` date", "date TEXT", false},
        ColumnCase{"primary_key_stays", "PRIMARY KEY (`id`)", "PRIMARY KEY (`id`)", false},
        ColumnCase{"key_dropped", "KEY `k` (`household_id`)", std::nullopt, false},
        ColumnCase{"index_dropped", "INDEX k (a)", std::nullopt, false},
        ColumnCase{"unique_key_dropped", "UNIQUE KEY `uk` (`a`)", std::nullopt, false},
        ColumnCase{"constraint_dropped", "CONSTRAINT `fk` FOREIGN KEY (`a`) REFERENCES `b` (`id`)", std::nullopt, false},
        ColumnCase{"foreign_key_dropped", "FOREIGN KEY (a) REFERENCES b (id)", std::nullopt, false},
        ColumnCase{"column_named_key_x_kept", "key_x int", "key_x INTEGER", false}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- mysql_create_to_sqlite ---------------------------------------------

TEST(MysqlCreateToSqlite, ConvertsTableKeysAndDropsForeignKeys) {
  // The text holds commas that do not separate columns: one in the COMMENT of name, one in
  // decimal(12,2) and one in the two-column unique key. The table comment also contains
  // parentheses after the closing one. Cutting at each comma, or at the last parenthesis, would
  // break this statement.
  const std::string stmt =
      "CREATE TABLE `residents` (\n"
      "  `id` int unsigned NOT NULL AUTO_INCREMENT,\n"
      "  `household_id` int DEFAULT NULL,\n"
      "  `name` varchar(64) NOT NULL COMMENT '姓名, 必填',\n"
      "  `amount` decimal(12,2) NOT NULL DEFAULT '0.00',\n"
      "  PRIMARY KEY (`id`),\n"
      "  UNIQUE KEY `uk_res_name` (`name`,`household_id`),\n"
      "  KEY `k` (`household_id`),\n"
      "  CONSTRAINT `fk_h` FOREIGN KEY (`household_id`) REFERENCES `households` (`id`)\n"
      ") ENGINE=InnoDB AUTO_INCREMENT=12 DEFAULT CHARSET=utf8mb4 COMMENT='居民(人)'";
  // One CREATE TABLE can give several statements, the table first because the indexes refer to it.
  // Index names are shared by a whole SQLite database but belong to one table in MySQL, so the
  // plain key k becomes residents_k, while the unique key keeps its name uk_res_name. The PRIMARY
  // KEY line disappears because id already carries it.
  EXPECT_EQ(schema::mysql_create_to_sqlite(stmt),
            (std::vector<std::string>{"CREATE TABLE IF NOT EXISTS `residents` (\n"
                                      "  `id` INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                      "  household_id INTEGER DEFAULT NULL,\n"
                                      "  name TEXT NOT NULL,\n"
                                      "  amount REAL NOT NULL DEFAULT '0.00'\n"
                                      ")",
                                      "CREATE UNIQUE INDEX IF NOT EXISTS `uk_res_name` ON `residents` (name, household_id)",
                                      "CREATE INDEX IF NOT EXISTS `residents_k` ON `residents` (household_id)"}));
}

// With no auto-increment column nothing else declares the key, so the PRIMARY KEY line must
// survive. The inputs also cover lower-case keywords, names without backticks, a trailing
// semicolon and a table written on one line.
TEST(MysqlCreateToSqlite, KeepsPrimaryKeyWithoutAutoIncrement) {
  EXPECT_EQ(schema::mysql_create_to_sqlite("create table app_settings (\n k varchar(64) NOT NULL,\n v text,\n PRIMARY KEY (`k`)\n);"),
            (std::vector<std::string>{"CREATE TABLE IF NOT EXISTS `app_settings` (\n  k TEXT NOT NULL,\n  v TEXT,\n  PRIMARY KEY (k)\n)"}));
  EXPECT_EQ(schema::mysql_create_to_sqlite("CREATE TABLE `g` (`a` int NOT NULL, `b` varchar(9) NOT NULL)"),
            (std::vector<std::string>{"CREATE TABLE IF NOT EXISTS `g` (\n  a INTEGER NOT NULL,\n  b TEXT NOT NULL\n)"}));
}

// An empty list is the answer for input that cannot be converted, not an exception. The last
// statement does start with CREATE TABLE but lacks its closing parenthesis, and is turned down as
// a whole.
TEST(MysqlCreateToSqlite, NotACreateTableGivesNothing) {
  EXPECT_TRUE(schema::mysql_create_to_sqlite("DROP TABLE IF EXISTS `users`").empty());
  EXPECT_TRUE(schema::mysql_create_to_sqlite("/*!40101 SET NAMES utf8mb4 */").empty());
  EXPECT_TRUE(schema::mysql_create_to_sqlite("CREATE TABLE `x` (`a` int").empty());
}

// ---- the schema file ----------------------------------------------------

// The columns every base table must carry, in the order the widening steps
// place the added ones.
const std::map<std::string, std::vector<std::string>> kBaseColumns = {
    {"users", {"id", "username", "password_hash", "display_name", "role", "status", "created_at", "committee_member_id",
               "is_reimburse_clerk", "portal_pin_hash"}},
    {"app_settings", {"k", "v"}},
    {"op_logs", {"id", "user_id", "action", "target_type", "target_id", "detail", "created_at"}},
    {"houses", {"id", "building", "unit", "room_no", "address", "remark", "lat", "lng"}},
    {"households", {"id", "house_id", "household_no", "head_name", "land_area", "remark", "group_id", "actual_address",
                    "is_vacant", "is_separated", "deleted_at", "created_at", "updated_at"}},
    {"residents", {"id", "household_id", "name", "id_card", "phone", "gender", "birth_date", "relation", "ethnicity",
                   "education", "identity_info", "work_info", "remark", "life_status", "death_date", "death_cause",
                   "death_remark", "last_household_id", "deleted_at", "created_at", "updated_at"}},
    {"veterans", {"id", "resident_id", "name", "id_card", "phone", "gender", "service_status", "enlist_date",
                  "discharge_date", "military_type", "rank_title", "disability_level", "merit_info", "address", "remark"}},
    {"party_members", {"id", "resident_id", "name", "id_card", "phone", "gender", "party_branch", "join_date",
                       "party_status", "duty", "address", "remark", "party_branch_id", "apply_date", "activist_date",
                       "probation_date", "confirmation_date", "introducer"}},
    {"dibao_households", {"id", "household_id", "head_name", "id_card", "phone", "member_count", "category",
                          "monthly_amount", "start_date", "address", "remark"}},
    {"tekun_households", {"id", "household_id", "head_name", "id_card", "phone", "support_type", "monthly_amount",
                          "start_date", "address", "remark"}},
    {"disabled_persons", {"id", "resident_id", "name", "id_card", "phone", "gender", "disability_type",
                          "disability_level", "certificate_no", "nursing_amount", "living_amount", "address", "remark"}},
    {"village_groups", {"id", "name", "code", "sort_order", "leader_name", "phone", "remark", "created_at", "updated_at"}},
    {"resident_benefits", {"id", "resident_id", "household_id", "id_card", "name", "benefit_type", "benefit_label",
                           "category", "amount", "unit", "start_date", "end_date", "year", "source", "source_ref",
                           "remark"}},
    {"resident_links", {"id", "resident_id", "related_id", "relation", "household_id", "remark"}},
    {"visit_records", {"id", "household_id", "resident_id", "visit_date", "visit_type", "reason", "result",
                       "next_follow_date", "staff_name", "user_id", "remark"}},
    {"change_logs", {"id", "entity_type", "entity_id", "action", "field_name", "old_value", "new_value", "detail",
                     "user_id", "created_at"}},
    {"attachments", {"id", "entity_type", "entity_id", "category", "file_name", "stored_name", "mime_type", "file_size",
                     "user_id", "remark", "created_at"}},
    {"notices", {"id", "title", "content", "is_pinned", "status", "user_id", "created_at"}},
    {"grids", {"id", "name", "code", "buildings", "leader_user_id", "leader_name", "phone", "remark"}},
    {"grid_buildings", {"grid_id", "building"}},
    {"grid_staff", {"id", "grid_id", "user_id", "is_leader"}},
    {"disputes", {"id", "title", "category", "content", "status", "household_id", "resident_id", "grid_id",
                  "contact_name", "contact_phone", "handler_name", "result", "remark", "occur_date", "close_date",
                  "user_id"}},
    {"head_onecards", {"id", "household_id", "resident_id", "group_name", "head_name", "id_card", "phone", "card_no",
                       "bank_name", "bank_account", "issue_date", "status", "remark", "created_at", "updated_at"}},
    {"farm_subsidies", {"id", "household_id", "year", "village", "group_name", "household_name", "id_card", "phone",
                        "land_area", "plant_area", "early_rice", "middle_rice", "late_rice", "ratoon_rice",
                        "planter_name", "subsidy_amount", "remark"}},
    {"id_documents", {"id"}},
};

// Expected columns appear in this order (others may sit between them).
void expect_in_order(const std::vector<std::string>& have, const std::vector<std::string>& want, const std::string& t) {
  // Each search starts just past the previous match, which is what enforces the order. With have =
  // {a, b, c} and want = {a, c}, at goes from 0 to 1 and then to 3, and b is passed over. With
  // want = {c, a} the second search starts at 3 and finds nothing.
  size_t at = 0;
  for (const auto& w : want) {
    auto it = std::find(have.begin() + at, have.end(), w);
    // ASSERT leaves this helper but not the calling test, so a caller looping over tables still
    // reports the remaining ones. It must come before the use of the iterator below, which would
    // otherwise be the end iterator.
    ASSERT_NE(it, have.end()) << t << " lacks " << w << " (or has it out of order)";
    at = size_t(it - have.begin()) + 1;
  }
}

TEST(SchemaFile, IsFoundBesideTheProgram) {
  // Only the end of the path is compared, since the folder in front of it depends on where the
  // tests run.
  std::string p = schema::find_schema_file();
  EXPECT_TRUE(p.ends_with("sql/mysql_dump_schema.sql")) << p;
  EXPECT_TRUE(fs::is_regular_file(p));
}

// Takes the real schema file through the whole chain: split, convert, execute. It then inspects
// the resulting database for tables, column order, indexes, unique keys and defaults, so a schema
// change SQLite cannot follow shows up here.
TEST(SchemaFile, EveryStatementConvertsAndRunsOnSqlite) {
  fs::path d = fresh_dir("convert");
  Raw db(d / "c.db");
  int creates = 0;
  for (const auto& stmt : schema::split_statements(read_text(schema::find_schema_file()))) {
    // The file also holds statements other than CREATE TABLE. The converter gives an empty list
    // for those, which the check below would report as a failure.
    if (!stmt.starts_with("CREATE TABLE")) continue;
    ++creates;
    auto converted = schema::mysql_create_to_sqlite(stmt);
    // Without this check an unconverted statement would pass silently, as the loop over an empty
    // list runs nothing.
    ASSERT_FALSE(converted.empty()) << stmt;
    for (const auto& s : converted) EXPECT_TRUE(db.exec(s)) << s << "\n" << sqlite3_errmsg(db.h);
  }
  // Counts statements, while the size check below counts tables. Both are needed: the converted
  // SQL says IF NOT EXISTS, so a table declared twice would run without error and show only as a
  // difference between the two. Adding a table to the schema means changing both numbers, the one
  // in expect_seeded and the one in the MariaDB test.
  EXPECT_EQ(creates, 25);
  auto tables = db.rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  EXPECT_EQ(tables.size(), 25u);
  for (const auto& [table, cols] : kBaseColumns) expect_in_order(db.columns(table), cols, table);
  // The widening steps put their columns right where the base file has them.
  auto after = [&](const std::string& t, const std::string& a, const std::string& b) {
    // Stricter than expect_in_order: b must follow a directly. The ASSERT also makes sure there is
    // a next element before it is read.
    auto c = db.columns(t);
    auto i = std::find(c.begin(), c.end(), a);
    ASSERT_TRUE(i != c.end() && i + 1 != c.end()) << t;
    EXPECT_EQ(*(i + 1), b) << t;
  };
  after("households", "head_name", "land_area");
  after("veterans", "gender", "service_status");
  after("houses", "remark", "lat");
  after("houses", "lat", "lng");
  after("head_onecards", "household_id", "resident_id");

  // The name filter leaves out the indexes SQLite makes by itself for keys, whose names begin with
  // sqlite_.
  auto indexes = db.rows("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'");
  std::set<std::string> names;
  for (auto& r : indexes) names.insert(r[0]);
  for (const char* n : {"uk_username", "uk_grid_building", "uk_grid_user", "residents_idx_household",
                        "residents_idx_deleted_household", "residents_idx_id_card", "residents_idx_name",
                        "households_idx_group", "households_idx_house", "households_idx_deleted",
                        "households_idx_household_no", "veterans_idx_resident", "party_members_idx_resident",
                        "disabled_persons_idx_resident", "dibao_households_idx_household",
                        "tekun_households_idx_household", "resident_benefits_idx_resident", "change_logs_idx_entity",
                        "visit_records_idx_household", "visit_records_idx_resident", "attachments_idx_entity",
                        "op_logs_idx_created_at"})
    EXPECT_TRUE(names.count(n)) << n;

  // Unique keys hold on SQLite too.
  EXPECT_TRUE(db.exec("INSERT INTO users (username, password_hash) VALUES ('a', 'h')"));
  // The same row a second time must be refused, which proves that the unique key was carried over
  // as a unique index and not as a plain one.
  EXPECT_FALSE(db.exec("INSERT INTO users (username, password_hash) VALUES ('a', 'h')"));
  EXPECT_TRUE(db.exec("INSERT INTO grid_buildings (grid_id, building) VALUES (1, 'A')"));
  EXPECT_FALSE(db.exec("INSERT INTO grid_buildings (grid_id, building) VALUES (1, 'A')"));
  EXPECT_TRUE(db.exec("INSERT INTO grid_staff (grid_id, user_id) VALUES (1, 2)"));
  EXPECT_FALSE(db.exec("INSERT INTO grid_staff (grid_id, user_id) VALUES (1, 2)"));
  // Defaults the routes rely on.
  EXPECT_TRUE(db.exec("INSERT INTO residents (name) VALUES ('甲')"));
  // Only name was given, so the other values come from the converted defaults. deleted_at must be
  // NULL and id_card an empty string, a difference the "<null>" marker keeps visible.
  EXPECT_EQ(db.rows("SELECT gender, id_card, life_status, deleted_at FROM residents"),
            (std::vector<std::vector<std::string>>{{"未知", "", "在世", "<null>"}}));
  EXPECT_FALSE(db.exec("INSERT INTO residents (phone) VALUES ('1')"));  // name is required
  EXPECT_TRUE(db.exec("INSERT INTO households (head_name) VALUES ('甲')"));
  // The schema writes the default as quoted text, '0.000000'. The column's REAL affinity turns it
  // into a number when stored, hence "0.0" and the type "real" rather than the original text.
  EXPECT_EQ(db.rows("SELECT land_area, is_vacant, is_separated, typeof(land_area) FROM households"),
            (std::vector<std::vector<std::string>>{{"0.0", "0", "0", "real"}}));
  EXPECT_TRUE(db.exec("INSERT INTO veterans (name) VALUES ('甲')"));
  EXPECT_EQ(db.one("SELECT service_status FROM veterans"), "退役军人");
  fs::remove_all(d);
}

// ---- creation and seeding -------------------------------------------------

class Bootstrap : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. Cost 4 is the lowest bcrypt allows and keeps hashing
  // quick. The folder is named after the running test, and LOCALAPPDATA points into it so that
  // default paths stay out of the real user folder.
  void SetUp() override {
    env.set("VELSO_BCRYPT_COST", "4");
    env.set("VELSO_INITIAL_ADMIN_PASSWORD", "init-Pass-7");
    dir = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    env.set("LOCALAPPDATA", dir.c_str());
  }
  void TearDown() override { fs::remove_all(dir); }
  // Destroyed with the fixture object, after TearDown, so the variables hold for the whole test
  // and its clean-up.
  EnvGuard env;
  fs::path dir;
};

void expect_seeded(const fs::path& file, const std::string& password) {
  Raw db(file);
  auto users = db.rows("SELECT username, password_hash, display_name, role, status FROM users");
  // Must be an ASSERT, because the lines below index users[0] and would read past the end of an
  // empty result.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0][0], "admin");
  // bcrypt puts a random salt into each hash, so the stored text differs between runs and cannot
  // be compared with a fixed string. Verifying the password against it is the way to check it.
  EXPECT_TRUE(api::bcrypt_verify(password, users[0][1]));
  EXPECT_EQ(users[0][2], "系统管理员");
  EXPECT_EQ(users[0][3], "admin");
  EXPECT_EQ(users[0][4], "1");
  EXPECT_EQ(db.one("SELECT v FROM app_settings WHERE k='village_name'"), "本村（单机版）");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), "25");
}

TEST_F(Bootstrap, InitCreatesFolderTablesAndAdministrator) {
  // Neither a nor b exists yet, so init_sqlite_db has to create the whole chain of parent folders
  // before SQLite can open the file.
  fs::path file = dir / "a" / "b" / "velso.db";
  schema::init_sqlite_db(file.string(), "first-pass");
  expect_seeded(file, "first-pass");
}

TEST_F(Bootstrap, SecondInitAddsNoSecondAdministrator) {
  fs::path file = dir / "velso.db";
  schema::init_sqlite_db(file.string(), "first-pass");
  {
    // The inner block closes this connection before the second init runs, so that init meets a
    // finished change and no other open handle.
    Raw db(file);
    ASSERT_TRUE(db.exec("UPDATE app_settings SET v='红星村' WHERE k='village_name'"));
  }
  // A different password is passed on purpose. The checks below show that the first password still
  // works and that the edited village name was not reset, so running init again leaves existing
  // data alone.
  schema::init_sqlite_db(file.string(), "other-pass");
  Raw db(file);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM users"), "1");
  EXPECT_TRUE(api::bcrypt_verify("first-pass", db.one("SELECT password_hash FROM users")));
  EXPECT_EQ(db.one("SELECT v FROM app_settings WHERE k='village_name'"), "红星村");
}

// Pins the size limit from both sides: a file of 99 bytes is replaced by a seeded database, one of
// 100 bytes is left as it is. A missing file and an empty one count as below the limit.
TEST_F(Bootstrap, EnsureCreatesMissingAndTruncatedFilesOnly) {
  struct Row {
    const char* name;
    std::optional<size_t> size;  // nothing: no file
    bool seeded;
  };
  for (const Row& r : {Row{"missing", std::nullopt, true}, Row{"empty", 0, true}, Row{"b99", 99, true},
                       Row{"b100", 100, false}, Row{"b4096", 4096, false}}) {
    SCOPED_TRACE(r.name);
    fs::path file = dir / (std::string(r.name) + ".db");
    std::string junk(r.size.value_or(0), 'x');
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before ensure_standalone_db looks at the size. With size 0 it still creates the file, which
    // is what separates "empty" from "missing".
    if (r.size) std::ofstream(file, std::ios::binary) << junk;
    EXPECT_EQ(schema::ensure_standalone_db(file.string()), file.string());
    if (r.seeded) {
      // No password is passed to ensure_standalone_db. The one expected here is the value SetUp
      // put into VELSO_INITIAL_ADMIN_PASSWORD.
      expect_seeded(file, "init-Pass-7");
    } else {
      // The kept files hold just the letter x and are not databases, so they cannot be queried.
      // Comparing the bytes shows that nothing was written to them.
      EXPECT_EQ(read_text(file), junk);
    }
  }
}

TEST_F(Bootstrap, DefaultStampsAreLocalTime) {
  // This zone is eight hours ahead of UTC, so a stamp written in UTC would be 28800 seconds off
  // and fail the limit of 5. On a machine set to UTC the test could not tell the two apart without
  // it.
  env.set("TZ", "Asia/Shanghai");
  // Makes the C library take up the new TZ now, before the stamps are written and before mktime is
  // used below.
  tzset();
  fs::path file = dir / "velso.db";
  schema::init_sqlite_db(file.string(), "pw-123456");
  Raw db(file);
  ASSERT_TRUE(db.exec("INSERT INTO op_logs (action) VALUES ('login')"));
  ASSERT_TRUE(db.exec("INSERT INTO households (head_name) VALUES ('甲')"));
  std::time_t now = std::time(nullptr);
  for (const char* sql : {"SELECT created_at FROM op_logs", "SELECT created_at FROM households",
                          "SELECT updated_at FROM households", "SELECT created_at FROM users"}) {
    std::string stamp = db.one(sql);
    // strptime fills in just the fields named in the format, so the rest must start at zero.
    std::tm tm{};
    ASSERT_TRUE(strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) << sql << ": " << stamp;
    // A negative value lets mktime work out by itself whether daylight saving applies, instead of
    // assuming that it does not.
    tm.tm_isdst = -1;
    std::time_t as_local = std::mktime(&tm);
    // The stamps are written shortly before now is read, one of them already during init, so a few
    // seconds of difference are allowed.
    EXPECT_LE(std::labs(long(as_local - now)), 5) << sql << ": " << stamp << " is not local time";
  }
}

// Runs in a copy of this program that sits where no schema file is found.
TEST_F(Bootstrap, NoSchemaFileFailsAndCreatesNothing) {
  // The test plays two parts. The copy started below carries this variable and takes this branch,
  // then returns early, which also keeps it from starting a further copy. Its own SetUp builds a
  // folder from its own process id, so it does not wipe the parent's folder that holds the
  // program.
  if (std::getenv("VELSO_DIALECT_NO_SCHEMA_CHILD")) {
    fs::path file = dir / "child.db";
    try {
      schema::init_sqlite_db(file.string(), "pw");
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "找不到数据库结构文件 sql/mysql_dump_schema.sql");
    }
    EXPECT_THROW(schema::find_schema_file(), std::runtime_error);
    // Checked after the exception: the schema must be looked up before the database file is
    // created, or a failed start would leave an empty file behind.
    EXPECT_FALSE(fs::exists(file));
    return;
  }
  fs::path bin = dir / "deep" / "bin";
  fs::create_directories(bin);
  // /proc/self/exe is Linux's link to the running program, and copy_file follows it, so the copy
  // is a real file in the new folder and not another link to the old place.
  fs::copy_file("/proc/self/exe", bin / "dialect_copy");
  fs::permissions(bin / "dialect_copy", fs::perms::owner_all);
  // The variable is set for this one command and does not enter the parent's environment. The
  // filter limits the copy to this test, so renaming the test means changing the filter too. All
  // output goes to a log file.
  std::string cmd = "VELSO_DIALECT_NO_SCHEMA_CHILD=1 '" + (bin / "dialect_copy").string() +
                    "' --gtest_filter=Bootstrap.NoSchemaFileFailsAndCreatesNothing > '" + (dir / "child.log").string() +
                    "' 2>&1";
  int rc = std::system(cmd.c_str());
  // A failed expectation in the copy makes it exit with a non-zero code, which is how the failure
  // reaches this process. The log is then printed, as it is deleted with the folder afterwards.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << read_text(dir / "child.log");
}

// ---- default paths ----------------------------------------------------------

TEST(DefaultPaths, DataFolderAndDatabasePath) {
  fs::path d = fresh_dir("paths");
  struct Row {
    const char* name;
    const char* local;
    const char* roaming;
    const char* home;
    const char* sqlite;
    std::string want_data;
    std::string want_db;
  };
  // The rows below keep bare pointers into L, R and H, so these strings must outlive the loop.
  const std::string L = (d / "L").string(), R = (d / "R").string(), H = (d / "H").string();
  const std::string data_l = L + "/岚禾系统/data", data_r = R + "/岚禾系统/data", data_h = H + "/岚禾系统/data";
  // nullptr means the variable is unset. The folder comes from LOCALAPPDATA, then APPDATA, then
  // HOME, and a value of blanks counts as unset. VELSO_SQLITE_PATH changes the database path
  // alone: "  /srv/v.db \t" gives "/srv/v.db" while the data folder stays under L.
  for (const Row& r : {
           Row{"local_first", L.c_str(), R.c_str(), H.c_str(), nullptr, data_l, data_l + "/velso.db"},
           Row{"roaming_when_no_local", nullptr, R.c_str(), H.c_str(), nullptr, data_r, data_r + "/velso.db"},
           Row{"blank_local_ignored", "  ", R.c_str(), H.c_str(), nullptr, data_r, data_r + "/velso.db"},
           Row{"home_last", nullptr, nullptr, H.c_str(), nullptr, data_h, data_h + "/velso.db"},
           Row{"sqlite_path_trimmed", L.c_str(), nullptr, H.c_str(), "  /srv/v.db \t", data_l, "/srv/v.db"},
           Row{"blank_sqlite_path_ignored", L.c_str(), nullptr, H.c_str(), "   ", data_l, data_l + "/velso.db"},
       }) {
    SCOPED_TRACE(r.name);
    // Lives for one turn of the loop, so each row starts from the original environment and not
    // from the row before.
    EnvGuard env;
    env.set("LOCALAPPDATA", r.local);
    env.set("APPDATA", r.roaming);
    env.set("HOME", r.home);
    env.set("VELSO_SQLITE_PATH", r.sqlite);
    EXPECT_EQ(schema::default_data_dir(), r.want_data);
    // Asking for the path is expected to create the folder as well, so callers can write into it
    // at once.
    EXPECT_TRUE(fs::is_directory(r.want_data));
    EXPECT_EQ(schema::default_db_path(), r.want_db);
  }
  fs::remove_all(d);
}

// ---- widening helpers ---------------------------------------------------------

void check_widening(db::Connection& c) {
  // Shared by the SQLite and MariaDB tests, so it uses SQL both accept or passes one statement for
  // each. It expects the full houses table at the start and leaves it with lat added again but
  // without lng.
  EXPECT_TRUE(schema::column_exists(c, "households", "land_area"));
  EXPECT_FALSE(schema::column_exists(c, "households", "land_are_"));  // no LIKE wildcards
  EXPECT_FALSE(schema::column_exists(c, "households", "nope"));
  EXPECT_FALSE(schema::column_exists(c, "no_such_table", "id"));
  // Names containing quotes must be treated as plain values that match nothing. If they were
  // pasted into the query, the OR '1'='1' part would make it true for any column.
  EXPECT_FALSE(schema::column_exists(c, "houses' OR '1'='1", "id"));
  EXPECT_FALSE(schema::column_exists(c, "houses", "id' OR '1'='1"));

  // Both columns are dropped so that ensure_column meets a table that really lacks lat. lng is not
  // put back, which is why lat ends up as the last column on SQLite.
  c.exec("ALTER TABLE houses DROP COLUMN lng");
  c.exec("ALTER TABLE houses DROP COLUMN lat");
  EXPECT_FALSE(schema::column_exists(c, "houses", "lat"));
  const std::string lat_sqlite = "ALTER TABLE houses ADD COLUMN lat REAL";
  const std::string lat_mysql = "ALTER TABLE houses ADD COLUMN lat DECIMAL(10,7) NULL COMMENT '纬度' AFTER remark";
  // Both forms are handed over and the connection decides which one runs. Just the MySQL form can
  // name a position, with AFTER remark.
  schema::ensure_column(c, "houses", "lat", lat_sqlite, lat_mysql);
  EXPECT_TRUE(schema::column_exists(c, "houses", "lat"));
  schema::ensure_column(c, "houses", "lat", lat_sqlite, lat_mysql);  // present: nothing runs
  // Failures are swallowed: a missing table, a refused statement.
  EXPECT_NO_THROW(schema::ensure_column(c, "no_such_table", "x", "ALTER TABLE no_such_table ADD COLUMN x INTEGER",
                                        "ALTER TABLE no_such_table ADD COLUMN x INT"));
  // The table exists and the column does not, so the statement is really tried. It is incomplete
  // and the database refuses it, which must not reach the caller.
  EXPECT_NO_THROW(schema::ensure_column(c, "houses", "bad", "ALTER TABLE houses ADD COLUMN", "ALTER TABLE houses ADD COLUMN"));
  EXPECT_FALSE(schema::column_exists(c, "houses", "bad"));
  // Still usable after the swallowed failures.
  EXPECT_NO_THROW(c.exec("INSERT INTO houses (building, lat) VALUES (%s, %s)", {"A", 28.1234567}));
}

// A database made before the later indexes: the member count, which names
// one on MySQL, still counts, and the start-up step adds them.
void check_late_indexes(db::Connection& c) {
  // The id the database assigned is kept, as the residents and the member counts below refer to
  // this household by it.
  const long long hid = c.exec("INSERT INTO households (household_no, head_name) VALUES ('L1', '甲')").lastrowid;
  // Adds two living residents and one deceased. The expected count of 2 therefore also shows that
  // the deceased one is left out.
  for (const char* life : {"在世", "在世", "去世"})
    c.exec("INSERT INTO residents (household_id, name, life_status) VALUES (%s, '乙', %s)", {hid, life});
  // Both queries name their column n so the loop can read either result. A set is used because
  // information_schema.STATISTICS has one row for each column of an index, so a three-column index
  // would otherwise appear three times.
  auto indexes = [&](const std::string& table) {
    std::set<std::string> out;
    for (auto& r : c.query(c.is_sqlite() ? "SELECT name AS n FROM sqlite_master WHERE type='index' AND tbl_name=%s"
                                         : "SELECT INDEX_NAME AS n FROM information_schema.STATISTICS "
                                           "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = %s",
                           {table}))
      out.insert(db::text_of(r, "n"));
    return out;
  };
  const std::pair<std::string, std::string> late[] = {{"residents", "idx_household_relation"},
                                                      {"residents", "idx_created_deleted"},
                                                      {"households", "idx_group_deleted_no"}};
  // Applies the same naming as the schema conversion: idx_household_relation on residents is
  // residents_idx_household_relation on SQLite and keeps its short name on MySQL.
  auto name_of = [&](const std::pair<std::string, std::string>& k) {
    return c.is_sqlite() ? k.first + "_" + k.second : k.second;
  };
  // The keys of one database alone come with the start-up step only.
  const std::pair<std::string, std::string> own =
      c.is_sqlite() ? std::pair<std::string, std::string>{"households", "idx_group_head"}
                    : std::pair<std::string, std::string>{"residents", "idx_household_gender"};
  // SQLite drops an index by its name alone, while MySQL needs the table it belongs to.
  auto drop = [&](const std::pair<std::string, std::string>& k) {
    c.exec(c.is_sqlite() ? "DROP INDEX `" + name_of(k) + "`" : "ALTER TABLE " + k.first + " DROP INDEX `" + k.second + "`");
  };
  for (const auto& k : late) {
    EXPECT_TRUE(indexes(k.first).count(name_of(k))) << k.second;  // a new database has them
    drop(k);
  }
  // Unlike the three above, this key need not exist yet, and dropping a missing index would raise
  // an error. After this line it is absent in either case, so finding it later proves that
  // add_missing_indexes made it.
  if (indexes(own.first).count(name_of(own))) drop(own);
  const std::map<long long, long long> two = {{hid, 2}};
  // Asked while the indexes are gone, and again after they are back. The result has to be the same
  // both times, since an index may change the speed of a count but not its value.
  EXPECT_EQ(api::registry::member_counts(c, {hid}), two);
  schema::add_missing_indexes(c);
  for (const auto& k : late) EXPECT_TRUE(indexes(k.first).count(name_of(k))) << k.second;
  EXPECT_TRUE(indexes(own.first).count(name_of(own))) << own.second;
  // The other database's own key is not made.
  EXPECT_FALSE(indexes("residents").count(name_of({"residents", "idx_household_gender"})) && c.is_sqlite());
  // The second half limits the check to MySQL, because on SQLite this key is the one expected to
  // exist. The line above does the same the other way round.
  EXPECT_FALSE(indexes("households").count("idx_group_head") && !c.is_sqlite());
  EXPECT_EQ(api::registry::member_counts(c, {hid}), two);
  EXPECT_NO_THROW(schema::add_missing_indexes(c));  // present: nothing runs
}

TEST(Widening, OnSqlite) {
  fs::path d = fresh_dir("widen");
  EnvGuard env;
  env.set("VELSO_BCRYPT_COST", "4");
  schema::init_sqlite_db((d / "w.db").string(), "pw-123456");
  auto c = db::connect_sqlite((d / "w.db").string());
  check_widening(*c);
  check_late_indexes(*c);
  // The checks above ran inside a transaction. The raw connection below sees committed data only,
  // so without this it would find the old column layout.
  c->commit();
  Raw raw(d / "w.db");
  auto cols = raw.columns("houses");
  // SQLite's ADD COLUMN places a new column at the end of the table, in contrast to the MariaDB
  // test, where lat follows remark.
  EXPECT_EQ(cols.back(), "lat");
  // Lets go of the database connection before its folder is deleted.
  c.reset();
  fs::remove_all(d);
}

TEST(Widening, OnMariaDb) {
  // GTEST_SKIP returns from the test, so nothing below runs without a server and the result is
  // shown as skipped, not passed.
  if (!test::mysql_available()) GTEST_SKIP() << "no MariaDB test server (VELSO_TEST_MYSQL_*)";
  EnvGuard env;
  env.set("VELSO_BCRYPT_COST", "4");
  auto t = test::make_database(test::Backend::mysql, "pw-123456");
  auto c = t->connect();
  // Every base table with its columns, as on SQLite.
  for (const auto& [table, cols] : kBaseColumns) {
    std::vector<std::string> have;
    for (auto& r : c->query("SHOW COLUMNS FROM `" + table + "`")) have.push_back(r["Field"].get<std::string>());
    // Uses the same list as the SQLite test, so a column missing or moved in one of the two
    // databases is noticed.
    expect_in_order(have, cols, table);
  }
  EXPECT_EQ(c->query("SHOW TABLES").size(), 25u);
  // The script applies again over existing tables.
  EXPECT_NO_THROW(schema::apply_schema_mysql(*c, read_text(schema::find_schema_file())));
  // The insert has to fail on the unique user name. That shows the administrator's row is still
  // there after the script ran a second time, so applying it again did not empty the table.
  EXPECT_THROW(c->exec("INSERT INTO users (username, password_hash) VALUES ('admin', 'x')"), db::err::IntegrityError);

  check_widening(*c);
  check_late_indexes(*c);
  std::vector<std::string> cols;
  for (auto& r : c->query("SHOW COLUMNS FROM houses")) cols.push_back(r["Field"].get<std::string>());
  auto at = std::find(cols.begin(), cols.end(), "remark");
  ASSERT_NE(at, cols.end());
  // remark could be the last column if lat had not been added, and reading the element after it
  // would then go past the end.
  ASSERT_NE(at + 1, cols.end());
  EXPECT_EQ(*(at + 1), "lat");  // placed after remark
}

}  // namespace
