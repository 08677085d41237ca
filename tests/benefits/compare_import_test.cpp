// Compare-then-replace import through real HTTP on both databases.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/xlsx_fixture.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;

namespace {

using Rows = std::vector<std::vector<xlsx::Value>>;

// A workbook whose sheet holds the rows; an optional help sheet first.
std::string book_of(const Rows& rows, const std::string& sheet = "对比导入", bool help_first = false) {
  xlsx::Workbook b;
  // Puts another sheet in front of the data, so a reader that simply took the first sheet would
  // find no table.
  if (help_first) b.add_sheet("填写说明").write(0, 0, std::string("说明"));
  auto& s = b.add_sheet(sheet);
  for (size_t r = 0; r < rows.size(); ++r) s.write_row(r, rows[r]);
  return b.bytes();
}

// Makes a text cell. Numeric cells are written as doubles in the tables below, so one can see
// which cells the import meets as numbers and which as text.
xlsx::Value t(const char* s) { return std::string(s); }

}  // namespace

// Builds a small village, uploads workbooks to the compare and replace routes and reads the tables
// afterwards. Both routes take the same file; comparing only reports what replacing would do, and
// several tests hold one against the other.
class CompareImport : public RolesTest {
 protected:
  CompareImport() : RolesTest("2026-03-10 09:00:00") {}
  json rows(const std::string& sql, const db::Args& args = {}) { return srv->query(sql, args); }
  // Has no filter, so soft-deleted rows count too.
  long long count(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table).get<long long>(); }
  Reply compare(const std::string& kind, const std::string& bytes) {
    return upload(http(), "/api/import/compare/" + kind, bytes, admin);
  }
  Reply replace(const std::string& kind, const std::string& bytes) {
    return upload(http(), "/api/import/replace/" + kind, bytes, admin);
  }

  // Group 一组, house 1栋, household H1 of that group and house with 张三 (head),
  // 李四 and a soft-deleted member; 张三 a veteran; H1 a subsistence and a
  // one-card household; farm rows of 2023 and 2024; benefits back-filled.
  long long g1 = 0, house = 0, h1 = 0, zhang = 0, li = 0;
  // Returns nothing because ASSERT_EQ needs a void function, so the new ids go into the fields
  // above. They hold good for the current database only: a test that calls SetUp again must call
  // this again as well.
  void village() {
    g1 = row("village_groups", {{"name", "一组"}, {"code", "1"}});
    house = row("houses", {{"building", "1栋"}, {"address", "村东"}});
    h1 = row("households", {{"household_no", "H1"}, {"head_name", "张三"}, {"group_id", g1}, {"house_id", house},
                            {"land_area", 3}});
    zhang = row("residents", {{"household_id", h1}, {"name", "张三"}, {"id_card", "430102199001011234"}});
    li = row("residents", {{"household_id", h1}, {"name", "李四"}, {"id_card", "430102199201011222"}});
    // Hidden from the exports but still in the table, so it counts wherever a replacement deletes
    // or unlinks residents.
    row("residents", {{"household_id", h1}, {"name", "旧人"}, {"deleted_at", "2026-01-01 00:00:00"}});
    row("veterans", {{"resident_id", zhang}, {"name", "张三"}, {"id_card", "430102199001011234"}});
    row("dibao_households", {{"household_id", h1}, {"head_name", "张三"}, {"id_card", "430102199001011234"},
                             {"monthly_amount", 300}});
    row("head_onecards", {{"household_id", h1}, {"head_name", "张三"}, {"id_card", "430102199001011234"},
                          {"card_no", "6222"}});
    // Two years for one person, because a farm import replaces only the years named in its file;
    // the 2023 row shows whether another year is left alone.
    row("farm_subsidies", {{"year", 2023}, {"household_name", "张三"}, {"id_card", "430102199001011234"}});
    row("farm_subsidies", {{"year", 2024}, {"household_name", "张三"}, {"id_card", "430102199001011234"}});
    // Opens the benefits that the replacements later end or keep: one veteran, two dibao (one for
    // each living member), one card and two farm rows. A register row added after this call has
    // none until the back-fill runs again.
    ASSERT_EQ(call("POST", "/api/benefits/backfill", nullptr, admin).status, 200);
  }
  json open_benefits(const std::string& type) {
    return rows("SELECT name, year FROM resident_benefits WHERE benefit_type=%s AND end_date IS NULL ORDER BY id", {type});
  }
};
VELSO_BOTH_BACKENDS(CompareImport);

