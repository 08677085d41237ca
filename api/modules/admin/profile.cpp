// The organisation profile (public read, administrators write) and the own
// password change.
#include <cstdio>
#include <optional>

#include "api/core/org.hpp"
#include "api/core/token_generations.hpp"
#include "api/core/user_columns.hpp"
#include "api/modules/admin/admin.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::admin {

namespace {

namespace F = http::F;

// The limits for code and intro are wider than what is kept: the handler cuts them to 40 and 2000,
// so only text beyond 1000 or 20000 is refused here. The coordinates may be null, which the
// handler takes as a request to clear them.
const http::Model kVillageIn("VillageIn", {
                                              F::str("village_name").required().not_null().min_length(1).max_length(80),
                                              F::str("village_code").dflt("").max_length(1000),
                                              F::str("village_intro").dflt("").max_length(20000),
                                              F::number("office_lat"),
                                              F::number("office_lng"),
                                          });
// Passwords are taken as sent: never trimmed, logged or echoed.
const http::Model kPasswordIn("PasswordIn", {
                                                F::str("old_password").required().not_null().max_length(256),
                                                F::str("new_password").required().not_null().min_length(6).max_length(256),
                                            });

// Fixed notation, so 31.5 becomes "31.5000000". The caller checks the range first; the longest
// result is then a value such as "-180.0000000", 12 characters, far below the buffer size.
std::string seven_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.7f", v);
  return buf;
}

}  // namespace

std::string read_setting(db::Connection& c, const std::string& key, const std::string& def) {
  json v = c.scalar("SELECT v FROM app_settings WHERE k=%s", {key});
  // A missing row, a value that is no string and an empty string all end in def, so a caller can't
  // tell a cleared setting from one never written.
  std::string s = v.is_string() ? v.get<std::string>() : "";
  return s.empty() ? def : s;
}

void write_setting(db::Connection& c, const std::string& key, const std::string& value) {
  // The update branch relies on a unique key on k; without one a second write would add a row
  // instead of replacing the value. It runs on the caller's connection and so belongs to the
  // caller's unit of work.
  c.exec("INSERT INTO app_settings (k, v) VALUES (%s,%s) ON DUPLICATE KEY UPDATE v=VALUES(v)", {key, value});
}

void declare_profile_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/org", {.guard = Guard::none},
          [](Ctx& c) { return ok(c.s.tx([](Connection& conn) { return read_org_profile(conn); })); });

  declare(app, s, "PUT", "/api/org", {.guard = Guard::admin, .body = &kVillageIn}, [](Ctx& c) {
    std::string name = text::strip(c.body.str("village_name"));
    // A name of blanks alone has a length above zero, so emptiness is tested again on the stripped
    // text.
    if (name.empty()) fail(400, "请填写村名");
    if (text::utf8_length(name) > 80) fail(400, "村名过长");
    std::string code = text::utf8_prefix(text::strip(c.body.str("village_code")), 40);
    std::string intro = text::utf8_prefix(text::strip(c.body.str("village_intro")), 2000);
    const json& lat = c.body["office_lat"];
    const json& lng = c.body["office_lng"];
    // One null and one number make the two sides differ and are refused; half a position is never
    // stored.
    if (lat.is_null() != lng.is_null()) fail(400, "村委会经纬度需同时填写或同时清空");
    bool cleared = lat.is_null();
    std::string lat_text, lng_text;
    if (!cleared) {
      double la = lat.get<double>(), lo = lng.get<double>();
      // The ranges are written as negated positives because each comparison with NaN is false:
      // this form refuses NaN, while la < -90 || la > 90 would let it through.
      if (!(la >= -90 && la <= 90) || !(lo >= -180 && lo <= 180)) fail(400, "村委会坐标无效");
      lat_text = seven_decimals(la);
      lng_text = seven_decimals(lo);
    }
    // The five settings are written in one unit of work and the profile is read back on the same
    // connection, so the reply shows the values just written. When the position is cleared, both
    // texts are still empty and overwrite the old ones.
    json org = c.s.tx([&](Connection& conn) {
      write_setting(conn, "village_name", name);
      write_setting(conn, "village_code", code);
      write_setting(conn, "village_intro", intro);
      write_setting(conn, "office_lat", lat_text);
      write_setting(conn, "office_lng", lng_text);
      return read_org_profile(conn);
    });
    c.s.write_log(c.me().id, "update", "settings", std::nullopt,
                  "village_name=" + name + ";office=" + (cleared ? "clear" : lat.dump() + "," + lng.dump()));
    json reply = {{"ok", true}};
    reply.update(org);
    return ok(reply);
  });

  declare(app, s, "POST", "/api/me/password", {.guard = Guard::user, .body = &kPasswordIn}, [](Ctx& c) {
    const std::string old_password = c.body.str("old_password");
    const std::string new_password = c.body.str("new_password");
    const long long uid = c.me().id;
    json stored = c.s.tx([&](Connection& conn) { return conn.scalar("SELECT password_hash FROM users WHERE id=%s", {uid}); });
    // A missing row or a null hash gives the same answer as a wrong password.
    if (!stored.is_string() || !c.s.verify_password(old_password, stored.get<std::string>())) fail(400, "原密码不正确");
    if (text::utf8_length(new_password) < 6) fail(400, "新密码至少 6 位");
    // Comparing plain texts is enough here, since old_password has just been verified against the
    // stored hash.
    if (new_password == old_password) fail(400, "新密码不能与原密码相同");
    const std::string initial = c.s.initial_admin_password();
    if (!initial.empty() && new_password == initial) fail(400, "请勿使用默认弱密码");
    const std::string hash = c.s.hash_password(new_password);
    CurrentUser me = c.me();
    // The order matters: the columns must exist before the UPDATE names them, and the generations
    // are read after it. A token made from the generations in c.me() would already be outdated by
    // the increment.
    me.generations = c.s.tx([&](Connection& conn) {
      ensure_user_columns(conn);
      // The increment is computed by the database, so two changes at the same time both count.
      conn.exec("UPDATE users SET password_hash=%s, password_changed_ms=%s, token_generation=token_generation+1 WHERE id=%s",
                {hash, clock::now_unix_ms(), uid});
      auto now = read_generations(conn, uid);
      if (!now) fail(401, "账号不可用");
      return *now;
    });
    c.s.write_log(uid, "update", "user", uid, "change_password");
    // The change ends every older token of the account, this one included: a fresh one keeps the session.
    return ok({{"ok", true}, {"token", c.s.create_token(me)}});
  });
}

}  // namespace velso::api::admin
