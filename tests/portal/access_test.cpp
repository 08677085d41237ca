// The clerk gate through real HTTP: the guard matrix, the second password
// and the unlock throttle.
#include <gtest/gtest.h>

#include "api/core/auth.hpp"
#include "util/clock.hpp"
#include "tests/portal/portal_fixture.hpp"

using velso::json;
using namespace velso::test;

// Drives the portal's clerk gate over HTTP against a running server. A portal request carries two
// tokens: the login token says who is calling, and the unlock token, handed out by the unlock
// route for a right second password, opens the ledger and reimbursement routes. The helpers call
// the unlock and set-pin routes with a login token alone, or sign an unlock token by hand to vary
// its user, expiry, type or key. Expiry and lockout are tested by moving a fixed clock, so the
// order of the clock changes and calls in those tests matters.
class PortalAccess : public PortalTest {
 protected:
  // An empty key stands for the server's own secret, so the signature holds and the difference
  // lies in the claims, such as an exp of now - 1 or a typ of "login". Passing "k2" spoils the
  // signature instead.
  std::string unlock_token(long long sub, long long exp, const std::string& typ = "portal_unlock",
                           std::string key = "") {
    velso::api::TokenClaims c;
    c.text["sub"] = std::to_string(sub);
    c.text["typ"] = typ;
    c.ints["exp"] = exp;
    return velso::api::jwt_encode_hs256(key.empty() ? srv->services().get_secret() : key, c);
  }
  Reply unlock(const std::string& token, const json& pin) {
    return http().post("/api/portal/auth/unlock", {{"pin", pin}}, token);
  }
  Reply set_pin(const std::string& token, const json& body) { return http().post("/api/portal/auth/set-pin", body, token); }
};
VELSO_BOTH_BACKENDS(PortalAccess);

TEST_P(PortalAccess, GuardMatrix) {
  Session clerk = unlocked("clerk");
  Session other = unlocked("other");
  Session viewer = unlocked("viewer", "viewer");
  long long plain_id = add_clerk("plain", "staff", "1234", false);
  Session plain{plain_id, srv->login("plain", kUserPassword), ""};
  velso::api::CurrentUser plain_user;
  plain_user.id = plain_id;
  // The token comes straight from the service because the unlock route refuses a user without the
  // clerk flag. The first row can then show that a token issued by the server does not make up for
  // the missing flag.
  plain.unlock = srv->services().create_portal_unlock_token(plain_user);
  long long now = velso::clock::now_unix();

  const std::string no_flag = "无报账员权限，不能使用岚禾账本/报账";
  const std::string locked = "请先二次密码登录账本/报账";
  // One detail serves both calls of a row: it is compared for each call that is refused and
  // ignored for a 200. The viewer row reads with 200 and is refused just for the write.
  struct Case {
    std::string name;
    Session who;
    int read_status, write_status;
    std::string detail;  // of the refusal
  } cases[] = {
      {"no clerk flag, with an unlock token", plain, 403, 403, no_flag},
      {"flag without unlock", {clerk.id, clerk.token, ""}, 403, 403, locked},
      {"login token as unlock token", {clerk.id, clerk.token, clerk.token}, 403, 403, locked},
      {"unlock token of another user", {clerk.id, clerk.token, other.unlock}, 403, 403, locked},
      {"expired unlock token", {clerk.id, clerk.token, unlock_token(clerk.id, now - 1)}, 403, 403, locked},
      {"token of another type", {clerk.id, clerk.token, unlock_token(clerk.id, now + 600, "login")}, 403, 403, locked},
      {"token of another key", {clerk.id, clerk.token, unlock_token(clerk.id, now + 600, "portal_unlock", "k2")},
       403, 403, locked},
      {"viewer clerk", viewer, 200, 403, "只读账号无写权限"},
      {"unlocked clerk", clerk, 200, 200, ""},
  };
  json entry = {{"type", "income"}, {"amount", 1}, {"record_date", "2024-01-02"}, {"note", "x"}};
  for (const auto& k : cases) {
    for (const auto& [method, path, status] :
         {std::tuple{"GET", "/api/portal/reimburse/summary", k.read_status},
          std::tuple{"POST", "/api/portal/ledger/records", k.write_status}}) {
      auto r = call(k.who, method, path, std::string(method) == "POST" ? entry : json(nullptr));
      EXPECT_EQ(r.status, status) << k.name << ": " << method << " " << path << " " << r.raw;
      if (status != 200) { EXPECT_EQ(r.body["detail"], k.detail) << k.name; }
    }
  }
  // The unlock token is no login token.
  EXPECT_EQ(http().get("/api/me", clerk.unlock).status, 401);
  // Withdrawing the flag blocks a still valid unlock token at once.
  sql("UPDATE users SET is_reimburse_clerk=0 WHERE id=%s", {clerk.id});
  // The flag was changed in the database alone and both tokens are the same as before, so the
  // refusal has to come from the stored flag. Its text is the one for a missing flag, not the one
  // for a missing unlock.
  auto r = call(clerk, "GET", "/api/portal/ledger/records");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["detail"], no_flag);
  // An administrator without the flag is refused too.
  auto admin = srv->admin_token();
  sql("UPDATE users SET is_reimburse_clerk=0 WHERE username='admin'");
  EXPECT_EQ(unlock(admin, "1234").body["detail"], "无报账员权限");
}

