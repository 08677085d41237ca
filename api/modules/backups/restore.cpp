// The restore engine (every table replaced by a dump's rows, all or
// nothing, with a usable administrator afterwards and every earlier login
// token refused) and clearing the database.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/core/auth.hpp"
#include "api/core/token_generations.hpp"
#include "api/modules/admin/admin.hpp"
#include "api/modules/backups/internal.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::backups {

namespace {

std::mutex g_seam_mu;
std::string g_fail_before;

std::string fail_before() {
  std::lock_guard lk(g_seam_mu);
  return g_fail_before;
}

// Rows go in batches of consecutive rows with the same columns, one
// multi-row statement each, bounded by bound values and bytes.
constexpr size_t kBatchValues = 4000;
constexpr size_t kBatchRows = 500;
constexpr size_t kBatchBytes = 1u << 20;

// Inserts the rows a dump's reading hands on, table by table; rows the
// database refuses are left out. A batch the database refuses as a whole
// (one statement, undone alone) goes again row by row so that only the
// refused rows stay out. Counts the inserted rows of each table.
class TableInserter : public RowVisitor {
 public:
  TableInserter(Connection& c, std::string fail_before) : c_(c), fail_before_(std::move(fail_before)) {}

  void begin(const TableInfo& t) override {
    if (!fail_before_.empty() && fail_before_ == t.name) throw db::Error("injected failure before " + t.name);
    t_ = &t;
    head_ = "INSERT INTO " + quote_ident(t.name) + " (";
    batch_keys_.clear();
  }
  void row(RowValues& r) override {
    const size_t bytes = r.bytes + 8 * r.values.size();
    if (r.columns != batch_keys_ || (batch_.size() + 1) * r.columns.size() > kBatchValues ||
        batch_.size() >= kBatchRows || batch_bytes_ + bytes > kBatchBytes) {
      flush();
      if (r.columns != batch_keys_) {
        batch_keys_ = r.columns;
        cols_.clear();
        marks_.clear();
        for (size_t i = 0; i < r.columns.size(); ++i) {
          cols_ += (i ? "," : "") + quote_ident(t_->columns[r.columns[i]]);
          marks_ += i ? ",%s" : "%s";
        }
      }
    }
    batch_.push_back(std::move(r.values));
    batch_bytes_ += bytes;
  }
  void end() override {
    flush();
    t_ = nullptr;
  }
  // The table whose rows are going in ("" between tables).
  std::string current() const { return t_ ? t_->name : std::string(); }
  long long inserted(const std::string& table) const {
    auto it = inserted_.find(table);
    return it == inserted_.end() ? 0 : it->second;
  }
  // The values of the rows written since the last call, to be freed by
  // whoever made them.
  std::vector<db::Args> take_spent() { return std::exchange(spent_, {}); }

 private:
  void flush() {
    if (batch_.empty()) return;
    long long& inserted = inserted_[t_->name];
    if (batch_.size() > 1) {
      std::string sql = head_ + cols_ + ") VALUES ";
      db::Args all;
      all.reserve(batch_.size() * batch_keys_.size());
      for (size_t i = 0; i < batch_.size(); ++i) {
        sql += i ? ",(" : "(";
        sql += marks_;
        sql += ')';
        for (auto& v : batch_[i]) all.push_back(std::move(v));
      }
      try {
        c_.exec(sql, all);
        inserted += static_cast<long long>(batch_.size());
        spent_.push_back(std::move(all));
        clear();
        return;
      } catch (const db::err::IntegrityError&) {
      } catch (const db::err::DataError&) {
      }
      // The values were moved into the statement: take them back row by row.
      size_t k = 0;
      for (auto& row_args : batch_)
        for (auto& v : row_args) v = std::move(all[k++]);
    }
    const std::string one = head_ + cols_ + ") VALUES (" + marks_ + ")";
    for (const auto& row_args : batch_) {
      try {
        c_.exec(one, row_args);
        ++inserted;
      } catch (const db::err::IntegrityError&) {
      } catch (const db::err::DataError&) {
      }
    }
    clear();
  }
  void clear() {
    for (auto& row_args : batch_) spent_.push_back(std::move(row_args));
    batch_.clear();
    batch_bytes_ = 0;
  }

