// Organisation profile, own password, security status and the signing key
// through real HTTP on both databases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso::test;

namespace {

// Adds a known initial admin password to the roles fixture, plus direct access to app_settings, so
// that a test can plant a value behind the server's back or see what a request really stored.
class Admin : public RolesTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so that it is in place for whatever that starts. ProfileUpdate
    // logs in with this value, and OwnPassword expects it to be refused as a new password.
    setenv("VELSO_INITIAL_ADMIN_PASSWORD", "admin-pass-1", 1);
    RolesTest::SetUp();
  }
  void TearDown() override {
    RolesTest::TearDown();
    // The environment belongs to the whole process: left set, the variable would reach later
    // tests.
    unsetenv("VELSO_INITIAL_ADMIN_PASSWORD");
  }
  void setting(const std::string& k, const std::string& v) {
    auto c = srv->connect();
    // Delete and insert replace the row whether or not it exists, without upsert syntax that
    // differs between databases. The commit lets the server's other connections see it.
    c->exec("DELETE FROM app_settings WHERE k=%s", {k});
    c->exec("INSERT INTO app_settings (k, v) VALUES (%s,%s)", {k, v});
    c->commit();
  }
  json stored(const std::string& k) {
    auto c = srv->connect();
    return c->scalar("SELECT v FROM app_settings WHERE k=%s", {k});
  }
};
VELSO_BOTH_BACKENDS(Admin);

TEST_P(Admin, PublicProfile) {
  // A name of spaces only counts as unset: the reply gives it as empty and falls back to the
  // default title and subtitle.
  setting("village_name", "  ");
  auto r = http().get("/api/org");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"village_name", ""}, {"village_code", ""}, {"village_intro", ""}, {"display_title", "岚禾系统"},
                          {"subtitle", "社区户籍 · 专项档案 · 内网办公"}, {"office_lat", nullptr}, {"office_lng", nullptr},
                          {"office_label", "村委会"}}));
  // Half a position, or one out of range, gives neither.
  setting("office_lat", "28.1");
  EXPECT_EQ(http().get("/api/org").body["office_lat"], nullptr);
  setting("office_lng", "112.9");
  EXPECT_EQ(http().get("/api/org").body["office_lat"], 28.1);
  // 95 is beyond the 90 degrees of a latitude. The check reads the longitude, which is valid by
  // itself, to show that one bad half drops both.
  setting("office_lat", "95");
  EXPECT_EQ(http().get("/api/org").body["office_lng"], nullptr);
  setting("office_lat", "north");
  EXPECT_EQ(http().get("/api/org").body["office_lng"], nullptr);
}

TEST_P(Admin, ProfileUpdate) {
  // Each field exercises one normalisation: spaces round the name are trimmed, 50 characters of
  // code are cut to 40 and 2500 of intro to 2000, and a longitude sent as text is accepted as a
  // number.
  json body = {{"village_name", " 青山村 "}, {"village_code", std::string(50, '7')}, {"village_intro", std::string(2500, 'i')},
               {"office_lat", 28.2}, {"office_lng", "112.9"}};
  auto r = http().put("/api/org", body, admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["village_name"], "青山村");
  EXPECT_EQ(r.body["display_title"], "青山村");
  EXPECT_EQ(r.body["subtitle"], "岚禾系统");
  EXPECT_EQ(r.body["office_lat"], 28.2);
  EXPECT_EQ(r.body["office_lng"], 112.9);
  // Coordinates are stored as text with seven decimals, while the reply above gives them as
  // numbers.
  EXPECT_EQ(stored("office_lat"), "28.2000000");
  EXPECT_EQ(stored("office_lng"), "112.9000000");
  EXPECT_EQ(stored("village_code"), std::string(40, '7'));
  EXPECT_EQ(stored("village_intro"), std::string(2000, 'i'));
  EXPECT_EQ(http().post("/api/login", {{"username", "admin"}, {"password", "admin-pass-1"}}).body["org"]["village_name"],
            "青山村");

  // Sending null for both halves clears the position, which is stored as an empty string.
  auto cleared = http().put("/api/org", {{"village_name", "青山村"}, {"office_lat", nullptr}, {"office_lng", nullptr}}, admin);
  EXPECT_EQ(cleared.body["office_lat"], nullptr);
  EXPECT_EQ(stored("office_lat"), "");
  auto c = srv->connect();
  auto logs = c->query("SELECT detail FROM op_logs WHERE target_type='settings' ORDER BY id");
  // One row for each of the two successful updates. The count is taken before the refused requests
  // below are sent.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["detail"], "village_name=青山村;office=28.2,112.9");
  EXPECT_EQ(logs[1]["detail"], "village_name=青山村;office=clear");

  // Refusals of the handler's own rules, with status 400. An absent half and a null half count
  // alike as missing, and the last two cases lie just outside the ranges, 90.5 over 90 and -180.01
  // under -180.
  struct Case {
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"village_name", "   "}}, 400, "请填写村名"},
      {{{"village_name", "村"}, {"office_lat", 28.0}}, 400, "村委会经纬度需同时填写或同时清空"},
      {{{"village_name", "村"}, {"office_lng", 112.0}, {"office_lat", nullptr}}, 400, "村委会经纬度需同时填写或同时清空"},
      {{{"village_name", "村"}, {"office_lat", 90.5}, {"office_lng", 112.0}}, 400, "村委会坐标无效"},
      {{{"village_name", "村"}, {"office_lat", 28.0}, {"office_lng", -180.01}}, 400, "村委会坐标无效"},
  };
  for (const auto& k : cases) {
    auto res = http().put("/api/org", k.body, admin);
    EXPECT_EQ(res.status, k.status) << k.body.dump();
    EXPECT_EQ(res.body["detail"], k.detail) << k.body.dump();
  }
  EXPECT_EQ(http().put("/api/org", {{"village_name", std::string(81, 'x')}}, admin).status, 422);
  // An empty name already fails request validation with 422, whereas the three spaces above pass
  // it and are refused with 400 as blank.
  EXPECT_EQ(http().put("/api/org", {{"village_name", ""}}, admin).status, 422);
  auto refused = http().put("/api/org", {{"village_name", "村"}}, staff);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["detail"], "需要管理员权限");
}

