// Database connections: one interface over SQLite and MySQL. Statements are
// written once in the MySQL dialect with %s placeholders; rows come back as
// JSON objects keyed by column name, in column order.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace velso {
using json = nlohmann::ordered_json;
}

namespace velso::db {

using Row = json;                 // object: column -> value
using Args = std::vector<json>;   // bound positionally

// Any database failure; the message is the library's.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
  int code = 0;  // MySQL error number, SQLite extended result code
};

// The database could not run the statement now: a deadlock, a lock wait
// past its time-out or a table made after the transaction's snapshot
// (MySQL 1213, 1205, 1412), SQLite's write lock still held by
// another connection at the end of the busy time-out. The unit of work may
// be run again from its start.
struct Busy : Error {
  using Error::Error;
};

// Caught under the same names on both databases.
namespace err {
struct IntegrityError : Error {
  using Error::Error;
};
struct DataError : Error {
  using Error::Error;
};
}  // namespace err

enum class Dialect { sqlite, mysql };

struct Result {
  std::vector<std::string> columns;  // empty for statements without a result
  std::vector<Row> rows;
  int64_t lastrowid = 0;
  int64_t rowcount = -1;
};

// Rows of a result filled column by column, in order. When no column name
// repeats (distinct_names) each value is appended without a look-up; else a
// later column of a name replaces the earlier one.
bool distinct_names(const std::vector<std::string>& columns);
Row empty_row(size_t columns);  // with room for that many
inline void put_column(Row& row, const std::string& name, json value, bool distinct) {
  if (distinct)
    row.get_ref<json::object_t&>().emplace_back(name, std::move(value));
  else
    row[name] = std::move(value);
}

class Connection;

// One row of a streamed result, valid only inside the visitor.
class RowView {
 public:
  virtual ~RowView() = default;
  virtual size_t size() const = 0;
  virtual bool is_null(size_t i) const = 0;
  virtual std::string_view text(size_t i) const = 0;  // "" for null
  // The column's text read as an integer, such as a row id (0 for null or
  // text that is not one).
  long long integer(size_t i) const;
  // The column's name, and its value as a buffered row would hold it.
  virtual std::string_view name(size_t i) const = 0;
  virtual json value(size_t i) const = 0;
};

// Cursor with the calling pattern of the server: execute, then fetch.
class DictCursor {
 public:
  explicit DictCursor(Connection& c) : conn_(&c) {}
  DictCursor& execute(const std::string& sql, const Args& args = {});
  DictCursor& executemany(const std::string& sql, const std::vector<Args>& seq);
  std::optional<Row> fetchone();
  std::vector<Row> fetchall();
  int64_t lastrowid = 0;
  int64_t rowcount = -1;
  std::vector<std::string> description;

 private:
  Connection* conn_;
  std::vector<Row> rows_;
  size_t pos_ = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Dialect dialect() const = 0;
  bool is_sqlite() const { return dialect() == Dialect::sqlite; }