  Connection& c_;
  std::string fail_before_;
  const TableInfo* t_ = nullptr;
  std::string head_, cols_, marks_;  // of batch_keys_
  std::vector<size_t> batch_keys_;
  std::vector<db::Args> batch_;
  size_t batch_bytes_ = 0;
  std::vector<db::Args> spent_;
  std::unordered_map<std::string, long long> inserted_;
};

// The dump read on a thread of its own while its rows go in on the
// caller's: the reading's events cross over in chunks of rows through a
// short queue, so that at most kAheadChunks chunks wait. The caller's
// failure stops the reading at its next chunk; the reading's own failure
// (a refusal) is thrown to the caller in place of the rest of the rows.
// What the rows held goes back to be freed on the reading's thread, the
// one that made it: frees from the other thread contend with the
// reading's allocations for the allocator's lock.
class ReadAhead {
 public:
  using Reading = std::function<void(RowVisitor&)>;
  explicit ReadAhead(Reading reading) : thread_([this, reading = std::move(reading)] { run(reading); }) {}
  ~ReadAhead() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  using Spent = std::function<std::vector<db::Args>()>;
  // Hands the reading's events on to v as they come, then what spent gives
  // back; throws the reading's failure.
  void replay(RowVisitor& v, const Spent& spent) {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || done_; });
        if (error_) std::rethrow_exception(error_);
        if (queue_.empty()) return;
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      cv_.notify_all();
      if (chunk.begin) v.begin(*chunk.begin);
      for (auto& r : chunk.rows) v.row(r);
      if (chunk.end) v.end();
      std::vector<db::Args> values = spent();
      {
        std::lock_guard lk(mu_);
        if (done_) continue;  // freed here, with the chunk
        spent_.push_back(std::move(chunk.rows));
        spent_values_.push_back(std::move(values));
      }
    }
  }

 private:
  static constexpr size_t kAheadChunks = 4;
  static constexpr size_t kChunkRows = 512;
  static constexpr size_t kChunkBytes = 1u << 20;
  struct Chunk {
    const TableInfo* begin = nullptr;
    std::vector<RowValues> rows;
    bool end = false;
  };
  struct Stopped {};

  // The reading's side: gathers rows into chunks.
  class Gatherer : public RowVisitor {
   public:
    explicit Gatherer(ReadAhead& q) : q_(q) {}
    void begin(const TableInfo& t) override {
      chunk_.begin = &t;
      bytes_ = 0;
    }
    void row(RowValues& r) override {
      bytes_ += r.bytes + 8 * r.values.size();
      chunk_.rows.push_back(std::move(r));
      if (chunk_.rows.size() >= kChunkRows || bytes_ >= kChunkBytes) send();
    }
    void end() override {
      chunk_.end = true;
      send();
    }

   private:
    void send() {
      q_.push(std::move(chunk_));
      chunk_ = Chunk();
      bytes_ = 0;
    }
    ReadAhead& q_;
    Chunk chunk_;
    size_t bytes_ = 0;
  };

  void push(Chunk chunk) {
    std::deque<std::vector<RowValues>> rows;
    std::deque<std::vector<db::Args>> values;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return queue_.size() < kAheadChunks || stopped_; });
      if (stopped_) throw Stopped{};
      queue_.push_back(std::move(chunk));
      rows.swap(spent_);
      values.swap(spent_values_);
    }
    cv_.notify_all();
  }  // the spent rows freed here, unlocked
  void run(const Reading& reading) {
    std::exception_ptr error;
    try {
      Gatherer g(*this);
      reading(g);
    } catch (const Stopped&) {
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lk(mu_);
      done_ = true;
      error_ = error;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;
  std::deque<std::vector<RowValues>> spent_;
  std::deque<std::vector<db::Args>> spent_values_;
  bool done_ = false, stopped_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: started once the members it uses exist
};

// Hands the rows on to the inserter until the database fails one (busy
// aside, which ends the restore at once); then reads on without writing, so
// that the file's own refusal, met later in the text, is the one reported,
// as when the whole file is checked first. The failure is thrown after.
class UntilFailure : public RowVisitor {
 public:
  explicit UntilFailure(TableInserter& to) : to_(to) {}
  void begin(const TableInfo& t) override {
    guarded(t.name, [&] { to_.begin(t); });
  }
  void row(RowValues& r) override {
    guarded(to_.current(), [&] { to_.row(r); });
  }
  void end() override {
    guarded(to_.current(), [&] { to_.end(); });
  }
  // The failure met, with its table set to where it was met.
  void rethrow(std::string& table) const {
    if (!failure_) return;
    table = table_;
    std::rethrow_exception(failure_);
  }

 private:
  template <class F>
  void guarded(const std::string& table, F&& f) {
    if (failure_) return;
    try {
      f();
    } catch (const db::Busy&) {
      throw;
    } catch (const db::Error&) {
      failure_ = std::current_exception();
      table_ = table;
    }
  }
  TableInserter& to_;
  std::exception_ptr failure_;
  std::string table_;
};

// An account someone can log in to as administrator: active, of the role
// admin, named so that a typed name (which login trims) can match it, with
// a password hash the verifier takes (bcrypt of a cost it computes). Her
// token is then accepted: a login signs under the generations it read.
bool usable_administrator(const db::Row& r) {
  const std::string name = db::text_of(r, "username");
  auto status = r.find("status");
  return db::text_of(r, "role") == "admin" && status != r.end() && status->is_number() &&
         status->get<double>() == 1 && !name.empty() && text::strip(name) == name &&
         bcrypt_hash_usable(db::text_of(r, "password_hash"));
}

bool has_usable_administrator(Connection& c) {
  constexpr size_t kPage = 200;
  json after = -1;
  for (;;) {
    auto rows = c.query("SELECT id, username, password_hash, role, status FROM users WHERE role = 'admin' AND status = 1 "
                        "AND id > %s ORDER BY id LIMIT " + std::to_string(kPage),
                        {after});
    for (const auto& r : rows)
      if (usable_administrator(r)) return true;
    if (rows.size() < kPage) return false;
    after = rows.back()["id"];
  }
}

// Stamps of the restored accounts later than now are taken as now: no
// account keeps a time no clock has reached yet.
void clamp_user_stamps(Connection& c, const std::vector<TableInfo>& tables) {
  const TableInfo* users = find_table(tables, "users");
  if (!users || !users->has_column("password_changed_ms")) return;
  const long long now = clock::now_unix_ms();
  c.exec("UPDATE users SET password_changed_ms = %s WHERE password_changed_ms > %s", {now, now});
}

// When the restored accounts hold no usable administrator, the caller's
// own account is put back: over the restored account of the same name, else
// as a row of its own (under its id unless a restored account has it).
bool keep_an_administrator(Connection& c, const std::vector<TableInfo>& tables, const std::optional<db::Row>& caller) {
  const TableInfo* users = find_table(tables, "users");
  if (!caller || !users || has_usable_administrator(c)) return false;
  auto same_name = c.one("SELECT id FROM users WHERE username = %s", {(*caller)["username"]});
  const bool id_free = same_name || !c.one("SELECT id FROM users WHERE id = %s", {(*caller)["id"]});
  std::string cols, marks, sets;
  db::Args args;
  for (auto it = caller->begin(); it != caller->end(); ++it) {
    if (!users->has_column(it.key()) || (it.key() == "id" && (same_name || !id_free))) continue;
    cols += (cols.empty() ? "" : ",") + quote_ident(it.key());
    marks += marks.empty() ? "%s" : ",%s";
    sets += (sets.empty() ? "" : ",") + quote_ident(it.key()) + " = %s";
    args.push_back(it.value());
  }
  if (same_name) {
    args.push_back((*same_name)["id"]);
    c.exec("UPDATE users SET " + sets + " WHERE id = %s", args);
  } else {
    c.exec("INSERT INTO users (" + cols + ") VALUES (" + marks + ")", args);
  }
  return true;
}

// Foreign-key checks off for the connection; the returned call puts them back.
std::function<void()> foreign_keys_off(Connection& c) {
  if (c.is_sqlite()) {
    json was = c.scalar("PRAGMA foreign_keys");
    c.try_exec("PRAGMA foreign_keys=OFF");
    const bool on = was.is_number() && was.get<long long>() != 0;
    return [&c, on] {
      if (on) c.try_exec("PRAGMA foreign_keys=ON");
    };
  }
  c.try_exec("SET FOREIGN_KEY_CHECKS=0");
  return [&c] { c.try_exec("SET FOREIGN_KEY_CHECKS=1"); };
}

// SQLite: a page cache of kRestoreCacheKiB for the connection, so that the
// refill's pages are written to the log about once; the returned call puts
// the size back (freeing the pages past it).
constexpr long long kRestoreCacheKiB = 64 << 10;
std::function<void()> larger_page_cache(Connection& c) {
  if (!c.is_sqlite()) return [] {};
  const json was = c.scalar("PRAGMA cache_size");
  if (!was.is_number_integer()) return [] {};
  c.try_exec("PRAGMA cache_size=" + std::to_string(-kRestoreCacheKiB));
  return [&c, size = was.get<long long>()] { c.try_exec("PRAGMA cache_size=" + std::to_string(size)); };
}

// SQLite: the tables' secondary indexes that refuse no row (not UNIQUE)
// dropped for the refill, their stored definitions kept to make them again
// before the commit: one sorted build each in place of an insert per row.
// Inside the unit of work, so that a rollback keeps them as they were.
struct PlainIndex {
  std::string table, definition;
};
std::vector<PlainIndex> drop_plain_indexes(Connection& c, const std::vector<TableInfo>& tables) {
  std::vector<PlainIndex> dropped;
  if (!c.is_sqlite()) return dropped;
  for (const auto& t : tables) {
    const auto rows = c.query("SELECT l.*, m.sql AS definition FROM pragma_index_list(%s) AS l "
                              "JOIN sqlite_master AS m ON m.type = 'index' AND m.name = l.name",
                              {t.name});
    for (const auto& r : rows) {
      const auto unique = r.find("unique");
      if (unique == r.end() || !unique->is_number() || unique->get<long long>() != 0 || db::text_of(r, "origin") != "c" ||
          !r["definition"].is_string())
        continue;
      c.exec("DROP INDEX " + quote_ident(db::text_of(r, "name")));
      dropped.push_back({t.name, db::text_of(r, "definition")});
    }
  }
  return dropped;
}

// MySQL: each table's counter back to the lowest free value (a statement
// that commits on its own, so it runs after the unit of work).
void reset_counters(Connection& c, const std::vector<std::string>& tables) {
  if (c.is_sqlite()) return;
  for (const auto& t : tables) c.try_exec("ALTER TABLE " + quote_ident(t) + " AUTO_INCREMENT = 1");
}

// A failed restore's reason: the table and the database's own code for a
// database failure (the library's text can mislead: SQLite's 13 reads as a
// full disk), else the failure's text.
std::string failure_text(const std::exception& e, const std::string& table, bool sqlite) {
  const std::string at = table.empty() ? "" : "数据表 " + table + " ";
  const auto* dbe = dynamic_cast<const db::Error*>(&e);
  if (dbe && dbe->code != 0)
    return at + "写入失败，" + (sqlite ? "SQLite" : "MySQL") + " 错误码 " + std::to_string(dbe->code);
  return at + e.what();
}

}  // namespace