TEST_P(CompareImport, KindsAndTemplateRoundTrip) {
  auto kinds = call("GET", "/api/import/kinds", nullptr, viewer);
  ASSERT_EQ(kinds.status, 200);
  ASSERT_EQ(kinds.body["items"].size(), 10u);
  // Farm subsidies are marked as limited by year, which is why their file must name one.
  EXPECT_EQ(kinds.body["items"][8], json({{"kind", "farm_subsidies"}, {"label", "种田补贴"}, {"replace", true},
                                          {"scope_year", true}}));
  EXPECT_EQ(kinds.body["items"][0]["scope_year"], false);

  auto tpl = http().get("/api/import/compare-template/residents", viewer);
  ASSERT_EQ(tpl.status, 200);
  EXPECT_EQ(tpl.header("Content-Disposition"), "attachment; filename=\"compare_template_residents.xlsx\"");
  auto book = xlsx::read_book(tpl.raw);
  // The sheet for the data comes first and is the active one; the instructions follow.
  ASSERT_EQ(book.sheets.size(), 2u);
  EXPECT_EQ(book.active, 0u);
  const auto& s = book.sheets[0];
  EXPECT_EQ(s.name, "对比导入");
  EXPECT_EQ(s.text(0, 0), "村民小组");
  // Below the visible headings stands a row of field keys, and below that an example row.
  EXPECT_EQ(s.text(1, 4), "id_card");
  EXPECT_EQ(s.text(2, 2), "张三（示例，导入前请删）");
  EXPECT_EQ(book.sheets[1].name, "填写说明");
  EXPECT_EQ(book.sheets[1].text(9, 0), "8. 确认导入后会清空系统中该类原数据再写入，请先备份。");

  // Uploaded unchanged: the key row and the example row are no data.
  auto cmp = compare("residents", tpl.raw);
  ASSERT_EQ(cmp.status, 200) << cmp.raw;
  // A file without data can be compared, with a count of 0, but not replaced: the old rows are
  // deleted before the new ones are written, so an empty file would clear the register.
  EXPECT_EQ(cmp.body["file_rows"], 0);
  auto rep = replace("residents", tpl.raw);
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.body["detail"], "文件无有效数据行");
  EXPECT_EQ(rows("SELECT id FROM op_logs WHERE action='import'").size(), 0u);

  // Each refusal has its own text: unknown kind, unreadable file, headings without rows, unknown
  // headings, and a farm file without years. The last applies to comparing as well, since without
  // a year there is no telling which rows it is about.
  struct Refusal {
    std::string path, bytes, detail;
  } refusals[] = {
      {"/api/import/compare/pets", book_of({{t("姓名")}, {t("x")}}), "不支持的导入类型"},
      {"/api/import/compare/residents", "not a workbook", "无法读取 Excel 文件"},
      {"/api/import/compare/residents", book_of({{t("姓名")}}), "表格无数据（请填写「对比导入」工作表）"},
      {"/api/import/replace/residents", book_of({{t("颜色")}, {t("红")}}),
       "表头无法识别，请先下载最新对比导入模板（须含村民小组/户号等列）"},
      {"/api/import/compare/farm_subsidies", book_of({{t("户名")}, {t("张三")}}), "种田补贴导入必须填写年度"},
      {"/api/import/replace/farm_subsidies", book_of({{t("户名")}, {t("张三")}}), "种田补贴导入必须填写年度"},
  };
  for (const auto& r : refusals) {
    auto got = upload(http(), r.path, r.bytes, admin);
    EXPECT_EQ(got.status, 400) << r.path;
    EXPECT_EQ(got.body["detail"], r.detail) << r.path;
  }
  EXPECT_EQ(http().get("/api/import/compare-template/pets", viewer).status, 400);
  // A viewer may fetch the template but not upload a file, even just to compare.
  EXPECT_EQ(upload(http(), "/api/import/compare/residents", tpl.raw, viewer).status, 403);
}

