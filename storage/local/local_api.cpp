// The in-process local server starter (see local_api.hpp).
#include "storage/local/local_api.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "api/core/server.hpp"
#include "api/db/db.hpp"
#include "api/schema/schema.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "platform/command.hpp"
#include "platform/env.hpp"
#include "platform/netif.hpp"
#include "platform/thread_name.hpp"
#include "storage/db_crypto.hpp"
#include "storage/prefs.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velso::local {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kIdentityPath = "/api/local/identity";
constexpr const char* kTokenFile = "local_api.token";
constexpr auto kStartDeadline = 15s;
constexpr auto kHealthTimeout = 1500ms;
constexpr auto kPollPause = 200ms;
// How long a second window waits for the first window's server before it
// starts one of its own.
constexpr auto kGuestWait = 5s;

std::string env(const char* name) { return platform::env_or_empty(name); }

bool mode_is_standalone(const std::string& mode) {
  std::string m = text::to_lower_ascii(text::strip(mode));
  return m == "sqlite" || m == "standalone" || m == "local";
}

// Two lower-case digits per byte, high half first: 0xAF becomes "af".
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// RAND_bytes reports success only with 1; anything else throws, so no predictable token is used.
// 16 bytes give 32 characters.
std::string random_hex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(bytes)) != 1) throw std::runtime_error("无法生成随机数");
  return hex(b.data(), bytes);
}

// The identity proof: HMAC-SHA256 of the challenge under the start token.
std::string identity_proof(const std::string& token, const std::string& challenge) {
  unsigned char mac[32];
  unsigned int len = 0;
  // The fixed prefix ties the proof to this purpose, so it cannot double as an HMAC of some other
  // message under the same token.
  std::string msg = "velso-local-identity:" + challenge;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return hex(mac, len);
}

std::string port_taken_message(int port) {
  return "本机端口 " + std::to_string(port) + " 已被其他程序占用，无法启动本地服务";
}

// Live starters, shut down by the process-exit hook before the seal runs.
std::mutex& live_mu() {
  // Not destroyed at exit, so the exit hook can use it whatever the order of static destruction.
  static auto* m = new std::mutex;
  return *m;
}
std::set<LocalApi*>& live() {
  static auto* s = new std::set<LocalApi*>;
  return *s;
}

void exit_seal_hook() {
  std::vector<LocalApi*> all;
  {
    // The list is copied so that live_mu is free during the shutdowns, which can wait on server
    // threads.
    std::lock_guard lk(live_mu());
    all.assign(live().begin(), live().end());
  }
  for (auto* a : all) {
    try {
      // Each server stops without sealing; the single seal below runs after all of them, when
      // their connections are closed.
      a->shutdown(false);
    } catch (...) {
    }
  }
  storage::seal_database();
}

void register_seal_on_exit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(exit_seal_hook); });
}

}  // namespace

// Held by shared pointer, because the detached firewall thread may outlive the LocalApi. start_mu
// serialises whole starts and is taken before mu; mu guards the flags, texts and token that the
// threads exchange, and is held only briefly.
struct LocalApi::State {
  std::mutex start_mu;  // the start lock
  mutable std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::string server_error;
  std::string firewall_note;
  bool firewall_done = false;
  bool guest = false;  // another process of this PC owns the working copy
  bool side = false;   // this process serves beside that one, on a loopback port of its own

  // Server thread.
  std::thread thread;
  std::unique_ptr<api::Server> server;
  bool thread_running = false, bound = false, bind_failed = false, finished = false, stopping = false;
  // The poller remembers this number and waits for it to differ, so an event that falls between
  // its check and its wait is not lost.
  int progress = 0;  // bumped on every event of the server thread
  std::string token;  // this start's identity token

  // LAN share cache.
  bool lan_cached = false;
  clock::TimePoint lan_at{};
  std::string lan_url;

  void set_error(const std::string& e) {
    std::lock_guard lk(mu);
    server_error = e;
  }
};

