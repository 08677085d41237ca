// Houses and doorplates through real HTTP on SQLite and MariaDB: doorplate
// numbering and write-back, the list, map points, writes, the location
// route, guards, the coordinate widening step, and the address labels.
#include <gtest/gtest.h>

#include <cstdio>

#include "api/registry/doorplate.hpp"
#include "api/schema/schema.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso::test;
namespace reg = velso::api::registry;

namespace {

// Works byte by byte, so each byte of a multi-byte character gets its own escape: "组" becomes
// "%E7%BB%84" and "%" becomes "%25". The loop variable must stay unsigned: a negative char is not
// valid input for std::isalnum and would print as more than two hex digits.
std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      // Four bytes hold the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

}  // namespace

class Houses : public ServerTest {
 protected:
  // Each call uses its own connection and commits before returning, so the row is visible to the
  // server's connections by the time the next HTTP request is sent. The insert helpers below take
  // their new id from lastrowid of this result.
  velso::db::Result run(const std::string& sql, const velso::db::Args& args = {}) {
    auto c = srv->connect();
    auto r = c->exec(sql, args);
    c->commit();
    return r;
  }
  long long group(const std::string& name) {
    return run("INSERT INTO village_groups (name) VALUES (%s)", {name}).lastrowid;
  }
  // The room number comes first here because most tests set only that, while the INSERT lists it
  // third. Coordinates are not named in the statement, which also lets this run after the lat and
  // lng columns have been dropped.
  long long house(const std::string& room_no = "", const std::string& building = "", const std::string& unit = "",
                  const std::string& address = "") {
    return run("INSERT INTO houses (building, unit, room_no, address) VALUES (%s,%s,%s,%s)",
               {building, unit, room_no, address})
        .lastrowid;
  }
  // house_id and group_id are json so that a test can pass nullptr and store NULL. A deleted
  // household differs from a live one only by a fixed deleted_at time.
  long long household(json house_id, const std::string& head, json group_id, bool deleted = false) {
    return run("INSERT INTO households (house_id, head_name, group_id, deleted_at) VALUES (%s,%s,%s,%s)",
               {house_id, head, group_id, deleted ? json("2026-01-02 03:04:05") : json(nullptr)})
        .lastrowid;
  }
  void resident(long long household_id, const std::string& name, json life_status, bool deleted = false) {
    run("INSERT INTO residents (household_id, name, life_status, deleted_at) VALUES (%s,%s,%s,%s)",
        {household_id, name, life_status, deleted ? json("2026-01-02 03:04:05") : json(nullptr)});
  }
  // Reads the column directly, so a test can tell what was written back from what the list merely
  // served.
  std::string stored_room_no(long long id) {
    auto c = srv->connect();
    return c->scalar("SELECT room_no FROM houses WHERE id=%s", {id}).get<std::string>();
  }
  // Gives null when the house does not exist, but [null, null] when it exists without coordinates,
  // so a cleared point and a missing row cannot be mixed up.
  json stored_point(long long id) {
    auto c = srv->connect();
    auto r = c->one("SELECT lat, lng FROM houses WHERE id=%s", {id});
    return r ? json::array({(*r)["lat"], (*r)["lng"]}) : json();
  }
  // Login entries are left out because fetching a token may add them, and the tests count only
  // what their own requests log. Ordering by id lets l[0], l[1] and so on stand for the order of
  // writing.
  std::vector<velso::db::Row> logs() {
    auto c = srv->connect();
    return c->query("SELECT user_id, action, target_type, target_id, detail FROM op_logs WHERE action<>'login' ORDER BY id");
  }
  // Keys the items by id as text, since JSON object keys are strings. Checks made through it do
  // not depend on the order of the list.
  static json by_id(const json& items) {
    json out = json::object();
    for (const auto& it : items) out[std::to_string(it["id"].get<long long>())] = it;
    return out;
  }
  // Keeps the order of the items, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<long long> ids(const json& items) {
    std::vector<long long> out;
    for (const auto& it : items) out.push_back(it["id"].get<long long>());
    return out;
  }
};
// Runs every TEST_P of this class on each backend. GetParam() tells which one is active, for the
// few checks that hold on MariaDB alone.
VELSO_BOTH_BACKENDS(Houses);

