// Accounts and the operation log through real HTTP on both databases.
#include <gtest/gtest.h>

#include <functional>

#include <httplib.h>

#include "api/modules/rosters/rosters.hpp"
#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso::test;

namespace {

// Percent-encodes a query value, so that Chinese text, blanks and a literal % survive the URL:
// "100%" is sent as "100%25".
std::string enc(const std::string& s) { return httplib::detail::encode_query_param(s); }

// Adds to the roles fixture the administrator's id, a way to create cadres, and readers for
// accounts and the log. The checks use both the HTTP replies and the tables, so that what is
// stored and what is served are both covered.
class Users : public RolesTest {
 protected:
  void SetUp() override {
    RolesTest::SetUp();
    // Without a server there is nothing to query, and the next line would dereference an empty
    // pointer.
    if (!srv) return;
    admin_id = srv->query("SELECT id FROM users WHERE username='admin'")[0]["id"];
  }
  long long member(const std::string& name, const std::string& role_title, const std::string& team_type) {
    auto c = srv->connect();
    // The roster table is not part of the base schema, so it has to exist before the insert.
    // AccountRules relies on this: it makes its first request before calling this helper.
    velso::api::rosters::ensure_committee_table(*c);
    long long id = insert_row(*c, "committee_members", {{"name", name}, {"role_title", role_title}, {"team_type", team_type}});
    // The server reads through other connections, which see the row only once it is committed.
    c->commit();
    return id;
  }
  // Reads the account through the list route, so the checks see what a client gets. For an unknown
  // name it records a failure and returns an empty object, on which a later key lookup yields null
  // and the comparison fails in the ordinary way.
  json account(const std::string& username) {
    auto r = http().get("/api/users", admin);
    EXPECT_EQ(r.status, 200) << r.raw;
    for (const auto& u : r.body["items"])
      if (u["username"] == username) return u;
    ADD_FAILURE() << "no account " << username;
    return json::object();
  }
  long long log_count() { return scalar("SELECT COUNT(*) FROM op_logs").get<long long>(); }
  Reply unlock(const std::string& token, const std::string& pin) {
    return http().post("/api/portal/auth/unlock", {{"pin", pin}}, token);
  }
  long long admin_id = 0;
};
VELSO_BOTH_BACKENDS(Users);

TEST_P(Users, AccountRules) {
  const std::string users = "/api/users";
  auto at = [](long long id) { return "/api/users/" + std::to_string(id); };
  // Takes the body by value and returns the copy with a valid password, so a step that uses it can
  // only be refused for another reason.
  auto pw = [](json body) {
    body["password"] = "pw-123456";
    return body;
  };
  // Before any roster exists the binding cannot be resolved.
  auto early = call("POST", users, pw({{"username", "early"}, {"committee_member_id", 1}}), admin);
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body["detail"], "村干部档案表未就绪，请先维护村委成员");

  long long wang = member("王五", "村委会主任", "committee");
  long long zhao = member("赵六", "", "committee");
  long long qian = member("钱七", "第一书记", "stationed");
  long long other_admin = srv->add_user("admin2", "admin2-pass", "admin");
  long long plain = srv->add_user("plain", "plain-pass", "staff");
  // The account needs a blank display name for the later step that binds it to a cadre and expects
  // the cadre's name to be filled in.
  srv->exec("UPDATE users SET display_name='' WHERE id=%s", {plain});
  // Reads the binding from the table itself, so a check does not depend on how the list route
  // shows it.
  auto bound_of = [&](long long id) { return scalar("SELECT committee_member_id FROM users WHERE id=%s", {id}); };

