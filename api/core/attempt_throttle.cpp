/*
 * Works out how long a login must wait after wrong passwords, with two counters that book a try as
 * wrong before the password is compared. AttemptThrottle decides on its map under the mutex,
 * reading the table for a key the map lacks and writing to it when a try fails. AccountThrottle
 * makes its decision inside a database transaction and turns to its map when that fails. In both,
 * begin() comes first, and a later call settles or takes back what it booked. Database exceptions
 * are swallowed here, so a broken database does not stop logins.
 */
#include "api/core/attempt_throttle.hpp"

#include <algorithm>

#include "util/clock.hpp"

namespace velso::api {

namespace {

constexpr const char* kMysqlTable =
    "CREATE TABLE IF NOT EXISTS `auth_throttle` ("
    "`k` VARCHAR(191) NOT NULL PRIMARY KEY,"
    "`wrong` INT NOT NULL DEFAULT 0,"
    "`until_ms` BIGINT NOT NULL DEFAULT 0,"
    "`seen_ms` BIGINT NOT NULL DEFAULT 0"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
constexpr const char* kSqliteTable =
    "CREATE TABLE IF NOT EXISTS auth_throttle ("
    "k VARCHAR(191) NOT NULL PRIMARY KEY,"
    "wrong INTEGER NOT NULL DEFAULT 0,"
    "until_ms INTEGER NOT NULL DEFAULT 0,"
    "seen_ms INTEGER NOT NULL DEFAULT 0)";

// A day without a try starts the count again (rows older than that are dropped).
constexpr long long kForgetMs = 24LL * 3600 * 1000;
// Shared by both classes. For AttemptThrottle it is the size at which a sweep starts, not a hard
// cap, since entries still waiting survive the sweep.
constexpr size_t kMemoryMax = 10000;

// A missing column or a value that is not an integer reads as 0, which means no wrong tries and no
// wait.
long long int_of(const db::Row& r, const char* k) {
  auto it = r.find(k);
  return it != r.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace

// The shift is capped at 4 so that a large count cannot overflow it. Five wrong tries give 1 << 0
// = 1 minute, eight give 8, and nine or more give 16, cut to 15.
int AttemptThrottle::wait_minutes(int wrong) {
  if (wrong < kFreeTries) return 0;
  int doublings = std::min(wrong - kFreeTries, 4);
  return std::min(1 << doublings, kLongestWaitMinutes);
}

void AttemptThrottle::with_table(const std::function<void(db::Connection&)>& f) {
  try {
    auto c = connect_();
    // If connecting or the commit throws, the flag stays unset and the next call tries again. A
    // plain false from try_exec is final for this object.
    std::call_once(table_once_, [&] {
      table_ok_ = c->try_exec(c->is_sqlite() ? kSqliteTable : kMysqlTable);
      c->commit();
    });
    if (!table_ok_) return;
    f(*c);
    c->commit();
  } catch (...) {
  }
}

// The result is empty both for an unknown key and for a failed database, and begin() starts a
// fresh entry in either case. The last field marks the entry as stored, so that succeeded() knows
// to delete the row.
std::optional<AttemptThrottle::Entry> AttemptThrottle::read(const std::string& key) {
  std::optional<Entry> out;
  with_table([&](db::Connection& c) {
    if (auto r = c.one("SELECT wrong, until_ms, seen_ms FROM auth_throttle WHERE k=%s", {key}))
      out = Entry{static_cast<int>(std::clamp<long long>(int_of(*r, "wrong"), 0, 1000000)), int_of(*r, "until_ms"),
                  int_of(*r, "seen_ms"), true};
  });
  return out;
}

long long AttemptThrottle::begin(const std::string& key) {
  bool known;
  {
    std::lock_guard lk(mu_);
    known = entries_.count(key) > 0;
  }
  // Read outside the lock: one slow database does not hold up the other keys.
  std::optional<Entry> stored = known ? std::nullopt : read(key);
  const long long now = clock::now_unix_ms();
  std::lock_guard lk(mu_);
  // Without a working table the map is the sole copy, so then only entries unseen for a day may
  // go.
  if (!known && entries_.size() >= kMemoryMax) {
    // Only a cache: entries not waiting are dropped (the table keeps their counts).
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.until_ms <= now && (table_ok_ || kv.second.seen_ms < now - kForgetMs); });
  }
  // Another thread may have added the key since the first lock; try_emplace then keeps that entry,
  // with its newer count, and ignores the row read here.
  Entry& e = entries_.try_emplace(key, stored.value_or(Entry{})).first->second;
  // Rounded up, so that a remaining wait never reads as 0, which means go ahead: 1500 ms gives 2
  // seconds. A refused try changes neither the count nor the times.
  if (now < e.until_ms) return std::max<long long>((e.until_ms - now + 999) / 1000, 1);
  if (e.seen_ms < now - kForgetMs) e.wrong = 0;
  ++e.wrong;
  // The try that reaches the limit is still let through; the wait it sets holds back the next one.
  // The fifth sets until_ms to now + 60000 and returns 0.
  if (int m = wait_minutes(e.wrong)) e.until_ms = now + m * 60'000LL;
  e.seen_ms = now;
  return 0;
}

// The count is not raised here, because begin() already did that. The entry is copied under the
// lock and written after it is released, so a slow database does not block other keys.
void AttemptThrottle::failed(const std::string& key) {
  Entry e;
  bool prune = false;
  const long long now = clock::now_unix_ms();
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.stored = true;
    e = it->second;
    // At most one prune an hour for each object; pruned_ms_ starts at 0, so the first failure
    // prunes too.
    if (now - pruned_ms_ > 3600'000) {
      pruned_ms_ = now;
      prune = true;
    }
  }
  with_table([&](db::Connection& c) {
    c.exec("REPLACE INTO auth_throttle (k, wrong, until_ms, seen_ms) VALUES (%s, %s, %s, %s)",
           {key, e.wrong, e.until_ms, e.seen_ms});
    if (prune) c.exec("DELETE FROM auth_throttle WHERE until_ms < %s AND seen_ms < %s", {now - kForgetMs, now - kForgetMs});
  });
}

