// Spreadsheet export, templates and import through real HTTP on both databases.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "api/db/savepoint.hpp"
#include "api/export/columns.hpp"
#include "api/http/download.hpp"
#include "util/clock.hpp"
#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"
#include "tests/support/xlsx_fixture.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;

namespace {

// Drives the export, template and import endpoints of a test server and checks the reply, the rows
// left in the database and the op_logs entry. The parameterised tests share the Sheets fixture,
// which seeds rows by plain SQL before a request and queries them afterwards. Export replies are
// read back into an xlsx::Book, while uploads come from short Python scripts, from xlsx::Workbook
// or straight from an earlier export. Tests that need openpyxl skip themselves when it is not
// there. The plain TESTs need no server: they check download headers, the statement order of
// savepoint batches and the reading of single cells.
xlsx::Book book_of(const Reply& r) {
  // EXPECT and not ASSERT, because ASSERT macros return void and cannot stand in a function that
  // returns a Book. After a wrong status the body is therefore still parsed; its first 300 bytes
  // go into the message.
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
  return xlsx::read_book(r.raw);
}

// A row beyond the end gives an empty list, so a sheet that is too short shows up as a failed
// comparison and not as an out-of-range read.
std::vector<std::string> row_texts(const xlsx::Sheet& s, size_t row) {
  std::vector<std::string> out;
  if (row < s.rows.size())
    for (const auto& c : s.rows[row]) out.push_back(c.text);
  return out;
}

// label → value of the "导出信息" sheet.
std::map<std::string, std::string> info_of(const xlsx::Book& b) {
  std::map<std::string, std::string> out;
  const xlsx::Sheet* s = b.find("导出信息");
  // The function returns a map, so a fatal assertion cannot be used here; the test for null below
  // keeps a missing sheet from being dereferenced, and the caller then sees an empty map.
  EXPECT_NE(s, nullptr);
  if (s)
    for (size_t r = 0; r < s->rows.size(); ++r) out[s->text(r, 0)] = s->text(r, 1);
  return out;
}

// The expected headers come from the column table itself, so a renamed column needs no change
// here. An unknown kind makes at() throw, which fails the test.
std::vector<std::string> headers_of(const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& c : api::sheets::export_cols().at(kind)) out.push_back(c.header);
  return out;
}

}  // namespace

// Adds SQL shortcuts and seed rows to the server fixture. Everything goes through srv, the server
// of the running test, so a test that starts a second server has to query that one by itself.
class Sheets : public ServerTest {
 protected:
  // For an INSERT the result is used below as the id of the new row, which is how groups, houses,
  // households and residents get linked.
  long long exec(const std::string& sql, const db::Args& args = {}) { return srv->exec(sql, args); }
  json query(const std::string& sql, const db::Args& args = {}) { return srv->query(sql, args); }
  // A group, a house in building "1栋" and a household of that group and house.
  long long household(const std::string& no, const std::string& head) {
    // The group and the house come first because the household row stores their ids. A second call
    // would insert 一组 and 1栋 again, so tests call this once and add further households with SQL of
    // their own.
    long long g = exec("INSERT INTO village_groups (name, code) VALUES ('一组', '1')");
    long long h = exec("INSERT INTO houses (building, address) VALUES ('1栋', '村东')");
    return exec("INSERT INTO households (household_no, head_name, group_id, house_id) VALUES (%s,%s,%s,%s)",
                {no, head, g, h});
  }
  // birth is json so that nullptr can store NULL, for a person whose date is unknown. The gender
  // is fixed to 男, whatever the relation or the card number says.
  long long resident(long long hid, const std::string& name, const std::string& card, const json& birth,
                     const std::string& phone = "13800138000", const std::string& relation = "户主") {
    return exec("INSERT INTO residents (household_id, name, id_card, phone, gender, birth_date, relation) "
                "VALUES (%s,%s,%s,%s,'男',%s,%s)",
                {hid, name, card, phone, birth, relation});
  }
};
VELSO_BOTH_BACKENDS(Sheets);

// Sheet positions count from zero. The columns read here are 1 for the group, 5 for the name, 8
// for the ID card and 9 for the phone; people start at row 2, below the title and the headers.
TEST_P(Sheets, ResidentExportLayoutMaskingAndLog) {
  long long hid = household("H001", "王大");
  resident(hid, "王大", "430101198001011234", "1980-01-01");
  resident(hid, "=1+1", "", nullptr, "", "之子");  // a formula-looking name stays text
  auto admin = srv->admin_token();
  auto r = http().get("/api/export/residents", admin);
  EXPECT_EQ(r.content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"residents.xlsx\"");
  auto book = book_of(r);
  ASSERT_EQ(book.sheets.size(), 2u);
  const auto& s = book.sheets[0];
  EXPECT_EQ(s.name, "residents");
  // The title carries the time of the export, which differs from run to run, so its start and its
  // end are compared and the middle is left open.
  EXPECT_TRUE(s.text(0, 0).starts_with("岚禾系统导出 · 操作人：系统管理员 · 时间：")) << s.text(0, 0);
  EXPECT_TRUE(s.text(0, 0).ends_with(" · 模块：residents · 年龄按足月")) << s.text(0, 0);
  EXPECT_EQ(row_texts(s, 1), headers_of("residents"));
  ASSERT_EQ(s.rows.size(), 6u);  // title, headers, two people, an empty row, the watermark
  EXPECT_EQ(s.text(2, 5), "王大");
  EXPECT_EQ(s.text(2, 8), "430101198001011234");
  EXPECT_EQ(s.text(2, 9), "13800138000");
  EXPECT_EQ(s.text(2, 1), "一组");
  EXPECT_EQ(s.text(3, 5), "=1+1");
  // The same text could also belong to a formula cell. The type has to be text, or a spreadsheet
  // program would show 2 in place of the name =1+1.
  EXPECT_EQ(s.cell(3, 5)->type, xlsx::Cell::Type::text);
  EXPECT_TRUE(s.rows[4].empty());
  EXPECT_TRUE(s.text(5, 0).starts_with("【水印】导出人 系统管理员 / ")) << s.text(5, 0);
  EXPECT_TRUE(s.text(5, 0).ends_with(" / 仅限岚禾内部使用 请勿外传"));
  auto info = info_of(book);
  EXPECT_EQ(info["系统"], "岚禾系统");
  EXPECT_EQ(info["模块"], "residents");
  EXPECT_EQ(info["账号"], "admin");
  // Counts the residents, 2, and not the six rows of the sheet with its title, headers and
  // watermark.
  EXPECT_EQ(info["记录数"], "2");
  EXPECT_EQ(info["年龄算法"], "足月（满周岁）");
  EXPECT_EQ(info["说明"], "本文件含操作人水印，仅供内部办公");
  auto log = query("SELECT action, target_type, target_id, detail FROM op_logs WHERE action='export'");
  // The log is read while a single export has been made; the masked exports come after this check
  // so that they cannot change the count.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["target_type"], "residents");
  // An export concerns a whole list, so there is no single row for target_id to name. In the
  // detail below, q is blank because the request had no search text.
  EXPECT_TRUE(log[0]["target_id"].is_null());
  EXPECT_EQ(log[0]["detail"], "q= rows=2");

  // Viewers, and anyone asking with online=false, get masked numbers.
  srv->add_user("viewer1", "viewer-pass-1", "viewer");
  auto viewer = srv->login("viewer1", "viewer-pass-1");
  // Two separate reasons to mask: the viewer asks without a flag and is masked for the role, the
  // admin is masked because of online=false.
  for (const auto& [token, path] : {std::pair{viewer, "/api/export/residents"},
                                    std::pair{admin, "/api/export/residents?online=false"}}) {
    auto masked = book_of(http().get(path, token));
    // Of 18 characters the first four and last four stay with ten stars between them; of the
    // phone's 11 digits the first three and last four stay with four stars. The lengths do not
    // change.
    EXPECT_EQ(masked.sheets[0].text(2, 8), "4301**********1234") << path;
    EXPECT_EQ(masked.sheets[0].text(2, 9), "138****8000") << path;
  }
}