  // One request with its expected outcome. An empty detail means that the message is not compared.
  struct Step {
    std::string name, method, path;
    json body;
    int status;
    std::string detail;  // of a 400/403/404
    // Runs straight after its own step, because later steps may change the state it looks at.
    std::function<void()> after = nullptr;
    const std::string* who = nullptr;  // the administrator when null
  };
  // The message names the account that holds the cadre. It is "clerk", created by a step that
  // comes before both steps expecting this text.
  const std::string bound = "该村干部已绑定账号「clerk」";
  // The order matters, as steps build on the state left by earlier ones. For example, PIN 5678 is
  // stored while the clerk flag is set, the flag is then cleared, and setting it again without a
  // PIN succeeds only because 5678 is still stored. Likewise the binding to qian must exist before
  // a body without that key can show that it is kept.
  std::vector<Step> steps = {
      {"staff may not create", "POST", users, pw({{"username", "x"}}), 403, "需要管理员权限", nullptr, &staff},
      {"clerk without PIN", "POST", users, pw({{"username", "x"}, {"is_reimburse_clerk", true}}), 400,
       "报账员必须设置二次密码（至少4位）"},
      {"clerk with a blank PIN", "POST", users, pw({{"username", "x"}, {"is_reimburse_clerk", true}, {"portal_pin", "    "}}),
       400, "报账员必须设置二次密码（至少4位）"},
      {"PIN of three", "POST", users, pw({{"username", "x"}, {"portal_pin", "123"}}), 400, "二次密码至少4位"},
      {"role outside the three", "POST", users, pw({{"username", "x"}, {"role", "root"}}), 422, ""},
      {"null role", "POST", users, pw({{"username", "x"}, {"role", nullptr}}), 422, ""},
      {"password of five", "POST", users, {{"username", "x"}, {"password", "12345"}}, 422, ""},
      {"no password", "POST", users, {{"username", "x"}}, 422, ""},
      {"name taken, padded", "POST", users, pw({{"username", " staff1 "}}), 400, "用户名已存在"},
      {"blank name", "POST", users, pw({{"username", "  "}}), 400, "请填写用户名"},
      {"cadre id not a number", "POST", users, pw({{"username", "x"}, {"committee_member_id", "x1"}}), 400, "村干部无效"},
      {"cadre id a fraction", "POST", users, pw({{"username", "x"}, {"committee_member_id", 1.5}}), 400, "村干部无效"},
      {"cadre missing", "POST", users, pw({{"username", "x"}, {"committee_member_id", 999999}}), 400, "所选村干部不存在"},
      {"clerk bound to a cadre given as text", "POST", users,
       pw({{"username", "clerk"}, {"is_reimburse_clerk", true}, {"portal_pin", "1234"},
           {"committee_member_id", std::to_string(wang)}}),
       200, ""},
      {"a cadre is bound once", "POST", users, pw({{"username", "clerk2"}, {"committee_member_id", wang}}), 400, bound},
      {"viewer with defaults", "POST", users, pw({{"username", " viewer2 "}, {"role", "viewer"}, {"committee_member_id", ""}}),
       200, ""},
      {"own account stopped", "PUT", at(admin_id), {{"status", 0}}, 400, "不能停用当前登录账号"},
      {"own role dropped", "PUT", at(admin_id), {{"role", "staff"}}, 400, "不能取消自己的管理员角色"},
      {"own account kept", "PUT", at(admin_id), {{"role", "admin"}, {"status", 1}}, 200, ""},
      {"another administrator stopped", "PUT", at(other_admin), {{"status", 0}}, 200, ""},
      {"missing account", "PUT", at(999999), json::object(), 404, "用户不存在"},
      {"role outside the three on update", "PUT", at(staff_id), {{"role", "root"}}, 422, ""},
      {"new password of five", "PUT", at(staff_id), {{"password", "12345"}}, 422, ""},
      {"clerk without any PIN", "PUT", at(staff_id), {{"is_reimburse_clerk", true}}, 400,
       "设为报账员时请填写二次密码（至少4位）"},
      {"clerk with a blank PIN on update", "PUT", at(staff_id), {{"is_reimburse_clerk", true}, {"portal_pin", " "}}, 400,
       "设为报账员时请填写二次密码（至少4位）"},
      {"PIN of two", "PUT", at(staff_id), {{"portal_pin", "12"}}, 400, "二次密码至少4位"},
      {"clerk with a PIN in the body", "PUT", at(staff_id), {{"is_reimburse_clerk", true}, {"portal_pin", "5678"}}, 200, ""},
      {"clerk off", "PUT", at(staff_id), {{"is_reimburse_clerk", false}}, 200, ""},
      {"clerk on again with the stored PIN", "PUT", at(staff_id), {{"is_reimburse_clerk", true}}, 200, ""},
      {"cadre of another account", "PUT", at(staff_id), {{"committee_member_id", wang}}, 400, bound},
      {"bound", "PUT", at(staff_id), {{"committee_member_id", qian}}, 200, "",
       [&] { EXPECT_EQ(bound_of(staff_id), qian); }},
      {"absent keeps the binding", "PUT", at(staff_id), {{"display_name", "员工甲"}}, 200, "",
       [&] { EXPECT_EQ(bound_of(staff_id), qian); }},
      {"own cadre again", "PUT", at(staff_id), {{"committee_member_id", qian}}, 200, ""},
      {"blank display name takes the cadre's", "PUT", at(plain), {{"committee_member_id", zhao}}, 200, ""},
      {"null unbinds", "PUT", at(plain), {{"committee_member_id", nullptr}}, 200, "",
       [&] { EXPECT_TRUE(bound_of(plain).is_null()); }},
      {"viewer may not update", "PUT", at(staff_id), {{"status", 1}}, 403, "需要管理员权限", nullptr, &viewer},
  };
  // The checks do not stop the loop, so one failed step can make later ones fail too; look at the
  // first failure.
  for (const auto& s : steps) {
    auto r = call(s.method, s.path, s.body, s.who ? *s.who : admin);
    EXPECT_EQ(r.status, s.status) << s.name << ": " << r.raw;
    if (!s.detail.empty()) { EXPECT_EQ(r.body["detail"], s.detail) << s.name; }
    // Requests refused by validation carry a list of errors in detail, whereas the other refusals
    // carry one message.
    if (s.status == 422) { EXPECT_TRUE(r.body["detail"].is_array()) << s.name; }
    if (s.after) s.after();
  }

