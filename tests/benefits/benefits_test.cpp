// Benefit history through real HTTP on both databases, and the value readers.
#include <gtest/gtest.h>

#include "api/modules/benefits/benefits.hpp"
#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;

TEST(BenefitValues, Readers) {
  using namespace api::benefits;
  // Each value has a form for storing and a form for comparing. 3.0 is kept as "3.0" but compares
  // as "3", so it equals a whole 3, and " 2.50 " compares as "2.5". The text "001" keeps its
  // zeros, and an 18-digit card number held as text is never shortened, while the same number held
  // as a double has already lost its last digits. A timestamp is cut to its date.
  struct Text {
    json in;
    std::string text, compare;
  } texts[] = {
      {nullptr, "", ""},
      {2.5, "2.5", "2.5"},
      {3.0, "3.0", "3"},
      {3, "3", "3"},
      {430102199001011234.0, "4.3010219900101126e+17", "4.3010219900101126e+17"},
      {" 2.50 ", "2.50", "2.5"},
      {"2026-03-01T08:30:00", "2026-03-01", "2026-03-01"},
      {"001", "001", "001"},
      {"430102199001011234", "430102199001011234", "430102199001011234"},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(text_form(t.in), t.text) << t.in.dump();
    EXPECT_EQ(compare_text(t.in), t.compare) << t.in.dump();
  }
  // Blanks are trimmed, slashes accepted, and month and day padded to two digits; a time after the
  // date is dropped.
  EXPECT_EQ(read_date(" 2024/3/5 "), "2024-03-05");
  EXPECT_EQ(read_date("2024-03-05 10:00:00"), "2024-03-05");
  // Unreadable dates give null instead of an error: nothing at all, a two-digit year, month 13,
  // and Chinese numerals.
  for (const char* bad : {"", "24-3-5", "2024-13-01", "二〇二四"}) EXPECT_TRUE(read_date(bad).is_null()) << bad;
  // Commas between thousands are removed before reading.
  EXPECT_EQ(read_number("1,234.5"), 1234.5);
  // The second argument is what unreadable text gives; without it the result is 0, as the next
  // line shows for empty text.
  EXPECT_EQ(read_number("abc", 7), 7);
  EXPECT_EQ(read_number(""), 0);
  EXPECT_EQ(read_integer("2024.0"), 2024);
  // The fraction is cut off towards zero: -2.7 gives -2, where rounding down would give -3.
  EXPECT_EQ(read_integer("-2.7"), -2);
  EXPECT_EQ(read_integer("x"), 0);
}

// The helpers insert straight into the tables, past the API, so a test can start from states such
// as an ended benefit or one linked by card number only. The requests then go through the API
// under the admin, staff or viewer token.
class Benefits : public RolesTest {
 protected:
  long long household(const std::string& no) { return row("households", {{"household_no", no}, {"head_name", "户主"}}); }
  // The household is json so that null can stand for a resident without one.
  long long resident(const json& hid, const std::string& name, const std::string& card, const std::string& life = "在世") {
    return row("residents", {{"household_id", hid}, {"name", name}, {"id_card", card}, {"life_status", life}});
  }
  long long benefit(const json& values) { return row("resident_benefits", values); }
  json rows(const std::string& sql, const db::Args& args = {}) { return srv->query(sql, args); }
};
VELSO_BOTH_BACKENDS(Benefits);