LocalApi::LocalApi(Options opt) : opt_(std::move(opt)), st_(std::make_shared<State>()) {
  bind_host_ = text::strip(env("VELSO_BIND_HOST"));
  if (bind_host_.empty()) bind_host_ = "0.0.0.0";
  std::string p = text::strip(env("VELSO_LOCAL_PORT"));
  // At most five digits keeps std::stoi within range; "99999" still converts, is above 65535 and
  // falls back to 18765 on the next line.
  port_ = text::is_ascii_digits(p) && p.size() <= 5 ? std::stoi(p) : 18765;
  if (port_ < 1 || port_ > 65535) port_ = 18765;
  if (!opt_.firewall_runner) opt_.firewall_runner = platform::firewall_command_runner();
  if (!opt_.lan_ips) opt_.lan_ips = get_lan_ips;
  std::lock_guard lk(live_mu());
  live().insert(this);
}

LocalApi::~LocalApi() {
  {
    std::lock_guard lk(live_mu());
    // Removed from the list first, so an exit hook that starts later does not pick up an object
    // being destroyed. The shutdown must then finish before the members go, because the server
    // thread logs through this object.
    live().erase(this);
  }
  try {
    shutdown(false);
  } catch (...) {
  }
}

// Built from the current port on each call: a window that falls back to its own side server
// changes the port during start().
std::string LocalApi::base_url() const { return std::string("http://") + kLoopback + ":" + std::to_string(port_.load()); }

bool LocalApi::started() const {
  std::lock_guard lk(st_->mu);
  return st_->started;
}
std::string LocalApi::server_error() const {
  std::lock_guard lk(st_->mu);
  return st_->server_error;
}
std::string LocalApi::firewall_note() const {
  std::lock_guard lk(st_->mu);
  return st_->firewall_note;
}
bool LocalApi::firewall_done() const {
  std::lock_guard lk(st_->mu);
  return st_->firewall_done;
}

void LocalApi::log(const std::string& msg) const { storage::append_start_log(msg); }

std::vector<std::string> LocalApi::lan_api_urls() const {
  std::vector<std::string> urls;
  for (const auto& ip : opt_.lan_ips()) urls.push_back("http://" + ip + ":" + std::to_string(port_.load()));
  return urls;
}

std::string LocalApi::primary_lan_api() {
  auto now = clock::now();
  {
    std::lock_guard lk(st_->mu);
    // The second time test drops the cached value when the clock was set back, which would
    // otherwise keep it alive for too long. The lock is released while the addresses are looked
    // up, so two callers may both do the lookup and the later one's result stays.
    if (st_->lan_cached && now - st_->lan_at < 5s && now >= st_->lan_at) return st_->lan_url;
  }
  auto urls = lan_api_urls();
  std::string url = urls.empty() ? base_url() : urls.front();
  std::lock_guard lk(st_->mu);
  st_->lan_cached = true;
  st_->lan_at = now;
  st_->lan_url = url;
  return url;
}