void AttemptThrottle::succeeded(const std::string& key) {
  bool stored = false;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    stored = it->second.stored;
    entries_.erase(it);
  }
  if (stored) with_table([&](db::Connection& c) { c.exec("DELETE FROM auth_throttle WHERE k=%s", {key}); });
}

// Ten wrong tries give 1000 ms and fourteen give 16000; from fifteen on the shift stays at 5, and
// 32000 is cut to 30000.
long long AccountThrottle::delay_ms(size_t wrong) {
  if (wrong < kFreeTries) return 0;
  const size_t doublings = std::min<size_t>(wrong - kFreeTries, 5);
  return std::min(1000LL << doublings, kLongestDelayMs);
}

namespace {

constexpr const char* kMysqlAccountTable =
    "CREATE TABLE IF NOT EXISTS `login_account_tries` ("
    "`account` VARCHAR(191) NOT NULL PRIMARY KEY,"
    "`tries` TEXT NOT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
constexpr const char* kSqliteAccountTable =
    "CREATE TABLE IF NOT EXISTS login_account_tries ("
    "account VARCHAR(191) NOT NULL PRIMARY KEY,"
    "tries TEXT NOT NULL DEFAULT '')";

// Pieces that are empty, not all digits or longer than 17 characters are skipped, so stoll can
// neither throw nor overflow: "5,,x,7" gives 5 and 7.
std::deque<long long> parse_tries(const std::string& text) {
  std::deque<long long> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string one = text.substr(at, end - at);
    if (!one.empty() && one.size() < 18 && one.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(std::stoll(one));
    at = end + 1;
  }
  return out;
}

std::string join_tries(const std::deque<long long>& q) {
  std::string out;
  for (long long t : q) out += (out.empty() ? "" : ",") + std::to_string(t);
  return out;
}

}  // namespace