TEST_P(PortalAccess, SecondPasswordAndUnlock) {
  add_clerk("clerk", "staff", "");
  auto t = srv->login("clerk", kUserPassword);
  // The steps run in order on one user and build on each other: "1234" is set by the fifth and
  // replaced by the twelfth. Wrong passwords in a row must stay below five, or the throttle would
  // answer 429 in place of the expected 400; the longest run here is four at most.
  struct Step {
    std::string name;
    std::string route;  // "unlock" or "set-pin"
    json body;
    int status;
    std::string detail;
  } steps[] = {
      {"unlock before any second password", "unlock", {{"pin", "1234"}}, 400, "尚未设置二次密码，请先由管理员设置或本人首次设置"},
      {"empty pin", "unlock", {{"pin", "  "}}, 400, "请输入二次密码"},
      {"three characters", "set-pin", {{"pin", "123"}}, 400, "二次密码至少4位"},
      {"blanks only", "set-pin", {{"pin", "    "}}, 400, "二次密码至少4位"},
      {"first pin needs no old one", "set-pin", {{"pin", "1234"}, {"old_pin", "whatever"}}, 200, ""},
      {"unlock with the pin", "unlock", {{"pin", "1234"}}, 200, ""},
      {"blanks around are another pin", "unlock", {{"pin", " 1234 "}}, 400, "二次密码错误"},
      {"number as pin", "unlock", {{"pin", 1234}}, 200, ""},
      {"wrong pin", "unlock", {{"pin", "4321"}}, 400, "二次密码错误"},
      {"change without old pin", "set-pin", {{"pin", "5678"}}, 400, "请填写正确的原二次密码"},
      {"change with a wrong old pin", "set-pin", {{"pin", "5678"}, {"old_pin", "0000"}}, 400, "请填写正确的原二次密码"},
      {"change with the old pin", "set-pin", {{"pin", "二次密码"}, {"old_pin", "1234"}}, 200, ""},
      {"old pin no longer unlocks", "unlock", {{"pin", "1234"}}, 400, "二次密码错误"},
      {"four CJK characters", "unlock", {{"pin", "二次密码"}}, 200, ""},
  };
  for (const auto& s : steps) {
    // unlock takes the bare pin and wraps it itself, while set_pin sends the whole body because
    // old_pin may be part of it.
    auto r = s.route == "unlock" ? unlock(t, s.body["pin"]) : set_pin(t, s.body);
    EXPECT_EQ(r.status, s.status) << s.name << ": " << r.raw;
    if (s.status != 200) { EXPECT_EQ(r.body["detail"], s.detail) << s.name; }
    if (s.route == "unlock" && s.status == 200) {
      EXPECT_EQ(r.body["expires_hours"], 4);
      // The id in the Session is 0, yet the call passes: the server knows the user from the login
      // token.
      EXPECT_EQ(call({0, t, r.body["unlock_token"]}, "GET", "/api/portal/ledger/summary").status, 200) << s.name;
    }
  }
  // The expected unlocked is false although a fresh unlock token goes along, so this field does
  // not tell whether the token would open the ledger. The unlock made here also adds a row to the
  // log counted below.
  auto status = call({0, t, unlock(t, "二次密码").body["unlock_token"]}, "GET", "/api/portal/auth/status");
  EXPECT_EQ(status.body, json({{"can_access", true}, {"has_portal_pin", true}, {"unlocked", false}}));

  // Who may set a second password: clerks and administrators, not other staff.
  srv->add_user("staff", kUserPassword, "staff");
  auto staff = set_pin(srv->login("staff", kUserPassword), {{"pin", "1234"}});
  EXPECT_EQ(staff.status, 403);
  EXPECT_EQ(staff.body["detail"], "无报账员权限，无法设置二次密码");
  auto admin = srv->admin_token();
  sql("UPDATE users SET is_reimburse_clerk=0 WHERE username='admin'");
  EXPECT_EQ(set_pin(admin, {{"pin", "9999"}}).status, 200);
  EXPECT_EQ(http().get("/api/portal/auth/status", admin).body,
            json({{"can_access", false}, {"has_portal_pin", true}, {"unlocked", false}}));

  auto logs = rows("SELECT action, target_type, detail FROM op_logs WHERE action LIKE %s ORDER BY id", {"%portal%"});
  // The set-pin rows are the first pin, the change with the old pin and the administrator's; the
  // unlocks are the three successful steps and the one for the status call. Refused attempts add
  // no row that matches.
  ASSERT_EQ(logs.size(), 7u);  // three set-pin and four unlocks
  EXPECT_EQ(logs[0], json({{"action", "set_portal_pin"}, {"target_type", "user"}, {"detail", "设置二次密码"}}));
  EXPECT_EQ(logs[1], json({{"action", "portal_unlock"}, {"target_type", "portal"}, {"detail", "账本报账二次登录"}}));
}