TEST_P(Benefits, HistoryCoversCardAndHouseholdInOrderMasked) {
  long long hid = household("H1");
  long long me = resident(hid, "张三", "430102199001011234");
  long long wife = resident(hid, "李四", "430102199201011222");
  // The only row with an end date. Its start is the newest of the dated rows, so it would come
  // first if the order looked at the start date alone.
  long long closed = benefit({{"resident_id", me}, {"name", "张三"}, {"benefit_type", "veteran"},
                              {"start_date", "2024-01-01"}, {"end_date", "2024-06-01"}});
  // No resident id here: the row is found only through its card number.
  long long by_card = benefit({{"id_card", "430102199001011234"}, {"name", "张三"}, {"benefit_type", "other"},
                               {"start_date", "2010-01-01"}, {"amount", 12.5}});
  // Belongs to the wife and carries her card; it reaches 张三's history through the shared
  // household.
  long long dibao = benefit({{"resident_id", wife}, {"household_id", hid}, {"id_card", "430102199201011222"},
                             {"name", "李四"}, {"benefit_type", "dibao"}, {"start_date", "2020-01-01"}});
  // Has the same household as the dibao row and is still left out, so the household brings in
  // another member's dibao but not a party benefit.
  benefit({{"resident_id", wife}, {"household_id", hid}, {"name", "李四"}, {"benefit_type", "party"}});  // not ours
  long long undated = benefit({{"resident_id", me}, {"name", "张三"}, {"benefit_type", "head_card"}});

  auto r = call("GET", "/api/residents/" + std::to_string(me) + "/benefits", nullptr, admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  // Five benefits were written, and the wife's party row is the one not counted.
  EXPECT_EQ(r.body["total"], 4);
  EXPECT_EQ(r.body["person"], json({{"id", me}, {"name", "张三"}}));
  std::vector<long long> order;
  for (const auto& it : r.body["items"]) order.push_back(it["id"]);
  // Open first (newest start first, undated last), then the closed one.
  EXPECT_EQ(order, (std::vector<long long>{dibao, by_card, undated, closed}));
  const auto& items = r.body["items"];
  EXPECT_EQ(items[1]["amount"], 12.5);
  EXPECT_EQ(items[1]["status_text"], "享受中");
  EXPECT_EQ(items[3]["status_text"], "已结束");
  EXPECT_EQ(items[3]["end_date"], "2024-06-01");
  // An admin gets the full number, though the row is another member's.
  EXPECT_EQ(items[0]["id_card"], "430102199201011222");
  // The length of a full date and time, ten characters, a space and eight more.
  EXPECT_EQ(std::string(items[0]["created_at"]).size(), 19u);

  // Two ways to a masked number: a viewer gets it without asking, an admin by passing
  // online=false. The first four and last four digits stay, with ten stars between.
  for (auto [token, query] : {std::pair{viewer, ""}, std::pair{admin, "?online=false"}}) {
    auto m = call("GET", "/api/residents/" + std::to_string(me) + "/benefits" + query, nullptr, token);
    EXPECT_EQ(m.body["items"][0]["id_card"], "4301**********1222") << query;
  }
  EXPECT_EQ(call("GET", "/api/residents/99999/benefits", nullptr, admin).body["detail"], "居民不存在");
}

TEST_P(Benefits, ManualWritesListAndLog) {
  long long hid = household("H1");
  long long me = resident(hid, "张三", "430102199001011234");
  // Fixes today's date, which becomes the default start date below and later the end date set by
  // closing.
  FixedClock at("2026-03-10 09:00:00");

  // Only the resident, the type and an amount as text are sent. Name, card number and household
  // are copied from the resident, label and unit follow from the type, and the start date is
  // today.
  auto made = call("POST", "/api/benefits", {{"resident_id", me}, {"benefit_type", "dibao"}, {"amount", "300"}}, staff);
  ASSERT_EQ(made.status, 200) << made.raw;
  long long id = made.body["id"];
  auto b = rows("SELECT * FROM resident_benefits WHERE id=%s", {id}).at(0);
  EXPECT_EQ(b["name"], "张三");
  EXPECT_EQ(b["id_card"], "430102199001011234");
  EXPECT_EQ(b["household_id"], hid);
  EXPECT_EQ(b["benefit_label"], "低保");
  EXPECT_EQ(b["unit"], "元/月");
  EXPECT_EQ(b["start_date"], "2026-03-10");
  EXPECT_EQ(b["source"], "manual");

  // An empty detail means that only the status is compared, as for the 422 of an impossible date.
  // Unknown ids are checked on all three writing routes that take one.
  struct Refusal {
    std::string method, path;
    json body;
    int status;
    std::string detail;
  } refusals[] = {
      {"POST", "/api/benefits", {{"benefit_type", "other"}}, 400, "请填写姓名或选择居民"},
      {"POST", "/api/benefits", {{"resident_id", 99999}}, 400, "居民不存在"},
      {"POST", "/api/benefits", {{"name", "甲"}, {"start_date", "2026-13-01"}}, 422, ""},
      {"PUT", "/api/benefits/99999", {{"name", "甲"}}, 404, "记录不存在"},
      {"POST", "/api/benefits/99999/close", nullptr, 404, "记录不存在"},
      {"DELETE", "/api/benefits/99999", nullptr, 404, "记录不存在"},
  };
  for (const auto& f : refusals) {
    auto r = call(f.method, f.path, f.body, staff);
    EXPECT_EQ(r.status, f.status) << f.method << f.path << r.raw;
    if (!f.detail.empty()) EXPECT_EQ(r.body["detail"], f.detail) << f.path;
  }
  // A viewer may list benefits but not write them.
  EXPECT_EQ(call("POST", "/api/benefits", {{"name", "甲"}}, viewer).status, 403);

  // A blank type is stored as other, and the label follows the type, not the category sent beside
  // it.
  auto other = call("POST", "/api/benefits", {{"name", "王五"}, {"benefit_type", " "}, {"category", "临时救助"}}, staff);
  long long oid = other.body["id"];
  EXPECT_EQ(rows("SELECT benefit_type, benefit_label FROM resident_benefits WHERE id=%s", {oid}).at(0),
            json({{"benefit_type", "other"}, {"benefit_label", "其他待遇"}}));

  // An update writes the body as a whole: the resident id is not sent and becomes null, and empty
  // texts for date and amount are accepted. The card number is sent again, which the searches
  // below rely on.
  auto upd = call("PUT", "/api/benefits/" + std::to_string(id),
                  {{"name", " 张三 "}, {"id_card", "430102199001011234"}, {"benefit_type", "tekun"}, {"start_date", ""}, {"amount", ""}}, staff);
  EXPECT_EQ(upd.status, 200);
  b = rows("SELECT * FROM resident_benefits WHERE id=%s", {id}).at(0);
  EXPECT_TRUE(b["resident_id"].is_null());  // overwritten from the body
  EXPECT_TRUE(b["start_date"].is_null());
  EXPECT_EQ(b["benefit_label"], "特困救助");
  // The body cannot have set this, as it holds no source; the update leaves that column alone.
  EXPECT_EQ(b["source"], "manual");

  auto path = "/api/benefits/" + std::to_string(id) + "/close";
  EXPECT_EQ(call("POST", path, nullptr, staff).status, 200);
  EXPECT_EQ(call("POST", path, nullptr, staff).status, 200);  // already closed: left alone
  EXPECT_EQ(rows("SELECT end_date FROM resident_benefits WHERE id=%s", {id}).at(0)["end_date"], "2026-03-10");

  // The first benefit was closed above, so only 王五's is open.
  auto open = call("GET", "/api/benefits?status=%E4%BA%AB%E5%8F%97%E4%B8%AD", nullptr, viewer);  // 享受中
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(open.body["total"], 1);
  EXPECT_EQ(open.body["items"][0]["id"], oid);
  // The list also carries the known types, each with its label and unit.
  EXPECT_EQ(open.body["types"]["farm_subsidy"], json({"种田补贴", "元/年"}));
  // A viewer finds a masked number only whole: a part of it matches nothing.
  EXPECT_EQ(call("GET", "/api/benefits?q=4301021990&benefit_type=tekun", nullptr, viewer).body["total"], 0);
  // The same ten leading digits do find the row for staff, so the viewer's empty result comes from
  // the role and not from the data.
  EXPECT_EQ(call("GET", "/api/benefits?q=4301021990&benefit_type=tekun", nullptr, staff).body["total"], 1);
  // The whole number matches for a viewer too, but the row still comes back masked.
  auto found = call("GET", "/api/benefits?q=430102199001011234&benefit_type=tekun", nullptr, viewer);
  EXPECT_EQ(found.body["total"], 1);
  EXPECT_EQ(found.body["items"][0]["id_card"], "4301**********1234");
  // A page size over the limit is refused, not cut down, while a page past the end is simply
  // empty.
  EXPECT_EQ(call("GET", "/api/benefits?page_size=201", nullptr, viewer).status, 422);
  EXPECT_EQ(call("GET", "/api/benefits?page=9", nullptr, viewer).body["items"].size(), 0u);

  EXPECT_EQ(call("DELETE", "/api/benefits/" + std::to_string(oid), nullptr, staff).status, 200);
  auto log = rows("SELECT action, target_id, detail FROM op_logs WHERE target_type='resident_benefits' ORDER BY id");
  // The second close and the refused requests must not add rows; the indexes below depend on that.
  ASSERT_EQ(log.size(), 5u);  // two creates, one update, one close, one delete
  EXPECT_EQ(log[0]["detail"], "张三:低保");
  EXPECT_EQ(log[3]["detail"], "close");
  EXPECT_EQ(log[4]["action"], "delete");
  EXPECT_EQ(log[4]["detail"], "王五");
}

TEST_P(Benefits, BackfillOpensFromTheRegistersOnce) {
  FixedClock at("2026-03-10 09:00:00");
  long long hid = household("H1");
  long long head = resident(hid, "张三", "430102199001011234");
  resident(hid, "李四", "430102199201011222");
  // Has no card number, yet must still get the household's benefit.
  resident(hid, "张小", "");
  // Dead, so the subsistence row must open nothing for him.
  resident(hid, "张老", "430102194001011233", "去世");
  long long severe = resident(nullptr, "王二", "430102198001011111");
  row("dibao_households", {{"household_id", hid}, {"head_name", "张三"}, {"id_card", "430102199001011234"},
                           {"monthly_amount", 300}, {"category", "A类"}, {"start_date", "2025-05-01"}});
  // One register row that opens three benefits: the disability itself and, at level 二级, the
  // nursing and living subsidies, the latter even at an amount of 0.
  row("disabled_persons", {{"resident_id", severe}, {"name", "王二"}, {"disability_type", "肢体"},
                           {"disability_level", "二级"}, {"nursing_amount", 80}, {"living_amount", 0}});
  // Not in the residents table, so the name and card number of the register row are all there is
  // to go by.
  row("disabled_persons", {{"name", "赵三"}, {"id_card", "430102198501012222"}, {"disability_level", "三级"}});
  row("disabled_persons", {{"name", "无号"}, {"disability_level", "12"}});  // nobody to give it to
  row("farm_subsidies", {{"year", 2024}, {"household_name", "张三"}, {"id_card", "430102199001011234"},
                         {"subsidy_amount", 520.5}});
  // The empty status must come out as a full member, 正式党员.
  row("party_members", {{"resident_id", head}, {"name", "张三"}, {"party_status", ""}, {"join_date", "2001-07-01"}});

  auto r = call("POST", "/api/benefits/backfill", nullptr, staff);
  ASSERT_EQ(r.status, 200) << r.raw;
  // Counts register rows, not benefits: one dibao, two disabled, one party and one farm row make
  // 5. They open 3 + 3 + 1 + 1 + 1 = 9 benefits.
  EXPECT_EQ(r.body["created"], 5);
  auto b = rows("SELECT benefit_type, benefit_label, name, household_id, category, amount, unit, start_date, year, "
                "source, source_ref FROM resident_benefits ORDER BY id");
  ASSERT_EQ(b.size(), 9u);
  // The subsistence row: one per living member, with the household.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b[i]["benefit_type"], "dibao");
    EXPECT_EQ(b[i]["household_id"], hid);
    EXPECT_EQ(b[i]["amount"], 300);
    EXPECT_EQ(b[i]["start_date"], "2025-05-01");
    EXPECT_EQ(b[i]["source"], "import");
  }
  EXPECT_EQ(b[2]["name"], "张小");
  EXPECT_EQ(b[3]["benefit_type"], "disabled");
  // Kind and level of the disability joined by a blank.
  EXPECT_EQ(b[3]["category"], "肢体 二级");
  EXPECT_EQ(b[4]["benefit_type"], "disabled_nursing");
  EXPECT_EQ(b[4]["amount"], 80);
  EXPECT_EQ(b[5]["benefit_type"], "disabled_living");
  EXPECT_EQ(b[5]["amount"], 0);
  EXPECT_EQ(b[6]["name"], "赵三");  // 三级: no subsidies
  EXPECT_EQ(b[6]["benefit_type"], "disabled");
  // The party row was inserted after the farm row but comes before it here: the back-fill goes
  // through the registers in its own order, not in that of their creation.
  EXPECT_EQ(b[7]["benefit_type"], "party");
  EXPECT_EQ(b[7]["benefit_label"], "正式党员");
  EXPECT_EQ(b[7]["start_date"], "2001-07-01");
  EXPECT_EQ(b[8]["benefit_type"], "farm_subsidy");
  // A farm subsidy has a year but no date, so the year gives the category text and a start on 1
  // January.
  EXPECT_EQ(b[8]["category"], "2024年度种田补贴");
  EXPECT_EQ(b[8]["start_date"], "2024-01-01");
  EXPECT_EQ(b[8]["unit"], "元/年");
  EXPECT_EQ(b[8]["year"], 2024);
  // The reference begins with the register's table name, which ties the benefit to its source.
  EXPECT_TRUE(std::string(b[8]["source_ref"]).starts_with("farm_subsidies:"));

  // A second run finds its earlier benefits and opens nothing, so it can be repeated at will.
  auto again = call("POST", "/api/benefits/backfill", nullptr, staff);
  EXPECT_EQ(again.body["created"], 0);
  EXPECT_EQ(rows("SELECT id FROM resident_benefits").size(), 9u);
  // A run that creates nothing is logged as well.
  auto log = rows("SELECT detail FROM op_logs WHERE target_type='resident_benefits' ORDER BY id");
  EXPECT_EQ(log, json::parse(R"([{"detail":"backfill=5"},{"detail":"backfill=0"}])"));
}