  // What the list serves, and that it serves no hash.
  auto list = http().get(users, admin);
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> keys;
  for (auto it = list.body["items"][0].begin(); it != list.body["items"][0].end(); ++it) keys.push_back(it.key());
  // Comparing vectors fixes the order of the keys as well as their names, so adding or moving a
  // column in the reply needs a change here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "display_name", "role", "status", "created_at",
                                            "is_reimburse_clerk", "has_portal_pin", "committee_member_id", "cadre_name",
                                            "cadre_role", "cadre_team_type", "cadre_label"}));
  // Bcrypt hashes begin with "$2". Searching the raw body covers each field of every account,
  // whatever its key.
  EXPECT_EQ(list.raw.find("$2"), std::string::npos);
  // Starting from 0 and raising the bound at each row proves that ids are strictly ascending, with
  // no account listed twice.
  long long last = 0;
  for (const auto& u : list.body["items"]) {
    EXPECT_GT(u["id"].get<long long>(), last);
    last = u["id"];
  }
  json clerk = account("clerk");
  // No display name was sent when this account was created, so it took the bound cadre's. The
  // label joins team, role title and name.
  EXPECT_EQ(clerk["display_name"], "王五");
  EXPECT_EQ(clerk["cadre_label"], "村委·村委会主任 王五");
  EXPECT_EQ(clerk["is_reimburse_clerk"], 1);
  EXPECT_EQ(clerk["has_portal_pin"], 1);
  json staffer = account("staff1");
  // The name set by one step and the binding set by another both survive the requests that
  // followed.
  EXPECT_EQ(staffer["display_name"], "员工甲");
  EXPECT_EQ(staffer["committee_member_id"], qian);
  EXPECT_EQ(staffer["cadre_team_type"], "stationed");
  EXPECT_EQ(staffer["cadre_label"], "驻村·第一书记 钱七");
  EXPECT_EQ(staffer["is_reimburse_clerk"], 1);
  json viewer2 = account("viewer2");
  // The name was sent as " viewer2 " and is stored trimmed; with no cadre to borrow from, it also
  // serves as the display name. The empty text sent as cadre id counts as no binding.
  EXPECT_EQ(viewer2["display_name"], "viewer2");
  EXPECT_EQ(viewer2["role"], "viewer");
  EXPECT_EQ(viewer2["status"], 1);
  EXPECT_EQ(viewer2["has_portal_pin"], 0);
  EXPECT_TRUE(viewer2["committee_member_id"].is_null());
  EXPECT_EQ(viewer2["cadre_label"], "");
  // The name was taken over from the cadre on binding, and unbinding afterwards did not clear it.
  EXPECT_EQ(account("plain")["display_name"], "赵六");
  EXPECT_EQ(account("admin2")["status"], 0);
  srv->login("viewer2", "pw-123456");  // the table's default status lets a new account log in

  // A bound cadre without a role title is labelled by the name alone.
  EXPECT_EQ(http().put(at(plain), {{"committee_member_id", zhao}}, admin).status, 200);
  EXPECT_EQ(account("plain")["cadre_label"], "赵六");

  // Nothing to change: no write and no log row.
  long long logs = log_count();
  auto empty = http().put(at(staff_id), json::object(), admin);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, json({{"ok", true}}));
  EXPECT_EQ(log_count(), logs);
  auto created = srv->query("SELECT detail FROM op_logs WHERE action='create' AND target_type='user' ORDER BY id");
  // Only two POST steps succeed, "clerk" and "viewer2". The count therefore also shows that
  // refused creations leave no row, and the detail holds the trimmed user name.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1]["detail"], "viewer2");
}