bool AccountThrottle::with_stored(const std::string& account, const std::function<void(Tries&)>& f) {
  try {
    auto c = connect_();
    std::call_once(table_once_, [&] {
      table_ok_ = c->try_exec(c->is_sqlite() ? kSqliteAccountTable : kMysqlAccountTable);
      c->commit();
    });
    if (!table_ok_) return false;
    // The write comes first: it takes the row's lock (SQLite's write lock)
    // before the tries are read.
    if (c->is_sqlite())
      c->exec("INSERT OR IGNORE INTO login_account_tries (account, tries) VALUES (%s, '')", {account});
    else
      c->exec("INSERT INTO login_account_tries (account, tries) VALUES (%s, '') ON DUPLICATE KEY UPDATE tries=tries",
              {account});
    auto row = c->one(std::string("SELECT tries FROM login_account_tries WHERE account=%s") +
                          (c->is_sqlite() ? "" : " FOR UPDATE"),
                      {account});
    Tries q = parse_tries(row ? db::text_of(*row, "tries") : "");
    f(q);
    // An account with no tries left keeps no row, including the one inserted above just to take
    // the lock.
    if (q.empty())
      c->exec("DELETE FROM login_account_tries WHERE account=%s", {account});
    else
      c->exec("UPDATE login_account_tries SET tries=%s WHERE account=%s", {join_tries(q), account});
    c->commit();
    return true;
  } catch (...) {
    return false;
  }
}

void AccountThrottle::with_memory(const std::string& account, const std::function<void(Tries&)>& f) {
  const long long now = clock::now_unix_ms();
  std::lock_guard lk(mu_);
  if (!wrong_.count(account) && wrong_.size() >= kMemoryMax) {
    for (auto it = wrong_.begin(); it != wrong_.end();)
      it = it->second.empty() || it->second.back() <= now - kWindowMs ? wrong_.erase(it) : std::next(it);
    // Still full: the account whose last wrong try is the oldest goes.
    if (wrong_.size() >= kMemoryMax)
      wrong_.erase(std::min_element(wrong_.begin(), wrong_.end(), [](const auto& a, const auto& b) {
        // back() needs a non-empty list: the sweep above has removed empty ones, and with_memory()
        // erases any that f leaves empty.
        return a.second.back() < b.second.back();
      }));
  }
  Tries& q = wrong_[account];
  f(q);
  if (q.empty()) wrong_.erase(account);
}

long long AccountThrottle::begin(const std::string& account) {
  // More tries than these change no delay.
  constexpr size_t kKept = kFreeTries + 16;
  const long long now = clock::now_unix_ms();
  long long wait_s = 0;
  auto take = [&](Tries& q) {
    // This may run twice in one begin(): on the stored tries, and again on the memory copy if the
    // update or commit then fails. The first result must not leak into the second.
    wait_s = 0;
    while (!q.empty() && q.front() <= now - kWindowMs) q.pop_front();
    if (!q.empty()) {
      // With 12 tries, the last 1500 ms ago, the delay is 4000, the wait 2500 and the answer 3
      // seconds. Below ten tries the delay is 0, so wait is never positive.
      const long long delay = delay_ms(q.size());
      // A stamp of another server's clock ahead of ours waits no longer than the delay.
      const long long wait = std::min(q.back() + delay - now, delay);
      if (wait > 0) {
        wait_s = (wait + 999) / 1000;
        return;
      }
    }
    q.push_back(now);
    if (q.size() > kKept) q.pop_front();
  };
  if (!with_stored(account, take)) with_memory(account, take);
  return wait_s;
}

// Removes the newest stamp, whichever try put it there; the count drops by one. An empty list is
// left alone.
void AccountThrottle::forget(const std::string& account) {
  auto drop = [](Tries& q) {
    if (!q.empty()) q.pop_back();
  };
  if (!with_stored(account, drop)) with_memory(account, drop);
}

}  // namespace velso::api
