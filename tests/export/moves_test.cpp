// An office moved by its own spreadsheets, through real HTTP on both
// databases: every kind exported, then imported in the program's order into
// an empty database by the plain imports and by compare and replace, and a
// full refresh in one database; rows and links compared one by one.
#include <gtest/gtest.h>

#include <fstream>

#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/xlsx_fixture.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;

namespace {

// Every row of the village and every link, by the keys that survive a move.
const char* const kSnapshot[] = {
    "SELECT building, unit, room_no, address, remark, lat, lng FROM houses ORDER BY building, address, room_no",
    "SELECT h.household_no, h.head_name, g.name AS g, ho.building, ho.unit, ho.room_no, ho.address AS house, "
    "h.land_area, h.is_vacant, "
    "h.is_separated, h.actual_address FROM households h LEFT JOIN village_groups g ON g.id=h.group_id "
    "LEFT JOIN houses ho ON ho.id=h.house_id WHERE h.deleted_at IS NULL ORDER BY h.household_no",
    "SELECT r.name, r.id_card, r.relation, r.phone, r.birth_date, r.life_status, h.household_no, "
    "lh.household_no AS last_household FROM residents r LEFT JOIN households h ON h.id=r.household_id "
    "LEFT JOIN households lh ON lh.id=r.last_household_id WHERE r.deleted_at IS NULL ORDER BY r.name, r.id_card",
    "SELECT v.name, v.id_card, v.service_status, r.id_card AS resident FROM veterans v "
    "LEFT JOIN residents r ON r.id=v.resident_id ORDER BY v.id_card",
    "SELECT p.name, p.id_card, p.party_status, p.party_branch, r.id_card AS resident FROM party_members p "
    "LEFT JOIN residents r ON r.id=p.resident_id ORDER BY p.id_card",
    "SELECT d.name, d.id_card, d.disability_level, d.certificate_no, d.nursing_amount, r.id_card AS resident "
    "FROM disabled_persons d LEFT JOIN residents r ON r.id=d.resident_id ORDER BY d.id_card",
    "SELECT d.head_name, d.id_card, d.monthly_amount, d.start_date, h.household_no FROM dibao_households d "
    "LEFT JOIN households h ON h.id=d.household_id ORDER BY d.id_card",
    "SELECT t.head_name, t.id_card, t.support_type, h.household_no FROM tekun_households t "
    "LEFT JOIN households h ON h.id=t.household_id ORDER BY t.id_card",
    "SELECT c.head_name, c.id_card, c.card_no, c.bank_account, c.status, h.household_no, r.id_card AS resident "
    "FROM head_onecards c LEFT JOIN households h ON h.id=c.household_id LEFT JOIN residents r ON r.id=c.resident_id "
    "ORDER BY c.id_card, c.card_no",
    "SELECT p.village, p.group_name, p.household, p.id_card, p.land_area, f.planter_name, f.area, f.late_rice "
    "FROM farm_plots p LEFT JOIN farm_plantings f ON f.plot_id=p.id ORDER BY p.household, f.planter_name",
};

json snapshot(TestServer& s) {
  json out = json::array();
  for (const char* sql : kSnapshot) out.push_back(s.query(sql));
  return out;
}

// The registers and rosters after the three registry kinds, in the order of their dependence.
const char* const kRegisters[] = {"veterans", "party_members", "disabled_persons", "dibao_households",
                                  "tekun_households", "head_onecards"};

}  // namespace

