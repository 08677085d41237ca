// One-card accounts through real HTTP on SQLite and MariaDB: the status
// alias and order, ID-card and account uniqueness, live groups, masking in
// the list and the export, the sync from the residents, and cards that
// follow their residents through merges, splits and moves.
#include <gtest/gtest.h>

#include <regex>

#include "api/xlsx/reader.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/xlsx_fixture.hpp"

using velso::json;
using namespace velso::test;

namespace {

// The helpers write rows straight into the tables, past the validation of the routes, so a test
// can store values that a POST would refuse or rewrite. Requests then go through HTTP as the admin
// unless a token is given.
class OneCards : public RolesTest {
 protected:
  long long group(const std::string& name) { return row("village_groups", {{"name", name}}); }
  // The group is passed as json so that it can also be null.
  long long household(json group_id) { return row("households", {{"head_name", "户主"}, {"group_id", group_id}}); }
  // Without a household argument the column is stored as null, which makes a resident who belongs
  // to no household.
  long long resident(const std::string& name, const std::string& id_card, json household_id = nullptr) {
    return row("residents", {{"name", name}, {"id_card", id_card}, {"phone", "13800138000"}, {"household_id", household_id}});
  }
  long long card(const json& values) { return row("head_onecards", values); }
  json get(const std::string& path, const std::string& token = "") {
    auto r = call("GET", path, nullptr, token.empty() ? admin : token);
    EXPECT_EQ(r.status, 200) << path << " " << r.raw;
    return r.body;
  }
  // Returns the ids in the order of the reply, so comparing with a vector checks order as well as
  // content.
  std::vector<long long> ids(const std::string& query) {
    std::vector<long long> out;
    const json reply = get("/api/head-cards?" + query);
    for (const auto& it : reply["items"]) out.push_back(it["id"].get<long long>());
    return out;
  }
};
// Registers the suite for both databases; each TEST_P below runs once on either one.
VELSO_BOTH_BACKENDS(OneCards);

TEST_P(OneCards, StatusAliasOrderAndValidation) {
  // 未发卡 and 冻结 can get into the table only by this direct insert: the POST below stores the first
  // as 未登记 and refuses the second.
  const long long unsent = card({{"head_name", "甲"}, {"status", "未发卡"}});
  const long long blank = card({{"head_name", "乙"}, {"status", ""}});
  const long long odd = card({{"head_name", "丙"}, {"status", "冻结"}});
  const long long lost = card({{"head_name", "丁"}, {"status", "挂失"}});

  // The alias is applied when a card is served: a stored 未发卡 reads as 未登记, and an empty status
  // reads as 正常.
  EXPECT_EQ(get("/api/head-cards/" + std::to_string(unsent))["item"]["status"], "未登记");
  EXPECT_EQ(get("/api/head-cards/" + std::to_string(blank))["item"]["status"], "正常");
  EXPECT_FALSE(get("/api/head-cards/" + std::to_string(blank))["item"].contains("issue_date"));
  // The filter has to follow the alias too. The stored text of this card is 未发卡, so a plain
  // comparison with the column would find nothing.
  EXPECT_EQ(ids("status=%E6%9C%AA%E7%99%BB%E8%AE%B0"), (std::vector<long long>{unsent}));  // 未登记
  EXPECT_EQ(ids("status=%E6%AD%A3%E5%B8%B8"), (std::vector<long long>{blank}));            // 正常
  // 全部 switches the filter off, so the card with the unknown status 冻结 is counted as well.
  EXPECT_EQ(ids("status=%E5%85%A8%E9%83%A8").size(), 4u);                                   // 全部
  (void)odd;
  (void)lost;
  // Counting happens after the alias, giving four statuses with one card each. The unknown 冻结
  // comes first, then the known ones in the order of the filter list: 正常, 未登记, 挂失. JSON arrays
  // compare in order, so this order is part of the check.
  json by_status = get("/api/head-cards/summary")["by_status"];
  EXPECT_EQ(by_status, json::parse(R"([{"status":"冻结","count":1},{"status":"正常","count":1},
      {"status":"未登记","count":1},{"status":"挂失","count":1}])"));
  EXPECT_EQ(get("/api/head-cards/filters")["statuses"], json({"正常", "未登记", "挂失", "注销"}));

  // A null detail marks the cases where only the status code is compared.
  struct Case {
    json body;
    int status;
    const char* detail;
  };
  // Two kinds of refusal are told apart: a broken rule of the card gives 400 with a message, a
  // field of the wrong length or type gives 422. The name of two blanks counts as missing.
  const Case cases[] = {
      {{{"head_name", "  "}}, 400, "请填写姓名"},
      {{{"head_name", "戊"}, {"status", "冻结"}}, 400, "状态须为：正常/未登记/挂失/注销"},
      {{{"head_name", "戊"}, {"id_card", std::string(33, '1')}}, 422, nullptr},
      {{{"head_name", "戊"}, {"household_id", "x"}}, 422, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/head-cards", c.body, staff);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.raw;
    if (c.detail) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
  }
  // Outer blanks are cut, the alias is replaced before storing, and a single number fills both
  // columns: " 6221 " sent as bank_account ends up as "6221" in card_no too.
  auto r = call("POST", "/api/head-cards", {{"head_name", " 戊 "}, {"status", "未发卡"}, {"bank_account", " 6221 "}}, staff);
  ASSERT_EQ(r.status, 200) << r.raw;
  // Read from the table and not through the route, because the route would turn 未发卡 into 未登记 even
  // if the old word had been stored.
  auto stored = srv->query("SELECT head_name, status, card_no, bank_account, issue_date FROM head_onecards WHERE id=%s",
                           {r.body["id"]})[0];
  EXPECT_EQ(stored["head_name"], "戊");
  EXPECT_EQ(stored["status"], "未登记");
  EXPECT_EQ(stored["card_no"], "6221");
  EXPECT_EQ(stored["bank_account"], "6221");
  EXPECT_TRUE(stored["issue_date"].is_null());
  EXPECT_EQ(call("POST", "/api/head-cards", {{"head_name", "己"}}, viewer).status, 403);
}

TEST_P(OneCards, UniquenessAndSingleRecordRoutes) {
  // One card carries its number in card_no, the other in bank_account, so that the duplicates
  // below can be sent in the opposite column.
  const long long a = card({{"head_name", "甲"}, {"id_card", "43010219500101123X"}, {"card_no", "111"}});
  const long long b = card({{"head_name", "乙"}, {"bank_account", "222"}});
  struct Case {
    json body;
    const char* detail;
  };
  // The ID card differs from the stored one only in its final x, so case is ignored. 222 sent as
  // card_no meets the bank_account of 乙, and 111 sent as bank_account meets the card_no of 甲: the
  // two columns share one set of numbers.
  const Case dups[] = {
      {{{"head_name", "丙"}, {"id_card", "43010219500101123x"}}, "该身份证已有一卡通档案"},
      {{{"head_name", "丙"}, {"card_no", "222"}}, "该银行账号已存在"},
      {{{"head_name", "丙"}, {"bank_account", "111"}}, "该银行账号已存在"},
  };
  for (const auto& d : dups) {
    auto r = call("POST", "/api/head-cards", d.body, staff);
    EXPECT_EQ(r.status, 400) << d.body.dump();
    EXPECT_EQ(r.body["detail"], d.detail);
  }
  // A card may keep its own number and account; another's is refused.
  const std::string pa = "/api/head-cards/" + std::to_string(a);
  // The card being edited has to be left out of its own duplicate check, or saving it unchanged
  // would fail.
  EXPECT_EQ(call("PUT", pa, {{"head_name", "甲"}, {"id_card", "43010219500101123X"}, {"card_no", "111"}}, staff).status, 200);
  auto r = call("PUT", pa, {{"head_name", "甲"}, {"card_no", "222"}}, staff);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "该银行账号已存在");
  // Validation comes before the lookup; a missing card is 404.
  EXPECT_EQ(call("PUT", "/api/head-cards/9999", {{"head_name", ""}}, staff).status, 400);
  for (const char* m : {"PUT", "DELETE", "GET"}) {
    // PUT needs a valid name here, since an empty one would end in 400 before the card is looked
    // up.
    auto miss = call(m, "/api/head-cards/9999", std::string(m) == "PUT" ? json{{"head_name", "x"}} : json(nullptr), staff);
    EXPECT_EQ(miss.status, 404) << m;
    EXPECT_EQ(miss.body["detail"], "一卡通记录不存在");
  }
  EXPECT_EQ(call("DELETE", "/api/head-cards/" + std::to_string(b), nullptr, staff).status, 200);
  EXPECT_EQ(ids(""), (std::vector<long long>{a}));
  // The search matches part of a number: 11 is found within 111. It also shows that the refused
  // PUT did not change the number to 222.
  EXPECT_EQ(ids("card_no=11"), (std::vector<long long>{a}));
}

TEST_P(OneCards, LiveGroupsMaskingAndExport) {
  const long long g1 = group("一组");
  const long long hh = household(g1);
  const long long rid = resident("张三", "430102195001011234", hh);
  // This card names neither a group nor a household. Its group is reached through the resident,
  // then the household, then the village group.
  const long long linked = card({{"head_name", "张三"}, {"resident_id", rid}, {"id_card", "430102195001011234"},
                                 {"phone", "13800138000"}});
  // The household of this card lies in 一组, but the card has a group of its own. The checks below
  // expect it under 二组, so the live group does not replace this one.
  const long long own = card({{"head_name", "李四"}, {"group_name", "二组"}, {"household_id", hh}});
  card({{"head_name", "王五"}});

  // Served, filtered and exported under the household's group, then stored.
  EXPECT_EQ(get("/api/head-cards/" + std::to_string(linked))["item"]["group_name"], "一组");
  EXPECT_EQ(ids("group_name=%E4%B8%80%E7%BB%84"), (std::vector<long long>{linked}));  // 一组
  // The card was inserted without a group, so the value in the table shows that the group worked
  // out for it has been written back.
  EXPECT_EQ(srv->query("SELECT group_name FROM head_onecards WHERE id=%s", {linked})[0]["group_name"], "一组");
  EXPECT_EQ(ids("q=%E4%BA%8C%E7%BB%84"), (std::vector<long long>{own}));  // 二组
  // The household filter looks at the household of the card itself; the linked card has none and
  // is not found, though its resident lives there.
  EXPECT_EQ(ids("household_id=" + std::to_string(hh)), (std::vector<long long>{own}));
  EXPECT_EQ(get("/api/head-cards/filters")["groups"], json({"一组", "二组"}));
  json by_group = get("/api/head-cards/summary")["by_group"];
  // Three entries for two named groups: the card of 王五 has no group and is counted under an entry
  // of its own, while the filter list above leaves it out.
  EXPECT_EQ(by_group.size(), 3u);
  EXPECT_EQ(get("/api/head-cards/summary")["total"], 3);

  // A viewer sees masked numbers, finds them only whole, and exports them masked.
  json list = get("/api/head-cards?q=%E5%BC%A0", viewer);
  EXPECT_EQ(list["online"], false);
  // Four characters stay at each end of the 18, with ten stars between them; the phone keeps three
  // and four of its 11.
  EXPECT_EQ(list["items"][0]["id_card"], "4301**********1234");
  EXPECT_EQ(list["items"][0]["phone"], "138****8000");
  EXPECT_EQ(list["items"][0]["person_name"], "张三");
  // 0101 occurs inside 430102195001011234, and the admin finds the card by it. For a viewer a
  // partial match is withheld, because repeated searches would otherwise reveal the hidden digits.
  EXPECT_EQ(get("/api/head-cards?q=0101", viewer)["total"], 0);
  EXPECT_EQ(get("/api/head-cards?q=430102195001011234", viewer)["total"], 1);
  EXPECT_EQ(get("/api/head-cards?q=0101")["total"], 1);
  EXPECT_EQ(get("/api/head-cards?online=false")["online"], false);

  auto x = call("GET", "/api/head-cards/export", nullptr, viewer);
  ASSERT_EQ(x.status, 200) << x.raw;
  // The reply is the workbook itself, so it is parsed from the raw bytes and not as JSON.
  auto book = velso::xlsx::read_book(x.raw);
  const auto& sheet = book.sheets.at(0);
  EXPECT_EQ(sheet.name, "一卡通");
  // Only the start of the title is compared; what follows the operator's name is left open.
  EXPECT_EQ(sheet.text(0, 0).rfind("岚禾系统导出 · 一卡通（银行账号） · 操作人：viewer1 · ", 0), 0u);
  EXPECT_EQ(sheet.text(1, 5), "银行账号（一卡通）");
  // Rows and columns count from 0: the title is in row 0, the headings are in row 1, and 张三 stands
  // in row 4.
  EXPECT_EQ(sheet.text(4, 2), "张三");
  EXPECT_EQ(sheet.text(4, 1), "一组");
  EXPECT_EQ(sheet.text(4, 3), "4301**********1234");
  EXPECT_EQ(sheet.text(1, 9), "户号");  // the household's number beside its id
  EXPECT_EQ(sheet.text(4, 10), std::to_string(rid));
  // A page size of 501 is refused and not silently cut down.
  EXPECT_EQ(call("GET", "/api/head-cards?page_size=501", nullptr, admin).status, 422);
}

TEST_P(OneCards, SyncFromResidentsIsIdempotent) {
  const long long g1 = group("一组");
  const long long hh = household(g1);
  // The name has outer blanks and the number is the one on the old card below, so this resident is
  // matched to that card instead of getting a new one.
  const long long r1 = resident(" 张三 ", "430102195001011234", hh);
  const long long r2 = resident("李四", "", hh);
  // A name of blanks is empty once trimmed; this resident appears in neither count.
  resident("  ", "430102195001019999", hh);  // no name
  const long long dead = resident("王五", "");
  const long long gone = resident("赵六", "");
  // The dead and the deleted resident are left out before counting, so of five residents only the
  // first two remain.
  srv->exec("UPDATE residents SET life_status='去世' WHERE id=%s", {dead});
  srv->exec("UPDATE residents SET deleted_at='2024-01-01 00:00:00' WHERE id=%s", {gone});
  // A card with r2's ID-card number naming no resident: r2 has no number, so
  // this card is found by nobody; one with r1's number is found without a resident.
  const long long kept = card({{"head_name", "旧卡"}, {"id_card", "430102195001011234"}});

  auto first = call("POST", "/api/head-cards/sync-from-residents", nullptr, staff);
  ASSERT_EQ(first.status, 200) << first.raw;
  // Of those two, 张三 already has a card by his ID number and is skipped, and 李四 has none and gets
  // one.
  EXPECT_EQ(first.body["created"], 1);
  EXPECT_EQ(first.body["skipped"], 1);
  // The other path runs the same sync. 李四 has no ID number, so his new card can be recognised only
  // by its resident id; without that match each run would add another card.
  auto again = call("POST", "/api/head-cards/sync-from-households", nullptr, staff);
  EXPECT_EQ(again.body["created"], 0);
  EXPECT_EQ(again.body["skipped"], 2);

  // Skipped does not mean untouched: the old card had no links, and the sync filled in its group,
  // household and resident.
  auto old = srv->query("SELECT group_name, household_id, resident_id FROM head_onecards WHERE id=%s", {kept})[0];
  EXPECT_EQ(old["group_name"], "一组");
  EXPECT_EQ(old["household_id"], hh);
  EXPECT_EQ(old["resident_id"], r1);
  auto made = srv->query("SELECT * FROM head_onecards WHERE resident_id=%s", {r2});
  ASSERT_EQ(made.size(), 1u);
  // A new card starts as 未登记 with a default bank, takes the group from the resident's household,
  // and names its source resident in the remark.
  EXPECT_EQ(made[0]["head_name"], "李四");
  EXPECT_EQ(made[0]["status"], "未登记");
  EXPECT_EQ(made[0]["bank_name"], "农村信用社");
  EXPECT_EQ(made[0]["group_name"], "一组");
  EXPECT_EQ(made[0]["remark"], "由居民#" + std::to_string(r2) + "同步");
  EXPECT_EQ(call("POST", "/api/head-cards/sync-from-residents", nullptr, viewer).status, 403);
}

// Each card follows its resident into the household it moves to; the
// unchanged export then compares with no change and replaces cleanly, a
// card of a household binned without its residents included.
TEST_P(OneCards, CardsFollowTheirResidents) {
  const long long g1 = group("一组"), g2 = group("二组");
  // Households get a number here because the import warning checked below names the binned one by
  // it.
  auto numbered = [&](const std::string& no, long long g) {
    return row("households", {{"household_no", no}, {"head_name", "户主"}, {"group_id", g}});
  };
  const long long a = numbered("A1", g1), b = numbered("B1", g2), c = numbered("C1", g1), d = numbered("D1", g1);
  const long long a_head = resident("甲", "430102195001011001", a), a_kin = resident("甲妻", "430102195201011002", a);
  const long long b_head = resident("乙", "430102195001011003", b), c_head = resident("丙", "430102195001011004", c);
  // The heads are marked straight in the table, as the residents were inserted without a relation;
  // 甲妻 stays an ordinary member.
  srv->exec("UPDATE residents SET relation='户主' WHERE id IN (%s,%s,%s)", {a_head, b_head, c_head});
  // 甲's card names 甲 and its group; 甲妻's only the number; 代领's no one; D1 holds one card and no one.
  const long long a_card = card({{"household_id", a}, {"resident_id", a_head}, {"head_name", "甲"}, {"group_name", "一组"},
                                 {"id_card", "430102195001011001"}, {"card_no", "6201"}});
  const long long kin_card = card({{"household_id", a}, {"head_name", "甲妻"}, {"id_card", "430102195201011002"},
                                   {"card_no", "6202"}});
  const long long proxy = card({{"household_id", a}, {"head_name", "代领"}, {"card_no", "6203"}});
  card({{"household_id", b}, {"resident_id", b_head}, {"head_name", "乙"}, {"id_card", "430102195001011003"}, {"card_no", "6204"}});
  card({{"household_id", c}, {"resident_id", c_head}, {"head_name", "丙"},
                                 {"id_card", "430102195001011004"}, {"card_no", "6205"}});
  card({{"household_id", d}, {"head_name", "丁"}, {"id_card", "430102195001011005"}, {"card_no", "6206"}});
  // The household goes to the bin while its card stays and still points to it, which gives the
  // warning expected in each round trip.
  ok("DELETE", "/api/households/" + std::to_string(d));

  auto household_of = [&](long long card_id) {
    return srv->query("SELECT household_id, group_name FROM head_onecards WHERE id=%s", {card_id})[0];
  };
  // The office's export compares with no change and its replace writes the same cards back.
  auto round_trip = [&](const char* step) {
    SCOPED_TRACE(step);
    auto exported = http().get("/api/head-cards/export", admin);
    ASSERT_EQ(exported.status, 200);
    auto r = upload(http(), "/api/import/compare/head_onecards", exported.raw, admin);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["errors"], json::array());
    for (const char* n : {"added", "changed", "removed"}) EXPECT_EQ(r.body[n], 0) << n << r.body["samples"].dump();
    // Six is the full set: three cards of A1 and one each of B1, C1 and D1, the binned household
    // included.
    EXPECT_EQ(r.body["unchanged"], 6);
    // The row number is left open because the position of the D1 card in the export is not what is
    // tested here.
    const std::regex binned("\n1 行所属户籍户在回收站，写入后仍挂在该户上：第[1-6]行（户号 D1）。");
    EXPECT_TRUE(std::regex_search(r.body["warning"].get<std::string>(), binned)) << r.body["warning"];
    // The ids are left out, since the replace gives the cards new ones. The six names differ, so
    // sorting by them gives a fixed order for the comparison.
    const std::string cards = "SELECT head_name, household_id, group_name FROM head_onecards ORDER BY head_name";
    const json before = srv->query(cards);
    auto rep = upload(http(), "/api/import/replace/head_onecards", exported.raw, admin);
    ASSERT_EQ(rep.status, 200) << rep.raw;
    EXPECT_EQ(rep.body["created"], 6);
    EXPECT_EQ(srv->query(cards), before);
  };

