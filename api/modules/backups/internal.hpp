// What the backup module's files share: the database's tables, the dump,
// the backup files and the restore and clear engines.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/modules/backups/backups.hpp"

struct zip_file;

namespace velso::schema {
struct Column;
}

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
// DUMP_TABLES in its order (each table the database lacks without columns),
// then the database's other tables.
std::vector<TableInfo> in_dump_order(const std::vector<TableInfo>& tables);
// `name` with backquotes doubled.
std::string quote_ident(std::string_view name);

// Runs the schema step of every module whose tables or columns are made on
// first use, each failure passed over: afterwards every table a backup can
// hold exists.
void ensure_every_table(const Services& s);

// ---- limits.cpp ----

inline constexpr long long kMaxRestoreRows = 5000000;
// kMaxRestoreRows and EntryStream::kMaxStretch unless a test lowered them.
long long max_restore_rows();
std::uint64_t max_stretch();
inline constexpr size_t kMaxTables = 1000;
inline constexpr size_t kMaxTableName = 64;
inline constexpr size_t kMaxTextBytes = 16777215;  // what the largest column (MEDIUMTEXT) holds

// What a restore checks each value against: the declaration of its column
// (schema/columns.hpp), the one the routes' body models are made from;
// nothing for a column none declares.
class ColumnLimits {
 public:
  const schema::Column* column(std::string_view table, std::string_view column) const;
};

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
// every number a floating-point one), read in one snapshot after every
// module's schema step; the given preferences, else this PC's. The text
// goes to out in pieces while the rows are read.
void dump_database(const Services& s, const json& prefs, DumpSummary& summary,
                   const std::function<void(std::string_view)>& out);

// ---- archive.cpp ----

// A zip archive of one entry, deflated as its text arrives; the archive's
// bytes go to out. An entry of 4 GiB or more is refused.
class ZipWriter {
 public:
  ZipWriter(std::string entry_name, std::function<void(std::string_view)> out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  void add(std::string_view data);
  void finish();  // the entry's sizes and the central directory
  struct State;

 private:
  std::unique_ptr<State> st_;
};

// A stream whose buffered bytes a reader takes in place, a window at a time.
class TextWindow : public std::streambuf {
 public:
  // The buffered bytes not taken yet, refilled when none are left; empty at the end.
  std::string_view window() {
    if (traits_type::eq_int_type(sgetc(), traits_type::eof())) return {};
    return {gptr(), static_cast<size_t>(egptr() - gptr())};
  }
  // n bytes of the window taken.
  void take(size_t n) { setg(eback(), gptr() + n, egptr()); }
};

// An archive entry read as a stream. Reading fails with an HttpError 400
// when the entry cannot be read or holds more or less than its header says,
// and throws Overlong when the parser would hold more than max_stretch()
// bytes: its lexer keeps every character since the start of the last string
// or number (blanks, brackets and literals included), and one value that
// long is held whole about three times over (its raw and its decoded text,
// each growing by doubling), so the bound leaves room for the escapes of
// the longest column's text and no more. Thrown from the stream, neither
// failure lets the parser build a message of what it holds. The entry is
// inflated and followed on a thread of its own, a few pieces ahead; a
// failure met there is thrown when the reader comes to its piece.
class EntryStream : public TextWindow {
 public:
  static constexpr std::uint64_t kMaxStretch = std::uint64_t{32} << 20;
  struct Overlong {};
  EntryStream(zip_file* f, std::uint64_t declared);
  ~EntryStream() override;
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  // The bytes handed to the reader so far.
  std::uint64_t consumed() const;
  struct Pipe;

 protected:
  int_type underflow() override;

 private:
  void follow(const char* p, size_t n);
  void inflate();  // the inflating thread's work

  zip_file* f_;
  std::uint64_t declared_, read_ = 0;  // read_: inflated so far
  std::uint64_t handed_ = 0;
  const std::uint64_t stretch_ = max_stretch();
  std::uint64_t held_ = 0;  // bytes since the last string or number began
  enum class Lex : unsigned char { between, string, escape, number } lex_ = Lex::between;
  std::unique_ptr<Pipe> pipe_;
};

// A backup file opened for reading: a sealed file (the password checked over
// the whole file first, the refusals of the routes as HttpErrors) or a plain
// zip, and its JSON entry: the largest ".json" entry outside "uploads/".
class BackupArchive {
 public:
  BackupArchive(const std::filesystem::path& file, const std::string& password);
  ~BackupArchive();
  // The JSON entry from its beginning.
  std::unique_ptr<EntryStream> json_stream();
  struct State;