// Passwords and PINs are compared with their blanks. Each secret is tried trimmed first, which
// must fail, and then as typed. The PIN " 12 " also covers the length rule: it has four characters
// as typed, but only two without its blanks.
TEST_P(Users, PasswordsAreTakenAsTyped) {
  auto made = http().post("/api/users",
                          {{"username", "spaced"}, {"password", "  pass word  "}, {"is_reimburse_clerk", true},
                           {"portal_pin", " 12 "}},
                          admin);
  ASSERT_EQ(made.status, 200) << made.raw;
  long long id = made.body["id"];
  // Returns the whole reply, because refused logins are part of what is checked here; the server
  // helper's login fails the test on an error.
  auto login = [&](const std::string& password) {
    return http().post("/api/login", {{"username", "spaced"}, {"password", password}});
  };
  EXPECT_EQ(login("pass word").status, 400);
  auto in = login("  pass word  ");
  ASSERT_EQ(in.status, 200) << in.raw;
  std::string token = in.body["token"];
  EXPECT_EQ(unlock(token, "12").status, 400);
  EXPECT_EQ(unlock(token, " 12 ").status, 200);

  // One update replaces both secrets, each with a blank or tab that trimming would remove.
  ASSERT_EQ(http().put("/api/users/" + std::to_string(id), {{"password", " new pass "}, {"portal_pin", "\t9876"}}, admin).status,
            200);
  EXPECT_EQ(login("new pass").status, 400);
  // Only a successful login yields a token, so this line also proves that the padded password is
  // accepted before the PIN is tried.
  token = login(" new pass ").body["token"];
  EXPECT_EQ(unlock(token, "9876").status, 400);
  EXPECT_EQ(unlock(token, "\t9876").status, 200);

  // The own password route and the portal's own second password keep blanks too.
  EXPECT_EQ(http().post("/api/me/password", {{"old_password", " new pass "}, {"new_password", " own pass "}}, token).status,
            200);
  EXPECT_EQ(login("own pass").status, 400);
  token = login(" own pass ").body["token"];
  // The old PIN has to be given with its leading tab, just as the administrator's update stored
  // it.
  EXPECT_EQ(http().post("/api/portal/auth/set-pin", {{"pin", "  4321"}, {"old_pin", "\t9876"}}, token).status, 200);
  EXPECT_EQ(unlock(token, "4321").status, 400);
  EXPECT_EQ(unlock(token, "  4321").status, 200);
}