// A house takes its head from its lowest-id household that is not deleted and has a non-blank
// head. Houses sharing group and head are then numbered by ascending house id: the first has no
// number, the next ends in 2, then 3.
TEST_P(Houses, DoorplatesNumberPerGroupAndHeadInHouseIdOrder) {
  long long g3 = group("3组"), g5 = group(" 5组 ");
  // Slot 0 stays unused so that h[i] matches the house numbers in the table below.
  long long h[10];
  // Houses are created in index order, so their ids rise with i. House 1 starts with a value that
  // must be replaced, house 5 with one whose trailing space must survive in storage.
  for (int i = 1; i <= 9; ++i) h[i] = house(i == 5 ? "老门牌 " : i == 1 ? "手写" : "");
  // Household ids deliberately do not follow house ids.
  household(h[7], "\u3000", g3);      // blank head: the next household counts
  household(h[3], "张三", g3);
  // The padded name counts as the same head as in houses 3 and 4. House 1 has the lowest id of the
  // three and so gets the plain doorplate, although house 3's household was inserted first.
  household(h[1], " 张三 ", g3);
  // The other group has its own count, so this one also gets no number. The group name is stored
  // with spaces around it and still yields "5组张三屋".
  household(h[2], "张三", g5);
  household(h[4], "张三", g3);
  household(h[5], "周九", g3, true);  // only household is in the recycle bin
  household(h[6], "李四", nullptr);    // no group
  household(h[7], "王五", g3);
  household(h[8], "赵六", g5);         // lowest household id wins
  household(h[8], "钱七", g3);
  household(h[1], "孙八", g3);         // second household of a house is ignored

  std::string t = srv->admin_token();
  // This GET does the work: listing computes the doorplates and writes them to room_no. A page
  // size of 50 brings all nine houses back in one answer.
  auto r = http().get("/api/houses?page_size=50", t);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["total"], 9);
  json items = by_id(r.body["items"]);

  // House 5 has no usable household, so its doorplate falls back to the trimmed room number while
  // room_no keeps the trailing space. House 9 has neither a household nor a room number and stays
  // empty.
  struct Case {
    int house;
    const char* doorplate;
    const char* head;
    const char* room_no;  // served and stored
  } cases[] = {
      {1, "3组张三屋", "张三", "3组张三屋"},  {3, "3组张三屋2", "张三", "3组张三屋2"},
      {4, "3组张三屋3", "张三", "3组张三屋3"}, {2, "5组张三屋", "张三", "5组张三屋"},
      {5, "老门牌", "", "老门牌 "},            {6, "李四屋", "李四", "李四屋"},
      {7, "3组王五屋", "王五", "3组王五屋"},   {8, "5组赵六屋", "赵六", "5组赵六屋"},
      {9, "", "", ""},
  };
  for (const auto& k : cases) {
    const json& it = items[std::to_string(h[k.house])];
    EXPECT_EQ(it["doorplate"], k.doorplate) << "house " << k.house;
    EXPECT_EQ(it["head_name"], k.head) << "house " << k.house;
    EXPECT_EQ(it["room_no"], k.room_no) << "house " << k.house;
    EXPECT_EQ(stored_room_no(h[k.house]), k.room_no) << "house " << k.house;
  }

  // Already written back: nothing to change.
  r = http().post("/api/houses/apply-doorplates", json::object(), t);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"ok", true}, {"updated", 0}}));

  // A typed value is replaced; one equal after trimming is left alone.
  run("UPDATE houses SET room_no=%s WHERE id=%s", {"手写2", h[1]});
  // After trimming this equals the computed doorplate, so it does not count as a change. Only
  // house 1 is rewritten, hence updated is 1 and the spaces here are still stored afterwards.
  run("UPDATE houses SET room_no=%s WHERE id=%s", {" 5组张三屋 ", h[2]});
  r = http().post("/api/houses/apply-doorplates", json::object(), t);
  EXPECT_EQ(r.body, json({{"ok", true}, {"updated", 1}}));
  EXPECT_EQ(stored_room_no(h[1]), "3组张三屋");
  EXPECT_EQ(stored_room_no(h[2]), " 5组张三屋 ");

  auto l = logs();
  // Two entries for two POST calls: a run that changes nothing is logged too, with a count of 0,
  // while the write-back done by the GET leaves no entry. The target id is 0 because the action
  // concerns no single house.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1]["action"], "update");
  EXPECT_EQ(l[1]["target_type"], "house");
  EXPECT_EQ(l[1]["target_id"], 0);
  EXPECT_EQ(l[1]["detail"], "apply-doorplates:1");
  EXPECT_EQ(l[0]["detail"], "apply-doorplates:0");
}