namespace testing {
void fail_restore_before(const std::string& table) {
  std::lock_guard lk(g_seam_mu);
  g_fail_before = table;
}
}  // namespace testing


RestoreResult restore_dump(Services& s, BackupArchive& archive, const std::vector<TableInfo>& tables,
                           const ColumnLimits& limits, DumpFacts& facts, bool checked, long long caller_id) {
  RestoreResult r;
  db::ConnPtr conn = s.db();
  Connection& c = *conn;
  std::optional<db::Row> caller = c.one("SELECT * FROM users WHERE id=%s", {caller_id});
  c.commit();
  auto foreign_keys_back = foreign_keys_off(c);
  auto cache_back = larger_page_cache(c);
  auto undo = [&] {
    try {
      c.rollback();
    } catch (...) {
    }
    cache_back();
    foreign_keys_back();
  };
  std::vector<std::string> wiped;
  TableInserter inserter(c, fail_before());
  bool fallback = false;
  std::string key;
  std::string at;  // the table being written
  try {
    // Raised before the settings are replaced: the file's own value is never taken.
    const long long generation = admin::refuse_earlier_tokens(c);
    for (const auto& t : tables) {
      at = t.name;
      c.exec("DELETE FROM " + quote_ident(t.name));
      wiped.push_back(t.name);
    }
    at.clear();
    if (c.is_sqlite()) c.try_exec("DELETE FROM sqlite_sequence");
    const std::vector<PlainIndex> indexes = drop_plain_indexes(c, tables);
    {
      DumpFacts read;
      ReadAhead ahead([&](RowVisitor& v) {
        if (checked)
          read_spans(archive, facts, tables, limits, v);
        else
          read = read_dump(archive, &tables, &limits, &v);  // a refusal rolls the wipe back
      });
      UntilFailure guarded(inserter);
      ahead.replay(guarded, [&] { return inserter.take_spent(); });
      guarded.rethrow(at);
      if (!checked) facts = std::move(read);
    }
    for (const auto& x : indexes) {
      at = x.table;
      c.exec(x.definition);
    }
    at = "users";
    clamp_user_stamps(c, tables);
    fallback = keep_an_administrator(c, tables, caller);
    at = "app_settings";
    key = admin::fresh_signing_key(c, s);
    admin::write_setting(c, kTokensValidAfterSetting, std::to_string(clock::now_unix_ms()));
    write_database_generation(c, generation);
    c.commit();
  } catch (const HttpError&) {
    undo();  // the file refused, or no longer read as it did when it was checked
    throw;
  } catch (const db::Busy&) {
    undo();  // answered 503: the restore may be tried again
    throw;
  } catch (const std::exception& e) {
    const std::string table = at.empty() ? inserter.current() : at;
    undo();
    fail(500, "恢复失败，数据未改动：" + failure_text(e, table, c.is_sqlite()));
  }
  reset_counters(c, wiped);
  cache_back();
  foreign_keys_back();
  s.set_secret(key);

  for (const auto& w : wiped) r.wiped.push_back(w);
  // DUMP_TABLES first, then the backup's other tables in its order.
  auto listed = [](const std::string& name) {
    return std::find(dump_tables().begin(), dump_tables().end(), name) != dump_tables().end();
  };
  std::vector<const DumpTable*> order;
  for (auto name : dump_tables())
    for (const auto& d : facts.tables)
      if (d.name == name) order.push_back(&d);
  for (const auto& d : facts.tables)
    if (!listed(d.name)) order.push_back(&d);
  for (const DumpTable* d : order) {
    if (d->kind != DumpTable::list) {
      r.restored[d->name] = d->kind == DumpTable::error ? -1 : 0;
      continue;
    }
    const long long n = inserter.inserted(d->name);
    r.restored[d->name] = n;
    if (d->rows > n) r.skipped[d->name] = d->rows - n;
  }
  r.restored["users_fallback"] = fallback ? 1 : 0;
  r.users_restored = inserter.inserted("users");
  r.attachment_links_restored = inserter.inserted("attachments") + inserter.inserted("id_documents");
  return r;
}

