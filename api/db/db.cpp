/*
 * Holds what both databases share on top of Connection's virtual calls: a cursor over buffered
 * rows, shorthands over run(), the deadline of a unit of work and the connection pool. Pool::get()
 * tries the connection handed on to this thread, then the idle ones, then opens another; the
 * deleter of the pointer it returns brings the connection back. The deadline and the handed-on
 * connection are thread-local, so a scope and the work it covers must stay on one thread.
 */
#include "api/db/db.hpp"

#include <bit>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

namespace velso::db {

bool distinct_names(const std::vector<std::string>& columns) {
  for (size_t i = 1; i < columns.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (columns[i] == columns[j]) return false;
  return true;
}

// An ordered_json object is a vector of pairs, so its room can be reserved: 5 columns get 8
// places.
Row empty_row(size_t columns) {
  Row row = json::object();
  row.get_ref<json::object_t&>().reserve(std::bit_ceil(columns));  // the room one-by-one appends end with, at once
  return row;
}

// run() comes first, so when it throws the cursor still holds its earlier result.
DictCursor& DictCursor::execute(const std::string& sql, const Args& args) {
  Result r = conn_->run(sql, args);
  rows_ = std::move(r.rows);
  pos_ = 0;
  lastrowid = r.lastrowid;
  rowcount = r.rowcount;
  description = std::move(r.columns);
  return *this;
}

DictCursor& DictCursor::executemany(const std::string& sql, const std::vector<Args>& seq) {
  Result r = conn_->run_many(sql, seq);
  // Drops the rows of an earlier execute(), so that a fetch after this finds none.
  rows_.clear();
  pos_ = 0;
  lastrowid = r.lastrowid;
  rowcount = r.rowcount;
  description.clear();
  return *this;
}

std::optional<Row> DictCursor::fetchone() {
  if (pos_ >= rows_.size()) return std::nullopt;
  // Moved out, not copied: a row can be fetched only once.
  return std::move(rows_[pos_++]);
}

std::vector<Row> DictCursor::fetchall() {
  std::vector<Row> out;
  out.reserve(rows_.size() - pos_);
  for (; pos_ < rows_.size(); ++pos_) out.push_back(std::move(rows_[pos_]));
  return out;
}

std::optional<Row> Connection::one(const std::string& sql, const Args& args) {
  auto rows = run(sql, args).rows;
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

json Connection::scalar(const std::string& sql, const Args& args) {
  auto r = one(sql, args);
  if (!r || r->empty()) return nullptr;
  return r->begin().value();
}

long long RowView::integer(size_t i) const {
  const std::string_view digits = text(i);
  // Stays 0 when there are no leading digits or the number does not fit; "42.5" gives 42.
  long long v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

namespace {
// A buffered row seen through the streaming interface.
class JsonRowView final : public RowView {
 public:
  JsonRowView(const Row& r, const std::vector<std::string>& cols) : row_(r), cols_(cols) {}
  size_t size() const override { return cols_.size(); }
  bool is_null(size_t i) const override { return row_[cols_[i]].is_null(); }
  std::string_view text(size_t i) const override {
    const json& v = row_[cols_[i]];
    if (v.is_string()) return v.get_ref<const std::string&>();
    if (v.is_null()) return {};
    // A number has no string to point into, so its text lives here until the next such call
    // overwrites it.
    scratch_ = v.dump();
    return scratch_;
  }
  std::string_view name(size_t i) const override { return cols_[i]; }
  json value(size_t i) const override { return row_[cols_[i]]; }

 private:
  const Row& row_;
  const std::vector<std::string>& cols_;
  mutable std::string scratch_;
};
}  // namespace

void Connection::for_each(const std::string& sql, const Args& args, const std::function<void(const RowView&)>& visit) {
  // Buffers the whole result before the first visit; the views refer into r and end with it.
  Result r = run(sql, args);
  for (const auto& row : r.rows) visit(JsonRowView(row, r.columns));
}

std::chrono::milliseconds busy_pause(int run) {
  // Seeded once per thread. The drawn time is multiplied by run + 1, so run 2 pauses 60 to 240 ms.
  thread_local std::minstd_rand gen(std::random_device{}());
  // 20 to 80 ms, longer for each run: the writers that met stop meeting.
  std::uniform_int_distribution<int> ms(20, 80);
  return std::chrono::milliseconds(ms(gen) * (run + 1));
}

namespace {
thread_local std::optional<std::chrono::steady_clock::time_point> t_unit_deadline;
}

std::optional<std::chrono::steady_clock::time_point> unit_deadline() { return t_unit_deadline; }

UnitDeadline::UnitDeadline(std::chrono::steady_clock::time_point at) : outer_(t_unit_deadline) {
  if (!t_unit_deadline || at < *t_unit_deadline) t_unit_deadline = at;
}

UnitDeadline::~UnitDeadline() { t_unit_deadline = outer_; }

bool Connection::try_exec(const std::string& sql, const Args& args) {
  try {
    run(sql, args);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Lent connections refer to this weakly, so the pool may end before they do. mu guards idle; open
// and max_idle are set once, in the constructor.
struct Pool::State {
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  std::function<std::unique_ptr<Connection>()> open;
  size_t max_idle;
  std::mutex mu;
  std::vector<Idle> idle;
};

Pool::Pool(std::function<std::unique_ptr<Connection>()> open, size_t max_idle) : st_(std::make_shared<State>()) {
  st_->open = std::move(open);
  st_->max_idle = max_idle;
}

Pool::~Pool() { clear(); }

void Pool::clear() {
  // Outlives the lock's block, so the connections close after mu is released.
  std::vector<State::Idle> drop;
  {
    std::lock_guard lk(st_->mu);
    drop.swap(st_->idle);
  }
}

namespace {

// The connection a request's login check handed on, for its pool.
struct HandedOn {
  bool open = false;  // a HandOnScope is open
  std::weak_ptr<void> pool;
  ConnPtr conn;
  std::chrono::steady_clock::time_point since;
};
// Past this a handed-on connection's snapshot is too old to begin a unit
// with: it is given back and the unit has a connection of its own.
constexpr std::chrono::seconds kHandedOnFor{1};
thread_local HandedOn t_handed;

}  // namespace

HandOnScope::HandOnScope() : owner_(!t_handed.open) { t_handed.open = true; }

HandOnScope::~HandOnScope() {
  if (!owner_) return;
  // Emptied before the release, so the deleter runs with the thread's slot already clear.
  ConnPtr c = std::move(t_handed.conn);
  t_handed = HandedOn{};
  c.reset();  // back to its pool
}

void Pool::hand_on(ConnPtr& c) {
  if (!c || !t_handed.open || t_handed.conn) return;
  t_handed.pool = st_;
  t_handed.conn = std::move(c);
  t_handed.since = std::chrono::steady_clock::now();
}

ConnPtr Pool::get() {
  // A pool that has ended locks to null, which does not equal st_.
  if (t_handed.conn && t_handed.pool.lock() == st_) {
    t_handed.pool.reset();
    ConnPtr handed = std::move(t_handed.conn);
    // When too old, handed goes back through its deleter at the end of this block, before the idle
    // ones are searched.
    if (std::chrono::steady_clock::now() - t_handed.since <= kHandedOnFor) return handed;
  }
  std::unique_ptr<Connection> c;
  for (;;) {
    State::Idle idle;
    {
      std::lock_guard lk(st_->mu);
      if (st_->idle.empty()) break;
      // The one returned last is tried first.
      idle = std::move(st_->idle.back());
      st_->idle.pop_back();
    }
    bool alive = false;
    try {
      // Runs without the lock, so other threads need not wait for it. A throw counts as not alive,
      // and the connection closes as idle goes out of scope.
      alive = idle.conn->revive(std::chrono::steady_clock::now() - idle.since);
    } catch (...) {
    }
    if (alive) {
      c = std::move(idle.conn);
      break;
    }
  }
  // Also called without the lock: several threads may be inside open at once.
  if (!c) c = st_->open();
  std::weak_ptr<State> weak = st_;
  // The connection is closed when the pool has ended, reusable() refuses or throws, or max_idle
  // are idle already. owned is declared before lk, so a surplus one closes after the unlock.
  return ConnPtr(c.release(), ConnDeleter{[weak](Connection* raw) {
                   std::unique_ptr<Connection> owned(raw);
                   auto st = weak.lock();
                   if (!st) return;
                   try {
                     if (!owned->reusable()) return;
                   } catch (...) {
                     return;
                   }
                   std::lock_guard lk(st->mu);
                   if (st->idle.size() < st->max_idle)
                     st->idle.push_back({std::move(owned), std::chrono::steady_clock::now()});
                 }});
}

std::string text_of(const Row& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace velso::db