TEST_P(Admin, OwnPassword) {
  struct Case {
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"old_password", "wrong-pass"}, {"new_password", "new-pass-1"}}, 400, "原密码不正确"},
      {{{"old_password", " staff-pass"}, {"new_password", "new-pass-1"}}, 400, "原密码不正确"},  // not trimmed
      {{{"old_password", "staff-pass"}, {"new_password", "staff-pass"}}, 400, "新密码不能与原密码相同"},
      {{{"old_password", "staff-pass"}, {"new_password", "admin-pass-1"}}, 400, "请勿使用默认弱密码"},
  };
  // None of these attempts may change the password or end the staff token: the successful change
  // below still relies on both.
  for (const auto& k : cases) {
    auto r = http().post("/api/me/password", k.body, staff);
    EXPECT_EQ(r.status, k.status) << k.body.dump();
    EXPECT_EQ(r.body["detail"], k.detail) << k.body.dump();
  }
  EXPECT_EQ(http().post("/api/me/password", {{"old_password", "staff-pass"}, {"new_password", "12345"}}, staff).status, 422);

  // The spaces round the new password are part of it. The two logins below prove it: the trimmed
  // form fails and the exact one succeeds.
  auto r = http().post("/api/me/password", {{"old_password", "staff-pass"}, {"new_password", " new pass "}}, staff);
  ASSERT_EQ(r.status, 200) << r.raw;
  // Tokens issued before the change end with it: the reply carries the next one.
  EXPECT_EQ(r.body["ok"], true);
  ASSERT_TRUE(r.body["token"].is_string()) << r.raw;
  EXPECT_EQ(http().get("/api/me", r.body["token"].get<std::string>()).status, 200);
  EXPECT_EQ(http().post("/api/login", {{"username", "staff1"}, {"password", "new pass"}}).status, 400);
  EXPECT_EQ(http().post("/api/login", {{"username", "staff1"}, {"password", " new pass "}}).status, 200);
  auto c = srv->connect();
  auto log = c->one("SELECT action, target_type, target_id, detail FROM op_logs WHERE target_type='user' AND action='update'");
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["detail"], "change_password");
  EXPECT_EQ((*log)["target_id"], staff_id);
  // The pattern leaves out the outer spaces, so it would find the password in the log either
  // trimmed or as sent.
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM op_logs WHERE detail LIKE '%new pass%'"), 0);
}

TEST_P(Admin, SecurityStatus) {
  // The admin still has the initial password from SetUp and is told to change it; the staff user,
  // asked next, is not.
  auto s = http().get("/api/security/status", admin);
  ASSERT_EQ(s.status, 200) << s.raw;
  // The key the server made at start without a configured one is stored.
  EXPECT_EQ(s.body, json({{"must_change_password", true}, {"jwt_customized", true}, {"last_backup_at", ""},
                          {"backup_interval_hours", 24}}));
  EXPECT_EQ(http().get("/api/security/status", staff).body["must_change_password"], false);
  setting("last_backup_at", "2026-06-01 10:00:00");
  setting("backup_interval_hours", "12");
  // Written straight to the table, the blank key changes what the status reports but not the key
  // the running server checks with: the staff token is still accepted below.
  setting("jwt_secret", " ");
  s = http().get("/api/security/status", staff);
  EXPECT_EQ(s.body, json({{"must_change_password", false}, {"jwt_customized", false}, {"last_backup_at", "2026-06-01 10:00:00"},
                          {"backup_interval_hours", 12}}));
}

