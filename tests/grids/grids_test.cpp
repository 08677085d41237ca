// Grids, their statistics and disputes through real HTTP on both databases.
#include <gtest/gtest.h>

#include "util/numbers.hpp"
#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso::test;

namespace {

// Drives the grid, grid staff and dispute routes as admin, staff and viewer, and checks both the
// answers and the stored rows. Grids are mostly made through the API, while houses, households and
// visits are inserted directly, which also allows states the API is not asked to produce here,
// such as a grid with no building rows. A grid reaches its households through building names, so
// the tests place households inside, outside and without a building to show which ones count. The
// table at the end covers the rounding helpers without a server.
class Grids : public RolesTest {
 protected:
  Grids() : RolesTest("2026-06-15 00:30:00") {}
  // A fatal ASSERT needs a function returning void, so a refused request is only recorded here and
  // the caller goes on, with id 0 if the answer has none.
  long long grid(const json& body) {
    auto r = http().post("/api/grids", body, admin);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", 0LL);
  }
  // Searches the grid list as the given user sees it. A grid that is not listed comes back as JSON
  // null, which the delete check further down relies on.
  json grid_item(long long id, const std::string& token) {
    auto list = http().get("/api/grids", token);
    for (const auto& g : list.body["items"])
      if (g["id"] == id) return g;
    return nullptr;
  }
};
VELSO_BOTH_BACKENDS(Grids);

TEST_P(Grids, BuildingListsFromTextListAndColumn) {
  // The full-width and the ASCII comma both separate names, and the blank piece between two commas
  // is dropped, which leaves three buildings.
  long long a = grid({{"name", " 一网格 "}, {"buildings", "A栋，B栋, ,C栋"}});
  EXPECT_EQ(scalar("SELECT buildings FROM grids WHERE id=%s", {a}), "A栋,B栋,C栋");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM grid_buildings WHERE grid_id=%s", {a}), 3);
  json item = grid_item(a, admin);
  EXPECT_EQ(item["name"], "一网格");
  // The same three names have two joined forms: ASCII commas in the column, and 、 in the answer.
  EXPECT_EQ(item["buildings"], "A栋、B栋、C栋");
  EXPECT_EQ(item["building_list"], json({"A栋", "B栋", "C栋"}));

  // A list keeps its elements as text, drops blank ones, and a repeated name gives one row.
  long long b = grid({{"name", "二"}, {"buildings", {" 5栋 ", "", 7, "5栋"}}});
  EXPECT_EQ(grid_item(b, admin)["building_list"], json({"5栋", "7"}));
  // The repeated 5栋 is dropped from the building rows but stays in the text column, so the two may
  // differ in length.
  EXPECT_EQ(scalar("SELECT buildings FROM grids WHERE id=%s", {b}), "5栋,7,5栋");

  // No buildings: empty list, zero statistics, no households.
  long long none = grid({{"name", "空"}});
  json empty = grid_item(none, admin);
  EXPECT_EQ(empty["building_list"], json::array());
  // With no households the rate is 0.0 instead of a division by zero.
  EXPECT_EQ(empty["stats"], json({{"households", 0}, {"visited_households", 0}, {"visit_rate", 0.0},
                                  {"visits_month", 0}, {"disputes_open", 0}, {"disputes_total", 0}}));
  auto hh = http().get("/api/grids/" + std::to_string(none) + "/households", admin);
  EXPECT_EQ(hh.body, json({{"total", 0}, {"items", json::array()}, {"buildings", json::array()}}));

  // A grid without building rows reads its comma column.
  long long old = row("grids", {{"name", "旧"}, {"buildings", "X栋，Y栋"}});
  // The row was inserted directly, so nothing wrote its grid_buildings rows. The household list
  // below has to use the same fallback to find Y栋.
  EXPECT_EQ(grid_item(old, admin)["building_list"], json({"X栋", "Y栋"}));
  long long house = row("houses", {{"building", "Y栋"}, {"unit", "1"}, {"room_no", "101"}, {"address", "Y栋101"}});
  row("households", {{"household_no", "H1"}, {"head_name", "张三"}, {"house_id", house}});
  auto list = http().get("/api/grids/" + std::to_string(old) + "/households", admin);
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["total"], 1);
  EXPECT_EQ(list.body["buildings"], json({"X栋", "Y栋"}));
  EXPECT_EQ(list.body["items"][0]["house_address"], "Y栋101");
  EXPECT_EQ(list.body["items"][0]["room_no"], "101");

