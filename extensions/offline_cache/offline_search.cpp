// The offline resident cache (see offline_search.hpp).
#include "extensions/offline_cache/offline_search.hpp"

#include <chrono>
#include <cstdio>

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include "client/ui/main_page.hpp"
#include "extensions/offline_cache/cache_store.hpp"
#include "platform/netif.hpp"
#include "platform/thread_name.hpp"
#include "storage/prefs.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::ext::offline {

namespace {

// Wall-clock time, because the stamps are stored with the rows and compared across runs; the probe
// and offline windows use the steady clock instead.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string secs(std::chrono::milliseconds t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(t.count()) / 1000.0);
  return buf;
}

long long total_of(const json& reply) {
  return reply.is_object() && reply.contains("total") && reply["total"].is_number_integer() ? reply["total"].get<long long>()
                                                                                              : 0;
}

// The q of a proof line: its length only, never the text.
std::string q_note(const client::Params& params) {
  return "q_len=" + std::to_string(text::utf8_length(text::strip(param(params, "q"))));
}

}  // namespace

// The engine must be owned by a shared_ptr: install() takes a weak_ptr to it, which would be empty
// otherwise.
std::shared_ptr<OfflineSearch> OfflineSearch::create(client::Api& api, OfflineConfig config, Log log) {
  return std::shared_ptr<OfflineSearch>(new OfflineSearch(api, std::move(config), std::move(log)));
}

OfflineSearch::OfflineSearch(client::Api& api, OfflineConfig config, Log log)
    : api_(api), cfg_(std::move(config)), log_(std::move(log)) {}

// The caller holds mu_, which guards both the opening here and the use of the returned store, as
// CacheStore does no locking itself.
CacheStore& OfflineSearch::store() const {
  // Opened on first use (the sync thread opens it as it starts), so that
  // unsealing never holds up the client's start.
  if (!store_) store_ = std::make_unique<CacheStore>(cfg_.cache_path, cache_key(cfg_.key_path));
  return *store_;
}

// The sync thread works through a raw this, so it must have ended before the members go.
OfflineSearch::~OfflineSearch() {
  stopping_ = true;
  wait_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OfflineSearch::log(const std::string& message) const {
  if (log_) log_(message);
}

// The mark makes a repeated install a no-op that answers false, so the GET chain is wrapped once.
// The wrapper holds the engine weakly: it does not prolong its life, and once the engine is gone
// requests pass straight to inner. While a request runs, the locked pointer keeps the engine
// alive.
bool OfflineSearch::install() {
  if (!api_.mark(MARKER)) return false;
  std::weak_ptr<OfflineSearch> weak = weak_from_this();
  api_.wrap_get([weak](client::Api::GetOp inner) -> client::Api::GetOp {
    return [weak, inner](const std::string& path, const client::Params& params) -> json {
      if (auto self = weak.lock()) return self->get(inner, path, params);
      return inner(path, params);
    };
  });
  return true;
}

void OfflineSearch::set_role(const std::string& role) {
  std::lock_guard lk(mu_);
  role_ = role;
}

long long OfflineSearch::cache_rows() const {
  std::lock_guard lk(mu_);
  try {
    return store().rows(host_key(api_.base()));
  } catch (const std::exception&) {
    return 0;  // a failing count counts 0
  }
}

bool OfflineSearch::offline() const {
  std::lock_guard lk(mu_);
  return offline_until_ && SteadyClock::now() < *offline_until_;
}

// The caller holds mu_. An open offline window outweighs even a recent good probe. By default, a
// good probe 2 minutes old is trusted once the window is closed, one 3 minutes old is not.
bool OfflineSearch::trusted_locked() const {
  const auto now = SteadyClock::now();
  if (offline_until_ && now < *offline_until_) return false;
  return last_good_probe_ && now - *last_good_probe_ < cfg_.timings.trusted;
}

bool OfflineSearch::trusted() const {
  std::lock_guard lk(mu_);
  return trusted_locked();
}

// Answers whether the host accepts a TCP connection, and records a success. It does not close the
// offline window; that is left to mark_online.
bool OfflineSearch::probe(std::chrono::milliseconds timeout) {
  auto target = probe_target(api_.base());
  if (!target) return false;
  {
    std::lock_guard lk(mu_);
    const auto now = SteadyClock::now();
    const bool window_open = offline_until_ && now < *offline_until_;
    // With the default of 3 s, a good probe 2 s old is reused without connecting. Inside the
    // offline window it is not, so that a return to the network is really tested.
    if (!window_open && last_good_probe_ && now - *last_good_probe_ < cfg_.timings.probe_reuse) return true;
  }
  // Connect outside the lock: a slow host must not hold up cache answers.
  if (!platform::tcp_connects(target->host, target->port, timeout)) return false;
  std::lock_guard lk(mu_);
  last_good_probe_ = SteadyClock::now();
  return true;
}

void OfflineSearch::mark_offline(const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    // Each new failure restarts the window from now. last_good_probe_ is kept, but trusted_locked
    // ignores it until the window ends.
    offline_until_ = SteadyClock::now() + cfg_.timings.offline_window;
  }
  log("mark-offline " + reason);
}