TEST_P(CompareImport, CompareCountsKeysAndNumbers) {
  village();
  // Holds the area as 2.5, while the file writes it as the text 2.50.
  row("households", {{"household_no", "H2"}, {"head_name", "王五"}, {"land_area", 2.5}});
  row("households", {{"household_no", "H3"}, {"head_name", "赵六"}});
  // The help sheet comes first; 组别 is the group; 3 and 3.0 are one number.
  auto bytes = book_of({{t("组别"), t("户号"), t("户主"), t("户主耕地面积"), t("房屋ID"), t("备注")},
                        {t("一组"), t("H1"), t("张三"), 3.0, static_cast<double>(house), t("")},
                        {t(""), t("H2"), t("王五改"), t("2.50"), t(""), t("")},
                        {t(""), t("H4"), t("新户"), t(""), t(""), t("")},
                        {t(""), t("H4"), t("新户二"), t(""), t(""), t("")},
                        {t(""), t(""), t("无户号"), t(""), t(""), t("")}},
                       "Sheet1", true);
  auto r = compare("households", bytes);
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& b = r.body;
  // H1 matches, H2 differs, the two H4 rows make one added key and one duplicate, and the last row
  // has no household number: it counts as a file row but not as an added one.
  EXPECT_EQ(b["file_rows"], 5);
  EXPECT_EQ(b["db_rows"], 3);
  EXPECT_EQ(b["added"], 1);
  EXPECT_EQ(b["changed"], 1);
  EXPECT_EQ(b["removed"], 1);
  EXPECT_EQ(b["duplicate_keys"], 1);
  EXPECT_EQ(b["years"], json::array());
  EXPECT_EQ(b["samples"]["added"][0]["row"]["head_name"], "新户二");  // the later duplicate
  EXPECT_EQ(b["samples"]["removed"][0]["key"], "H3");
  // Only fields that differ are listed, each with its old and new value.
  const auto& diff = b["samples"]["changed"][0]["diff"];
  EXPECT_EQ(b["samples"]["changed"][0]["key"], "H2");
  EXPECT_EQ(diff["head_name"], json({{"old", "王五"}, {"new", "王五改"}}));
  EXPECT_FALSE(diff.contains("land_area"));  // 2.5 and "2.50"
  // H3 is not in the file; H1's two members and its soft-deleted one lose
  // their household link; 张三's subsistence and one-card benefits end.
  EXPECT_EQ(b["warning"],
            "确认后将删除系统内「户籍户」全部原数据，再写入文件中的新数据；并同步居民待遇履历。\n"
            "文件中没有的 1 条原数据将被删除。\n"
            "同时将删除：低保户 1 条、特困户 0 条、一卡通 1 条，并解除 3 位居民与户籍户的关联。"
            "所有户籍户将换用新编号：指向原户籍户的各类记录、文书、附件和变更历史都将失去关联。\n"
            "将结束享受中的待遇履历 2 条。");

  // The years come once as a number and once as text, and both are read. They are reported in
  // ascending order although the file starts with 2025.
  auto farm = compare("farm_subsidies", book_of({{t("年度"), t("户名"), t("身份证")},
                                                 {2025.0, t("张三"), t("430102199001011234")},
                                                 {t("2024"), t("张三"), t("430102199001011234")}}));
  ASSERT_EQ(farm.status, 200) << farm.raw;
  EXPECT_EQ(farm.body["years"], json({2024, 2025}));
  EXPECT_EQ(farm.body["db_rows"], 1);  // 2023 is out of scope
  EXPECT_EQ(farm.body["unchanged"], 1);
  EXPECT_EQ(farm.body["added"], 1);
  // No line about lost rows or ended benefits: the 2024 row is in the file, and the 2023 row lies
  // outside its years.
  EXPECT_EQ(farm.body["warning"],
            "确认后将删除系统内「种田补贴」（年度 2024,2025）原数据，再写入文件中的新数据；并同步居民待遇履历。");
  EXPECT_EQ(count("households"), 3);  // nothing written
}

// Numbers of a warning's lines: the one after each marker text.
long long warned(const std::string& warning, const std::string& marker) {
  std::smatch m;
  // The marker becomes part of a pattern, so it must hold no special characters. It counts only
  // when a blank and digits follow: 待遇履历 also stands in the first line of the warning, but without
  // a number, so the search goes on to the later line. A missing line gives 0, the same as nothing
  // to do.
  if (!std::regex_search(warning, m, std::regex(marker + " (\\d+)"))) return 0;
  return std::stoll(m[1]);
}