  // Runs one statement (rewritten for SQLite first) and buffers its rows.
  virtual Result run(const std::string& sql, const Args& args = {}) = 0;
  virtual Result run_many(const std::string& sql, const std::vector<Args>& seq) = 0;
  // Streams the rows of a query without building row objects (large scans).
  // The visitor must not use the connection: MySQL sends the rows over it
  // while they are visited.
  virtual void for_each(const std::string& sql, const Args& args, const std::function<void(const RowView&)>& visit);
  // Commits the open transaction; when a failure lost it (lost_transaction)
  // throws that failure instead, committing nothing.
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // Transactions committed on this connection so far that may have written
  // (a commit of reads alone, such as schema probes before a claim, leaves
  // the unit free to run again).
  long long commits() const { return commits_; }
  // True while a transaction is open.
  virtual bool in_transaction() const = 0;
  // Readies the connection for another unit of work (an open transaction is
  // rolled back, a MySQL session reset); false when it must be closed instead.
  virtual bool reusable() = 0;
  // A mark that stays the same as long as nothing this connection reads has
  // changed since the mark was taken; none where that cannot be told (then
  // nothing read may be kept for later). Marks of two connections differ
  // unless both read the same committed state (api/db/kept.hpp).
  virtual std::optional<std::string> unchanged_mark() { return std::nullopt; }
  // The mark narrowed to what a read of the tables the text names rests on
  // (the text of a statement, or the names of the tables a kept result was
  // read from): MySQL's moves only with writes to those tables; elsewhere
  // it is unchanged_mark().
  virtual std::optional<std::string> mark_of(std::string_view text) {
    (void)text;
    return unchanged_mark();
  }
  // True when the open unit has its mark already, so that mark_of() sends
  // no statement.
  virtual bool has_mark() const { return false; }
  // What the open transaction read so far was another unit's (a request's
  // login check, its connection handed on): the next unit may still claim
  // (MySQL then begins the transaction anew).
  virtual void reads_handed_on() {}
  // Serialises the writers of one kind for the rest of the unit of work: what
  // the unit reads after claim(name) includes every write of a unit that
  // claimed the same name before it, and no such unit writes until this one
  // ends. Claim before the unit's first statement (MySQL fixes what a
  // transaction sees at its first read), several names always in the same
  // order. SQLite: the database's write lock (BEGIN IMMEDIATE). MySQL: the
  // row `name` of `write_guards`, read FOR UPDATE; a claim after another
  // statement of the transaction throws std::logic_error.
  virtual void claim(std::string_view name) = 0;
  // Readies an idle connection for its next unit of work after it lay idle
  // for `idle`; false when it must be closed instead (a MySQL session whose
  // link was lost while it lay in the pool).
  virtual bool revive(std::chrono::steady_clock::duration idle) {
    (void)idle;
    return true;
  }

  // A failure after which the open transaction cannot be committed as it
  // stands, whatever its caller did with it (a statement may have caught it
  // and gone on): the database was busy (a deadlock also rolled back the
  // transaction's earlier writes), the link was lost, or a read was cut off
  // after its first rows. Null when there was none; cleared by rollback().
  std::exception_ptr lost_transaction() const { return lost_tx_; }

  DictCursor cursor() { return DictCursor(*this); }

  // Shorthands used by the route code.
  std::vector<Row> query(const std::string& sql, const Args& args = {}) { return run(sql, args).rows; }
  std::optional<Row> one(const std::string& sql, const Args& args = {});
  // First column of the first row, or null.
  json scalar(const std::string& sql, const Args& args = {});
  Result exec(const std::string& sql, const Args& args = {}) { return run(sql, args); }
  // Runs a statement whose failure is expected at times (schema probes); true on success.
  bool try_exec(const std::string& sql, const Args& args = {});

 protected:
  std::exception_ptr lost_tx_;
  long long commits_ = 0;
};

// The text of a row's column; "" when absent or not text.
std::string text_of(const Row& r, const char* key);

struct ConnDeleter {
  std::function<void(Connection*)> release;
  void operator()(Connection* c) const {
    if (release)
      release(c);
    else
      delete c;
  }
};
using ConnPtr = std::unique_ptr<Connection, ConnDeleter>;

struct MysqlSettings {
  std::string host;
  unsigned port = 3306;
  std::string user = "velso";
  std::string password;
  std::string database = "velso";
  std::string unix_socket;  // used instead of host:port when set
};

// Runs of a unit of work after the first when the database is busy.
inline constexpr int kBusyReruns = 3;
// The whole of a unit's waits for locks, its runs and the pauses between
// them: past it the unit fails with Busy, well inside the client's request
// time-out, so that nothing is written after the client gave up.
inline constexpr std::chrono::milliseconds kUnitBudget{10000};
// How long one run waits for a lock held by another connection: the budget
// shared by the runs (SQLite's busy time-out, MySQL's lock wait time-out).
inline constexpr std::chrono::milliseconds kLockWaitPerRun{kUnitBudget / (kBusyReruns + 1)};
// The short random pause before the run after `run` (0 for the first).
std::chrono::milliseconds busy_pause(int run);

// SQLite: busy time-out (how long a statement waits for another process's
// write lock; a unit of work's deadline ends the wait sooner), foreign keys
// off, WAL, synchronous NORMAL. The writers of one process queue in turn for
// the write lock of a file.
std::unique_ptr<Connection> connect_sqlite(const std::string& path,
                                           std::chrono::milliseconds busy_timeout = kLockWaitPerRun);