// An export holds every row its filters select, well past one chunk of rows,
// in the list's order.
TEST_P(Sheets, ExportHoldsEveryResident) {
  // Larger than the page of 5000 asked for below, and a multiple of 400, so the loop sends 13 full
  // INSERT statements. Single inserts would need 5200 round trips.
  const int n = 5200;
  for (int from = 0; from < n; from += 400) {
    std::string sql = "INSERT INTO residents (name, id_card, relation) VALUES ";
    for (int i = from; i < std::min(n, from + 400); ++i)
      sql += (i == from ? "" : ",") + std::string("('人") + std::to_string(i) + "', '', '')";
    exec(sql);
  }
  auto book = book_of(http().get("/api/export/residents", srv->admin_token()));
  EXPECT_EQ(info_of(book)["记录数"], std::to_string(n));
  const auto& s = book.sheets[0];
  // 5200 residents give 5204 rows. This is an ASSERT because the loops below index rows up to
  // 5201.
  ASSERT_EQ(s.rows.size(), n + 4u);  // title, headers, the rows, an empty row, the watermark
  std::set<std::string> names;
  // With the row count already fixed, a resident exported twice would push another one out, and
  // the set would hold fewer than 5200 names.
  for (size_t r = 2; r < 2u + n; ++r) names.insert(s.text(r, 5));
  EXPECT_EQ(names.size(), static_cast<size_t>(n));
  EXPECT_TRUE(names.count("人0") && names.count("人5199"));
  // One page of the list holds 5000 of the 5200 residents, so the order is compared for those; the
  // remaining 200 are covered by the names collected above.
  const json list = http().get("/api/residents?page=1&page_size=5000", srv->admin_token()).body;
  ASSERT_EQ(list["items"].size(), 5000u);
  // Sheet row 2 + i must carry the id of list item i. ASSERT stops at the first difference, as one
  // shifted row would otherwise report thousands of failures.
  for (size_t i = 0; i < 5000; ++i)
    ASSERT_EQ(s.text(2 + i, 0), std::to_string(list["items"][i]["id"].get<long long>())) << i;
}

TEST_P(Sheets, AgeBoundsByYearAndInFullYears) {
  // Ages depend on today, so the date is pinned for the whole test; without it the expected names
  // would drift with the calendar. On this day 五十 is 50 under both ways of counting.
  FixedClock at("2025-06-15 10:00:00");
  long long hid = household("H1", "甲");
  resident(hid, "年份六十", "", "1965-09-01");                    // 60 by year, 59 in full years
  resident(hid, "号码六十一", "430101196401011238", nullptr);      // 61 from the number alone
  resident(hid, "五十", "", "1975-01-01");
  srv->add_user("viewer1", "viewer-pass-1", "viewer");
  auto viewer = srv->login("viewer1", "viewer-pass-1");
  // One request with the names it must select and the end of its title. An open side of the range
  // is written as a star: 年龄60~* or 年龄*~59. In the third case 年份六十 is still 59 in full years and
  // so passes a maximum of 59. A bound that is not a number, abc, counts as no bound: all three
  // people come back and the title names no range.
  struct Case {
    std::string query;
    std::vector<std::string> names;
    std::string title_tail;
  } cases[] = {
      {"age_min=60&age_mode=year", {"年份六十", "号码六十一"}, " · 年龄按年份 · 年龄60~*"},
      {"age_min=60&age_mode=full", {"号码六十一"}, " · 年龄按足月 · 年龄60~*"},
      {"age_max=59&age_mode=%E8%B6%B3%E6%9C%88", {"年份六十", "五十"}, " · 年龄按足月 · 年龄*~59"},  // 足月
      {"age_min=abc&age_mode=year", {"年份六十", "号码六十一", "五十"}, " · 年龄按年份"},
  };
  for (const auto& c : cases) {
    auto book = book_of(http().get("/api/export/residents?" + c.query, viewer));
    const auto& s = book.sheets[0];
    std::vector<std::string> names;
    // Stops before the last two rows, the empty one and the watermark: with two people the sheet
    // has six rows and r takes 2 and 3. The sum on the left avoids a size_t subtraction, which
    // would wrap around for a sheet of fewer than two rows.
    for (size_t r = 2; r + 2 < s.rows.size(); ++r) names.push_back(s.text(r, 5));
    // Both lists are sorted because this test is about who is selected and not about the order.
    std::sort(names.begin(), names.end());
    auto want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << c.query;
    EXPECT_TRUE(s.text(0, 0).ends_with(c.title_tail)) << c.query << ": " << s.text(0, 0);
    EXPECT_EQ(info_of(book)["记录数"], std::to_string(want.size())) << c.query;
  }
  auto book = book_of(http().get("/api/export/residents?age_min=60&age_mode=year", viewer));
  auto info = info_of(book);
  EXPECT_EQ(info["年龄算法"], "按年份");
  EXPECT_EQ(info["年龄下限"], "60");
  // operator[] gives an empty string for a label that is not in the map too, so this holds whether
  // the upper bound is written blank or left out.
  EXPECT_EQ(info["年龄上限"], "");
}

// One household with one resident, who is also a veteran and receives dibao, fills the exports
// whose first data row is read after the loop.
TEST_P(Sheets, EveryKindExportsItsColumns) {
  long long hid = household("H1", "甲");
  long long rid = resident(hid, "甲", "430101196001011234", "1960-01-01");
  exec("INSERT INTO veterans (resident_id, name, id_card, service_status) VALUES (%s,'甲','430101196001011234','退役军人')",
       {rid});
  exec("INSERT INTO dibao_households (household_id, head_name, monthly_amount) VALUES (%s,'甲',350.5)", {hid});
  auto t = srv->admin_token();
  // Going through the column table means a newly added kind is tested without a change here: its
  // route must answer, its sheet must bear the kind's name, and its header row must match the
  // table.
  for (const auto& [kind, cols] : api::sheets::export_cols()) {
    auto book = book_of(http().get("/api/export/" + kind, t));
    ASSERT_FALSE(book.sheets.empty()) << kind;
    EXPECT_EQ(book.sheets[0].name, kind);
    EXPECT_EQ(row_texts(book.sheets[0], 1), headers_of(kind)) << kind;
  }
  // auto copies the sheet out of the temporary Book. A reference would dangle at the end of the
  // statement, since binding to an element does not prolong the life of the Book.
  auto vet = book_of(http().get("/api/export/veterans", t)).sheets[0];
  EXPECT_EQ(vet.text(2, 6), "优抚对象");  // the list's mark, no status filter
  auto dibao = book_of(http().get("/api/export/dibao_households", t)).sheets[0];
  EXPECT_EQ(dibao.text(2, 2), "H1");  // the household's number beside its id
  EXPECT_EQ(dibao.text(2, 8), "350.5");
  auto houses = book_of(http().get("/api/export/houses", t)).sheets[0];
  EXPECT_EQ(houses.text(2, 3), "一组甲屋");  // the doorplate rewritten as the list serves it
  auto hh = book_of(http().get("/api/export/households", t)).sheets[0];
  EXPECT_EQ(hh.text(2, 4), "1");
  EXPECT_EQ(hh.text(2, 5), "0");

  // The kind in the path is checked against what can be exported, so a table like users gives 404.
  // A known kind without a token gives 401, as the last line of this test shows.
  auto none = http().get("/api/export/users", t);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["detail"], "不支持导出该模块");
  EXPECT_EQ(http().get("/api/export/residents").status, 401);
}