// The doorplate of the first house has 40 + 30 + 1 = 71 characters. It is still served in full,
// and a value that cannot be stored must not keep the second house from being updated.
TEST_P(Houses, TooLongDoorplateDoesNotStopTheRewrite) {
  std::string long_group, long_head;
  for (int i = 0; i < 40; ++i) long_group += "组";
  for (int i = 0; i < 30; ++i) long_head += "名";
  long long g = group(long_group), g3 = group("3组");
  long long a = house("旧"), b = house("旧");
  household(a, long_head, g);
  household(b, "张三", g3);
  auto r = http().get("/api/houses", srv->admin_token());
  ASSERT_EQ(r.status, 200) << r.raw;
  json items = by_id(r.body["items"]);
  EXPECT_EQ(items[std::to_string(a)]["doorplate"], long_group + long_head + "屋");
  EXPECT_EQ(stored_room_no(b), "3组张三屋");
  // SQLite does not enforce declared text lengths, so the old value is expected to survive only on
  // MariaDB.
  if (GetParam() == Backend::mysql) {
    EXPECT_EQ(stored_room_no(a), "旧");  // wider than the column
  }
}

// Rows come newest first. The text filter q looks in building, unit, room number and address,
// whereas the building filter looks in that column alone; given together, both must match.
TEST_P(Houses, ListFiltersPagesAndValidates) {
  long long a = house("", "一号楼", "1单元", "幸福路1号");
  long long b = house("101", "二号楼", "2单元");
  long long c = house("", "一号楼", "", "50%折扣街");
  long long d = house("旧号", "三号楼");
  household(d, "孙八", group("3组"));
  std::string t = srv->admin_token();

  // Row by row: " 一号 " is trimmed before matching, "%" finds just the address that contains a
  // percent sign, and "_" finds nothing although as a wildcard it would match any non-empty text.
  // Building "一号楼" fits a and c, and adding "幸福" narrows that to a.
  struct Case {
    std::string query;
    std::vector<long long> expect;
  } cases[] = {
      {"", {d, c, b, a}},
      {"q=" + url_encode(" 一号 "), {c, a}},
      {"q=" + url_encode("2单元"), {b}},
      {"q=" + url_encode("幸福"), {a}},
      {"q=101", {b}},
      {"q=" + url_encode("孙八"), {d}},  // the rewritten doorplate
      {"q=" + url_encode("%"), {c}},     // wildcards match themselves
      {"q=_", {}},
      {"building=" + url_encode("一号楼") + "&q=" + url_encode("幸福"), {a}},
      {"building=" + url_encode("二"), {b}},
      {"building=" + url_encode("幸福"), {}},
  };
  for (const auto& k : cases) {
    auto r = http().get("/api/houses?" + k.query, t);
    ASSERT_EQ(r.status, 200) << k.query << r.raw;
    EXPECT_EQ(ids(r.body["items"]), k.expect) << k.query;
    // The total counts the matches of the filter, not all houses.
    EXPECT_EQ(r.body["total"], k.expect.size()) << k.query;
  }

  auto r = http().get("/api/houses?page=2&page_size=3", t);
  EXPECT_EQ(r.body["total"], 4);
  // With four houses in the order d, c, b, a and three per page, the second page holds just a,
  // while total stays 4.
  EXPECT_EQ(ids(r.body["items"]), std::vector<long long>({a}));
  // The row offset for this page is about 5e13, far beyond 32 bits. It must give an empty page
  // rather than an error.
  r = http().get("/api/houses?page=99999999999&page_size=500", t);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["items"], json::array());

  // Every column of the row, then the head and the doorplate.
  r = http().get("/api/houses?page_size=1", t);
  // Collects the keys in iteration order. The expected list starts with id, so it holds only while
  // the json type keeps members in the order they were added; a sorted one would start with
  // address.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.body["items"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "building", "unit", "room_no", "address", "remark", "lat", "lng",
                                            "head_name", "doorplate"}));

  // Pages start at 1 and page sizes run from 1 to 500. Values outside are refused with 422 instead
  // of being clamped; 500 itself was accepted above.
  for (const char* bad : {"page=0", "page_size=0", "page_size=501", "page=x"}) {
    auto e = http().get(std::string("/api/houses?") + bad, t);
    EXPECT_EQ(e.status, 422) << bad;
  }
}