  // Over-long building names are refused by validation.
  auto longer = http().post("/api/grids", {{"name", "长"}, {"buildings", std::string(65, 'x')}}, admin);
  EXPECT_EQ(longer.status, 422);
}

// Every row of the table is a refusal, so the rows leave the grid in place for one another. They
// also fix the order of the checks: the role comes before existence, since staff changing grid 999
// get 403 and not 404, and the grid comes before the user, since an unknown grid gives 404 and an
// unknown user on a real grid gives 400. The texts differ by route as well as by role.
TEST_P(Grids, RoleTextsOfEachRoute) {
  long long g = grid({{"name", "网格"}});
  const std::string gp = "/api/grids/" + std::to_string(g);
  struct Case {
    const char* who;
    std::string method, path;
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {"viewer", "POST", "/api/grids", {{"name", "x"}}, 403, "只读账号无写权限"},
      {"staff", "POST", "/api/grids", {{"name", "x"}}, 403, "仅管理员可新建网格"},
      {"admin", "POST", "/api/grids", {{"name", "  "}}, 400, "请填写网格名称"},
      {"viewer", "PUT", gp, {{"name", "x"}}, 403, "只读账号无写权限"},
      {"staff", "PUT", "/api/grids/999", {{"name", "x"}}, 403, "仅管理员可修改网格"},
      {"admin", "PUT", "/api/grids/999", {{"name", "x"}}, 404, "网格不存在"},
      {"staff", "DELETE", gp, nullptr, 403, "需要管理员权限"},
      {"admin", "DELETE", "/api/grids/999", nullptr, 404, "网格不存在"},
      {"staff", "POST", gp + "/staff", {{"user_id", 1}}, 403, "需要管理员权限"},
      {"admin", "POST", "/api/grids/999/staff", {{"user_id", 1}}, 404, "网格不存在"},
      {"admin", "POST", gp + "/staff", {{"user_id", 999}}, 400, "用户不存在"},
      {"staff", "DELETE", gp + "/staff/1", nullptr, 403, "需要管理员权限"},
      {"viewer", "POST", "/api/disputes", {{"title", "x"}}, 403, "只读账号无写权限"},
      {"staff", "POST", "/api/disputes", {{"title", " "}}, 400, "请填写标题"},
      {"staff", "PUT", "/api/disputes/999", {{"title", "x"}}, 404, "记录不存在"},
      {"viewer", "DELETE", "/api/disputes/999", nullptr, 403, "只读账号无写权限"},
      {"staff", "DELETE", "/api/disputes/999", nullptr, 404, "记录不存在"},
  };
  for (const auto& k : cases) {
    // Any name other than admin or staff falls through to the viewer token, so a misspelt role in
    // the table would be sent as viewer.
    const std::string& token = std::string(k.who) == "admin" ? admin : std::string(k.who) == "staff" ? staff : viewer;
    auto r = call(k.method, k.path, k.body, token);
    EXPECT_EQ(r.status, k.status) << k.who << " " << k.method << " " << k.path << " " << r.raw;
    EXPECT_EQ(r.body["detail"], k.detail) << k.who << " " << k.method << " " << k.path;
  }
}