TEST_P(Sheets, Templates) {
  auto t = srv->admin_token();
  for (const std::string kind : {"houses", "households", "residents"}) {
    auto r = http().get("/api/import/template/" + kind, t);
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"template_" + kind + ".xlsx\"");
    auto book = book_of(r);
    ASSERT_EQ(book.sheets.size(), 2u);
    EXPECT_EQ(book.sheets[0].name, "导入模板");
    EXPECT_EQ(book.sheets[1].name, "填写说明");
    // The book has to open on the sheet to be filled in and not on the instructions behind it.
    EXPECT_EQ(book.active, 0u);
    // Returned as a pointer and dereferenced without a check, so the three kinds of this loop must
    // have template columns.
    const auto* cols = api::sheets::template_cols(kind);
    // Each column has two heading rows, the header to read in row 0 and the key in row 1. Imports
    // of a filled template have to pass over the second one.
    for (size_t i = 0; i < cols->size(); ++i) {
      EXPECT_EQ(book.sheets[0].text(0, i), (*cols)[i].header);
      EXPECT_EQ(book.sheets[0].text(1, i), (*cols)[i].key);
    }
    EXPECT_EQ(book.sheets[1].text(0, 0), "普通导入填写说明");
    EXPECT_EQ(book.sheets[1].text(7, 0), "6. 大批量覆盖式导入请用「对比导入」模板。");
  }
  // veterans can be exported but has no template, so the kind is refused with 400 here, where an
  // unknown export kind gives 404.
  auto other = http().get("/api/import/template/veterans", t);
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body["detail"], "仅支持房屋/户籍户/居民模板");
}

// A households template filled in by another program: the key row is passed
// over, the flag columns read yes/no words, an empty land area stores 0.
TEST_P(Sheets, HouseholdsFromAFilledTemplate) {
  auto bytes = python_workbook(R"(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "导入模板"
ws.append(["村民小组", "户号", "户主", "户主耕地面积", "实际住址", "空挂户", "人户分离", "房屋ID", "备注"])
ws.append(["group_name", "household_no", "head_name", "land_area", "actual_address", "is_vacant", "is_separated", "house_id", "remark"])
ws.append(["三组", "A01", "赵一", None, "外地", "是", "否", None, ""])
ws.append(["三组", "A02", "钱二", 2.5, "", "空挂", True, 999999, ""])
ws.append(["三组", "A03", "示例户主", 1, "", "", "", None, ""])
ws.append(["", "A01", "孙三", None, "", "", "", None, "户号重复"])
ws.append(["", "A04", "李四", "几亩", "", "", "", None, ""])
ws.append([])
ws.append(["", "A05", "周五", "3", "", "n", "人户分离", None, "导入前请删"])
wb.save(sys.argv[1])
)");
  // The workbook is written by a real Python process. A machine without it skips the test, which
  // says nothing about the import.
  if (!bytes) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
  auto r = upload(http(), "/api/import/households", *bytes, srv->admin_token());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["created"], 2);
  // Messages number sheet rows from 1, with headers in row 1 and keys in row 2. Rows 3 and 4 are
  // created, 6 and 7 are skipped. Row 5 with the sample name 示例户主, the blank row 8 and row 9 with
  // the remark 导入前请删 count as neither.
  EXPECT_EQ(r.body["skipped"], 2);
  // Three messages against two skipped rows: the unknown house of row 4 is a notice, and its
  // household is written without a house.
  EXPECT_EQ(r.body["errors"], json({"第4行房屋ID 999999 不存在，未挂房屋", "第6行户号重复：A01（与第3行相同）",
                                    "第7行失败：户主耕地面积不是数字：几亩"}));
  auto rows = query("SELECT h.household_no, h.head_name, h.land_area, h.is_vacant, h.is_separated, h.house_id, "
                    "h.actual_address, g.name AS g, g.code AS code FROM households h "
                    "LEFT JOIN village_groups g ON g.id=h.group_id ORDER BY h.id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["household_no"], "A01");
  EXPECT_EQ(rows[0]["land_area"].get<double>(), 0);
  EXPECT_EQ(rows[0]["is_vacant"], 1);
  EXPECT_EQ(rows[0]["is_separated"], 0);
  EXPECT_EQ(rows[0]["g"], "三组");
  // A group made during an import has no code of its own in the file; its name serves as the code
  // too.
  EXPECT_EQ(rows[0]["code"], "三组");
  EXPECT_EQ(rows[1]["land_area"].get<double>(), 2.5);
  // This row has 空挂 in one flag column and a boolean cell in the other; both read as 1, like the
  // plain 是 of the row before.
  EXPECT_EQ(rows[1]["is_vacant"], 1);
  EXPECT_EQ(rows[1]["is_separated"], 1);
  EXPECT_TRUE(rows[1]["house_id"].is_null());  // names no house
  // Both created rows name 三组, which is made for the first and found again for the second.
  EXPECT_EQ(query("SELECT id FROM village_groups").size(), 1u);
  auto log = query("SELECT target_type, detail FROM op_logs WHERE action='import'");
  // One entry for the whole file, not one for each row.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["detail"], "created=2 skipped=2");
}

TEST(DownloadReply, ContentDisposition) {
  // A plain ASCII name gives the quoted form alone. Otherwise the quoted form gets one underscore
  // for each character it cannot carry and the second form holds the percent-encoded UTF-8 bytes:
  // the four characters 种田补贴 and the underscore after them give five underscores, not one for each
  // byte. Quotes and line breaks are replaced as well, since they would end the value or the
  // header line early. An empty name becomes download.
  struct Case {
    std::string name, header;
  } cases[] = {
      {"residents.xlsx", "attachment; filename=\"residents.xlsx\""},
      {"种田补贴_2025.xlsx",
       "attachment; filename=\"_____2025.xlsx\"; filename*=UTF-8''%E7%A7%8D%E7%94%B0%E8%A1%A5%E8%B4%B4_2025.xlsx"},
      {"a\"b\r\n.xlsx", "attachment; filename=\"a_b__.xlsx\"; filename*=UTF-8''a%22b%0D%0A.xlsx"},
      {"50% off.xlsx", "attachment; filename=\"50_ off.xlsx\"; filename*=UTF-8''50%25%20off.xlsx"},
      {"", "attachment; filename=\"download\""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::content_disposition(c.name), c.header) << c.name;
  auto r = http::download_reply("data", "text/csv", "名单.csv");
  EXPECT_EQ(r.content_type, "text/csv");
  EXPECT_EQ(r.headers.at(0).first, "Content-Disposition");
}

namespace {

// A MySQL connection that only notes its statements; a step can make the
// server drop the whole transaction (as a deadlock does): its savepoint is gone.
struct NotingConnection : db::Connection {
  // The steps of the tests write into this list too, so it shows the SQL statements and the step
  // calls in one common order.
  std::vector<std::string> log;
  // Set by a step just before it throws; from then on the savepoint cannot be rolled back to,
  // until a full rollback clears the flag.
  bool transaction_lost = false;
  db::Dialect dialect() const override { return db::Dialect::mysql; }
  db::Result run(const std::string& sql, const db::Args&) override {
    // Noted before the throw, so a refused ROLLBACK TO is still in the log and can be expected
    // there.
    log.push_back(sql);
    if (transaction_lost && sql == "ROLLBACK TO SAVEPOINT step") throw db::Error("savepoint does not exist");
    return {};
  }
  db::Result run_many(const std::string&, const std::vector<db::Args>&) override { return {}; }
  void commit() override { log.push_back("COMMIT"); }
  void rollback() override {
    log.push_back("ROLLBACK");
    transaction_lost = false;
  }
  bool in_transaction() const override { return false; }
  bool reusable() override { return true; }
  void claim(std::string_view) override {}
};

}  // namespace

// A batch stays in the caller's unit of work: a failing step is handed over
// alone and nothing is committed. When the transaction is lost, the failure
// is thrown for the whole unit to fail. MySQL leaves a step's savepoint to
// the next one of its name.
TEST(SavepointBatch, KeepsTheUnitAndThrowsWhenItIsLost) {
  for (bool lose : {false, true}) {
    SCOPED_TRACE(lose);
    NotingConnection c;
    // One slot for each step, filled by the failure callback with the message. An empty string
    // means the callback was not called for that step.
    std::vector<std::string> failed(3);
    // Wrapped in a lambda so that the same batch can run inside EXPECT_THROW or on its own.
    auto run = [&] {
      db::savepoint_batch(
          c, 3,
          [&](size_t i) {
            c.log.push_back("step " + std::to_string(i));
            if (i == 1) {
              // The flag has to change before the throw: the batch answers the exception with
              // ROLLBACK TO SAVEPOINT, and that statement must already find the savepoint gone.
              c.transaction_lost = lose;
              throw db::Error(lose ? "deadlock" : "refused");
            }
          },
          [&](size_t i, const std::exception& e) { failed[i] = e.what(); });
    };
    // The part common to both runs. There is no RELEASE after step 0, since the next SAVEPOINT of
    // the same name replaces the old one.
    std::vector<std::string> want = {"SAVEPOINT step", "step 0", "SAVEPOINT step", "step 1",
                                     "ROLLBACK TO SAVEPOINT step"};
    // When the transaction is lost, the log ends with the refused ROLLBACK TO: step 2 does not run
    // and no failure is handed over. Otherwise the savepoint is released and step 2 runs as if
    // step 1 had not been there.
    if (lose) {
      EXPECT_THROW(run(), db::Error);
      EXPECT_EQ(failed, std::vector<std::string>(3));
    } else {
      run();
      want.insert(want.end(), {"RELEASE SAVEPOINT step", "SAVEPOINT step", "step 2"});
      EXPECT_EQ(failed, (std::vector<std::string>{"", "refused", ""}));
    }
    // The whole log is compared, so a COMMIT or a full ROLLBACK issued by the batch would fail the
    // test as well.
    EXPECT_EQ(c.log, want);
  }
}

// A batch at once: the steps and the finish under one savepoint; when a step
// fails, the batch is rolled back and its steps run again one by one, the
// failing one handed over alone.
TEST(SavepointBatch, AtOnceAndAgainOneByOne) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    NotingConnection c;
    std::vector<std::string> failed(2);
    // Set by the callback that tells the caller of the second attempt. Steps can run twice, so a
    // caller may have to drop what the first attempt left in its own memory.
    bool again = false;
    db::savepoint_batch_at_once(
        c, 2,
        [&](size_t i) {
          c.log.push_back("step " + std::to_string(i));
          if (fail && i == 1) throw db::Error("refused");
        },
        [&] { c.log.push_back("finish"); }, [&] { again = true; },
        [&](size_t i, const std::exception& e) { failed[i] = e.what(); });
    // Without a failure, finish follows the last step under the same savepoint. With one, step 0
    // runs twice, once in the batch and once alone, and finish does not run at all.
    std::vector<std::string> want = {"SAVEPOINT batch", "step 0", "step 1"};
    if (fail)
      want.insert(want.end(), {"ROLLBACK TO SAVEPOINT batch", "RELEASE SAVEPOINT batch", "SAVEPOINT step", "step 0",
                               "SAVEPOINT step", "step 1", "ROLLBACK TO SAVEPOINT step", "RELEASE SAVEPOINT step"});
    else
      want.push_back("finish");
    EXPECT_EQ(c.log, want);
    EXPECT_EQ(again, fail);
    // Step 1 throws in both attempts, but the failure is handed over for the second one, where it
    // is known to concern that step alone.
    EXPECT_EQ(failed, (std::vector<std::string>{"", fail ? "refused" : ""}));
  }
}

