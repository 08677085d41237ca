// The offline resident cache (module offline_search_cache): the outermost
// wrapper of the access object's GET. The resident list is answered from the
// local copy while the data host does not accept a connection or after a
// network failure; the resident and household lists get short time-outs; a
// failure that is not the network's is sent once more through the wrapped
// GET. The sync thread "velso-intranet-sync" copies the register page by
// page while the host is reachable and a user is logged in (first right
// after the login), and prunes rows the host no longer has after a complete
// pass; the copy is sealed to its file after each sync and at exit. A cache
// answer tells whether the copy holds the whole register.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/core/api.hpp"
#include "client/core/json.hpp"
#include "extensions/loaders.hpp"
#include "extensions/offline_cache/offline_rules.hpp"

namespace velso::ext::offline {

class CacheStore;

struct OfflineConfig {
  std::string cache_path;  // the sealed copy
  std::string key_path;    // its protected key
  Timings timings;
};

// What one sync did.
struct SyncReport {
  bool ran = false;       // false: skipped (another ran, no host, unreachable)
  bool complete = false;  // both statuses read to their end
  long long written = 0, pruned = 0, rows = 0;
};

class OfflineSearch : public std::enable_shared_from_this<OfflineSearch> {
 public:
  using Log = std::function<void(const std::string& message)>;

  static std::shared_ptr<OfflineSearch> create(client::Api& api, OfflineConfig config, Log log = {});
  ~OfflineSearch();

  // Wraps the access object's GET unless it carries the marker; true when
  // it wrapped now.
  bool install();
  // The role of the logged-in user (viewers get masked answers; unknown
  // counts as a viewer).
  void set_role(const std::string& role);

  // The wrapped GET: inner is the entry it replaced.
  json get(const client::Api::GetOp& inner, const std::string& path, const client::Params& params);

  // The sync thread (started once; nothing after stop).
  void start_sync_thread();
  // A sync as soon as the running one ends (a login: the token is new);
  // starts the sync thread when it has not started.
  void sync_soon();
  // One sync, on the calling thread.
  SyncReport sync_once();
  // Ends the sync thread (a running sync stops before its next page) and
  // writes the copy to its file.
  void stop();
  // Writes the copy to its file now; false when it could not.
  bool save();

  // For the tests and the proof lines.
  long long cache_rows() const;
  bool offline() const;
  bool trusted() const;
  bool sync_thread_started() const { return thread_started_; }
  const Timings& timings() const { return cfg_.timings; }

 private:
  OfflineSearch(client::Api& api, OfflineConfig config, Log log);
  using SteadyClock = std::chrono::steady_clock;

  // The copy, opened on first use; call under mu_.
  CacheStore& store() const;
  bool probe(std::chrono::milliseconds timeout);
  void mark_offline(const std::string& reason);
  void mark_online();
  bool trusted_locked() const;
  json cache_answer(const client::Params& params);
  json blocked_answer();
  void log(const std::string& message) const;
  void run_sync_loop();
  bool wait_for(std::chrono::milliseconds d);  // false when stopped meanwhile
  // The pause before a sync, cut short by sync_soon; false when stopped.
  bool wait_between_syncs(std::chrono::milliseconds d);

  client::Api& api_;
  OfflineConfig cfg_;
  Log log_;
  mutable std::recursive_mutex mu_;  // the marks, the role and the copy
  mutable std::unique_ptr<CacheStore> store_;
  std::optional<SteadyClock::time_point> offline_until_, last_good_probe_;
  std::string role_;
  std::atomic<bool> syncing_{false};
  std::atomic<bool> thread_started_{false};
  std::atomic<bool> stopping_{false};
  std::mutex wait_mu_;
  bool sync_asked_ = false;  // under wait_mu_
  std::condition_variable wait_cv_;
  std::thread thread_;
};

// The module the loaders load under the name offline_search_cache: it wraps
// the client's access object, keeps the copy in the data folder, takes the
// role of each main page built over that object, and stops at exit.
Module offline_search_cache_module(Loaders& loaders);

}  // namespace velso::ext::offline