TEST_P(Houses, CreateUpdateDeleteAndTheirLogs) {
  std::string t = srv->admin_token();
  // Empty text and text that is not a number both count as no coordinate here, so the house is
  // created with a null point instead of being refused.
  auto r = http().post("/api/houses", {{"building", "一号楼"}, {"room_no", "101"}, {"lat", ""}, {"lng", "abc"}}, t);
  ASSERT_EQ(r.status, 200) << r.raw;
  long long first = r.body["id"].get<long long>();
  EXPECT_EQ(stored_point(first), json::array({nullptr, nullptr}));

  // Checks the conversions on the way in: null text becomes "", the number 7 becomes "7", and "
  // 30.5 " is trimmed and stored as a number.
  r = http().post("/api/houses",
                  {{"building", nullptr}, {"address", "幸福路"}, {"remark", 7}, {"lat", " 30.5 "}, {"lng", 114.25}}, t);
  ASSERT_EQ(r.status, 200) << r.raw;
  long long second = r.body["id"].get<long long>();
  {
    auto c = srv->connect();
    auto row = *c->one("SELECT building, address, remark, lat, lng FROM houses WHERE id=%s", {second});
    EXPECT_EQ(row, json({{"building", ""}, {"address", "幸福路"}, {"remark", "7"}, {"lat", 30.5}, {"lng", 114.25}}));
  }

  // The update sets all seven fields, unset ones to their defaults.
  r = http().put("/api/houses/" + std::to_string(second), {{"building", "改"}}, t);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"ok", true}}));
  {
    auto c = srv->connect();
    auto row = *c->one("SELECT building, address, lat, lng FROM houses WHERE id=%s", {second});
    EXPECT_EQ(row, json({{"building", "改"}, {"address", ""}, {"lat", nullptr}, {"lng", nullptr}}));
  }

  // Deleting a house does not touch its households: house_id still holds the old id although that
  // house no longer exists.
  long long hh = household(first, "张三", nullptr);
  r = http().del("/api/houses/" + std::to_string(first), t);
  EXPECT_EQ(r.body, json({{"ok", true}}));
  {
    auto c = srv->connect();
    EXPECT_FALSE(c->one("SELECT id FROM houses WHERE id=%s", {first}));
    EXPECT_EQ(c->scalar("SELECT house_id FROM households WHERE id=%s", {hh}), first);
  }

  // The last request deletes a house that is already gone and gets the same 404 as an id that
  // never existed. None of these three may add a log entry, as the count of four below confirms.
  for (auto& e : {http().put("/api/houses/9999", {{"building", "x"}}, t), http().del("/api/houses/9999", t),
                  http().del("/api/houses/" + std::to_string(first), t)}) {
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.body, json({{"detail", "房屋不存在"}}));
  }

  auto l = logs();
  ASSERT_EQ(l.size(), 4u);
  // Builds a full log row for comparison. In the cases below the detail is the room number
  // ("101"), the address when no room number was sent ("幸福路"), and empty for an update with
  // neither and for the delete.
  auto row = [](const char* action, long long id, json detail) {
    return json({{"user_id", 1}, {"action", action}, {"target_type", "house"}, {"target_id", id}, {"detail", detail}});
  };
  EXPECT_EQ(l[0], row("create", first, "101"));
  EXPECT_EQ(l[1], row("create", second, "幸福路"));
  EXPECT_EQ(l[2], row("update", second, ""));
  EXPECT_EQ(l[3], row("delete", first, ""));
}