TEST(ImportCells, YesNoReading) {
  // Surrounding spaces and letter case do not matter. A longer text holding the word for the state
  // counts as yes, as 已空挂 and 分离户 do, while a text that is no known answer, such as 未知 or 2, reads
  // as 0 and raises no error.
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"", 0},      {" 是 ", 1}, {"YES", 1}, {"True", 1}, {"有", 1},    {"空挂", 1}, {"人户分离", 1},
               {"否", 0},    {"No", 0},   {"FALSE", 0}, {"无", 0},  {"0", 0},     {"1", 1},    {"不是", 1},
               {"已空挂", 1}, {"分离户", 1}, {"未知", 0}, {"2", 0}};
  for (const auto& c : cases) EXPECT_EQ(api::sheets::yes_no(c.text), c.value) << c.text;
}

TEST(ImportCells, DateCells) {
  // A time part is dropped, slashes, dots and 年月日 are taken as separators, and one-digit parts are
  // padded: 1990/5/7 becomes 1990-05-07. An empty cell is JSON null, not an empty string.
  struct Case {
    const char* text;
    json value;
  } cases[] = {{"", nullptr},
               {"1990-05-17 00:00:00", "1990-05-17"},
               {"1990-05-17", "1990-05-17"},
               {"1990/5/7", "1990-05-07"},
               {"1990.05.17", "1990-05-17"},
               {"1990年5月17日", "1990-05-17"}};
  for (const auto& c : cases) EXPECT_EQ(api::sheets::date_value(c.text, "出生日期"), c.value) << c.text;
  // A day that does not exist, the day written first, a word, a date without its day and a date
  // with a trailing letter. Each must throw, so that the import can refuse the row and not store a
  // wrong date.
  for (const char* bad : {"1990-02-30", "17/05/1990", "昨天", "1990-5", "19900517x"})
    EXPECT_THROW(api::sheets::date_value(bad, "出生日期"), std::runtime_error) << bad;
}

// Residents from another producer's workbook: dates as date cells, phone
// numbers and an ID number stored as numbers, the ID-card step and name
// cleaning of the resident routes, automatic groups and households.
TEST_P(Sheets, ResidentsFromAnotherProducer) {
  // On this day somebody born on 1958-01-01 is 67, the age that is written into the name cell of
  // the first row.
  FixedClock at("2025-06-15 10:00:00");
  long long hid = household("OLD", "旧户");
  // Stored with a capital X and no spaces. The file repeats the number with a small x and spaces
  // around it, and must still be recognised as a duplicate.
  resident(hid, "已有", "43010119800101123X", "1980-01-01");
  auto bytes = python_workbook(R"(
import sys, datetime, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Sheet1"
ws.append(["组别", "户号", "姓名", "与户主关系", "身份证号", "性别", "出生年月", "手机号", "生存状态", "去世日期", "备注"])
ws.append(["五组", "N01", " 张三 67岁", "户主", "430101195801011216", "女", None, 13912345678, "在世", None, ""])
ws.append(["五组", "N01", "张小", "之子", "", "", datetime.date(1985, 2, 2), None, "", None, ""])
ws.append(["", "N02", "老李", "户主", "", "男", datetime.datetime(1930, 3, 4, 0, 0), None, "已故", datetime.date(2020, 1, 2), ""])
ws.append(["", "", "重号", "", " 43010119800101123x ", "", None, None, "", None, ""])
ws.append(["", "", "", "", "", "男", None, None, "", None, "只有备注"])
ws.append(["", "", "示例人", "", "", "", None, None, "", None, ""])
ws.append(["", "", "坏日期", "", "", "", "1990-13-01", None, "", None, ""])
ws.append(["", "", "数字号码", "", 430101198502021238, "", None, None, "", None, ""])
wb.save(sys.argv[1])
)");
  if (!bytes) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
  auto r = upload(http(), "/api/import/residents", *bytes, srv->admin_token());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["created"], 3);
  // There is no key row here, so data starts in sheet row 2. Rows 2 to 4 are created; 5, 6, 8 and
  // 9 are skipped for a known card number, a missing name, a bad date and a number that lost
  // digits. Row 7 is the sample person 示例人 and is not counted.
  EXPECT_EQ(r.body["skipped"], 4);
  // An 18-digit number stored as a number has lost its last digits in the file.
  EXPECT_EQ(r.body["errors"], json({"第5行身份证重复：43010119800101123X", "第6行缺少姓名",
                                    "第8行失败：出生日期无法识别：1990-13-01",
                                    "第9行失败：身份证号被存成了数字，末几位已丢失，请把该列设为文本后重填"}));
  // Leaves out the resident who was there before; ordering by id gives the rows in the order of
  // the file.
  auto rows = query(
      "SELECT r.name, r.id_card, r.gender, r.birth_date, r.phone, r.life_status, r.death_date, r.relation, "
      "h.household_no, h.head_name, g.name AS g FROM residents r LEFT JOIN households h ON h.id=r.household_id "
      "LEFT JOIN village_groups g ON g.id=h.group_id WHERE r.name <> '已有' ORDER BY r.id");
  ASSERT_EQ(rows.size(), 3u);
  // Takes the first ten characters so that a value with a time part compares equal to the bare
  // date. NULL becomes an empty string, which matches no expected date.
  auto date10 = [](const json& v) { return v.is_string() ? v.get<std::string>().substr(0, 10) : std::string(); };
  EXPECT_EQ(rows[0]["name"], "张三");
  EXPECT_EQ(rows[0]["gender"], "男");  // from the number, over the cell
  EXPECT_EQ(date10(rows[0]["birth_date"]), "1958-01-01");
  // The phone was a numeric cell; it has to come back as plain digits, without a decimal part or
  // an exponent.
  EXPECT_EQ(rows[0]["phone"], "13912345678");
  EXPECT_EQ(rows[0]["household_no"], "N01");
  EXPECT_EQ(rows[0]["head_name"], "张三");
  EXPECT_EQ(rows[0]["g"], "五组");
  EXPECT_EQ(rows[1]["household_no"], "N01");            // joined the household the first row made
  EXPECT_EQ(date10(rows[1]["birth_date"]), "1985-02-02");
  // The file says 已故, and the import stores the wording the database uses.
  EXPECT_EQ(rows[2]["life_status"], "去世");
  EXPECT_EQ(date10(rows[2]["death_date"]), "2020-01-02");
  EXPECT_EQ(date10(rows[2]["birth_date"]), "1930-03-04");
  // The third row names no group, so its new household N02 is made without one.
  EXPECT_TRUE(rows[2]["g"].is_null());
  EXPECT_EQ(query("SELECT id FROM households WHERE household_no='N01'").size(), 1u);
}

