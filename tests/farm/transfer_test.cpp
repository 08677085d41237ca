// Farm import, export, clearing and the older farm-subsidy routes through
// real HTTP on SQLite and MariaDB: text tables in GBK, UTF-8 with a BOM,
// tabs and quoted line breaks; workbooks from another producer; hostile
// files refused before any write; an export that imports back the same.
#include <gtest/gtest.h>

#include <iconv.h>

#include <future>

#include "api/xlsx/reader.hpp"
#include "tests/farm/farm_fixture.hpp"

using velso::json;
using namespace velso::test;
namespace xlsx = velso::xlsx;

namespace {

// These cases build text tables and workbooks in memory, upload them through import() and compare
// the reply with the plots, plantings and log rows then stored. plots() reads in id order, so it
// also shows the order in which the import added rows; clear_all() empties the tables when one
// case needs several fresh starts. Refusals are checked by taking tables() before and after. The
// export is read back with the server's own workbook reader and then imported again, and the
// remaining cases cover clearing and the older routes.
std::string to_gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // GBK needs at most two bytes for a character and UTF-8 at least one, so twice the input length
  // is always enough room.
  std::string out(utf8.size() * 2, '\0');
  // iconv takes a non-const pointer to its input although it just reads from it.
  char* src = const_cast<char*>(utf8.data());
  char* dst = out.data();
  size_t in = utf8.size(), room = out.size();
  // The call moves both pointers and lowers in and room as it goes. It returns -1 cast to size_t
  // for a character GBK does not have, and the test then fails here instead of uploading a broken
  // table.
  EXPECT_NE(iconv(cd, &src, &in, &dst, &room), static_cast<size_t>(-1));
  iconv_close(cd);
  // room now holds the bytes not used. 村 is 3 bytes in UTF-8 and gets 6 bytes of room; it takes 2
  // and leaves 4, so the string is cut to 2. Without the cut the table would end in NUL bytes.
  out.resize(out.size() - room);
  return out;
}

class FarmTransfer : public FarmTest {
 protected:
  // The stored plots as (village, group, household, id_card, land) rows.
  json plots() {
    // A default json is null, which would not equal an empty array when no plot is stored.
    json out = json::array();
    for (const auto& r : srv->query("SELECT village, group_name, household, id_card, land_area FROM farm_plots ORDER BY id"))
      out.push_back({r["village"], r["group_name"], r["household"], r["id_card"], r["land_area"]});
    return out;
  }
  // The route insists on the confirmation word, and ok() makes the test fail if the clearing is
  // refused.
  void clear_all() { ok("POST", "/api/farm/clear", {{"mode", "all"}, {"confirm_text", "清空"}}); }
};
VELSO_BOTH_BACKENDS(FarmTransfer);

// Headings are trimmed, may stand in any order and have several accepted names for land and ID
// card; a column such as 备注 is ignored. In the values the final x of an ID-card number becomes X,
// blanks inside the number are dropped, and "1，5" is 15 as in the area reader.
TEST_P(FarmTransfer, TextTables) {
  // The line of bare commas must be passed over, not refused for its missing household. The quotes
  // around 1,234.5 keep its comma from starting another column.
  const std::string gbk = to_gbk("村,组,户,耕地\r\n东村,1组,张三,1.5\r\n,,,\r\n西村,2组,李四,\"1,234.5\"\r\n");
  struct Case {
    std::string what, name, data;
    json plots;
  } cases[] = {
      {"GBK", "耕地.csv", gbk, json::parse(R"([["东村","1组","张三","",1.5],["西村","2组","李四","",1234.5]])")},
      {"UTF-8 with a BOM", "a.csv", "\xEF\xBB\xBF村,组,户,耕地\n东村,1组,张三,1.5\n西村,2组,李四,\"1,234.5\"\n",
       json::parse(R"([["东村","1组","张三","",1.5],["西村","2组","李四","",1234.5]])")},
      {"tabs", "a.txt",
       "村\t组\t 户 \t面积\t备注\t身份证号码\n东村\t1组\t张,三\t1，5\t不读\t43010219620712122x\n",
       json::parse(R"([["东村","1组","张,三","43010219620712122X",15.0]])")},
      {"quoted line breaks and quotes", "a.csv",
       "户,村,组,耕地数量,身份证\n\"王\n五\",东村,\"1组\",\"2\"\n\"赵\"\"六\"\"\",东村,1组,\" 3 \", 4301 0219 6207 1212 22 \n",
       json::parse(R"([["东村","1组","王\n五","",2.0],["东村","1组","赵\"六\"","430102196207121222",3.0]])")},
      {"a later column of the same meaning wins, an empty area is 0", "a.csv", "村,组,户,耕地,面积\n东村,1组,张三,9,\n",
       json::parse(R"([["东村","1组","张三","",0.0]])")},
  };
  for (const auto& c : cases) {
    // Several tables list the same plots, so without clearing they would count as updates and the
    // added count would not match.
    clear_all();
    auto r = import(c.data, c.name);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.raw;
    EXPECT_EQ(plots(), c.plots) << c.what;
    EXPECT_EQ(r.body["added"], c.plots.size()) << c.what;
  }
}