class Moves : public RolesTest {
 protected:
  // A village whose ids run against the order its exports list it in, so
  // that in a new database an old id names another row: namesake heads in
  // one group (a third on another head's house), two houses of one
  // doorplate, two households in one house, a person without a household,
  // the dead, every register, one-cards (two without an ID-card number, one
  // of them a head's) and farm plots with plantings.
  void village() {
    row("village_groups", {{"id", 2}, {"name", "一组"}, {"code", "1"}});
    row("village_groups", {{"id", 1}, {"name", "二组"}, {"code", "2"}});
    const std::tuple<int, const char*, const char*, json, json> houses[] = {
        {1, "1栋", "村东1号", 28.1234567, 112.9}, {2, "1栋", "村东2号", nullptr, nullptr},
        {3, "2栋", "", nullptr, nullptr},          {4, "2栋", "村西1号", 27.5, 113.25},
        {5, "3栋", "村北", nullptr, nullptr}};
    for (const auto& [id, building, address, lat, lng] : houses)
      row("houses", {{"id", id}, {"building", building}, {"unit", "1单元"}, {"address", address}, {"lat", lat}, {"lng", lng}});
    // Two houses of one doorplate at different addresses.
    row("houses", {{"id", 6}, {"building", "4栋"}, {"unit", "1单元"}, {"room_no", "101"}, {"address", "村南1号"}});
    row("houses", {{"id", 7}, {"building", "4栋"}, {"unit", "1单元"}, {"room_no", "101"}, {"address", "村南2号"}});
    // id, number, group, head, house
    const std::tuple<int, const char*, int, const char*, int> households[] = {
        {1, "H06", 2, "张三", 4}, {2, "H05", 1, "李四", 2}, {3, "H04", 1, "王五", 2},
        {4, "H03", 2, "赵六", 3}, {5, "H02", 1, "孙七", 5}, {6, "H01", 2, "张三", 1}, {7, "H07", 2, "张三", 2},
        {8, "H08", 1, "吴九", 5}};
    for (const auto& [id, no, group, head, house] : households)
      row("households", {{"id", id}, {"household_no", no}, {"group_id", group}, {"head_name", head}, {"house_id", house},
                         {"land_area", 1.5}});
    // household, name, ID-card number, relation
    const std::tuple<json, const char*, const char*, const char*> people[] = {
        {6, "张三", "430101197001011232", "户主"}, {6, "张小", "", "之子"},
        {1, "张三", "430101198001011235", "户主"}, {2, "李四", "430101196001011231", "户主"},
        {2, "李妻", "430101196202021227", "配偶"}, {3, "王五", "430101195505050035", "户主"},
        {4, "赵六", "430101197107071236", "户主"}, {5, "孙七", "430101197208081238", "户主"},
        {nullptr, "周八", "430101198808081233", ""}, {8, "吴九", "", "户主"}};
    std::map<std::string, long long> by_card;
    for (const auto& [hid, name, card, relation] : people) {
      const std::string c = card;  // the birth date the number gives, as an import takes it
      const json birth = c.empty() ? json(nullptr) : json(c.substr(6, 4) + "-" + c.substr(10, 2) + "-" + c.substr(12, 2));
      by_card[card] = row("residents", {{"household_id", hid}, {"name", name}, {"id_card", card}, {"relation", relation},
                                        {"phone", "13800000000"}, {"gender", "男"}, {"birth_date", birth}});
    }
    // The dead, out of their households, keep the last one.
    row("residents", {{"name", "郑十"}, {"id_card", "430101194001011230"}, {"life_status", "去世"},
                      {"death_date", "2024-05-06"}, {"last_household_id", 3}, {"gender", "男"}, {"birth_date", "1940-01-01"},
                      {"phone", "13800000000"}, {"relation", "父亲"}});
    row("veterans", {{"resident_id", by_card["430101196001011231"]}, {"name", "李四"}, {"id_card", "430101196001011231"},
                     {"service_status", "退役军人"}});
    row("party_members", {{"resident_id", by_card["430101197107071236"]}, {"name", "赵六"},
                          {"id_card", "430101197107071236"}, {"party_status", "正式党员"}, {"party_branch", "第一支部"}});
    row("disabled_persons", {{"resident_id", by_card["430101197208081238"]}, {"name", "孙七"},
                             {"id_card", "430101197208081238"}, {"disability_level", "二级"},
                             {"certificate_no", "43010119720808123841"}, {"nursing_amount", 80}});
    row("dibao_households", {{"household_id", 2}, {"head_name", "李四"}, {"id_card", "430101196001011231"},
                             {"monthly_amount", 300.5}, {"start_date", "2024-01-01"}});
    row("tekun_households", {{"household_id", 4}, {"head_name", "赵六"}, {"id_card", "430101197107071236"},
                             {"support_type", "分散供养"}});
    row("head_onecards", {{"household_id", 6}, {"resident_id", by_card["430101197001011232"]}, {"head_name", "张三"},
                          {"id_card", "430101197001011232"}, {"card_no", "6217001234567890127"},
                          {"bank_account", "6217001234567890127"}});
    row("head_onecards", {{"household_id", 1}, {"resident_id", by_card["430101198001011235"]}, {"head_name", "张三"},
                          {"id_card", "430101198001011235"}, {"card_no", "6217001234567890135"},
                          {"bank_account", "6217001234567890135"}});
    row("head_onecards", {{"household_id", 3}, {"head_name", "王五"}, {"id_card", ""}, {"card_no", "6217001234567890143"},
                          {"bank_account", "6217001234567890143"}});
    // A head without an ID-card number keeps his card.
    row("head_onecards", {{"household_id", 8}, {"resident_id", by_card[""]}, {"head_name", "吴九"}, {"id_card", ""},
                          {"card_no", "6217001234567890150"}, {"bank_account", "6217001234567890150"}});
    ASSERT_EQ(call("GET", "/api/farm/filters", nullptr, admin).status, 200);  // makes the farm tables
    const long long plot = row("farm_plots", {{"village", "东村"}, {"group_name", "1组"}, {"household", "张三"},
                                              {"id_card", "430101197001011232"}, {"land_area", 3}});
    row("farm_plantings", {{"plot_id", plot}, {"planter_name", "张三"}, {"area", 1}});
    row("farm_plantings", {{"plot_id", plot}, {"planter_name", "李四"}, {"area", 1.5}, {"late_rice", 1.5}});
    row("farm_plots", {{"village", "东村"}, {"group_name", "2组"}, {"household", "李四"}, {"land_area", 2}});
  }