  // Merge A1 into B1: the cards of its members, and the one of no member, go with them to B1 and its group.
  ok("POST", "/api/households/" + std::to_string(b) + "/merge", {{"from_household_id", a}});
  // The original ids are still valid here because no replace has run yet. The three cards are tied
  // to A1 in different ways: by resident, by ID number alone, and by household alone.
  for (long long id : {a_card, kin_card, proxy}) EXPECT_EQ(household_of(id)["household_id"], b) << id;
  // The stored group changes with the household, from 一组 to 二组.
  EXPECT_EQ(household_of(a_card)["group_name"], "二组");
  round_trip("merge");

  // The replace made new cards; they follow as well. Split 甲 off, move 丙 into B1, back and again.
  const json split = ok("POST", "/api/households/" + std::to_string(b) + "/split",
                        {{"new_head_resident_id", a_head}, {"take_resident_ids", {a_head}}});
  const long long split_off = split["new_household_id"];
  // Cards are looked up by name from here on, as the ids taken at the start ended with the
  // replace.
  auto by_name = [&](const char* name) {
    return srv->query("SELECT household_id FROM head_onecards WHERE head_name=%s", {name})[0]["household_id"];
  };
  EXPECT_EQ(by_name("甲"), split_off);
  // 甲妻 was not among the residents taken along, so her card must stay behind in B1.
  EXPECT_EQ(by_name("甲妻"), b);
  // The same resident is moved by three routes in turn: batch move to B1, edit back to C1, single
  // move to B1. Going back in between matters, because each route must then really change the
  // card's household.
  ok("POST", "/api/residents/batch-move", {{"resident_ids", {c_head}}, {"household_id", b}});
  EXPECT_EQ(by_name("丙"), b);
  ok("PUT", "/api/residents/" + std::to_string(c_head),
     {{"name", "丙"}, {"id_card", "430102195001011004"}, {"household_id", c}});  // the person card's edit
  EXPECT_EQ(by_name("丙"), c);
  ok("POST", "/api/residents/move", {{"resident_id", c_head}, {"household_id", b}});
  EXPECT_EQ(by_name("丙"), b);
  // The replace renewed the cards and not the residents, so this resident id still holds. The last
  // round trip shows that a new head in B1 leaves the export in agreement with the stored cards.
  ok("POST", "/api/households/" + std::to_string(b) + "/change-head-recalc", {{"new_head_resident_id", a_kin}});
  round_trip("split, move and change of head");
}

}  // namespace
