// The same values and keys written to SQLite and to MariaDB read back the
// same: money and areas rounded in decimal wherever they are taken, keys
// compared byte for byte, keyword searches folding letter case alike; and
// an office database made from the older schema file converted at start.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "api/schema/schema.hpp"
#include "api/xlsx/writer.hpp"
#include "util/text.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/xlsx_fixture.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;


class BothAlike : public RolesTest {
 protected:
  double number(const std::string& sql, const db::Args& args = {}) {
    json v = scalar(sql, args);
    EXPECT_TRUE(v.is_number()) << sql << " gave " << v.dump();
    return v.is_number() ? v.get<double>() : -1;
  }
};
VELSO_BOTH_BACKENDS(BothAlike);

// Every place that takes an amount or an area: the typed value (a number, or
// a text read as one) and the value stored and served.
TEST_P(BothAlike, AmountsAndAreasAreStoredRoundedInDecimal) {
  const long long hid = ok("POST", "/api/households",
                           {{"household_no", "V-1"}, {"head_name", "张三"}, {"land_area", 0.33333333},
                            {"is_dibao", true}, {"dibao_monthly_amount", 10.005}, {"is_tekun", true},
                            {"tekun_monthly_amount", "2.675"}})["id"];
  const long long rid = ok("POST", "/api/residents",
                           {{"name", "李四"}, {"household_id", hid}, {"is_disabled", true},
                            {"disability_level", "一级"}, {"disability_nursing_amount", 1.005},
                            {"disability_living_amount", "0.125"}})["id"];
  const long long house = ok("POST", "/api/houses", {{"building", "1栋"}, {"lat", "28.12345675"}})["id"];
  const long long other = ok("POST", "/api/households", {{"household_no", "V-3"}, {"head_name", "王五"}})["id"];
  ok("POST", "/api/dibao_households", {{"household_id", other}, {"head_name", "王五"}, {"monthly_amount", "99.995"}});
  ok("POST", "/api/benefits", {{"resident_id", rid}, {"benefit_type", "other"}, {"amount", 0.015}});

  // The farm plot comes from an import: a text cell of 1/3 mu.
  auto farm = upload(http(), "/api/farm/import", "村,组,户,耕地数量\n东村,1组,赵六,0.33333333\n", admin, "farm.csv");
  ASSERT_EQ(farm.status, 200) << farm.raw;
  const long long plot = number("SELECT id FROM farm_plots");
  ok("POST", "/api/farm/plots/" + std::to_string(plot) + "/plantings",
     {{"planter_name", "赵六"}, {"area", 0.1111115}, {"early_rice", "0.1111114"}});

  xlsx::Workbook book;
  auto& sheet = book.add_sheet("导入模板");
  sheet.write_row(0, {std::string("户号"), std::string("户主"), std::string("户主耕地面积")});
  sheet.write_row(1, {std::string("V-2"), std::string("钱七"), std::string("2.0000005")});
  ASSERT_EQ(upload(http(), "/api/import/households", book.bytes(), admin).status, 200);

  const struct {
    const char* what;
    std::string sql;
    double stored;
  } cases[] = {
      {"household land", "SELECT land_area FROM households WHERE household_no='V-1'", 0.333333},
      {"subsistence block", "SELECT monthly_amount FROM dibao_households WHERE household_id=" + std::to_string(hid), 10.01},
      {"extreme-poverty block", "SELECT monthly_amount FROM tekun_households", 2.68},
      {"register row", "SELECT monthly_amount FROM dibao_households WHERE head_name='王五'", 100},
      {"disability nursing", "SELECT nursing_amount FROM disabled_persons", 1.01},
      {"disability living", "SELECT living_amount FROM disabled_persons", 0.13},
      {"nursing benefit", "SELECT amount FROM resident_benefits WHERE benefit_type='disabled_nursing'", 1.01},
      {"benefit", "SELECT amount FROM resident_benefits WHERE benefit_type='other'", 0.02},
      {"house latitude", "SELECT lat FROM houses WHERE id=" + std::to_string(house), 28.1234568},
      {"farm plot", "SELECT land_area FROM farm_plots", 0.333333},
      {"planting", "SELECT area FROM farm_plantings", 0.111112},
      {"planting crop", "SELECT early_rice FROM farm_plantings", 0.111111},
      {"imported household", "SELECT land_area FROM households WHERE household_no='V-2'", 2.000001},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.sql), c.stored) << c.what;

  // Served as stored, and the single-field route rounds as the form does.
  json dossier = ok("GET", "/api/households/" + std::to_string(hid) + "/dossier");
  EXPECT_EQ(dossier["household"]["land_area"], 0.333333);
  EXPECT_EQ(dossier["dibao"]["monthly_amount"], 10.01);
  EXPECT_EQ(ok("PUT", "/api/households/" + std::to_string(hid) + "/land-area", {{"land_area", 10.0000005}})["land_area"],
            10.000001);
  EXPECT_EQ(number("SELECT land_area FROM households WHERE id=%s", {hid}), 10.000001);
}