  // kind → the file of its export (the farm's under "farm").
  std::map<std::string, std::string> exports() {
    std::map<std::string, std::string> out;
    for (const char* kind : {"houses", "households", "veterans", "party_members", "disabled_persons",
                             "dibao_households", "tekun_households"})
      out[kind] = take("/api/export/" + std::string(kind));
    out["residents"] = take("/api/export/residents?life_status=%E5%85%A8%E9%83%A8");  // 全部
    out["head_onecards"] = take("/api/head-cards/export");
    out["farm"] = take("/api/farm/export?scope=all");
    return out;
  }
  std::string take(const std::string& path) {
    auto r = call("GET", path, nullptr, admin);
    EXPECT_EQ(r.status, 200) << path;
    return r.raw;
  }
  // A replacement by a file whose comparison lists no refused row.
  static void replace(TestServer& s, const std::string& token, const std::string& kind, const std::string& file) {
    Client own(s.port());
    auto compared = upload(own, "/api/import/compare/" + kind, file, token);
    ASSERT_EQ(compared.status, 200) << kind << compared.raw;
    EXPECT_EQ(compared.body["errors"], json::array()) << kind;
    auto r = upload(own, "/api/import/replace/" + kind, file, token);
    ASSERT_EQ(r.status, 200) << kind << r.raw;
  }
  static void plain(TestServer& s, const std::string& token, const std::string& path, const std::string& file) {
    Client own(s.port());
    auto r = upload(own, path, file, token, path == "/api/farm/import" ? "farm.xlsx" : "upload.xlsx");
    ASSERT_EQ(r.status, 200) << path << r.raw;
    if (r.body.contains("errors")) {
      EXPECT_EQ(r.body["errors"], json::array()) << path;
    }
  }
};
VELSO_BOTH_BACKENDS(Moves);