// The preferences into the environment; the local server always serves the
// database the preferences name, whatever the connection mode.
void LocalApi::prepare_env(std::string& db_path_for_log) {
  storage::ConnPrefs prefs;
  // Unreadable preferences are not fatal: the defaults of ConnPrefs apply.
  try {
    prefs = storage::load_prefs();
  } catch (...) {
  }
  // The stored choice wins, then the environment, then "sqlite". Any name outside the list tested
  // below also ends up as sqlite.
  std::string backend = storage::stored_db_backend().value_or("");
  if (backend.empty()) backend = text::strip(env("VELSO_DB_BACKEND"));
  if (backend.empty()) backend = "sqlite";
  backend = text::to_lower_ascii(text::strip(backend));

  std::string dir = storage::data_dir();
  std::string upload = text::strip(prefs.upload_dir).empty() ? storage::resolve_upload_dir(prefs) : text::strip(prefs.upload_dir);
  std::string backups = files::to_utf8(files::to_path(dir) / "backups");
  // Throws when a folder cannot be created; start() turns that into a StartError.
  fs::create_directories(files::to_path(upload));
  fs::create_directories(files::to_path(backups));
  platform::set_env("VELSO_UPLOAD_DIR", upload);
  platform::set_env("VELSO_BACKUP_DIR", backups);

  db_path_for_log = storage::data_file("velso.db");
  if (backend == "mysql" || backend == "feiniu" || backend == "server" || backend == "remote_db") {
    auto or_def = [](const std::string& v, const std::string& d) { return v.empty() ? d : v; };
    platform::set_env("VELSO_DB_MODE", "mysql");
    // Removes what an earlier sqlite start in this process may have set.
    platform::unset_env("VELSO_STANDALONE");
    platform::set_env("VELSO_DB_HOST", or_def(text::strip(prefs.mysql_host), storage::default_mysql_host()));
    platform::set_env("VELSO_DB_PORT", std::to_string(prefs.mysql_port ? prefs.mysql_port : 3306));
    platform::set_env("VELSO_DB_USER", or_def(text::strip(prefs.mysql_user), "velso"));
    platform::set_env("VELSO_DB_PASSWORD", prefs.mysql_password);
    platform::set_env("VELSO_DB_NAME", or_def(text::strip(prefs.mysql_database), "velso"));
  } else {
    platform::set_env("VELSO_DB_MODE", "sqlite");
    platform::set_env("VELSO_STANDALONE", "1");
    // working_db_path() reads this variable, so the lock, the sealed copy and the schema step in
    // start() all refer to the same file. It has to be set before any of them runs.
    platform::set_env("VELSO_SQLITE_PATH", db_path_for_log);
  }
}

// Returns only when nothing needs unlocking or the remembered password worked. Otherwise it
// records and throws kDbLocked, outside the try block, so that the handler above does not swallow
// it.
void LocalApi::ensure_db_unlocked_before_start() {
  try {
    if (!storage::needs_unlock()) return;
    if (storage::try_unlock_with_remembered()) {
      log("db unlocked via remembered password");
      return;
    }
  } catch (const std::exception& e) {
    log(std::string("remembered unlock fail: ") + e.what());
  }
  // Never go on beside a sealed database that is still locked.
  st_->set_error(kDbLocked);
  throw StartError(kDbLocked);
}

// The earlier thread must have been joined, since assigning to a joinable std::thread ends the
// program; start() calls shutdown(false) for that. The flags are reset before the new thread
// exists, so the poller cannot read those of the last attempt.
void LocalApi::start_server_thread() {
  {
    std::lock_guard lk(st_->mu);
    st_->token = random_hex(32);
    st_->thread_running = true;
    st_->bound = st_->bind_failed = st_->finished = st_->stopping = false;
  }
  // The frame reads its configuration from the environment prepared above.
  try {
    storage::apply_db_environ_from_prefs();
  } catch (...) {
  }
  api::Config cfg = api::Config::from_env();
  // The thread shares ownership of the state but holds the LocalApi as a bare pointer, which stays
  // valid because shutdown() joins the thread.
  auto st = st_;
  std::string host = bind_host_;
  int port = port_;
  LocalApi* self = this;
  st_->thread = std::thread([st, host, port, cfg, self]() mutable {
    platform::set_thread_name("velso-local-api");
    auto done = [&] {
      std::lock_guard lk(st->mu);
      st->finished = true;
      ++st->progress;
      st->cv.notify_all();
    };
    try {
      self->log("server thread: loading app");
      auto srv = std::make_unique<api::Server>(std::move(cfg));
      std::string token;
      {
        std::lock_guard lk(st->mu);
        token = st->token;
      }
      // The handler keeps its own copy of the token and so needs no lock. The challenge must have
      // 1 to 256 characters; others get a 400.
      srv->app().get(kIdentityPath, [token](http::Request& r) {
        std::string challenge = r.query_value("challenge").value_or("");
        if (challenge.empty() || challenge.size() > 256)
          return http::Response::json_reply({{"detail", "challenge 无效"}}, 400);
        return http::Response::json_reply({{"proof", identity_proof(token, challenge)}});
      });
      self->log("server thread: binding " + host + ":" + std::to_string(port));
      if (!srv->bind(host, port)) {
        // Another server holds the port; the starter decides whether to adopt it.
        self->log("server thread: port in use " + host + ":" + std::to_string(port));
        std::lock_guard lk(st->mu);
        st->bind_failed = true;
        st->finished = true;
        ++st->progress;
        st->cv.notify_all();
        return;
      }
      bool side = false;
      {
        std::lock_guard lk(st->mu);
        side = st->side;
      }
      // Other windows find the server of the configured port by this token.
      if (!side) try {
          // Written only after the bind succeeded: a start that loses the port must not replace
          // the token of the server that holds it. A failed write is ignored, as this process
          // checks its own server against the token in memory.
          files::write_atomic(files::to_path(storage::data_file(kTokenFile)), token, true);
        } catch (...) {
        }
      // Ownership moves to the state, where shutdown() can reach the server; the pointer stays
      // valid because the thread is joined before the server is destroyed.
      api::Server* raw = srv.get();
      {
        std::lock_guard lk(st->mu);
        st->server = std::move(srv);
        st->bound = true;
        ++st->progress;
        st->cv.notify_all();
        // A shutdown that came before the server was published could not stop it, so the thread
        // ends here instead of entering the serving loop.
        if (st->stopping) {
          st->finished = true;
          return;
        }
      }
      self->log("server thread: serving on " + host + ":" + std::to_string(port));
      raw->serve();
    } catch (const std::exception& e) {
      std::string err = std::string("server crash: ") + e.what();
      // poll_until_ready() looks for the prefix "server crash" and gives up at once, so the
      // wording matters.
      st->set_error(err);
      self->log(err);
    } catch (...) {
      st->set_error("server crash: 未知错误");
      self->log("server crash: 未知错误");
    }
    done();
  });
}