// Each kind's own export, title row and watermark row included, compares
// back as unchanged; its replacement gives back the same rows, and does
// besides exactly what the warning counted before: the rows the file lacks
// deleted, the houses' households unlinked, the open benefits ended.
TEST_P(CompareImport, OwnExportComparesBackAndReplacesAsWarned) {
  // rows_sql selects the columns that must survive, without the ids, which change on replacement.
  // key_sql names each row of the table, hidden ones included, to count those that are gone.
  // file_rows and lost are the numbers expected of the export.
  struct Case {
    std::string kind, export_path, rows_sql, key_sql;
    long long file_rows, lost;
  };
  // Matches what the export holds, neither deleted nor dead residents, and sorts by card number
  // because the ids are new afterwards.
  const std::string living = " WHERE deleted_at IS NULL AND life_status<>'去世' ORDER BY id_card";
  // A household is lost because H2 sits in the recycle bin, and two residents because 旧人 is
  // deleted and 亡者 dead. The other exports hold their whole register and lose nothing.
  const Case cases[] = {
      {"houses", "/api/export/houses", "SELECT building, unit, room_no, address, remark FROM houses ORDER BY building",
       "SELECT building AS k FROM houses", 2, 0},
      {"households", "/api/export/households",
       "SELECT household_no, head_name, land_area, house_id, is_vacant, is_separated, actual_address, remark, group_id "
       "FROM households WHERE deleted_at IS NULL ORDER BY household_no",
       "SELECT household_no AS k FROM households", 1, 1},
      {"residents", "/api/export/residents",
       "SELECT name, id_card, phone, gender, birth_date, relation, household_id, life_status, death_date, remark "
       "FROM residents" + living,
       "SELECT name AS k FROM residents", 3, 2},
      {"veterans", "/api/export/veterans",
       "SELECT resident_id, name, id_card, gender, service_status, enlist_date, military_type, address FROM veterans "
       "ORDER BY id_card",
       "SELECT id_card AS k FROM veterans", 2, 0},
      {"party_members", "/api/export/party_members",
       "SELECT resident_id, name, id_card, party_branch, party_status, join_date, duty FROM party_members",
       "SELECT id_card AS k FROM party_members", 1, 0},
      {"disabled_persons", "/api/export/disabled_persons",
       "SELECT resident_id, name, id_card, disability_type, disability_level, nursing_amount, living_amount "
       "FROM disabled_persons",
       "SELECT id_card AS k FROM disabled_persons", 1, 0},
      {"dibao_households", "/api/export/dibao_households",
       "SELECT household_id, head_name, id_card, member_count, category, monthly_amount, start_date FROM dibao_households",
       "SELECT id_card AS k FROM dibao_households", 1, 0},
      {"tekun_households", "/api/export/tekun_households",
       "SELECT household_id, head_name, id_card, support_type, monthly_amount, start_date FROM tekun_households",
       "SELECT id_card AS k FROM tekun_households", 1, 0},
      {"head_onecards", "/api/head-cards/export",
       "SELECT household_id, group_name, head_name, id_card, phone, card_no, bank_name, status FROM head_onecards",
       "SELECT id_card AS k FROM head_onecards", 1, 0},
  };
  for (const auto& c : cases) {
    // Names the kind in the failure messages, as the checks below are the same for each.
    SCOPED_TRACE(c.kind);
    SetUp();  // a new server and database per case
    village();
    // H1 is vacant and separated, H2 a second household in the recycle bin;
    // 老兵, a retired veteran of 76, is exported as 优抚对象; 亡者 has died.
    srv->exec("UPDATE households SET is_vacant=1, is_separated=1, actual_address='外地' WHERE id=%s", {h1});
    row("households", {{"household_no", "H2"}, {"head_name", "旧户"}, {"deleted_at", "2026-01-01 00:00:00"}});
    const long long old = row("residents", {{"household_id", h1}, {"name", "老兵"}, {"gender", "男"},
                                            {"id_card", "430102195001011236"}, {"birth_date", "1950-01-01"}});
    // Still linked to H1, so he adds to the residents that a household replacement unlinks.
    row("residents", {{"household_id", h1}, {"name", "亡者"}, {"id_card", "430102194001011238"},
                      {"life_status", "去世"}, {"death_date", "2025-12-01"}});
    row("veterans", {{"resident_id", old}, {"name", "老兵"}, {"id_card", "430102195001011236"}, {"gender", "男"},
                     {"service_status", "退役军人"}, {"enlist_date", "1968-03-01"}, {"military_type", "陆军"}});
    // village() leaves these columns of 张三 unset; now the export has a serving veteran beside the
    // retired one.
    srv->exec("UPDATE veterans SET service_status='现役军人', gender='男' WHERE name='张三'");
    row("houses", {{"building", "2栋"}, {"address", "村西"}});
    row("party_members", {{"resident_id", li}, {"name", "李四"}, {"id_card", "430102199201011222"},
                          {"party_branch", "第一支部"}, {"party_status", "正式党员"}, {"join_date", "2015-07-01"}});
    row("disabled_persons", {{"resident_id", li}, {"name", "李四"}, {"id_card", "430102199201011222"},
                             {"disability_type", "肢体"}, {"disability_level", "二级"}, {"nursing_amount", 80},
                             {"living_amount", 60}});
    row("tekun_households", {{"household_id", h1}, {"head_name", "张三"}, {"id_card", "430102199001011234"},
                             {"support_type", "分散供养"}, {"monthly_amount", 500}, {"start_date", "2024-01-01"}});
    srv->exec("UPDATE head_onecards SET group_name='一组', status='正常', bank_name='农商行'");
    // Run again, because the registers added here have no benefits yet; without open ones there
    // would be nothing for a replacement to end by mistake.
    ASSERT_EQ(call("POST", "/api/benefits/backfill", nullptr, admin).status, 200);

    auto exported = http().get(c.export_path, admin);
    ASSERT_EQ(exported.status, 200);
    auto r = compare(c.kind, exported.raw);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["file_rows"], c.file_rows);  // no title, header or watermark row among the data
    // The samples in the message show which row or field failed to come back as it was.
    EXPECT_EQ(r.body["unchanged"], c.file_rows) << r.body["samples"].dump();
    for (const char* n : {"added", "changed"}) EXPECT_EQ(r.body[n], 0) << n;
    const std::string warning = r.body["warning"];
    EXPECT_EQ(warned(warning, "文件中没有的"), c.lost) << warning;

    // A multiset, since keys can repeat, with an empty text for a missing card number.
    auto keys = [&] {
      std::multiset<std::string> out;
      for (const auto& k : rows(c.key_sql)) out.insert(k["k"].is_null() ? "" : k["k"].get<std::string>());
      return out;
    };
    const std::multiset<std::string> keys_before = keys();
    const json rows_before = rows(c.rows_sql);
    // Remembers the open benefits by id, so that newly opened ones cannot hide that an old one was
    // ended.
    const json open_before = rows("SELECT id FROM resident_benefits WHERE end_date IS NULL");
    // These two link counts are taken before the replacement; the drop afterwards is the number of
    // links cut.
    const long long housed = scalar("SELECT COUNT(*) FROM households WHERE house_id IS NOT NULL").get<long long>();
    const long long homed = scalar("SELECT COUNT(*) FROM residents WHERE household_id IS NOT NULL").get<long long>();

    auto rep = replace(c.kind, exported.raw);
    ASSERT_EQ(rep.status, 200) << rep.raw;
    EXPECT_EQ(rep.body["errors"], json::array());
    EXPECT_EQ(rep.body["created"], c.file_rows);
    // The same content with the same links. For residents and the household registers this
    // includes household_id, so the rows must find their way back to the right household.
    EXPECT_EQ(rows(c.rows_sql), rows_before);
    const std::multiset<std::string> keys_after = keys();
    long long lost = 0;
    // A key is lost when no row with it is left, whatever the ids.
    for (const auto& k : keys_before) lost += keys_after.count(k) ? 0 : 1;
    EXPECT_EQ(lost, c.lost);
    long long ended = 0;
    for (const auto& b : open_before)
      ended += scalar("SELECT COUNT(*) FROM resident_benefits WHERE id=%s AND end_date IS NOT NULL", {b["id"]})
                   .get<long long>();
    // What really ended must equal what the comparison announced on the same data.
    EXPECT_EQ(ended, warned(warning, "待遇履历"));
    const long long unhoused =
        housed - scalar("SELECT COUNT(*) FROM households WHERE house_id IS NOT NULL").get<long long>();
    // Only a warning that speaks of unlinked households has this line. For the other kinds the
    // expected number is 0, so the check also proves that they unlink none.
    EXPECT_EQ(unhoused, warned(warning, "同时将解除"));
    // Replaced households get new ids, so their residents lose the link, the deleted and the dead
    // ones included.
    if (c.kind == "households") {
      EXPECT_EQ(homed - scalar("SELECT COUNT(*) FROM residents WHERE household_id IS NOT NULL").get<long long>(),
                warned(warning, "并解除"));
    }
  }
}

