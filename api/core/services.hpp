// The services every route and feature module uses: connections, the
// current user and role guards, tokens, masking and the operation log.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/core/attempt_throttle.hpp"
#include "api/core/auth.hpp"
#include "api/core/device_tokens.hpp"
#include "api/core/heavy_builds.hpp"
#include "api/core/number_search.hpp"
#include "api/core/token_generations.hpp"
#include "api/db/db.hpp"
#include "api/http/app.hpp"
#include "api/http/model.hpp"

namespace velso::api {

using db::Connection;
using http::HttpError;
using http::Request;
using http::Response;

class SpecialRegistry;  // api/registry/special.hpp

struct CurrentUser {
  long long id = 0;
  std::string username;
  std::string display_name;
  std::string role;
  int status = 0;
  int is_reimburse_clerk = 0;
  std::string portal_pin_hash;
  bool has_portal_pin = false;
  TokenGenerations generations;  // read with the row
  json to_json() const;   // the whole record
  json user_info() const; // UserInfo: id, username, display_name, role, is_reimburse_clerk, has_portal_pin
};

// The setting that holds when the last restore committed (Unix
// milliseconds); kept for older backups, no token is checked against it.
inline constexpr const char* kTokensValidAfterSetting = "tokens_valid_after_ms";

struct Config {
  std::string db_mode;  // trimmed, lower case; "mysql" when unset
  bool standalone = false;
  std::string sqlite_path;
  // How long a SQLite statement waits for another process's write lock
  // (VELSO_SQLITE_BUSY_MS); a unit of work's deadline ends the wait sooner.
  std::chrono::milliseconds sqlite_busy_timeout{db::kLockWaitPerRun};
  db::MysqlSettings mysql;
  std::string jwt_secret;  // initial key; random when blank
  // Heavy builds (workbooks, reports, replies of many megabytes) at once, as
  // many again waiting; 0: default_heavy_builds().
  std::size_t heavy_builds = 0;
  // Read from the environment (VELSO_*), after the preferences were applied.
  static Config from_env();
};

class Services {
 public:
  explicit Services(Config cfg);
  ~Services();

  const Config& config() const { return cfg_; }
  bool is_sqlite() const { return cfg_.standalone; }

  // A new connection for one unit of work.
  db::ConnPtr db() const;
  // Runs f on a new connection: committed when f returns, rolled back when
  // it throws. A unit that meets a busy database (a deadlock, a lock wait
  // past its time-out, a lost link) runs again from its start on a
  // connection of its own, up to db::kBusyReruns times and within
  // db::kUnitBudget in all: f must leave nothing outside the
  // database that a second run would repeat. After that the db::Busy goes
  // on, and the route answers 503 (declare).
  template <class F>
  auto tx(F&& f) const {
    return db::unit_of_work(*pool_, std::forward<F>(f));
  }
  // The same in one run, for a unit whose effects outside the database
  // cannot be run twice.
  template <class F>
  auto tx_once(F&& f) const {
    return db::unit_of_work(db(), std::forward<F>(f));
  }

  // Guards: throw HttpError 401/403 with the texts of the frame. A login
  // token is refused once its generations are not the current ones (a
  // restore, a clear, a new key; a password change or a stop of its account).
  CurrentUser current_user(const Request& r) const;
  CurrentUser require_write(const Request& r) const;
  CurrentUser require_admin(const Request& r) const;

  std::string hash_password(const std::string& plain) const;
  bool verify_password(const std::string& plain, const std::string& hash) const;
  // A hash of no password anyone has, at the current cost: a login without a
  // usable account is checked against it, so that it takes as long as any.
  const std::string& no_account_hash() const;
  // Wrong passwords: logins per account and client address, second passwords per account.
  AttemptThrottle& attempts() const { return attempts_; }
  // Wrong login passwords per account from every address together.
  AccountThrottle& account_attempts() const { return account_attempts_; }
  // Device tokens of accounts (a login bringing one skips the account-wide delay).
  DeviceTokens& devices() const { return devices_; }
  // A login token of the account under the generations of u.
  std::string create_token(const CurrentUser& u) const;
  std::string get_secret() const;
  void set_secret(const std::string& key);

