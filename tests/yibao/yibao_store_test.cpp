// The medical-insurance result store: period and status rules as tables,
// and the routes through real HTTP on SQLite and MariaDB (capture and
// re-capture, list, clear, status, preferences, migration, export read
// back, viewers and the caps of a capture).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "api/modules/yibao/yibao_store.hpp"
#include "api/xlsx/reader.hpp"
#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso::test;
namespace ys = velso::api::yibao_store;

namespace {

// One call of row_period: the fee period, start and end cells of a row, then the period expected
// from them.
struct PeriodCase {
  const char* fee;
  const char* start;
  const char* end;
  const char* period;
};
// The latest month wins wherever it stands in the text: "202312，202401、202305" gives 202401, and a
// range gives its end. A day is dropped, so 20240115 becomes 202401, and a bare year stays at four
// digits. Start and end come in where the fee cell is empty or blank. Text in which no period is
// recognised, such as 全年, comes back as it was.
const PeriodCase kPeriods[] = {
    {"2023年1月-2023年12月", "", "", "202312"},
    {"2024.3", "", "", "202403"},
    {"2022", "", "", "2022"},
    {"", "2023-01", "2023-06", "202306"},
    {"2023 / 5 至 2024 / 4", "", "", "202404"},
    {"202312，202401、202305", "", "", "202401"},
    {"20240115", "", "", "202401"},
    {"2021年度", "", "", "2021年度"},
    {"全年", "", "", "全年"},
    {"", "", "", ""},
    {"  ", "2019年7月", "", "201907"},
};

TEST(YibaoPeriods, LatestPeriodOfARow) {
  for (const auto& c : kPeriods) {
    SCOPED_TRACE(c.fee);
    EXPECT_EQ(ys::row_period(c.fee, c.start, c.end), c.period);
  }
  // The key is the year times 100 plus the month. A bare year has month 00 and so sorts before the
  // months of that year.
  EXPECT_EQ(ys::period_sort_key("2022"), 202200);
  // Digits are taken from inside the text. The single digit left after the year 1234 is not read
  // as a month, so the month part is 00.
  EXPECT_EQ(ys::period_sort_key("x12345"), 123400);
  // Too few digits for a year give key 0, which sorts below the keys of real periods.
  EXPECT_EQ(ys::period_sort_key("12"), 0);
}

// Rows of one page given as (row_no, status); the status the summary picks.
struct PickCase {
  const char* name;
  std::vector<std::pair<long long, std::string>> rows;
  std::string picked;
};

// A status counts as normal when it contains 正常 once blanks are taken out, even if it also says
// 暂停. Among normal rows the lowest row_no wins. With no normal row, the lowest row_no of all
// decides, and no rows leave the status empty.
TEST(YibaoPeriods, StatusChoice) {
  const std::vector<PickCase> cases = {
      {"normal after suspended", {{0, "暂停参保"}, {1, "正常参保"}}, "正常参保"},
      {"first normal by row_no", {{5, "正常参保 A"}, {2, "正常参保 B"}}, "正常参保 B"},
      {"normal and suspended in one word", {{0, "正常（暂停）"}, {1, "退保"}}, "正常（暂停）"},
      {"blanks inside", {{3, "其他"}, {4, "正 常"}}, "正 常"},
      {"none normal: first row", {{7, "终止"}, {6, "暂停"}}, "暂停"},
      {"no rows", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ys::Summary s;
    ys::TextPool texts;
    long long id = 0;
    // Rows go in as the case lists them, several with the higher row_no first, so the pick has to
    // follow row_no and not the order of arrival. The id rises from 1 with each row.
    for (const auto& [row_no, status] : c.rows) s.take_insure(texts, row_no, ++id, status, "", "", "");
    EXPECT_EQ(s.insure.status, c.picked);
    // The row count covers the rows that lost the choice as well as the one picked.
    EXPECT_EQ(s.insure.rows, static_cast<long long>(c.rows.size()));
  }
}

// Digits 7 to 14 are the birth date, here 1950-01-01. The export test reads the age from it, so
// changing this number changes the expected 76.
const char* kCard1 = "430102195001011234";
const char* kCard2 = "430102198507153326";

// A row of the insure page with all its cells filled. A blank status is enough to have the capture
// drop it, whatever the other cells hold.
json insure_row(const std::string& status, const std::string& place = "长沙市") {
  return {{"险种名称", "城乡居民基本医疗保险"}, {"人员类型", "普通居民"}, {"人员参保状态", status},
          {"参保地", place},                    {"参保单位", "某某村委会"}};
}
json fee_row(const std::string& period, const std::string& pay) {
  return {{"缴费状态", "已缴费"}, {"费款所属期", period}, {"个人实缴金额", pay}, {"财政补助金额", "640"}};
}

// The clock is fixed at the time given to the base class. The captured_at values and the age in
// the export are expected against that time, so they move together if it is changed.
class YibaoStore : public RolesTest {
 protected:
  YibaoStore() : RolesTest("2026-06-15 10:00:00") {}

  // Posts one capture, as staff when no token is given. Name, phone and resident are the same in
  // each call, so the card number alone tells two persons apart.
  Reply capture(const std::string& id_card, const json& pages, const std::string& token = "") {
    return call("POST", "/api/yibao/capture",
                {{"resident_id", "7"}, {"name", "张三"}, {"id_card", id_card}, {"group_name", "1组"},
                 {"phone", "13800138000"}, {"pages", pages}},
                token.empty() ? staff : token);
  }
  // Reads the list as admin by default, who sees card and phone numbers unmasked. The query is
  // given without its question mark. A status other than 200 is reported, but the test goes on
  // with that body.
  json list(const std::string& query = "", const std::string& token = "") {
    auto r = call("GET", "/api/yibao/persons?" + query, nullptr, token.empty() ? admin : token);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body;
  }
  long long persons() { return scalar("SELECT COUNT(*) FROM yibao_person").get<long long>(); }
  // Adds up the rows of the three page tables for all persons, so 0 means that no page data is
  // left anywhere.
  long long page_rows() {
    long long n = 0;
    for (const char* t : {"yibao_insure_row", "yibao_resident_fee_row", "yibao_national_insure_row"})
      n += scalar(std::string("SELECT COUNT(*) FROM ") + t).get<long long>();
    return n;
  }
  long long logs(const std::string& action) {
    return scalar("SELECT COUNT(*) FROM op_logs WHERE action=%s", {action}).get<long long>();
  }
  // Inserts a person past the capture route and gives back its id. This allows statuses that a
  // capture does not set itself, and leaves captured_at and updated_at null.
  long long person(const std::string& name, const std::string& id_card, const std::string& status) {
    return row("yibao_person", {{"name", name}, {"id_card", id_card}, {"status", status}, {"group_name", ""},
                                {"phone", ""}, {"note", ""}});
  }
};
VELSO_BOTH_BACKENDS(YibaoStore);

TEST_P(YibaoStore, CaptureSummarisesAndRecaptureReplaces) {
  // Two entries here are not kept: the insure row with a blank status and the fee entry that is
  // text, not an object. That is why the counts below are 2, 3 and 1.
  json pages = {
      {"insure", {insure_row("暂停参保", "株洲市"), insure_row("正常参保"), insure_row("  ")}},
      {"resident_fee",
       {fee_row("2023年1月-2023年12月", "380"), fee_row("2024.3", "400"), fee_row("2022", "350"), json("not a row")}},
      {"national_insure", {{{"单位名称", "全国单位"}, {"参保状态", "参保缴费"}}}},
  };
  auto r = capture(kCard1, pages);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["status"], "已收录");
  EXPECT_EQ(r.body["counts"], json({{"insure", 2}, {"resident_fee", 3}, {"national_insure", 1}}));
  const long long pid = r.body["person_id"].get<long long>();
  EXPECT_EQ(logs("yibao_capture"), 1);

  json item = list()["items"].at(0);
  EXPECT_EQ(item["id_card"], kCard1);
  EXPECT_EQ(item["resident_id"], "7");
  // The second insure row is the normal one, so the summary takes its status and also its place
  // from that row. 株洲市 belongs to the suspended row and must not show.
  EXPECT_EQ(item["insure_status"], "正常参保");
  EXPECT_EQ(item["insure_place"], "长沙市");
  // Of 202312, 202403 and 2022 the middle row is the latest, and the 400 paid comes from that same
  // row. Neither the first nor the last row would give this pair.
  EXPECT_EQ(item["fee_periods"], "202403");
  EXPECT_EQ(item["personal_pay"], "400");
  EXPECT_EQ(item["national_status"], "参保缴费");
  EXPECT_EQ(item["national_unit"], "全国单位");
  EXPECT_EQ(item["fee_rows"], 3);
  EXPECT_EQ(item["captured_at"], "2026-06-15 10:00:00");

  // The detail answers the rows as kept, in their order; _row_no is the position.
  auto d = call("GET", "/api/yibao/persons/" + std::to_string(pid), nullptr, admin);
  ASSERT_EQ(d.status, 200);
  ASSERT_EQ(d.body["pages"]["insure"].size(), 2u);
  EXPECT_EQ(d.body["pages"]["insure"][0]["参保地"], "株洲市");
  // The row number is answered as text, also when it was filled in from the position.
  EXPECT_EQ(d.body["pages"]["insure"][1]["_row_no"], "1");
  // Fee rows keep the order they were captured in. The oldest period stays last and is not sorted
  // by date.
  EXPECT_EQ(d.body["pages"]["resident_fee"][2]["费款所属期"], "2022");

  // A capture with nothing kept: rows gone, 查无, zero counts; the same person.
  r = capture(kCard1, {{"insure", {insure_row("")}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["status"], "查无");
  EXPECT_EQ(r.body["counts"], json({{"insure", 0}, {"resident_fee", 0}, {"national_insure", 0}}));
  // The card number finds the person again, so a second capture updates the same record and adds
  // no new one.
  EXPECT_EQ(r.body["person_id"], pid);
  EXPECT_EQ(page_rows(), 0);
  EXPECT_EQ(persons(), 1);
  item = list()["items"].at(0);
  // The summary follows the rows that are stored now, so nothing of the first capture remains in
  // it.
  EXPECT_EQ(item["insure_status"], "");
  EXPECT_EQ(item["fee_periods"], "");
}

TEST_P(YibaoStore, RowNumbersAndLookups) {
  json rows = {insure_row("正常参保", "甲"), insure_row("正常参保", "乙"), insure_row("正常参保", "丙")};
  // A number sent with the row replaces its position. Here the rows end up as 9, 1 and 0: the
  // second falls back to its position 1, and the third is trimmed and read as 0.
  rows[0]["_row_no"] = 9;
  rows[1]["_row_no"] = "x";  // not a number: its position
  rows[2]["_row_no"] = " 0 ";
  ASSERT_EQ(capture(kCard1, {{"insure", rows}}).status, 200);
  auto d = call("GET", std::string("/api/yibao/by-id-card/") + kCard1, nullptr, admin);
  ASSERT_EQ(d.status, 200);
  std::vector<std::string> order;
  for (const auto& r : d.body["pages"]["insure"]) order.push_back(r["参保地"].get<std::string>() + r["_row_no"].get<std::string>());
  // Rows come back ordered by row number, so the row sent last stands first.
  EXPECT_EQ(order, (std::vector<std::string>{"丙0", "乙1", "甲9"}));
  // All three rows are normal, so the lowest row number decides and the place is that of row 0.
  EXPECT_EQ(list()["items"][0]["insure_place"], "丙");

  auto none = call("GET", std::string("/api/yibao/by-id-card/") + kCard2, nullptr, admin);
  // An unknown card number is answered with a null person and empty pages, while an unknown person
  // id is a 404.
  EXPECT_EQ(none.body, json({{"person", nullptr}, {"pages", json::object()}}));
  EXPECT_EQ(call("GET", "/api/yibao/persons/999", nullptr, admin).status, 404);

  auto many = call("POST", "/api/yibao/persons/by-id-cards",
                   {{"id_cards", {std::string(" ") + kCard1, kCard1, "", kCard2}}}, admin);
  ASSERT_EQ(many.status, 200);
  // The four entries come down to one person: the first is trimmed to the same number as the
  // second, the blank one is passed over, and kCard2 has no record.
  EXPECT_EQ(many.body["items"].size(), 1u);
  EXPECT_EQ(many.body["by_id_card"][kCard1]["name"], "张三");
  // This lookup answers the persons without their insurance summary.
  EXPECT_FALSE(many.body["items"][0].contains("insure_status"));
}

TEST_P(YibaoStore, ListOrderPagingAndCounts) {
  const long long a = person("甲", "A1", "已收录");
  const long long b = person("乙", "B1", "待查");
  const long long c = person("丙", "C1", "未查询到参保信息");
  const long long d = person("丁", "D1", "查无");
  const long long e = person("戊", "E1", "待查");
  const long long f = person("己", "F1", "核对中");
  auto ids = [](const json& items) {
    std::vector<long long> out;
    for (const auto& it : items) out.push_back(it["id"].get<long long>());
    return out;
  };
  json all = list();
  // 待查 comes first and 已收录 second, with the other statuses after them. Inside a status the ids
  // rise.
  EXPECT_EQ(ids(all["items"]), (std::vector<long long>{b, e, a, c, d, f}));
  EXPECT_EQ(all["page"], 1);
  // Without paging the reply is one page as large as the total.
  EXPECT_EQ(all["page_size"], 6);
  EXPECT_EQ(all["total"], 6);
  // 未查询到参保信息 is counted under 查无, which makes 2. A status outside the known ones, such as 核对中,
  // keeps a key of its own.
  EXPECT_EQ(all["counts"], json({{"待查", 2}, {"已收录", 1}, {"查无", 2}, {"核对中", 1}}));

  // Page 0 is taken as page 1, and the reply names the page that was really used.
  json page = list("page=0&page_size=2");
  EXPECT_EQ(ids(page["items"]), (std::vector<long long>{b, e}));
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["page_size"], 2);
  EXPECT_EQ(page["total"], 6);
  EXPECT_EQ(ids(list("page=3&page_size=2")["items"]), (std::vector<long long>{d, f}));

  json filtered = list("status=%E5%BE%85%E6%9F%A5&light=1");  // 待查
  EXPECT_EQ(ids(filtered["items"]), (std::vector<long long>{b, e}));
  EXPECT_FALSE(filtered["items"][0].contains("insure_status"));
  EXPECT_EQ(filtered["counts"]["已收录"], 1);  // counts ignore the filters
  EXPECT_EQ(ids(list("q=C1")["items"]), (std::vector<long long>{c}));
  EXPECT_EQ(ids(list("q=%25")["items"]), std::vector<long long>{});  // % is literal
  EXPECT_EQ(list("status=%E5%85%A8%E9%83%A8")["total"], 6);       // 全部

  // Pages of every size, with and without a filter, put together give the
  // whole list: windows that start, end or cross inside a status.
  const long long g = person("庚", "G1X", "已收录"), h = person("辛", "H1X", "待查");
  struct Case {
    std::string filter;
    std::vector<long long> whole;
  };
  // Only the two card numbers ending in X match q=X, and 辛 comes first because it is 待查. Each card
  // number holds a 1, so q=1 filters nothing out and must give the same list as no filter.
  for (const Case& k : {Case{"", {b, e, h, a, g, c, d, f}}, Case{"q=X&", {h, g}}, Case{"q=1&", {b, e, h, a, g, c, d, f}}}) {
    EXPECT_EQ(ids(list(k.filter)["items"]), k.whole) << k.filter;
    for (long long size = 1; size <= 9; ++size) {
      SCOPED_TRACE(k.filter + std::to_string(size));
      std::vector<long long> joined;
      const long long n = static_cast<long long>(k.whole.size());
      // For 8 persons and size 3 this reads three pages of 3, 3 and 2. For size 4 the third page
      // is the one past the end and must be empty.
      for (long long p = 1; p <= n / size + 1; ++p) {  // and the empty page past the end
        json one = list(k.filter + "page=" + std::to_string(p) + "&page_size=" + std::to_string(size));
        // The total is that of the whole filtered list, on the empty page too.
        EXPECT_EQ(one["total"], n);
        for (long long id : ids(one["items"])) joined.push_back(id);
      }
      EXPECT_EQ(joined, k.whole);
    }
  }
}

// A whole list longer than the part it is read and sent in: every person
// once, in order, with the summary of a person read in a later part, and
// the same persons as the pages of 500 the check page reads.
TEST_P(YibaoStore, WholeListLongerThanAPart) {
  {
    // The rows are written directly because more than a thousand captures over HTTP would be slow.
    // The commit is needed for the server's own connections to see them.
    auto c = srv->connect();
    std::vector<velso::db::Args> persons;
    // Of the 1,150 persons, 50 are 待查, 50 are 查无 and 1,050 are 已收录, so the middle status alone is
    // longer than 1,000 rows.
    for (int i = 0; i < 1150; ++i)  // 已收录 for more than a part
      persons.push_back({"人" + std::to_string(i), "K" + std::to_string(100000 + i),
                         i % 23 == 0 ? "待查" : i % 23 == 1 ? "查无" : "已收录"});
    c->run_many("INSERT INTO yibao_person (name, id_card, status, group_name, phone, note) VALUES (%s,%s,%s,'','','')",
                persons);
    c->commit();
  }
  auto r = capture(kCard1, {{"insure", {insure_row("正常参保", "株洲市")}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // This person has the highest id among the 已收录 and is listed after 50 待查 and 1,050 others, at
  // place 1,101.
  const long long late = r.body["person_id"].get<long long>();

  json whole = list();
  ASSERT_EQ(whole["total"], 1151);
  std::vector<std::pair<int, long long>> order;
  for (const auto& it : whole["items"]) {
    const std::string st = it["status"];
    // Each person becomes a pair of status rank and id, so one sort check covers both the order of
    // statuses and the ids inside them.
    order.emplace_back(st == "待查" ? 0 : st == "已收录" ? 1 : 2, it["id"].get<long long>());
    if (it["id"] == late) EXPECT_EQ(it["insure_place"], "株洲市");
  }
  ASSERT_EQ(order.size(), 1151u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // In a sorted list equal entries stand side by side. No equal neighbours and 1,151 entries
  // together mean that nobody is repeated or left out.
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());

  json joined = json::array();
  // Three pages of 500 hold 500, 500 and 151 persons.
  for (int p = 1; p <= 3; ++p) {
    json one = list("page_size=500&page=" + std::to_string(p));
    for (auto& it : one["items"]) joined.push_back(it);
  }
  // The whole items are compared, so the summaries must agree between the two ways of reading, not
  // just the ids.
  EXPECT_EQ(joined, whole["items"]);
}

// The list's reply pinned byte for byte (the client and the export read it
// as it stands): key order, nulls, escapes, summaries, masking, paging.
TEST_P(YibaoStore, ListReplyBytes) {
  json pages = {
      {"insure", {insure_row("暂停参保", "株洲市"), insure_row("正常参保")}},
      {"resident_fee", {fee_row("2023年1月-2023年12月", "380"), fee_row("2024.3", "400")}},
      {"national_insure", {{{"单位名称", "全国单位"}, {"参保状态", "参保缴费"}}}},
  };
  auto r = capture(kCard1, pages);
  ASSERT_EQ(r.status, 200) << r.raw;
  const long long a = r.body["person_id"].get<long long>();
  const long long b = row("yibao_person", {{"name", "乙\"\\\t\x01/"}, {"id_card", "B1"}, {"status", "待查"},
                                           {"group_name", ""}, {"phone", ""}, {"note", ""}});
  // The item shows this status as it is stored, although the counts of the same reply put it under
  // 查无.
  const long long c = row("yibao_person", {{"resident_id", "12"}, {"name", "丙"}, {"id_card", "C1"},
                                           {"status", "未查询到参保信息"}, {"group_name", "2组"}, {"phone", "139"},
                                           {"note", "备注"}, {"captured_at", "2026-06-01 08:00:00"}});
  // The summary of a person without page rows: its texts are empty strings and its counts are 0,
  // none of them null.
  const std::string none =
      R"("insure_status":"","person_type":"","insure_place":"","insure_unit":"","fee_periods":"","personal_pay":"",)"
      R"("fiscal_sub":"","national_status":"","national_unit":"","insure_rows":0,"fee_rows":0,"national_rows":0)";
  // Builds the expected text of one person: plain means unmasked numbers, light means no summary.
  // Only the first person differs between plain and masked, because B1, C1 and 139 are so short
  // that a viewer sees them unchanged.
  auto item = [&](long long id, bool plain, bool light) {
    std::string s = "{\"id\":" + std::to_string(id) + ",";
    if (id == a)
      s += std::string(R"("resident_id":"7","name":"张三","id_card":)") +
           (plain ? R"("430102195001011234")" : R"("4301**********1234")") + R"(,"group_name":"1组","phone":)" +
           (plain ? R"("13800138000")" : R"("138****8000")") +
           R"(,"status":"已收录","captured_at":"2026-06-15 10:00:00","updated_at":"2026-06-15 10:00:00","note":"")";
    else if (id == b)
      s += R"("resident_id":null,"name":"乙\"\\\t\u0001/","id_card":"B1","group_name":"","phone":"","status":"待查",)"
           R"("captured_at":null,"updated_at":null,"note":"")";
    else
      s += R"("resident_id":"12","name":"丙","id_card":"C1","group_name":"2组","phone":"139",)"
           R"("status":"未查询到参保信息","captured_at":"2026-06-01 08:00:00","updated_at":null,"note":"备注")";
    if (!light)
      s += "," + (id == a ? std::string(R"("insure_status":"正常参保","person_type":"普通居民","insure_place":"长沙市",)"
                                        R"("insure_unit":"某某村委会","fee_periods":"202403","personal_pay":"400",)"
                                        R"("fiscal_sub":"640","national_status":"参保缴费","national_unit":"全国单位",)"
                                        R"("insure_rows":2,"fee_rows":2,"national_rows":1)")
                          : none);
    return s + "}";
  };
  // Puts the expected items together in the order of ids. The counts are fixed text because
  // neither filter nor page changes them.
  auto reply = [&](std::vector<long long> ids, bool plain, bool light, long long total, long long page, long long size) {
    std::string s = "{\"items\":[";
    for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + item(ids[i], plain, light);
    return s + "],\"total\":" + std::to_string(total) + ",\"page\":" + std::to_string(page) +
           ",\"page_size\":" + std::to_string(size) + R"(,"counts":{"待查":1,"已收录":1,"查无":1}})";
  };
  struct Case {
    const char* query;
    bool viewer, light;
    std::string expected;
  };
  // Without a page size the reply gives the number of matches as its size: 3 for all, 1 for the
  // name search and 0 for no match. A page past the end keeps the number asked for and has no
  // items.
  const std::vector<Case> cases = {
      {"", false, false, reply({b, a, c}, true, false, 3, 1, 3)},
      {"", true, false, reply({b, a, c}, false, false, 3, 1, 3)},
      {"light=1", true, true, reply({b, a, c}, false, true, 3, 1, 3)},
      {"light=1", false, true, reply({b, a, c}, true, true, 3, 1, 3)},
      {"page=2&page_size=1", false, false, reply({a}, true, false, 3, 2, 1)},
      {"page=2&page_size=2&light=1", true, true, reply({c}, false, true, 3, 2, 2)},
      {"page=9&page_size=2", false, false, reply({}, true, false, 3, 9, 2)},
      {"q=%E5%BC%A0", true, false, reply({a}, false, false, 1, 1, 1)},  // 张
      {"status=%E5%BE%85%E6%9F%A5&page=1&page_size=5", false, false, reply({b}, true, false, 1, 1, 5)},  // 待查
      {"q=nobody", false, false, reply({}, true, false, 0, 1, 0)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto got = call("GET", std::string("/api/yibao/persons?") + k.query, nullptr, k.viewer ? viewer : admin);
    ASSERT_EQ(got.status, 200) << got.raw;
    // The raw text is compared, since parsing would hide differences in key order and escapes.
    EXPECT_EQ(got.raw, k.expected);
  }
}

TEST_P(YibaoStore, ClearModes) {
  struct Case {
    json body;
    bool keeps_roster;
    std::string mode;
  };
  // The mode is trimmed and its case is ignored. The first three keep the persons. A missing or
  // empty mode counts as all and deletes them too.
  const Case cases[] = {{{{"mode", " Reset "}}, true, "reset"},
                        {{{"mode", "pages"}}, true, "pages"},
                        {{{"mode", "keep_roster"}}, true, "keep_roster"},
                        {json::object(), false, "all"},
                        {{{"mode", ""}}, false, "all"},
                        {{{"mode", "ALL"}}, false, "all"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Each turn starts with two persons of one page row each. After a mode that kept the persons,
    // these captures fill the same two again, so the numbers below hold for each case.
    ASSERT_EQ(capture(kCard1, {{"insure", {insure_row("正常参保")}}}).status, 200);
    ASSERT_EQ(capture(kCard2, {{"resident_fee", {fee_row("2024", "1")}}}).status, 200);
    auto r = call("POST", "/api/yibao/clear", c.body, staff);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["mode"], c.mode);
    // The reply counts the page rows removed and the persons touched, whether those were deleted
    // or only reset.
    EXPECT_EQ(r.body["pages"], 2);
    EXPECT_EQ(r.body["persons"], 2);
    EXPECT_EQ(page_rows(), 0);
    EXPECT_EQ(persons(), c.keeps_roster ? 2 : 0);
    if (c.keeps_roster) {
      json counts = list()["counts"];
      // Kept persons go back to waiting: status 待查 and no capture time.
      EXPECT_EQ(counts["待查"], 2);
      EXPECT_TRUE(scalar("SELECT captured_at FROM yibao_person LIMIT 1").is_null());
    }
  }
  // A mode the store does not know changes nothing.
  ASSERT_EQ(capture(kCard1, {{"insure", {insure_row("正常参保")}}}).status, 200);
  // The clears above have left entries of their own, so the refused one is checked against this
  // number and not against 0.
  const long long before = logs("yibao_clear");
  auto r = call("POST", "/api/yibao/clear", {{"mode", "Everything"}}, staff);
  EXPECT_EQ(r.status, 400);
  // The refusal quotes the mode as it was sent, with its capital letter.
  EXPECT_EQ(r.body["detail"], "未知清空方式: Everything");
  EXPECT_EQ(page_rows(), 1);
  EXPECT_EQ(logs("yibao_clear"), before);
  EXPECT_EQ(call("POST", "/api/yibao/clear", {{"mode", "all"}}, viewer).status, 403);
}

TEST_P(YibaoStore, StatusRoute) {
  const long long id = person("甲", "A1", "已收录");
  auto r = call("PUT", "/api/yibao/persons/" + std::to_string(id) + "/status", {{"status", " 查无 "}}, staff);
  ASSERT_EQ(r.status, 200) << r.raw;
  // The status is stored without the blanks around it.
  EXPECT_EQ(scalar("SELECT status FROM yibao_person WHERE id=%s", {id}), "查无");
  r = call("PUT", "/api/yibao/persons/" + std::to_string(id) + "/status", {{"status", ""}}, staff);
  // An empty status is stored as 待查, so a person is not left without one.
  EXPECT_EQ(scalar("SELECT status FROM yibao_person WHERE id=%s", {id}), "待查");
  EXPECT_EQ(logs("yibao_status"), 2);
  r = call("PUT", "/api/yibao/persons/99999/status", {{"status", "查无"}}, staff);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"], "记录不存在");
  // The change refused with 404 adds no log entry.
  EXPECT_EQ(logs("yibao_status"), 2);
}

TEST_P(YibaoStore, Preferences) {
  ::setenv("VELSO_YIBAO_HOST", " hsa.example.test ", 1);
  auto r = call("GET", "/api/yibao/prefs", nullptr, viewer);
  // With nothing stored, the address is built from the host variable after trimming its blanks,
  // and the batch size is 1.
  EXPECT_EQ(r.body, json({{"query_url", "https://hsa.example.test/hsa-gw/#/corp/query/synthesize/personSynthesizeInfo"},
                          {"auto_batch", 1}}));
  struct Case {
    json batch;
    long long stored;
  };
  // The batch size is brought into the range 1 to 9999 and not refused: 20000 is stored as 9999,
  // and 0 and -5 as 1.
  for (const Case& c : {Case{0, 1}, Case{20000, 9999}, Case{-5, 1}, Case{7, 7}}) {
    r = call("PUT", "/api/yibao/prefs", {{"query_url", " https://q.example.test/a#b "}, {"auto_batch", c.batch}}, staff);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["auto_batch"], c.stored);
    EXPECT_EQ(call("GET", "/api/yibao/prefs", nullptr, admin).body["auto_batch"], c.stored);
  }
  // The address loses its outer blanks and keeps the part after the hash, which the default
  // address needs as well.
  EXPECT_EQ(call("GET", "/api/yibao/prefs", nullptr, admin).body["query_url"], "https://q.example.test/a#b");
  // Refused are other schemes, an address without a scheme, an empty host and a blank inside the
  // host.
  for (const char* bad : {"ftp://q.example.test/", "javascript:alert(1)", "http://", "https:///x", "http://a b/",
                          "q.example.test/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(bad);
    r = call("PUT", "/api/yibao/prefs", {{"query_url", bad}}, staff);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["detail"], "查询网址须为 http:// 或 https:// 网址");
  }
  // An empty address reads back as the default page; unset, there is none.
  ASSERT_EQ(call("PUT", "/api/yibao/prefs", {{"query_url", ""}}, staff).status, 200);
  ::unsetenv("VELSO_YIBAO_HOST");
  EXPECT_EQ(call("GET", "/api/yibao/prefs", nullptr, admin).body["query_url"], "");
  // Saving preferences leaves no entry under the action update.
  EXPECT_EQ(logs("update"), 0);
}

TEST_P(YibaoStore, MigrationTakesOverAnOlderStore) {
  // Entries come in two shapes, with person and pages apart or with the fields of the person at
  // the top. The one without a card number and the one that is not an object are skipped, so the
  // count is 2.
  json body = {{"persons",
                {{{"person", {{"id_card", kCard1}, {"name", "甲"}, {"resident_id", 12}, {"captured_at", "2024-01-02 03:04:05"}}},
                  {"pages", {{"insure", {insure_row("正常参保")}}}}},
                 {{"id_card", kCard2}, {"name", "乙"}, {"status", "查无"}},
                 {{"name", "无号"}},
                 json("junk")}}};
  auto r = call("POST", "/api/yibao/migrate", body, staff);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["count"], 2);
  json items = list()["items"];
  ASSERT_EQ(items.size(), 2u);
  // The first entry names no status but brings a page row, and it comes out as 已收录.
  EXPECT_EQ(items[0]["status"], "已收录");
  // The capture time sent with the entry is kept and not replaced by the present time.
  EXPECT_EQ(items[0]["captured_at"], "2024-01-02 03:04:05");
  EXPECT_EQ(items[0]["resident_id"], "12");
  EXPECT_EQ(items[0]["insure_rows"], 1);
  EXPECT_EQ(items[1]["status"], "查无");
  // The whole migration is one log entry, however many persons it takes over.
  EXPECT_EQ(logs("yibao_migrate"), 1);
}

TEST_P(YibaoStore, ExportReadBack) {
  auto a = capture(kCard1, {{"insure", {insure_row("正常参保")}}, {"resident_fee", {fee_row("2024年3月", "400")}}});
  const long long pid = a.body["person_id"].get<long long>();
  // Ids 0 and 999 match nobody and are passed over, while the repeated id is exported twice. The
  // unknown page name is ignored, which leaves the summary sheet and one page sheet.
  auto r = call("POST", "/api/yibao/export", {{"person_ids", {pid, 0, 999, pid}}, {"pages", {"insure", "bogus"}}}, admin);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.header("Content-Disposition").find("yibao_export.xlsx"), std::string::npos);
  auto book = velso::xlsx::read_book(r.raw);
  ASSERT_EQ(book.sheets.size(), 2u);
  const auto& ov = book.sheets[0];
  EXPECT_EQ(ov.name, "人员总览");
  ASSERT_EQ(ov.rows.size(), 3u);  // the header and the repeated person
  EXPECT_EQ(ov.text(1, 1), kCard1);
  EXPECT_EQ(ov.text(1, 2), "76");  // born 1950-01-01, on 2026-06-15
  // The fee period is filled in although the fee page was not asked for. Only the row count of
  // that page is 0.
  EXPECT_EQ(ov.text(1, 9), "202403");
  EXPECT_EQ(ov.text(1, 12), "1");
  EXPECT_EQ(ov.text(1, 13), "0");  // a page not asked for
  EXPECT_EQ(book.sheets[1].name, "人员参保信息");
  ASSERT_EQ(book.sheets[1].rows.size(), 3u);
  // Four columns about the person stand before the page's own, so the status, third on its page,
  // is in column 6.
  EXPECT_EQ(book.sheets[1].text(0, 4), "险种名称");
  EXPECT_EQ(book.sheets[1].text(2, 6), "正常参保");

  // A viewer's export masks the numbers and keeps the age.
  r = call("POST", "/api/yibao/export", {{"person_ids", {pid}}, {"pages", nullptr}}, viewer);
  ASSERT_EQ(r.status, 200);
  book = velso::xlsx::read_book(r.raw);
  // A null page list means all three pages, which with the summary makes four sheets.
  EXPECT_EQ(book.sheets.size(), 4u);
  EXPECT_EQ(book.sheets[0].text(1, 1), "4301**********1234");
  EXPECT_EQ(book.sheets[0].text(1, 4), "138****8000");
  // The masked number no longer shows the birth date, so the age has to come from the full number.
  EXPECT_EQ(book.sheets[0].text(1, 2), "76");
  EXPECT_EQ(book.sheets[2].text(1, 1), "4301**********1234");

  r = call("POST", "/api/yibao/export", json::object(), admin);
  // Without person ids the export still succeeds, with just the summary sheet and its header.
  book = velso::xlsx::read_book(r.raw);
  ASSERT_EQ(book.sheets.size(), 1u);
  EXPECT_EQ(book.sheets[0].rows.size(), 1u);
}

TEST_P(YibaoStore, ViewersSeeMaskedNumbersAndTheirLookupsAreCounted) {
  auto a = capture(kCard1, {{"insure", {insure_row("正常参保")}}});
  const std::string pid = std::to_string(a.body["person_id"].get<long long>());
  EXPECT_EQ(list("", viewer)["items"][0]["id_card"], "4301**********1234");
  EXPECT_EQ(list("", viewer)["items"][0]["phone"], "138****8000");
  auto d = call("GET", "/api/yibao/persons/" + pid, nullptr, viewer);
  EXPECT_EQ(d.body["person"]["id_card"], "4301**********1234");
  // A viewer may search by the full number and still gets masked numbers back.
  auto by = call("GET", std::string("/api/yibao/by-id-card/") + kCard1, nullptr, viewer);
  EXPECT_EQ(by.body["person"]["phone"], "138****8000");
  EXPECT_EQ(call("GET", "/api/yibao/persons/" + pid, nullptr, staff).body["person"]["id_card"], kCard1);
  EXPECT_EQ(capture(kCard2, json::object(), viewer).status, 403);

  // A sweep of numbers runs out of the allowance; a staff member's does not.
  int refused = 0;
  // None of these numbers is stored, so lookups that find nobody use up the allowance too. The
  // loop ends at the first 429, which must come within 80 tries.
  for (int i = 0; i < 80 && !refused; ++i) {
    auto r = call("GET", "/api/yibao/by-id-card/4301021950010" + std::to_string(10000 + i), nullptr, viewer);
    if (r.status == 429) ++refused;
  }
  EXPECT_EQ(refused, 1);
  // A full number typed into the list search draws on the same allowance, which the sweep has
  // already used up.
  EXPECT_EQ(call("GET", "/api/yibao/persons?q=430102195001019999", nullptr, viewer).status, 429);
  json many = json::array();
  for (int i = 0; i < 80; ++i) many.push_back("4301021950020" + std::to_string(10000 + i));
  EXPECT_EQ(call("POST", "/api/yibao/persons/by-id-cards", {{"id_cards", many}}, staff).status, 200);
}

TEST_P(YibaoStore, CapsRefuseAndStoreNothing) {
  json rows = json::array();
  // One row more than the 500 a page may have.
  for (int i = 0; i < 501; ++i) rows.push_back(insure_row("正常参保"));
  auto r = capture(kCard1, {{"insure", rows}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "页签行数超过 500: insure");
  // The unknown page is refused although it is empty, and the valid page beside it is not stored
  // either.
  r = capture(kCard1, {{"insure", {insure_row("正常参保")}}, {"extra", json::array()}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "未知页签: extra");
  r = capture(kCard1, {{"insure", "rows"}});
  EXPECT_EQ(r.status, 422);
  json big = insure_row("正常参保");
  // This one cell is 2,097,152 bytes long, so with the rest of the request the capture passes the
  // limit of 2 MB.
  big["参保单位"] = std::string(2u << 20, 'x');
  r = capture(kCard1, {{"insure", {big}}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body["detail"], "收录数据过大（上限 2 MB）");
  r = capture("  ", json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "缺少身份证号");
  // Five captures were refused above, and none left a person, a row or a log entry.
  EXPECT_EQ(persons(), 0);
  EXPECT_EQ(page_rows(), 0);
  EXPECT_EQ(logs("yibao_capture"), 0);

  // A long cell is cut to its column on both databases; row_json keeps it whole.
  std::string unit;
  // This character takes three bytes in UTF-8, so 300 of them are 900 bytes. The column holds 255
  // characters, which is 765 bytes.
  for (int i = 0; i < 300; ++i) unit += "单";
  json row = insure_row("正常参保");
  row["参保单位"] = unit;
  r = capture(kCard1, {{"insure", {row}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(scalar("SELECT `参保单位` FROM yibao_insure_row").get<std::string>(), unit.substr(0, 255 * 3));
  auto d = call("GET", std::string("/api/yibao/by-id-card/") + kCard1, nullptr, admin);
  EXPECT_EQ(d.body["pages"]["insure"][0]["参保单位"], unit);
  // The list summary takes the unit from the cut column, while the detail above reads the whole
  // row.
  EXPECT_EQ(list()["items"][0]["insure_unit"].get<std::string>().size(), 255u * 3);
}

}  // namespace
