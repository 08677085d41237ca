// SQLite connection: rewrites each statement with adapt_sql, binds %s
// arguments positionally, opens a transaction before the first write and
// maps constraint and type failures onto err::IntegrityError / DataError.
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <unordered_map>

#include "api/db/adapt_sql.hpp"
#include "api/db/db.hpp"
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

[[noreturn]] void raise(sqlite3* db, int rc) {
  std::string msg = sqlite3_errmsg(db);
  int primary = rc & 0xFF;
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

// LOWER and UPPER of every letter MySQL folds (SQLite's own fold ASCII
// only), and MySQL's binary collation name, so that one statement text
// searches alike on both databases (db::contains_sql).
void fold_case(sqlite3_context* ctx, int, sqlite3_value** argv, bool upper) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!p) return sqlite3_result_null(ctx);
  std::string_view in(p, static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  std::string out = upper ? text::to_upper(in) : text::to_lower(in);
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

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
  sqlite3_create_collation_v2(db, "utf8mb4_bin", SQLITE_UTF8, nullptr, binary_order, nullptr);
}

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(const std::string& path) : path_(path) {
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
    sqlite3_busy_timeout(db_, 30000);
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
  }

  Dialect dialect() const override { return Dialect::sqlite; }

  Result run(const std::string& sql, const Args& args) override {
    std::string text = adapt_sql(sql);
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
      raise(db_, rc);
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    r.lastrowid = sqlite3_last_insert_rowid(db_);
    r.rowcount = ncol > 0 && !is_write_statement(text) ? -1 : sqlite3_changes(db_);
    return r;
  }

  Result run_many(const std::string& sql, const std::vector<Args>& seq) override {
    std::string text = adapt_sql(sql);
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
      if (rc != SQLITE_DONE) raise(db_, rc);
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
    if (rc != SQLITE_DONE) raise(db_, rc);
  }

  void commit() override {
    if (!sqlite3_get_autocommit(db_)) exec_plain("COMMIT");
  }
  void rollback() override {
    if (!sqlite3_get_autocommit(db_)) exec_plain("ROLLBACK");
  }
  bool in_transaction() const override { return db_ && !sqlite3_get_autocommit(db_); }
  bool reusable() override {
    if (!db_) return false;
    if (!sqlite3_get_autocommit(db_)) exec_plain("ROLLBACK");
    return sqlite3_get_autocommit(db_) != 0;
  }

 private:
  void exec_plain(const char* sql) {
    char* errmsg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &errmsg);
    if (rc != SQLITE_OK) {
      sqlite3_free(errmsg);
      raise(db_, rc);
    }
  }

  sqlite3_stmt* prepare(const std::string& text) {
    auto it = cache_.find(text);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &st, &tail);
    if (rc != SQLITE_OK) raise(db_, rc);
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
          rc = sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
          break;
        }
        case json::value_t::binary: {
          const auto& b = v.get_binary();
          rc = sqlite3_bind_blob(st, idx, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
          break;
        }
        default: {
          std::string s = v.dump();
          rc = sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
      }
      if (rc != SQLITE_OK) raise(db_, rc);
    }
  }

  static bool distinct_names(const std::vector<std::string>& cols) {
    for (size_t i = 1; i < cols.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (cols[i] == cols[j]) return false;
    return true;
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

  // distinct: no column name repeats, so columns are appended without a
  // look-up; else a later column of a name replaces the earlier one.
  static Row read_row(sqlite3_stmt* st, const std::vector<std::string>& cols, bool distinct) {
    Row row = json::object();
    auto& obj = row.get_ref<json::object_t&>();
    obj.reserve(std::bit_ceil(cols.size()));  // the room one-by-one appends end with, at once
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
      if (distinct) obj.emplace_back(cols[i], column_value(st, i));
      else row[cols[i]] = column_value(st, i);
    }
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
  sqlite3* db_ = nullptr;
  static constexpr size_t kCacheBytes = 2u << 20;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  size_t cache_bytes_ = 0;
};

}  // namespace

std::unique_ptr<Connection> connect_sqlite(const std::string& path) { return std::make_unique<SqliteConnection>(path); }

}  // namespace velso::db