// Detached, so a slow firewall command delays neither start nor shutdown. It works on copies and
// the shared state, not on the LocalApi, and its note appears later through firewall_note().
void LocalApi::start_firewall_task() {
  auto st = st_;
  auto runner = opt_.firewall_runner;
  int port = port_;
  std::thread([st, runner, port] {
    platform::set_thread_name("velso-firewall");
    std::string note = open_firewall(*runner, port);
    std::lock_guard lk(st->mu);
    st->firewall_note = note;
    st->firewall_done = true;
    st->cv.notify_all();
  }).detach();
}

// The server answering on the port must prove that it knows this start's
// token (or, for a server of another window of this user, the token in the
// data folder); a foreign program would otherwise receive our logins.
bool LocalApi::verify_identity(std::string& last_error) {
  std::string token;
  {
    std::lock_guard lk(st_->mu);
    // Once this process has bound the port, its own token applies; otherwise the token file names
    // the one written by another window's server.
    if (st_->bound) token = st_->token;
  }
  if (token.empty()) token = files::read_file(files::to_path(storage::data_file(kTokenFile))).value_or("");
  if (token.empty()) return false;
  // A fresh challenge for each check, so an answer given earlier does not fit.
  std::string challenge = random_hex(16);
  httplib::Client cli(kLoopback, port_);
  cli.set_connection_timeout(kHealthTimeout);
  cli.set_read_timeout(kHealthTimeout);
  cli.set_tcp_nodelay(true);
  auto res = cli.Get(std::string(kIdentityPath) + "?challenge=" + challenge);
  if (!res) {
    last_error = httplib::to_string(res.error());
    return false;
  }
  if (res->status != 200) return false;
  nlohmann::ordered_json j;
  jsonread::parse(res->body, j);  // whoever holds the port may not be our server
  // The types are tested before get(), which would throw on a reply of another shape.
  if (!j.is_object() || !j.contains("proof") || !j["proof"].is_string()) return false;
  std::string got = j["proof"].get<std::string>(), want = identity_proof(token, challenge);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first;
  // its running time does not depend on where the texts differ.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

bool LocalApi::side_server() const {
  std::lock_guard lk(st_->mu);
  return st_->side;
}

// Polls the health address until a server answers and proves its identity, then marks the start as
// done and returns its address. With guest_try a foreign occupant or a timeout gives an empty
// string, so start() can go on to a server of its own; without it they throw StartError.
std::string LocalApi::poll_until_ready(std::chrono::milliseconds limit, bool guest_try) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool firewall_started = false;
  std::string last_error;
  httplib::Client cli(kLoopback, port_);
  cli.set_connection_timeout(kHealthTimeout);
  cli.set_read_timeout(kHealthTimeout);
  cli.set_write_timeout(kHealthTimeout);
  cli.set_tcp_nodelay(true);
  auto fail = [&](const std::string& msg) {
    st_->set_error(msg);
    log(msg);
    throw StartError(msg);
  };
  for (;;) {
    std::string err = server_error();
    if (text::starts_with(err, "server crash")) throw StartError("本地服务启动失败：" + err);
    bool own_server_missing;
    int seen;
    {
      std::lock_guard lk(st_->mu);
      own_server_missing = st_->guest || st_->bind_failed;
      // Read before the request, so an event during the request makes the wait below return at
      // once.
      seen = st_->progress;
    }
    if (auto res = cli.Get("/api/health")) {
      if (res->status == 200) {
        // Status 200 alone proves nothing, since any program may answer on this port.
        if (!verify_identity(last_error)) {
          if (guest_try) return {};
          fail(port_taken_message(port_));
        }
        log("health ok");
        {
          std::lock_guard lk(st_->mu);
          st_->started = true;
        }
        if (!firewall_started && !side_server()) start_firewall_task();  // a side server listens on loopback only
        return base_url();
      }
      // No server of this process is coming on this port, so another status is final. Otherwise
      // the own server may still be starting, and polling goes on.
      if (own_server_missing) {
        if (guest_try) return {};
        fail(port_taken_message(port_));
      }
      last_error = "HTTP " + std::to_string(res->status);
    } else {
      last_error = httplib::to_string(res.error());
    }
    // The port can accept connections before health reports 200; the firewall work begins then,
    // and the flag keeps a later pass from starting it twice.
    if (!firewall_started && !side_server() && platform::tcp_connects(kLoopback, port_, kPollPause)) {
      firewall_started = true;
      start_firewall_task();
    }
    // Tested after the request, so at least one pass is made and the total can exceed the limit by
    // the time of the last requests.
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Pause before the next pass; a bound or failed server thread ends it early.
    std::unique_lock lk(st_->mu);
    st_->cv.wait_for(lk, kPollPause, [&] { return st_->progress != seen; });
  }
  if (guest_try) return {};
  std::string err = "timeout: " + (last_error.empty() ? std::string("未知错误") : last_error);
  st_->set_error(err);
  std::string msg = "本地服务启动超时：" + err;
  log(msg);
  throw StartError(msg);
}

