// Notices, to-dos and the workbench summary through real HTTP on both databases.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso::test;

namespace {

// Runs the roles fixture at a fixed time, so that "today", "this month" and "overdue" have known
// answers. Half past midnight is close to the change of day: a date worked out in a zone an hour
// or more behind would be 2026-06-14.
class Workbench : public RolesTest {
 protected:
  Workbench() : RolesTest("2026-06-15 00:30:00") {}
};
VELSO_BOTH_BACKENDS(Workbench);

TEST_P(Workbench, NoticesDraftsAndOrder) {
  auto post = [&](const json& body) {
    auto r = http().post("/api/notices", body, staff);
    EXPECT_EQ(r.status, 200) << r.raw;
    // A reply without an id gives 0 instead of throwing, so the failed status above is what gets
    // reported.
    return r.body.value("id", 0LL);
  };
  // Three rules in one body: the title is trimmed, the content keeps its blanks, and the status 5
  // is stored as 1.
  long long a = post({{"title", " 春耕通知 "}, {"content", " 正文 "}, {"status", 5}});
  long long draft = post({{"title", "草稿"}, {"status", 0}});
  long long pinned = post({{"title", "置顶"}, {"is_pinned", true}, {"content", nullptr}});
  long long b = post({{"title", "普通"}});

  auto c = srv->connect();
  EXPECT_EQ(c->scalar("SELECT status FROM notices WHERE id=%s", {a}), 1);
  EXPECT_EQ(c->scalar("SELECT content FROM notices WHERE id=%s", {a}), " 正文 ");
  // A null content is stored as empty text, not as NULL.
  EXPECT_EQ(c->scalar("SELECT content FROM notices WHERE id=%s", {pinned}), "");

  // Returns the ids in the order served, so one comparison covers filter, order and paging.
  auto ids = [&](const std::string& query, const std::string& token) {
    std::vector<long long> out;
    auto r = http().get("/api/notices" + query, token);
    for (const auto& n : r.body["items"]) out.push_back(n["id"]);
    return out;
  };
  EXPECT_EQ(ids("", viewer), (std::vector<long long>{pinned, b, a}));
  // A viewer asking for drafts gets the same list as without the parameter; the request is not
  // refused.
  EXPECT_EQ(ids("?include_draft=true", viewer), (std::vector<long long>{pinned, b, a}));
  // For staff the draft takes its place by age, between b and a, while the pinned notice stays
  // ahead of newer ones.
  EXPECT_EQ(ids("?include_draft=true", staff), (std::vector<long long>{pinned, b, draft, a}));
  EXPECT_EQ(ids("?q=%E6%98%A5", viewer), (std::vector<long long>{a}));  // 春
  // Three notices are visible to a viewer, so the second page of two holds just the last.
  EXPECT_EQ(ids("?page=2&page_size=2", viewer), (std::vector<long long>{a}));
  auto first = http().get("/api/notices", viewer).body;
  EXPECT_EQ(first["total"], 3);
  EXPECT_EQ(first["items"][0]["author_name"], "staff1");
  EXPECT_EQ(first["items"][0]["author_username"], "staff1");
  EXPECT_EQ(first["items"][2]["title"], "春耕通知");
  EXPECT_EQ(http().get("/api/notices?page_size=101", viewer).status, 422);

  EXPECT_EQ(http().put("/api/notices/" + std::to_string(draft), {{"title", "发布了"}, {"status", 1}}, staff).status, 200);
  // Publishing the draft makes it the fourth notice a viewer sees; deleting b at the end brings
  // the count back to three.
  EXPECT_EQ(ids("", viewer).size(), 4u);
  // Requests that staff may make but that fail on their content or on an unknown id. None of them
  // may change the notices, which the count at the end relies on.
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {"POST", "/api/notices", {{"title", "  "}}, 400, "标题不能为空"},
      {"PUT", "/api/notices/999", {{"title", "x"}}, 404, "通知不存在"},
      {"PUT", "/api/notices/" + std::to_string(a), {{"title", ""}}, 400, "标题不能为空"},
      {"DELETE", "/api/notices/999", nullptr, 404, "通知不存在"},
  };
  for (const auto& k : cases) {
    auto r = call(k.method, k.path, k.body, staff);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r.body["detail"], k.detail) << k.method << " " << k.path;
  }
  EXPECT_EQ(http().post("/api/notices", {{"title", "x"}}, viewer).status, 403);
  EXPECT_EQ(http().del("/api/notices/" + std::to_string(b), staff).status, 200);
  EXPECT_EQ(ids("", viewer).size(), 3u);
}