// Into an empty database: once by the plain imports of the registry's kinds,
// once by compare and replace of every kind; the registers, one-cards and
// farm plots after them as the office moves them. Nothing lands on another
// family; every position, planting and digit is kept.
TEST_P(Moves, IntoAnEmptyDatabaseEitherWay) {
  village();
  auto files = exports();
  const json before = snapshot(*srv);
  for (bool by_replace : {false, true}) {
    SCOPED_TRACE(by_replace ? "compare and replace" : "plain imports");
    TestServer fresh(GetParam());
    const std::string token = fresh.admin_token();
    for (const char* kind : {"houses", "households", "residents"}) {
      if (by_replace)
        replace(fresh, token, kind, files[kind]);
      else
        plain(fresh, token, std::string("/api/import/") + kind, files[kind]);
    }
    for (const char* kind : kRegisters) replace(fresh, token, kind, files[kind]);
    plain(fresh, token, "/api/farm/import", files["farm"]);
    const json after = snapshot(fresh);
    for (size_t i = 0; i < std::size(kSnapshot); ++i) EXPECT_EQ(after[i], before[i]) << kSnapshot[i];
  }
}

// A full refresh in one database, with the exports taken before: replacing
// the households, then the residents and the registers, brings every link
// back; each unchanged file then compares with no change.
TEST_P(Moves, FullRefreshInOneDatabase) {
  village();
  auto files = exports();
  const json before = snapshot(*srv);
  for (const char* kind : {"households", "residents"}) replace(*srv, admin, kind, files[kind]);
  for (const char* kind : kRegisters) replace(*srv, admin, kind, files[kind]);
  const json after = snapshot(*srv);
  for (size_t i = 0; i < std::size(kSnapshot); ++i) EXPECT_EQ(after[i], before[i]) << kSnapshot[i];
  files = exports();
  for (const char* kind : {"houses", "households", "residents", "veterans", "party_members", "disabled_persons",
                           "dibao_households", "tekun_households", "head_onecards"}) {
    auto r = upload(http(), std::string("/api/import/compare/") + kind, files[kind], admin);
    ASSERT_EQ(r.status, 200) << kind;
    EXPECT_EQ(r.body["unchanged"], r.body["file_rows"]) << kind << r.body["samples"].dump();
    EXPECT_EQ(r.body["warning"].get<std::string>().find("文件中没有的"), std::string::npos) << kind << r.body["warning"];
  }
}

// The exports saved again by another spreadsheet program after a clerk
// retyped an ID-card number and an account, which the program made numbers
// of: the comparison names the rows, the replacement deletes nothing, the
// plain import refuses the row. The exports' columns of digits are text.
TEST_P(Moves, RetypedNumbersRefusedBeforeAnythingIsDeleted) {
  village();
  auto files = exports();
  const json before = snapshot(*srv);
  const std::string dir = srv->database().dir;
  std::string residents;  // the residents file saved again
  // kind, the column retyped (the ID-card number, the account) and its label
  const std::tuple<std::string, std::string, std::string> retyped[] = {{"residents", "I", "身份证号"},
                                                                       {"head_onecards", "F", "银行账号"}};
  for (const auto& [kind, column, label] : retyped) {
    SCOPED_TRACE(kind);
    const std::string in = dir + "/" + kind + "-in.xlsx";
    std::ofstream(in, std::ios::binary) << files[kind];
    // The first data row (under the title and the headers) with a number there.
    auto saved = python_workbook("import sys, openpyxl\nwb = openpyxl.load_workbook('" + in + "')\nws = wb.active\n"
                                 "cell = next(c for c in ws['" + column + "'][2:] if c.value)\n"
                                 "assert cell.number_format == '@', cell.number_format\n"
                                 "cell.value = float(cell.value)\n"
                                 "wb.save(sys.argv[1])\n");
    if (!saved) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
    const std::string refusal = label + "被存成了数字，末几位已丢失，请把该列设为文本后重填";
    auto compared = upload(http(), "/api/import/compare/" + kind, *saved, admin);
    ASSERT_EQ(compared.status, 200) << compared.raw;
    ASSERT_EQ(compared.body["errors"].size(), 1u) << compared.raw;
    const std::string error = compared.body["errors"][0];
    EXPECT_TRUE(error.ends_with("行：" + refusal)) << error;
    auto r = upload(http(), "/api/import/replace/" + kind, *saved, admin);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body["detail"], "以下 1 行无法导入，未做任何更改：\n" + error);
    EXPECT_EQ(snapshot(*srv), before);
    if (kind == "residents") residents = *saved;
  }
  auto p = upload(http(), "/api/import/residents", residents, admin);
  ASSERT_EQ(p.status, 200);
  size_t cut = 0;
  for (const auto& e : p.body["errors"])
    cut += e.get<std::string>().ends_with("行失败：身份证号被存成了数字，末几位已丢失，请把该列设为文本后重填") ? 1 : 0;
  EXPECT_EQ(cut, 1u) << p.raw;
}