  static bool user_can_portal_finance(const CurrentUser& u) { return u.is_reimburse_clerk == 1; }
  std::string create_portal_unlock_token(const CurrentUser& u) const;
  // True for an unlock token of u's account under u's current generations.
  bool verify_portal_unlock_token(const std::string& token, const CurrentUser& u) const;

  static bool can_see_plain(const CurrentUser& u, bool online) { return u.role != "viewer" && online; }
  static std::string mask_id_card(const std::string& v, bool plain);
  static std::string mask_phone(const std::string& v, bool plain);
  static json mask_id_card(const json& v, bool plain);
  static json mask_phone(const json& v, bool plain);

  // A masked request's keyword search that may match ID-card or phone
  // numbers whole: counted per user, 429 once the allowance is spent.
  void limit_number_search(const CurrentUser& u, std::string_view keyword) const;

  // One op_logs row on a connection of its own; failures are swallowed.
  // Call it only after the request's own connection is closed.
  void write_log(std::optional<long long> user_id, const std::string& action, const std::string& target_type = "",
                 std::optional<long long> target_id = std::nullopt, const std::string& detail = "") const;
  // The same row in the caller's unit of work, under a savepoint: it is
  // committed with the unit, and its failure leaves the unit's writes standing.
  void write_log(db::Connection& c, std::optional<long long> user_id, const std::string& action,
                 const std::string& target_type = "", std::optional<long long> target_id = std::nullopt,
                 const std::string& detail = "") const;

  // Every build of a workbook, a report or a reply of many megabytes takes
  // a place here first, and holds it until its reply is made.
  HeavyBuilds& heavy_builds() const { return heavy_builds_; }

  // The initial administrator password of the installation ("" when none).
  std::string initial_admin_password() const;

  // SPECIAL: the special kinds; feature modules add theirs while they register.
  SpecialRegistry& special() { return *special_; }
  const SpecialRegistry& special() const { return *special_; }

 private:
  Config cfg_;
  std::unique_ptr<db::Pool> pool_;
  mutable std::mutex key_mu_;
  std::string secret_;
  std::unique_ptr<SpecialRegistry> special_;
  mutable NumberSearchLimiter number_searches_;
  mutable AttemptThrottle attempts_;
  mutable AccountThrottle account_attempts_;
  mutable DeviceTokens devices_;
  mutable VerifiedTokens tokens_;
  mutable HeavyBuilds heavy_builds_;
  mutable std::once_flag no_account_once_;
  mutable std::string no_account_hash_;
};

// Request context handed to route handlers: the request, the current user
// when the route is guarded, and the validated query and body.
struct Ctx {
  Request& req;
  const Services& s;
  std::optional<CurrentUser> user;
  http::Fields query;
  http::Fields body;
  json raw_body;  // the parsed JSON body, when a body model was declared

  const CurrentUser& me() const { return *user; }
  // A path parameter as an integer (422 with loc ["path", name] otherwise).
  long long path_int(const std::string& name) const;
  const std::string& path(const std::string& name) const;
  // online flag of the query (default true) combined with the role.
  bool plain() const;
  // The multipart part "file"; 422 in the validator's form when missing.
  const Request::Part& required_file() const;
};

enum class Guard { none, user, write, admin };

struct RouteSpec {
  Guard guard = Guard::user;
  const http::Model* query = nullptr;
  const http::Model* body = nullptr;
  // A module's own guard, run in place of `guard` when set.
  CurrentUser (*check)(const Services&, const Request&) = nullptr;
};

// The detail of the 503 of a route whose unit of work still met a busy
// database after its reruns.
inline constexpr const char* kBusyDetail = "数据库繁忙，请稍后重试";

// Declares a route whose guard runs first, then path, query and body
// validation (one 422 list), then the handler. A JSON body past the bounds
// of its model is refused (413) as it arrives, before the guard. A db::Busy
// that reaches the frame is answered 503 kBusyDetail.
void declare(http::App& app, const Services& s, const std::string& method, const std::string& path, RouteSpec route,
             std::function<Response(Ctx&)> handler);

// The body model a route was declared with by declare(), under "METHOD
// path" as declared; nullptr when the route declared none or is unknown.
const http::Model* declared_body(const http::App& app, const std::string& method, const std::string& path);

inline Response ok(const json& j, int status = 200) { return Response::json_reply(j, status); }
[[noreturn]] inline void fail(int status, const std::string& detail) { throw HttpError(status, detail); }

}  // namespace velso::api