// Without a configured key, the key made at the first start is stored and
// signs on after a restart; a blank stored key is replaced by a new one.
TEST_P(Admin, GeneratedSigningKeyOutlivesARestart) {
  const json key = stored("jwt_secret");
  ASSERT_TRUE(key.is_string() && key.get<std::string>().size() >= 32) << key;
  // The token issued before the restart must still pass, which it can only do if the server signs
  // with the same key again.
  srv->restart();
  EXPECT_EQ(http().get("/api/me", admin).status, 200);
  EXPECT_EQ(stored("jwt_secret"), key);

  setting("jwt_secret", " ");
  // The blank row takes effect only at this restart. A new key is made, so the old admin token is
  // refused.
  srv->restart();
  EXPECT_EQ(http().get("/api/me", admin).status, 401);
  const json made = stored("jwt_secret");
  ASSERT_TRUE(made.is_string() && made.get<std::string>().size() >= 32) << made;
  EXPECT_NE(made, key);
  const std::string token = srv->admin_token();
  // The second restart shows that the replacement key was stored too, and not just held in memory.
  srv->restart();
  EXPECT_EQ(http().get("/api/me", token).status, 200);
}

TEST_P(Admin, SettingTheKeyRefusesOlderTokens) {
  struct Case {
    std::string secret;
    int status;
    std::string detail;
  } cases[] = {
      {std::string(16, ' ') + "ab", 400, "密钥至少 16 位"},
      {"change-me-to-a-long-random-secret", 400, "请勿使用占位密钥"},
  };
  for (const auto& k : cases) {
    auto r = http().put("/api/security/jwt", {{"secret", k.secret}}, admin);
    EXPECT_EQ(r.status, k.status) << k.secret;
    EXPECT_EQ(r.body["detail"], k.detail) << k.secret;
  }
  EXPECT_EQ(http().put("/api/security/jwt", {{"secret", std::string(15, 'k')}}, admin).status, 422);
  EXPECT_EQ(http().put("/api/security/jwt", {{"secret", std::string(20, 'k')}}, staff).status, 403);

  const std::string key = "  a-village-office-key-2026  ";
  auto r = http().put("/api/security/jwt", {{"secret", key}}, admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"ok", true}, {"hint", "新密钥已生效，已签发令牌将在过期后失效"}}));
  EXPECT_EQ(stored("jwt_secret"), "a-village-office-key-2026");
  // The key in the server's memory must match the stored, trimmed one, or tokens would change
  // validity at the next restart.
  EXPECT_EQ(srv->services().get_secret(), "a-village-office-key-2026");
  for (const auto& token : {admin, staff}) {
    auto me = http().get("/api/me", token);
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.body["detail"], "登录已失效");
  }
  // Both fixture tokens are dead by now, so the status request needs one signed with the new key.
  std::string fresh = srv->admin_token();
  EXPECT_EQ(http().get("/api/security/status", fresh).body["jwt_customized"], true);
  auto c = srv->connect();
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM op_logs WHERE detail LIKE '%office-key%'"), 0);
  EXPECT_EQ(c->scalar("SELECT detail FROM op_logs WHERE action='update' AND target_type='settings'"), "jwt_secret");
}

// Every worker thread checks with the new key at once: tokens that each of
// several kept-alive connections used a moment before are refused after.
TEST_P(Admin, RotationTakesEffectForEveryWorker) {
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(srv->port()));
    // This request opens each connection and proves its token good before the rotation, so a 401
    // afterwards can only come from the new key. Even clients use the admin token, odd ones the
    // staff token.
    ASSERT_EQ(clients.back()->get("/api/me", i % 2 ? staff : admin).status, 200);
  }
  const std::string before = srv->services().get_secret();
  auto r = http().post("/api/security/jwt/rotate", json::object(), admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"ok", true}}));
  const std::string key = srv->services().get_secret();
  EXPECT_NE(key, before);
  // The prefix "velso-jwt" has 9 characters and 32 random ones follow, 41 in all. The checks below
  // therefore start at index 9.
  EXPECT_EQ(key.size(), 9u + 32u);
  EXPECT_EQ(key.rfind("velso-jwt", 0), 0u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 9), std::string::npos);
  EXPECT_EQ(stored("jwt_secret"), key);
  // The reply must not reveal the key; only the part after the fixed prefix is searched for.
  EXPECT_EQ(r.raw.find(key.substr(9)), std::string::npos);

  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and uses its own client,
  // with no lock needed. The results are read only after every join.
  std::vector<int> statuses(kClients);
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] { statuses[i] = clients[i]->get("/api/me", i % 2 ? staff : admin).status; });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], 401) << "client " << i;

  // A second rotation gives another key; the log names the action only.
  std::string fresh = srv->admin_token();
  ASSERT_EQ(http().post("/api/security/jwt/rotate", json::object(), fresh).status, 200);
  EXPECT_NE(srv->services().get_secret(), key);
  auto c = srv->connect();
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM op_logs WHERE detail='jwt_rotate'"), 2);
  // An underscore in the key matches any one character in LIKE, which can only widen the search,
  // so a count of 0 still proves the key absent.
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM op_logs WHERE detail LIKE %s", {"%" + key.substr(9) + "%"}), 0);
}

}  // namespace