TEST_P(Sheets, ThirtyErrorsAtMost) {
  auto bytes = python_workbook(R"(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["姓名", "备注"])
for i in range(31):
    ws.append([None, "无名%d" % i])
wb.save(sys.argv[1])
)");
  if (!bytes) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
  auto r = upload(http(), "/api/import/residents", *bytes, srv->admin_token());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["skipped"], 31);
  ASSERT_EQ(r.body["errors"].size(), 30u);
  // The 31 nameless people stand in sheet rows 2 to 32. Index 29 is the thirtieth message, for row
  // 31; row 32 has no message of its own but is still in the skipped count.
  EXPECT_EQ(r.body["errors"][29], "第31行缺少姓名");
}

TEST_P(Sheets, ImportRefusals) {
  auto admin = srv->admin_token();
  // The given rows are pasted between the fixed parts of a script, so each of them has to be a
  // full Python line ending in a newline.
  auto one_sheet = [](const std::string& rows) {
    return python_workbook("import sys, openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\n" + rows +
                           "wb.save(sys.argv[1])\n");
  };
  auto unknown = one_sheet("ws.append(['甲', '乙'])\nws.append(['1', '2'])\n");
  auto single = one_sheet("ws.append(['姓名'])\n");
  auto bomb = inflation_bomb();
  // Good rows, then a sheet that breaks off: found before any row is written.
  auto damaged = python_workbook(R"(
import sys, zipfile
rows = "".join('<row r="%d"><c r="A%d" t="inlineStr"><is><t>%s</t></is></c></row>' % (i, i, "姓名" if i == 1 else "人%d" % i)
               for i in range(1, 200))
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("xl/workbook.xml", '<workbook xmlns:r="r"><sheets><sheet name="Sheet1" r:id="rId1"/></sheets></workbook>')
    z.writestr("xl/_rels/workbook.xml.rels",
               '<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
    z.writestr("xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "<row><c><v>1</v></row></sheetData></worksheet>")
)");
  if (!unknown || !single || !bomb || !damaged) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
  // Built after the check above because the result is dereferenced at once; by then Python is
  // known to work.
  std::string no_workbook = *python_workbook(
      "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n    z.writestr('hello.txt', 'hi')\n");
  // The cases also fix the order of the checks. The header-only sheet gives 表格无数据 for residents
  // but the message about the kind for veterans, so the kind comes first. The last body is one
  // byte over 20 MiB and no zip either, and the answer names the size.
  struct Case {
    std::string what, kind, data;
    int status;
    std::string detail;
  } cases[] = {
      {"not a zip", "residents", "name,id\n张三,1\n", 400, "无法读取 Excel 文件"},
      {"zip without a workbook", "residents", no_workbook, 400, "无法读取 Excel 文件"},
      {"inflation bomb", "residents", *bomb, 400, "无法读取 Excel 文件"},
      {"damaged after 198 good rows", "residents", *damaged, 400, "无法读取 Excel 文件"},
      {"unknown headers", "houses", *unknown, 400, "表头无法识别，请先下载模板"},
      {"one row", "residents", *single, 400, "表格无数据"},
      {"other kind", "veterans", *single, 400, "仅支持导入房屋/户籍户/居民"},
      {"over 20 MiB", "residents", std::string((20 << 20) + 1, 'x'), 400, "文件超过 20 MiB，请拆分后再导入"},
  };
  for (const auto& c : cases) {
    // A connection of its own: building a large body can outlast the server's keep-alive wait.
    Client own(srv->port());
    auto r = upload(own, "/api/import/" + c.kind, c.data, admin);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw.substr(0, 200);
    EXPECT_EQ(r.body["detail"], c.detail) << c.what;
  }
  // A JSON body has no file part, so the request fails validation with 422 and a location naming
  // the missing field, before there is a workbook to read.
  auto no_file = http().send("POST", "/api/import/residents", "",
                             {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}});
  EXPECT_EQ(no_file.status, 422);
  EXPECT_EQ(no_file.body["detail"][0]["loc"], json({"body", "file"}));
  srv->add_user("viewer1", "viewer-pass-1", "viewer");
  // An admin gets 400 for this very file; a viewer gets 403, so the role is checked before the
  // content.
  EXPECT_EQ(upload(http(), "/api/import/residents", *single, srv->login("viewer1", "viewer-pass-1")).status, 403);
  // None of the refused uploads may leave a resident behind, nor an import entry in the log.
  EXPECT_TRUE(query("SELECT id FROM op_logs WHERE action='import'").empty());
  EXPECT_TRUE(query("SELECT id FROM residents").empty());
}

// Export, import into a fresh database, the same residents come back.
TEST_P(Sheets, RoundTripIntoAFreshDatabase) {
  long long a = household("R01", "刘一");
  resident(a, "刘一", "430101197001011232", "1970-01-01", "13700000001", "户主");
  resident(a, "刘二", "", "2001-09-10", "", "之女");
  long long b = exec("INSERT INTO households (household_no, head_name) VALUES ('R02', '陈三')");
  resident(b, "陈三", "430101195005050031", "1950-05-05", "13700000003", "户主");
  // A resident who has died, with date and cause, tests those columns too. The export below asks
  // for life_status=全部 so that this row is in the file.
  exec("UPDATE residents SET life_status='去世', death_date='2024-03-01', death_cause='病故' WHERE name='陈三'");
  auto exported = http().get("/api/export/residents?life_status=%E5%85%A8%E9%83%A8", srv->admin_token());  // 全部
  ASSERT_EQ(exported.status, 200);

  // A second server on the same kind of database, with data of its own; the ids there need not
  // match the ones in the file.
  TestServer fresh(GetParam());
  auto r = upload(fresh.client(), "/api/import/residents", exported.raw, fresh.admin_token());
  ASSERT_EQ(r.status, 200) << r.raw;
  // The exported bytes are uploaded unchanged. Exactly three rows show that the title above the
  // headers and the watermark at the end are not taken for residents.
  EXPECT_EQ(r.body["created"], 3);
  EXPECT_EQ(r.body["errors"], json::array());
  // Selects and orders by values and not by ids, because the same people may get other ids in the
  // new database.
  const std::string sql =
      "SELECT r.name, r.id_card, r.phone, r.gender, r.birth_date, r.relation, r.life_status, r.death_date, "
      "r.death_cause, h.household_no, g.name AS g FROM residents r LEFT JOIN households h ON h.id=r.household_id "
      "LEFT JOIN village_groups g ON g.id=h.group_id ORDER BY r.name";
  auto before = query(sql);
  auto c = fresh.connect();
  json after = c->query(sql);
  c->commit();
  EXPECT_EQ(after, before);
}

// A village moved to an empty database: its houses, households and
// residents exported and imported in that order. The old ids in the files
// name other rows there; the numbers, addresses and doorplates decide.
TEST_P(Sheets, ThreeKindMoveIntoAnEmptyDatabase) {
  // Ids are written out throughout the seed data: houses start at 2 and households at 3, so
  // numbering from 1 in an empty database cannot reproduce them and a link made by the old id
  // alone would go wrong.
  exec("INSERT INTO village_groups (id, name, code) VALUES (1, '一组', '1'), (2, '二组', '2')");
  // id, building, address
  const std::tuple<int, const char*, const char*> houses[] = {
      {2, "1栋", "村东1号"}, {3, "1栋", "村东2号"}, {4, "2栋", "村西1号"}, {5, "2栋", ""},
      {6, "2栋", "村西3号"}, {7, "3栋", "村北"},    {8, "3栋", "村南"}};
  for (const auto& [id, building, address] : houses)
    exec("INSERT INTO houses (id, building, unit, address) VALUES (%s,%s,'1单元',%s)", {id, building, address});
  // id, number, group, head, house, vacant, separated
  const std::tuple<int, const char*, int, const char*, int, int, int> households[] = {
      {3, "H01", 1, "张三", 2, 1, 0},  // 一组张三屋
      {4, "H02", 2, "李四", 3, 0, 1},
      {5, "H03", 2, "王五", 3, 0, 0},  // shares 李四's house
      {6, "H04", 1, "赵六", 4, 1, 1},  // a house without an address
      {7, "H05", 2, "", 6, 0, 0},      // no head: the house's address is exported
      {8, "H06", 1, "张三", 8, 0, 0},  // 一组张三屋2: the same label as H01, told apart by the old ids' order
      {9, "H07", 2, "孙七", 5, 0, 0},
      {10, "H08", 1, "张三", 4, 0, 0}};  // a third 一组张三, in 赵六's house
  for (const auto& [id, no, group, head, house, vacant, separated] : households)
    exec("INSERT INTO households (id, household_no, group_id, head_name, house_id, is_vacant, is_separated, land_area, "
         "actual_address) VALUES (%s,%s,%s,%s,%s,%s,%s,2.5,'外地')",
         {id, no, group, head, house, vacant, separated});
  // The first value is the id of the household. Eight people here and 周八 below make nine; H05 and
  // H08 stay without residents.
  const std::tuple<int, const char*, const char*, const char*, const char*> people[] = {
      {3, "张三", "430101197001011232", "1970-01-01", "户主"}, {3, "张小", "", "1998-02-03", "之子"},
      {4, "李四", "430101196001011231", "1960-01-01", "户主"}, {5, "王五", "430101195505050035", "1955-05-05", "户主"},
      {5, "王妻", "", "1956-06-06", "配偶"},                   {6, "赵六", "", "1971-07-07", "户主"},
      {8, "张三", "430101198001011235", "1980-01-01", "户主"}, {9, "孙七", "", "1972-08-08", "户主"}};
  for (const auto& [hid, name, card, birth, relation] : people) resident(hid, name, card, birth, "", relation);
  // Somebody with no household, no card number and no birth date has to survive the move as well.
  exec("INSERT INTO residents (name, gender, relation) VALUES ('周八', '男', '')");
  exec("UPDATE residents SET life_status='去世', death_date='2024-03-01', death_cause='病故' WHERE name='王妻'");

  const std::string admin = srv->admin_token();
  // Houses, then households, then residents: each kind refers to rows of the one before, which
  // must already be there when it is imported.
  const char* const paths[] = {"/api/export/houses", "/api/export/households",
                               "/api/export/residents?life_status=%E5%85%A8%E9%83%A8"};  // 全部
  std::vector<std::string> files;
  for (const char* p : paths) {
    auto r = http().get(p, admin);
    ASSERT_EQ(r.status, 200) << p;
    files.push_back(r.raw);
  }

  TestServer fresh(GetParam());
  const std::string token = fresh.admin_token();
  const char* const kinds[] = {"houses", "households", "residents"};
  const long long created[] = {7, 8, 9};
  for (size_t i = 0; i < 3; ++i) {
    auto r = upload(fresh.client(), std::string("/api/import/") + kinds[i], files[i], token);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["created"], created[i]) << kinds[i] << r.raw;
    // An empty list means that no household lost its house and no resident lost the household, as
    // a link that cannot be made is reported here.
    EXPECT_EQ(r.body["errors"], json::array()) << kinds[i];
  }
  // Runs one query on the old and the new database and returns the two results in that order.
  auto both = [&](const std::string& sql) {
    auto c = fresh.connect();
    json after = c->query(sql);
    c->commit();
    return std::pair{query(sql), after};
  };
  auto [houses_before, houses_after] = both(
      "SELECT building, unit, room_no, address, remark FROM houses ORDER BY building, address, room_no");
  EXPECT_EQ(houses_after, houses_before);
  // The house is compared by address and doorplate and not by its id, so this shows that each
  // household is linked to the same house as before.
  auto [hh_before, hh_after] = both(
      "SELECT h.household_no, h.head_name, h.land_area, h.is_vacant, h.is_separated, h.actual_address, g.name AS g, "
      "ho.address AS house, ho.room_no AS plate FROM households h LEFT JOIN village_groups g ON g.id=h.group_id "
      "LEFT JOIN houses ho ON ho.id=h.house_id ORDER BY h.household_no");
  EXPECT_EQ(hh_after, hh_before);
  auto [res_before, res_after] = both(
      "SELECT r.name, r.id_card, r.relation, r.birth_date, r.life_status, r.death_date, r.death_cause, "
      "h.household_no, g.name AS g FROM residents r LEFT JOIN households h ON h.id=r.household_id "
      "LEFT JOIN village_groups g ON g.id=h.group_id ORDER BY r.name, r.id_card");
  EXPECT_EQ(res_after, res_before);

  // The same rules for filled-in templates: a house id counts unless
  // another house bears the row's address (then that house does), a label
  // that two houses bear is no house; a household id without a number counts
  // only for a household without one (else the row is written without a
  // household and said so), one whose number disagrees does not.
  auto ids = [&](const std::string& sql) { return fresh.query(sql)[0]["id"].get<long long>(); };
  const long long north = ids("SELECT id FROM houses WHERE address='村北'");
  const long long h04 = ids("SELECT id FROM households WHERE household_no='H04'");
  // T1 gives the id alone and gets 村北. T2 gives that id with an address another house bears, and
  // the address wins. T3 gives an address no house bears, so the id stands. T4 gives an id that
  // does not exist and a label two houses share, and ends without a house.
  auto tpl = python_workbook("import sys, openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\n"
                             "ws.append(['户号', '户主', '村民小组', '房屋ID', '房屋地址'])\n"
                             "ws.append(['T1', '甲', '', " + std::to_string(north) + ", None])\n"
                             "ws.append(['T2', '乙', '', " + std::to_string(north) + ", '村东1号'])\n"
                             "ws.append(['T3', '丙', '', " + std::to_string(north) + ", '无此地址'])\n"
                             "ws.append(['T4', '张三', '一组', 999, '一组张三屋（2人）'])\n"
                             "wb.save(sys.argv[1])\n");
  // 丁 gives the id of H04 without its number and gets no household. 戊 gives the same id with the
  // number H02 and lands in H02. 己 gives an unknown id, and a household is made for the number T9.
  auto people_tpl = python_workbook("import sys, openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\n"
                                    "ws.append(['姓名', '户籍户ID', '户号'])\n"
                                    "ws.append(['丁', " + std::to_string(h04) + ", None])\n"
                                    "ws.append(['戊', " + std::to_string(h04) + ", 'H02'])\n"
                                    "ws.append(['己', 99999, 'T9'])\n"
                                    "wb.save(sys.argv[1])\n");
  if (!tpl || !people_tpl) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
  ASSERT_EQ(upload(fresh.client(), "/api/import/households", *tpl, token).body["created"], 4);
  auto placed = upload(fresh.client(), "/api/import/residents", *people_tpl, token);
  ASSERT_EQ(placed.body["created"], 3);
  EXPECT_EQ(placed.body["errors"], json({"第2行户籍户ID " + std::to_string(h04) + " 的户号为 H04，与本行不符，未挂户籍户"}));
  EXPECT_EQ(fresh.query("SELECT h.household_no, ho.address FROM households h LEFT JOIN houses ho ON ho.id=h.house_id "
                        "WHERE h.household_no IN ('T1', 'T2', 'T3', 'T4') ORDER BY h.household_no"),
            json::parse(R"([{"household_no":"T1","address":"村北"},{"household_no":"T2","address":"村东1号"},
                            {"household_no":"T3","address":"村北"},{"household_no":"T4","address":null}])"));
  // The inner join drops 丁, who has no household, so two of the three people are expected.
  EXPECT_EQ(fresh.query("SELECT r.name, h.household_no FROM residents r JOIN households h ON h.id=r.household_id "
                        "WHERE r.name IN ('丁', '戊', '己') ORDER BY r.id"),
            json::parse(R"([{"name":"戊","household_no":"H02"},{"name":"己","household_no":"T9"}])"));
}