// Household numbers, ID-card numbers, user names and doorplates: letter case
// and trailing blanks count, in the writes, the duplicate checks and the order.
TEST_P(BothAlike, KeysCompareByteForByte) {
  ok("POST", "/api/households", {{"household_no", "dx-001"}, {"head_name", "甲"}});
  ok("POST", "/api/households", {{"household_no", "DX-001"}, {"head_name", "乙"}});
  Reply again = call("POST", "/api/households", {{"household_no", "DX-001"}, {"head_name", "丙"}}, admin);
  EXPECT_EQ(again.status, 400);
  // A number stored with a trailing blank (an older import) is the same number.
  row("households", {{"household_no", "DX-002 "}, {"head_name", "丁"}});
  EXPECT_EQ(call("POST", "/api/households", {{"household_no", "DX-002"}, {"head_name", "戊"}}, admin).status, 400);
  ok("POST", "/api/households", {{"household_no", "DX-003"}, {"head_name", "戊"}});
  std::vector<std::string> numbers;
  const json households = ok("GET", "/api/households?page_size=50");
  for (const auto& h : households["items"]) numbers.push_back(h["household_no"]);
  EXPECT_EQ(numbers, (std::vector<std::string>{"DX-001", "DX-002 ", "DX-003", "dx-001"}));

  row("residents", {{"name", "旧号"}, {"id_card", "43010219900101123x"}});
  row("residents", {{"name", "旧号二"}, {"id_card", "430102199001011244 "}});
  const struct {
    std::string path;
    bool exists;
  } checks[] = {
      {"/api/check/household_no?household_no=dx-001", true},
      {"/api/check/household_no?household_no=Dx-001", false},
      {"/api/check/household_no?household_no=DX-002", true},
      {"/api/check/household_no?household_no=DX-00", false},
      {"/api/check/id_card?id_card=43010219900101123X", true},
      {"/api/check/id_card?id_card=430102199001011244", true},
      {"/api/check/id_card?id_card=43010219900101124", false},
  };
  for (const auto& c : checks) EXPECT_EQ(ok("GET", c.path)["exists"], c.exists) << c.path;

  ok("POST", "/api/users", {{"username", "clerk"}, {"password", "clerk-pass"}, {"role", "staff"}});
  ok("POST", "/api/users", {{"username", "Clerk"}, {"password", "Clerk-pass"}, {"role", "viewer"}});
  EXPECT_EQ(http().post("/api/login", {{"username", "CLERK"}, {"password", "clerk-pass"}}).status, 400);
  EXPECT_EQ(srv->login("Clerk", "Clerk-pass").empty(), false);

  // Doorplates of houses without a household are served as stored, in byte order.
  row("houses", {{"building", "Z"}, {"room_no", "a-1"}});
  row("houses", {{"building", "Z"}, {"room_no", "B-1"}});
  std::vector<std::string> plates;
  const json map = ok("GET", "/api/houses/map");
  for (const auto& h : map["items"]) plates.push_back(h["room_no"]);
  EXPECT_EQ(plates, (std::vector<std::string>{"B-1", "a-1"}));
}

// A keyword finds letters of either case, full-width ones too, and every
// other character only as itself.
TEST_P(BothAlike, KeywordsFoldLetterCaseOnly) {
  const struct {
    const char* stored;
    const char* keyword;
    bool found;
  } cases[] = {
      {"Ａｂｃ村", "ａｂｃ", true}, {"ａｂｃ村", "ＡＢＣ", true}, {"ABC村", "abc", true},  {"Ｘ栋", "ｘ", true},
      {"Ωμέγα", "ΩΜΈΓΑ", true},     {"abc村", "ａｂｃ", false},  {"𠀀村", "𡒄", false},  {"é村", "e", false},
      {"100%纯", "0%纯", true},      {"10_1", "0_", true},        {"1001", "0_", false}, {"a!b", "A!", true},
  };
  for (const auto& c : cases) {
    const long long id = row("households", {{"household_no", c.stored}, {"head_name", c.stored}});
    const long long rid = row("residents", {{"name", c.stored}, {"household_id", id}});
    auto found = [&](const std::string& path, long long want) {
      const json page = ok("GET", path + "&q=" + text::percent_encode(c.keyword));
      for (const auto& it : page["items"])
        if (it["id"] == want) return true;
      return false;
    };
    EXPECT_EQ(found("/api/households?page_size=100", id), c.found) << c.stored << " / " << c.keyword;
    EXPECT_EQ(found("/api/residents?page_size=100", rid), c.found) << c.stored << " / " << c.keyword;
    srv->exec("DELETE FROM residents WHERE id=%s", {rid});
    srv->exec("DELETE FROM households WHERE id=%s", {id});
  }
  // The letter X of an ID-card number, for a user who sees numbers plainly.
  row("residents", {{"name", "号"}, {"id_card", "43010219900101123X"}});
  EXPECT_EQ(ok("GET", "/api/residents?q=123x")["total"], 1);
}

