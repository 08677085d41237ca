// MySQL/MariaDB connection over the C client's prepared statements: %s
// becomes ?, arguments are bound, never formatted into the text. Each
// connection keeps its most recently used row inserts prepared, so that an
// insert run again is one round trip. A unit of work is one transaction
// (autocommit off). DATE values come back as 'YYYY-MM-DD', DATETIME in ISO
// form, DECIMAL as numbers. The session keeps this machine's local time, so
// that the server's stamps agree with the program's own.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "api/db/change_marks.hpp"
#include "api/db/db.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::db {
namespace {

std::once_flag g_lib_once;

bool is_integrity(unsigned e) {
  switch (e) {
    case 1022: case 1048: case 1052: case 1062: case 1169: case 1216: case 1217:
    case 1451: case 1452: case 1557: case 1586: case 4025:
      return true;
  }
  return false;
}

bool is_data(unsigned e) {
  switch (e) {
    case 1263: case 1264: case 1265: case 1292: case 1366: case 1367: case 1406:
    case 1411: case 1441: case 1171: case 1690:
      return true;
  }
  return false;
}

// The session is gone: its link was lost, or the server ended it.
bool is_lost_link(unsigned e) {
  return e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST || e == CR_SERVER_LOST_EXTENDED ||
         e == ER_CONNECTION_KILLED || e == ER_SERVER_SHUTDOWN;
}

// No session could be had: the server is down or restarting, or has no
// room for another session.
bool is_unreachable(unsigned e) {
  return e == CR_CONNECTION_ERROR || e == CR_CONN_HOST_ERROR || e == CR_SERVER_HANDSHAKE_ERR || e == ER_CON_COUNT_ERROR;
}

// A table made or changed after the transaction's snapshot (1412) and a
// statement killed on the server (1317) ask, as a deadlock does, for the
// transaction to be run again; so does a session that was lost or could not
// be had (a restart of the server), on a new session.
bool is_busy(unsigned e) {
  return e == ER_LOCK_DEADLOCK || e == ER_LOCK_WAIT_TIMEOUT || e == ER_TABLE_DEF_CHANGED || e == ER_QUERY_INTERRUPTED ||
         is_lost_link(e) || is_unreachable(e);
}

// A link found lost by the first statement of a unit of work: the statement
// is run once more on a new session (nothing of the unit was done yet).
bool reruns_on_new_session(int e) {
  return e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST || e == CR_SERVER_LOST_EXTENDED;
}

[[noreturn]] void raise_code(unsigned code, const std::string& msg) {
  if (is_busy(code)) {
    Busy e(msg);
    e.code = static_cast<int>(code);
    throw e;
  }
  if (is_integrity(code)) {
    err::IntegrityError e(msg);
    e.code = static_cast<int>(code);
    throw e;
  }
  if (is_data(code)) {
    err::DataError e(msg);
    e.code = static_cast<int>(code);
    throw e;
  }
  Error e(msg);
  e.code = static_cast<int>(code);
  throw e;
}

// %s placeholders become ?; "%%" stays as it is. count: how many there are.
std::string placeholders(const std::string& sql, size_t* count = nullptr) {
  std::string out;
  out.reserve(sql.size());
  size_t n = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '%' && i + 1 < sql.size() && sql[i + 1] == 's') {
      out += '?';
      ++i;
      ++n;
    } else {
      out += sql[i];
    }
  }
  if (count) *count = n;
  return out;
}