namespace {

// kind → the file of its export from any server, as the office takes them.
std::map<std::string, std::string> exports_of(TestServer& s, const std::string& token) {
  Client own(s.port());
  std::map<std::string, std::string> out;
  const std::pair<const char*, std::string> paths[] = {
      {"houses", "/api/export/houses"},
      {"households", "/api/export/households"},
      {"residents", "/api/export/residents?life_status=%E5%85%A8%E9%83%A8"},  // 全部
      {"head_onecards", "/api/head-cards/export"}};
  for (const auto& [kind, path] : paths) {
    auto r = own.get(path, token);
    EXPECT_EQ(r.status, 200) << path;
    out[kind] = r.raw;
  }
  return out;
}

// The houses, households, residents and one-cards of the snapshot.
json registry_snapshot(TestServer& s) {
  json out = json::array();
  for (size_t i : {0u, 1u, 2u, 8u}) out.push_back(s.query(kSnapshot[i]));
  return out;
}

}  // namespace

// There and back, through the other database where there is one, by the
// plain imports and by compare and replace: every household stays on the
// house of its building, unit, doorplate and address, although in each new
// database the houses' ids name other houses; the dead keep their last
// household and a head without an ID-card number his card.
TEST_P(Moves, ThereAndBackKeepsEveryHouseholdOnItsHouse) {
  village();
  const Backend other = GetParam() == Backend::sqlite && mysql_available() ? Backend::mysql : GetParam();
  for (bool by_replace : {false, true}) {
    SCOPED_TRACE(by_replace ? "compare and replace" : "plain imports");
    TestServer* from = srv.get();
    std::string token = admin;
    std::vector<std::unique_ptr<TestServer>> hops;
    for (Backend to : {other, GetParam()}) {
      auto files = exports_of(*from, token);
      const json before = registry_snapshot(*from);
      hops.push_back(std::make_unique<TestServer>(to));
      TestServer& fresh = *hops.back();
      const std::string fresh_token = fresh.admin_token();
      for (const char* kind : {"houses", "households", "residents"}) {
        if (by_replace)
          replace(fresh, fresh_token, kind, files[kind]);
        else
          plain(fresh, fresh_token, std::string("/api/import/") + kind, files[kind]);
      }
      replace(fresh, fresh_token, "head_onecards", files["head_onecards"]);
      const json after = registry_snapshot(fresh);
      for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
      from = &fresh;
      token = fresh_token;
    }
  }
}