void OfflineSearch::mark_online() {
  std::lock_guard lk(mu_);
  offline_until_.reset();
  last_good_probe_ = SteadyClock::now();
}

json OfflineSearch::cache_answer(const client::Params& params) {
  std::lock_guard lk(mu_);
  // An empty role, as before set_role was called, counts as viewer, so numbers stay masked until
  // the role is known.
  const bool viewer = role_.empty() || role_ == "viewer";
  return store().answer(host_key(api_.base()), cache_query(params, viewer));
}

json OfflineSearch::blocked_answer() {
  return {{"total", 0},           {"items", json::array()}, {"online", false},
          {"offline_cache", true}, {"offline_blocked", true}, {"message", BLOCKED_MESSAGE},
          {"cache_total", cache_rows()}};
}

// A resident list without server filters is probed first. If the probe fails, it is answered from
// the copy, or with the blocked answer when the copy has no rows. Everything else goes to the
// host, and a successful resident list reply refreshes the copy on its way back. A network failure
// of that request can still turn a plain list to the copy.
json OfflineSearch::get(const client::Api::GetOp& inner, const std::string& path, const client::Params& params) {
  const std::string bare = bare_path(path);
  const bool resident_list = is_resident_list(bare);
  const bool searchable = is_searchable_list(bare);
  const bool plain_list = resident_list && !has_server_filters(params);
  // Rows are counted for plain lists only; for other requests the 0 just means the copy is not
  // considered.
  const long long rows = plain_list ? cache_rows() : 0;
  const bool eligible = plain_list && rows > 0;

  std::optional<bool> reachable;
  // reachable is set exactly when plain_list holds, and eligible implies plain_list, so both later
  // dereferences have a value.
  if (plain_list) reachable = probe(cfg_.timings.probe);
  // Must come before the trusted() test: it closes an open offline window, without which a
  // reachable host would still be answered from the copy.
  if (eligible && *reachable) mark_online();
  // Reached with a failed probe, when the last good one is too old or the offline window is open.
  // If the host was trusted until now, the block below answers instead and opens the window: a
  // good probe 60 s ago leads there first, and the next failing request ends up here.
  if (eligible && !trusted()) {
    start_sync_thread();
    json answer = cache_answer(params);
    log("serve-cache " + q_note(params) + " total=" + std::to_string(total_of(answer)) + " cache=" + std::to_string(rows));
    return answer;
  }
  if (plain_list && !*reachable) {
    if (rows > 0) {
      mark_offline("probe-fail-use-cache");
      start_sync_thread();
      json answer = cache_answer(params);
      log("serve-cache-probe-fail " + q_note(params) + " total=" + std::to_string(total_of(answer)));
      return answer;
    }
    // Without rows there is nothing to show, so the reply is an empty list with a message rather
    // than an exception.
    mark_offline("no-cache-probe-fail");
    start_sync_thread();
    log("serve-blocked no-cache");
    return blocked_answer();
  }

  start_sync_thread();
  const auto timeout = timeout_for(cfg_.timings, bare, params);
  try {
    json reply = api_.timed_get(path, params, timeout);
    mark_online();
    if (resident_list && reply.is_object()) {
      // Trouble with the copy is logged and swallowed here, since the host's reply is good and
      // must still reach the caller.
      try {
        long long written = 0, held = 0;
        {
          std::lock_guard lk(mu_);
          const std::string host = host_key(api_.base());
          // Stored before enrich_live_reply runs, so the labels and counts laid on for display are
          // not part of what is written. A reply without items is written as an empty array.
          written = store().write(host, reply.contains("items") ? reply["items"] : json::array(), now_seconds());
          held = store().rows(host);
        }
        log("cache-upsert n=" + std::to_string(written) + " total=" + std::to_string(held));
      } catch (const std::exception& e) {
        log(std::string("cache-upsert-fail ") + e.what());
      }
      // Applies to filtered resident lists too, not just to those the cache could answer.
      enrich_live_reply(reply);
    }
    return reply;
  } catch (const std::exception& failure) {
    const bool network = is_network_failure(failure);
    // The probe only proves that a connection opens; the request itself may still time out. A
    // plain list then falls back to the copy, and the window opened here affects the requests that
    // follow.
    if (plain_list && network && cache_rows() > 0) {
      mark_offline(text::utf8_prefix(failure.what(), 120));
      json answer = cache_answer(params);
      log("serve-cache-fallback " + q_note(params) + " total=" + std::to_string(total_of(answer)) +
          " timeout=" + secs(timeout) + " err=" + text::utf8_prefix(failure.what(), 120));
      return answer;
    }
    // A household list also opens the window, although it has no answer from the copy and its
    // failure is rethrown.
    if (searchable && network) mark_offline(text::utf8_prefix(failure.what(), 120));
    // Other failures, such as a refusal by the host, get a second try through the wrapped GET. A
    // network failure does not.
    if (!network) {
      try {
        return inner(path, params);
      } catch (const std::exception&) {
        // the first failure is the one the caller hears of
      }
    }
    // The inner handler has ended by now, so this rethrows the failure of timed_get, not that of
    // inner.
    throw;
  }
}

