// The clerk gate: the two portal guards, the unlock throttle and the routes
// under /api/portal/auth/ (status, unlock, own second password).
#include "api/core/user_columns.hpp"
#include "api/modules/portal/portal.hpp"
#include "api/modules/portal/internal.hpp"
#include "util/text.hpp"

namespace velso::api::portal {

namespace {

namespace F = http::F;

// Counted in UTF-8 characters, not bytes, by check_portal_pin.
constexpr size_t kPinMinLength = 4;

// A missing pin becomes "" and reaches the handler, which answers it with its own 400 message.
const http::Model kPortalPinIn("PortalPinIn", {F::str("pin").dflt("").max_length(128)});
const http::Model kPortalSetPinIn("PortalSetPinIn",
                                  {F::str("pin").dflt("").max_length(128), F::str("old_pin").dflt("").max_length(128)});

// Wrong second passwords are counted per account.
std::string pin_attempt(const CurrentUser& u) { return "pin:" + std::to_string(u.id); }

}  // namespace

// The role is tested before the token, so an account without the right is told so rather than
// asked to unlock. A missing header, a blank one and a token that fails verification all give the
// same 403.
CurrentUser require_portal_finance(const Services& s, const Request& r) {
  CurrentUser u = s.current_user(r);
  if (!Services::user_can_portal_finance(u)) fail(403, "无报账员权限，不能使用岚禾账本/报账");
  auto header = r.header("x-portal-unlock");
  std::string token = header ? text::strip(*header) : "";
  if (token.empty() || !s.verify_portal_unlock_token(token, u)) fail(403, "请先二次密码登录账本/报账");
  return u;
}

// The finance guard runs first, so a viewer who has not unlocked gets the unlock message and meets
// the read-only refusal only afterwards.
CurrentUser require_portal_write(const Services& s, const Request& r) {
  CurrentUser u = require_portal_finance(s, r);
  if (u.role == "viewer") fail(403, "只读账号无写权限");
  return u;
}

bool is_blank_pin(const std::string& pin) { return text::strip(pin).empty(); }

// Four spaces are long enough but still refused, because the blank test comes first.
void check_portal_pin(const std::string& pin) {
  if (is_blank_pin(pin) || text::utf8_length(pin) < kPinMinLength) fail(400, "二次密码至少4位");
}

void refuse_throttled(long long wait_seconds) {
  // Rounded up, so a wait is never shown as 0 minutes: 1 second gives 1, 60 gives 1 and 61 gives
  // 2.
  long long minutes = (wait_seconds + 59) / 60;
  throw HttpError(429, "二次密码错误次数过多，请 " + std::to_string(minutes) + " 分钟后再试");
}

void register_access(http::App& app, Services& s, PortalState&) {
  // Asks only for a user, so an account without the finance right gets can_access false instead of
  // a 403.
  declare(app, s, "GET", "/api/portal/auth/status", {.guard = Guard::user}, [](Ctx& c) {
    return ok({{"can_access", Services::user_can_portal_finance(c.me())},
               {"has_portal_pin", c.me().has_portal_pin},
               {"unlocked", false}});
  });

  declare(app, s, "POST", "/api/portal/auth/unlock", {.guard = Guard::user, .body = &kPortalPinIn}, [](Ctx& c) {
    const CurrentUser& u = c.me();
    if (!Services::user_can_portal_finance(u)) fail(403, "无报账员权限");
    std::string pin = c.body.str("pin");
    // This check and the next come before begin(), so a blank pin or an account with no second
    // password leaves the attempt count alone.
    if (is_blank_pin(pin)) fail(400, "请输入二次密码");
    if (!u.has_portal_pin) fail(400, "尚未设置二次密码，请先由管理员设置或本人首次设置");
    // A nonzero result is the number of seconds left to wait. It is tested before verify_password,
    // so a throttled account is refused even with the right pin.
    if (long long wait = c.s.attempts().begin(pin_attempt(u))) refuse_throttled(wait);
    if (!c.s.verify_password(pin, u.portal_pin_hash)) {
      c.s.attempts().failed(pin_attempt(u));
      fail(400, "二次密码错误");
    }
    c.s.attempts().succeeded(pin_attempt(u));
    // The client sends this token back in the x-portal-unlock header, where require_portal_finance
    // verifies it on each request.
    std::string token = c.s.create_portal_unlock_token(u);
    c.s.write_log(u.id, "portal_unlock", "portal", u.id, "账本报账二次登录");
    return ok({{"unlock_token", token}, {"expires_hours", 4}});
  });

  declare(app, s, "POST", "/api/portal/auth/set-pin", {.guard = Guard::user, .body = &kPortalSetPinIn},
          [](Ctx& c) {
            const CurrentUser& u = c.me();
            // An admin may set a second password for their own account without holding the finance
            // right.
            if (u.role != "admin" && !Services::user_can_portal_finance(u)) fail(403, "无报账员权限，无法设置二次密码");
            std::string pin = c.body.str("pin");
            check_portal_pin(pin);
            // The old password is asked for only when one exists; a first-time set goes straight
            // to hashing.
            if (u.has_portal_pin) {
              std::string old_pin = c.body.str("old_pin");
              if (is_blank_pin(old_pin)) fail(400, "请填写正确的原二次密码");
              // The old second password is guessed here as at unlock: the same count applies.
              if (long long wait = c.s.attempts().begin(pin_attempt(u))) refuse_throttled(wait);
              if (!c.s.verify_password(old_pin, u.portal_pin_hash)) {
                c.s.attempts().failed(pin_attempt(u));
                fail(400, "请填写正确的原二次密码");
              }
              c.s.attempts().succeeded(pin_attempt(u));
            }
            std::string hash = c.s.hash_password(pin);  // before the write lock is taken
            // ensure_user_columns comes ahead of the UPDATE in the same transaction. The hash and
            // the raised pin_generation are written by one statement, so neither changes without
            // the other.
            c.s.tx([&](Connection& conn) {
              ensure_user_columns(conn);
              conn.exec("UPDATE users SET portal_pin_hash=%s, pin_generation=pin_generation+1 WHERE id=%s", {hash, u.id});
            });
            c.s.write_log(u.id, "set_portal_pin", "user", u.id, "设置二次密码");
            return ok({{"ok", true}});
          });
}

}  // namespace velso::api::portal