std::string LocalApi::start() {
  // A second caller waits here until the first start ends, then gets its address from the next
  // line or makes an attempt of its own.
  std::lock_guard start_lock(st_->start_mu);
  if (started()) return base_url();

  auto urls = lan_api_urls();
  std::string lan = urls.empty() ? "(未检测到局域网 IP)" : text::join(urls, ", ");
  std::string db_path;
  try {
    prepare_env(db_path);
  } catch (const std::exception& e) {
    std::string msg = std::string("初始化数据库失败：") + e.what();
    st_->set_error(msg);
    log(msg);
    throw StartError(msg);
  }
  log("prepare ok path=" + db_path + " bind=" + bind_host_ + ":" + std::to_string(port_.load()) + " lan=" + lan +
      " mode=" + env("VELSO_DB_MODE"));

  const bool standalone = mode_is_standalone(env("VELSO_DB_MODE"));
  bool guest = false;
  if (standalone) {
    // Ownership is settled before unlocking, because only the owner writes the decrypted working
    // copy.
    guest = !storage::claim_working_copy();
    {
      std::lock_guard lk(st_->mu);
      st_->guest = guest;
    }
    ensure_db_unlocked_before_start();
  }

  try {
    if (standalone) {
      std::string work = storage::working_db_path();
      std::error_code ec;
      bool have_work = fs::is_regular_file(files::to_path(work), ec);
      if (guest) {
        // The owning window creates and serves the database; this one only uses its server.
        if (!have_work) throw std::runtime_error("数据库正由本机另一个程序窗口使用，请先在该窗口完成启动");
      } else {
        if (!have_work && fs::exists(files::to_path(storage::sealed_db_path()), ec))
          throw std::runtime_error("加密数据库尚未解锁");  // never a new database beside a sealed one
        schema::ensure_standalone_db(work);
      }
      log("db ok");
    } else {
      api::Config cfg = api::Config::from_env();
      // Connects and drops the connection at once: wrong settings surface here as an
      // initialisation error, before any server thread runs.
      db::connect_mysql(cfg.mysql).reset();
      log("mysql ok " + cfg.mysql.host + ":" + std::to_string(cfg.mysql.port) + "/" + cfg.mysql.database);
    }
  } catch (const std::exception& e) {
    std::string msg = std::string("初始化数据库失败：") + e.what();
    st_->set_error(msg);
    log(msg);
    throw StartError(msg);
  }

  if (standalone) register_seal_on_exit();
  // Clears the error of an earlier attempt; a leftover "server crash" text would make
  // poll_until_ready() throw on its first pass.
  st_->set_error("");
  if (guest) {
    // The window that owns the working copy serves it; without its server
    // (still starting past the wait, stopped, or the port held by another
    // program) this window serves the same copy itself on a free port.
    std::string base = poll_until_ready(kGuestWait, true);
    if (!base.empty()) return base;
    const int free_port = platform::free_loopback_port();
    if (free_port <= 0) throw StartError("本地服务启动失败：没有可用的本机端口");
    log("guest: no server of the owning window on " + std::to_string(port_.load()) + "; own server on " +
        std::to_string(free_port));
    {
      std::lock_guard lk(st_->mu);
      // guest is cleared because a server of this process is coming now, and side is set before
      // the thread starts, which reads it to leave the token file alone.
      st_->guest = false;
      st_->side = true;
    }
    port_ = free_port;
    bind_host_ = kLoopback;
  }
  shutdown(false);  // a thread of an earlier failed start
  start_server_thread();
  return poll_until_ready(kStartDeadline, false);
}