// In one database the unchanged households and houses exports compare with
// no change and no loss; their replacements write the same rows back (the
// houses' replacement unlinks the households, as its warning says).
TEST_P(Moves, UnchangedHouseholdsAndHousesReplaceAsTheyAre) {
  village();
  auto files = exports();
  const json before = snapshot(*srv);
  for (const char* kind : {"households", "houses"}) {
    SCOPED_TRACE(kind);
    auto r = upload(http(), std::string("/api/import/compare/") + kind, files[kind], admin);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["changed"], 0) << r.body["samples"].dump();
    EXPECT_EQ(r.body["unchanged"], r.body["file_rows"]);
    EXPECT_EQ(r.body["errors"], json::array());
    EXPECT_EQ(r.body["warning"].get<std::string>().find("文件中没有的"), std::string::npos) << r.body["warning"];
    replace(*srv, admin, kind, files[kind]);
    const json after = snapshot(*srv);
    EXPECT_EQ(after[0], before[0]);
    if (std::string(kind) == "households") EXPECT_EQ(after[1], before[1]);
  }
  EXPECT_EQ(srv->query("SELECT COUNT(*) AS n FROM households WHERE house_id IS NOT NULL")[0]["n"], 0);
}

// A viewer's exports show masked numbers and say so; brought back by an
// administrator they are refused by compare, replace and the plain import,
// and nothing changes.
TEST_P(Moves, MaskedExportsAreRefused) {
  village();
  auto masked = exports_of(*srv, viewer);
  const json before = snapshot(*srv);
  const auto info = xlsx::read_book(masked["residents"]);
  const xlsx::Sheet* sheet = info.find("导出信息");
  ASSERT_NE(sheet, nullptr);
  bool says = false;
  for (size_t r = 0; r < sheet->rows.size(); ++r) says = says || sheet->text(r, 1).find("号码已遮挡") != std::string::npos;
  EXPECT_TRUE(says);
  const std::string refusal = "是遮挡后的号码，请用显示完整号码的导出文件";
  // kind, its rows holding a masked number (every resident has a phone; two cards of no number and no phone)
  const std::pair<const char*, int> kinds[] = {{"residents", 11}, {"head_onecards", 2}};
  for (const auto& [kind, refused] : kinds) {
    SCOPED_TRACE(kind);
    auto compared = upload(http(), std::string("/api/import/compare/") + kind, masked[kind], admin);
    ASSERT_EQ(compared.status, 200) << compared.raw;
    EXPECT_EQ(compared.body["error_count"], refused) << compared.raw;
    for (const auto& e : compared.body["errors"]) EXPECT_TRUE(e.get<std::string>().ends_with(refusal)) << e;
    auto r = upload(http(), std::string("/api/import/replace/") + kind, masked[kind], admin);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(snapshot(*srv), before);
  }
  auto p = upload(http(), "/api/import/residents", masked["residents"], admin);
  ASSERT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.body["created"], 0) << p.raw;
  EXPECT_EQ(p.body["skipped"], p.body["errors"].size());
  for (const auto& e : p.body["errors"]) EXPECT_TRUE(e.get<std::string>().ends_with(refusal)) << e;
  EXPECT_EQ(snapshot(*srv), before);
}

