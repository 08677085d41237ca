// Wrong passwords counted per key (an account at one client address, a
// second password): after five in a row each further try waits 1, 2, 4, 8,
// then 15 minutes; a right one clears the key. The counts are kept in a small
// table as well, so that a restart of the server (the desktop client starts
// its own at every start) hands out no fresh tries. Beside them, the wrong
// passwords of one account from all addresses together.
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/db/db.hpp"

namespace velso::api {

class AttemptThrottle {
 public:
  static constexpr int kFreeTries = 5;
  static constexpr int kLongestWaitMinutes = 15;

  explicit AttemptThrottle(std::function<db::ConnPtr()> connect) : connect_(std::move(connect)) {}

  // Called before a password is compared: 0 when it may be compared (the
  // try counts as wrong at once, so tries sent side by side cannot pass the
  // limit), else the seconds left to wait. Then exactly one of failed() (the
  // count is stored) or succeeded() (the key is cleared).
  long long begin(const std::string& key);
  void failed(const std::string& key);
  void succeeded(const std::string& key);

  // Minutes a key waits after its n-th wrong try in a row (0 below the limit).
  static int wait_minutes(int wrong);

 private:
  struct Entry {
    int wrong = 0;
    long long until_ms = 0;  // Unix milliseconds
    long long seen_ms = 0;
    bool stored = false;  // a row of the table holds it
  };
  // Runs f on a connection of its own with the table made (once); every
  // failure is swallowed, and the counts then live in memory only.
  void with_table(const std::function<void(db::Connection&)>& f);
  std::optional<Entry> read(const std::string& key);

  std::function<db::ConnPtr()> connect_;
  std::once_flag table_once_;
  std::atomic<bool> table_ok_{false};
  std::mutex mu_;
  // The rows this process has seen; the table is the copy that lasts.
  std::unordered_map<std::string, Entry> entries_;
  long long pruned_ms_ = 0;
};

// Wrong passwords of one account from every address together: once ten
// fell within 15 minutes, each further check waits for a delay after the
// last wrong one (1, 2, 4, 8, 16, then 30 seconds). Only a delay, never a
// lock: a right password once it has passed logs in. The tries are kept in
// the database (a row per account, changed under its lock), so every
// server on it shares one count; a try stamped by a clock ahead of this
// one's never makes a wait longer than its delay. Memory holds them only
// while the database cannot.
class AccountThrottle {
 public:
  static constexpr size_t kFreeTries = 10;
  static constexpr long long kWindowMs = 15LL * 60 * 1000;
  static constexpr long long kLongestDelayMs = 30'000;

  explicit AccountThrottle(std::function<db::ConnPtr()> connect) : connect_(std::move(connect)) {}

  // Called before the password is compared: 0 when it may be compared (the
  // try counts as wrong at once, so that checks sent side by side cannot
  // pass the delay), else the seconds left to wait.
  long long begin(const std::string& account);
  // Takes back the try begin() counted: the password was right, or the
  // check did not happen.
  void forget(const std::string& account);

  // The delay after the n-th wrong try within the window (0 below the limit).
  static long long delay_ms(size_t wrong);

 private:
  using Tries = std::deque<long long>;  // Unix milliseconds of the wrong tries within the window, oldest first
  // Runs f on the account's stored tries and stores them back, in one unit
  // of work holding the row's lock; false when the database failed.
  bool with_stored(const std::string& account, const std::function<void(Tries&)>& f);
  // The same on the copy in memory.
  void with_memory(const std::string& account, const std::function<void(Tries&)>& f);

  std::function<db::ConnPtr()> connect_;
  std::once_flag table_once_;
  std::atomic<bool> table_ok_{false};
  std::mutex mu_;
  std::unordered_map<std::string, Tries> wrong_;
};

}  // namespace velso::api