// Both the create and the update route check ranges before writing. "1e400" and "nan" are refused
// as invalid latitudes, unlike the unreadable "abc" in the previous test, which becomes null.
TEST_P(Houses, HouseBodyCoordinatesAreRangeChecked) {
  std::string t = srv->admin_token();
  long long id = house("101");
  struct Case {
    json lat, lng;
    const char* detail;
  } cases[] = {
      {91, 0, "纬度无效"},   {-90.0000001, 0, "纬度无效"}, {"1e400", 0, "纬度无效"},
      {0, 180.5, "经度无效"}, {nullptr, "-181", "经度无效"}, {"nan", 0, "纬度无效"},
  };
  for (const auto& k : cases) {
    json body = {{"building", "x"}, {"lat", k.lat}, {"lng", k.lng}};
    auto r = http().post("/api/houses", body, t);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.body, json({{"detail", k.detail}})) << body.dump();
    r = http().put("/api/houses/" + std::to_string(id), body, t);
    EXPECT_EQ(r.body, json({{"detail", k.detail}})) << body.dump();
  }
  auto c = srv->connect();
  // The count is still 1, so no refused POST inserted a row, and the unchanged room number shows
  // that no refused PUT wrote to the house.
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM houses"), 1);
  EXPECT_EQ(stored_room_no(id), "101");
  // The bounds themselves are stored as given.
  auto r = http().post("/api/houses", {{"lat", 90}, {"lng", -180}}, t);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(stored_point(r.body["id"].get<long long>()), json::array({90, -180}));
}