TEST_P(Grids, StaffLeaderAndMine) {
  long long g1 = grid({{"name", "一"}, {"leader_name", "原组长"}});
  long long g2 = grid({{"name", "二"}});
  const std::string staff_path = "/api/grids/" + std::to_string(g1) + "/staff";
  long long other = srv->add_user("other", "other-pass", "staff");
  // Added before the leader on purpose for the order check: by staff row alone this user would be
  // listed first.
  ASSERT_EQ(http().post(staff_path, {{"user_id", other}}, admin).status, 200);
  ASSERT_EQ(http().post(staff_path, {{"user_id", staff_id}, {"is_leader", true}}, admin).status, 200);
  EXPECT_EQ(scalar("SELECT leader_user_id FROM grids WHERE id=%s", {g1}), staff_id);
  // Making a user leader overwrites the free-text name 原组长 given at creation with that user's
  // display name.
  EXPECT_EQ(scalar("SELECT leader_name FROM grids WHERE id=%s", {g1}), "staff1");

  // Listed leaders first, then by staff row.
  json staff_list = grid_item(g1, admin)["staff"];
  ASSERT_EQ(staff_list.size(), 2u);
  EXPECT_EQ(staff_list[0], json({{"user_id", staff_id}, {"username", "staff1"}, {"display_name", "staff1"},
                                 {"is_leader", true}}));
  EXPECT_EQ(staff_list[1]["user_id"], other);

  // Added again without the flag: one row, not leader, the grid still names the user.
  ASSERT_EQ(http().post(staff_path, {{"user_id", staff_id}, {"is_leader", false}}, admin).status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM grid_staff WHERE grid_id=%s AND user_id=%s", {g1, staff_id}), 1);
  EXPECT_EQ(scalar("SELECT is_leader FROM grid_staff WHERE grid_id=%s AND user_id=%s", {g1, staff_id}), 0);
  EXPECT_EQ(scalar("SELECT leader_user_id FROM grids WHERE id=%s", {g1}), staff_id);

  // Only g1 has a staff row for this user, so g2 is left out.
  auto mine = http().get("/api/grids?mine=true", staff).body["items"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["id"], g1);
  // The mine filter does not narrow the list for an admin, who is on no grid's staff and still
  // gets both.
  EXPECT_EQ(http().get("/api/grids?mine=true", admin).body["items"].size(), 2u);
  EXPECT_EQ(http().get("/api/grids", staff).body["items"].size(), 2u);

  // A staff row of a removed user is left out; removing staff leaves the leader columns.
  {
    auto c = srv->connect();
    c->exec("DELETE FROM users WHERE id=%s", {other});
    c->commit();
  }
  EXPECT_EQ(grid_item(g1, admin)["staff"].size(), 1u);
  ASSERT_EQ(http().del(staff_path + "/" + std::to_string(staff_id), admin).status, 200);
  EXPECT_EQ(http().del(staff_path + "/424242", admin).status, 200);  // nothing to delete
  EXPECT_EQ(scalar("SELECT leader_user_id FROM grids WHERE id=%s", {g1}), staff_id);
  // The grid still names this user as leader, but the staff row is gone: mine goes by staff rows,
  // not by leader_user_id.
  EXPECT_EQ(http().get("/api/grids?mine=true", staff).body["items"].size(), 0u);

  ASSERT_EQ(http().put("/api/grids/" + std::to_string(g2), {{"name", " 二号 "}, {"buildings", "Q"}}, admin).status, 200);
  EXPECT_EQ(grid_item(g2, admin)["name"], "二号");
  EXPECT_EQ(grid_item(g2, admin)["building_list"], json({"Q"}));
  ASSERT_EQ(http().del("/api/grids/" + std::to_string(g2), admin).status, 200);
  // grid_item gives null once the grid is no longer listed.
  EXPECT_TRUE(grid_item(g2, admin).is_null());
  // Its building rows stay.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM grid_buildings WHERE grid_id=%s", {g2}), 1);
}

TEST_P(Grids, StatisticsAndHouseholdsOfAGrid) {
  // The grid covers A and B, so h1, h2 and h3 belong to it. h4 is in building C and h5 has no
  // house.
  long long g = grid({{"name", "统计"}, {"buildings", {"A", "B"}}});
  long long ha1 = row("houses", {{"building", "A"}, {"unit", "2"}, {"room_no", "201"}, {"address", "A-201"}});
  long long ha2 = row("houses", {{"building", "A"}, {"unit", "1"}, {"room_no", "102"}, {"address", "A-102"}});
  long long hb = row("houses", {{"building", "B"}, {"unit", "1"}, {"room_no", "101"}, {"address", "B-101"}});
  long long hc = row("houses", {{"building", "C"}, {"unit", "1"}, {"room_no", "101"}, {"address", "C-101"}});
  long long h1 = row("households", {{"household_no", "H1"}, {"head_name", "张一"}, {"house_id", ha1}});
  long long h2 = row("households", {{"household_no", "H2"}, {"head_name", "李二"}, {"house_id", ha2},
                                    {"deleted_at", "2026-06-01 00:00:00"}});
  long long h3 = row("households", {{"household_no", "H3"}, {"head_name", "王三"}, {"house_id", hb}});
  long long h4 = row("households", {{"household_no", "H4"}, {"head_name", "赵四"}, {"house_id", hc}});
  long long h5 = row("households", {{"household_no", "H5"}, {"head_name", "无房"}});
  // Three visits count: two to h1 and one to h3. The visit to h4 is outside the grid and the one
  // on 31 May is before the month start.
  for (auto [hid, date] : std::vector<std::pair<long long, const char*>>{
           {h1, "2026-06-01"}, {h1, "2026-06-14"}, {h3, "2026-06-15"}, {h4, "2026-06-02"}, {h1, "2026-05-31"}})
    row("visit_records", {{"household_id", hid}, {"visit_date", date}});
  // Each dispute carries this grid_id, yet only those of h1, h2 and h3 are counted, because the
  // statistics go through the household's building. The disputes of h4 and h5, and the one below
  // without a household, are left out. 待处理 and 处理中 are open, 已办结 is not, hence 2 open of 3.
  for (auto [hid, status] : std::vector<std::pair<long long, const char*>>{
           {h1, "待处理"}, {h3, "已办结"}, {h2, "处理中"}, {h5, "待处理"}, {h4, "待处理"}})
    row("disputes", {{"title", "纠纷"}, {"status", status}, {"household_id", hid}, {"grid_id", g}});
  row("disputes", {{"title", "无户"}, {"status", "待处理"}, {"grid_id", g}});

  // The soft-deleted h2 counts as a household here. h1 was visited twice but is one visited
  // household, so the rate is 2 of 3, or 66.7.
  EXPECT_EQ(grid_item(g, viewer)["stats"], json({{"households", 3},
                                                {"visited_households", 2},
                                                {"visit_rate", 66.7},
                                                {"visits_month", 3},
                                                {"disputes_open", 2},
                                                {"disputes_total", 3}}));

  // Ordered by building, unit, room; soft-deleted households included; q and paging.
  auto all = http().get("/api/grids/" + std::to_string(g) + "/households", viewer);
  ASSERT_EQ(all.status, 200) << all.raw;
  EXPECT_EQ(all.body["total"], 3);
  std::vector<long long> order;
  for (const auto& i : all.body["items"]) order.push_back(i["id"]);
  // h2 comes first although h1 has the lower id: both are in building A, and unit 1 sorts before
  // unit 2.
  EXPECT_EQ(order, (std::vector<long long>{h2, h1, h3}));
  auto q = http().get("/api/grids/" + std::to_string(g) + "/households?q=%E7%8E%8B", viewer);  // 王
  EXPECT_EQ(q.body["total"], 1);
  EXPECT_EQ(q.body["items"][0]["building"], "B");
  auto page = http().get("/api/grids/" + std::to_string(g) + "/households?page=2&page_size=2", viewer);
  // The total counts all matches, not the rows of the page, so it stays 3 while page 2 holds one.
  EXPECT_EQ(page.body["total"], 3);
  ASSERT_EQ(page.body["items"].size(), 1u);
  EXPECT_EQ(page.body["items"][0]["id"], h3);
  EXPECT_EQ(http().get("/api/grids/" + std::to_string(g) + "/households?page_size=201", viewer).status, 422);
  // %25 decodes to a percent sign, which is searched for as a plain character. Taken as a LIKE
  // wildcard it would match all three households.
  EXPECT_EQ(http().get("/api/grids/" + std::to_string(g) + "/households?q=%25", viewer).body["total"], 0);
}

TEST_P(Grids, DisputeDefaultsFiltersAndMasking) {
  long long g = grid({{"name", "网格"}});
  // This membership is what later brings d2, made by the admin in this grid, into the staff user's
  // own list.
  ASSERT_EQ(http().post("/api/grids/" + std::to_string(g) + "/staff", {{"user_id", staff_id}}, admin).status, 200);
  long long house = row("houses", {{"building", "A"}});
  long long hh = row("households", {{"household_no", "H9"}, {"head_name", "钱九"}, {"house_id", house}});
  long long rid = row("residents", {{"name", "钱小九"}, {"household_id", hh}});

  // Blank values are sent for category and status to show that they get the defaults just as
  // missing ones would; the title is trimmed.
  auto made = http().post("/api/disputes",
                          {{"title", " 邻里纠纷 "}, {"category", " "}, {"status", ""}, {"household_id", hh},
                           {"resident_id", rid}, {"contact_phone", "13812345678"}, {"contact_name", "钱九"},
                           {"occur_date", "2026-06-01"}},
                          admin);
  ASSERT_EQ(made.status, 200) << made.raw;
  long long d1 = made.body["id"];
  long long d2 = http().post("/api/disputes", {{"title", "诉求"}, {"category", "诉求反映"}, {"grid_id", g}}, admin).body["id"];
  long long d3 = http().post("/api/disputes", {{"title", "自己的"}, {"handler_name", " 老周 "}}, staff).body["id"];
  http().post("/api/disputes", {{"title", "别人的"}}, admin);

  // Reads the stored row directly, because the answers to a viewer mask the phone number.
  auto c = srv->connect();
  auto stored = c->one("SELECT title, category, status, handler_name, user_id FROM disputes WHERE id=%s", {d1});
  EXPECT_EQ((*stored)["title"], "邻里纠纷");
  EXPECT_EQ((*stored)["category"], "矛盾调解");
  EXPECT_EQ((*stored)["status"], "待处理");
  EXPECT_EQ((*stored)["handler_name"], "系统管理员");  // the creator's display name
  EXPECT_EQ(scalar("SELECT handler_name FROM disputes WHERE id=%s", {d3}), "老周");

  auto list = http().get("/api/disputes", viewer);
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["total"], 4);
  const json& last = list.body["items"][3];  // newest first
  EXPECT_EQ(last["id"], d1);
  EXPECT_EQ(last["contact_phone"], "138****5678");
  EXPECT_EQ(last["head_name"], "钱九");
  EXPECT_EQ(last["household_no"], "H9");
  EXPECT_EQ(last["resident_name"], "钱小九");
  // The dispute was made without a grid_id and the only grid has no buildings, so there is no grid
  // to name.
  EXPECT_EQ(last["grid_name"], nullptr);
  EXPECT_EQ(last["occur_date"], "2026-06-01");
  // The time has the form YYYY-MM-DD HH:MM:SS, 19 characters with a space at index 10 and not a T.
  EXPECT_EQ(std::string(last["created_at"]).size(), 19u);
  EXPECT_EQ(std::string(last["created_at"])[10], ' ');
  // Staff see the full number that the viewer gets as 138****5678.
  EXPECT_EQ(http().get("/api/disputes?q=%E9%92%B1%E4%B9%9D", staff).body["items"][0]["contact_phone"], "13812345678");

  // Keeps the ids in the order the server sent them, so the comparisons below check the sorting as
  // well as the filter.
  auto ids = [&](const std::string& query, const std::string& token) {
    std::vector<long long> out;
    auto r = http().get("/api/disputes" + query, token);
    for (const auto& i : r.body["items"]) out.push_back(i["id"]);
    return out;
  };
  EXPECT_EQ(ids("?q=%E9%92%B1%E4%B9%9D", viewer), (std::vector<long long>{d1}));  // head name 钱九
  EXPECT_EQ(ids("?category=%E8%AF%89%E6%B1%82%E5%8F%8D%E6%98%A0", viewer), (std::vector<long long>{d2}));
  EXPECT_EQ(ids("?mine=true", staff), (std::vector<long long>{d3, d2}));  // created, or in the user's grid
  // One of the four was created by staff, so 4 shows that mine does not limit an admin here
  // either.
  EXPECT_EQ(ids("?mine=true", admin).size(), 4u);
  // All four disputes have the default status; newest first with three to a page, the oldest, d1,
  // is alone on page 2.
  EXPECT_EQ(ids("?status=%E5%BE%85%E5%A4%84%E7%90%86&page=2&page_size=3", viewer), (std::vector<long long>{d1}));

  // An edit keeps the fields it leaves out; fields sent empty or null are written.
  auto upd = http().put("/api/disputes/" + std::to_string(d1),
                        {{"title", "邻里纠纷（已调解）"}, {"status", "已办结"}, {"result", "双方和解"}, {"resident_id", nullptr},
                         {"remark", ""}, {"close_date", "2026-06-10"}},
                        staff);
  ASSERT_EQ(upd.status, 200) << upd.raw;
  // Takes a new connection for the second read: the first has already read this row, and a
  // transaction still open on it could go on showing the old values.
  c = srv->connect();
  auto after = c->one("SELECT * FROM disputes WHERE id=%s", {d1});
  EXPECT_EQ((*after)["contact_phone"], "13812345678");
  EXPECT_EQ((*after)["contact_name"], "钱九");
  EXPECT_EQ((*after)["household_id"], hh);
  EXPECT_EQ((*after)["resident_id"], nullptr);
  EXPECT_EQ((*after)["status"], "已办结");
  EXPECT_EQ((*after)["close_date"], "2026-06-10");
  EXPECT_EQ((*after)["handler_name"], "系统管理员");
  // The edit was sent by staff, but the creator stays the admin, and so does the handler name
  // filled in at creation.
  EXPECT_EQ((*after)["user_id"], 1);

  // Empty text is accepted for a remark but not for a date.
  EXPECT_EQ(http().post("/api/disputes", {{"title", "x"}, {"occur_date", ""}}, staff).status, 422);
  ASSERT_EQ(http().del("/api/disputes/" + std::to_string(d1), staff).status, 200);
  // The second delete finds nothing, unlike removing an absent staff member from a grid, which
  // answers 200.
  EXPECT_EQ(http().del("/api/disputes/" + std::to_string(d1), staff).status, 404);
}

