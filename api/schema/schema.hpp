// The base schema file, its conversion to SQLite, creation and seeding of
// the single-machine database, and the run-time widening of older tables.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace velso::db {
class Connection;
}

namespace velso::schema {

// Statements of a script: "--" lines skipped, split at lines ending in ";".
std::vector<std::string> split_statements(const std::string& text);

struct ColumnConversion {
  std::optional<std::string> definition;  // nothing: the definition is dropped
  bool auto_pk = false;                   // became INTEGER PRIMARY KEY AUTOINCREMENT
};
ColumnConversion convert_column(const std::string& def);

// SQLite statements for one MySQL CREATE TABLE (empty when it is not one).
std::vector<std::string> mysql_create_to_sqlite(const std::string& stmt);

// The schema file: sql/mysql_dump_schema.sql, else sql/schema.sql, in the
// candidate folders; throws std::runtime_error
// "找不到数据库结构文件 sql/mysql_dump_schema.sql" when there is none.
std::string find_schema_file();

// The data folder ("岚禾系统/data" under LOCALAPPDATA, else APPDATA, else
// home), created when missing.
std::string default_data_dir();
// VELSO_SQLITE_PATH (trimmed) unless blank, else velso.db in the data folder.
std::string default_db_path();

// Builds the base tables in the file and seeds it when users is empty.
void init_sqlite_db(const std::string& path, const std::string& admin_password);
// Creates and seeds the file when missing or smaller than 100 bytes; returns its path.
std::string ensure_standalone_db(const std::string& path = default_db_path());

// Adds a column to an older table when it is missing; every failure is
// ignored. The statement for the connection's dialect is used.
bool column_exists(db::Connection& c, const std::string& table, const std::string& column);
void ensure_column(db::Connection& c, const std::string& table, const std::string& column,
                   const std::string& sqlite_stmt, const std::string& mysql_stmt);

// Creates a module's own table when a probe read of it fails, with the
// statement of the connection's dialect; failures are passed over. Returns
// whether the table can be read afterwards. (On MySQL a CREATE commits the
// open transaction, so it only runs when the table is really missing.)
bool ensure_table(db::Connection& c, const std::string& table, const std::string& mysql_create,
                  const std::string& sqlite_create);

// Key columns and filter words compare byte for byte and keep trailing
// blanks, as SQLite compares them: household numbers, ID-card numbers,
// doorplates and user names (every column named household_no, id_card,
// room_no or username), the houses' building and unit, a grid's buildings,
// the names of villager groups, party branches and cost categories, a cost
// record's category, a farm plot's village, group and household, an
// attachment's category and a one-card account's group. The schema file and the modules' tables declare
// them so; on MySQL this converts such columns of an older database to the
// server's binary collation without padding, houses last (once its
// building is exact, a start only looks at that one column). Does nothing
// on SQLite; failures are passed over.
void make_key_columns_exact(db::Connection& c);

// True when the text column compares byte for byte, trailing blanks
// counted: always on SQLite, on MySQL once its collation is the exact one
// (make_key_columns_exact). A look-up outside the database then finds what
// the database's own comparison would. False when it cannot be told.
bool compares_exactly(db::Connection& c, const std::string& table, const std::string& column);

// Adds the indexes of the schema file that reads rely on and an older
// database lacks (the residents' household-relation and creation-time
// indexes), and on SQLite the households' group and head-name index;
// failures are passed over, and reads must not name them.
void add_missing_indexes(db::Connection& c);

// Creates the table of the guard rows that Connection::claim() locks on
// MySQL (nothing on SQLite, whose claim is the database's write lock).
void add_write_guards(db::Connection& c);
// MySQL: the table of the change counters kept results are marked by
// (api/db/change_marks.hpp): a table's counter is the sum of its slots.
void add_change_marks(db::Connection& c);

// Runs every CREATE TABLE of the schema file on a MySQL database (tests and
// set-up of a new office database).
void apply_schema_mysql(db::Connection& c, const std::string& schema_text);

}  // namespace velso::schema