void OfflineSearch::start_sync_thread() {
  // The exchange lets one caller through, so the thread is started at most once however many
  // requests arrive together. After a stop none is started.
  if (stopping_ || thread_started_.exchange(true)) return;
  thread_ = std::thread([this] {
    platform::set_thread_name("velso-intranet-sync");
    {
      // Opening the store under mu_ makes requests that need the copy wait until it is ready
      // instead of opening it a second time.
      std::lock_guard lk(mu_);
      store();
    }
    run_sync_loop();
  });
}

// True when the full time passed, false as soon as a stop is asked.
bool OfflineSearch::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(wait_mu_);
  return !wait_cv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

bool OfflineSearch::wait_between_syncs(std::chrono::milliseconds d) {
  std::unique_lock lk(wait_mu_);
  wait_cv_.wait_for(lk, d, [this] { return stopping_.load() || sync_asked_; });
  // Clearing the flag makes one request count for one sync. A request made while a sync runs stays
  // set, so the next wait returns at once.
  sync_asked_ = false;
  return !stopping_;
}

void OfflineSearch::sync_soon() {
  {
    // Set under wait_mu_, so the waiting thread cannot miss it between testing its condition and
    // going to sleep. As it is set before the thread starts, a new thread skips the initial delay.
    std::lock_guard lk(wait_mu_);
    sync_asked_ = true;
  }
  wait_cv_.notify_all();
  start_sync_thread();
}

// An exception from one sync is logged and the loop goes on. By default the next round comes after
// 90 s when the host is trusted and after 20 s when not, so a lost host is retried sooner.
void OfflineSearch::run_sync_loop() {
  if (!wait_between_syncs(cfg_.timings.sync_start)) return;
  while (!stopping_) {
    try {
      sync_once();
    } catch (const std::exception& e) {
      log(std::string("sync-loop-fail ") + e.what());
    }
    if (!wait_between_syncs(trusted() ? cfg_.timings.sync_trusted : cfg_.timings.sync_untrusted)) return;
  }
}

SyncReport OfflineSearch::sync_once() {
  SyncReport report;
  // A call that meets a running sync returns at once with ran still false, as do the skips below.
  if (syncing_.exchange(true)) return report;
  // Clears the flag on every way out, exceptions included; left set, it would block all later
  // syncs.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{syncing_};

  // Before a login every page would be refused: the first copy waits for
  // the login, which asks for a sync at once (sync_soon).
  if (text::strip(api_.token()).empty()) {
    log("sync-skip no-login");
    return report;
  }
  const std::string base = text::strip(api_.base());
  if (base.empty() || !probe(cfg_.timings.sync_probe)) {
    mark_offline("sync-probe-fail");
    log("sync-skip unreachable");
    return report;
  }
  mark_online();
  report.ran = true;
  const std::string host = host_key(base);
  // One stamp serves the whole pass. Rows it writes carry this stamp and rows written meanwhile by
  // get() a later one, so prune removes just those seen by neither.
  const double stamp = now_seconds();
  const Timings& t = cfg_.timings;
  bool complete = true, capped = false;
  for (const char* status : {LIVING, DECEASED}) {
    auto fetch = [&](int page) {
      // The first page goes without a pause. A stop during a pause is thrown so that read_status
      // ends the pass as failed.
      if (page > 1 && !wait_for(t.page_pause)) throw std::runtime_error("stopped");
      return api_.timed_get("/api/residents",
                            {{"q", ""},
                             {"page", std::to_string(page)},
                             {"page_size", std::to_string(t.sync_page_size)},
                             {"online", "true"},
                             {"life_status", status}},
                            t.sync_request);
    };
    auto write = [&](const json& items) {
      // Locked per page and not during the fetch, so cache answers can be given between pages.
      std::lock_guard lk(mu_);
      return store().write(host, items, stamp);
    };
    StatusPass pass = read_status(t.sync_pages, t.sync_page_size, fetch, write, [this] { return stopping_.load(); });
    report.written += pass.written;
    if (!pass.finished) complete = false;
    // By default 30 pages of 200 read at most 6000 rows per life status; a total of 6500 ends here
    // as capped. The other status is still read, but nothing is pruned.
    if (!pass.finished && !pass.failed && !stopping_) capped = true;
    if (pass.failed) {
      log(std::string("sync-fail life=") + status + " page=" + std::to_string(pass.last_page) + " " + pass.error);
      break;
    }
    // A stop that arrives just as a pass finishes still counts as incomplete, so no rows are
    // pruned on the strength of it.
    if (stopping_) {
      complete = false;
      break;
    }
  }
  {
    std::lock_guard lk(mu_);
    // Only a pass that saw every row may tell which rows the host dropped.
    if (complete) report.pruned = store().prune(host, stamp);
    // A failed pass tells nothing of the copy; a capped one, that it lacks rows.
    if (complete || capped) store().set_complete(host, complete);
    report.rows = store().rows(host);
  }
  report.complete = complete;
  log("sync-done upserted=" + std::to_string(report.written) + " pruned=" + std::to_string(report.pruned) +
      " cache=" + std::to_string(report.rows) + " complete=" + (complete ? "true" : "false"));
  // Saved after incomplete passes too, so the pages already read are kept for the next start.
  save();
  return report;
}