// The residents warning names the dead among the rows the living export
// lacks, and the registers and links the replacement takes with it.
TEST_P(CompareImport, ResidentsWarningNamesTheDead) {
  village();
  row("residents", {{"household_id", h1}, {"name", "亡者"}, {"life_status", "去世"}});
  // Added after the back-fill in village(), so 李四 has no open party benefit. The one benefit that
  // the warning ends is 张三's as a veteran.
  row("party_members", {{"resident_id", li}, {"name", "李四"}, {"id_card", "430102199201011222"}});
  const std::string exported = http().get("/api/export/residents", admin).raw;
  auto r = compare("residents", exported);
  ASSERT_EQ(r.status, 200) << r.raw;
  // Not the same count as in the warning, which speaks of 2 rows, one dead and one in the recycle
  // bin. The two numbers must not be taken for each other.
  EXPECT_EQ(r.body["removed"], 1);
  EXPECT_EQ(r.body["warning"],
            "确认后将删除系统内「居民」全部原数据，再写入文件中的新数据；并同步居民待遇履历。\n"
            "文件中没有的 2 条原数据将被删除（其中去世居民 1 人、回收站中的居民 1 人）。\n"
            "同时将删除：军人 1 条、党员信息 1 条、残疾人 0 条。所有居民将换用新编号：指向原居民的各类记录、家庭关联、"
            "文书、附件和变更历史都将失去关联。\n"
            "将结束享受中的待遇履历 1 条。");
  // The plain import reads the same file the same way: both residents are duplicates.
  auto plain = upload(http(), "/api/import/residents", exported, admin);
  ASSERT_EQ(plain.status, 200) << plain.raw;
  // Nothing is created, because the plain import adds to the residents and skips those it already
  // has.
  EXPECT_EQ(plain.body["created"], 0);
  EXPECT_EQ(plain.body["skipped"], 2);
}