// The order of checks is latitude range, longitude range, both or neither given, then whether the
// house exists. So latitude 91 with a null longitude reports the latitude, not the missing half,
// and -91 with 500 reports the latitude first.
TEST_P(Houses, LocationChecksInOrderThenSetsOrClears) {
  std::string t = srv->admin_token();
  long long id = house("101");
  std::string path = "/api/houses/" + std::to_string(id) + "/location";
  // Text that is not a number counts as empty on this route too, so "abc" with 10 is half a point
  // and is refused. Blank text in both fields, or an empty body, clears the point.
  struct Case {
    json body;
    int status;
    json lat, lng;       // echoed and stored on success
    const char* detail;  // log detail, or the error text
  } cases[] = {
      {{{"lat", 90}, {"lng", -180}}, 200, 90.0, -180.0, "90.0,-180.0"},
      {{{"lat", "28.1234567"}, {"lng", " 112.5 "}}, 200, 28.1234567, 112.5, "28.1234567,112.5"},
      {{{"lat", 90.0000001}, {"lng", 0}}, 400, nullptr, nullptr, "纬度无效"},
      {{{"lat", -91}, {"lng", 500}}, 400, nullptr, nullptr, "纬度无效"},
      {{{"lat", 91}, {"lng", nullptr}}, 400, nullptr, nullptr, "纬度无效"},
      {{{"lat", 0}, {"lng", 180.0000001}}, 400, nullptr, nullptr, "经度无效"},
      {{{"lat", nullptr}, {"lng", 10}}, 400, nullptr, nullptr, "经纬度需同时填写或同时清空"},
      {{{"lat", "abc"}, {"lng", 10}}, 400, nullptr, nullptr, "经纬度需同时填写或同时清空"},
      {{{"lat", 10}}, 400, nullptr, nullptr, "经纬度需同时填写或同时清空"},
      {{{"lat", ""}, {"lng", " "}}, 200, nullptr, nullptr, "clear"},
      {json::object(), 200, nullptr, nullptr, "clear"},
  };
  // Both variables carry over between cases. After the second case the point is 28.1234567, 112.5,
  // and it must stay that way through the seven refusals that follow until the first clearing
  // case.
  size_t logged = 0;
  json point = json::array({nullptr, nullptr});
  for (const auto& k : cases) {
    auto r = http().put(path, k.body, t);
    ASSERT_EQ(r.status, k.status) << k.body.dump() << r.raw;
    if (k.status == 200) {
      EXPECT_EQ(r.body, json({{"ok", true}, {"lat", k.lat}, {"lng", k.lng}})) << k.body.dump();
      point = json::array({k.lat, k.lng});
      auto l = logs();
      // The counter rises only on success, so an entry written by an earlier refused request would
      // make this comparison fail.
      ASSERT_EQ(l.size(), ++logged);
      EXPECT_EQ(l.back()["action"], "locate");
      EXPECT_EQ(l.back()["target_id"], id);
      EXPECT_EQ(l.back()["detail"], k.detail) << k.body.dump();
    } else {
      EXPECT_EQ(r.body, json({{"detail", k.detail}})) << k.body.dump();
    }
    EXPECT_EQ(stored_point(id), point) << k.body.dump();
  }

  // Range checks come before the house is looked up.
  auto r = http().put("/api/houses/9999/location", {{"lat", 95}, {"lng", 0}}, t);
  // House 9999 does not exist, yet the bad latitude is what gets reported. With valid numbers the
  // same path gives 404.
  EXPECT_EQ(r.body, json({{"detail", "纬度无效"}}));
  r = http().put("/api/houses/9999/location", {{"lat", 1}, {"lng", 2}}, t);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, json({{"detail", "房屋不存在"}}));
}

