// Villager groups through real HTTP on both databases.
#include <gtest/gtest.h>

#include "api/core/hooks.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso::test;

// Tests act through HTTP with a token, but their households are inserted straight into the
// database. That lets a test place a row in a state such as soft-deleted at once, and such a row
// adds nothing to the operation log that a later test counts.
class Groups : public ServerTest {
 protected:
  // Returns the new row's id for use in request paths. With no group the column is NULL; with
  // deleted set, a fixed deleted_at marks the row soft-deleted while it keeps its group_id.
  long long add_household(std::optional<long long> group_id, bool deleted = false) {
    auto c = srv->connect();
    auto r = c->exec("INSERT INTO households (household_no, head_name, group_id, deleted_at) VALUES (%s,%s,%s,%s)",
                     {"H", "户主", group_id ? json(*group_id) : json(nullptr),
                      deleted ? json("2026-01-01 10:00:00") : json(nullptr)});
    // Until this commit, a request served over another connection cannot see the row.
    c->commit();
    return r.lastrowid;
  }
};
VELSO_BOTH_BACKENDS(Groups);

TEST_P(Groups, CreateListUpdateAndOptions) {
  auto t = srv->admin_token();
  // The padding is deliberate: the list below must give the name back as "10组", without its
  // spaces.
  auto a = http().post("/api/groups", {{"name", " 10组 "}, {"code", "G10"}, {"sort_order", 10}}, t);
  ASSERT_EQ(a.status, 200) << a.raw;
  auto b = http().post("/api/groups", {{"name", "2组"}, {"leader_name", "王五"}, {"sort_order", nullptr}}, t);
  auto dup = http().post("/api/groups", {{"name", "2组"}}, t);  // names need not be unique
  EXPECT_EQ(dup.status, 200);
  long long ga = a.body["id"], gb = b.body["id"];
  add_household(ga);
  // One live and one deleted household in the same group, so a count that ignored deleted_at would
  // give 2, not 1.
  add_household(ga, true);

  auto list = http().get("/api/groups", t);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["total"], 3);
  auto& items = list.body["items"];
  // The second and third groups both sort at 0, and the one created first leads; the group with 10
  // comes last, at index 2.
  EXPECT_EQ(items[0]["id"], gb);  // sort_order 0 (null stored as 0) first
  EXPECT_EQ(items[2]["name"], "10组");
  EXPECT_EQ(items[2]["household_count"], 1);  // the soft-deleted household does not count
  std::string created = items[0]["created_at"];
  // The form is "2026-01-01 10:00:00": 19 characters with a space, not a T, at index 10.
  EXPECT_EQ(created.size(), 19u);
  EXPECT_EQ(created[10], ' ');

  // The character occurs only in the leader's name 王五, so this hit shows that the search looks
  // past the group name.
  auto found = http().get("/api/groups?q=%E7%8E%8B", t);  // 王
  EXPECT_EQ(found.body["total"], 1);

  auto upd = http().put("/api/groups/" + std::to_string(ga), {{"name", "十组"}, {"phone", " 138 "}}, t);
  EXPECT_EQ(upd.status, 200);
  auto opts = http().get("/api/groups/options", t);
  ASSERT_EQ(opts.body["items"].size(), 3u);
  // An update overwrites all six fields: code and sort_order went back to their defaults.
  EXPECT_EQ(opts.body["items"][0], json({{"id", ga}, {"name", "十组"}, {"code", ""}}));
}

// The total is the whole list's on every page: short, full, past the end, filtered.
TEST_P(Groups, TotalsOfEveryPage) {
  auto t = srv->admin_token();
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(http().post("/api/groups", {{"name", std::to_string(i) + "组"}, {"sort_order", i}}, t).status, 200);
  // Five groups exist, so page 3 of size 2 starts after four rows and holds one. Only "3组" matches
  // q=3, and its page 2 is empty while the total stays 1.
  const struct {
    const char* query;
    long long total;
    size_t items;
  } cases[] = {
      {"", 5, 5},
      {"?page_size=5", 5, 5},
      {"?page_size=2", 5, 2},
      {"?page_size=2&page=3", 5, 1},
      {"?page_size=5&page=2", 5, 0},
      {"?page_size=2&page=9", 5, 0},
      {"?q=3", 1, 1},
      {"?q=3&page=2", 1, 0},
      {"?q=none", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = http().get(std::string("/api/groups") + c.query, t);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["total"], c.total);
    EXPECT_EQ(r.body["items"].size(), c.items);
  }
}