ClearResult clear_database(Services& s, long long caller_id, const std::string& safety_name) {
  ClearResult r;
  db::ConnPtr conn = s.db();
  Connection& c = *conn;
  const auto tables = read_tables(c);
  c.commit();
  auto foreign_keys_back = foreign_keys_off(c);
  std::vector<std::string> counters;
  try {
    for (const auto& t : tables) {
      if (t.name == "users") continue;
      counters.push_back(t.name);
      try {
        auto res = t.name == "app_settings"
                       ? c.exec("DELETE FROM app_settings WHERE k NOT IN ('jwt_secret', 'backup_interval_hours', "
                                "'last_backup_at', %s, %s)",
                                {kTokensValidAfterSetting, kTokenGenerationSetting})
                       : c.exec("DELETE FROM " + quote_ident(t.name));
        r.cleared[t.name] = res.rowcount;
      } catch (const db::Busy&) {
        throw;  // stops the clear at once: nothing of it is kept
      } catch (const db::Error&) {
        r.cleared[t.name] = -1;
      }
    }
    r.cleared["users_other"] = c.exec("DELETE FROM users WHERE id <> %s", {caller_id}).rowcount;
    raise_database_generation(c);  // every token ends, the caller's too
    // The users counter stays, as on MySQL: no new account takes a deleted one's id.
    if (c.is_sqlite()) c.try_exec("DELETE FROM sqlite_sequence WHERE name <> 'users'");
    c.try_exec("INSERT INTO op_logs (user_id, action, target_type, target_id, detail) VALUES (%s,%s,%s,%s,%s)",
               {caller_id, "clear_database", "system", nullptr, "backup=" + (safety_name.empty() ? "-" : safety_name)});
    c.commit();
  } catch (...) {
    try {
      c.rollback();
    } catch (...) {
    }
    foreign_keys_back();
    throw;
  }
  reset_counters(c, counters);
  foreign_keys_back();
  return r;
}

}  // namespace velso::api::backups