// Fills each kind of to-do up to or beyond its interesting size, then checks the list position by
// position: 0 to 9 are households, 10 to 59 visits, 60 to 80 disputes. A change to the number of
// rows of one kind moves the indexes of those after it.
TEST_P(Workbench, TodoCapsOrderAndTitles) {
  auto c = srv->connect();
  auto household = [&](const json& v) { return insert_row(*c, "households", v); };
  // The extra columns come first and the three common ones are set over them, so extra cannot
  // change the household, name or relation.
  auto member = [&](long long hid, const char* relation, json extra = json::object()) {
    extra["household_id"] = hid;
    extra["name"] = "成员";
    extra["relation"] = relation;
    insert_row(*c, "residents", extra);
  };
  // Households: with a head (none), head dead and others living (to-do),
  // empty (none), soft-deleted (none), head soft-deleted (to-do).
  long long with_head = household({{"household_no", "H0"}, {"head_name", "甲"}});
  member(with_head, "户主");
  std::vector<long long> headless;
  // Ten households that each lack a usable head. For odd i the head is dead, for i = 4 the head is
  // soft-deleted, and for the other even numbers there is no head at all. Household 0 also has a
  // blank number and head name, for the fallbacks in the title.
  for (int i = 0; i < 10; ++i) {
    long long h = household({{"household_no", i == 0 ? "" : "N" + std::to_string(i)}, {"head_name", i == 0 ? "" : "乙"}});
    if (i % 2) {
      member(h, "户主", {{"life_status", "去世"}});
    } else if (i == 4) {
      member(h, "户主", {{"deleted_at", "2026-06-01 00:00:00"}});
    }
    // Every one of them needs a living member, or it would not be listed. The child of household 2
    // has no recorded life status, which counts as living.
    member(h, "子", {{"life_status", i == 2 ? json(nullptr) : json("在世")}});
    headless.push_back(h);
  }
  household({{"household_no", "EMPTY"}});
  // The household is soft-deleted, so its living member without a head must not produce a to-do.
  long long gone = household({{"household_no", "GONE"}, {"deleted_at", "2026-06-01 00:00:00"}});
  member(gone, "子");
  // Two living heads, a head of no recorded life status (living), and a
  // household whose only member died: none.
  long long two_heads = household({{"household_no", "TWO"}});
  member(two_heads, "户主");
  member(two_heads, "户主");
  long long unknown_status = household({{"household_no", "NULL"}});
  member(unknown_status, "户主", {{"life_status", nullptr}});
  member(unknown_status, "子");
  member(household({{"household_no", "DEAD"}}), "子", {{"life_status", "去世"}});

  // 55 overdue follow-ups (50 are listed), one due today and one tomorrow.
  for (int i = 0; i < 55; ++i) {
    char date[16];
    // Days run from 1 to 28, so each date is valid in any month: i = 0 gives 2026-01-01, i = 27
    // gives 2026-01-28 and i = 28 gives 2026-02-01. The last, i = 54, is 2026-02-27, well before
    // the fixed today.
    std::snprintf(date, sizeof date, "2026-%02d-%02d", 1 + i / 28, 1 + i % 28);
    insert_row(*c, "visit_records", {{"household_id", with_head}, {"visit_date", "2026-01-01"}, {"next_follow_date", date},
                                     {"visit_type", "回访"}, {"reason", "复查"}});
  }
  // It has the earliest follow-up date and no household, so it must lead the visits and show its
  // own id where a household's name would stand.
  long long no_household_visit =
      insert_row(*c, "visit_records", {{"visit_date", "2025-12-01"}, {"next_follow_date", "2025-12-31"}});
  insert_row(*c, "visit_records", {{"household_id", with_head}, {"visit_date", "2026-06-01"}, {"next_follow_date", "2026-06-15"}});
  insert_row(*c, "visit_records", {{"household_id", with_head}, {"visit_date", "2026-06-01"}, {"next_follow_date", "2026-06-16"}});
  insert_row(*c, "visit_records", {{"household_id", with_head}, {"visit_date", "2026-06-01"}});

  long long in_progress = insert_row(*c, "disputes", {{"title", "进行中"}, {"status", "处理中"}});
  std::vector<long long> pending;
  // The last of the twenty has a blank title, to test the fallback to its id; being the newest, it
  // comes first among the disputes.
  for (int i = 0; i < 20; ++i)
    pending.push_back(insert_row(*c, "disputes", {{"title", i == 19 ? "" : "纠纷"}, {"status", "待处理"},
                                                  {"occur_date", "2026-06-01"}}));
  insert_row(*c, "disputes", {{"title", "已结"}, {"status", "已办结"}});
  // Everything above went through one transaction; the server sees none of it until this commit.
  c->commit();

  auto r = http().get("/api/todos", viewer);
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& items = r.body["items"];
  // The total counts the items listed after the cap. Of the 56 overdue visits 50 count, and the 21
  // disputes are the 20 pending and the one in progress; the closed one is left out.
  EXPECT_EQ(r.body["total"], 10 + 50 + 21);
  EXPECT_EQ(r.body["summary"], json({{"need_head", 10}, {"visit_overdue", 50}, {"dispute", 21}}));
  ASSERT_EQ(items.size(), 81u);
  // Households newest first.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(items[i]["type"], "need_head");
    // The newest comes first, so position 0 holds headless[9] and position 9 holds headless[0].
    EXPECT_EQ(items[i]["ref_id"], headless[9 - i]);
  }
  // A blank household number leaves only the id, and a blank head name is shown as a dash.
  EXPECT_EQ(items[9]["title"], "待指定户主：户#" + std::to_string(headless[0]) + " （登记户主 -）");
  EXPECT_EQ(items[8]["title"], "待指定户主：户#" + std::to_string(headless[1]) + " N1（登记户主 乙）");
  EXPECT_EQ(items[8]["extra"], json({{"household_no", "N1"}, {"head_name", "乙"}}));
  EXPECT_EQ(items[8]["goto"], "households");
  // Then the overdue visits, earliest first: the one without a household leads.
  EXPECT_EQ(items[10]["ref_id"], no_household_visit);
  EXPECT_EQ(items[10]["title"], "走访跟进逾期：#" + std::to_string(no_household_visit));
  EXPECT_EQ(items[11]["title"], "走访跟进逾期：甲");
  EXPECT_EQ(items[11]["priority"], 1);
  EXPECT_EQ(items[11]["extra"], json({{"next_follow_date", "2026-01-01"}, {"visit_type", "回访"}, {"reason", "复查"}}));
  // Position 10 is the visit without a household, so position 59 is i = 48: month 1 + 48 / 28 = 2,
  // day 1 + 48 % 28 = 21. The six later dates are cut off.
  EXPECT_EQ(items[59]["extra"]["next_follow_date"], "2026-02-21");
  // A follow-up due today is not yet overdue.
  for (int i = 10; i < 60; ++i) EXPECT_NE(items[i]["extra"]["next_follow_date"], "2026-06-15");
  // Then pending disputes newest first, the one in progress last.
  EXPECT_EQ(items[60]["ref_id"], pending[19]);
  EXPECT_EQ(items[60]["title"], "调解诉求未办结：#" + std::to_string(pending[19]));
  EXPECT_EQ(items[60]["priority"], 2);
  EXPECT_EQ(items[60]["extra"], json({{"status", "待处理"}, {"occur_date", "2026-06-01"}}));
  EXPECT_EQ(items[61]["title"], "调解诉求未办结：纠纷");
  // Ten households, fifty visits and twenty pending disputes come before it, at 0 to 79.
  EXPECT_EQ(items[80]["ref_id"], in_progress);
  EXPECT_EQ(items[80]["priority"], 3);
  EXPECT_EQ(items[80]["goto"], "disputes");

  auto w = http().get("/api/workbench", viewer);
  ASSERT_EQ(w.status, 200) << w.raw;
  // The workbench shows only the first 30 items, but its total and summary still describe the full
  // list. Comparing position 29 with the list above shows that both use the same order.
  EXPECT_EQ(w.body["todos"]["total"], 81);
  EXPECT_EQ(w.body["todos"]["summary"], r.body["summary"]);
  ASSERT_EQ(w.body["todos"]["items"].size(), 30u);
  EXPECT_EQ(w.body["todos"]["items"][29], items[29]);
}