// One household reached by its number and id in one row and by its number
// alone in the next: each row moves it into its group, the last row's stays.
TEST_P(Sheets, OneHouseholdByEitherKeyEndsInTheLastRowsGroup) {
  const long long hid = household("N7", "周一");
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("Sheet1");
  sheet.write_row(0, {std::string("村民小组"), std::string("户号"), std::string("户籍户ID"), std::string("姓名")});
  // The first and last group are the same on purpose. An import that compared the third row with
  // what it remembered from the first would see nothing to change and leave the household in 乙组.
  const char* groups[] = {"甲组", "乙组", "甲组"};
  for (int i = 0; i < 3; ++i)
    sheet.write_row(i + 1, {std::string(groups[i]), std::string("N7"),
                            i == 1 ? xlsx::Value(std::string()) : xlsx::Value(static_cast<double>(hid)),
                            "周" + std::to_string(i)});
  auto r = upload(http(), "/api/import/residents", book.bytes(), srv->admin_token());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["created"], 3);
  EXPECT_EQ(r.body["errors"], json::array());
  EXPECT_EQ(query("SELECT g.name FROM households h JOIN village_groups g ON g.id=h.group_id WHERE h.id=%s", {hid}),
            json::parse(R"([{"name":"甲组"}])"));
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM residents WHERE household_id=%s", {hid})[0]["n"], 3);
  // Neither way of naming the household may create a second one, so the seeded row is still the
  // only one.
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM households")[0]["n"], 1);
}

