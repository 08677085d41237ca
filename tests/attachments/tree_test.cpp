// The building tree through real HTTP on both databases.
#include <gtest/gtest.h>

#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso::test;

namespace {

// Adds nothing to ServerTest; it gives the suite a type of its own to instantiate for both
// databases. The tests put rows in over a direct connection and look at them only through the tree
// route, so grouping, order and labels are all judged from the reply.
class BuildingTree : public ServerTest {};
VELSO_BOTH_BACKENDS(BuildingTree);

TEST_P(BuildingTree, HousesByBuildingAndUnitWithTheirHouseholds) {
  // Asked before any row exists: an empty database must answer with an empty items array, not null
  // or an absent key.
  auto empty = http().get("/api/buildings/tree", srv->admin_token());
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.body, json({{"items", json::array()}}));

  auto c = srv->connect();
  auto house = [&](const char* building, const char* unit, const char* room) {
    return insert_row(*c, "houses", {{"building", building}, {"unit", unit}, {"room_no", room}, {"address", room}});
  };
  auto household = [&](long long house_id, const char* no, const char* head, bool deleted = false) {
    return insert_row(*c, "households", {{"house_id", house_id}, {"household_no", no}, {"head_name", head},
                                         {"deleted_at", deleted ? json("2026-01-01 08:00:00") : json(nullptr)}});
  };
  // Room 102 goes in before 101, and the blank unit after both, yet the reply lists the blank unit
  // first and 101 ahead of 102. Insertion order therefore cannot satisfy the expected value.
  long long b102 = house("A栋", "1单元", "102");
  long long b101 = house("A栋", "1单元", "101");
  long long bare = house("", "", "散户");
  long long a2 = house("A栋", "", "201");
  long long h2 = household(b101, "H2", "李四", true);  // in the recycle bin, still listed
  long long h1 = household(b101, "H1", "张三");
  long long h3 = household(bare, "H3", "王五");
  // The expected reply has no place for H9, so a household whose house does not exist must drop
  // out without failing the request.
  household(9999, "H9", "无房");  // points at no house
  c->commit();

  auto r = http().get("/api/buildings/tree", srv->admin_token());
  ASSERT_EQ(r.status, 200) << r.raw;
  auto room = [](long long id, const char* no, json households) {
    return json({{"house_id", id}, {"room_no", no}, {"address", no}, {"households", std::move(households)}});
  };
  auto hh = [](long long id, const char* no, const char* head) {
    return json({{"id", id}, {"household_no", no}, {"head_name", head}});
  };
  // The blank building comes first because the stored empty text sorts before "A栋". Sorting by the
  // label shown in its place would put it last, so labels must be filled in after ordering.
  json expected = json::array({
      {{"building", "未分楼栋"},
       {"units", json::array({{{"unit", "未分单元"}, {"rooms", json::array({room(bare, "散户", json::array({hh(h3, "H3", "王五")}))})}}})}},
      {{"building", "A栋"},
       {"units", json::array({
                     {{"unit", "未分单元"}, {"rooms", json::array({room(a2, "201", json::array())})}},
                     {{"unit", "1单元"},
                      {"rooms", json::array({room(b101, "101", json::array({hh(h2, "H2", "李四"), hh(h1, "H1", "张三")})),
                                             room(b102, "102", json::array())})}},
                 })}},
  });
  EXPECT_EQ(r.body["items"], expected);
}

// Blank building labels and the label standing for them meet again later
// in the order (one building, one unit, rooms in the order met); texts with
// characters JSON escapes. The reply is the JSON library's own text.
TEST_P(BuildingTree, LabelsThatComeBackAreOneBuilding) {
  auto c = srv->connect();
  auto house = [&](const char* building, const char* unit, const std::string& room) {
    return insert_row(*c, "houses", {{"building", building}, {"unit", unit}, {"room_no", room}, {"address", "地址"}});
  };
  const std::string odd = "1\"号\\\t\n\x01";
  // Three spellings of one building: empty, a single space and the label itself. "B栋" sorts
  // between the blanks and the label, so the group has to be found again after another building
  // was started. Unit "1" is met twice as well and must collect both 甲 and the odd room.
  long long blank = house("", "1", "甲");
  long long space = house(" ", "2", "乙");
  long long named = house("未分楼栋", "1", odd);
  long long b = house("B栋", " ", "丙");
  long long h = insert_row(*c, "households", {{"house_id", named}, {"household_no", odd}, {"head_name", "😀户主"}});
  c->commit();

  auto r = http().get("/api/buildings/tree", srv->admin_token());
  ASSERT_EQ(r.status, 200) << r.raw;
  auto room = [](long long id, const std::string& no, json households) {
    return json({{"house_id", id}, {"room_no", no}, {"address", "地址"}, {"households", std::move(households)}});
  };
  json expected = json::array({
      {{"building", "未分楼栋"},
       {"units", json::array({
                     {{"unit", "1"},
                      {"rooms", json::array({room(blank, "甲", json::array()),
                                             room(named, odd, json::array({{{"id", h}, {"household_no", odd},
                                                                            {"head_name", "😀户主"}}}))})}},
                     {{"unit", "2"}, {"rooms", json::array({room(space, "乙", json::array())})}},
                 })}},
      {{"building", "B栋"}, {"units", json::array({{{"unit", "未分单元"}, {"rooms", json::array({room(b, "丙", json::array())})}}})}},
  });
  EXPECT_EQ(r.body["items"], expected);
  // Parsing forgives spacing and escape style; comparing the raw bytes with a fresh dump does not.
  EXPECT_EQ(r.raw, r.body.dump());
}

}  // namespace