// SQLite (nothing on MySQL, whose session keeps local time): the defaults
// of CURRENT_TIMESTAMP that older files store (UTC in SQLite) made local
// time, rows left as stored, and every table's updated_at made to move on
// each update that changes a row and does not set it, as ON UPDATE does on
// MySQL. Tables created or widened later through a connection get theirs
// then.
void keep_local_stamps(Connection& c);
// MySQL: utf8mb4, connect time-out 5 s, read/write 30 s, lock waits of
// kLockWaitPerRun (whole seconds, so that they end as busy well before the
// read time-out), matched-row counts, the session's time zone the offset of
// this machine's local time.
std::unique_ptr<Connection> connect_mysql(const MysqlSettings& s);

// Hands out one connection per unit of work and keeps a few idle ones; a
// returned connection is reused only with no open transaction (MySQL
// sessions are reset first), an idle one only once revive() accepts it.
class Pool {
 public:
  explicit Pool(std::function<std::unique_ptr<Connection>()> open, size_t max_idle = 16);
  ~Pool();
  // The connection handed on to this thread (hand_on), else an idle or a new one.
  ConnPtr get();
  void clear();  // closes the idle connections
  // While a HandOnScope is open on this thread, keeps c for the next get()
  // of this pool on the thread within a second, as it is (its transaction
  // open); without one, or with a connection kept already, c is left as it was.
  void hand_on(ConnPtr& c);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The life of a request on this thread: a connection handed on (Pool::hand_on)
// and not taken is given back to its pool at the scope's end. An inner
// scope leaves the outer one's in place.
class HandOnScope {
 public:
  HandOnScope();
  ~HandOnScope();
  HandOnScope(const HandOnScope&) = delete;
  HandOnScope& operator=(const HandOnScope&) = delete;

 private:
  bool owner_ = false;
};

// When the unit of work under way on this thread must end its lock waits
// (none outside one). A scope sets it for its life; an inner scope never
// moves an outer one's later.
std::optional<std::chrono::steady_clock::time_point> unit_deadline();
class UnitDeadline {
 public:
  explicit UnitDeadline(std::chrono::steady_clock::time_point at);
  ~UnitDeadline();
  UnitDeadline(const UnitDeadline&) = delete;
  UnitDeadline& operator=(const UnitDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

namespace detail {
template <class F>
auto run_unit(Connection& c, F& f) -> decltype(f(c)) {
  try {
    if constexpr (std::is_void_v<decltype(f(c))>) {
      f(c);
      c.commit();
    } else {
      auto r = f(c);
      c.commit();
      return r;
    }
  } catch (...) {
    try {
      c.rollback();
    } catch (...) {
    }
    throw;
  }
}
}  // namespace detail

// One unit of work: commits when f returns, rolls back when it throws.
template <class F>
auto unit_of_work(ConnPtr c, F&& f) -> decltype(f(*c)) {
  const UnitDeadline scope(std::chrono::steady_clock::now() + kUnitBudget);
  return detail::run_unit(*c, f);
}

// A unit of work on a connection of the pool that is rolled back and run
// again from its start, on a connection of its own, when it fails with
// Busy, at most kBusyReruns times and while the next run still fits in
// kUnitBudget; after that, or when the unit had already committed a part of
// itself (such a unit cannot run again without writing that part twice),
// the Busy goes to the caller. f must leave nothing behind outside the
// database that a second run would repeat.
template <class F>
auto unit_of_work(Pool& pool, F&& f) -> decltype(f(std::declval<Connection&>())) {
  using Clock = std::chrono::steady_clock;
  const UnitDeadline scope(Clock::now() + kUnitBudget);
  for (int run = 0;; ++run) {
    const auto started = Clock::now();
    std::exception_ptr busy;
    {
      ConnPtr c;
      try {
        c = pool.get();
      } catch (const Busy&) {
        if (run >= kBusyReruns) throw;
        busy = std::current_exception();
      }
      if (c) {
        const long long commits = c->commits();
        try {
          return detail::run_unit(*c, f);
        } catch (const Busy&) {
          if (run >= kBusyReruns || c->commits() != commits) throw;
          busy = std::current_exception();
        }
      }
    }
    const auto pause = busy_pause(run);
    const auto now = Clock::now();
    if (now + pause + (now - started) > *unit_deadline()) std::rethrow_exception(busy);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace velso::db