bool is_integer(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool is_real(enum_field_types t) {
  return t == MYSQL_TYPE_DECIMAL || t == MYSQL_TYPE_NEWDECIMAL || t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE;
}

// The session setting for this machine's offset from UTC now, as in
// "time_zone='+08:00'".
std::string local_time_zone() {
  const int minutes = clock::utc_offset_minutes(std::time(nullptr));
  const int a = minutes < 0 ? -minutes : minutes;
  char buf[32];
  std::snprintf(buf, sizeof buf, "time_zone='%c%02d:%02d'", minutes < 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

bool is_zero_date(std::string_view s) { return s.substr(0, 10) == "0000-00-00"; }

// A DATETIME or TIMESTAMP in ISO form: 'T' between date and time, an
// all-zero fraction dropped (ISO output of whole seconds has none).
void iso_datetime(std::string& s) {
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  auto dot = s.find('.');
  if (dot != std::string::npos && s.find_first_not_of('0', dot + 1) == std::string::npos) s.resize(dot);
}

// The statement's first keyword in capitals ("" for none).
std::string first_word(std::string_view sql) {
  std::string word;
  size_t i = sql.find_first_not_of(" \t\r\n(");
  if (i == std::string_view::npos) return word;
  for (; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i)
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
  return word;
}

// True when a statement leaves the session as it found it: plain row
// statements without user variables or named locks, SHOW, the savepoints of
// the transaction and a row statement under SET STATEMENT ... FOR (its
// settings last for that statement only). Anything else (SET, DDL,
// temporary tables) makes the connection reset before its next use.
bool keeps_session(std::string_view sql, const std::string& upper) {
  std::string word = first_word(sql);
  if (word.empty()) return true;
  if (word == "SHOW" || word == "SAVEPOINT" || word == "RELEASE") return true;
  if (word == "ROLLBACK") return upper.find("SAVEPOINT") != std::string::npos;
  if (word == "SET") {
    // SET STATEMENT a=b[, c=d] FOR statement: judged by the statement.
    const size_t stmt = upper.find("STATEMENT");
    const size_t for_at = upper.find(" FOR ");
    if (stmt == std::string::npos || for_at == std::string::npos || upper.find_first_not_of(" \t\r\n", 3) != stmt)
      return false;
    word = first_word(std::string_view(upper).substr(for_at + 5));
  }
  if (word != "SELECT" && word != "INSERT" && word != "UPDATE" && word != "DELETE" && word != "REPLACE" &&
      word != "WITH")
    return false;
  if (sql.find('@') != std::string_view::npos) return false;
  return upper.find("GET_LOCK") == std::string::npos && upper.find("TEMPORARY") == std::string::npos;
}

// True for an INSERT or REPLACE of values: a statement without a plan, kept
// prepared for its next run. A statement with a plan is prepared anew for
// each run: MariaDB plans a prepared statement run again with less than it
// knew at its first run (a join was seen to walk a filter of every living
// household for each run, three times the cost), and has given wrong rows
// on a second run of a NOT EXISTS.
bool kept_prepared(std::string_view sql) {
  const std::string word = first_word(sql);
  if (word != "INSERT" && word != "REPLACE") return false;
  const std::string upper = text::to_upper_ascii(sql);
  return upper.find("SELECT") == std::string::npos;
}

// A SELECT whose arguments are all integers, null or true/false as one text with the
// numbers written in, and any statement without arguments as its text: one
// round trip, and no prepared statement kept for each id a text names.
// Texts and reals are always bound. Nothing when the statement does not
// qualify or its placeholders do not match the arguments.
std::optional<std::string> with_integers(const std::string& sql, const Args& args) {
  const std::string word = first_word(sql);
  if (!args.empty() && word != "SELECT" && word != "WITH") return std::nullopt;
  for (const json& v : args)
    if (!v.is_null() && !v.is_boolean() && !v.is_number_integer()) return std::nullopt;
  std::string out;
  out.reserve(sql.size() + 8 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '%' || i + 1 >= sql.size() || sql[i + 1] != 's') {
      out += sql[i];
      continue;
    }
    if (next == args.size()) return std::nullopt;
    const json& v = args[next++];
    if (v.is_null())
      out += "NULL";
    else if (v.is_boolean())
      out += v.get<bool>() ? '1' : '0';
    else if (v.is_number_unsigned())
      out += std::to_string(v.get<uint64_t>());
    else if (const int64_t n = v.get<int64_t>(); n < 0)
      out += "(" + std::to_string(n) + ")";
    else
      out += std::to_string(n);
    ++i;
  }
  if (next != args.size()) return std::nullopt;
  return out;
}

int64_t integer_value(const MYSQL_FIELD& f, const std::string& s) {
  if (f.flags & UNSIGNED_FLAG) return static_cast<int64_t>(std::strtoull(s.c_str(), nullptr, 10));
  return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
}

int64_t bit_value(std::string_view s) {
  int64_t v = 0;
  for (unsigned char c : s) v = (v << 8) | c;
  return v;
}

json convert(const MYSQL_FIELD& f, const char* data, unsigned long len) {
  std::string s(data, len);
  if (is_integer(f.type)) return integer_value(f, s);
  if (is_real(f.type)) return std::strtod(s.c_str(), nullptr);
  switch (f.type) {
    case MYSQL_TYPE_BIT:
      return bit_value(s);
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE:
      if (is_zero_date(s)) return nullptr;
      return s.substr(0, 10);
    case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP:
      if (is_zero_date(s)) return nullptr;
      iso_datetime(s);
      return s;
    case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB: case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_STRING: case MYSQL_TYPE_VARCHAR:
      if (f.charsetnr == 63) return json::binary(std::vector<uint8_t>(s.begin(), s.end()));
      return s;
    default:
      return s;
  }
}

// The text a column of a streamed row shows: the text form of convert()'s
// value (numbers as JSON writes them, dates as above), or nothing for a
// null one. Blobs show their bytes. The view points into the fetched value
// or into scratch.
std::optional<std::string_view> text_form(const MYSQL_FIELD& f, std::string_view raw, std::string& scratch) {
  if (is_integer(f.type)) {
    // Unsigned values beyond the signed range read as convert() wraps them.
    if (!(f.flags & UNSIGNED_FLAG) || raw.size() < 19) return raw;
    scratch = std::to_string(integer_value(f, std::string(raw)));
    return scratch;
  }
  if (is_real(f.type)) {
    scratch = json(std::strtod(std::string(raw).c_str(), nullptr)).dump();
    return scratch;
  }
  switch (f.type) {
    case MYSQL_TYPE_BIT:
      scratch = std::to_string(bit_value(raw));
      return scratch;
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE:
      if (is_zero_date(raw)) return std::nullopt;
      return raw.substr(0, 10);
    case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP:
      if (is_zero_date(raw)) return std::nullopt;
      scratch.assign(raw);
      iso_datetime(scratch);
      return scratch;
    default:
      return raw;
  }
}

// A date or a date and time of whole seconds: fetched as MYSQL_TIME and
// written here in the text the client library gives (it would format each
// value with sprintf, the bulk of a long streamed read).
bool is_whole_datetime(const MYSQL_FIELD& f) {
  return (f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_DATETIME || f.type == MYSQL_TYPE_TIMESTAMP) &&
         f.decimals == 0;
}

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" into out (20 bytes); the length.
size_t datetime_text(const MYSQL_TIME& t, bool with_time, char* out) {
  auto put = [&out](unsigned v, int width) {
    for (int k = width - 1; k >= 0; --k, v /= 10) out[k] = static_cast<char>('0' + v % 10);
    out += width;
  };
  char* const start = out;
  put(std::min(t.year, 9999u), 4);
  *out++ = '-';
  put(std::min(t.month, 99u), 2);
  *out++ = '-';
  put(std::min(t.day, 99u), 2);
  if (with_time) {
    *out++ = ' ';
    put(std::min(t.hour, 99u), 2);
    *out++ = ':';
    put(std::min(t.minute, 99u), 2);
    *out++ = ':';
    put(std::min(t.second, 99u), 2);
  }
  return static_cast<size_t>(out - start);
}

// The bound result buffers of a statement: one per column, sized from the
// column's declared length; a longer value is fetched again whole.
class ResultBuffers {
 public:
  ResultBuffers(MYSQL_STMT* st, MYSQL_RES* meta, size_t max_initial)
      : st_(st), n_(mysql_num_fields(meta)), fields_(mysql_fetch_fields(meta)) {
    binds_.assign(n_, MYSQL_BIND{});
    bufs_.resize(n_);
    big_.resize(n_);
    lens_.assign(n_, 0);
    nulls_.assign(n_, 0);
    errs_.assign(n_, 0);
    times_.assign(n_, MYSQL_TIME{});
    for (size_t i = 0; i < n_; ++i) {
      const size_t want = std::max<size_t>(fields_[i].max_length, std::min<size_t>(fields_[i].length, max_initial));
      bufs_[i].resize(std::max<size_t>(want, 64) + 1);
      binds_[i].length = &lens_[i];
      binds_[i].is_null = &nulls_[i];
      binds_[i].error = &errs_[i];
      if (is_whole_datetime(fields_[i])) {
        binds_[i].buffer_type = MYSQL_TYPE_DATETIME;
        binds_[i].buffer = &times_[i];
        binds_[i].buffer_length = sizeof(MYSQL_TIME);
        continue;
      }
      binds_[i].buffer_type = MYSQL_TYPE_STRING;
      binds_[i].buffer = bufs_[i].data();
      binds_[i].buffer_length = bufs_[i].size();
    }
  }
  bool bind() { return mysql_stmt_bind_result(st_, binds_.data()) == 0; }
  size_t size() const { return n_; }
  const MYSQL_FIELD& field(size_t i) const { return fields_[i]; }
  bool is_null(size_t i) const { return nulls_[i] != 0; }
  // The fetched value of column i; false when it cannot be fetched whole.
  bool value(size_t i, std::string_view& out) {
    if (binds_[i].buffer_type == MYSQL_TYPE_DATETIME) {
      out = std::string_view(bufs_[i].data(), datetime_text(times_[i], fields_[i].type != MYSQL_TYPE_DATE, bufs_[i].data()));
      return true;
    }
    if (lens_[i] <= binds_[i].buffer_length) {
      out = std::string_view(bufs_[i].data(), lens_[i]);
      return true;
    }
    big_[i].resize(lens_[i] + 1);
    MYSQL_BIND one{};
    unsigned long len2 = 0;
    one.buffer_type = MYSQL_TYPE_STRING;
    one.buffer = big_[i].data();
    one.buffer_length = big_[i].size();
    one.length = &len2;
    if (mysql_stmt_fetch_column(st_, &one, static_cast<unsigned>(i), 0) != 0) return false;
    out = std::string_view(big_[i].data(), std::min<unsigned long>(len2, lens_[i]));
    return true;
  }

 private:
  MYSQL_STMT* st_;
  size_t n_;
  MYSQL_FIELD* fields_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::vector<char>> bufs_, big_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_, errs_;
  std::vector<MYSQL_TIME> times_;
};

// A streamed row: each column's text form, taken once per fetch.
class StreamedRow final : public RowView {
 public:
  explicit StreamedRow(ResultBuffers& b) : b_(b), texts_(b.size()), raws_(b.size()), scratch_(b.size()) {}
  // False when a value cannot be fetched.
  bool take() {
    for (size_t i = 0; i < b_.size(); ++i) {
      std::string_view& raw = raws_[i];
      if (b_.is_null(i)) {
        texts_[i].reset();
        continue;
      }
      if (!b_.value(i, raw)) return false;
      texts_[i] = text_form(b_.field(i), raw, scratch_[i]);
    }
    return true;
  }
  size_t size() const override { return texts_.size(); }
  bool is_null(size_t i) const override { return !texts_[i]; }
  std::string_view text(size_t i) const override { return texts_[i].value_or(std::string_view()); }
  std::string_view name(size_t i) const override { return b_.field(i).name; }
  json value(size_t i) const override {
    return b_.is_null(i) ? json(nullptr) : convert(b_.field(i), raws_[i].data(), raws_[i].size());
  }

 private:
  ResultBuffers& b_;
  std::vector<std::optional<std::string_view>> texts_;
  std::vector<std::string_view> raws_;  // the fetched values
  std::vector<std::string> scratch_;
};

class MysqlConnection final : public Connection {
 public:
  explicit MysqlConnection(const MysqlSettings& s) : settings_(s) {
    std::call_once(g_lib_once, [] { mysql_library_init(0, nullptr, nullptr); });
    mysql_thread_init();
    server_ = s.unix_socket.empty() ? s.host + ":" + std::to_string(s.port) : s.unix_socket;
    database_ = s.database;
    open_session();
  }
  ~MysqlConnection() override { close_session(); }

  Dialect dialect() const override { return Dialect::mysql; }

  Result run(const std::string& sql, const Args& args) override {
    need_session();
    return first_run([&] { return run_once(sql, args); });
  }

  // Rows are read from the server as they are visited, never stored: the
  // connection serves nothing else until the last one.
  void for_each(const std::string& sql, const Args& args, const std::function<void(const RowView&)>& visit) override {
    need_session();
    bool visited = false;
    first_run(
        [&] {
          stream_once(sql, args, [&](const RowView& row) {
            visited = true;
            visit(row);
          });
        },
        &visited);
  }

 private:
  Result run_once(const std::string& sql, const Args& args) {
    if (auto inlined = with_integers(sql, args)) {
      note_session(*inlined);
      return run_text(*inlined);
    }
    Prepared p(*this, sql);
    p.execute(args);
    MYSQL_STMT* st = p.st();
    Result r;
    MYSQL_RES* meta = result_metadata(st);
    if (meta) {
      std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> meta_guard(meta, mysql_free_result);
      fetch_rows(st, meta, r);
    } else {
      r.rowcount = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    }
    r.lastrowid = static_cast<int64_t>(mysql_stmt_insert_id(st));
    return r;
  }

  void stream_once(const std::string& sql, const Args& args, const std::function<void(const RowView&)>& visit) {
    Prepared p(*this, sql);
    p.execute(args);
    MYSQL_STMT* st = p.st();
    MYSQL_RES* meta = result_metadata(st);
    if (!meta) return;
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> meta_guard(meta, mysql_free_result);
    ResultBuffers bufs(st, meta, kStreamedColumnBytes);
    if (!bufs.bind()) fail_stmt(st);
    StreamedRow row(bufs);
    try {
      for (;;) {
        int rc = mysql_stmt_fetch(st);
        // The end of the rows, never a failure taken for it.
        if (rc == MYSQL_NO_DATA && mysql_stmt_errno(st) == 0) break;
        if (rc == 1 || rc == MYSQL_NO_DATA || !row.take()) fail_stmt(st, true);
        visit(row);
      }
    } catch (...) {
      mysql_stmt_free_result(st);  // the rest of the rows are skipped while the buffers still stand
      throw;
    }
  }

  // The result's columns, or null for a statement without a result; a
  // result that failed is never taken for none.
  MYSQL_RES* result_metadata(MYSQL_STMT* st) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta && (mysql_stmt_field_count(st) != 0 || mysql_stmt_errno(st) != 0)) fail_stmt(st, true);
    return meta;
  }

  // Runs f, a statement; when it is the first of its unit of work and finds
  // the link lost (a session the server closed while it lay idle), the
  // session is opened anew and f runs once more. Not when f already handed
  // rows to a visitor (*visited).
  template <class F>
  auto first_run(F&& f, const bool* visited = nullptr) -> decltype(f()) {
    if (!fresh_) return f();
    fresh_ = false;
    try {
      return f();
    } catch (const Error& e) {
      if (!reruns_on_new_session(e.code) || (visited && *visited)) throw;
    }
    const bool claimed = claimed_;  // a claim() under way stays the unit's first statement
    close_session();
    try {
      open_session();
    } catch (...) {
      // Never used again: what the unit did before cannot be committed.
      lost_ = true;
      lost_tx_ = std::current_exception();
      throw;
    }
    fresh_ = false;
    claimed_ = claimed;
    drop_mark();  // it was read in the lost session's snapshot
    return f();
  }

 public:
  Result run_many(const std::string& sql, const std::vector<Args>& seq) override {
    Result total;
    total.rowcount = 0;
    for (const auto& a : seq) {
      Result r = run(sql, a);
      if (r.rowcount > 0) total.rowcount += r.rowcount;
      total.lastrowid = r.lastrowid;
    }
    return total;
  }

  void commit() override {
    if (lost_tx_) std::rethrow_exception(lost_tx_);
    need_session();
    move_marks();
    if (!wrote_ && !claimed_ && !locked_) {
      // A transaction of plain reads, which holds no lock: its end is sent
      // now and its reply read at the connection's next use (settled()).
      if (mysql_send_query(my_, "COMMIT", 6) != 0) fail_conn();
      ending_ = true;
      open_tx_ = false;
      end_marks();
      return;
    }
    if (mysql_commit(my_) != 0) {
      // Whether the commit of a unit that wrote took cannot be told (the
      // link may have gone after the server committed): it is not run again.
      if (open_tx_ && wrote_) ++commits_;
      fail_conn();
    }
    if (open_tx_ && wrote_) ++commits_;  // a unit that committed only reads may still run again
    open_tx_ = false;
    claimed_ = false;
    end_marks();
  }
  void rollback() override {
    if (my_ && !lost_ && settled() && mysql_rollback(my_) != 0) session_changed_ = true;
    open_tx_ = false;
    claimed_ = false;
    lost_tx_ = nullptr;
    end_marks();
  }
  bool in_transaction() const override { return open_tx_; }

  // The database's change counters, read as the unit's first statement:
  // the read starts the unit's snapshot, and every writer moves the
  // counters of its tables in the transaction that writes them
  // (api/db/kept.hpp). None once the unit has written, and none when a
  // statement ran before. Read once: asked again, the unit has the same.
  std::optional<std::string> unchanged_mark() override {
    if (!my_ || wrote_) return std::nullopt;
    if (open_tx_ || marked_) return unit_mark_;
    static const char kCounters[] = "SELECT name, SUM(n) AS n FROM change_marks GROUP BY name";
    if (!settled()) return std::nullopt;
    marked_ = true;
    unit_mark_.reset();
    counters_.clear();
    if (mysql_real_query(my_, kCounters, sizeof kCounters - 1) != 0) {
      note_failure(mysql_errno(my_));
      return std::nullopt;
    }
    open_tx_ = mark_only_ = true;
    MYSQL_RES* res = mysql_store_result(my_);
    if (!res) {
      note_failure(mysql_errno(my_));
      return std::nullopt;
    }
    std::string mark = "mysql:" + server_ + "/" + database_ + ":";
    bool whole = mysql_num_fields(res) == 2;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (!row[0] || !row[1]) continue;
      counters_[text::to_lower_ascii(row[0])] = row[1];
      mark += std::string(row[0]) + "=" + row[1] + ";";
    }
    if (mysql_errno(my_) != 0) {
      note_failure(mysql_errno(my_));
      whole = false;
    }
    mysql_free_result(res);
    if (!whole) {
      counters_.clear();
      return std::nullopt;
    }
    unit_mark_ = mark;
    return unit_mark_;
  }

  // The unit's mark with only the counters of the tables the text names
  // (and the one every change moves).
  std::optional<std::string> mark_of(std::string_view text) override {
    if (!unchanged_mark()) return std::nullopt;
    std::string mark = "mysql:" + server_ + "/" + database_ + ":";
    auto add = [&](const std::string& name) {
      auto it = counters_.find(name);
      if (it != counters_.end()) mark += name + "=" + it->second + ";";
    };
    add(std::string(kEveryTable));
    for (const std::string& w : words_of(text)) add(w);
    return mark;
  }

  // named_words of a text, kept for the texts this connection names again.
  const std::vector<std::string>& words_of(std::string_view text) {
    auto it = named_.find(text);
    if (it != named_.end()) return it->second;
    if (named_.size() >= kNamedTexts) named_.clear();
    return named_.emplace(std::string(text), named_words(text)).first->second;
  }

  bool has_mark() const override { return marked_ && unit_mark_.has_value() && !wrote_; }

  // The reads so far leave the unit free to claim, as the mark's read alone does.
  void reads_handed_on() override {
    if (open_tx_ && !wrote_) mark_only_ = true;
  }

  // The guard row is made the first time its name is claimed; a writer that
  // made it at the same moment holds it until its unit ends.
  void claim(std::string_view name) override {
    if (open_tx_ && mark_only_) {
      // The mark's snapshot would hide what the writers before the claim wrote.
      if (mysql_rollback(my_) != 0) fail_conn();
      open_tx_ = false;
      drop_mark();
    }
    if (open_tx_ && !claimed_) throw std::logic_error("claim(" + std::string(name) + ") after the unit's first statement");
    need_session();
    claimed_ = true;
    static const std::string kLock = "SELECT name FROM write_guards WHERE name=%s FOR UPDATE";
    const Args args{std::string(name)};
    if (!run(kLock, args).rows.empty()) return;
    run("INSERT IGNORE INTO write_guards (name) VALUES (%s)", args);
    run(kLock, args);
  }

  bool reusable() override {
    // A session whose link was lost, or whose result failed half-way, never
    // goes back to the pool.
    if (!my_ || lost_ || drop_) return false;
    lost_tx_ = nullptr;
    // A unit of work that ran only plain row statements left nothing behind
    // but its transaction, if still open: the session is reused as it is,
    // with its kept inserts.
    if (!session_changed_) {
      if (open_tx_ && mysql_rollback(my_) == 0) {
        open_tx_ = false;
        claimed_ = false;
      }
      if (!open_tx_) {
        fresh_ = true;
        end_marks();
        return true;
      }
    }
    // Else the session starts clean: the reset also rolls back an open
    // transaction and drops the kept inserts, closed here first.
    if (!settled()) return false;
    forget_all();
    if (mysql_reset_connection(my_) != 0) return false;
    open_tx_ = false;
    claimed_ = false;
    end_marks();
    session_changed_ = false;
    if (!set_session("SET NAMES utf8mb4, autocommit=0, ")) return false;
    fresh_ = true;
    return true;
  }

  // A session idle for more than a few seconds is asked whether it is still
  // there (the server ends idle sessions, restarts, links drop); one whose
  // time zone no longer matches local time's (a change of summer time) is
  // set again.
  bool revive(std::chrono::steady_clock::duration idle) override {
    if (!my_ || lost_ || !settled()) return false;
    if (idle > kCheckAfterIdle && mysql_ping(my_) != 0) {
      lost_ = true;
      return false;
    }
    if (local_time_zone() != time_zone_ && !set_session("SET ")) return false;
    fresh_ = true;
    return true;
  }

 private:
  // A connection whose session could not be opened again is never used for
  // a statement: the unit fails as busy (and cannot commit), and the
  // connection is dropped on its return.
  void need_session() {
    if (settled()) return;
    Busy e("(" + std::to_string(CR_SERVER_GONE_ERROR) + ", \"MySQL server has gone away\")");
    e.code = CR_SERVER_GONE_ERROR;
    lost_ = true;
    lost_tx_ = std::make_exception_ptr(e);
    throw e;
  }

  void open_session() {
    my_ = mysql_init(nullptr);
    if (!my_) throw Error("mysql_init failed");
    unsigned connect_timeout = 5, rw_timeout = 30;
    unsigned local_infile = 0;
    mysql_options(my_, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_options(my_, MYSQL_OPT_READ_TIMEOUT, &rw_timeout);
    mysql_options(my_, MYSQL_OPT_WRITE_TIMEOUT, &rw_timeout);
    mysql_options(my_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(my_, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    const MysqlSettings& s = settings_;
    const char* host = s.unix_socket.empty() ? s.host.c_str() : "localhost";
    const char* sock = s.unix_socket.empty() ? nullptr : s.unix_socket.c_str();
    if (mysql_real_connect(my_, host, s.user.c_str(), s.password.c_str(), s.database.c_str(), s.port, sock,
                           CLIENT_FOUND_ROWS) &&
        mysql_autocommit(my_, 0) == 0 && set_session("SET ")) {
      open_tx_ = claimed_ = session_changed_ = lost_ = drop_ = false;
      fresh_ = true;
      lost_tx_ = nullptr;
      return;
    }
    const unsigned code = mysql_errno(my_);
    const std::string msg = mysql_error(my_);
    mysql_close(my_);
    my_ = nullptr;
    raise_code(code, "(" + std::to_string(code) + ", \"" + msg + "\")");
  }

  // Reads the reply to the end of the reads before (commit()), when still
  // unread. A session whose end failed is closed and a new one opened:
  // nothing of the unit under way has run on it. False without a session.
  bool settled() {
    if (!my_) return false;
    if (!ending_) return true;
    ending_ = false;
    if (mysql_read_query_result(my_) == 0) return true;
    close_session();
    try {
      open_session();
    } catch (const std::exception&) {
    }
    return my_ != nullptr;
  }

  void close_session() {
    if (!my_) return;
    if (ending_) {
      ending_ = false;
      mysql_read_query_result(my_);
    }
    if (open_tx_ && !lost_) mysql_rollback(my_);
    forget_all();
    mysql_close(my_);
    my_ = nullptr;
  }

  // Runs "{head}<lock waits>, time_zone='...'" for local time's offset now.
  // A lock wait (a row's, a table definition's) ends as 1205 well before the
  // read time-out would take the link.
  bool set_session(const std::string& head) {
    static const std::string kLockWaits = [] {
      const auto secs = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(kLockWaitPerRun).count());
      return "innodb_lock_wait_timeout=" + std::to_string(secs) + ", lock_wait_timeout=" + std::to_string(secs) + ", ";
    }();
    const std::string zone = local_time_zone();
    const std::string sql = head + kLockWaits + zone;
    if (mysql_real_query(my_, sql.data(), sql.size()) != 0) return false;
    time_zone_ = zone;
    return true;
  }

  // The server's refusal of a statement leaves the session as it was; a
  // failure of the client's own (a lost connection, a reply out of step)
  // leaves it to be reset, or found broken, on its return.
  // A deadlock takes the whole transaction with it, a lost link the session.
  void note_failure(unsigned code) {
    if (code == 0 || (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR))
      session_changed_ = true;
    if (is_lost_link(code)) lost_ = true;
  }
  // in_result: the failure came while a result was read (its first rows
  // may have come); the session is then closed rather than reused. Such a
  // failure, the database's being busy, an interrupted statement and a lost
  // link leave the unit unable to commit (lost_transaction).
  [[noreturn]] void raise_failure(unsigned code, const std::string& text, bool in_result = false) {
    note_failure(code);
    if (in_result) drop_ = true;
    const std::string msg = "(" + std::to_string(code) + ", \"" + text + "\")";
    const bool interrupted = code == ER_QUERY_INTERRUPTED || code == ER_STATEMENT_TIMEOUT;
    if (!(in_result || interrupted || is_busy(code) || (is_lost_link(code) && open_tx_))) raise_code(code, msg);
    try {
      raise_code(code, msg);
    } catch (...) {
      lost_tx_ = std::current_exception();
      throw;
    }
  }
  [[noreturn]] void fail_conn(bool in_result = false) { raise_failure(mysql_errno(my_), mysql_error(my_), in_result); }
  // A statement's failure; one met while its rows were streamed may be told
  // only on the connection.
  [[noreturn]] void fail_stmt(MYSQL_STMT* st, bool in_result = false) {
    if (mysql_stmt_errno(st) == 0 && mysql_errno(my_) != 0) fail_conn(in_result);
    raise_failure(mysql_stmt_errno(st), mysql_stmt_error(st), in_result);
  }

  void note_session(const std::string& text) {
    const std::string upper = text::to_upper_ascii(text);
    if (!session_changed_ && !keeps_session(text, upper)) session_changed_ = true;
    if (!wrote_) {
      const std::string word = first_word(text);
      wrote_ = word != "SELECT" && word != "WITH" && word != "SHOW";
    }
    if (!wrote_ && !locked_) {
      locked_ = upper.find("FOR UPDATE") != std::string::npos || upper.find("FOR SHARE") != std::string::npos ||
                upper.find("LOCK IN SHARE MODE") != std::string::npos || upper.find("GET_LOCK") != std::string::npos;
    }
    mark_only_ = false;
    StatementWrites w = statement_writes(text);
    counters_after_ = false;
    if (w.table.empty()) return;
    if (w.ends_transaction) {
      // The commit the statement makes before it runs takes the unit's
      // counters with it; the change it makes moves every counter after it.
      move_marks();
      counters_after_ = true;
      return;
    }
    changed_.insert(std::move(w.table));
  }

  // After a statement that ended the transaction: its change moves every
  // counter, committed at once (the statement committed all before it).
  void after_statement() {
    if (!counters_after_) return;
    counters_after_ = false;
    changed_.insert(std::string(kEveryTable));
    move_marks();
    if (mysql_commit(my_) != 0) fail_conn();
  }

  // Moves the counters of the tables the open transaction wrote, in that
  // transaction. A table's counter is the sum of its slots, each session
  // moving one slot of its own, so that writers of one table at once do
  // not wait for each other's commits; every move raises the sum. A slot
  // made anew starts at a random value, so that a table of counters made
  // again never repeats a mark of the one before. A database without the
  // table has no marks to move.
  void move_marks() {
    if (changed_.empty()) return;
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string start = std::to_string(random() >> 12);
    const std::string slot = std::to_string(mysql_thread_id(my_) % kMarkSlots);
    std::string sql = "INSERT INTO change_marks (name, slot, n) VALUES ";
    bool first = true;
    for (const std::string& name : changed_) {  // in order: writers lock the rows alike
      sql += first ? "('" : ", ('";
      sql += name + "', " + slot + ", " + start + ")";
      first = false;
    }
    sql += " ON DUPLICATE KEY UPDATE n = n + 1";
    if (mysql_real_query(my_, sql.data(), sql.size()) != 0 && mysql_errno(my_) != ER_NO_SUCH_TABLE) fail_conn();
    changed_.clear();
  }

  void drop_mark() {
    unit_mark_.reset();
    counters_.clear();
    marked_ = true;
    mark_only_ = false;
  }

  void end_marks() {
    unit_mark_.reset();
    counters_.clear();
    changed_.clear();
    marked_ = false;
    mark_only_ = false;
    counters_after_ = false;
    wrote_ = false;
    locked_ = false;
  }

  Result run_text(const std::string& text) {
    if (mysql_real_query(my_, text.data(), text.size()) != 0) fail_conn();
    open_tx_ = true;
    Result r;
    MYSQL_RES* res = mysql_store_result(my_);
    // No result is "no result set" only for a statement without columns
    // that did not fail: a read that failed after its first rows (a killed
    // query, a subquery of several rows, the link lost) is its error.
    if (!res && (mysql_field_count(my_) != 0 || mysql_errno(my_) != 0)) fail_conn(true);
    if (res) {
      unsigned n = mysql_num_fields(res);
      MYSQL_FIELD* f = mysql_fetch_fields(res);
      for (unsigned i = 0; i < n; ++i) r.columns.emplace_back(f[i].name);
      const bool distinct = distinct_names(r.columns);
      r.rows.reserve(mysql_num_rows(res));
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* lens = mysql_fetch_lengths(res);
        Row out = empty_row(n);
        for (unsigned i = 0; i < n; ++i)
          put_column(out, r.columns[i], row[i] ? convert(f[i], row[i], lens[i]) : json(nullptr), distinct);
        r.rows.push_back(std::move(out));
      }
      mysql_free_result(res);
      r.rowcount = static_cast<int64_t>(r.rows.size());
    } else {
      r.rowcount = static_cast<int64_t>(mysql_affected_rows(my_));
    }
    r.lastrowid = static_cast<int64_t>(mysql_insert_id(my_));
    after_statement();
    return r;
  }

  void bind_params(MYSQL_STMT* st, const Args& args) {
    const unsigned long n = args.size();
    if (n == 0) return;
    binds_.assign(n, MYSQL_BIND{});
    ints_.assign(n, 0);
    dbls_.assign(n, 0);
    strs_.assign(n, std::string());
    lens_.assign(n, 0);
    for (unsigned long i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds_[i];
      const json& v = args[i];
      switch (v.type()) {
        case json::value_t::null: b.buffer_type = MYSQL_TYPE_NULL; break;
        case json::value_t::boolean:
          ints_[i] = v.get<bool>() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints_[i];
          break;
        case json::value_t::number_integer:
          ints_[i] = v.get<int64_t>();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints_[i];
          break;
        case json::value_t::number_unsigned:
          ints_[i] = static_cast<long long>(v.get<uint64_t>());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.is_unsigned = 1;
          b.buffer = &ints_[i];
          break;
        case json::value_t::number_float:
          dbls_[i] = v.get<double>();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &dbls_[i];
          break;
        case json::value_t::binary: {
          const auto& bin = v.get_binary();
          strs_[i].assign(bin.begin(), bin.end());
          b.buffer_type = MYSQL_TYPE_BLOB;
          break;
        }
        case json::value_t::string:
          strs_[i] = v.get<std::string>();
          b.buffer_type = MYSQL_TYPE_STRING;
          break;
        default:
          strs_[i] = v.dump();
          b.buffer_type = MYSQL_TYPE_STRING;
      }
      if (b.buffer_type == MYSQL_TYPE_STRING || b.buffer_type == MYSQL_TYPE_BLOB) {
        b.buffer = strs_[i].data();
        b.buffer_length = strs_[i].size();
        lens_[i] = strs_[i].size();
        b.length = &lens_[i];
      }
    }
    if (mysql_stmt_bind_param(st, binds_.data()) != 0) fail_stmt(st);
  }

  void fetch_rows(MYSQL_STMT* st, MYSQL_RES* meta, Result& r) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) r.columns.emplace_back(f[i].name);
    if (mysql_stmt_store_result(st) != 0) fail_stmt(st, true);
    ResultBuffers bufs(st, meta, 0);  // stored: max_length is known
    if (!bufs.bind()) fail_stmt(st);
    const bool distinct = distinct_names(r.columns);
    r.rows.reserve(mysql_stmt_num_rows(st));
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA && mysql_stmt_errno(st) == 0) break;
      if (rc == 1 || rc == MYSQL_NO_DATA) fail_stmt(st, true);
      Row row = empty_row(n);
      for (unsigned i = 0; i < n; ++i) {
        std::string_view v;
        if (bufs.is_null(i)) {
          put_column(row, r.columns[i], nullptr, distinct);
          continue;
        }
        if (!bufs.value(i, v)) fail_stmt(st, true);
        put_column(row, r.columns[i], convert(f[i], v.data(), v.size()), distinct);
      }
      r.rows.push_back(std::move(row));
    }
    r.rowcount = static_cast<int64_t>(r.rows.size());
    mysql_stmt_free_result(st);  // a kept statement holds no rows
  }

  // One run of a statement with bound arguments: a kept insert's prepared
  // statement run again, or an insert prepared, run and kept; any other
  // statement is prepared and run in one round trip (the prepare and the
  // execute sent together, for a statement run once) and closed after the
  // run. A kept statement whose run failed (it may be left mid-way) is
  // closed too.
  class Prepared {
   public:
    Prepared(MysqlConnection& c, const std::string& sql) : c_(c), unwinding_(std::uncaught_exceptions()) {
      text_ = placeholders(sql, &params_);
      c.note_session(text_);
      keep_ = kept_prepared(text_);
      if (keep_) st_ = c.kept_statement(text_);
      if (st_) {
        again_ = true;
        return;
      }
      st_ = mysql_stmt_init(c.my_);
      if (!st_) c.fail_conn();
      my_bool update_max = 1;  // stored results size their buffers by their longest value
      mysql_stmt_attr_set(st_, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    }
    ~Prepared() {
      if (!again_ && !kept_)
        mysql_stmt_close(st_);
      else if (std::uncaught_exceptions() > unwinding_)
        c_.forget(st_);
    }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    void execute(const Args& args) {
      if (args.size() != params_)
        throw Error("not all arguments converted: statement takes " + std::to_string(params_) + ", " +
                    std::to_string(args.size()) + " given");
      if (again_) {
        c_.bind_params(st_, args);
        if (mysql_stmt_execute(st_) != 0) c_.fail_stmt(st_);
      } else if (keep_) {
        if (mysql_stmt_prepare(st_, text_.data(), text_.size()) != 0) c_.fail_stmt(st_);
        c_.bind_params(st_, args);
        if (mysql_stmt_execute(st_) != 0) c_.fail_stmt(st_);
        c_.keep(text_, st_);
        kept_ = true;
      } else {
        unsigned int n = static_cast<unsigned int>(params_);
        mysql_stmt_attr_set(st_, STMT_ATTR_PREBIND_PARAMS, &n);
        c_.bind_params(st_, args);
        if (mariadb_stmt_execute_direct(st_, text_.data(), text_.size()) != 0) c_.fail_stmt(st_);
      }
      c_.open_tx_ = true;
      c_.after_statement();
    }
    MYSQL_STMT* st() const { return st_; }

   private:
    MysqlConnection& c_;
    int unwinding_;
    std::string text_;
    size_t params_ = 0;
    MYSQL_STMT* st_ = nullptr;
    bool keep_ = false, again_ = false, kept_ = false;
  };

  // The kept statement of the text, or null.
  MYSQL_STMT* kept_statement(const std::string& text) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->text != text) continue;
      kept_.splice(kept_.begin(), kept_, it);
      return it->st;
    }
    return nullptr;
  }

  // Keeps a statement that ran, the least recently used one closed when
  // more than kKeptStatements are kept.
  void keep(const std::string& text, MYSQL_STMT* st) {
    kept_.push_front({text, st});
    if (kept_.size() > kKeptStatements) {
      mysql_stmt_close(kept_.back().st);
      kept_.pop_back();
    }
  }

  // Closes a kept statement.
  void forget(MYSQL_STMT* st) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->st == st) {
        kept_.erase(it);
        break;
      }
    mysql_stmt_close(st);
  }

  void forget_all() {
    for (const Kept& k : kept_) mysql_stmt_close(k.st);
    kept_.clear();
  }

  // The first bytes a streamed column's buffer holds; longer values are fetched again.
  static constexpr size_t kStreamedColumnBytes = 1024;
  // Inserts kept prepared per connection (the server's own limit is counted
  // over all sessions).
  static constexpr size_t kKeptStatements = 16;
  // Texts whose named words are kept (mark_of).
  static constexpr size_t kNamedTexts = 64;
  // Slots of a table's change counter.
  static constexpr unsigned long kMarkSlots = 16;
  // Idle longer than this, a session is checked before it is handed out.
  static constexpr std::chrono::seconds kCheckAfterIdle{5};

  struct Kept {
    std::string text;
    MYSQL_STMT* st;
  };

  MysqlSettings settings_;
  MYSQL* my_ = nullptr;
  std::string time_zone_;  // the session's, as set
  bool fresh_ = true;      // no statement ran since the session was handed out
  bool lost_ = false;      // the link is gone
  bool drop_ = false;      // a result failed half-way: closed, not reused
  bool open_tx_ = false;
  bool claimed_ = false;  // the open transaction began with claim()
  bool session_changed_ = false;
  std::string server_, database_;      // where the connection reads, for its marks
  std::optional<std::string> unit_mark_;  // the open unit's mark
  std::map<std::string, std::string> counters_;  // its change counters by table
  std::set<std::string> changed_;      // the tables the open transaction wrote
  bool marked_ = false;                // the unit's mark was read
  bool mark_only_ = false;             // the mark's read is all the open transaction did
  bool counters_after_ = false;        // a statement that ends the transaction is under way
  bool wrote_ = false;                 // the open unit ran a statement that may write
  bool locked_ = false;                // it read rows with a lock (FOR UPDATE, a named lock)
  bool ending_ = false;                // the reply to the end of a transaction of reads is unread
  std::vector<MYSQL_BIND> binds_;
  std::vector<long long> ints_;
  std::vector<double> dbls_;
  std::vector<std::string> strs_;
  std::vector<unsigned long> lens_;
  std::list<Kept> kept_;  // most recently used first
  std::map<std::string, std::vector<std::string>, std::less<>> named_;
};

}  // namespace

std::unique_ptr<Connection> connect_mysql(const MysqlSettings& s) { return std::make_unique<MysqlConnection>(s); }

}  // namespace velso::db
