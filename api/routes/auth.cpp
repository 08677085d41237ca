// Health, login and the own-user route.
#include "api/core/auth.hpp"
#include "api/core/org.hpp"
#include "api/core/token_generations.hpp"
#include "api/core/user_columns.hpp"
#include "api/routes/routes.hpp"
#include "util/text.hpp"

namespace velso::api::routes {

namespace {

constexpr size_t kLoginBodyMax = 8 * 1024;

const http::Model kLoginIn("LoginIn", {http::F::str("username").required().not_null().max_length(64),
                                       http::F::str("password").required().not_null(),
                                       http::F::str("device_token").max_length(128)});

json org_profile(const Services& s) {
  try {
    return s.tx([](Connection& c) { return read_org_profile(c); });
  } catch (...) {
    return default_org_profile();
  }
}

// The account with its generations and the database's, in one statement:
// one consistent read of what the token will be signed under.
std::optional<db::Row> find_login_row(Connection& c, const std::string& username) {
  return c.one("SELECT u.id, u.username, u.password_hash, u.display_name, u.role, u.status, u.is_reimburse_clerk, "
               "u.portal_pin_hash, " + generation_columns() + " FROM users u WHERE u.username=%s",
               {username});
}

[[noreturn]] void refuse_throttled_seconds(long long wait) {
  fail(429, "登录失败次数过多，请 " + std::to_string(wait) + " 秒后再试");
}

[[noreturn]] void refuse_throttled_minutes(long long wait) {
  fail(429, "登录失败次数过多，请 " + std::to_string((wait + 59) / 60) + " 分钟后再试");
}

}  // namespace

void declare_health(http::App& app, Services& s) {
  app.get("/api/health", [&s](Request&) {
    try {
      s.tx([](Connection& c) { c.query("SELECT 1 AS ok"); });
      return ok({{"ok", true}, {"app", "岚禾系统"}});
    } catch (const std::exception& e) {
      return ok({{"ok", false}, {"error", e.what()}});
    }
  });
}

void declare_auth(http::App& app, Services& s) {
  // A login body is two short texts: anything much larger is refused unread.
  app.limit_body("POST", "/api/login", kLoginBodyMax);
  declare(app, s, "POST", "/api/login", {.guard = Guard::none, .body = &kLoginIn}, [](Ctx& c) {
    std::string username = text::strip(c.body.str("username"));
    std::string password = c.body.str("password");
    const std::string device = text::strip(c.body.str("device_token"));
    // Counted before anything is looked up: per account and client address
    // always; per account from all addresses unless the login brings a
    // valid device token of the account, which counts its own wrong ones.
    const std::string account = text::to_lower_ascii(username);
    const std::string attempt = "login:" + c.req.remote_addr + ":" + account;
    const bool by_device = !device.empty() && c.s.devices().claim(account, device);
    if (by_device) {
      if (long long wait = c.s.attempts().begin(attempt)) {
        c.s.devices().release(device);
        refuse_throttled_minutes(wait);
      }
    } else {
      if (long long wait = c.s.account_attempts().begin(account)) refuse_throttled_seconds(wait);
      if (long long wait = c.s.attempts().begin(attempt)) {
        c.s.account_attempts().forget(account);
        refuse_throttled_minutes(wait);
      }
    }
    auto row = c.s.tx([&](Connection& conn) {
      ensure_user_columns(conn);
      return find_login_row(conn, username);
    });
    auto text_of = [](const db::Row& r, const char* k) {
      auto it = r.find(k);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // One bcrypt check on every road, so that no answer tells by its time
    // whether the name exists or the account is stopped; a hash of a cost
    // past the bound is not computed (the stand-in is).
    const std::string stored = row ? text_of(*row, "password_hash") : "";
    const bool usable = bcrypt_hash_usable(stored);
    const bool matches = c.s.verify_password(password, usable ? stored : c.s.no_account_hash()) && usable;
    if (!row || !(*row)["status"].is_number() || (*row)["status"].get<long long>() != 1 || !matches) {
      c.s.attempts().failed(attempt);
      if (by_device) c.s.devices().failed(device);
      fail(400, "账号或密码错误");
    }
    c.s.attempts().succeeded(attempt);
    if (by_device)
      c.s.devices().succeeded(device);
    else
      c.s.account_attempts().forget(account);
    CurrentUser u;
    u.id = (*row)["id"].get<long long>();
    u.generations = generations_of(*row);
    // Signed only under generations that still hold after the check: a
    // restore or a password change that committed meanwhile ends the login.
    auto now = c.s.tx([&](Connection& conn) { return read_generations(conn, u.id); });
    if (!now || !(*now == u.generations)) fail(503, kBusyDetail);
    u.username = text_of(*row, "username");
    u.display_name = text_of(*row, "display_name");
    u.role = text_of(*row, "role");
    u.status = 1;
    auto clerk = row->find("is_reimburse_clerk");
    u.is_reimburse_clerk = clerk != row->end() && clerk->is_number() && clerk->get<long long>() == 1 ? 1 : 0;
    u.portal_pin_hash = text_of(*row, "portal_pin_hash");
    u.has_portal_pin = !text::strip(u.portal_pin_hash).empty();
    std::string token = c.s.create_token(u);
    const std::string device_token = by_device ? device : c.s.devices().issue(account);
    c.s.write_log(u.id, "login", "user", u.id);
    std::string initial = c.s.initial_admin_password();
    bool must_change = !initial.empty() && c.s.verify_password(initial, text_of(*row, "password_hash"));
    return ok({{"token", token},
               {"user", u.user_info()},
               {"must_change_password", must_change},
               {"org", org_profile(c.s)},
               {"device_token", device_token.empty() ? json(nullptr) : json(device_token)}});
  });

  declare(app, s, "GET", "/api/me", {.guard = Guard::user}, [](Ctx& c) { return ok({{"user", c.me().user_info()}}); });
}

}  // namespace velso::api::routes