// Asks the server thread to end, waits for it and frees the server. It does nothing harmful when
// no thread was started, so start() also uses it to clear up. The wait has no time limit.
void LocalApi::shutdown(bool seal) {
  std::thread th;
  {
    std::lock_guard lk(st_->mu);
    st_->stopping = true;
  }
  bool stop_sent = false;
  for (;;) {
    api::Server* srv = nullptr;
    {
      std::lock_guard lk(st_->mu);
      // No thread, or one that has already finished, needs no stop; what is left is joined below.
      if (!st_->thread_running || st_->finished) break;
      srv = st_->server.get();
    }
    // The HTTP library ignores a stop before its loop runs: stop once it runs.
    if (srv && srv->app().running() && !stop_sent) {
      srv->stop();
      stop_sent = true;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::unique_ptr<api::Server> server;
  {
    std::lock_guard lk(st_->mu);
    // Moved out under the lock but joined outside it, since the thread itself takes mu while it
    // ends.
    th = std::move(st_->thread);
    server = std::move(st_->server);
    st_->thread_running = false;
    st_->started = false;
    st_->bound = false;
  }
  // The order matters: join first, as the thread still uses the server, then free the server, then
  // seal, because merging the log fails while a connection is open.
  if (th.joinable()) th.join();
  server.reset();  // closes the pooled connections
  if (seal) storage::seal_database();
}

LocalApi& instance() {
  static LocalApi* inst = new LocalApi();  // lives for the process
  return *inst;
}

std::string start_local_api() { return instance().start(); }
std::vector<std::string> lan_api_urls() { return instance().lan_api_urls(); }
std::string primary_lan_api() { return instance().primary_lan_api(); }
std::string firewall_note() { return instance().firewall_note(); }
// Seals right away. The exit hook's later seal then finds no working copy and returns.
void shutdown_local_api() { instance().shutdown(true); }

}  // namespace velso::local