// A plot is recognised by village, group and household. The first line updates 张三 with an empty
// ID-card field, which must not erase the stored number; the second adds 李四, and the third updates
// the plot the second has just added.
TEST_P(FarmTransfer, UpdatesKeepTheStoredNumber) {
  const long long kept = plot("东村", "1组", "张三", 1, "430102196207121222");
  planting(kept, "张三", 1);
  auto r = import("村,组,户,耕地,身份证\n东村,1组,张三,0.5,\n东村,1组,李四,2,\n东村,1组,李四,3,43010219620712122x\n", "a.csv");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["msg"], "新增 1 户，更新 2 户");
  EXPECT_EQ(r.body["updated"], 2);
  // The planted sum is not compared with the new land.
  EXPECT_EQ(plots(), json::parse(R"([["东村","1组","张三","430102196207121222",0.5],
                                     ["东村","1组","李四","43010219620712122X",3.0]])"));
  EXPECT_EQ(count("farm_plantings"), 1);
  auto log = srv->query("SELECT action, target_type, target_id, detail FROM op_logs WHERE target_type='farm_plots'");
  ASSERT_EQ(log.size(), 1u);
  // In the log text ok is the number of plots added and skip the number updated, matching the 1
  // and 2 of the message.
  EXPECT_EQ(log[0], json({{"action", "import"}, {"target_type", "farm_plots"}, {"target_id", 0}, {"detail", "ok=1,skip=2"}}));
}

// More plots than one write batch: added, then updated, every one; a plot
// two rows update takes the later land and the last number given.
TEST_P(FarmTransfer, ImportsAcrossBatches) {
  // The households are numbered, so the 1201 lines are 1201 different plots spread over seven
  // groups. Just 户0 gets an ID-card number, and extra is appended as further lines.
  auto table = [](const char* area, const std::string& card, const std::string& extra) {
    std::string csv = "村,组,户,耕地,身份证\n";
    for (int i = 0; i < 1201; ++i)
      csv += "东村," + std::to_string(i % 7) + "组,户" + std::to_string(i) + "," + area + "," + (i ? "" : card) + "\n";
    return csv + extra;
  };
  auto r = import(table("1.5", "430102196207121222", ""), "a.csv");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["added"], 1201);
  // The extra line lists 户0 of 0组 again with land 3 and no number, 1201 lines away from its first
  // listing.
  r = import(table("2.5", "430102196207121230", "东村,0组,户0,3,\n"), "a.csv");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Updates are counted by line: 1201 plots and the repeated 户0 make 1202.
  EXPECT_EQ(r.body["updated"], 1202);
  EXPECT_EQ(count("farm_plots"), 1201);
  EXPECT_EQ(srv->query("SELECT COUNT(*) AS n FROM farm_plots WHERE land_area=2.5")[0]["n"], 1200);
  // Land comes from the last line and the number from the last line that gives one, so 户0 has 3.0
  // together with the number ending in 1230.
  EXPECT_EQ(srv->query("SELECT id_card, land_area FROM farm_plots WHERE household='户0'"),
            json::parse(R"([{"id_card":"430102196207121230","land_area":3.0}])"));
}