// Houses read their map point: both coordinates within range or neither;
// a house with any other is written without one and said so.
TEST_P(Sheets, HousesReadTheirMapPoint) {
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("Sheet1");
  sheet.write_row(0, {std::string("楼栋"), std::string("地址"), std::string("纬度"), std::string("经度")});
  // address, latitude, longitude, the point stored (null for none)
  const std::tuple<const char*, xlsx::Value, xlsx::Value, json> cases[] = {
      {"甲", 28.1234567, 112.9, {28.1234567, 112.9}},
      {"乙", std::string(" -90 "), std::string("180"), {-90, 180}},
      {"丙", std::string(), std::string(), nullptr},
      {"丁", 91.0, 112.0, nullptr},
      {"戊", 28.0, std::string(), nullptr},
      {"己", std::string("北纬28"), 112.0, nullptr},
  };
  // Case i goes to sheet index i + 1, below the headers, and is reported as row i + 2: 丁 is case 3
  // and appears in the messages as row 5.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [address, lat, lng, point] = cases[i];
    sheet.write_row(i + 1, {std::string("1栋"), std::string(address), lat, lng});
  }
  auto r = upload(http(), "/api/import/houses", book.bytes(), srv->admin_token());
  ASSERT_EQ(r.status, 200) << r.raw;
  // A bad point costs the house its position and not its place in the file, so all six are created
  // although three are reported.
  EXPECT_EQ(r.body["created"], 6);
  // 91 is beyond the largest latitude of 90, the second row has half a point, and the third has
  // text that is not a number. The limits themselves, -90 and 180, are accepted, also as text with
  // spaces. Two empty cells are no error.
  EXPECT_EQ(r.body["errors"], json({"第5行经纬度无效，未导入位置：91,112", "第6行经纬度无效，未导入位置：28,",
                                    "第7行经纬度无效，未导入位置：北纬28,112"}));
  for (const auto& [address, lat, lng, point] : cases) {
    auto got = query("SELECT lat, lng FROM houses WHERE address=%s", {address});
    ASSERT_EQ(got.size(), 1u) << address;
    if (point.is_null()) {
      EXPECT_TRUE(got[0]["lat"].is_null() && got[0]["lng"].is_null()) << address << got.dump();
    } else {
      EXPECT_DOUBLE_EQ(got[0]["lat"].get<double>(), point[0].get<double>()) << address;
      EXPECT_DOUBLE_EQ(got[0]["lng"].get<double>(), point[1].get<double>()) << address;
    }
  }
}

