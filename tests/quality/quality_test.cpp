// The duplicate scan, the data check-up and the analytics screen through
// real HTTP on both databases, on a frozen local clock (TZ=Asia/Shanghai).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso::test;

namespace {

class Quality : public RolesTest {
 protected:
  // The base class gets the moment the test server's clock shows. The month-based figures below
  // hang on it: with 15 June 2026 as today, a visit on 2026-06-02 falls in the current month and
  // one on 2026-05-31 does not.
  Quality() : RolesTest("2026-06-15 10:00:00") {}

  // Fetches a path and returns the parsed body. It checks the status with EXPECT because the
  // ASSERT macros work only in functions returning void, so after a failure the test goes on with
  // whatever body came back; the raw reply is in the message.
  json get(const std::string& path, const std::string& token) {
    auto r = http().get(path, token);
    EXPECT_EQ(r.status, 200) << path << ": " << r.raw;
    return r.body;
  }
  // A household in a house of that address (and building).
  long long household(const std::string& no, const std::string& address, const std::string& building = "") {
    // The house goes in first because the household row needs its id. The registered head stays
    // blank, so tests that want one insert the household themselves.
    long long house = row("houses", {{"building", building}, {"address", address}});
    return row("households", {{"household_no", no}, {"head_name", ""}, {"house_id", house}});
  }
};
VELSO_BOTH_BACKENDS(Quality);

// The screen in January, so that its six months cross a year.
class ScreenInJanuary : public RolesTest {
 protected:
  ScreenInJanuary() : RolesTest("2026-01-10 09:00:00") {}
};
VELSO_BOTH_BACKENDS(ScreenInJanuary);

// Keeps the order of the reply, so comparing the result checks how the groups or items are sorted
// as well as which types occur.
std::vector<std::string> types_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& g : list) out.push_back(g["type"]);
  return out;
}

// Members of a duplicate group carry their own id, while a check-up item names its record in
// ref_id, which is preferred when present. Order is kept, so a comparison also checks the order of
// members.
std::vector<long long> ids_of(const json& items) {
  std::vector<long long> out;
  for (const auto& it : items) out.push_back(it.contains("ref_id") ? it["ref_id"] : it["id"]);
  return out;
}

// Turns a list like [{"label":"男","count":1}] into {"男":1}, so a chart can be checked by label. If
// a label came twice, the later count would replace the earlier one.
json labelled(const json& list) {
  json out = json::object();
  for (const auto& e : list) out[e["label"].get<std::string>()] = e["count"];
  return out;
}