// Checks the summary part by part, from a first reply without grids or roster members to later
// ones that have them. The rows are chosen so that each filter leaves something out.
TEST_P(Workbench, SummaryGridsNoticesAndRoster) {
  auto c = srv->connect();
  long long house_a = insert_row(*c, "houses", {{"building", "A"}});
  long long house_b = insert_row(*c, "houses", {{"building", "B"}});
  insert_row(*c, "households", {{"household_no", "1"}, {"house_id", house_a}, {"is_vacant", 1}});
  insert_row(*c, "households", {{"household_no", "2"}, {"house_id", house_a}, {"is_separated", 1}});
  insert_row(*c, "households", {{"household_no", "3"}, {"house_id", house_b}, {"deleted_at", "2026-06-01 00:00:00"}});
  insert_row(*c, "residents", {{"name", "活"}});
  insert_row(*c, "residents", {{"name", "空状态"}, {"life_status", nullptr}});
  insert_row(*c, "residents", {{"name", "死"}, {"life_status", "去世"}});
  insert_row(*c, "residents", {{"name", "删"}, {"deleted_at", "2026-06-01 00:00:00"}});
  // The two visits lie on either side of the month's first day, so only the one of 2026-06-01
  // counts for June.
  insert_row(*c, "visit_records", {{"visit_date", "2026-06-01"}});
  insert_row(*c, "visit_records", {{"visit_date", "2026-05-31"}});
  for (const char* st : {"待处理", "处理中", "已办结"}) insert_row(*c, "disputes", {{"title", "d"}, {"status", st}});
  // Names and leaders carry blanks to be trimmed, and the groups are inserted against their sort
  // order. The group with a blank name would sort first, but is left out of the reply.
  insert_row(*c, "village_groups", {{"name", " 2组 "}, {"leader_name", " 王组长 "}, {"phone", "139"}, {"sort_order", 2}});
  insert_row(*c, "village_groups", {{"name", "1组"}, {"leader_name", ""}, {"sort_order", 1}});
  insert_row(*c, "village_groups", {{"name", ""}, {"leader_name", ""}, {"sort_order", 0}});
  // Notice 0 is pinned and notice 9 is a draft, which leaves nine published ones for eight places.
  // The reply holds 0 and then 8 down to 2, so notice 1 drops off.
  for (int i = 0; i < 10; ++i)
    insert_row(*c, "notices", {{"title", "通知" + std::to_string(i)}, {"status", i == 9 ? 0 : 1}, {"is_pinned", i == 0 ? 1 : 0},
                               {"user_id", 1}});
  c->commit();

  // Before the roster table exists the roster lists are empty.
  auto w = http().get("/api/workbench", staff);
  ASSERT_EQ(w.status, 200) << w.raw;
  EXPECT_EQ(w.body["as_of"], "2026-06-15");
  // A resident without a life status counts as living, while the dead and the soft-deleted do not.
  // The soft-deleted household is left out of the two, and the closed dispute out of the two open
  // ones.
  EXPECT_EQ(w.body["stats"], json({{"living_residents", 2}, {"households", 2}, {"visits_month", 1}, {"disputes_open", 2},
                                   {"vacant_households", 1}, {"separated_households", 1}}));
  EXPECT_EQ(w.body["my_grids"], json::array());
  // All five keys are present even when their lists are empty, and a missing leader or phone is
  // served as empty text, not null.
  EXPECT_EQ(w.body["roster"], json({{"committee", json::array()},
                                    {"stationed", json::array()},
                                    {"finance", json::array()},
                                    {"grid", json::array()},
                                    {"group_leaders", json::array({{{"group", "1组"}, {"leader", ""}, {"phone", ""}},
                                                                   {{"group", "2组"}, {"leader", "王组长"}, {"phone", "139"}}})}}));
  const json& notices = w.body["notices"];
  ASSERT_EQ(notices.size(), 8u);
  EXPECT_EQ(notices[0]["title"], "通知0");  // pinned first
  EXPECT_EQ(notices[1]["title"], "通知8");  // then newest published
  EXPECT_EQ(notices[0]["author_name"], "系统管理员");
  std::vector<std::string> keys;
  // Walks the keys in the order served, so the comparison fixes the order as well as the set.
  for (auto it = notices[0].begin(); it != notices[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "content", "is_pinned", "created_at", "author_name"}));

  // Grids: a staff user sees the first 8 of theirs, an administrator the first 8 of all.
  std::vector<long long> grids;
  // Nine grids are one more than the reply shows. Only grid 1 gets buildings, and it is also the
  // one given to the staff user below.
  for (int i = 0; i < 9; ++i)
    grids.push_back(http().post("/api/grids", {{"name", "网格" + std::to_string(i)}, {"buildings", i == 1 ? "A,B" : ""}}, admin)
                        .body["id"]);
  http().post("/api/grids/" + std::to_string(grids[1]) + "/staff", {{"user_id", staff_id}}, admin);
  w = http().get("/api/workbench", staff);
  // Both households in building A count. The one in B is soft-deleted, so B is listed as a
  // building without adding to the count.
  EXPECT_EQ(w.body["my_grids"], json::array({{{"id", grids[1]}, {"name", "网格1"}, {"households", 2},
                                              {"buildings", {"A", "B"}}}}));
  auto a = http().get("/api/workbench", admin).body["my_grids"];
  // The administrator belongs to no grid here and still sees the first eight; a grid without
  // buildings has no households and an empty list.
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0], json({{"id", grids[0]}, {"name", "网格0"}, {"households", 0}, {"buildings", json::array()}}));

  // The roster, once members exist: current members by team, sorted, blank names left out.
  ASSERT_EQ(http().get("/api/committee_members", admin).status, 200);  // creates the table
  auto cm = srv->connect();
  // Rows that name no team or current state rely on the table's defaults, which put them in the
  // committee as current members.
  insert_row(*cm, "committee_members", {{"name", " 书记 "}, {"role_title", "村党组织书记"}, {"sort_order", 2}});
  insert_row(*cm, "committee_members", {{"name", "主任"}, {"role_title", "村委会主任"}, {"sort_order", 1},
                                        {"duty_desc", " 全面 "}});
  // This one has left office and the next has a name of blanks only; neither may appear in the
  // roster.
  insert_row(*cm, "committee_members", {{"name", "卸任者"}, {"is_current", 0}});
  insert_row(*cm, "committee_members", {{"name", " "}});
  insert_row(*cm, "committee_members", {{"name", "驻村"}, {"team_type", "stationed"}, {"role_title", "第一书记"}});
  insert_row(*cm, "committee_members", {{"name", "网格员"}, {"team_type", "grid"}, {"role_title", "网格员"}});
  cm->commit();
  auto roster = http().get("/api/workbench", viewer).body["roster"];
  // The lower sort order comes first although it was inserted second. Names and duties are
  // trimmed, and a duty never filled in is served as empty text.
  EXPECT_EQ(roster["committee"], json::array({{{"name", "主任"}, {"role_title", "村委会主任"}, {"duty_desc", "全面"}},
                                              {{"name", "书记"}, {"role_title", "村党组织书记"}, {"duty_desc", ""}}}));
  EXPECT_EQ(roster["stationed"][0]["name"], "驻村");
  EXPECT_EQ(roster["finance"], json::array());
  EXPECT_EQ(roster["grid"].size(), 1u);
}

