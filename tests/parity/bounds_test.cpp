// Numbers past what their column holds (money, areas, counts, ids) are
// refused alike on both databases: 422 naming the field by its route, a row
// error by an import; what the column holds is stored as it was sent.
#include <gtest/gtest.h>

#include "api/core/auth.hpp"
#include "api/xlsx/writer.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/xlsx_fixture.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;

// The admin is given the clerk role and the unlock token as well, so that one table of cases can
// cover the ordinary routes and the portal routes.
class Bounds : public RolesTest {
 protected:
  // The administrator as a reimbursement clerk past the second password.
  std::string unlock_portal() {
    // The change is made on a separate connection and has to be committed before the server can
    // see it during the unlock.
    auto c = srv->connect();
    c->exec("UPDATE users SET is_reimburse_clerk=1, portal_pin_hash=%s WHERE username='admin'",
            {api::bcrypt_hash("1234")});
    c->commit();
    auto r = http().post("/api/portal/auth/unlock", {{"pin", "1234"}}, admin);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("unlock_token", "");
  }
  // The unlock header goes out with each request, also to routes outside the portal, so the loop
  // needs no special case.
  Reply send(const std::string& method, const std::string& path, const json& body, const std::string& unlock) {
    return http().send(
        method, path, body.dump(),
        {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}, {"X-Portal-Unlock", unlock}});
  }
  // A result that is not a number, such as MAX over an empty table, is reported with its SQL and
  // then becomes -1, so the test can go on.
  double number(const std::string& sql) {
    json v = scalar(sql);
    EXPECT_TRUE(v.is_number()) << sql << " gave " << v.dump();
    return v.is_number() ? v.get<double>() : -1;
  }
};
VELSO_BOTH_BACKENDS(Bounds);