// Failures are logged and answered as false, so neither the sync loop nor stop() has to handle an
// exception from the file.
bool OfflineSearch::save() {
  try {
    std::string image;
    {
      std::lock_guard lk(mu_);
      if (!store_) return true;  // never opened: the file is as it was
      image = store().image();
    }
    std::lock_guard lk(mu_);  // one writer of the file at a time
    store().save_image(image);
    return true;
  } catch (const std::exception& e) {
    log(std::string("cache-save-fail ") + e.what());
    return false;
  }
}

void OfflineSearch::stop() {
  stopping_ = true;
  wait_cv_.notify_all();
  // The thread cannot join itself, hence the id check. Joining before save() lets the file include
  // what the last sync wrote.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  save();
}

// The module.

namespace {

// Static, so the engine outlives the install calls and is shared by them; the hooks registered
// below hold it weakly.
std::shared_ptr<OfflineSearch>& module_engine() {
  static std::shared_ptr<OfflineSearch> engine;
  return engine;
}

}  // namespace

Module offline_search_cache_module(Loaders& l) {
  // Runs on load and again through both ops, so it must bear repetition: the engine and its hooks
  // are made on the first call, and later calls find the GET chain already marked. It keeps l by
  // reference, so the Loaders object must outlive the module and the engine's log.
  auto install = [&l]() -> bool {
    auto& engine = module_engine();
    auto proof = [&l](const std::string& message) {
      l.proof().append_each(PROOF_FILE, "offline_search " + message);
    };
    if (!engine) {
      const std::string dir = storage::data_dir();
      OfflineConfig cfg;
      cfg.cache_path = files::to_utf8(files::to_path(dir) / CACHE_FILE);
      cfg.key_path = files::to_utf8(files::to_path(dir) / KEY_FILE);
      engine = OfflineSearch::create(client::api, cfg, proof);
      std::weak_ptr<OfflineSearch> weak = engine;
      client::MainPageOps& ops = client::MainPage::ops();
      // The marker set keeps a second on_built hook from being added if this one is already there.
      if (ops.markers.insert(MARKER).second)
        ops.on_built.push_back([weak](client::MainPage& m) {
          // Only pages on the shared client::api concern this engine. The role is set before the
          // sync is asked for, so answers given meanwhile already follow it.
          if (auto e = weak.lock(); e && &m.http() == &client::api) {
            e->set_role(m.role);
            e->sync_soon();  // the first copy right after the login
          }
        });
      if (auto* app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [weak] {
          if (auto e = weak.lock()) e->stop();
        });
    }
    const bool wrapped = engine->install();
    // True on the first wrapping only, so repeated polls add no further proof lines.
    if (wrapped) {
      proof("install api=1 cache=" + std::to_string(engine->cache_rows()) + " flag=" + MARKER);
      engine->start_sync_thread();
    }
    return true;
  };
  Module m;
  m.name = "offline_search_cache";
  m.ops["install"] = install;
  m.ops["_boot_poll"] = install;
  m.on_load = [install] { install(); };
  return m;
}

}  // namespace velso::ext::offline