// The summary's counts are kept while nothing changes: a write of another
// connection and one through the server both show in the next reply.
TEST_P(Workbench, KeptReadsFollowWrites) {
  auto c = srv->connect();
  long long house = insert_row(*c, "houses", {{"building", "A"}});
  long long first = insert_row(*c, "households", {{"household_no", "1"}, {"house_id", house}});
  insert_row(*c, "residents", {{"name", "甲"}, {"household_id", first}, {"relation", "户主"}});
  c->commit();
  ASSERT_EQ(http().post("/api/grids", {{"name", "网格"}, {"buildings", "A"}}, admin).status, 200);
  auto read = [&] {
    auto w = http().get("/api/workbench", admin);
    EXPECT_EQ(w.status, 200) << w.raw;
    return w.body;
  };
  // Read again after a quiet second, so that the counts are kept.
  auto settle = [&] {
    // The first read may have to count afresh; the one after the pause returns what the test then
    // tries to make stale. sleep_for waits in real time, so each call adds more than a second to
    // the test.
    read();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return read();
  };
  json w = settle();
  EXPECT_EQ(w["stats"]["living_residents"], 1);
  EXPECT_EQ(w["my_grids"][0]["households"], 1);
  // A kind without items is left out of the summary altogether, so the test looks for the key and
  // not for a zero.
  EXPECT_FALSE(w["todos"]["summary"].contains("need_head"));

  // This connection bypasses the server, so the server has to notice the change by itself. The
  // commit must come before the read, which would otherwise rightly show the old numbers.
  auto other = srv->connect();
  long long second = insert_row(*other, "households", {{"household_no", "2"}, {"house_id", house}});
  long long child = insert_row(*other, "residents", {{"name", "乙"}, {"household_id", second}, {"relation", "子"}});
  other->commit();
  w = read();
  EXPECT_EQ(w["stats"]["living_residents"], 2);
  EXPECT_EQ(w["stats"]["households"], 2);
  EXPECT_EQ(w["my_grids"][0]["households"], 2);
  // The second household has a living child and no head, which makes it the one to-do of this
  // kind.
  EXPECT_EQ(w["todos"]["summary"]["need_head"], 1);

  // Settles again, so that the deletion meets kept counts and not ones just recomputed.
  settle();
  ASSERT_EQ(http().del("/api/residents/" + std::to_string(child), admin).status, 200);
  w = read();
  EXPECT_EQ(w["stats"]["living_residents"], 1);
  // Deleting the child leaves the second household empty, and an empty household needs no head.
  EXPECT_FALSE(w["todos"]["summary"].contains("need_head"));

  // The kept lists follow other connections' writes as well.
  w = settle();
  EXPECT_TRUE(w["notices"].empty());
  EXPECT_TRUE(w["roster"]["group_leaders"].empty());
  insert_row(*other, "notices", {{"title", "停水通知"}, {"status", 1}});
  insert_row(*other, "disputes", {{"title", "地界"}, {"status", "待处理"}});
  // The date lies far in the past, so the visit is overdue whatever day the server takes as today.
  insert_row(*other, "visit_records", {{"household_id", first}, {"next_follow_date", "2000-01-01"}});
  insert_row(*other, "village_groups", {{"name", "1组"}, {"leader_name", "组长甲"}});
  long long house_b = insert_row(*other, "houses", {{"building", "B"}});
  insert_row(*other, "households", {{"household_no", "3"}, {"house_id", house_b}});
  // The id is taken before w is replaced by the next read.
  const long long grid = w["my_grids"][0]["id"].get<long long>();
  // Links building B to the grid directly in the table, not through the grid route.
  insert_row(*other, "grid_buildings", {{"grid_id", grid}, {"building", "B"}});
  // A single commit carries the changes to all these tables, so the one read that follows must
  // refresh every list.
  other->commit();
  w = read();
  ASSERT_EQ(w["notices"].size(), 1u);
  EXPECT_EQ(w["notices"][0]["title"], "停水通知");
  EXPECT_EQ(w["todos"]["summary"]["dispute"], 1);
  EXPECT_EQ(w["todos"]["summary"]["visit_overdue"], 1);
  EXPECT_EQ(w["roster"]["group_leaders"].size(), 1u);
  EXPECT_EQ(w["my_grids"][0]["buildings"], json::array({"A", "B"}));
  // Households 1 and 2 stand in building A and household 3 in B. Reaching 3 takes both the new
  // household and the new link between grid and building.
  EXPECT_EQ(w["my_grids"][0]["households"], 3);
}

}  // namespace