TEST_P(FarmTransfer, WorkbooksFromAnotherProducer) {
  // The active sheet is the second one; an ID-card number stored as a number reads whole while it has
  // 15 digits, and with 18 it has lost its last ones (the producer writes it in floating form).
  auto book = python_workbook(R"(
import sys, openpyxl
wb = openpyxl.Workbook()
notes = wb.active
notes.title = "说明"
notes.append(["户", "村"])
ws = wb.create_sheet("耕地")
ws.append(["村", "组", "户", "耕地数量", "身份证号"])
ws.append(["东村", "1组", "张三", 2.5, 430102620712122])
ws.append([None, None, None, None, None])
ws.append(["东村", "2组", "李四", None, "43010219620712122x"])
ws.append(["东村", 3, "王五", "1,000", None])
wb.active = 1
wb.save(sys.argv[1])
)");
  auto rounded = python_workbook(R"(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["村", "组", "户", "耕地", "身份证"])
ws.append(["东村", "1组", "张三", 1, 430102196207121222])
wb.save(sys.argv[1])
)");
  if (!book || !rounded) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
  // The upper-case extension must still select the workbook reader.
  auto r = import(*book, "耕地.XLSX");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The empty row is passed over, a missing area reads as 0, the text 1,000 is parsed as a number,
  // and the numeric group 3 is stored as text without a decimal part. Had the first sheet been
  // read, the missing columns would have refused the file.
  EXPECT_EQ(plots(), json::parse(R"([["东村","1组","张三","430102620712122",2.5],
                                     ["东村","2组","李四","43010219620712122X",0.0],
                                     ["东村","3","王五","",1000.0]])"));
  // Taken after the first import, so the second one could be caught changing any of the three
  // stored plots.
  const std::string before = tables();
  r = import(*rounded, "a.xlsm");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "户「张三」身份证格式无效");
  EXPECT_EQ(tables(), before);
}

TEST_P(FarmTransfer, RefusalsChangeNothing) {
  // With a plot and a planting already stored, the comparison at the end also catches a refusal
  // that deleted or altered old rows.
  const long long p = plot("东村", "1组", "旧户", 1);
  planting(p, "旧人", 1);
  auto bomb = inflation_bomb();
  auto empty_sheet = python_workbook("import sys, openpyxl\nopenpyxl.Workbook().save(sys.argv[1])\n");
  if (!bomb || !empty_sheet) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
  std::string many = "村,组,户,耕地\n";
  // The loop includes 100000 and so writes 100001 lines, one over the limit.
  for (int i = 0; i <= 100000; ++i) many += "东村,1组,h" + std::to_string(i) + ",1\n";
  const std::string header = "村,组,户,耕地,身份证\n";
  // An empty detail stands for a file the workbook reader rejects; there just the fixed start of
  // the message is compared, since the rest depends on the reader. In the case without a household
  // the line before it is valid, which shows that one bad line refuses the whole file.
  struct Case {
    std::string what, name, data, detail;
  } cases[] = {
      {"empty", "a.csv", "", "文件为空"},
      {"empty sheet", "a.xlsx", *empty_sheet, "文件为空"},
      {"no area column", "a.csv", "村,组,户,身份证\n东村,1组,张三,\n",
       "表头需包含：村、组、户、耕地数量（当前缺少「耕地数量」）；身份证可选"},
      {"no village column", "a.csv", "组,户,耕地\n", "表头需包含：村、组、户、耕地数量（当前缺少「村」）；身份证可选"},
      {"a row without household", "a.csv", header + "东村,1组,张三,1,\n东村,1组,,1,\n", "存在缺少「户」的行"},
      {"area with a unit", "a.csv", header + "东村,1组,张三,1.2亩,\n", "户「张三」耕地数量无效"},
      {"negative area", "a.csv", header + "东村,1组,张三,-1,\n", "户「张三」耕地数量无效"},
      {"16 digits", "a.csv", header + "东村,1组,张三,1,4301021962071212\n", "户「张三」身份证格式无效"},
      {"undecodable bytes", "a.csv", "\xFF\xFE\xFA\xFF", "无法识别文件编码"},
      {"too many rows", "a.csv", many, "文件数据行超过 100000 行，请拆分后再导入"},
      {"over 20 MiB", "a.csv", std::string((20 << 20) + 1, 'x'), "文件超过 20 MiB，请拆分后再导入"},
      {"not a zip", "a.xlsx", "村,组,户,耕地\n", ""},
      {"inflation bomb", "a.xlsx", *bomb, ""},
  };
  const std::string before = tables();
  for (const auto& c : cases) {
    auto r = import(c.data, c.name);
    // The raw reply is cut to 200 characters to keep a failure readable.
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.raw.substr(0, 200);
    const std::string detail = r.body.is_object() ? r.body.value("detail", std::string()) : r.raw;
    if (c.detail.empty())
      EXPECT_TRUE(detail.rfind("解析失败：", 0) == 0) << c.what << ": " << detail;
    else
      EXPECT_EQ(detail, c.detail) << c.what;
  }
  // One comparison after the loop covers the whole list, because no case is expected to write.
  EXPECT_EQ(tables(), before);
  EXPECT_TRUE(srv->query("SELECT id FROM op_logs WHERE action='import'").empty());
  EXPECT_EQ(upload(http(), "/api/farm/import", header, viewer, "a.csv").status, 403);
  // A request without a file fails on its form with 422, before the import's own checks and their
  // 400.
  EXPECT_EQ(call("POST", "/api/farm/import", nullptr, staff).status, 422);
}