// An office database made from the schema file before key columns were
// exact: the first start converts them, rows and comments kept.
class OlderDatabase : public ServerTest {};
INSTANTIATE_TEST_SUITE_P(Db, OlderDatabase, ::testing::Values(Backend::mysql), backend_name);

TEST_P(OlderDatabase, KeyColumnsBecomeExactAtStart) {
  std::ifstream in(schema::find_schema_file());
  std::stringstream text;
  text << in.rdbuf();
  const std::string older = std::regex_replace(text.str(), std::regex(R"( /\*M!100202 COLLATE utf8mb4_nopad_bin \*/)"), "");
  ASSERT_NE(older, text.str());
  {
    auto c = srv->connect();
    for (const auto& t : c->query("SELECT TABLE_NAME AS t FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE()"))
      c->exec("DROP TABLE `" + db::text_of(t, "t") + "`");
    schema::apply_schema_mysql(*c, older);
    c->commit();
  }
  srv->exec("INSERT INTO households (household_no, head_name) VALUES ('dx-001', '甲')");
  // Equal to their trimmed, upper-cased form under the older collation.
  srv->exec("INSERT INTO households (household_no, head_name) VALUES ('b2 ', '乙')");
  srv->exec("INSERT INTO residents (name, id_card) VALUES ('丙', '43010119900101123x')");
  srv->exec("INSERT INTO village_groups (name) VALUES ('3组 ')");
  srv->add_user("clerk", "clerk-pass", "staff");
  auto collations = [&] {
    json by_column = json::object();
    for (const auto& r : srv->query("SELECT TABLE_NAME AS t, COLUMN_NAME AS c, COLLATION_NAME AS k, COLUMN_COMMENT AS "
                                    "note FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND COLUMN_NAME "
                                    "IN ('household_no','id_card','room_no','username')"))
      by_column[r["t"].get<std::string>() + "." + r["c"].get<std::string>()] = r;
    return by_column;
  };
  json before = collations();
  ASSERT_EQ(before.size(), 12u);
  for (const auto& c : before) EXPECT_EQ(c["k"], "utf8mb4_general_ci") << c["t"];

  srv->restart();
  json after = collations();
  EXPECT_GE(after.size(), 12u);  // with the tables modules make at registration
  for (const auto& c : after) EXPECT_EQ(c["k"], "utf8mb4_nopad_bin") << c["t"];
  for (const char* col : {"houses.building", "houses.unit", "grid_buildings.building", "village_groups.name",
                          "attachments.category"}) {
    const std::string table = std::string(col).substr(0, std::string(col).find('.'));
    const std::string column = std::string(col).substr(table.size() + 1);
    EXPECT_EQ(srv->query("SELECT COLLATION_NAME AS k FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
                         "AND TABLE_NAME=%s AND COLUMN_NAME=%s",
                         {table, column})[0]["k"],
              "utf8mb4_nopad_bin")
        << col;
  }
  EXPECT_EQ(after["households.household_no"]["note"], "户号");
  EXPECT_EQ(srv->query("SELECT household_no FROM households WHERE household_no='DX-001'").size(), 0u);
  EXPECT_EQ(srv->query("SELECT household_no FROM households WHERE household_no='dx-001'").size(), 1u);

  // What was refused before the start is refused after it.
  EXPECT_EQ(srv->query("SELECT name FROM village_groups WHERE name='3组'").size(), 1u);
  const std::string token = srv->login("clerk", "clerk-pass");
  EXPECT_EQ(http().post("/api/households", {{"household_no", "b2"}, {"head_name", "丁"}}, token).status, 400);
  EXPECT_EQ(http().post("/api/residents", {{"name", "戊"}, {"id_card", "43010119900101123X"}}, token).status, 400);
}
