// Every column a restore writes is declared, as the database holds it: a
// new column without a declaration, or one declared past its size, fails.
#include "api/schema/columns.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/backups/backup_fixture.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;
namespace backups = velso::api::backups;
using schema::ColumnKind;

// Runs on each backend: one backup request sets up the tables, then the columns reported by
// read_tables are looked up with find_column and the missing ones collected by name. On MySQL a
// second pass reads information_schema and hands each declared column to against_mysql, which
// returns an empty string for a fit or a short reason. Failures are gathered in lists, so one run
// names every mismatch.
class Columns : public RolesTest {
 protected:
  BackupFolders folders_;
};
VELSO_BOTH_BACKENDS(Columns);

// What a MySQL column type holds, against its declaration ("" when it fits).
std::string against_mysql(const schema::Column& c, const json& info) {
  const std::string type = info["type"], column_type = info["column_type"];
  const schema::ColumnType& t = c.type;
  // A JSON null, which information_schema gives where an attribute does not apply, becomes -1.
  auto number = [&](const char* k) { return info[k].is_number() ? info[k].get<long long>() : -1; };
  // A declaration may be narrower than the column: 50 characters fit a varchar(64), 65 do not.
  if (type == "varchar" || type == "char")
    return t.kind == ColumnKind::text && t.chars <= static_cast<size_t>(number("chars")) ? "" : "text";
  // Unlike varchar, the size must match exactly, and it is compared in bytes, not characters.
  if (type == "text" || type == "mediumtext")
    return t.kind == ColumnKind::text && t.bytes == static_cast<size_t>(number("bytes")) ? "" : type;
  if (type == "date") return t.kind == ColumnKind::date ? "" : "date";
  if (type == "datetime" || type == "timestamp") return t.kind == ColumnKind::datetime ? "" : "datetime";
  if (type == "decimal") {
    const long long precision = number("precision"), scale = number("scale");
    // Largest value the column can hold: decimal(10,2) gives 10^8 - 10^-2 = 99999999.99.
    const double largest = std::pow(10.0, static_cast<double>(precision - scale)) - std::pow(10.0, -double(scale));
    return t.kind == ColumnKind::decimal && t.places == scale && t.limit <= largest ? "" : column_type;
  }
  // Only COLUMN_TYPE carries "unsigned"; DATA_TYPE is plain "int" either way.
  const bool is_unsigned = column_type.find("unsigned") != std::string::npos;
  const struct {
    const char* name;
    long long min, max;
  } ints[] = {{"tinyint", -128, 127}, {"int", -2147483648LL, 2147483647LL}, {"bigint", INT64_MIN, INT64_MAX}};
  for (const auto& i : ints)
    if (type == i.name) {
      const long long min = is_unsigned ? 0 : i.min;
      // Only int gets a wider maximum when unsigned; the other types keep their signed one, so an
      // unsigned tinyint is still held to 127.
      const long long max = is_unsigned && type == "int" ? 4294967295LL : i.max;
      return t.kind == ColumnKind::integer && t.min >= min && t.max <= max ? "" : column_type;
    }
  return "unknown type " + column_type;
}

TEST_P(Columns, EveryColumnARestoreWritesIsDeclared) {
  auto made = http().post("/api/backups", {{"password", "secret-pw"}}, admin);  // makes every module's tables
  ASSERT_EQ(made.status, 200) << made.raw;
  auto c = srv->connect();
  std::vector<std::string> undeclared, misdeclared;
  size_t columns = 0;
  for (const auto& t : backups::read_tables(*c))
    for (const auto& col : t.columns) {
      ++columns;
      if (!schema::find_column(t.name, col)) undeclared.push_back(t.name + "." + col);
    }
  // Keeps the test from passing on an empty or much shortened table list, where nothing would be
  // undeclared.
  EXPECT_GT(columns, 400u);
  EXPECT_EQ(undeclared, std::vector<std::string>{});
  if (GetParam() == Backend::mysql) {
    // Covers the whole schema, so columns without a declaration are skipped here.
    for (const auto& info :
         c->query("SELECT TABLE_NAME AS tbl, COLUMN_NAME AS col, DATA_TYPE AS type, COLUMN_TYPE AS column_type, "
                  "CHARACTER_MAXIMUM_LENGTH AS chars, CHARACTER_OCTET_LENGTH AS bytes, NUMERIC_PRECISION AS "
                  "`precision`, NUMERIC_SCALE AS scale FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE()"))
      if (const schema::Column* declared = schema::find_column(db::text_of(info, "tbl"), db::text_of(info, "col")))
        if (std::string why = against_mysql(*declared, info); !why.empty())
          misdeclared.push_back(db::text_of(info, "tbl") + "." + db::text_of(info, "col") + " " + why);
    EXPECT_EQ(misdeclared, std::vector<std::string>{});
  }
  c->commit();
}