// The households and planters begin with =, +, @ and -, which a spreadsheet could take for a
// formula. They must be exported as text and come back unchanged.
TEST_P(FarmTransfer, ExportImportsBackTheSamePlots) {
  const long long a = plot("东村", "1组", "=SUM(A1)", 3, "430102196207121222");
  planting(a, "+1", 1, {{"early_rice", 1}});
  planting(a, "@张", 1.5, {{"late_rice", 1.5}});
  plot("东村", "2组", "-乙", 0.125);
  plot("西村", "10组", "丙", 2.5);

  // The village is 西村, yet the file has the lines of 东村 as well: scope=all switches the filters
  // off.
  auto r = call("GET", "/api/farm/export?scope=all&village=%E8%A5%BF%E6%9D%91", nullptr, staff);
  ASSERT_EQ(r.status, 200);
  // (the test client decodes the percent-encoded name)
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"______.xlsx\"; filename*=UTF-8''种田补贴明细.xlsx");
  const xlsx::Book book = xlsx::read_book(r.raw);
  ASSERT_EQ(book.sheets.size(), 1u);
  const xlsx::Sheet& sheet = book.sheets[0];
  EXPECT_EQ(sheet.name, "种田补贴明细");
  // The header, two lines for the plot with two plantings and one for each of the other two plots
  // make five.
  ASSERT_EQ(sheet.rows.size(), 5u);
  auto line = [&](size_t row) {
    std::vector<std::string> out;
    for (size_t c = 0; c < 13; ++c) out.push_back(sheet.text(row, c));
    return out;
  };
  using Line = std::vector<std::string>;
  EXPECT_EQ(line(0), (Line{"村", "组", "户", "身份证", "耕地", "已分解", "未分解", "种植人", "种植面积", "早稻", "中稻", "晚稻", "再生稻"}));
  // The plot's own columns describe the whole plot, 3 less 1 + 1.5 leaving 0.5, while the columns
  // from the planter on belong to this planting.
  EXPECT_EQ(line(1), (Line{"东村", "1组", "=SUM(A1)", "430102196207121222", "3", "2.5", "0.5", "+1", "1", "1", "0", "0", "0"}));
  EXPECT_EQ(line(2)[7], "@张");
  // A plot without plantings still gets a line with a blank planter and zeros. On import that line
  // must bring back the plot without adding a planting.
  EXPECT_EQ(line(3), (Line{"东村", "2组", "-乙", "", "0.125", "0", "0.125", "", "0", "0", "0", "0", "0"}));
  EXPECT_EQ(sheet.cell(1, 2)->type, xlsx::Cell::Type::text);

  // Filters apply without scope; viewers get masked numbers.
  auto filtered = call("GET", "/api/farm/export?q=SUM", nullptr, viewer);
  const xlsx::Book small = xlsx::read_book(filtered.raw);
  ASSERT_EQ(small.sheets[0].rows.size(), 3u);
  EXPECT_EQ(small.sheets[0].text(1, 3), "4301**********1222");

  // The file brings back the plots and their plantings: a plot's further
  // planting line counts as no update; a plot that has plantings keeps
  // them and the reply says how many lines it left.
  auto planted = [&] {
    return srv->query("SELECT f.household, p.planter_name, p.area, p.early_rice, p.middle_rice, p.late_rice, "
                      "p.ratoon_rice FROM farm_plantings p JOIN farm_plots f ON f.id=p.plot_id ORDER BY p.id");
  };
  const json before = plots(), plantings_before = planted();
  clear_all();
  EXPECT_EQ(count("farm_plots"), 0);
  auto back = import(r.raw, "种田补贴明细.xlsx");
  ASSERT_EQ(back.status, 200) << back.raw;
  EXPECT_EQ(back.body["msg"], "新增 3 户，更新 0 户");
  EXPECT_EQ(plots(), before);
  EXPECT_EQ(planted(), plantings_before);
  auto again = import(r.raw, "种田补贴明细.xlsx");
  ASSERT_EQ(again.status, 200) << again.raw;
  // The second import finds the plots with their plantings. It updates the three plots and leaves
  // the two planting lines alone, or the plantings would be doubled.
  EXPECT_EQ(again.body["msg"], "新增 0 户，更新 3 户；已有种植的户保留原种植，未导入种植行 2 条");
  EXPECT_EQ(planted(), plantings_before);

  // Planting lines within the plot's land, by the planting rules; a file
  // that breaks them changes nothing.
  const std::string head = "村,组,户,耕地,种植人,种植面积,早稻,中稻\n";
  // In the first pair both lines give 丁 a land of 2, so they are two plantings of one plot, and
  // 1.5 + 1 = 2.5 is over it. The other two break planting rules, and the message names household
  // and planter so that the line can be found.
  const std::pair<std::string, std::string> refusals[] = {
      {"东村,3组,丁,2,甲,1.5,,\n东村,3组,丁,2,乙,1,,\n", "户「丁」种植面积合计超过耕地数量"},
      {"东村,3组,丁,2,,1,,\n", "户「丁」种植人「」：请填写种植人"},
      {"东村,3组,丁,2,甲,1,1,1\n", "户「丁」种植人「甲」：种了早稻就不能再计中稻"},
  };
  for (const auto& [rows, detail] : refusals) {
    auto bad = import(head + rows, "a.csv");
    EXPECT_EQ(bad.status, 400) << rows;
    EXPECT_EQ(bad.body["detail"], detail) << rows;
  }
  EXPECT_EQ(planted(), plantings_before);
  // Namesakes in one group are one plot to the import: the last listing's
  // land and plantings, the earlier listing's lines said to be left.
  clear_all();
  // Here the two lines give different land, 2 and then 1, and are taken as two listings of 丁.
  // Added together the plantings would be 2.5; just 乙's 1 is kept, within the later land of 1.
  auto namesakes = import(head + "东村,3组,丁,2,甲,1.5,,\n东村,3组,丁,1,乙,1,,\n", "a.csv");
  ASSERT_EQ(namesakes.status, 200) << namesakes.raw;
  EXPECT_EQ(namesakes.body["msg"], "新增 1 户，更新 1 户；同名户列出多次，只导入最后一次的种植，未导入种植行 1 条");
  EXPECT_EQ(srv->query("SELECT f.land_area, p.planter_name, p.area FROM farm_plots f "
                       "JOIN farm_plantings p ON p.plot_id=f.id WHERE f.household='丁'"),
            json::parse(R"([{"land_area":1.0,"planter_name":"乙","area":1.0}])"));
}