// Dates typed as text: what the plain import reads, compare and replace
// read alike; what it cannot read refuses the row in both, never stored empty.
TEST_P(Moves, MistypedDatesRefusedAlikeByBothImports) {
  // birth date cell, death date cell, the birth date stored ("" for a refusal)
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"1990-02-30", "", ""},          {"2023-02-29", "", ""},          {"19900203", "", ""},
      {"2026-13-01", "", ""},          {"1990年2月3日", "", "1990-02-03"}, {"1990.02.03", "", "1990-02-03"},
      {"1990/2/3", "2020-02-30", ""},  {"", "2020年2月3日", "null"},
  };
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("Sheet1");
  sheet.write_row(0, {std::string("姓名"), std::string("出生日期"), std::string("在世状态"), std::string("去世日期")});
  std::vector<std::string> compare_errors, plain_errors;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [birth, death, stored] = cases[i];
    const std::string name = "人" + std::to_string(i);
    sheet.write_row(i + 1, {name, std::string(birth), std::string(*death ? "去世" : "在世"), std::string(death)});
    if (*stored) continue;
    const std::string why = *death ? std::string("去世日期无法识别：") + death : std::string("出生日期无法识别：") + birth;
    compare_errors.push_back("第" + std::to_string(i + 1) + "行：" + why);
    plain_errors.push_back("第" + std::to_string(i + 2) + "行失败：" + why);
  }
  const std::string file = book.bytes();
  auto compared = upload(http(), "/api/import/compare/residents", file, admin);
  ASSERT_EQ(compared.status, 200) << compared.raw;
  EXPECT_EQ(compared.body["errors"], json(compare_errors));
  auto r = upload(http(), "/api/import/replace/residents", file, admin);
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(srv->query("SELECT COUNT(*) AS n FROM residents")[0]["n"], 0);
  auto p = upload(http(), "/api/import/residents", file, admin);
  ASSERT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.body["errors"], json(plain_errors));
  json stored = json::object();
  for (size_t i = 0; i < std::size(cases); ++i)
    if (*std::get<2>(cases[i])) stored["人" + std::to_string(i)] = std::string(std::get<2>(cases[i])) == "null" ? json(nullptr) : json(std::get<2>(cases[i]));
  json got = json::object();
  for (const auto& row : srv->query("SELECT name, birth_date FROM residents")) got[row["name"].get<std::string>()] = row["birth_date"];
  EXPECT_EQ(got, stored);
  // The good rows alone replace alike.
  xlsx::Workbook good;
  auto& g = good.add_sheet("Sheet1");
  g.write_row(0, {std::string("姓名"), std::string("出生日期"), std::string("在世状态"), std::string("去世日期")});
  g.write_row(1, {std::string("甲"), std::string("1990年2月3日"), std::string("去世"), std::string("2020.02.03")});
  ASSERT_EQ(upload(http(), "/api/import/replace/residents", good.bytes(), admin).status, 200);
  EXPECT_EQ(srv->query("SELECT name, birth_date, death_date FROM residents"),
            json::parse(R"([{"name":"甲","birth_date":"1990-02-03","death_date":"2020-02-03"}])"));
}

// One ID-card number, or one household number, in two rows of a file: the
// comparison names both rows, the replacement deletes nothing, the plain
// import refuses the later row and names the earlier.
TEST_P(Moves, OneNumberTwiceInAFile) {
  village();
  const json before = snapshot(*srv);
  // kind, headers, the rows, the comparison's error, the plain import's
  const std::tuple<const char*, std::vector<std::string>, std::vector<std::vector<std::string>>, const char*, const char*>
      cases[] = {
          {"residents",
           {"姓名", "身份证号", "户号"},
           {{"甲", "330106196105052630", "H01"}, {"乙", "430101198808081233", "H01"}, {"丙", "330106196105052630", "H02"}},
           "第3行：身份证号 330106196105052630 与第1行重复",
           "第4行身份证重复：330106196105052630（与第2行相同）"},
          {"households",
           {"户号", "户主", "村民小组"},
           {{"N1", "甲", "一组"}, {"N2", "乙", "一组"}, {"N1", "丙", "二组"}},
           "第3行：户号 N1 与第1行重复",
           "第4行户号重复：N1（与第2行相同）"},
      };
  for (const auto& [kind, headers, rows, compare_error, plain_error] : cases) {
    SCOPED_TRACE(kind);
    xlsx::Workbook book;
    auto& sheet = book.add_sheet("Sheet1");
    std::vector<xlsx::Value> head(headers.begin(), headers.end());
    sheet.write_row(0, head);
    for (size_t i = 0; i < rows.size(); ++i) sheet.write_row(i + 1, std::vector<xlsx::Value>(rows[i].begin(), rows[i].end()));
    const std::string file = book.bytes();
    auto compared = upload(http(), std::string("/api/import/compare/") + kind, file, admin);
    ASSERT_EQ(compared.status, 200) << compared.raw;
    EXPECT_EQ(compared.body["errors"], json({compare_error}));
    auto r = upload(http(), std::string("/api/import/replace/") + kind, file, admin);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(snapshot(*srv), before);
    // Into an empty database the plain import writes the first row of the number only.
    TestServer fresh(GetParam());
    Client own(fresh.port());
    auto p = upload(own, std::string("/api/import/") + kind, file, fresh.admin_token());
    ASSERT_EQ(p.status, 200) << p.raw;
    EXPECT_EQ(p.body["created"], 2);
    EXPECT_EQ(p.body["errors"], json({plain_error}));
  }
}