TEST_P(Houses, MapServesMarkedOrAllHouses) {
  std::string t = srv->admin_token();
  std::vector<long long> hs;
  const char* buildings[] = {"B", "A", "C", "A", "B", "A", "C", "B", "A", "C"};
  // Room numbers run from 9 down to 0 while ids rise, so sorting by id would not give the expected
  // order. Even indexes get unit 1 and odd ones unit 2.
  for (int i = 0; i < 10; ++i) hs.push_back(house(std::to_string(9 - i), buildings[i], i % 2 ? "2" : "1"));
  run("UPDATE houses SET lat=28.5, lng=112.25 WHERE id IN (%s,%s,%s)", {hs[0], hs[3], hs[5]});
  run("UPDATE houses SET lat=28.5 WHERE id=%s", {hs[7]});  // half a point is not marked
  household(hs[5], "张三", group("3组"));

  for (const char* flag : {"true", "1"}) {
    auto r = http().get(std::string("/api/houses/map?marked_only=") + flag, t);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The two counters describe the whole table whatever the flag says: ten houses, three of them
    // with both coordinates. The flag limits only the items.
    EXPECT_EQ(r.body["total"], 10);
    EXPECT_EQ(r.body["marked"], 3);
    // A/2 "3组张三屋" (hs[5], rewritten), A/2 "6" (hs[3]), B/1 "9" (hs[0]).
    EXPECT_EQ(ids(r.body["items"]), (std::vector<long long>{hs[5], hs[3], hs[0]}));
    const json& first = r.body["items"][0];
    EXPECT_EQ(first, json({{"id", hs[5]},
                           {"building", "A"},
                           {"unit", "2"},
                           {"room_no", "3组张三屋"},
                           {"address", ""},
                           {"remark", ""},
                           {"lat", 28.5},
                           {"lng", 112.25},
                           {"head_name", "张三"},
                           {"doorplate", "3组张三屋"}}));
  }

  auto r = http().get("/api/houses/map", t);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["total"], 10);
  EXPECT_EQ(r.body["marked"], 3);
  ASSERT_EQ(r.body["items"].size(), 10u);
  std::vector<std::string> order;
  for (const auto& it : r.body["items"])
    order.push_back(it["building"].get<std::string>() + "/" + it["unit"].get<std::string>() + "/" +
                    it["doorplate"].get<std::string>());
  // Sorted by building, then unit, then doorplate. Without the flag, houses that have no point are
  // included, as is the one with only a latitude.
  EXPECT_EQ(order, (std::vector<std::string>{"A/1/1", "A/2/3组张三屋", "A/2/6", "A/2/8", "B/1/5", "B/1/9", "B/2/2",
                                             "C/1/3", "C/1/7", "C/2/0"}));
}

// Without a token the answer is 401; a viewer may read but gets 403 on each write route; staff may
// write.
TEST_P(Houses, GuardsByRole) {
  srv->add_user("viewer1", "viewer-pass-1", "viewer");
  srv->add_user("staff1", "staff-pass-1", "staff");
  std::string v = srv->login("viewer1", "viewer-pass-1"), s = srv->login("staff1", "staff-pass-1");
  long long id = house("101");
  std::string one = "/api/houses/" + std::to_string(id);

  EXPECT_EQ(http().get("/api/houses", v).status, 200);
  EXPECT_EQ(http().get("/api/houses/map", v).status, 200);
  // The bodies are valid and the house exists, so a 403 here can only come from the role.
  for (auto& r : {http().post("/api/houses", {{"building", "x"}}, v), http().put(one, {{"building", "x"}}, v),
                  http().put(one + "/location", {{"lat", 1}, {"lng", 2}}, v), http().del(one, v),
                  http().post("/api/houses/apply-doorplates", json::object(), v)}) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, json({{"detail", "只读账号无写权限"}}));
  }
  EXPECT_EQ(http().get("/api/houses").status, 401);
  EXPECT_EQ(http().get("/api/houses/map").status, 401);
  EXPECT_EQ(http().post("/api/houses", {{"building", "x"}}).status, 401);

  EXPECT_EQ(http().post("/api/houses", {{"building", "x"}}, s).status, 200);
  EXPECT_EQ(http().put(one + "/location", {{"lat", 1}, {"lng", 2}}, s).status, 200);
  // The delete comes after the location change because both use the same house.
  EXPECT_EQ(http().del(one, s).status, 200);
  EXPECT_EQ(http().get("/api/houses/abc", s).status, 405);  // no GET on a single house
  EXPECT_EQ(http().put("/api/houses/abc", {{"building", "x"}}, s).status, 422);
}