// Two imports of one file at once give what one after the other gives:
// every plot once, the second import updating what the first added.
TEST_P(FarmTransfer, TwoImportsAtOnceAsOneAfterTheOther) {
  std::string csv = "村,组,户,耕地\n";
  for (int i = 0; i < 3000; ++i) csv += "东村," + std::to_string(i % 9) + "组,户" + std::to_string(i) + ",1.5\n";
  // import() opens a client of its own, so the two threads share no connection. Both only read
  // csv, and it is declared before the future, whose destructor waits for the thread, so the text
  // outlives the upload.
  auto first = std::async(std::launch::async, [&] { return import(csv, "a.csv"); });
  const Reply second = import(csv, "a.csv");
  const Reply one = first.get();
  ASSERT_EQ(one.status, 200) << one.raw;
  ASSERT_EQ(second.status, 200) << second.raw;
  // Which import adds a given plot depends on timing, so the test fixes the sums: 3000 added and
  // 3000 updated between them. A plot inserted by both would raise the first sum and the row
  // count.
  EXPECT_EQ(one.body["added"].get<long long>() + second.body["added"].get<long long>(), 3000);
  EXPECT_EQ(one.body["updated"].get<long long>() + second.body["updated"].get<long long>(), 3000);
  EXPECT_EQ(count("farm_plots"), 3000);
}