TEST_P(Bounds, NumbersPastTheirColumnAreRefusedByEveryRoute) {
  // The household, resident and plot exist before the loop, so a refusal comes from the number and
  // not from a missing record.
  const long long hid = row("households", {{"household_no", "B-1"}, {"head_name", "张三"}});
  const long long rid = row("residents", {{"name", "张三"}, {"household_id", hid}});
  auto farm = upload(http(), "/api/farm/import", "村,组,户,耕地数量\n东村,1组,赵六,2\n", admin, "farm.csv");
  ASSERT_EQ(farm.status, 200) << farm.raw;
  const std::string plot = std::to_string(static_cast<long long>(number("SELECT id FROM farm_plots")));
  const std::string unlock = unlock_portal();
  const std::string land = "/api/households/" + std::to_string(hid) + "/land-area";
  const json benefit = {{"resident_id", rid}, {"benefit_type", "other"}};
  // The body is taken by value, so the shared benefit template stays unchanged between the cases.
  auto with = [](json body, const char* key, json v) {
    body[key] = std::move(v);
    return body;
  };
  // Money is judged after rounding to two decimals: 9999999999.994 becomes 9999999999.99 and fits,
  // while 9999999999.995 becomes 10000000000.00 and has one digit too many. Areas keep six
  // decimals, so 9999999999.999999 still passes. Whole numbers have their own limits: 3e9 lies
  // above 2147483647, the largest signed 32-bit value. The very large and negative values show
  // that both directions are checked.
  const struct {
    const char* method;
    std::string path;
    json body;
    const char* refusal;  // the field named in the 422, nullptr for a write that passes
  } cases[] = {
      {"POST", "/api/benefits", with(benefit, "amount", 9999999999.99), nullptr},
      {"POST", "/api/benefits", with(benefit, "amount", "9999999999.994"), nullptr},
      {"POST", "/api/benefits", with(benefit, "amount", -9999999999.99), nullptr},
      {"POST", "/api/benefits", with(benefit, "amount", 9999999999.995), "金额"},
      {"POST", "/api/benefits", with(benefit, "amount", 1e10), "金额"},
      {"POST", "/api/benefits", with(benefit, "amount", 1e300), "金额"},
      {"POST", "/api/benefits", with(benefit, "amount", -1e300), "金额"},
      {"POST", "/api/benefits", with(benefit, "year", 1e10), "年度"},
      {"PUT", land, {{"land_area", 9999999999.999999}}, nullptr},
      {"PUT", land, {{"land_area", 1e10}}, "户主耕地面积"},
      {"PUT", land, {{"land_area", -1e12}}, "户主耕地面积"},
      {"POST", "/api/households", {{"household_no", "B-2"}, {"land_area", "9999999999.999999"}}, nullptr},
      {"POST",
       "/api/households",
       {{"household_no", "B-3"}, {"is_dibao", true}, {"dibao_monthly_amount", 1e10}},
       "月保障金"},
      {"POST", "/api/households", {{"household_no", "B-4"}, {"house_id", 1e10}}, "房屋ID"},
      {"POST", "/api/dibao_households", {{"head_name", "李四"}, {"monthly_amount", 9999999999.995}}, "月保障金"},
      {"POST", "/api/dibao_households", {{"head_name", "李四"}, {"member_count", 3e9}}, "保障人数"},
      {"POST", "/api/disabled_persons", {{"name", "王五"}, {"nursing_amount", -1e300}}, "护理补贴"},
      {"POST",
       "/api/residents",
       {{"name", "钱七"}, {"is_disabled", true}, {"disability_living_amount", 1e11}},
       "生活补贴"},
      {"PUT", "/api/farm/plots/" + plot, {{"household", "赵六"}, {"land_area", 1e10}}, "耕地数量"},
      {"POST",
       "/api/farm/plots/" + plot + "/plantings",
       {{"planter_name", "赵六"}, {"area", 1}, {"late_rice", 1e300}},
       "晚稻"},
      {"POST",
       "/api/portal/ledger/records",
       {{"type", "income"}, {"amount", 9999999999.99}, {"record_date", "2026-01-05"}, {"note", "上限"}},
       nullptr},
      {"POST", "/api/portal/ledger/records", {{"type", "income"}, {"amount", 1e10}, {"note", "过大"}}, "金额"},
      {"POST", "/api/portal/ledger/records", {{"type", "expense"}, {"amount", -1e300}, {"note", "过小"}}, "金额"},
      {"POST", "/api/portal/reimburse/records", {{"occur_date", "2026-01-05"}, {"amount", 9999999999.995}}, "金额"},
      {"POST", "/api/notices", {{"title", "通知"}, {"status", 1000}}, "状态"},
  };
  for (const auto& c : cases) {
    const Reply r = send(c.method, c.path, c.body, unlock);
    const std::string what = std::string(c.method) + " " + c.path + " " + c.body.dump();
    // Writes that pass are checked for their status here and for their stored values after the
    // loop.
    if (!c.refusal) {
      EXPECT_EQ(r.status, 200) << what << " " << r.raw;
      continue;
    }
    // Fatal on purpose: the lines below read inside the detail list, which has this shape only in
    // a 422.
    ASSERT_EQ(r.status, 422) << what << " " << r.raw;
    // One entry means that the rest of the body was accepted and the number is the single
    // complaint.
    ASSERT_EQ(r.body["detail"].size(), 1u) << r.raw;
    EXPECT_EQ(r.body["detail"][0]["type"], "value_error") << what;
    EXPECT_EQ(r.body["detail"][0]["msg"], std::string("Value error, ") + c.refusal + "超出范围") << what;
  }
  // What passed is stored as sent, at the edge of the column.
  EXPECT_EQ(number("SELECT MAX(amount) FROM resident_benefits"), 9999999999.99);
  EXPECT_EQ(number("SELECT MIN(amount) FROM resident_benefits"), -9999999999.99);
  // Two rows, because the text "9999999999.994" was rounded to the same value as the number sent
  // before it.
  EXPECT_EQ(number("SELECT COUNT(*) FROM resident_benefits WHERE amount = 9999999999.99"), 2);
  EXPECT_EQ(number("SELECT land_area FROM households WHERE id=" + std::to_string(hid)), 9999999999.999999);
  EXPECT_EQ(number("SELECT amount FROM ledger_records"), 9999999999.99);
  // Still the 2 from the CSV, so the refused PUT left the plot alone.
  EXPECT_EQ(number("SELECT land_area FROM farm_plots"), 2);
  // B-1 from the setup and B-2 from the loop; the refused B-3 and B-4 left no row behind.
  EXPECT_EQ(number("SELECT COUNT(*) FROM households"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM dibao_households"), 0);
}

// An import row with an area or amount past its column is that row's error;
// a replace holding such a row writes nothing.
TEST_P(Bounds, ImportRowsPastTheirColumnAreRowErrors) {
  // The plain import handles its rows one by one: I-1 with the largest area is created, although
  // I-2 after it fails.
  xlsx::Workbook plain;
  auto& sheet = plain.add_sheet("导入模板");
  sheet.write_row(0, {std::string("户号"), std::string("户主"), std::string("户主耕地面积")});
  sheet.write_row(1, {std::string("I-1"), std::string("甲"), std::string("9999999999.999999")});
  sheet.write_row(2, {std::string("I-2"), std::string("乙"), std::string("10000000000")});
  auto r = upload(http(), "/api/import/households", plain.bytes(), admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["created"], 1);
  // The number counts sheet rows from 1 with the heading included, so write_row(2) is reported as
  // row 3.
  EXPECT_EQ(r.body["errors"], json({"第3行失败：户主耕地面积超出范围：10000000000"}));

  xlsx::Workbook compare;
  auto& rows = compare.add_sheet("对比导入");
  rows.write_row(0, {std::string("户主"), std::string("月保障金")});
  rows.write_row(1, {std::string("丙"), std::string("9999999999.99")});
  rows.write_row(2, {std::string("丁"), std::string("9999999999.995")});
  // The replace is all or nothing: 丙 has a valid amount, yet is not stored, because 丁 rounds up to
  // 10000000000.00. Here the count starts below the heading, so 丁 in write_row(2) is row 2.
  r = upload(http(), "/api/import/replace/dibao_households", compare.bytes(), admin);
  ASSERT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body["detail"], "以下 1 行无法导入，未做任何更改：\n第2行：月保障金超出范围");
  EXPECT_EQ(number("SELECT COUNT(*) FROM dibao_households"), 0);

  // The farm import refuses the file with 400 and names the household instead of a row number.
  r = upload(http(), "/api/farm/import", "村,组,户,耕地数量\n东村,1组,戊,10000000000\n", admin, "farm.csv");
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body["detail"], "户「戊」耕地数量超出范围");
}