// Each rule once with the exception that keeps a look-alike out of it.
TEST_P(Quality, DuplicateRulesAndTheirExceptions) {
  // H1 and H2 have the same address once the blanks around it are cut. H3 and H4 share one of only
  // two characters, against five in 幸福路8号, and serve as the short-address exception.
  long long h1 = household("H1", " 幸福路8号 ");
  long long h2 = household("H2", "幸福路8号");
  long long h3 = household("H3", "3号");
  long long h4 = household("H4", "3号");
  long long gone = household("H5", "幸福路8号");
  auto c = srv->connect();
  // Inserts on the shared connection and makes the resident living unless the case sets a status.
  // The rows belong to one transaction, which the server's own connections see only after the
  // commit below.
  auto person = [&](json v) {
    if (!v.contains("life_status")) v["life_status"] = "在世";
    return insert_row(*c, "residents", v);
  };
  // exact_id_card: one number written with a lower-case x and blanks (U+3000 too); same name and
  // birth as well, which gives no name_birth group.
  long long e1 = person({{"name", "张三"}, {"id_card", "43010219900101123X"}, {"birth_date", "1990-01-01"},
                         {"household_id", h1}, {"relation", "户主"}, {"life_status", ""}});
  // The literal is split after \x80 because a hex escape swallows every hex digit that follows, so
  // the digits of the birth date would otherwise become part of it. The name has a blank too,
  // which the comparison ignores.
  long long e2 = person({{"name", "张 三"}, {"id_card", " 430102\xE3\x80\x80" "19900101123x"}, {"birth_date", "1990-01-01"}});
  // A soft-deleted resident with the same number is not read.
  person({{"name", "张三"}, {"id_card", "43010219900101123X"}, {"deleted_at", "2026-06-01 00:00:00"}});
  // name_birth: one birth stored, one read from the number; a third with a 15-digit number has no birth.
  long long b1 = person({{"name", "李四"}, {"birth_date", "1985-05-05"}, {"phone", ""}});
  // The tab inside the name is ignored like a blank. Without a stored birth date the eight digits
  // after the first six are used: 430102 19850505 4321 gives 1985-05-05, which equals the date
  // stored for b1.
  long long b2 = person({{"name", "李\t四"}, {"id_card", "430102198505054321"}});
  person({{"name", "李四"}, {"id_card", "430102850505432"}});
  // name_phone_tail: the tails match after non-digits go; members without numbers.
  long long p1 = person({{"name", "王五"}, {"phone", "138-0000-5678"}});
  // Without the non-digits the phones are 13800005678 and 13900005678, so both end in 5678. One
  // member has a null number and the other an empty one, and both count as having none.
  long long p2 = person({{"name", "王五"}, {"phone", "139 0000 5678"}, {"id_card", ""}});
  // Not a group: one number among them, the other member has none.
  person({{"name", "赵六"}, {"phone", "13800001111"}, {"id_card", "430102197001019999"}});
  // The tails 1111 agree, so only the ID number on one side keeps this pair apart. The birth in
  // that number makes no name_birth group either, since this member has no birth to compare.
  person({{"name", "赵六"}, {"phone", "13900001111"}});
  // Too few digits.
  person({{"name", "周八"}, {"phone", "123"}});
  // Both phones come down to 123, which is equal but one digit short of a four-digit tail.
  person({{"name", "周八"}, {"phone", "x123"}});
  // same_addr_name: living, two households at one trimmed address; not a group in one household,
  // at a short address, or with a deceased member.
  long long a1 = person({{"name", "孙七"}, {"household_id", h1}, {"phone", "1"}});
  // No phone and no birth here, and the one-digit phone of a1 is too short for a tail, so the
  // shared address is the only rule that can join these two.
  long long a2 = person({{"name", "孙七"}, {"household_id", h2}});
  person({{"name", "吴九"}, {"household_id", h1}});
  person({{"name", "吴九"}, {"household_id", h1}});
  // Different households at the same address, as with 孙七; only the shortness of the address keeps
  // them from being a group.
  person({{"name", "郑十"}, {"household_id", h3}});
  person({{"name", "郑十"}, {"household_id", h4}});
  person({{"name", "冯一"}, {"household_id", h1}});
  person({{"name", "冯一"}, {"household_id", h2}, {"life_status", "去世"}});
  // A soft-deleted household gives no address.
  person({{"name", "陈二"}, {"household_id", h1}});
  // The server reads through connections of its own, so the rows must be committed before the
  // request. Releasing the connection afterwards ends its part before the next writes.
  c->commit();
  c.reset();
  // The household was created live and goes to the bin only here. Its address equals that of H1,
  // so if deleted households still gave an address, the 陈二 inserted next would pair with the one
  // in H1.
  srv->exec("UPDATE households SET deleted_at='2026-06-01 00:00:00' WHERE id=%s", {gone});
  row("residents", {{"name", "陈二"}, {"household_id", gone}});

  json d = get("/api/quality/duplicates", admin);
  EXPECT_EQ(d["total_groups"], 4);
  // Comparing the dumped text also fixes the order of the keys, which follows the order of the
  // groups.
  EXPECT_EQ(d["summary"].dump(), R"({"exact_id_card":1,"name_birth":1,"name_phone_tail":1,"same_addr_name":1})");
  ASSERT_EQ(types_of(d["groups"]),
            (std::vector<std::string>{"exact_id_card", "name_birth", "name_phone_tail", "same_addr_name"}));
  struct Expected {
    int severity;
    const char* title;
    const char* key;
    std::vector<long long> ids;
  };
  // Groups come by rising severity. The keys show the compared form, not the stored one: the
  // number without blanks and with an upper-case X, the name without blanks, the address trimmed.
  const Expected expected[] = {
      {1, "身份证完全相同（2人）", "43010219900101123X", {e1, e2}},
      {2, "同名同生日疑似同一人（2人）", "李四|1985-05-05", {b1, b2}},
      {3, "同名且手机尾号相同（2人）", "王五|5678", {p1, p2}},
      {3, "同址不同户同名：孙七", "幸福路8号|孙七", {a1, a2}},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    const json& g = d["groups"][i];
    SCOPED_TRACE(g.dump());
    EXPECT_EQ(g["severity"], expected[i].severity);
    EXPECT_EQ(g["title"], expected[i].title);
    EXPECT_EQ(g["key"], expected[i].key);
    EXPECT_EQ(ids_of(g["items"]), expected[i].ids);
  }
  // Items as stored, with the household's number and house, the birth read from the number.
  const json& first = d["groups"][0]["items"][0];
  // Comparing the whole object makes an added or missing field fail too. The address keeps its
  // blanks although the group key is trimmed, the empty life status stored for e1 is served as 在世,
  // and the unset gender as 未知.
  EXPECT_EQ(first, json({{"id", e1}, {"name", "张三"}, {"id_card", "43010219900101123X"}, {"phone", ""},
                         {"gender", "未知"}, {"birth_date", "1990-01-01"}, {"relation", "户主"}, {"household_id", h1},
                         {"household_no", "H1"}, {"house_address", " 幸福路8号 "}, {"life_status", "在世"}}));
  // This is b2, who has no stored birth date, so the value comes from the ID number. Without a
  // household, its id and number are null rather than empty or left out.
  EXPECT_EQ(d["groups"][1]["items"][1]["birth_date"], "1985-05-05");
  EXPECT_EQ(d["groups"][1]["items"][1]["household_id"], nullptr);
  EXPECT_EQ(d["groups"][1]["items"][1]["household_no"], nullptr);
}