// An unlock token ends with a change of the second password (the clerk's
// own or an administrator's) and with a clear of the database, though her
// login is new.
TEST_P(PortalAccess, UnlockTokensEndWithTheirGenerations) {
  Session clerk = unlocked("clerk");
  const std::string admin = srv->admin_token();
  auto works = [&](const Session& who) { return call(who, "GET", "/api/portal/ledger/summary").status == 200; };
  // ASSERT_EQ leaves just this lambda, not the test, so the callers check works() afterwards. The
  // session is taken by reference because its unlock token is replaced.
  auto fresh_unlock = [&](Session& who, const char* pin) {
    auto r = unlock(who.token, pin);
    ASSERT_EQ(r.status, 200) << r.raw;
    who.unlock = r.body["unlock_token"];
  };
  ASSERT_TRUE(works(clerk));
  // The copy keeps the earlier unlock token, as fresh_unlock overwrites the one in clerk. It
  // worked a moment ago, so a refusal now comes from the change of the second password.
  Session old = clerk;
  ASSERT_EQ(set_pin(clerk.token, {{"pin", "5678"}, {"old_pin", "1234"}}).status, 200);
  EXPECT_FALSE(works(old));
  fresh_unlock(clerk, "5678");
  EXPECT_TRUE(works(clerk));
  old = clerk;
  ASSERT_EQ(http().put("/api/users/" + std::to_string(clerk.id), {{"portal_pin", "8765"}}, admin).status, 200);
  EXPECT_FALSE(works(old));
  fresh_unlock(clerk, "8765");
  EXPECT_TRUE(works(clerk));

  // The administrator is a clerk too (the one-time step); a clear keeps her account.
  Session boss{1, admin, ""};
  // No old_pin is sent: the administrator has no second password yet, so this is a first setting.
  ASSERT_EQ(set_pin(admin, {{"pin", "4321"}}).status, 200);
  fresh_unlock(boss, "4321");
  ASSERT_TRUE(works(boss));
  auto cleared = http().post("/api/security/clear-database", {{"confirm_text", "清空数据库"}, {"backup_first", false}}, admin);
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  // With a new login token, the stale unlock token is what remains to cause the refusal. The
  // second password survives the clear, since "4321" unlocks again below.
  boss.token = srv->admin_token();
  EXPECT_FALSE(works(boss));
  fresh_unlock(boss, "4321");
  EXPECT_TRUE(works(boss));
}