// Rows are written in batches: a row the database refuses (here a trigger)
// in either batch is refused alone, with the group and household it made;
// the next row, of the same new group and number, makes them again; its
// neighbours land.
TEST_P(Sheets, BatchedImportRefusesABadRowAlone) {
  {
    // The trigger is set on a connection of its own, committed and closed before the upload. The
    // two databases need different syntax, but both refuse the name 坏行 with the same text, bad
    // row.
    auto c = srv->connect();
    if (c->is_sqlite())
      c->exec("CREATE TRIGGER no_bad BEFORE INSERT ON residents WHEN NEW.name='坏行' "
              "BEGIN SELECT RAISE(ABORT, 'bad row'); END");
    else
      c->exec("CREATE TRIGGER no_bad BEFORE INSERT ON residents FOR EACH ROW "
              "IF NEW.name='坏行' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='bad row'; END IF");
    c->commit();
  }
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("Sheet1");
  sheet.write_row(0, {std::string("村民小组"), std::string("户号"), std::string("姓名"), std::string("身份证号")});
  // ID-card numbers: one held by a row of the first batch and named again
  // in the second, one named twice in the first batch, and the bad row's
  // own, which a later row of its batch may then take.
  const std::map<size_t, std::string> cards = {{10, "430101197001011232"}, {650, "430101197001011232"},
                                               {20, "430101198002024566"}, {30, "430101198002024566"},
                                               {300, "43010119900303789X"}, {310, "43010119900303789X"}};
  const size_t rows = 1100;
  std::set<std::string> numbers;
  for (size_t i = 0; i < rows; ++i) {
    // A bool counts as 0 or 1 in the subtraction below, so the bad row 300 and its follower 301
    // both get the number N300 and the group 新组300. The follower needs a group and a household
    // that were undone with the row before it.
    const bool bad = i == 300 || i == 800, after_bad = i == 301 || i == 801;
    // Households of four; one of them has rows in both of the first two batches.
    const std::string no = bad || after_bad ? "N" + std::to_string(i - after_bad) : "B" + std::to_string((i + 2) / 4);
    // Collects the household numbers that should exist at the end. N300 and N800 get in through
    // the rows after the bad ones.
    if (!bad) numbers.insert(no);
    auto card = cards.find(i);
    sheet.write_row(i + 1, {bad || after_bad ? "新组" + std::to_string(i - after_bad) : std::string("一组"), no,
                            std::string(bad ? "坏行" : "人" + std::to_string(i)),
                            card == cards.end() ? std::string() : card->second});
  }
  auto r = upload(http(), "/api/import/residents", book.bytes(), srv->admin_token());
  ASSERT_EQ(r.status, 200) << r.raw;
  // Four of the 1100 rows are refused: the bad ones at 300 and 800, and the repeated card numbers
  // at 30 and 650.
  EXPECT_EQ(r.body["created"], rows - 4);
  EXPECT_EQ(r.body["skipped"], 4);
  const auto& errors = r.body["errors"];
  ASSERT_EQ(errors.size(), 4u);
  // Index i is sheet row i + 2, so index 30 is reported as row 32 and its first holder, index 20,
  // as row 22. The messages keep the order of the file.
  EXPECT_EQ(errors[0], "第32行身份证重复：430101198002024566（与第22行相同）");
  // The rest of this message comes from the database and differs between the two, so the start and
  // the trigger's own text are checked separately.
  EXPECT_TRUE(errors[1].get<std::string>().starts_with("第302行失败：")) << errors;
  EXPECT_NE(errors[1].get<std::string>().find("bad row"), std::string::npos) << errors;
  EXPECT_EQ(errors[2], "第652行身份证重复：430101197001011232（与第12行相同）");
  EXPECT_TRUE(errors[3].get<std::string>().starts_with("第802行失败：")) << errors;
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM residents")[0]["n"], rows - 4);
  // Row 300 had this number first but was refused, so 310 may take it. Had the number stayed
  // marked as used, 310 would have been skipped as a duplicate.
  EXPECT_EQ(query("SELECT name FROM residents WHERE id_card='43010119900303789X'"),
            json::parse(R"([{"name":"人310"}])"));
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM households")[0]["n"], numbers.size());
  // Every resident in a household of its row's number and group.
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM residents r JOIN households h ON h.id=r.household_id "
                  "JOIN village_groups g ON g.id=h.group_id")[0]["n"],
            rows - 4);
  EXPECT_EQ(query("SELECT g.name, h.household_no FROM residents r JOIN households h ON h.id=r.household_id "
                  "JOIN village_groups g ON g.id=h.group_id WHERE r.name IN ('人301', '人801') ORDER BY r.id"),
            json::parse(R"([{"name":"新组300","household_no":"N300"},{"name":"新组800","household_no":"N800"}])"));
  // 一组, 新组300 and 新组800. The groups made for the bad rows were undone and made once more for the
  // rows after them.
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM village_groups")[0]["n"], 3);
}

namespace {

// A valid 18-digit ID-card number of the n-th person (up to 9,999) born in January 1990.
std::string card_of(int n) {
  // Adding 101 or 1000 and dropping the leading 1 pads with zeros: n = 1234 gives day 02 and
  // sequence 234. Up to 9,999 the day stays within 01 to 10.
  const std::string day = std::to_string(101 + n / 1000).substr(1), seq = std::to_string(1000 + n % 1000).substr(1);
  const std::string s = "430101199001" + day + seq;
  static const int w[] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  // The check character comes from the weighted digit sum modulo 11. For n = 0 the 17 digits
  // 43010119900101000 sum to 143, the remainder is 0, and the character at position 0 is 1, giving
  // 430101199001010001.
  for (int i = 0; i < 17; ++i) sum += (s[i] - '0') * w[i];
  return s + "10X98765432"[sum % 11];
}

}  // namespace

// Two imports of one file at once give what one after the other gives:
// every ID-card number and household number once, the second import
// refusing every row as a duplicate.
TEST_P(Sheets, TwoImportsAtOnceAsOneAfterTheOther) {
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("Sheet1");
  sheet.write_row(0, {std::string("户号"), std::string("姓名"), std::string("身份证号")});
  const int rows = 1500;
  std::set<std::string> cards;
  for (int i = 0; i < rows; ++i) {
    cards.insert(card_of(i));
    sheet.write_row(i + 1, {"C" + std::to_string(i / 3), "人" + std::to_string(i), card_of(i)});
  }
  // Makes sure the test data has no repeated number; otherwise rows would be refused within one
  // file and the sums below would not hold.
  ASSERT_EQ(cards.size(), static_cast<size_t>(rows));
  const std::string file = book.bytes(), token = srv->admin_token();
  // Opens its own client on each call, because the two uploads run on different threads and must
  // not share a connection.
  auto post = [&] {
    Client own(srv->port());
    return upload(own, "/api/import/residents", file, token);
  };
  // std::launch::async is needed to start a thread at once. Under the default policy the call may
  // wait until get(), and the imports would run one after the other.
  auto first = std::async(std::launch::async, post);
  const Reply second = post();
  const Reply one = first.get();
  ASSERT_EQ(one.status, 200) << one.raw;
  ASSERT_EQ(second.status, 200) << second.raw;
  // Which import gets a given row first is not fixed, so the sums are checked: 1500 rows created
  // and 1500 skipped over both replies.
  EXPECT_EQ(one.body["created"].get<long long>() + second.body["created"].get<long long>(), rows);
  EXPECT_EQ(one.body["skipped"].get<long long>() + second.body["skipped"].get<long long>(), rows);
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM residents")[0]["n"], rows);
  // Three rows share each number, C0 to C499, so 500 households remain.
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM households")[0]["n"], rows / 3);
}

// An import that fails after some hundred rows (here the sheet turns
// unreadable) leaves nothing behind, on MySQL as on SQLite.
TEST_P(Sheets, FailedImportLeavesNothing) {
  // openpyxl first writes a proper workbook; then the tag of row 900 in the sheet's XML is spoiled
  // and the zip is written again. The rows before it can still be parsed, so the fault lies well
  // inside the data.
  auto broken = python_workbook("import sys, zipfile, openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\n"
                                "ws.append(['村民小组', '户号', '姓名'])\n"
                                "for i in range(1200): ws.append(['新组%d' % (i // 100), 'F%d' % (i // 2), '人%d' % i])\n"
                                "wb.save(sys.argv[1])\n"
                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                "entries = {n: z.read(n) for n in z.namelist()}\nz.close()\n"
                                "sheet = 'xl/worksheets/sheet1.xml'\n"
                                "entries[sheet] = entries[sheet].replace(b'<row r=\"900\"', b'<row r=\"900\"><broken', 1)\n"
                                "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                                "for n, data in entries.items(): z.writestr(n, data)\n"
                                "z.close()\n");
  if (!broken) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
  auto r = upload(http(), "/api/import/residents", *broken, srv->admin_token());
  EXPECT_EQ(r.status, 400) << r.raw;
  // Groups and households are made along the way while residents are read, so they have to be gone
  // as well.
  for (const char* table : {"residents", "households", "village_groups"})
    EXPECT_EQ(query(std::string("SELECT COUNT(*) AS n FROM ") + table)[0]["n"], 0) << table;
}

TEST_P(Sheets, ExportOpensInLibreOffice) {
  if (!soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  // One backend is enough for the slow conversion, so the other run ends here.
  if (GetParam() != Backend::sqlite) GTEST_SKIP() << "the workbook does not depend on the database";
  long long hid = household("L01", "吴六");
  resident(hid, "吴六", "430101197001011232", "1970-01-01");
  auto r = http().get("/api/export/residents", srv->admin_token());
  ASSERT_EQ(r.status, 200);
  auto csv = soffice_convert(r.raw, "xlsx", "csv:Text - txt - csv (StarCalc):44,34,76,1");
  ASSERT_TRUE(csv) << "LibreOffice could not convert the export";
  EXPECT_NE(csv->find("吴六"), std::string::npos);
  // All 18 digits have to come through the conversion, which they do as text; a numeric cell would
  // lose the last ones.
  EXPECT_NE(csv->find("430101197001011232"), std::string::npos);
}
