// The farm suites' fixture: a server with the three roles whose farm tables
// exist, rows inserted directly, and short calls of the farm routes.
#pragma once
#include <string>

#include "tests/support/fixtures.hpp"
#include "tests/support/xlsx_fixture.hpp"

namespace velso::test {

class FarmTest : public RolesTest {
 protected:
  void SetUp() override {
    RolesTest::SetUp();
    if (!srv) return;
    ASSERT_EQ(call("GET", "/api/farm/filters", nullptr, admin).status, 200);  // makes the tables
  }
  long long plot(const std::string& village, const std::string& group, const std::string& household, double land,
                 const std::string& id_card = "") {
    return row("farm_plots",
               {{"village", village}, {"group_name", group}, {"household", household}, {"land_area", land}, {"id_card", id_card}});
  }
  long long planting(long long plot_id, const std::string& name, double area, const json& crops = json::object()) {
    json values = {{"plot_id", plot_id}, {"planter_name", name}, {"area", area}};
    for (const auto& [k, v] : crops.items()) values[k] = v;
    return row("farm_plantings", values);
  }
  // A call expected to succeed; its body.
  json ok(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = call(method, path, body, staff);
    EXPECT_EQ(r.status, 200) << method << " " << path << " " << r.raw;
    return r.body;
  }
  // A call expected to fail with 400; its detail.
  std::string refused(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = call(method, path, body, staff);
    EXPECT_EQ(r.status, 400) << method << " " << path << " " << r.raw;
    return r.body.is_object() && r.body["detail"].is_string() ? r.body["detail"].get<std::string>() : r.raw;
  }
  // Every plot and planting as text, to show that a refusal changed nothing.
  std::string tables() {
    return srv->query("SELECT id, village, group_name, household, id_card, land_area FROM farm_plots ORDER BY id").dump() +
           srv->query("SELECT id, plot_id, planter_name, area, early_rice, middle_rice, late_rice, ratoon_rice, remark "
                      "FROM farm_plantings ORDER BY id")
               .dump();
  }
  long long count(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table).get<long long>(); }
  Reply import(const std::string& data, const std::string& name) {
    Client own(srv->port());  // a large body can outlast the server's keep-alive wait
    return upload(own, "/api/farm/import", data, staff, name);
  }
};

}  // namespace velso::test