TEST_P(FarmTransfer, Clear) {
  const long long a = plot("东村", "1组", "甲", 3);
  planting(a, "张", 1);
  planting(a, "李", 1);
  plot("东村", "1组", "乙", 1);
  const std::string before = tables();
  // The word is required even for the milder mode, and 确认 does not do in its place.
  EXPECT_EQ(refused("POST", "/api/farm/clear", {{"mode", "plantings"}, {"confirm_text", "确认"}}), "请输入「清空」二字确认");
  EXPECT_EQ(refused("POST", "/api/farm/clear", {{"mode", "some"}, {"confirm_text", "清空"}}), "未知清空方式");
  EXPECT_EQ(refused("POST", "/api/farm/clear", json::object()), "请输入「清空」二字确认");
  EXPECT_EQ(tables(), before);
  // Blanks around the word are ignored. This mode removes the two plantings and keeps both plots
  // with their land.
  json r = ok("POST", "/api/farm/clear", {{"mode", "plantings"}, {"confirm_text", " 清空 "}});
  EXPECT_EQ(r["msg"], "已清空种植与稻作 2 条，户耕地仍保留 2 户");
  EXPECT_EQ(count("farm_plots"), 2);
  EXPECT_EQ(count("farm_plantings"), 0);
  // Without a mode the route clears everything, which is why the word must be checked for an empty
  // body too.
  r = ok("POST", "/api/farm/clear", {{"confirm_text", "清空"}});
  EXPECT_EQ(r["msg"], "已清空全部数据：2 户、0 条种植记录");
  EXPECT_EQ(r["plots"], 2);
  EXPECT_EQ(count("farm_plots"), 0);
  // The three refused calls left no log row; the two that ran are logged with their mode, the
  // default written out as all.
  EXPECT_EQ(srv->query("SELECT detail FROM op_logs WHERE target_type='farm_clear' ORDER BY id"),
            json::parse(R"([{"detail":"plantings"},{"detail":"all"}])"));
}

TEST_P(FarmTransfer, OlderRoutesReadThePlotTables) {
  const long long a = plot("东村", "2组", "甲", 3);
  planting(a, "张", 1, {{"early_rice", 1}});
  planting(a, "李", 1.5, {{"late_rice", 1}, {"ratoon_rice", 0.5}});
  plot("东村", "10组", "乙", 2);
  plot("西村", "1组", "丙", 1);
  // This row sits in the older table and must not show up anywhere below: not in the totals, not
  // in the list of years and not in the search for 旧.
  row("farm_subsidies", {{"year", 2024}, {"village", "旧村"}, {"household_name", "旧户"}, {"land_area", 9}});

  json list = ok("GET", "/api/farm-subsidies?village=%E4%B8%9C%E6%9D%91");  // 东村
  // The list has a line for each planting and one for a plot without any: two for 甲 and one for 乙.
  EXPECT_EQ(list["total"], 3);
  // Land, split and left area are those of the plot and stand on both of 甲's lines, so adding up
  // the land column would count its 3 twice.
  EXPECT_EQ(list["items"][0], json::parse(R"({"village":"东村","group_name":"2组","household":"甲","id_card":"",
      "land_area":3.0,"split_area":2.5,"left_area":0.5,"planter_name":"张","plant_area":1.0,"early_rice":1.0,
      "middle_rice":0.0,"late_rice":0.0,"ratoon_rice":0.0})"));
  EXPECT_EQ(list["items"][2]["planter_name"], "");
  // The choices ignore the village filter: 1组 exists just in 西村 and is still offered.
  EXPECT_EQ(list["filters"], json::parse(R"({"villages":["东村","西村"],"groups":["1组","2组","10组"],"years":[]})"));
  EXPECT_EQ(ok("GET", "/api/farm-subsidies?q=%E6%97%A7")["total"], 0);  // 旧

  json summary = ok("GET", "/api/farm-subsidies/summary");
  // rows_n counts plots, 3, and not the four lines the list would have. The land is 3 + 2 + 1 = 6;
  // joined to the plantings without care, 甲 would count twice and make it 9.
  EXPECT_EQ(summary["totals"], json::parse(R"({"rows_n":3,"households":3,"land_area":6.0,"plant_area":2.5,
      "early_rice":1.0,"middle_rice":0.0,"late_rice":1.0,"ratoon_rice":0.5})"));
  EXPECT_EQ(summary["by_group"][1], json::parse(R"({"village":"东村","group_name":"10组","households":1,"land_area":2.0})"));

  auto r = call("GET", "/api/farm-subsidies/export?group_name=1%E7%BB%84", nullptr, viewer);
  ASSERT_EQ(r.status, 200);
  const xlsx::Book book = xlsx::read_book(r.raw);
  // The header and the single plot of 1组, so the export follows the filter, and a viewer may fetch
  // it.
  ASSERT_EQ(book.sheets[0].rows.size(), 2u);
  EXPECT_EQ(book.sheets[0].text(1, 2), "丙");
}

}  // namespace