// Unlocked at 08:00:00, the token still works after 3:59:59 and is refused one second past the
// four hours. The answer is 403 with the unlock message, so the login itself has to outlast the
// unlock.
TEST_P(PortalAccess, UnlockTokenRunsFourHours) {
  velso::clock::set_fixed_local("2026-03-01 08:00:00");
  Session clerk = unlocked("clerk");
  velso::clock::set_fixed_local("2026-03-01 11:59:59");
  EXPECT_EQ(call(clerk, "GET", "/api/portal/ledger/summary").status, 200);
  velso::clock::set_fixed_local("2026-03-01 12:00:01");
  auto r = call(clerk, "GET", "/api/portal/ledger/summary");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["detail"], "请先二次密码登录账本/报账");
}

TEST_P(PortalAccess, WrongSecondPasswordsAreThrottled) {
  velso::clock::set_fixed_local("2026-03-01 08:00:00");
  add_clerk("clerk");
  add_clerk("neighbour");
  auto t = srv->login("clerk", kUserPassword);
  // Each of the n tries must still get the plain wrong-password answer, the fifth included: the
  // lock shows on the call after it.
  auto wrong = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(unlock(t, "0000").body["detail"], "二次密码错误") << "try " << i;
  };
  wrong(4);
  EXPECT_EQ(unlock(t, "1234").status, 200);  // a right one clears the count
  wrong(5);
  // During the lock even the right password gets 429. Such refused calls do not count as wrong
  // tries, or the next failure would not be the sixth.
  auto r = unlock(t, "1234");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body["detail"], "二次密码错误次数过多，请 1 分钟后再试");
  // Changing the second password guesses it too.
  EXPECT_EQ(set_pin(t, {{"pin", "5678"}, {"old_pin", "1234"}}).status, 429);
  // The count belongs to one user: a neighbour unlocks while the clerk is locked out.
  EXPECT_EQ(unlock(srv->login("neighbour", kUserPassword), "1234").status, 200);

  velso::clock::set_fixed_local("2026-03-01 08:01:01");
  wrong(1);  // the sixth in a row: two minutes
  EXPECT_EQ(unlock(t, "1234").body["detail"], "二次密码错误次数过多，请 2 分钟后再试");
  // Each failure after a lock has run out doubles the next one, 1, 2, 4, 8, and then stops at 15
  // instead of 16. The times lie one second past the previous lock: two minutes from 08:01:01 end
  // at 08:03:01, so the next try is at 08:03:02.
  for (const auto& [at, minutes] : {std::pair{"2026-03-01 08:03:02", 4}, {"2026-03-01 08:07:03", 8},
                                    {"2026-03-01 08:15:04", 15}, {"2026-03-01 08:30:05", 15}}) {
    velso::clock::set_fixed_local(at);
    wrong(1);
    EXPECT_EQ(unlock(t, "1234").body["detail"], "二次密码错误次数过多，请 " + std::to_string(minutes) + " 分钟后再试")
        << at;
  }
  velso::clock::set_fixed_local("2026-03-01 08:45:06");
  // The right password after the last lock clears the whole count, so the four wrong tries that
  // follow lock nothing. Without the reset, the first of them would already bring another 15
  // minutes.
  EXPECT_EQ(unlock(t, "1234").status, 200);
  wrong(4);
  EXPECT_EQ(unlock(t, "1234").status, 200);

  // The count outlives a restart of the server.
  wrong(5);
  srv->restart();
  EXPECT_EQ(unlock(srv->login("clerk", kUserPassword), "1234").status, 429);
}