// More than 200 groups: all counted, the first 200 listed.
TEST_P(Quality, DuplicateGroupsAreCapped) {
  std::vector<velso::db::Args> rows;
  // Each step makes two residents with one number and different names, so exact_id_card is the
  // only rule that can fire. Counting from 10000 keeps the last part five digits wide:
  // 4301021990010 and 10000 make 18 characters, and text order equals numeric order.
  for (int i = 0; i < 205; ++i) {
    const std::string id = "4301021990010" + std::to_string(10000 + i);
    rows.push_back({"甲" + std::to_string(i), id});
    rows.push_back({"乙" + std::to_string(i), id});
  }
  auto c = srv->connect();
  c->run_many("INSERT INTO residents (name, id_card) VALUES (%s, %s)", rows);
  c->commit();
  json d = get("/api/quality/duplicates", admin);
  EXPECT_EQ(d["total_groups"], 205);
  // The summary counts all 205 groups and not just the 200 listed, and types without a group are
  // left out of it.
  EXPECT_EQ(d["summary"], json({{"exact_id_card", 205}}));
  ASSERT_EQ(d["groups"].size(), 200u);
  EXPECT_EQ(d["groups"][0]["key"], "430102199001010000");
  // The list is cut after sorting by key: index 199 holds the number built from i = 199, which
  // ends in 10199.
  EXPECT_EQ(d["groups"][199]["key"], "430102199001010199");
}