// The step that gives existing administrators the clerk flag runs once per database, and a row in
// app_settings records that it has run.
TEST_P(Users, ClerkStepRunsOnce) {
  long long admin2 = srv->add_user("admin2", "admin2-pass", "admin");
  // Removing the marker and clearing the flags puts the database back to the state before the
  // step, so the requests below trigger it.
  srv->exec("DELETE FROM app_settings WHERE k='reimburse_clerk_flag_v1'");
  srv->exec("UPDATE users SET is_reimburse_clerk=0");
  // This route serves the flag as true or false, while the list behind account() serves 1 or 0;
  // hence the different expected values in this test.
  auto me = [&](const std::string& token) { return http().get("/api/me", token).body["user"]["is_reimburse_clerk"]; };
  EXPECT_EQ(me(srv->admin_token()), true);
  EXPECT_EQ(me(srv->login("admin2", "admin2-pass")), true);
  EXPECT_EQ(me(srv->login("staff1", "staff-pass")), false);
  // The marker is now stored, and it is what keeps the step from running again.
  EXPECT_EQ(scalar("SELECT v FROM app_settings WHERE k='reimburse_clerk_flag_v1'"), "1");
  // A flag withdrawn later stays withdrawn.
  srv->exec("UPDATE users SET is_reimburse_clerk=0 WHERE id=%s", {admin2});
  // With the marker in place a new login does not restore the flag, although the account is still
  // an administrator.
  EXPECT_EQ(me(srv->login("admin2", "admin2-pass")), false);
  EXPECT_EQ(account("admin2")["is_reimburse_clerk"], 0);
}

// An older MariaDB table whose role column knows only two roles.
TEST_P(Users, RoleOutsideAnOlderColumn) {
  if (GetParam() != Backend::mysql) GTEST_SKIP() << "an enumerated column is MariaDB's";
  // Viewer rows have to be changed first, because the narrower ENUM below has no value for them.
  srv->exec("UPDATE users SET role='staff' WHERE role='viewer'");
  srv->exec("ALTER TABLE users MODIFY role ENUM('admin','staff') NOT NULL DEFAULT 'staff'");
  // The request check knows three roles and lets "viewer" pass, so it is the column that refuses
  // it. The expected reply is therefore a 400 with a message and not the 422 given for an unknown
  // role.
  auto made = http().post("/api/users", {{"username", "v"}, {"password", "pw-123456"}, {"role", "viewer"}}, admin);
  EXPECT_EQ(made.status, 400);
  EXPECT_EQ(made.body["detail"], "角色无效，请先执行数据库升级");
  auto put = http().put("/api/users/" + std::to_string(staff_id), {{"role", "viewer"}}, admin);
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.body["detail"], "角色无效，请先执行数据库升级");
  // The refused insert must leave no account behind.
  EXPECT_TRUE(srv->query("SELECT id FROM users WHERE username='v'").empty());
}