// Drops both columns to get a table without coordinates. The list request itself must add them
// back, and the existing house then reads as null.
TEST_P(Houses, ListAddsMissingCoordinateColumns) {
  run("ALTER TABLE houses DROP COLUMN lat");
  run("ALTER TABLE houses DROP COLUMN lng");
  long long id = house("101");
  std::string t = srv->admin_token();
  auto r = http().get("/api/houses", t);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["items"][0]["lat"], nullptr);
  auto c = srv->connect();
  EXPECT_TRUE(velso::schema::column_exists(*c, "houses", "lng"));
  // SHOW COLUMNS is not an SQLite statement, so the column order, with lat and lng after remark,
  // is checked on MariaDB only.
  if (GetParam() == Backend::mysql) {
    std::vector<std::string> cols;
    for (const auto& row : c->query("SHOW COLUMNS FROM houses")) cols.push_back(row["Field"].get<std::string>());
    EXPECT_EQ(cols, (std::vector<std::string>{"id", "building", "unit", "room_no", "address", "remark", "lat", "lng"}));
  }
  r = http().put("/api/houses/" + std::to_string(id) + "/location", {{"lat", 1.5}, {"lng", 2.5}}, t);
  EXPECT_EQ(r.status, 200) << r.raw;
}

// The number in a label counts residents who are living and not deleted. The first household has
// six residents, less one dead and one deleted, which gives 4; with a count of 0 the suffix is
// dropped.
TEST_P(Houses, AddressLabelsForManyHouseholds) {
  long long g3 = group("3组");
  long long zhang = household(nullptr, "张三", g3);
  for (const char* n : {"张三", "李梅", "张小", "张二"}) resident(zhang, n, "在世");
  resident(zhang, "张老", "去世");
  resident(zhang, "张删", "在世", true);
  long long li = household(nullptr, " 李四 ", g3);
  resident(li, "李老", "去世");
  long long wang = household(nullptr, "王五", nullptr);
  resident(wang, "王一", nullptr);  // null counts as living
  resident(wang, "王二", nullptr);
  // A blank head gives an empty label even though a living resident is there, but the household
  // still appears in the map.
  long long blank = household(nullptr, "  ", g3);
  resident(blank, "某人", "在世");

  std::vector<long long> wanted;
  // The four households are expected to have ids within 1 to 1200. Ids without a household are
  // left out of the result instead of getting an empty label.
  for (long long i = 1; i <= 1200; ++i) wanted.push_back(i);  // more than one chunk, most unknown
  auto c = srv->connect();
  auto labels = reg::household_address_labels(*c, wanted);
  EXPECT_EQ(labels, (std::map<long long, std::string>{
                        {zhang, "3组张三屋（4人）"}, {li, "3组李四屋"}, {wang, "王五屋（2人）"}, {blank, ""}}));
  EXPECT_TRUE(reg::household_address_labels(*c, {}).empty());
}

// Tests the naming functions directly, without server or database. The index starts at 0 and is
// shown plus one from the second house on: index 1 gives "屋2". A blank head gives an empty
// doorplate whatever the index.
TEST(Doorplate, RuleAndLabel) {
  struct Plate {
    const char *group, *head;
    int index;
    const char* expect;
  } plates[] = {
      {" 3组 ", " 张三\u3000", 0, "3组张三屋"}, {"3组", "张三", 1, "3组张三屋2"}, {"3组", "张三", 2, "3组张三屋3"},
      {"", "张三", 0, "张三屋"},               {"3组", " \u3000", 4, ""},     {"", "", 0, ""},
  };
  for (const auto& p : plates) EXPECT_EQ(reg::doorplate(p.group, p.head, p.index), p.expect) << p.head;

  // The count may be a number or text. "4" and 4.0 work like 4, while zero, a negative value,
  // null, "x" and "4.5" all give the label without a suffix.
  struct Label {
    json count;
    const char* expect;
  } labels[] = {
      {4, "3组张三屋（4人）"}, {"4", "3组张三屋（4人）"}, {4.0, "3组张三屋（4人）"}, {0, "3组张三屋"},
      {-2, "3组张三屋"},       {"x", "3组张三屋"},        {nullptr, "3组张三屋"},     {"4.5", "3组张三屋"},
  };
  for (const auto& l : labels) EXPECT_EQ(reg::house_address_label("3组", "张三", l.count), l.expect) << l.count.dump();
  EXPECT_EQ(reg::house_address_label("3组", "", json(4)), "");
}