 private:
  std::unique_ptr<State> st_;
};

// ---- dump_reader.cpp ----

// A row object's values for the table's own columns.
struct RowValues {
  std::vector<size_t> columns;  // indexes into TableInfo::columns
  db::Args values;
  size_t bytes = 0;             // of the texts
  void clear() {
    columns.clear();
    values.clear();
    bytes = 0;
  }
};

// Where the rows of the database's own tables go while a dump is read.
class RowVisitor {
 public:
  virtual ~RowVisitor() = default;
  virtual void begin(const TableInfo& t) = 0;
  virtual void row(RowValues& r) = 0;  // only rows with a column of the table
  virtual void end() = 0;
};

struct DumpTable {
  enum Kind { list, error, other };
  std::string name;
  Kind kind = other;
  long long rows = 0;  // elements of the list
};

// Where the list of one of the database's own tables stands in the dump's
// text: its bytes from "[" to "]".
struct DumpSpan {
  std::string table;
  std::uint64_t begin = 0, end = 0;
};

struct DumpFacts {
  json exported_at;  // null when absent
  json conn_prefs;   // the scalar members given, null when absent
  std::vector<DumpTable> tables;  // in the dump's order
  std::vector<DumpSpan> spans;    // with tables given, in the dump's order
  long long rows = 0;
};

// Reads the dump of the archive once, as a stream. The structure is always
// checked (JSON, only the dump's own members at the top, tables present
// with one of this system's core tables among them, at most kMaxTables
// tables of names up to kMaxTableName bytes, none twice), and every element
// of every list against kMaxRestoreRows. With limits, every text of a
// column of the given tables is checked against them (no NUL byte, at most
// kMaxTextBytes bytes and the column's characters); with a visitor, those
// tables' rows go to it. Failures and refusals are HttpErrors 400 that
// name the table.
DumpFacts read_dump(BackupArchive& archive, const std::vector<TableInfo>* tables, const ColumnLimits* limits,
                    RowVisitor* visitor);
// Reads again only the spans an earlier reading found, as read_dump does
// with a visitor; the text between them is passed over unparsed.
void read_spans(BackupArchive& archive, const DumpFacts& checked, const std::vector<TableInfo>& tables,
                const ColumnLimits& limits, RowVisitor& visitor);

// ---- files.cpp ----

// The names the routes take: no "/", "\\" or "..", beginning with "velso_backup_".
bool acceptable_name(std::string_view name);
// The regular file of that name directly in the backup folder (no link).
std::optional<std::filesystem::path> backup_file(const std::string& name);
// True for a name ending in ".vbak" (any case).
bool vbak_name(std::string_view name);
// Removes the temporary files of backups that never finished (their server
// stopped while writing them); one a running writer holds stays.
void remove_unfinished_backups();

struct WrittenBackup {
  std::string name;
  std::uintmax_t size = 0;
  DumpSummary summary;
};
// Dumps, zips and seals the database into a new file of the backup folder
// as the rows are read, and sets last_backup_at. A short password is a 400;
// any other failure a 500 of the prefix and its cause, leaving no file behind.
WrittenBackup write_backup(const Services& s, const json& prefs, const std::string& password,
                           const std::string& failure_prefix = "备份失败：");

// ---- restore.cpp ----

struct RestoreResult {
  json wiped = json::array();
  json restored = json::object();  // table -> rows inserted (-1: stored as an error), users_fallback
  json skipped = json::object();   // table -> rows of the backup not inserted (tables that lost rows)
  long long users_restored = 0;
  long long attachment_links_restored = 0;
};
// Replaces every table with the dump's rows in one unit of work. With
// checked, facts are those of a first reading of the archive under the same
// limits and only their spans are read again; else the one reading checks
// as read_dump does, inside the unit of work (a refusal rolls it back), and
// fills facts. Afterwards every login token issued before is
// refused, the signing key is fresh (admin::fresh_signing_key) and an
// administrator someone can log in as exists (the caller's account put
// back when the rows hold none). Failures other than refused rows roll
// everything back and throw.
RestoreResult restore_dump(Services& s, BackupArchive& archive, const std::vector<TableInfo>& tables,
                           const ColumnLimits& limits, DumpFacts& facts, bool checked, long long caller_id);

struct ClearResult {
  json cleared = json::object();  // table -> rows deleted (-1: failed), users_other
};
// Empties every table but the caller's account and the three kept
// settings (and the moment of the last restore), and logs it on the same
// connection.
ClearResult clear_database(Services& s, long long caller_id, const std::string& safety_name);

}  // namespace velso::api::backups
