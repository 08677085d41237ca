// The MySQL → SQLite rewrite: text cases, then the rewritten statements
// run on a real SQLite file through the connection layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "api/db/adapt_sql.hpp"
#include "api/db/db.hpp"

namespace {

using velso::db::adapt_sql;

// One text case: the statement as written for MySQL and the exact text expected back. A case where
// both texts are equal pins down a statement the rewrite must leave alone.
struct Case {
  // Becomes the last part of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores, as gtest requires.
  const char* name;
  const char* in;
  const char* out;
};

class AdaptSql : public ::testing::TestWithParam<Case> {};

// The comparison is of whole strings, so blanks and keyword case in the result count too:
// "app_settings(k, v)" is expected back as "app_settings (k, v)". The input is printed on failure.
TEST_P(AdaptSql, Rewrites) { EXPECT_EQ(adapt_sql(GetParam().in), GetParam().out) << GetParam().in; }

// Several rows fix rules that callers depend on. An upsert's conflict target is the first column
// listed, (a, b, c) giving ON CONFLICT(a), so a statement has to name its key column first. FIELD
// numbers its values from 1 and gives 0 for no match. A form that isn't recognised keeps its text,
// yet its %s still turns into ?, as in the upsert with NOW(). Text inside quotes stays as it is.
const Case kCases[] = {
    // Column listing: only the exact whole forms.
    {"show_like", "SHOW COLUMNS FROM houses LIKE 'lat'",
     "SELECT name AS Field FROM pragma_table_info('houses') WHERE name='lat'"},
    {"show_like_backquotes_blanks", "  show columns from `houses`  like  'lng' \n",
     "SELECT name AS Field FROM pragma_table_info('houses') WHERE name='lng'"},
    {"show_all", "SHOW COLUMNS FROM veterans", "SELECT name AS Field FROM pragma_table_info('veterans')"},
    {"show_like_wildcard_exact", "SHOW COLUMNS FROM t LIKE 'land_%'",
     "SELECT name AS Field FROM pragma_table_info('t') WHERE name='land_%'"},
    {"show_trailing_semicolon", "SHOW COLUMNS FROM houses LIKE 'lat';", "SHOW COLUMNS FROM houses LIKE 'lat';"},
    {"show_extra_words", "SHOW COLUMNS FROM houses WHERE Field='lat'", "SHOW COLUMNS FROM houses WHERE Field='lat'"},
    {"show_full", "SHOW FULL COLUMNS FROM houses", "SHOW FULL COLUMNS FROM houses"},
    {"show_skips_other_steps", "SHOW COLUMNS FROM t LIKE '%s'", "SELECT name AS Field FROM pragma_table_info('t') WHERE name='%s'"},

    // Upsert.
    {"upsert_settings", "INSERT INTO app_settings(k, v) VALUES(%s,%s) ON DUPLICATE KEY UPDATE v=VALUES(v)",
     "INSERT INTO app_settings (k, v) VALUES (?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v"},
    {"upsert_backquotes_lines_semicolon",
     "insert into `t` (`a`, `b`,`c`)\n values (%s, %s, %s)\n on duplicate key update\n `b` = VALUES( `b` ), c = VALUES(c), n=n+1;",
     "INSERT INTO t (a, b, c) VALUES (?, ?, ?) ON CONFLICT(a) DO UPDATE SET b=excluded.b, c=excluded.c, n=n+1"},
    {"upsert_literal_untouched", "INSERT INTO t (k, v) VALUES (%s, %s) ON DUPLICATE KEY UPDATE v='x=VALUES(y)'",
     "INSERT INTO t (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v='x=VALUES(y)'"},
    {"upsert_values_with_parens_unchanged",
     "INSERT INTO t (k, v) VALUES (%s, NOW()) ON DUPLICATE KEY UPDATE v=VALUES(v)",
     "INSERT INTO t (k, v) VALUES (?, NOW()) ON DUPLICATE KEY UPDATE v=VALUES(v)"},

    // FIELD → CASE.
    {"field_head_first", "SELECT * FROM residents ORDER BY FIELD(relation,'户主') DESC, id",
     "SELECT * FROM residents ORDER BY (CASE relation WHEN '户主' THEN 1 ELSE 0 END) DESC, id"},
    {"field_quoted_comma", "ORDER BY field(r, '配偶,妻', \"子\", 'it''s')",
     "ORDER BY (CASE r WHEN '配偶,妻' THEN 1 WHEN \"子\" THEN 2 WHEN 'it''s' THEN 3 ELSE 0 END)"},
    {"field_two", "SELECT FIELD(a,1,2), FIELD( b , 'x' )",
     "SELECT (CASE a WHEN 1 THEN 1 WHEN 2 THEN 2 ELSE 0 END), (CASE b WHEN 'x' THEN 1 ELSE 0 END)"},
    {"field_one_arg_unchanged", "SELECT FIELD(a) FROM t", "SELECT FIELD(a) FROM t"},
    {"field_nested_inner_only", "SELECT FIELD(a, FIELD(b, 1), 2)",
     "SELECT FIELD(a, (CASE b WHEN 1 THEN 1 ELSE 0 END), 2)"},
    {"field_part_of_name_unchanged", "SELECT myfield(a, b) FROM t", "SELECT myfield(a, b) FROM t"},
    {"field_with_placeholders", "ORDER BY FIELD(id, %s, %s)", "ORDER BY (CASE id WHEN ? THEN 1 WHEN ? THEN 2 ELSE 0 END)"},

    // INSERT IGNORE, CHAR_LENGTH, CAST.
    {"insert_ignore", "INSERT IGNORE INTO grid_buildings (grid_id, building) VALUES (%s, %s)",
     "INSERT OR IGNORE INTO grid_buildings (grid_id, building) VALUES (?, ?)"},
    {"insert_ignore_lower_blanks", "insert\n  ignore into t values (1)", "INSERT OR IGNORE into t values (1)"},
    {"char_length", "WHERE CHAR_LENGTH(id_card) = 18 AND char_length(name)>1",
     "WHERE length(id_card) = 18 AND length(name)>1"},
    {"cast_unsigned", "ORDER BY CAST(room_no AS UNSIGNED), cast( unit as unsigned )",
     "ORDER BY CAST(room_no AS INTEGER), CAST(unit AS INTEGER)"},
    {"cast_nested_unchanged", "ORDER BY CAST(TRIM(room_no) AS UNSIGNED)", "ORDER BY CAST(TRIM(room_no) AS UNSIGNED)"},
    {"cast_char_unchanged", "SELECT CAST(x AS CHAR)", "SELECT CAST(x AS CHAR)"},

    // GROUP_CONCAT.
    {"gc_order_separator", "SELECT GROUP_CONCAT(planter_name ORDER BY id SEPARATOR '、') FROM farm_plantings",
     "SELECT GROUP_CONCAT(planter_name, '、') FROM farm_plantings"},
    {"gc_distinct_other_separator", "SELECT GROUP_CONCAT(DISTINCT x ORDER BY x SEPARATOR '、') FROM t",
     "SELECT GROUP_CONCAT(x, '、') FROM t"},
    {"gc_distinct_comma", "SELECT GROUP_CONCAT(DISTINCT x ORDER BY x) FROM t", "SELECT GROUP_CONCAT(DISTINCT x) FROM t"},
    {"gc_distinct_comma_separator", "SELECT GROUP_CONCAT(DISTINCT x SEPARATOR ',') FROM t",
     "SELECT GROUP_CONCAT(DISTINCT x) FROM t"},
    {"gc_order_only", "SELECT GROUP_CONCAT(name ORDER BY id DESC) FROM t", "SELECT GROUP_CONCAT(name, ',') FROM t"},
    {"gc_plain_unchanged", "SELECT GROUP_CONCAT(name) FROM t", "SELECT GROUP_CONCAT(name) FROM t"},
    {"gc_nested_parens_and_others", "SELECT GROUP_CONCAT(CONCAT(a, '-', b) SEPARATOR ' / '), group_concat(c) FROM t",
     "SELECT GROUP_CONCAT(CONCAT(a, '-', b), ' / '), GROUP_CONCAT(c, ',') FROM t"},
    {"gc_escaped_quote", "SELECT GROUP_CONCAT(name SEPARATOR 'a\\'b') FROM t", "SELECT GROUP_CONCAT(name, 'a''b') FROM t"},
    {"gc_paren_in_separator", "SELECT GROUP_CONCAT(name SEPARATOR ')') FROM t", "SELECT GROUP_CONCAT(name, ')') FROM t"},

    // Keyword searches: the connection's LIKE folds case itself.
    {"folded_like", "SELECT 1 FROM t WHERE (LOWER(a.name) COLLATE utf8mb4_bin LIKE %s ESCAPE '!' OR "
                    "LOWER(COALESCE(b, ')')) COLLATE utf8mb4_bin LIKE %s ESCAPE '!')",
     "SELECT 1 FROM t WHERE (a.name LIKE ? ESCAPE '!' OR COALESCE(b, ')') LIKE ? ESCAPE '!')"},
    {"lower_alone_kept", "SELECT LOWER(a), x COLLATE utf8mb4_bin LIKE 'b' FROM t WHERE 'LOWER(c) COLLATE utf8mb4_bin LIKE'",
     "SELECT LOWER(a), x COLLATE utf8mb4_bin LIKE 'b' FROM t WHERE 'LOWER(c) COLLATE utf8mb4_bin LIKE'"},

    // MySQL's session keeps local time: so do SQLite's stamps, as updates and as defaults.
    {"current_timestamp_local",
     "UPDATE t SET updated_at=CURRENT_TIMESTAMP, b='CURRENT_TIMESTAMP', c=current_timestamp( ) WHERE id=%s",
     "UPDATE t SET updated_at=(datetime('now','localtime')), b='CURRENT_TIMESTAMP', c=(datetime('now','localtime')) "
     "WHERE id=?"},
    {"current_timestamp_default", "CREATE TABLE t (a DATETIME DEFAULT CURRENT_TIMESTAMP, my_current_timestamp INT)",
     "CREATE TABLE t (a DATETIME DEFAULT (datetime('now','localtime')), my_current_timestamp INT)"},

    // Placeholders and untouched text.
    {"placeholders", "SELECT * FROM t WHERE a=%s AND b LIKE %s", "SELECT * FROM t WHERE a=? AND b LIKE ?"},
    {"percent_percent_kept", "SELECT '%%' || %s", "SELECT '%%' || ?"},
    {"not_translated", "SELECT IF(a, 1, 0), CURDATE(), TIMESTAMPDIFF(YEAR, b, CURDATE()) FROM t",
     "SELECT IF(a, 1, 0), CURDATE(), TIMESTAMPDIFF(YEAR, b, CURDATE()) FROM t"},
    {"empty", "", ""},
};

// Makes one test per row, named by the row instead of by its index, so a failure reads like
// Cases/AdaptSql.Rewrites/show_like.
INSTANTIATE_TEST_SUITE_P(Cases, AdaptSql, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The rewritten statements behave on SQLite as on MySQL.
class AdaptSqlOnSqlite : public ::testing::Test {
 protected:
  // Gives each test an empty database of its own, so tables made by one test can't collide with
  // those of another.
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test's name
    // keeps tests within one process apart.
    dir = std::filesystem::temp_directory_path() /
          ("velso_adapt_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused: a directory left by a run that died before TearDown would otherwise
    // bring its old tables along, and CREATE TABLE would fail on them.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    conn = velso::db::connect_sqlite((dir / "t.db").string());
  }
  void TearDown() override {
    // The connection goes first, so the database file is no longer held open when its directory is
    // deleted.
    conn.reset();
    std::filesystem::remove_all(dir);
  }
  // Returns one text per row, taken from the row's first field, so the query should select a
  // single column. Strings come back as they are and other values as their JSON text: the integer
  // 12 gives "12" and NULL gives "null".
  std::vector<std::string> column(const std::string& sql, const velso::db::Args& args = {}) {
    std::vector<std::string> out;
    for (auto& r : conn->query(sql, args)) {
      auto v = r.begin().value();
      out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    }
    return out;
  }
  std::filesystem::path dir;
  // The tests hand MySQL text to this connection and never call adapt_sql themselves, so they also
  // cover that query and exec apply the rewrite.
  std::unique_ptr<velso::db::Connection> conn;
};

TEST_F(AdaptSqlOnSqlite, ShowColumnsFindsExactColumnOnly) {
  // latx is there to show that asking for 'lat' doesn't match by prefix.
  conn->exec("CREATE TABLE houses (id INTEGER PRIMARY KEY, remark TEXT, lat REAL, latx REAL)");
  auto rows = conn->query("SHOW COLUMNS FROM houses LIKE 'lat'");
  // Stops the test here if the count is wrong, since the next line reads rows[0].
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["Field"], "lat");
  EXPECT_TRUE(conn->query("SHOW COLUMNS FROM houses LIKE 'lng'").empty());
  // In MySQL the underscore stands for any one character and would find lat. The rewrite compares
  // name='la_' literally, so no row matches.
  EXPECT_TRUE(conn->query("SHOW COLUMNS FROM houses LIKE 'la_'").empty());
  EXPECT_EQ(conn->query("SHOW COLUMNS FROM `houses`").size(), 4u);
  // With the trailing semicolon the statement isn't rewritten, and SQLite, which has no SHOW,
  // rejects it; the failure must reach the caller as an exception.
  EXPECT_THROW(conn->query("SHOW COLUMNS FROM houses LIKE 'lat';"), velso::db::Error);
}

TEST_F(AdaptSqlOnSqlite, UpsertInsertsThenReplaces) {
  // ON CONFLICT(k) needs a primary key or unique index on k; without one SQLite refuses the
  // upsert.
  conn->exec("CREATE TABLE app_settings (k TEXT NOT NULL, v TEXT, PRIMARY KEY (k))");
  const std::string up = "INSERT INTO app_settings(k, v) VALUES(%s,%s) ON DUPLICATE KEY UPDATE v=VALUES(v)";
  conn->exec(up, {"village_name", "一村"});
  // The same key again: the insert conflicts and the row's v is replaced by the new value, so two
  // rows remain after three calls.
  conn->exec(up, {"village_name", "二村"});
  conn->exec(up, {"village_code", "42"});
  EXPECT_EQ(column("SELECT k || '=' || v FROM app_settings ORDER BY k"),
            (std::vector<std::string>{"village_code=42", "village_name=二村"}));
}

TEST_F(AdaptSqlOnSqlite, FieldOrdersHeadFirstAndUnlistedAsZero) {
  conn->exec("CREATE TABLE residents (id INTEGER PRIMARY KEY, name TEXT, relation TEXT)");
  // The third relation has a comma inside its quotes, which must not split FIELD's arguments; the
  // fourth is NULL, which equals no listed value and so falls to ELSE 0.
  conn->exec("INSERT INTO residents (id, name, relation) VALUES (1,'甲','子'),(2,'乙','户主'),(3,'丙','配偶,妻'),(4,'丁',NULL)");
  // 乙 gets 1 and the others 0, so descending order puts 乙 first and id orders the rest.
  EXPECT_EQ(column("SELECT name FROM residents ORDER BY FIELD(relation,'户主') DESC, id"),
            (std::vector<std::string>{"乙", "甲", "丙", "丁"}));
  // Ascending, the unlisted 甲 and 丁 come first with 0, then 乙 with 1 and 丙 with 2.
  EXPECT_EQ(column("SELECT name FROM residents ORDER BY FIELD(relation, '户主', '配偶,妻'), id"),
            (std::vector<std::string>{"甲", "丁", "乙", "丙"}));
}

TEST_F(AdaptSqlOnSqlite, GroupConcatSeparatorsAndDistinct) {
  conn->exec("CREATE TABLE p (id INTEGER PRIMARY KEY, g INTEGER, x TEXT)");
  conn->exec("INSERT INTO p (id, g, x) VALUES (1,1,'a'),(2,1,'b'),(3,1,'a'),(4,2,'c')");
  // The rewrite drops the inner ORDER BY, so the values join in the order SQLite reads the rows,
  // here by id.
  EXPECT_EQ(column("SELECT GROUP_CONCAT(x ORDER BY id SEPARATOR '、') FROM p WHERE g=%s", {1}),
            (std::vector<std::string>{"a、b、a"}));
  // SQLite allows DISTINCT only alone: with another separator duplicates stay.
  EXPECT_EQ(column("SELECT GROUP_CONCAT(DISTINCT x ORDER BY x SEPARATOR '、') FROM p WHERE g=1"),
            (std::vector<std::string>{"a、b、a"}));
  // With the default comma the rewrite passes no separator, because SQLite takes DISTINCT in an
  // aggregate only with a single argument; the second 'a' is dropped.
  EXPECT_EQ(column("SELECT GROUP_CONCAT(DISTINCT x ORDER BY x) FROM p WHERE g=1"), (std::vector<std::string>{"a,b"}));
  // MySQL's backslash escape becomes a doubled quote. The filter keeps rows 1 and 4, so the result
  // is a, then it's, then c.
  EXPECT_EQ(column("SELECT GROUP_CONCAT(x SEPARATOR 'it\\'s') FROM p WHERE g=2 OR id=1"),
            (std::vector<std::string>{"ait'sc"}));
}

TEST_F(AdaptSqlOnSqlite, CastUnsignedCharLengthInsertIgnore) {
  conn->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, UNIQUE (s))");
  conn->exec("INSERT IGNORE INTO t (id, s) VALUES (1, '12号')");
  // Breaks UNIQUE (s) and must be skipped without an error; had it been stored, the lists below
  // would have three entries.
  conn->exec("INSERT IGNORE INTO t (id, s) VALUES (2, '12号')");
  conn->exec("INSERT IGNORE INTO t (id, s) VALUES (3, '三')");
  // SQLite's cast reads the leading digits, so '12号' gives 12, and text without any gives 0.
  EXPECT_EQ(column("SELECT CAST(s AS UNSIGNED) FROM t ORDER BY id"), (std::vector<std::string>{"12", "0"}));
  // Characters are counted, not UTF-8 bytes: '12号' is 3 characters in 5 bytes.
  EXPECT_EQ(column("SELECT CHAR_LENGTH(s) FROM t ORDER BY id"), (std::vector<std::string>{"3", "1"}));
}

}  // namespace