// Every check-up rule once, in the order of severity and type.
TEST_P(Quality, CheckupFindsEachProblem) {
  auto c = srv->connect();
  // A blank registered head matters: H3 below has a living head but no registered name, and that
  // is not reported as a mismatch.
  auto hh = [&](json v) {
    if (!v.contains("head_name")) v["head_name"] = "";
    return insert_row(*c, "households", v);
  };
  // A well-formed 18-digit number is the default, so a resident breaks the number rules only where
  // the case sets id_card. Sharing that number among residents is no check-up problem.
  auto person = [&](json v) {
    if (!v.contains("id_card")) v["id_card"] = "430102199001011234";
    return insert_row(*c, "residents", v);
  };
  // A household whose only living member is no head; its dead head does not count.
  long long headless = hh({{"household_no", "H1"}, {"head_name", "钱老"}});
  person({{"name", "钱小"}, {"household_id", headless}, {"relation", "子"}});
  // The name matches the registered head, but the member is deceased, so the household still
  // counts as lacking a living head.
  person({{"name", "钱老"}, {"household_id", headless}, {"relation", "户主"}, {"life_status", "去世"}});
  // Healthy: a head under its registered name (NULL life status counts as living).
  long long fine = hh({{"household_no", "H2"}, {"head_name", "孙正"}, {"is_vacant", 1}});
  // The explicit null tests the reading of the life status: were it not taken as living, H2 would
  // be reported without a head. Its vacant mark gives no vacant_ok item because it has living
  // members.
  person({{"name", "孙正"}, {"household_id", fine}, {"relation", "户主"}, {"life_status", nullptr}});
  long long no_id = person({{"name", "无号"}, {"household_id", fine}, {"id_card", "  "}, {"relation", "妻"}});
  // Null and blanks alone give the same type, missing_id_card. Both residents sit in the healthy
  // household so that they raise nothing else.
  long long null_id = person({{"name", "空号"}, {"household_id", fine}, {"id_card", nullptr}, {"relation", "子"}});
  long long short_id = person({{"name", "短号"}, {"household_id", fine}, {"id_card", "43010219900101123"}});
  // 18 characters with letters inside, 15 digits, 18 with blanks: not reported.
  person({{"name", "字母"}, {"household_id", fine}, {"id_card", "4301AB199001011234"}});
  person({{"name", "十五"}, {"household_id", fine}, {"id_card", "430102900101123"}});
  // Blanks are taken out before the length is checked: this has 21 characters as stored and 18
  // without blanks.
  person({{"name", "空格"}, {"household_id", fine}, {"id_card", " 430102 199001011234 "}});
  long long orphan = person({{"name", "无户"}});
  person({{"name", "已删"}, {"deleted_at", "2026-06-01 00:00:00"}, {"id_card", ""}});
  // An address of one blank counts as not filled in. The living head added next keeps missing_head
  // away from this household.
  long long separated = hh({{"household_no", "H3"}, {"is_separated", 1}, {"actual_address", " "}});
  person({{"name", "离人"}, {"household_id", separated}, {"relation", "户主"}});
  hh({{"household_no", "H4"}, {"is_separated", 1}, {"actual_address", "城里"}, {"deleted_at", "2026-06-01 00:00:00"}});
  // A vacant household without members gets the informational vacant_ok in place of missing_head.
  long long vacant = hh({{"household_no", "H5"}, {"is_vacant", 1}});
  long long mismatch = hh({{"household_no", "H6"}, {"head_name", "周甲"}});
  person({{"name", "周乙"}, {"household_id", mismatch}, {"relation", "户主"}});
  // The trailing blank is the point: registered and member names are compared exactly, so 周甲 with
  // a blank differs from 周甲. With two living heads the household gives one item for each head who
  // differs.
  person({{"name", "周甲 "}, {"household_id", mismatch}, {"relation", "户主"}});
  // A resident_id of 0 means not linked, just like the null household_id of the 特困 row below. The
  // veteran between them is linked to a resident and stays out of the list.
  long long vet = insert_row(*c, "veterans", {{"name", "老兵"}, {"resident_id", 0}});
  insert_row(*c, "veterans", {{"name", "已关联"}, {"resident_id", orphan}});
  long long tekun = insert_row(*c, "tekun_households", {{"head_name", "特困"}, {"household_id", nullptr}});
  c->commit();
  c.reset();

  json r = get("/api/quality/checkup", admin);
  struct Expected {
    const char* type;
    int severity;
    long long ref;
    std::string title;
  };
  auto id = [](long long v) { return std::to_string(v); };
  // The order is severity first, then the type name in alphabetical order. Within one type the row
  // inserted later comes first here: null_id before no_id, and 周甲 before 周乙. Titles are built at
  // run time because they contain the ids.
  const std::vector<Expected> expected = {
      {"missing_head", 1, headless, "户籍户#" + id(headless) + " 缺少在世户主关系"},
      {"head_name_mismatch", 2, mismatch, "户#" + id(mismatch) + " 登记户主「周甲」与成员户主「周甲 」不一致"},
      {"head_name_mismatch", 2, mismatch, "户#" + id(mismatch) + " 登记户主「周甲」与成员户主「周乙」不一致"},
      {"invalid_id_card", 2, short_id, "居民#" + id(short_id) + " 短号 身份证位数异常"},
      {"missing_id_card", 2, null_id, "居民#" + id(null_id) + " 空号 未填身份证"},
      {"missing_id_card", 2, no_id, "居民#" + id(no_id) + " 无号 未填身份证"},
      {"orphan_resident", 2, orphan, "居民#" + id(orphan) + " 无户 未挂户籍户"},
      {"separated_no_address", 2, separated, "户#" + id(separated) + " 已标人户分离但未填实际住址"},
      {"special_unlinked", 3, vet, "军人#" + id(vet) + " 老兵 未关联居民"},
      {"special_unlinked", 3, tekun, "特困户#" + id(tekun) + " 特困 未关联户籍户"},
      {"vacant_ok", 4, vacant, "空挂户#" + id(vacant) + " 无在世成员（状态正常可忽略）"},
  };
  // The loop reads items by index, so a different count must stop the test here; the message
  // prints the full list.
  ASSERT_EQ(r["items"].size(), expected.size()) << r["items"].dump(1);
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& it = r["items"][i];
    SCOPED_TRACE(it.dump());
    EXPECT_EQ(it["type"], expected[i].type);
    EXPECT_EQ(it["severity"], expected[i].severity);
    EXPECT_EQ(it["ref_id"], expected[i].ref);
    EXPECT_EQ(it["title"], expected[i].title);
  }
  const json& items = r["items"];
  EXPECT_EQ(items[0]["extra"], json({{"household_no", "H1"}, {"head_name", "钱老"}}));
  EXPECT_EQ(items[0]["goto"], "households");
  EXPECT_EQ(items[0]["ref_type"], "household");
  EXPECT_EQ(items[3]["extra"], json({{"id_card", "43010219900101123"}}));
  EXPECT_EQ(items[3]["goto"], "residents");
  EXPECT_EQ(items[4]["extra"], json({{"household_id", fine}}));
  // Items with nothing to add still carry an empty object in extra, not null.
  EXPECT_EQ(items[6]["extra"], json::object());
  EXPECT_EQ(items[7]["extra"], json({{"household_no", "H3"}}));
  EXPECT_EQ(items[8]["ref_type"], "veterans");
  EXPECT_EQ(items[8]["goto"], "veterans");
  EXPECT_EQ(items[9]["goto"], "tekun_households");
  EXPECT_EQ(r["summary"].dump(),
            R"({"missing_head":1,"head_name_mismatch":2,"invalid_id_card":1,"missing_id_card":2,"orphan_resident":1,)"
            R"("separated_no_address":1,"special_unlinked":2,"vacant_ok":1})");
  // The vacant household is information and not a problem: total leaves it out, info_total
  // includes it. Each of the 10 problems costs two points, so the score is 100 - 20 = 80.
  EXPECT_EQ(r["total"], 10);
  EXPECT_EQ(r["info_total"], 11);
  EXPECT_EQ(r["score"], 80);
}