// One row per kind: the file, the rows it refuses, then what the replacement left.
TEST_P(CompareImport, ReplaceEffectsPerKind) {
  // errors lists the rows of the file that must be refused, while deleted and created are the
  // numbers once those rows are taken out. check then looks at the effects peculiar to the kind.
  struct Case {
    std::string kind;
    Rows file;
    long long deleted, created;
    std::vector<std::string> errors;
    std::function<void()> check;
  };
  // As a double the card number keeps only about 17 digits, so its end cannot be recovered. The
  // import must refuse it and not store a wrong number.
  const double card_as_number = 430102199001011234.0;
  // The checks capture by reference and read h1 and li only when they run, after the case's own
  // village(). The files are built here, before that, and so can hold no ids.
  std::vector<Case> cases = {
      {"houses",
       {{t("楼栋"), t("地址"), t("单元")}, {t("2栋"), t(""), t("")}, {t(""), t(""), t("1单元")}, {t(""), t("村西"), t("")}},
       1, 2, {"第2行：楼栋或地址至少填一项"},
       [&] {
         // The rows with only a building and only an address both count; the one with just a unit
         // was refused.
         EXPECT_EQ(count("houses"), 2);
         EXPECT_EQ(scalar("SELECT COUNT(*) FROM households WHERE house_id IS NOT NULL"), 0);  // detached
       }},
      {"households",
       {{t("组别"), t("户号"), t("户主"), t("空挂户")}, {t("二组"), t("H9"), t("王五"), t("是")},
        {t(""), t("H10"), t(""), t("")}},
       1, 1, {"第2行：缺少户主姓名"},
       [&] {
         // The registers that hang on a household go with it, including tekun, which was empty
         // already.
         for (const char* tb : {"dibao_households", "tekun_households", "head_onecards"}) EXPECT_EQ(count(tb), 0) << tb;
         EXPECT_EQ(scalar("SELECT COUNT(*) FROM residents WHERE household_id IS NOT NULL"), 0);
         // 是 is read as 1, and the group 二组, unknown until now, is created by the import.
         auto h = rows("SELECT h.is_vacant, g.name FROM households h JOIN village_groups g ON g.id=h.group_id");
         EXPECT_EQ(h, json::parse(R"([{"is_vacant":1,"name":"二组"}])"));
         // Ended as a register delete ends them: by the row's ID-card number.
         EXPECT_EQ(scalar("SELECT COUNT(*) FROM resident_benefits WHERE name='张三' AND end_date IS NULL AND "
                          "benefit_type IN ('dibao','head_card')"),
                   0);
         // Being a veteran belongs to the person and not to the household, so this benefit stays
         // open.
         EXPECT_EQ(open_benefits("veteran").size(), 1u);
       }},
      {"residents",
       {{t("户号"), t("姓名"), t("身份证号"), t("性别"), t("在世状态")},
        {t("001"), t("甲"), t("430102200001011234"), t("M"), t("已故")},
        {t("001"), t("乙"), t(""), t("女"), t("")},
        {t("001"), t(""), t("430102200001012222"), t(""), t("")},
        {t("001"), t("丙"), card_as_number, t(""), t("")}},
       3, 2, {"第3行：缺少姓名", "第4行：身份证号被存成了数字，末几位已丢失，请把该列设为文本后重填"},
       [&] {
         // Read in file order: 甲 first, then 乙.
         auto r = rows("SELECT name, gender, life_status, household_id FROM residents ORDER BY id");
         ASSERT_EQ(r.size(), 2u);  // the soft-deleted one went too
         // M is not among the values understood, so it becomes 未知 instead of a guess. 已故 is taken
         // as 去世, and a blank status as 在世.
         EXPECT_EQ(r[0]["gender"], "未知");
         EXPECT_EQ(r[0]["life_status"], "去世");
         EXPECT_EQ(r[1]["life_status"], "在世");
         // Both rows name household 001, which did not exist. It is created once and shared, and
         // its leading zeros are kept.
         EXPECT_EQ(r[0]["household_id"], r[1]["household_id"]);
         EXPECT_EQ(scalar("SELECT COUNT(*) FROM households WHERE household_no='001'"), 1);
         // The registers of persons are emptied with the residents they point to.
         for (const char* tb : {"veterans", "party_members", "disabled_persons"}) EXPECT_EQ(count(tb), 0) << tb;
         EXPECT_TRUE(open_benefits("veteran").empty());
       }},
      {"veterans",
       {{t("姓名"), t("身份证号"), t("军人类型")}, {t(""), t("430102199201011222"), t("现役")},
        {t("无名"), t(""), t("")}, {t(""), t("430102190001019999"), t("")}},
       1, 1, {"第2行：缺少姓名或身份证，且未匹配到居民", "第3行：缺少姓名，且无法从身份证匹配居民"},
       [&] {
         // The file gives no name for this row; the card number leads to 李四, who supplies it. 现役
         // is stored as 现役军人. The refused rows had a name without a card, and a card that belongs
         // to nobody.
         auto v = rows("SELECT resident_id, name, service_status FROM veterans");
         EXPECT_EQ(v, json({{{"resident_id", li}, {"name", "李四"}, {"service_status", "现役军人"}}}));
         EXPECT_EQ(open_benefits("veteran"), json::parse(R"([{"name":"李四","year":null}])"));  // 张三's ended
       }},
      {"party_members",
       {{t("姓名"), t("身份证号"), t("党支部"), t("党员状态")}, {t("张三"), t("430102199001011234"), t("新支部"), t("预备")}},
       0, 1, {},
       [&] {
         // The branch is created by its name and linked, and the short 预备 becomes 预备党员, which also
         // sets the label of the benefit.
         auto p = rows("SELECT p.party_status, b.name FROM party_members p JOIN party_branches b ON b.id=p.party_branch_id");
         EXPECT_EQ(p, json::parse(R"([{"party_status":"预备党员","name":"新支部"}])"));
         EXPECT_EQ(rows("SELECT benefit_label FROM resident_benefits WHERE benefit_type='party'"),
                   json::parse(R"([{"benefit_label":"预备党员"}])"));
       }},
      {"disabled_persons",
       {{t("姓名"), t("身份证号"), t("残疾等级"), t("护理补贴")}, {t("李四"), t("430102199201011222"), t("二级"), t("80")}},
       0, 1, {},
       [&] {
         // The file has no column for the living subsidy, but level 二级 opens that benefit all the
         // same.
         EXPECT_EQ(rows("SELECT benefit_type FROM resident_benefits WHERE name='李四' AND end_date IS NULL AND "
                        "benefit_type LIKE 'disabled%' ORDER BY id"),
                   json::parse(R"([{"benefit_type":"disabled"},{"benefit_type":"disabled_nursing"},
                                   {"benefit_type":"disabled_living"}])"));
       }},
      {"dibao_households",
       {{t("户主"), t("身份证号"), t("月保障金")}, {t("张三"), t("430102199001011234"), t("300")}},
       1, 1, {},
       [&] {
         // The file names no household; it is found through the card number of the head.
         EXPECT_EQ(rows("SELECT household_id FROM dibao_households"), json({{{"household_id", h1}}}));
         EXPECT_EQ(open_benefits("dibao").size(), 2u);  // both members, as before
       }},
      {"tekun_households",
       {{t("户主"), t("身份证号"), t("供养方式")}, {t("张三"), t("430102199001011234"), t("分散")}},
       0, 1, {},
       [&] {
         EXPECT_EQ(rows("SELECT household_id, support_type FROM tekun_households"),
                   json({{{"household_id", h1}, {"support_type", "分散"}}}));
         // One for each living member of the household, not just for the head named in the file.
         EXPECT_EQ(open_benefits("tekun").size(), 2u);
       }},
      {"farm_subsidies",
       {{t("年度"), t("户名"), t("身份证"), t("补贴金额")}, {2024.0, t("李四"), t("430102199201011222"), t("1,200")}},
       1, 1, {},
       [&] {
         // The 2023 row stays as it was, still without a household, because the file speaks of
         // 2024 only. The new row gets its household through 李四's card number.
         EXPECT_EQ(rows("SELECT year, household_id FROM farm_subsidies ORDER BY year"),
                   json::parse(R"([{"year":2023,"household_id":null},{"year":2024,"household_id":)" +
                               std::to_string(h1) + "}]"));
         // 张三's benefit for 2024 ended with his row and 李四's opened, while the one for 2023 goes
         // on.
         EXPECT_EQ(open_benefits("farm_subsidy"),
                   json::parse(R"([{"name":"张三","year":2023},{"name":"李四","year":2024}])"));
       }},
      {"head_onecards",
       {{t("姓名"), t("身份证号"), t("银行账号"), t("状态")}, {t("张三"), t("430102199001011234"), t("6222"), t("未发卡")}},
       1, 1, {},
       [&] {
         // The file has only the account column, which fills both card_no and bank_account. 未发卡 is
         // stored as 未登记.
         EXPECT_EQ(rows("SELECT card_no, bank_account, status, household_id FROM head_onecards"),
                   json({{{"card_no", "6222"}, {"bank_account", "6222"}, {"status", "未登记"}, {"household_id", h1}}}));
         EXPECT_EQ(open_benefits("head_card").size(), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    SetUp();  // a new server and database per case
    village();
    // A file with a refused row is refused whole and changes nothing; the
    // comparison lists the same rows. Without them it replaces.
    Rows file = c.file;
    if (!c.errors.empty()) {
      // The whole table as text, so that even a changed id or timestamp would show.
      const std::string before = rows("SELECT * FROM " + c.kind + " ORDER BY id").dump();
      auto refused = replace(c.kind, book_of(file));
      EXPECT_EQ(refused.status, 400) << refused.raw;
      // The reply gives the number of refused rows first and then one line for each, in file
      // order.
      std::string detail = "以下 " + std::to_string(c.errors.size()) + " 行无法导入，未做任何更改：";
      for (const auto& e : c.errors) detail += "\n" + e;
      EXPECT_EQ(refused.body["detail"], detail);
      EXPECT_EQ(rows("SELECT * FROM " + c.kind + " ORDER BY id").dump(), before);
      auto compared = compare(c.kind, book_of(file));
      // Comparing does not fail on such rows; it lists them with the same texts, so they can be
      // seen before replacing.
      EXPECT_EQ(compared.body["errors"], json(c.errors));
      EXPECT_EQ(compared.body["error_count"], c.errors.size());
      // Row numbers in the errors count data rows from 1. As the headings are at index 0, 第2行 is
      // index 2 of the file. Going from the last error to the first keeps the smaller indexes
      // valid while rows are erased.
      for (auto e = c.errors.rbegin(); e != c.errors.rend(); ++e)
        file.erase(file.begin() + std::stoi(e->substr(std::string("第").size())));
    }
    auto r = replace(c.kind, book_of(file));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["deleted"], c.deleted);
    EXPECT_EQ(r.body["created"], c.created);
    EXPECT_EQ(r.body["errors"], json::array());
    c.check();
    auto log = rows("SELECT target_type, detail FROM op_logs WHERE action='import'");
    // Exactly one, so the refused attempt before it left no log row.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["target_type"], c.kind);
    // The years are listed only for farm subsidies; for the other kinds the brackets stay empty.
    EXPECT_EQ(log[0]["detail"], "replace deleted=" + std::to_string(c.deleted) + " created=" + std::to_string(c.created) +
                                    " errors=0" +
                                    (c.kind == "farm_subsidies" ? " years=[2024]" : " years=[]"));
  }
}

// Replacing a register with its own rows leaves every benefit row as it was.
TEST_P(CompareImport, UnchangedImportKeepsBenefits) {
  village();
  // Taken with ids and all columns, so a benefit that was ended and opened anew would show even if
  // its content were the same.
  const std::string before = rows("SELECT * FROM resident_benefits ORDER BY id").dump();
  // Each file holds the very rows that village() wrote. The dibao file gives the household by id,
  // as a number, and the farm file names only 2024.
  struct File {
    std::string kind;
    Rows rows;
  } files[] = {
      {"dibao_households",
       {{t("户主"), t("身份证号"), t("户籍户ID"), t("月保障金")},
        {t("张三"), t("430102199001011234"), static_cast<double>(h1), 300.0}}},
      {"veterans", {{t("姓名"), t("身份证号")}, {t("张三"), t("430102199001011234")}}},
      {"farm_subsidies", {{t("年度"), t("户名"), t("身份证")}, {2024.0, t("张三"), t("430102199001011234")}}},
  };
  // The replacements run one after the other on the same database, and each is held against the
  // same starting state.
  for (const auto& f : files) {
    auto r = replace(f.kind, book_of(f.rows));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["errors"], json::array()) << f.kind;
    EXPECT_EQ(rows("SELECT * FROM resident_benefits ORDER BY id").dump(), before) << f.kind;
  }
}

// A failure after the delete rolls the whole replacement back.
TEST_P(CompareImport, FailureMidwayKeepsOldData) {
  village();
  const std::string before = rows("SELECT * FROM resident_benefits ORDER BY id").dump();
  {
    auto c = srv->connect();
    // The trigger refuses the deletion of a resident, written in each database's own syntax. It
    // stops the replacement after it has begun its work, which a faulty file could not do, since
    // that is refused beforehand.
    if (c->is_sqlite())
      c->exec("CREATE TRIGGER no_resident_delete BEFORE DELETE ON residents BEGIN SELECT RAISE(ABORT, 'boom'); END");
    else
      c->exec("CREATE TRIGGER no_resident_delete BEFORE DELETE ON residents FOR EACH ROW "
              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom'");
    // The trigger is made on a connection of its own, which ends with this block, before the
    // request is sent.
    c->commit();
  }
  // A valid file, so that the request gets past the checks and as far as the delete.
  auto r = replace("residents", book_of({{t("姓名"), t("身份证号")}, {t("新人"), t("430102200001011234")}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(count("veterans"), 1);  // deleted before the failing step, restored
  // 张三, 李四 and the soft-deleted member; 新人 was not added.
  EXPECT_EQ(count("residents"), 3);
  EXPECT_EQ(rows("SELECT * FROM resident_benefits ORDER BY id").dump(), before);
  // The log row belongs to the same success or failure: nothing imported, nothing logged.
  EXPECT_EQ(rows("SELECT id FROM op_logs WHERE action='import'").size(), 0u);
}

// Money compares at cents and areas at six decimals, as they are stored:
// a file with more decimals compares clean before its replacement and after.
TEST_P(CompareImport, MoneyAndAreasCompareAsStored) {
  village();
  // Already rounded as the table stores it: the area 1.1234567 in the file is 1.123457 at six
  // decimals, and the amount 10.005 is 10.01 at cents.
  row("farm_subsidies", {{"year", 2025}, {"household_name", "王五"}, {"id_card", "430102198001011230"},
                         {"plant_area", 1.123457}, {"subsidy_amount", 10.01}});
  // Only the amount varies. The area always has one decimal more than is stored.
  auto file = [](double amount) {
    return book_of({{t("年度"), t("户名"), t("身份证"), t("种植面积"), t("补贴金额")},
                    {2025.0, t("王五"), t("430102198001011230"), 1.1234567, amount}});
  };
  auto clean = [&](const char* when) {
    // Without rounding both sides alike, the row would be reported as changed each time, even
    // straight after being imported.
    auto r = compare("farm_subsidies", file(10.005));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["unchanged"], 1) << when << r.body["samples"].dump();
  };
  clean("before");
  // Now the stored row comes from the file itself and not from the insert above, so the second
  // check covers the rounding done when writing.
  ASSERT_EQ(replace("farm_subsidies", file(10.005)).status, 200);
  clean("after");
  // One cent more is a real change and must not be lost in the rounding.
  auto changed = compare("farm_subsidies", file(10.02));
  ASSERT_EQ(changed.status, 200);
  // The difference is shown in the stored form, with two decimals.
  EXPECT_EQ(changed.body["samples"]["changed"][0]["diff"]["subsidy_amount"], json({{"old", "10.01"}, {"new", "10.02"}}));
}