TEST_P(Groups, Refusals) {
  auto t = srv->admin_token();
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {"POST", "/api/groups", {{"name", "  "}}, 400, "请填写组别名称"},
      {"PUT", "/api/groups/99", {{"name", "x"}}, 404, "组别不存在"},
      {"DELETE", "/api/groups/99", nullptr, 404, "组别不存在"},
      {"GET", "/api/groups/99/households", nullptr, 404, "组别不存在"},
      {"PUT", "/api/households/99/group", {{"group_id", nullptr}}, 404, "户籍户不存在"},
  };
  for (const auto& k : cases) {
    // A null body in the table is sent as an empty one, not as the JSON text null.
    auto r = http().send(k.method, k.path, k.body.is_null() ? "" : k.body.dump(),
                         {{"Authorization", "Bearer " + t}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r.body["detail"], k.detail) << k.method << " " << k.path;
  }
  // A page size over the bound is refused, not cut down to it.
  EXPECT_EQ(http().get("/api/groups?page_size=501", t).status, 422);
  // This household exists, so the refusal concerns the target group: 400 for a bad value in the
  // body, against 404 for a missing row in the path.
  long long hid = add_household(std::nullopt);
  auto r = http().put("/api/households/" + std::to_string(hid) + "/group", {{"group_id", 42}}, t);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "组别不存在");

  srv->add_user("viewer", "pw-123456", "viewer");
  auto v = srv->login("viewer", "pw-123456");
  EXPECT_EQ(http().post("/api/groups", {{"name", "x"}}, v).status, 403);
  EXPECT_EQ(http().get("/api/groups", v).status, 200);
}

TEST_P(Groups, DeleteIsRefusedWhileLiveHouseholdsRemain) {
  auto t = srv->admin_token();
  long long gid = http().post("/api/groups", {{"name", "3组"}}, t).body["id"];
  long long live = add_household(gid);
  add_household(gid, true);
  auto r = http().del("/api/groups/" + std::to_string(gid), t);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "仍有 1 户归属该组别，请先改挂其他组别或清空后再删");
  // A group_id of 0 clears the group. The soft-deleted household still points at it, yet the
  // delete then succeeds.
  ASSERT_EQ(http().put("/api/households/" + std::to_string(live) + "/group", {{"group_id", 0}}, t).status, 200);
  EXPECT_EQ(http().del("/api/groups/" + std::to_string(gid), t).status, 200);
  auto c = srv->connect();
  // Logins are left out, which leaves the create, the move and the delete in id order; the refused
  // delete logged nothing. The move's detail ends at "group=" because the group was cleared.
  auto logs = c->query("SELECT action, target_type, detail FROM op_logs WHERE action<>'login' ORDER BY id");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[1]["detail"], "group=");
  EXPECT_EQ(logs[2], json({{"action", "delete"}, {"target_type", "group"}, {"detail", "3组"}}));
}

TEST_P(Groups, MovingAHouseholdRecordsHistoryThroughTheHook) {
  auto t = srv->admin_token();
  long long gid = http().post("/api/groups", {{"name", "3组"}}, t).body["id"];
  long long hid = add_household(gid);
  // Without the hook no history is written.
  ASSERT_EQ(http().put("/api/households/" + std::to_string(hid) + "/group", {{"group_id", gid}}, t).status, 200);
  // The hook below holds this vector by reference, so it must outlive every request that can fire
  // the hook.
  std::vector<json> calls;
  velso::api::publish_change_hooks(
      srv->server().app(),
      [&calls](velso::db::Connection&, std::optional<long long> uid, const std::string& et, long long id,
               const std::string& action, const std::string& field, const json& old_v, const json& new_v,
               const std::string& detail) {
        calls.push_back({{"uid", uid ? json(*uid) : json(nullptr)}, {"et", et}, {"id", id}, {"action", action},
                         {"field", field}, {"old", old_v}, {"new", new_v}, {"detail", detail}});
      },
      nullptr);
  ASSERT_EQ(http().put("/api/households/" + std::to_string(hid) + "/group", {{"group_id", nullptr}}, t).status, 200);
  ASSERT_EQ(calls.size(), 1u);
  // Old and new values arrive as text, and a cleared group as an empty string, not null.
  EXPECT_EQ(calls[0], json({{"uid", 1}, {"et", "household"}, {"id", hid}, {"action", "update"}, {"field", "group_id"},
                            {"old", std::to_string(gid)}, {"new", ""}, {"detail", "组别"}}));
  // An emptied group still answers with its own id and name, unlike an unknown one, which gives
  // 404.
  auto list = http().get("/api/groups/" + std::to_string(gid) + "/households", t);
  EXPECT_EQ(list.body["total"], 0);
  EXPECT_EQ(list.body["group"], json({{"id", gid}, {"name", "3组"}}));
}