// The score by the number of problems; vacant households alone leave it whole.
TEST_P(Quality, CheckupScore) {
  row("households", {{"household_no", "空1"}, {"is_vacant", 1}});
  row("households", {{"household_no", "空2"}, {"is_vacant", 1}});
  struct Case {
    int problems;
    int score;
  };
  // The counter lives outside the loop, so residents pile up over the cases, and the cases must be
  // in rising order. The steps insert 0, 30, 19, 1 and 10 rows. Each has a well-formed number and
  // no household, which is exactly one problem.
  int added = 0;
  for (const Case& k : {Case{0, 100}, Case{30, 40}, Case{49, 2}, Case{50, 0}, Case{60, 0}}) {
    std::vector<velso::db::Args> rows;
    for (; added < k.problems; ++added) rows.push_back({"无户" + std::to_string(added), "430102199001011234"});
    if (!rows.empty()) {
      auto c = srv->connect();
      c->run_many("INSERT INTO residents (name, id_card) VALUES (%s, %s)", rows);
      c->commit();
    }
    json r = get("/api/quality/checkup", admin);
    EXPECT_EQ(r["total"], k.problems);
    // The two vacant households add 2 to info_total in every case and never touch the score.
    EXPECT_EQ(r["info_total"], k.problems + 2);
    // Two points go per problem down to a floor of zero: 49 problems leave 100 - 98 = 2, 50 leave
    // 0, and 60 stay at 0 instead of -20.
    EXPECT_EQ(r["score"], k.score) << k.problems << " problems";
  }
}

// Blank numbers are empty or blanks only; any other short number is
// invalid, of living residents only.
TEST_P(Quality, CheckupBlankAndInvalidNumbers) {
  struct Case {
    const char* id_card;
    const char* life_status;
    const char* type;  // "" for none
  };
  const Case cases[] = {{"", "在世", "missing_id_card"},   {"   ", "在世", "missing_id_card"},
                        {" 5", "在世", "invalid_id_card"}, {"!", "在世", "invalid_id_card"},
                        {"5", "去世", ""},                 {"", "去世", ""},
                        {"430102199001011234", "在世", ""}};
  // The household has a living head under its registered name, so it raises nothing itself and its
  // members are no orphans. The residents under test can then differ only by their numbers.
  long long group = row("households", {{"household_no", "H"}, {"head_name", "甲"}});
  row("residents", {{"name", "甲"}, {"household_id", group}, {"relation", "户主"}, {"id_card", "430102199001011235"}});
  // The pointers refer into the cases array above, which outlives the map.
  std::map<long long, const Case*> by_id;
  for (const Case& k : cases)
    by_id[row("residents", {{"name", "民"}, {"household_id", group}, {"id_card", k.id_card}, {"life_status", k.life_status}})] = &k;

  json r = get("/api/quality/checkup", admin);
  std::map<long long, std::string> found;
  // One type per id is enough here, because these residents can raise only a number problem. A
  // resident missing from the map reads as the empty type below.
  for (const auto& it : r["items"]) found[it["ref_id"]] = it["type"];
  for (const auto& [id, k] : by_id)
    EXPECT_EQ(found.count(id) ? found[id] : "", k->type) << "[" << k->id_card << "] " << k->life_status;
}

