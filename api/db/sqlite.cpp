// SQLite connection: rewrites each statement with adapt_sql, binds %s
// arguments positionally, opens a transaction before the first write and
// maps constraint and type failures onto err::IntegrityError / DataError,
// a lock not had within the busy time-out onto Busy. Tables keep their
// stamps in local time and updated_at moving as MySQL's ON UPDATE does.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/db/adapt_sql.hpp"
#include "api/db/db.hpp"
#include "api/db/sqlite_library.hpp"
#include "util/case_map.hpp"
#include "util/text.hpp"

namespace velso::db {
namespace {

bool is_write_statement(const std::string& sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  std::string word = text::to_upper_ascii(sql.substr(i, j - i));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

[[noreturn]] void raise(sqlite3* db, int rc, std::exception_ptr* lost_tx = nullptr) {
  std::string msg = sqlite3_errmsg(db);
  int primary = rc & 0xFF;
  if (primary == SQLITE_BUSY) {
    Busy e(msg);
    e.code = rc;
    if (lost_tx) *lost_tx = std::make_exception_ptr(e);
    throw e;
  }
  // A table another connection made after this one's read snapshot was
  // taken: the unit runs again on a snapshot that has it. (Outside a read
  // snapshot, or holding the write lock, the schema read is the newest and
  // the table really is missing.)
  if (primary == SQLITE_ERROR && msg.rfind("no such table", 0) == 0 && sqlite3_txn_state(db, nullptr) == SQLITE_TXN_READ) {
    Busy e(msg);
    e.code = rc;
    throw e;
  }
  if (primary == SQLITE_CONSTRAINT) {
    err::IntegrityError e(msg);
    e.code = rc;
    throw e;
  }
  std::string low = text::to_lower_ascii(msg);
  if (low.find("datatype") != std::string::npos || low.find("cast") != std::string::npos ||
      low.find("overflow") != std::string::npos) {
    err::DataError e(msg);
    e.code = rc;
    throw e;
  }
  Error e(msg);
  e.code = rc;
  throw e;
}

// MySQL's LOWER and UPPER (SQLite's own fold ASCII only), a LIKE that folds
// letter case as they do, and MySQL's binary collation name: one statement
// text compares and searches alike on both databases (db::contains_sql).
void fold_case(sqlite3_context* ctx, int, sqlite3_value** argv, bool upper) {
  const int type = sqlite3_value_type(argv[0]);
  if (type == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!p) return sqlite3_result_null(ctx);
  std::string_view in(p, static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  // Most texts keep their case (names in ideographs, numbers): no copy then.
  auto out = upper ? text::uppered(in) : text::lowered(in);
  if (!out && type == SQLITE_TEXT) return sqlite3_result_value(ctx, argv[0]);
  if (!out) out = std::string(in);
  sqlite3_result_text(ctx, out->data(), static_cast<int>(out->size()), SQLITE_TRANSIENT);
}

// Bytes of the UTF-8 sequence at s[i] (1 for a stray byte), and its code point.
size_t sequence_length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}
char32_t code_at(std::string_view s, size_t i, size_t n) {
  if (n == 1) return static_cast<unsigned char>(s[i]);
  char32_t c = static_cast<unsigned char>(s[i]) & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// LIKE with MySQL's LOWER on both sides (what db::contains_sql writes, and
// what a MySQL collation that ignores case gives a plain LIKE): letters of
// either case alike, every other character exactly; "%" any run, "_" one
// character, the escape character making the next one literal.
class LikePattern {
 public:
  LikePattern(std::string_view pattern, char32_t escape) {
    const std::string folded = text::to_lower(pattern);
    for (size_t i = 0; i < folded.size();) {
      size_t n = sequence_length(folded, i);
      const char32_t c = code_at(folded, i, n);
      if (escape != 0 && c == escape && i + n < folded.size()) {
        i += n;
        n = sequence_length(folded, i);
        literal(std::string_view(folded).substr(i, n));
      } else if (c == '%') {
        if (pieces_.empty() || pieces_.back().kind != Kind::any) pieces_.push_back({Kind::any, {}});
      } else if (c == '_') {
        pieces_.push_back({Kind::one, {}});
      } else {
        literal(std::string_view(folded).substr(i, n));
      }
      i += n;
    }
  }

  bool matches(std::string_view subject) const {
    const auto folded = text::lowered(subject);
    const std::string_view s = folded ? std::string_view(*folded) : subject;
    // The keyword search, %text%, at once.
    if (pieces_.size() == 3 && pieces_[0].kind == Kind::any && pieces_[1].kind == Kind::text &&
        pieces_[2].kind == Kind::any)
      return s.find(pieces_[1].text) != std::string_view::npos;
    // Else left to right, going back to the last "%" on a mismatch.
    size_t i = 0, j = 0, star = std::string::npos, star_j = 0;
    while (true) {
      if (i < pieces_.size()) {
        const Piece& p = pieces_[i];
        if (p.kind == Kind::any) {
          star = i++;
          star_j = j;
          continue;
        }
        if (p.kind == Kind::one && j < s.size()) {
          j += sequence_length(s, j);
          ++i;
          continue;
        }
        if (p.kind == Kind::text && s.compare(j, p.text.size(), p.text) == 0) {
          j += p.text.size();
          ++i;
          continue;
        }
      } else if (j == s.size()) {
        return true;
      }
      if (star == std::string::npos || star_j >= s.size()) return false;
      star_j += sequence_length(s, star_j);
      j = star_j;
      i = star + 1;
    }
  }

 private:
  enum class Kind : uint8_t { any, one, text };
  struct Piece {
    Kind kind;
    std::string text;
  };
  void literal(std::string_view bytes) {
    if (pieces_.empty() || pieces_.back().kind != Kind::text) pieces_.push_back({Kind::text, {}});
    pieces_.back().text += bytes;
  }
  std::vector<Piece> pieces_;
};

void like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int k = 0; k < argc; ++k)
    if (sqlite3_value_type(argv[k]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  auto text_of = [](sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
  };
  char32_t escape = 0;
  if (argc == 3) {
    const std::string_view e = text_of(argv[2]);
    if (e.empty() || sequence_length(e, 0) != e.size())
      return sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
    escape = code_at(e, 0, e.size());
  }
  // Compiled once a statement while the pattern stays the same.
  const std::string_view pattern = text_of(argv[0]);
  auto* compiled = static_cast<LikePattern*>(sqlite3_get_auxdata(ctx, 0));
  if (!compiled) {
    sqlite3_set_auxdata(ctx, 0, new LikePattern(pattern, escape), [](void* p) { delete static_cast<LikePattern*>(p); });
    compiled = static_cast<LikePattern*>(sqlite3_get_auxdata(ctx, 0));
  }
  const std::string_view subject = text_of(argv[1]);
  const bool hit = compiled ? compiled->matches(subject) : LikePattern(pattern, escape).matches(subject);
  sqlite3_result_int(ctx, hit ? 1 : 0);
}

// utf8mb4_bin: bytes in order, as SQLite's own BINARY.
int binary_order(void*, int na, const void* a, int nb, const void* b) {
  const int n = std::memcmp(a, b, static_cast<size_t>(std::min(na, nb)));
  return n != 0 ? n : na - nb;
}

void add_mysql_functions(sqlite3* db) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  sqlite3_create_function_v2(
      db, "lower", 1, flags, nullptr, [](sqlite3_context* c, int n, sqlite3_value** v) { fold_case(c, n, v, false); },
      nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(
      db, "upper", 1, flags, nullptr, [](sqlite3_context* c, int n, sqlite3_value** v) { fold_case(c, n, v, true); },
      nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "like", 2, flags, nullptr, like, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "like", 3, flags, nullptr, like, nullptr, nullptr, nullptr);
  sqlite3_create_collation_v2(db, "utf8mb4_bin", SQLITE_UTF8, nullptr, binary_order, nullptr);
}

// True for a statement that may be a CREATE TABLE or ALTER TABLE (a cheap
// look at its first word).
bool changes_tables(const std::string& sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  auto word = [&](std::string_view w) {
    if (sql.size() - i < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(sql[i + k])) != w[k]) return false;
    return true;
  };
  return word("create") || word("alter");
}

// The table a CREATE TABLE or ALTER TABLE names ("" for other statements).
std::string altered_table(const std::string& sql) {
  static const std::regex re(R"(^\s*(?:CREATE\s+TABLE(?:\s+IF\s+NOT\s+EXISTS)?|ALTER\s+TABLE)\s+[`"]?(\w+)[`"]?)",
                             std::regex::icase);
  std::smatch m;
  return std::regex_search(sql, m, re) ? m[1].str() : std::string();
}

// The trigger that moves a table's updated_at whenever an update changes a
// row without setting it, as MySQL's ON UPDATE CURRENT_TIMESTAMP does;
// nothing for a table without the column. The tables declare the column
// so on MySQL where it defaults to the current time (a stamp column
// without that default is the program's own to write).
std::optional<std::string> updated_at_trigger(const std::string& table, const std::vector<std::string>& columns,
                                              const std::string& updated_default) {
  if (std::find(columns.begin(), columns.end(), "updated_at") == columns.end()) return std::nullopt;
  const std::string low = text::to_lower_ascii(updated_default);
  if (low.find("current_timestamp") == std::string::npos && low.find("'now'") == std::string::npos) return std::nullopt;
  std::string changed;
  for (const std::string& c : columns) {
    if (c == "updated_at") continue;
    if (!changed.empty()) changed += " OR ";
    changed += "NEW.\"" + c + "\" IS NOT OLD.\"" + c + "\"";
  }
  if (changed.empty()) return std::nullopt;
  return "CREATE TRIGGER \"" + table + "_updated_at\" AFTER UPDATE ON \"" + table +
         "\" FOR EACH ROW WHEN NEW.updated_at IS OLD.updated_at AND (" + changed + ") BEGIN UPDATE \"" + table +
         "\" SET updated_at = datetime('now','localtime') WHERE rowid = NEW.rowid; END";
}

// A table definition with its DEFAULT CURRENT_TIMESTAMP (UTC in SQLite)
// made local; the text unchanged when it has none.
std::string local_defaults(const std::string& create_sql) {
  static const std::regex re(R"(\bDEFAULT\s+CURRENT_TIMESTAMP\b(\s*\(\s*\))?)", std::regex::icase);
  return std::regex_replace(create_sql, re, "DEFAULT (datetime('now','localtime'))");
}

using Clock = std::chrono::steady_clock;

// The write lock of one database file as this process's connections take
// it: each writer waits its turn in the order it asked and is woken when the
// one before it ends its transaction (SQLite's busy handler would have them
// sleep and poll the lock). The busy handler is left for other processes.
class WriterGate {
 public:
  ~WriterGate() {
    {
      std::lock_guard lk(log_mu_);
      stop_ = true;
    }
    log_changed_.notify_one();
    if (checkpointer_.joinable()) checkpointer_.join();
  }

  // False when `until` came first.
  bool enter(Clock::time_point until) {
    std::unique_lock lk(mu_);
    if (!held_ && waiting_.empty()) {
      held_ = true;
      return true;
    }
    Waiter me;
    waiting_.push_back(&me);
    if (!me.turn.wait_until(lk, until, [&] { return !held_ && waiting_.front() == &me; })) {
      const bool first = waiting_.front() == &me;
      waiting_.remove(&me);
      if (first && !held_ && !waiting_.empty()) waiting_.front()->turn.notify_one();
      return false;
    }
    waiting_.pop_front();
    held_ = true;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    held_ = false;
    if (!waiting_.empty()) waiting_.front()->turn.notify_one();
  }

  // A commit left `pages` in the log: past kCheckpointPages the log is
  // checkpointed (passive, as SQLite's automatic checkpoint would be) on a
  // thread of the file's own, off the writers' path. False when that thread
  // cannot run: the caller checkpoints itself.
  bool log_grew(int pages) noexcept {
    if (pages < kCheckpointPages) return true;
    std::lock_guard lk(log_mu_);
    if (!checkpointer_.joinable()) {
      try {
        checkpointer_ = std::thread([this] { checkpoint_when_due(); });
      } catch (...) {
        return false;
      }
    }
    due_ = true;
    log_changed_.notify_one();
    return true;
  }

  // The gate of a database file, shared by every connection to it.
  static std::shared_ptr<WriterGate> of(const std::string& path) {
    std::error_code ec;
    std::string key = std::filesystem::weakly_canonical(path, ec).string();
    if (ec || key.empty()) key = path;
    static std::mutex mu;
    static std::unordered_map<std::string, std::weak_ptr<WriterGate>> gates;
    std::lock_guard lk(mu);
    auto& slot = gates[key];
    auto gate = slot.lock();
    if (!gate) {
      slot = gate = std::make_shared<WriterGate>();
      gate->path_ = path;
    }
    return gate;
  }

  static constexpr int kCheckpointPages = 1000;

 private:
  // A connection of its own for each checkpoint: it holds nothing open
  // between them. A busy log is left for the next commit's call.
  void checkpoint_when_due() {
    std::unique_lock lk(log_mu_);
    for (;;) {
      log_changed_.wait(lk, [&] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
      lk.unlock();
      sqlite3* db = nullptr;
      // A first read finds the file in WAL mode: a checkpoint before it does nothing.
      if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
          sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK)
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      sqlite3_close_v2(db);
      lk.lock();
    }
  }

  struct Waiter {
    std::condition_variable turn;
  };
  std::mutex mu_;
  bool held_ = false;
  std::list<Waiter*> waiting_;
  std::string path_;
  std::mutex log_mu_;
  std::condition_variable log_changed_;
  bool due_ = false, stop_ = false;
  std::thread checkpointer_;
};

// True for a statement that takes the write lock: a row write, a change of
// tables, or a transaction begun as a writer.
bool takes_write_lock(const std::string& sql) {
  if (is_write_statement(sql)) return true;
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  const std::string word = text::to_upper_ascii(sql.substr(i, j - i));
  if (word == "CREATE" || word == "ALTER" || word == "DROP") return true;
  if (word != "BEGIN") return false;
  const std::string upper = text::to_upper_ascii(sql);
  return upper.find("IMMEDIATE") != std::string::npos || upper.find("EXCLUSIVE") != std::string::npos;
}

class SqliteConnection final : public Connection {
  static unsigned long long next_serial() {
    static std::atomic<unsigned long long> last{0};
    return ++last;
  }

 public:
  SqliteConnection(const std::string& path, std::chrono::milliseconds busy_timeout)
      : path_(path), busy_timeout_(busy_timeout), gate_(WriterGate::of(path)) {
    apply_sqlite_library_settings();
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "unable to open database file";
      sqlite3_close_v2(db_);
      db_ = nullptr;
      Error e(msg);
      e.code = rc;
      throw e;
    }
    sqlite3_busy_handler(db_, &SqliteConnection::on_busy, this);
    // The log is checkpointed off the writers' path (in place of SQLite's
    // own checkpoint inside the commit, which would hold the next writers at
    // the gate).
    sqlite3_wal_hook(db_, &SqliteConnection::on_wal, this);
    add_mysql_functions(db_);
    for (const char* p : {"PRAGMA foreign_keys=OFF", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
      char* errmsg = nullptr;
      if (sqlite3_exec(db_, p, nullptr, nullptr, &errmsg) != SQLITE_OK) {
        std::string msg = errmsg ? errmsg : "pragma failed";
        sqlite3_free(errmsg);
        close_all();
        throw Error(msg);
      }
    }
  }
  ~SqliteConnection() override {
    try {
      if (db_ && !sqlite3_get_autocommit(db_)) exec_plain("ROLLBACK");
    } catch (...) {
    }
    close_all();
    settle_gate();
  }

  Dialect dialect() const override { return Dialect::sqlite; }

  Result run(const std::string& sql, const Args& args) override {
    std::string text = adapt_sql(sql);
    const GateSettler settle{*this};
    if (takes_write_lock(text)) enter_gate();
    if (is_write_statement(text) && sqlite3_get_autocommit(db_)) exec_plain("BEGIN IMMEDIATE");
    sqlite3_stmt* st = prepare(text);
    Result r;
    bind_all(st, args);
    int ncol = sqlite3_column_count(st);
    r.columns.reserve(ncol);
    for (int i = 0; i < ncol; ++i) r.columns.emplace_back(sqlite3_column_name(st, i));
    int rc;
    const bool distinct = distinct_names(r.columns);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) r.rows.push_back(read_row(st, r.columns, distinct));
    if (rc != SQLITE_DONE) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      fail(rc);
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    r.lastrowid = sqlite3_last_insert_rowid(db_);
    r.rowcount = ncol > 0 && !is_write_statement(text) ? -1 : sqlite3_changes(db_);
    if (ncol == 0 && changes_tables(text)) {
      const std::string table = altered_table(text);
      if (!table.empty()) keep_updated_at(table);
    }
    return r;
  }

  // Old files: CURRENT_TIMESTAMP defaults rewritten in the stored table
  // definitions (SQLite's documented way to change a column's default; the
  // rows stay as stored), and every table's updated_at trigger made.
  void keep_local_stamps() {
    std::vector<std::pair<std::string, std::string>> tables;  // name, definition
    {
      const Result r = run("SELECT name, sql FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", {});
      for (const Row& row : r.rows) tables.emplace_back(text_of(row, "name"), text_of(row, "sql"));
    }
    std::vector<std::pair<std::string, std::string>> changed;
    for (const auto& [name, sql] : tables)
      if (std::string local = local_defaults(sql); local != sql) changed.emplace_back(name, std::move(local));
    if (!changed.empty()) {
      const GateSettler settle{*this};
      enter_gate();
      exec_plain("BEGIN IMMEDIATE");  // a busy file is tried again at the next start
      try {
        const json version = run("PRAGMA schema_version", {}).rows.at(0).front();
        exec_plain("PRAGMA writable_schema=ON");
        for (const auto& [name, sql] : changed)
          run("UPDATE sqlite_master SET sql=%s WHERE type='table' AND name=%s", {sql, name});
        exec_plain(("PRAGMA schema_version=" + std::to_string(version.get<long long>() + 1)).c_str());
        exec_plain("PRAGMA writable_schema=OFF");
        exec_plain("COMMIT");
      } catch (...) {
        try {
          exec_plain("PRAGMA writable_schema=OFF");
          exec_plain("ROLLBACK");
        } catch (...) {
        }
      }
    }
    for (const auto& t : tables) keep_updated_at(t.first);
  }

  Result run_many(const std::string& sql, const std::vector<Args>& seq) override {
    std::string text = adapt_sql(sql);
    const GateSettler settle{*this};
    if (takes_write_lock(text)) enter_gate();
    if (is_write_statement(text) && sqlite3_get_autocommit(db_)) exec_plain("BEGIN IMMEDIATE");
    sqlite3_stmt* st = prepare(text);
    Result r;
    r.rowcount = 0;
    for (const auto& args : seq) {
      bind_all(st, args);
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      if (rc != SQLITE_DONE) fail(rc);
      r.rowcount += sqlite3_changes(db_);
    }
    r.lastrowid = sqlite3_last_insert_rowid(db_);
    return r;
  }

  void for_each(const std::string& sql, const Args& args, const std::function<void(const RowView&)>& visit) override {
    std::string text = adapt_sql(sql);
    sqlite3_stmt* st = prepare(text);
    bind_all(st, args);
    struct View final : RowView {
      sqlite3_stmt* st;
      size_t n;
      size_t size() const override { return n; }
      bool is_null(size_t i) const override { return sqlite3_column_type(st, static_cast<int>(i)) == SQLITE_NULL; }
      std::string_view text(size_t i) const override {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, static_cast<int>(i)));
        return p ? std::string_view(p, sqlite3_column_bytes(st, static_cast<int>(i))) : std::string_view();
      }
      std::string_view name(size_t i) const override { return sqlite3_column_name(st, static_cast<int>(i)); }
      json value(size_t i) const override { return column_value(st, static_cast<int>(i)); }
    } view;
    view.st = st;
    view.n = static_cast<size_t>(sqlite3_column_count(st));
    int rc;
    try {
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) visit(view);
    } catch (...) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      throw;
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) fail(rc);
  }

  void commit() override {
    if (lost_tx_) std::rethrow_exception(lost_tx_);
    if (sqlite3_get_autocommit(db_)) return;
    const GateSettler settle{*this};
    exec_plain("COMMIT");
    ++commits_;
  }
  void rollback() override {
    lost_tx_ = nullptr;
    const GateSettler settle{*this};
    if (!sqlite3_get_autocommit(db_)) exec_plain("ROLLBACK");
  }
  bool in_transaction() const override { return db_ && !sqlite3_get_autocommit(db_); }
  // Reads run in autocommit until the first write, so a writer that takes the
  // lock first reads what the writer before it committed.
  void claim(std::string_view) override {
    if (!sqlite3_get_autocommit(db_)) return;
    const GateSettler settle{*this};
    enter_gate();
    exec_plain("BEGIN IMMEDIATE");
  }
  // Outside a transaction every read sees what is committed: the data
  // version moves with the commits of other connections, the change count
  // with this one's own writes (what kept results rest on: api/db/kept.hpp).
  std::optional<std::string> unchanged_mark() override {
    if (!db_ || !sqlite3_get_autocommit(db_)) return std::nullopt;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    const bool read = sqlite3_step(st) == SQLITE_ROW;
    const sqlite3_int64 version = read ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    if (!read) return std::nullopt;
    return std::to_string(serial_) + ":" + std::to_string(version) + ":" + std::to_string(sqlite3_total_changes64(db_));
  }
  bool reusable() override {
    if (!db_) return false;
    lost_tx_ = nullptr;
    const GateSettler settle{*this};
    if (!sqlite3_get_autocommit(db_)) exec_plain("ROLLBACK");
    return sqlite3_get_autocommit(db_) != 0;
  }

 private:
  // Waits this process's turn for the write lock, one busy time-out at
  // most (and not past the unit of work's deadline); held while the
  // connection holds the lock.
  void enter_gate() {
    if (in_gate_) return;
    Clock::time_point until = Clock::now() + busy_timeout_;
    if (const auto deadline = unit_deadline(); deadline && *deadline < until) until = *deadline;
    if (!gate_->enter(until)) {
      Busy e("database is locked");
      e.code = SQLITE_BUSY;
      if (!sqlite3_get_autocommit(db_)) lost_tx_ = std::make_exception_ptr(e);
      throw e;
    }
    in_gate_ = true;
  }
  // Hands the turn on once this connection holds no write lock (its
  // transaction committed, rolled back or ended by a failure, or a write
  // that failed before it took the lock).
  void settle_gate() noexcept {
    if (in_gate_ && (!db_ || sqlite3_txn_state(db_, nullptr) != SQLITE_TXN_WRITE)) {
      in_gate_ = false;
      gate_->leave();
    }
  }
  struct GateSettler {
    SqliteConnection& c;
    ~GateSettler() {
      c.settle_gate();
      c.checkpoint_if_due();
    }
  };

  // The pages in the log after a commit of this connection: handed to the
  // file's checkpoint thread, else checkpointed here once the turn is passed on.
  static int on_wal(void* self, sqlite3*, const char*, int pages) {
    auto& c = *static_cast<SqliteConnection*>(self);
    c.wal_pages_ = c.gate_->log_grew(pages) ? 0 : pages;
    return SQLITE_OK;
  }
  // A passive checkpoint, once no transaction is open; a busy log is left
  // for the next commit.
  void checkpoint_if_due() noexcept {
    if (wal_pages_ < WriterGate::kCheckpointPages || in_gate_ || !db_ || !sqlite3_get_autocommit(db_)) return;
    wal_pages_ = 0;
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  // Another process holds the write lock: short sleeps until it is free or
  // the busy time-out, or the unit of work's deadline, has passed.
  static int on_busy(void* self, int count) {
    auto& c = *static_cast<SqliteConnection*>(self);
    const auto now = Clock::now();
    if (count == 0) c.busy_since_ = now;
    Clock::time_point until = c.busy_since_ + c.busy_timeout_;
    if (const auto deadline = unit_deadline(); deadline && *deadline < until) until = *deadline;
    if (now >= until) return 0;
    const auto step = std::chrono::milliseconds(count < 3 ? 1 << count : 5);
    std::this_thread::sleep_for(std::min<Clock::duration>(step, until - now));
    return 1;
  }

  // Makes or renews the table's updated_at trigger for its columns now;
  // failures are passed over (the stamp then stays as the update left it).
  void keep_updated_at(const std::string& table) {
    try {
      std::vector<std::string> columns;
      std::string updated_default;
      for (const Row& r : run("SELECT name, dflt_value FROM pragma_table_info(%s)", {table}).rows) {
        columns.push_back(text_of(r, "name"));
        if (columns.back() == "updated_at") updated_default = text_of(r, "dflt_value");
      }
      const auto want = updated_at_trigger(table, columns, updated_default);
      const std::string name = table + "_updated_at";
      const Result have = run("SELECT sql FROM sqlite_master WHERE type='trigger' AND name=%s", {name});
      if (have.rows.empty() ? !want : want && text_of(have.rows.front(), "sql") == *want) return;
      const bool own_tx = sqlite3_get_autocommit(db_) != 0;
      const GateSettler settle{*this};
      if (own_tx) {
        enter_gate();
        exec_plain("BEGIN IMMEDIATE");
      }
      try {
        exec_plain(("DROP TRIGGER IF EXISTS \"" + name + "\"").c_str());
        if (want) exec_plain(want->c_str());
        if (own_tx) exec_plain("COMMIT");
      } catch (...) {
        if (own_tx) exec_plain("ROLLBACK");
        throw;
      }
    } catch (const std::exception&) {
    }
  }

  [[noreturn]] void fail(int rc) { raise(db_, rc, &lost_tx_); }

  void exec_plain(const char* sql) {
    char* errmsg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &errmsg);
    if (rc != SQLITE_OK) {
      sqlite3_free(errmsg);
      fail(rc);
    }
  }

  sqlite3_stmt* prepare(const std::string& text) {
    auto it = cache_.find(text);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &st, &tail);
    if (rc != SQLITE_OK) fail(rc);
    if (!st) throw Error("empty statement");
    if (tail) {
      for (const char* p = tail; *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
          sqlite3_finalize(st);
          throw Error("You can only execute one statement at a time.");
        }
    }
    // Bounded by count and by memory: statements with long IN lists are
    // large, and their texts rarely repeat.
    const size_t used = static_cast<size_t>(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_MEMUSED, 0));
    if (cache_.size() >= 128 || cache_bytes_ + used > kCacheBytes) {
      for (auto& [k, s] : cache_) sqlite3_finalize(s);
      cache_.clear();
      cache_bytes_ = 0;
    }
    cache_.emplace(text, st);
    cache_bytes_ += used;
    return st;
  }

  // Texts and blobs are bound in place, uncopied: every caller steps the
  // statement while args lives and clears its bindings before returning.
  void bind_all(sqlite3_stmt* st, const Args& args) {
    int n = sqlite3_bind_parameter_count(st);
    if (static_cast<int>(args.size()) != n) {
      throw Error("Incorrect number of bindings supplied. The current statement uses " + std::to_string(n) + ", and there are " +
                  std::to_string(args.size()) + " supplied.");
    }
    for (int i = 0; i < n; ++i) {
      const json& v = args[i];
      int idx = i + 1, rc = SQLITE_OK;
      switch (v.type()) {
        case json::value_t::null: rc = sqlite3_bind_null(st, idx); break;
        case json::value_t::boolean: rc = sqlite3_bind_int64(st, idx, v.get<bool>() ? 1 : 0); break;
        case json::value_t::number_integer: rc = sqlite3_bind_int64(st, idx, v.get<int64_t>()); break;
        case json::value_t::number_unsigned: rc = sqlite3_bind_int64(st, idx, static_cast<int64_t>(v.get<uint64_t>())); break;
        case json::value_t::number_float: rc = sqlite3_bind_double(st, idx, v.get<double>()); break;
        case json::value_t::string: {
          const auto& s = v.get_ref<const std::string&>();
          rc = sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
          break;
        }
        case json::value_t::binary: {
          const auto& b = v.get_binary();
          rc = sqlite3_bind_blob(st, idx, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
          break;
        }
        default: {
          std::string s = v.dump();
          rc = sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
      }
      if (rc != SQLITE_OK) fail(rc);
    }
  }

  static json column_value(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(st, i));
      case SQLITE_FLOAT: return sqlite3_column_double(st, i);
      case SQLITE_TEXT: {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        return std::string(p, sqlite3_column_bytes(st, i));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
        return json::binary(std::vector<uint8_t>(p, p + sqlite3_column_bytes(st, i)));
      }
      default: return nullptr;
    }
  }

  static Row read_row(sqlite3_stmt* st, const std::vector<std::string>& cols, bool distinct) {
    Row row = empty_row(cols.size());
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) put_column(row, cols[i], column_value(st, i), distinct);
    return row;
  }

  void close_all() {
    for (auto& [k, s] : cache_) sqlite3_finalize(s);
    cache_.clear();
    cache_bytes_ = 0;
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  std::string path_;
  std::chrono::milliseconds busy_timeout_;
  Clock::time_point busy_since_;
  std::shared_ptr<WriterGate> gate_;
  bool in_gate_ = false;  // this connection's turn at the gate
  int wal_pages_ = 0;
  sqlite3* db_ = nullptr;
  const unsigned long long serial_ = next_serial();
  static constexpr size_t kCacheBytes = 2u << 20;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  size_t cache_bytes_ = 0;
};

}  // namespace

std::unique_ptr<Connection> connect_sqlite(const std::string& path, std::chrono::milliseconds busy_timeout) {
  return std::make_unique<SqliteConnection>(path, busy_timeout);
}

void keep_local_stamps(Connection& c) {
  if (auto* s = dynamic_cast<SqliteConnection*>(&c)) s->keep_local_stamps();
}

void apply_sqlite_library_settings() {
  // Savepoint journals stay in memory up to 120 KiB (before the library's
  // first use; later calls are refused and change nothing): a unit of work
  // with a savepoint a row would otherwise write each row's pages to a
  // temporary file. Past it the journal goes to its file in one write,
  // whose size the library's unix file layer masks to its low 17 bits: at
  // 128 KiB or more that write comes up short and the statement fails with
  // SQLITE_FULL, however much room the disk has.
  static const int journal_spill = sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 120 << 10);
  (void)journal_spill;
}

}  // namespace velso::db