// Rounds as Python's round(v, 1): ties of exact binary values go to even.
TEST(HalfEven, Table) {
  // 0.25, 3.75 and -2.25 are exact in binary, so they are true ties and go to the even digit: 0.2,
  // 3.8 and -2.2. 0.35 and 2.675 are stored slightly below their decimal value and go down, while
  // 0.45 and 0.05 are stored slightly above and go up. Adding half and truncating would get some
  // of these wrong.
  struct Case {
    double value;
    int digits;
    double expected;
  } cases[] = {{0.25, 1, 0.2},  {0.35, 1, 0.3},   {0.45, 1, 0.5},  {3.75, 1, 3.8},  {12.5, 1, 12.5},
               {2.675, 2, 2.67}, {66.6666, 1, 66.7}, {-0.04, 1, 0.0}, {-2.25, 1, -2.2}, {0.05, 1, 0.1}};
  // The comparison is exact, with no tolerance, so a result must be the very double that the
  // decimal literal gives. Negative zero equals 0.0 and passes for -0.04.
  for (const auto& k : cases)
    EXPECT_EQ(velso::num::round_half_even(k.value, k.digits), k.expected) << k.value << " to " << k.digits;
  // Both this and the next quotient are exact ties at one decimal, one going down to an even digit
  // and the other up.
  EXPECT_EQ(velso::num::percent1(1, 16), 6.2);   // 6.25
  EXPECT_EQ(velso::num::percent1(3, 80), 3.8);   // 3.75
  EXPECT_EQ(velso::num::percent1(2, 3), 66.7);
  // A zero whole gives 0.0, which is what a grid without households shows as its visit rate.
  EXPECT_EQ(velso::num::percent1(5, 0), 0.0);
}

}  // namespace