// Age bands around birthdays, the screen's own reading of numbers, and the
// six months across the year change.
TEST_P(ScreenInJanuary, AgeBandsAndTrendMonths) {
  auto c = srv->connect();
  // The old default creation time lies before the six trend months, so residents made for the age
  // bands do not count as new ones.
  auto person = [&](json v) {
    if (!v.contains("created_at")) v["created_at"] = "2020-01-01 00:00:00";
    return insert_row(*c, "residents", v);
  };
  // On 10 January 2026 this resident turns 18 and enters 18-35, while the next, born a day later,
  // is still 17. The pairs at 35/36 and 59/60 test the other edges in the same way.
  person({{"name", "今天18"}, {"birth_date", "2008-01-10"}, {"gender", "男"}});
  person({{"name", "明天18"}, {"birth_date", "2008-01-11"}, {"gender", "女"}});
  person({{"name", "号码35"}, {"id_card", "430102199001111234"}, {"gender", "女"}});
  // The leading blank and the lower-case x do not stop the birth from being read: 19900110 gives
  // 36 today. The empty gender is counted as 未知.
  person({{"name", "号码36"}, {"id_card", " 43010219900110123x"}, {"gender", ""}});
  person({{"name", "今天60"}, {"birth_date", "1966-01-10"}});
  person({{"name", "明天60"}, {"birth_date", "1966-01-11"}});
  person({{"name", "百岁"}, {"birth_date", "1900-01-01"}});
  // A birth in the future lands in the youngest band, not among the unknown ages.
  person({{"name", "未来"}, {"birth_date", "2027-03-01"}});
  // No age: a 15-digit number, an impossible date, nothing.
  person({{"name", "十五位"}, {"id_card", "430102660110123"}});
  person({{"name", "二月三十"}, {"id_card", "430102199002301234"}});
  // The null life status counts as living, which makes this the eleventh living resident and the
  // third without an age.
  person({{"name", "无"}, {"life_status", nullptr}});
  // Not living.
  person({{"name", "去世"}, {"birth_date", "1950-01-01"}, {"life_status", "去世"}});
  person({{"name", "删除"}, {"birth_date", "1950-01-01"}, {"deleted_at", "2025-12-01 00:00:00"}});
  // Trend rows at the month edges.
  auto created = [&](const char* at, bool deleted = false) {
    // Trend rows are deceased so that they leave the age and gender counts alone. They still count
    // as new residents in their month, unless they are soft-deleted.
    json v = {{"name", "新"}, {"life_status", "去世"}, {"created_at", at}};
    if (deleted) v["deleted_at"] = "2026-01-02 00:00:00";
    person(v);
  };
  created("2025-07-31 23:59:59");
  created("2025-08-01 00:00:00");
  created("2025-12-31 23:59:59");
  created("2026-01-01 00:00:00");
  created("2026-01-05 00:00:00", true);
  // The first day lies just before the six months and is dropped. The last lies after today but
  // inside January, so both January visits count in the trend and in visits_month.
  for (const char* day : {"2025-07-31", "2025-08-01", "2025-11-30", "2026-01-01", "2026-01-31"})
    insert_row(*c, "visit_records", {{"visit_date", day}});
  for (const char* at : {"2025-11-01 00:00:00", "2025-10-31 23:59:59", "2026-01-09 12:00:00"})
    insert_row(*c, "change_logs", {{"entity_type", "resident"}, {"entity_id", 1}, {"action", "decease"}, {"created_at", at}});
  // Only entries about residents count as deaths, so this one leaves January at 1.
  insert_row(*c, "change_logs", {{"entity_type", "household"}, {"entity_id", 1}, {"action", "decease"}, {"created_at", "2026-01-09 12:00:00"}});
  c->commit();
  c.reset();

  json s = http().get("/api/screen", viewer).body;
  EXPECT_EQ(s["as_of"], "2026-01-10");
  EXPECT_EQ(s["refreshed_at"], "2026-01-10 09:00:00");
  EXPECT_EQ(s["age_groups"], json::parse(R"([{"label":"0-17","count":2},{"label":"18-35","count":2},
      {"label":"36-59","count":2},{"label":"60+","count":2},{"label":"未知","count":3}])"));
  EXPECT_EQ(labelled(s["gender"]), json({{"男", 1}, {"女", 2}, {"未知", 8}}));
  EXPECT_EQ(s["totals"]["living"], 11);
  // The deceased are the one named 去世 and the four trend rows not soft-deleted; the two
  // soft-deleted residents are in neither total.
  EXPECT_EQ(s["totals"]["deceased"], 5);
  EXPECT_EQ(s["totals"]["visits_month"], 2);
  // Months without any row are still listed with zeros, so there are always six entries, oldest
  // first.
  EXPECT_EQ(s["trends"], json::parse(R"([
      {"month":"2025-08","new_residents":1,"visits":1,"decease":0},
      {"month":"2025-09","new_residents":0,"visits":0,"decease":0},
      {"month":"2025-10","new_residents":0,"visits":0,"decease":1},
      {"month":"2025-11","new_residents":0,"visits":1,"decease":1},
      {"month":"2025-12","new_residents":1,"visits":0,"decease":0},
      {"month":"2026-01","new_residents":1,"visits":2,"decease":1}])"));
  EXPECT_EQ(labelled(s["building_top"]), json({{"未填", 11}}));
}