// A households row whose key names no house, or two houses of one key:
// the comparison lists it, the replacement refuses the file, the plain
// import writes it without a house and says so.
TEST_P(Moves, AHouseThatCannotBeToldIsRefused) {
  for (int i = 0; i < 2; ++i) row("houses", {{"building", "5栋"}, {"unit", "1单元"}, {"address", "村中"}});
  const long long house = row("houses", {{"building", "6栋"}, {"unit", "2单元"}, {"room_no", "201"}, {"address", "村口"}});
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("Sheet1");
  sheet.write_row(0, {std::string("户号"), std::string("户主"), std::string("房屋ID"), std::string("楼栋"),
                      std::string("单元"), std::string("门牌"), std::string("房屋地址(房屋)")});
  // number, the 房屋ID cell, the key; the house stored (0 for none)
  const std::tuple<const char*, std::string, std::vector<std::string>, long long> rows[] = {
      {"K1", "", {"5栋", "1单元", "", "村中"}, 0},
      {"K2", "999", {"7栋", "1单元", "", "无此处"}, 0},
      {"K3", "1", {"6栋", "2单元", "201", "村口"}, house},  // the id names another house: the key decides
      {"K4", "", {"", "", "", ""}, 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& [no, id, key, stored] = rows[i];
    std::vector<xlsx::Value> cells = {std::string(no), std::string("户主") + no, id};
    for (const auto& k : key) cells.emplace_back(k);
    sheet.write_row(i + 1, cells);
  }
  const std::string file = book.bytes();
  const std::vector<std::string> why = {"房屋（5栋/1单元//村中）有 2 处，无法确定是哪一处", "房屋（7栋/1单元//无此处）不存在"};
  auto compared = upload(http(), "/api/import/compare/households", file, admin);
  ASSERT_EQ(compared.status, 200) << compared.raw;
  EXPECT_EQ(compared.body["errors"], json({"第1行：" + why[0], "第2行：" + why[1]}));
  EXPECT_EQ(upload(http(), "/api/import/replace/households", file, admin).status, 400);
  EXPECT_EQ(srv->query("SELECT COUNT(*) AS n FROM households")[0]["n"], 0);
  auto p = upload(http(), "/api/import/households", file, admin);
  ASSERT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.body["created"], 4);
  EXPECT_EQ(p.body["errors"], json({"第2行" + why[0] + "，未挂房屋", "第3行" + why[1] + "，未挂房屋"}));
  for (const auto& [no, id, key, stored] : rows)
    EXPECT_EQ(srv->query("SELECT house_id FROM households WHERE household_no=%s", {no})[0]["house_id"],
              stored ? json(stored) : json(nullptr))
        << no;
}

// A replacement of the one-card roster keeps the link of a card whose
// resident is in the recycle bin.
TEST_P(Moves, ACardKeepsItsResidentInTheRecycleBin) {
  village();
  const json binned = srv->query("SELECT id FROM residents WHERE id_card='430101198001011235'")[0]["id"];
  srv->exec("UPDATE residents SET deleted_at='2026-01-01 00:00:00' WHERE id=%s", {binned});
  const std::string file = take("/api/head-cards/export");
  auto compared = upload(http(), "/api/import/compare/head_onecards", file, admin);
  ASSERT_EQ(compared.status, 200) << compared.raw;
  EXPECT_EQ(compared.body["unchanged"], compared.body["file_rows"]) << compared.raw;
  replace(*srv, admin, "head_onecards", file);
  EXPECT_EQ(srv->query("SELECT resident_id FROM head_onecards WHERE id_card='430101198001011235'")[0]["resident_id"],
            binned);
}