TEST_P(Users, OperationLogFilters) {
  srv->exec("UPDATE users SET display_name='录入员甲' WHERE id=%s", {staff_id});
  // Starts from an empty log, so that the totals below count just the five rows written here.
  srv->exec("DELETE FROM op_logs");
  // User and target are json, so that a null can be passed on as SQL NULL for rows without either.
  auto log = [&](json user, const std::string& action, const std::string& type, json target, const std::string& detail) {
    return srv->exec("INSERT INTO op_logs (user_id, action, target_type, target_id, detail) VALUES (%s,%s,%s,%s,%s)",
                     {user, action, type, target, detail});
  };
  // Rows are written from l1 to l5 with rising ids; the replies list the newest first, hence the
  // falling order in the cases.
  long long l1 = log(admin_id, "login", "user", admin_id, "");
  long long l2 = log(staff_id, "update", "household", 5, "改名 100%");
  long long l3 = log(staff_id, "export", "residents_xlsx", nullptr, "导出");
  long long l4 = log(nullptr, "backup", "", nullptr, "自动备份");
  long long l5 = log(viewer_id, "create", "resident", 3, "新增 张_三");

  // Returns the total next to the ids of the page, because the total counts all matches, even when
  // the page holds fewer or none.
  auto ids = [&](const std::string& query) {
    auto r = http().get("/api/op_logs" + query, admin);
    EXPECT_EQ(r.status, 200) << query << ": " << r.raw;
    std::vector<long long> out;
    for (const auto& i : r.body["items"]) out.push_back(i["id"]);
    return std::pair{r.body["total"], out};
  };
  using V = std::vector<long long>;
  // The search looks at the detail, the target type, the user name and the display name. "_" thus
  // finds l5 by its detail and l3 by "residents_xlsx"; as a wildcard it would match far more. Page
  // 2 of size 2 skips two rows and shows l3 and l2. The largest 64-bit page number times 200 does
  // not fit in 64 bits, and must still give an empty page with the right total.
  struct Case {
    std::string query;
    long long total;
    V ids;
  } cases[] = {
      {"", 5, {l5, l4, l3, l2, l1}},
      {"?q=" + enc("100%"), 1, {l2}},                     // % is literal
      {"?q=_", 2, {l5, l3}},                              // so is _
      {"?q=" + enc("录入员"), 2, {l3, l2}},               // the display name
      {"?q=viewer1", 1, {l5}},                            // the user name
      {"?q=household", 1, {l2}},                          // the target type
      {"?q=" + enc(" 导出 "), 1, {l3}},                   // trimmed
      {"?q=" + enc(" "), 5, {l5, l4, l3, l2, l1}},        // blank: no filter
      {"?action=export", 1, {l3}},
      {"?action=" + enc(" login "), 1, {l1}},
      {"?action=log", 0, {}},                             // exact
      {"?q=staff1&action=update", 1, {l2}},
      {"?page=2&page_size=2", 5, {l3, l2}},
      {"?page=4&page_size=2", 5, {}},
      {"?page=9223372036854775807&page_size=200", 5, {}},
  };
  for (const auto& k : cases) {
    auto [total, got] = ids(k.query);
    EXPECT_EQ(total, k.total) << k.query;
    EXPECT_EQ(got, k.ids) << k.query;
  }
  // These values lie just outside the limits: page and page size start at 1, and a page holds at
  // most 200 rows, a size the cases above use.
  for (const char* bad : {"?page_size=201", "?page_size=0", "?page=0"})
    EXPECT_EQ(http().get(std::string("/api/op_logs") + bad, admin).status, 422) << bad;
  EXPECT_EQ(http().get("/api/op_logs", staff).status, 403);

  auto items = http().get("/api/op_logs?q=" + enc("改名"), admin).body["items"];
  ASSERT_EQ(items.size(), 1u);
  json item = items[0];
  std::string created = item["created_at"];
  // The time differs on every run, so it is taken out and checked by shape; the rest is compared
  // whole, which also catches an extra key.
  item.erase("created_at");
  EXPECT_EQ(item, json({{"id", l2}, {"user_id", staff_id}, {"action", "update"}, {"target_type", "household"},
                        {"target_id", 5}, {"detail", "改名 100%"}, {"username", "staff1"}, {"display_name", "录入员甲"}}));
  // Nineteen characters with a blank at index 10 fit the form "2026-06-15 00:30:00", without a T
  // or a fraction.
  EXPECT_EQ(created.size(), 19u);
  EXPECT_EQ(created[10], ' ');
  auto nobody = http().get("/api/op_logs?action=backup", admin).body["items"][0];
  // A row without a user stays in the list with null names and is not dropped when the user is
  // looked up.
  EXPECT_TRUE(nobody["username"].is_null());
  EXPECT_TRUE(nobody["user_id"].is_null());
}

}  // namespace