// grid_heat counts building rows only and living households; the totals,
// specials, buildings and disputes beside it.
TEST_P(Quality, ScreenGridHeatAndTotals) {
  long long house_a = row("houses", {{"building", "1栋"}, {"address", "甲"}});
  long long house_b = row("houses", {{"building", "2栋"}, {"address", "乙"}});
  row("houses", {{"building", " "}, {"address", "丙"}});
  std::vector<long long> in_a;
  for (int i = 0; i < 3; ++i) in_a.push_back(row("households", {{"household_no", "A" + std::to_string(i)}, {"house_id", house_a}}));
  long long deleted = row("households", {{"household_no", "Ax"}, {"house_id", house_a}, {"deleted_at", "2026-06-01 00:00:00"}});
  long long in_b = row("households", {{"household_no", "B"}, {"house_id", house_b}});
  // A grid with a building row (its comma list names 2栋 too) and one with only a comma list.
  long long g1 = row("grids", {{"name", "一网格"}, {"buildings", "1栋,2栋"}});
  row("grid_buildings", {{"grid_id", g1}, {"building", "1栋"}});
  long long g2 = row("grids", {{"name", "二网格"}, {"buildings", "2栋"}});
  // Two visits to the same household count once in the grid's rate, and the deleted household not
  // at all. The month's total below counts visits, so it is 4.
  for (long long h : {in_a[0], in_a[0], deleted, in_b}) row("visit_records", {{"household_id", h}, {"visit_date", "2026-06-02"}});
  row("visit_records", {{"household_id", in_a[1]}, {"visit_date", "2026-05-31"}});
  row("disputes", {{"title", "a"}, {"status", "待处理"}, {"household_id", in_a[2]}});
  // An open dispute counts for the grid even though its household is deleted, which brings 一网格 to
  // two.
  row("disputes", {{"title", "b"}, {"status", "处理中"}, {"household_id", deleted}});
  row("disputes", {{"title", "c"}, {"status", "已办结"}, {"household_id", in_a[0]}});
  row("disputes", {{"title", "d"}, {"status", ""}, {"household_id", in_b}});
  for (long long h : {in_a[0], in_a[0], in_a[1], in_b, deleted}) row("residents", {{"name", "民"}, {"household_id", h}});
  row("residents", {{"name", "无户"}});
  row("party_members", {{"name", "党"}});
  row("tekun_households", {{"head_name", "特"}});

  json s = get("/api/screen", admin);
  // Of the three living households of 1栋 only in_a[0] was visited in June, so the rate is 1/3,
  // shown as 33.3. The second grid has no building row, so it shows 0 households and a rate of 0.0
  // with no division by zero.
  EXPECT_EQ(s["grid_heat"], json::parse(R"([{"id":)" + std::to_string(g1) +
                                         R"(,"name":"一网格","households":3,"visit_rate":33.3,"disputes_open":2},{"id":)" +
                                         std::to_string(g2) +
                                         R"(,"name":"二网格","households":0,"visit_rate":0.0,"disputes_open":0}])"));
  EXPECT_EQ(s["totals"], json({{"houses", 3}, {"households", 4}, {"living", 6}, {"deceased", 0}, {"grids", 2},
                               {"visits_month", 4}, {"disputes_open", 2}}));
  EXPECT_EQ(labelled(s["specials"]), json({{"军人", 0}, {"党员", 1}, {"低保户", 0}, {"特困户", 1}, {"残疾人", 0}}));
  // The deleted household gives no building, so its resident joins the one without a household
  // under 未填, which makes 2.
  EXPECT_EQ(s["building_top"], json::parse(R"([{"label":"1栋","count":3},{"label":"未填","count":2},{"label":"2栋","count":1}])"));
  using Counts = std::map<std::string, long long>;
  // Reading both sides as a std::map compares by label, so the order of the statuses does not
  // matter here. The empty status appears as 未知.
  EXPECT_EQ(labelled(s["disputes"]).get<Counts>(), (Counts{{"待处理", 1}, {"处理中", 1}, {"已办结", 1}, {"未知", 1}}));
}

// A database without the ID-card index still finds blank and invalid numbers.
TEST_P(Quality, CheckupWithoutIdCardIndex) {
  auto c = srv->connect();
  // The two databases name this index differently and drop it with different statements.
  c->exec(c->is_sqlite() ? "DROP INDEX residents_idx_id_card" : "ALTER TABLE residents DROP INDEX idx_id_card");
  c->commit();
  c.reset();
  long long blank = row("residents", {{"name", "空"}, {"id_card", " "}});
  long long odd = row("residents", {{"name", "短"}, {"id_card", "123"}});
  json r = get("/api/quality/checkup", admin);
  // Both residents also have no household, so each raises two items; a set per id keeps both
  // types.
  std::map<long long, std::set<std::string>> found;
  for (const auto& it : r["items"]) found[it["ref_id"]].insert(it["type"].get<std::string>());
  EXPECT_EQ(found[blank], (std::set<std::string>{"missing_id_card", "orphan_resident"}));
  EXPECT_EQ(found[odd], (std::set<std::string>{"invalid_id_card", "orphan_resident"}));
}

// The largest buildings of living residents, ties in the order of each
// building's first resident however its households were made; a blank
// building and no household alike count as not filled.
TEST_P(Quality, ScreenBuildingsInResidentOrder) {
  long long a = row("houses", {{"building", "甲栋"}, {"address", "甲"}});
  long long b = row("houses", {{"building", " 乙栋 "}, {"address", "乙"}});
  long long blank = row("houses", {{"building", " "}, {"address", "丙"}});
  long long c = row("houses", {{"building", "丙栋"}, {"address", "丁"}});
  long long in_a1 = row("households", {{"household_no", "A1"}, {"house_id", a}});
  long long in_b = row("households", {{"household_no", "B"}, {"house_id", b}});
  long long in_a2 = row("households", {{"household_no", "A2"}, {"house_id", a}});
  long long in_blank = row("households", {{"household_no", "C"}, {"house_id", blank}});
  long long in_c = row("households", {{"household_no", "D"}, {"house_id", c}});
  // The order of this list decides the ties: the first resident lives in 乙栋, the second in 甲栋, the
  // third in the blank building. House and household ids would put 甲栋 first. A 0 leaves the
  // household out.
  for (long long h : {in_b, in_a2, in_blank, in_a1, 0LL, in_b}) {
    json v = {{"name", "民"}};
    if (h) v["household_id"] = h;
    row("residents", v);
  }
  // The only resident of 丙栋 is deceased, so that building must not appear at all.
  row("residents", {{"name", "故"}, {"household_id", in_c}, {"life_status", "去世"}});

  json s = get("/api/screen", admin);
  // The label is trimmed, so the building stored with blanks around it shows as 乙栋.
  EXPECT_EQ(s["building_top"],
            json::parse(R"([{"label":"乙栋","count":2},{"label":"甲栋","count":2},{"label":"未填","count":2}])"));
  EXPECT_EQ(s["totals"]["living"], 6);
}

