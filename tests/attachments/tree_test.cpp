// The building tree through real HTTP on both databases.
#include <gtest/gtest.h>

#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso::test;

namespace {

class BuildingTree : public ServerTest {};
VELSO_BOTH_BACKENDS(BuildingTree);

TEST_P(BuildingTree, HousesByBuildingAndUnitWithTheirHouseholds) {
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
  long long b102 = house("A栋", "1单元", "102");
  long long b101 = house("A栋", "1单元", "101");
  long long bare = house("", "", "散户");
  long long a2 = house("A栋", "", "201");
  long long h2 = household(b101, "H2", "李四", true);  // in the recycle bin, still listed
  long long h1 = household(b101, "H1", "张三");
  long long h3 = household(bare, "H3", "王五");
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

}  // namespace