// A viewer gets masked numbers where the routes serve them; nothing is logged.
TEST_P(Quality, ViewerSeesMaskedNumbersAndNothingIsLogged) {
  row("residents", {{"name", "甲"}, {"id_card", "430102199001011234"}, {"phone", "13800005678"}});
  row("residents", {{"name", "乙"}, {"id_card", "430102199001011234"}, {"phone", "13900005678"}});
  row("residents", {{"name", "丙"}, {"id_card", "4301021990010111"}, {"phone", "12"}});
  // Counted after the setup, so that any log row written by the reads below would change the
  // number.
  const json logs_before = scalar("SELECT COUNT(*) FROM op_logs");

  json admin_dup = get("/api/quality/duplicates", admin);
  EXPECT_EQ(admin_dup["groups"][0]["key"], "430102199001011234");
  EXPECT_EQ(admin_dup["groups"][0]["items"][0]["phone"], "13800005678");

  json dup = get("/api/quality/duplicates", viewer);
  ASSERT_EQ(dup["groups"].size(), 1u);
  // The key of this group is the number itself, so it needs masking as much as the items do.
  EXPECT_EQ(dup["groups"][0]["key"], "4301**********1234");
  EXPECT_EQ(dup["groups"][0]["items"][0]["id_card"], "4301**********1234");
  EXPECT_EQ(dup["groups"][0]["items"][1]["phone"], "139****5678");

  json check = get("/api/quality/checkup", viewer);
  ASSERT_EQ(types_of(check["items"])[0], "invalid_id_card");
  // The mask keeps four characters at each end and hides the rest: eight stars for this number of
  // 16 digits, ten for one of 18.
  EXPECT_EQ(check["items"][0]["extra"]["id_card"], "4301********0111");
  EXPECT_EQ(get("/api/quality/checkup", staff)["items"][0]["extra"]["id_card"], "4301021990010111");
  EXPECT_EQ(get("/api/screen", viewer)["totals"]["living"], 3);

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_logs"), logs_before);
  // Requests without a token are turned away on all three routes.
  for (const char* path : {"/api/quality/duplicates", "/api/quality/checkup", "/api/screen"})
    EXPECT_EQ(http().get(path).status, 401) << path;
}

// Requests that arrive together share scans: each still gets its own
// masking, and one sent after a write sees it, however many scans run.
TEST_P(Quality, SharedScansKeepMaskingAndSeeEveryWrite) {
  row("residents", {{"name", "甲"}, {"id_card", "430102199001011234"}, {"phone", "13800005678"}});
  row("residents", {{"name", "乙"}, {"id_card", "430102199001011234"}, {"phone", "13900005678"}});
  // Names and phones are all different, so these residents enlarge the scan without forming a
  // group.
  for (int i = 0; i < 300; ++i) row("residents", {{"name", "村民" + std::to_string(i)}, {"phone", "137" + std::to_string(i)}});
  // Both baselines are taken before any reader starts; the replies to the threads are compared
  // with them.
  const json plain = get("/api/quality/duplicates", admin), masked = get("/api/quality/duplicates", viewer);
  ASSERT_EQ(masked["groups"][0]["key"], "4301**********1234");

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i)
    readers.emplace_back([&, i] {
      // Each thread uses a client of its own. The loop index is captured by value because it
      // changes while threads start; the rest is captured by reference, so the threads must be
      // joined before these locals go away.
      velso::test::Client own(srv->port());
      const bool as_viewer = i % 2 == 1;
      while (!done) {
        auto r = own.get("/api/quality/duplicates", as_viewer ? viewer : admin);
        ++answered;
        // The groups of the two named residents never change below.
        if (r.status != 200 || r.body["groups"][0] != (as_viewer ? masked : plain)["groups"][0]) ++wrong;
      }
    });
  // Until the join below only EXPECT is used: a fatal assertion would leave the test with threads
  // still joinable, and their destructors would call std::terminate.
  for (int n = 1; n <= 5; ++n) {
    // A new look-alike pair: the next reply has one more group.
    const std::string name = "双" + std::to_string(n);
    // Name and birth match, so each pair is one name_birth group. Its severity is 2, which keeps
    // the number group of 甲 and 乙 at index 0, where the readers compare it.
    row("residents", {{"name", name}, {"birth_date", "1970-01-0" + std::to_string(n)}});
    row("residents", {{"name", name}, {"birth_date", "1970-01-0" + std::to_string(n)}});
    // Both rows are in before this request goes out, so a result from a scan begun earlier would
    // show too few groups. Odd rounds ask as viewer and even ones as admin.
    EXPECT_EQ(get("/api/quality/duplicates", n % 2 ? viewer : admin)["total_groups"], 1 + n) << n;
  }
  done = true;
  for (auto& t : readers) t.join();
  // Without at least one answer the zero count of wrong replies would prove nothing.
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
