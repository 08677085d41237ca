// Party branches, roster and awards through real HTTP, on SQLite and MariaDB.
#include <gtest/gtest.h>

#include "api/modules/party.hpp"
#include "util/clock.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso::test;
namespace party = velso::api::party;

namespace {

// Percent-encodes a query value byte by byte, leaving only letters, digits, '-', '_' and '.' as
// they are. Chinese text therefore goes out as its UTF-8 bytes: "一" is E4 B8 80 and becomes
// "%E4%B8%80", and a space becomes "%20".
std::string enc(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: a signed char above 0x7F would be negative, which isalnum
  // does not accept and which would make ch >> 4 index before the hex table.
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// Keeps the order of the reply, so comparing the result with a list checks sorting as well as
// content. An item whose name is missing or not a string makes get throw and fails the test.
std::vector<std::string> names_of(const json& items) {
  std::vector<std::string> v;
  for (const auto& i : items) v.push_back(i["name"].get<std::string>());
  return v;
}

}  // namespace

// Needs no server or database. Input is trimmed, the full-width blank U+3000 included, and then
// matched as a whole word, not by prefix: "预备党员x" is not "预备党员". Whatever matches no alias, the
// empty text included, comes out as "正式党员".
TEST(PartyStatus, AliasTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "正式党员"},           {"正式", "正式党员"},         {"正式党员", "正式党员"},
      {"预备", "预备党员"},       {"预备党员", "预备党员"},     {"积极分子", "入党积极分子"},
      {"入党积极分子", "入党积极分子"}, {"极积分子", "入党积极分子"}, {"发展对象", "入党积极分子"},
      {"  预备\u3000", "预备党员"}, {"群众", "正式党员"},           {"预备党员x", "正式党员"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(party::normalize_party_status(in), out) << in;
  // The order is part of the check; the summary route is expected to serve the same list in the
  // same order.
  EXPECT_EQ(party::party_statuses(), (std::vector<std::string>{"正式党员", "预备党员", "入党积极分子"}));
}

// Fixture for the party tests. Roster rows go straight into the table, so a test can store
// spellings and mismatched branch names and ids at will, while branches are made through their
// route. The checks then read replies, the tables and the newest operation log row.
class Party : public ServerTest {
 protected:
  // A roster row written directly, as the special-register routes would.
  long long add_member(const std::string& name, const std::string& status, const std::string& branch,
                       json branch_id = nullptr, const std::string& id_card = "", const std::string& phone = "",
                       json resident_id = nullptr) {
    // The row is written on a connection of its own and must be committed before the next request,
    // or the server's connections would not see it.
    auto c = srv->connect();
    // The branch name and the branch id are stored just as given and nothing here compares them;
    // the branch filter test relies on that to build rows where the two disagree.
    auto r = c->exec(
        "INSERT INTO party_members (resident_id, name, id_card, phone, party_branch, party_branch_id, party_status) "
        "VALUES (%s,%s,%s,%s,%s,%s,%s)",
        {resident_id, name, id_card, phone, branch, branch_id, status});
    c->commit();
    return r.lastrowid;
  }
  // Returns the new id for later paths and roster rows. If the branch is refused, the raw reply is
  // reported first, and reading the absent id then throws and ends the test.
  long long add_branch(const std::string& name, const std::string& t) {
    auto r = http().post("/api/party-branches", {{"name", name}}, t);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["id"].get<long long>();
  }
  // Takes the highest id, so it must be called straight after the write it checks, before another
  // logged action. An empty log gives null, which fails the comparison instead of crashing.
  json last_log() {
    auto c = srv->connect();
    auto row = c->one("SELECT action, target_type, target_id, detail FROM op_logs ORDER BY id DESC LIMIT 1");
    return row ? json(*row) : json(nullptr);
  }
};
VELSO_BOTH_BACKENDS(Party);

// Covers a roster that is older than the branch table: its branch names become branches at the
// first request, and its members get the matching ids.
TEST_P(Party, FirstUseCopiesRosterBranchNamesOnceAndLinksMembers) {
  // The first two rows differ only in where the blank stands, so they must end up as one branch.
  // The fourth has no branch name and must not create one.
  add_member("甲", "正式党员", "一支部 ");
  add_member("乙", "预备", " 一支部");
  add_member("丙", "", "二支部");
  add_member("丁", "", "");
  auto t = srv->admin_token();
  for (int restart = 0; restart < 3; ++restart) {
    // Forgetting that the tables are done makes the next request go through the set-up again. The
    // total has to stay 2 on each of the three passes; names copied a second time would raise it.
    party::forget_party_tables_done();
    auto r = http().get("/api/party-branches", t);
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_EQ(r.body["total"], 2);
    EXPECT_EQ(names_of(r.body["items"]), (std::vector<std::string>{"一支部", "二支部"}));
    EXPECT_EQ(r.body["items"][0]["member_count"], 2);
    // 甲 is stored as "正式党员" and 乙 under the alias "预备", so the two members split into one full and
    // one probationary.
    EXPECT_EQ(r.body["items"][0]["full_count"], 1);
    EXPECT_EQ(r.body["items"][0]["probation_count"], 1);
  }
  auto c = srv->connect();
  // Ordering by id gives the rows in the order they were inserted, so rows[0] to rows[3] are 甲, 乙,
  // 丙 and 丁.
  auto rows = c->query("SELECT name, party_branch_id FROM party_members ORDER BY id");
  EXPECT_FALSE(rows[0]["party_branch_id"].is_null());
  EXPECT_EQ(rows[0]["party_branch_id"], rows[1]["party_branch_id"]);
  EXPECT_FALSE(rows[2]["party_branch_id"].is_null());
  EXPECT_TRUE(rows[3]["party_branch_id"].is_null());
}

TEST_P(Party, BranchWritesAndRefusals) {
  auto t = srv->admin_token();
  // Name and code are sent with blanks around them and sort_order as text. The log and the list
  // below must show them trimmed and as the number 2.
  auto r = http().post("/api/party-branches",
                       {{"name", "  第一党支部 "}, {"code", " D01 "}, {"secretary_name", "王书记"}, {"phone", "13800001111"},
                        {"sort_order", "2"}},
                       t);
  ASSERT_EQ(r.status, 200) << r.raw;
  long long first = r.body["id"];
  EXPECT_EQ(last_log(), json({{"action", "create"}, {"target_type", "party_branches"}, {"target_id", first},
                              {"detail", "第一党支部"}}));
  // Sent without a sort_order, which is what places it ahead of the first branch in the list
  // further down.
  long long second = add_branch("第二党支部", t);

  // A name of blanks counts as empty, U+3000 included. An unknown id gives 404, while a missing or
  // taken name gives 400. The cases run in sequence against the same two branches, and none of
  // them may change anything.
  struct Case {
    const char* method;
    std::string path;
    json body;
    int status;
    const char* detail;
  } cases[] = {
      {"POST", "/api/party-branches", {{"name", " \u3000"}}, 400, "请填写党支部名称"},
      {"POST", "/api/party-branches", {{"name", "第一党支部"}}, 400, "党支部名称已存在"},
      {"PUT", "/api/party-branches/" + std::to_string(second), {{"name", ""}}, 400, "请填写党支部名称"},
      {"PUT", "/api/party-branches/999", {{"name", "某支部"}}, 404, "党支部不存在"},
      {"PUT", "/api/party-branches/" + std::to_string(second), {{"name", "第一党支部"}}, 400, "党支部名称已存在"},
      {"DELETE", "/api/party-branches/999", nullptr, 404, "党支部不存在"},
  };
  for (const auto& k : cases) {
    std::string m = k.method;
    auto res = m == "POST"  ? http().post(k.path, k.body, t)
               : m == "PUT" ? http().put(k.path, k.body, t)
                            : http().del(k.path, t);
    EXPECT_EQ(res.status, k.status) << m << " " << k.path << " " << res.raw;
    EXPECT_EQ(res.body, json({{"detail", k.detail}})) << m << " " << k.path;
  }

  auto list = http().get("/api/party-branches", t);
  // Still 2 after the refused writes, so neither refused POST left a branch behind.
  ASSERT_EQ(list.body["total"], 2);
  EXPECT_EQ(names_of(list.body["items"]), (std::vector<std::string>{"第二党支部", "第一党支部"}));  // sort_order, id
  const json& b = list.body["items"][1];
  EXPECT_EQ(b["code"], "D01");
  EXPECT_EQ(b["sort_order"], 2);
  EXPECT_EQ(b["phone"], "13800001111");
  // The time is served as text of 19 characters with a blank, not a 'T', at index 10, as in
  // "2025-03-01 09:00:00".
  EXPECT_TRUE(velso::parse_date(b["created_at"].get<std::string>()).has_value());
  EXPECT_EQ(b["created_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(b["created_at"].get<std::string>()[10], ' ');

  // One keyword each for code, secretary, phone and name. "0000111" lies in the middle of
  // 13800001111, so the match is on any part of the value, and "一党" is in the first name but not
  // in "第二党支部".
  for (const char* q : {"D01", "王书记", "0000111", "一党"}) {
    auto res = http().get("/api/party-branches?q=" + enc(q), t);
    EXPECT_EQ(names_of(res.body["items"]), std::vector<std::string>{"第一党支部"}) << q;
  }

  // Keeping its own name is no clash.
  r = http().put("/api/party-branches/" + std::to_string(second), {{"name", "第二党支部"}, {"remark", "x"}}, t);
  EXPECT_EQ(r.status, 200) << r.raw;
  // This branch has no members, which is why it may go; the next test covers one that has.
  r = http().del("/api/party-branches/" + std::to_string(second), t);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json({{"ok", true}}));
  // The log still carries the name after the row is gone.
  EXPECT_EQ(last_log(), json({{"action", "delete"}, {"target_type", "party_branches"}, {"target_id", second},
                              {"detail", "第二党支部"}}));
}

// Members hold both the branch id and a copy of its name, and a rename must carry the new name
// into each copy.
TEST_P(Party, RenameKeepsMembersInStepAndDeleteRefusesBranchWithMembers) {
  auto t = srv->admin_token();
  long long a = add_branch("东支部", t);
  long long b = add_branch("西支部", t);
  add_member("甲", "正式党员", "东支部", a);
  add_member("乙", "极积分子", "东支部", a);
  add_member("丙", "正式党员", "西支部", b);

  // The new name is sent with blanks. The log and the members' copies must both hold the trimmed
  // "东风支部", while 丙 of the other branch keeps "西支部".
  auto r = http().put("/api/party-branches/" + std::to_string(a), {{"name", " 东风支部 "}}, t);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(last_log(), json({{"action", "update"}, {"target_type", "party_branches"}, {"target_id", a},
                              {"detail", "东风支部"}}));
  auto c = srv->connect();
  auto rows = c->query("SELECT party_branch FROM party_members ORDER BY id");
  EXPECT_EQ(rows[0]["party_branch"], "东风支部");
  EXPECT_EQ(rows[1]["party_branch"], "东风支部");
  EXPECT_EQ(rows[2]["party_branch"], "西支部");

  // Refused because 甲 and 乙 are still linked to the branch. The total of 2 afterwards shows that
  // the refusal deleted nothing.
  r = http().del("/api/party-branches/" + std::to_string(a), t);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json({{"detail", "支部下仍有党员/积极分子，请先调整后再删除"}}));
  EXPECT_EQ(http().get("/api/party-branches", t).body["total"], 2);
}

// The same eight rows are counted in three places, and each counts unusual statuses in its own
// way: the roster filter finds 3 full members, the branch list 2 and the summary 4. Changing one
// count to agree with another breaks this test.
TEST_P(Party, RosterStatusFilterFollowsTheAliasTable) {
  auto t = srv->admin_token();
  long long bid = add_branch("一支部", t);
  // The two rows that make the difference are 正式丙, with an empty status, and 其他甲, with "群众", which
  // is no alias.
  const std::pair<const char*, const char*> stored[] = {
      {"正式甲", "正式党员"}, {"正式乙", "正式"},     {"正式丙", ""},         {"预备甲", "预备"},
      {"积极甲", "极积分子"}, {"积极乙", "发展对象"}, {"积极丙", "入党积极分子"}, {"其他甲", "群众"},
  };
  for (const auto& [name, st] : stored) add_member(name, st, "一支部", bid);

  // The filter word goes through the alias table too, so "未知词" filters as "正式党员" and finds 3: the
  // rows stored as "正式党员", "正式" and empty. "群众" is not among them. "全部" and an empty filter give
  // all 8.
  const std::pair<const char*, size_t> filters[] = {
      {"正式党员", 3}, {"正式", 3}, {"预备党员", 1}, {"积极分子", 3}, {"极积分子", 3}, {"全部", 8}, {"", 8}, {"未知词", 3},
  };
  for (const auto& [status, n] : filters) {
    auto r = http().get("/api/party/members?status=" + enc(status), t);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["total"], n) << status;
    EXPECT_EQ(r.body["items"].size(), n) << status;
  }
  auto r = http().get("/api/party/members?status=" + enc("积极分子"), t);
  // Stored as "极积分子", "发展对象" and "入党积极分子", all three are served under the one standard name.
  for (const auto& i : r.body["items"]) EXPECT_EQ(i["party_status"], "入党积极分子");
  // 其他甲 is shown as "正式党员" although the filter for that status leaves it out.
  r = http().get("/api/party/members?q=" + enc("其他"), t);
  ASSERT_EQ(r.body["items"].size(), 1u);
  EXPECT_EQ(r.body["items"][0]["party_status"], "正式党员");

  auto b = http().get("/api/party-branches", t).body["items"][0];
  // All 8 members count, but 2 full, 1 probationary and 3 activists make only 6: the empty status
  // and "群众" fall in none of the three.
  EXPECT_EQ(b["member_count"], 8);
  EXPECT_EQ(b["full_count"], 2);  // "正式党员" and "正式" only
  EXPECT_EQ(b["probation_count"], 1);
  EXPECT_EQ(b["activist_count"], 3);

  auto s = http().get("/api/party/summary", t);
  ASSERT_EQ(s.status, 200) << s.raw;
  EXPECT_EQ(s.body["branches"], 1);
  EXPECT_EQ(s.body["members_total"], 8);
  // Here the three counts do add up to the total, 4 + 1 + 3 = 8, since the empty status and "群众"
  // both count as full members.
  EXPECT_EQ(s.body["full_members"], 4);
  EXPECT_EQ(s.body["probationers"], 1);
  EXPECT_EQ(s.body["activists"], 3);
  EXPECT_EQ(s.body["statuses"], json({"正式党员", "预备党员", "入党积极分子"}));
}

// A member belongs to the branch of its id, and only a row without an id is matched by its trimmed
// branch name.
TEST_P(Party, RosterBranchFilterPagingAndOrder) {
  auto t = srv->admin_token();
  long long east = add_branch("东支部", t);
  long long west = add_branch("西支部", t);
  add_member("东甲", "正式党员", "东支部", east);
  add_member("东乙", "预备党员", " 东支部 ");  // name only, no branch id
  // An id of 0 counts as no id, so this row is found through its name.
  add_member("东丙", "正式党员", "东支部", 0);
  add_member("西甲", "正式党员", "西支部", west);
  add_member("错乙", "正式党员", "东支部", west);  // the id wins over the name

  // 999 is a well-formed id that nobody has and gives an empty list, whereas "abc" is no number,
  // so the filter is dropped and all five rows come back.
  struct Case {
    std::string branch_id;
    std::vector<std::string> names;
  } cases[] = {
      {std::to_string(east), {"东丙", "东甲", "东乙"}},
      {std::to_string(west), {"错乙", "西甲"}},
      {"999", {}},
      {"abc", {"错乙", "东丙", "东甲", "东乙", "西甲"}},
  };
  for (const auto& k : cases) {
    auto r = http().get("/api/party/members?branch_id=" + k.branch_id, t);
    ASSERT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> got = names_of(r.body["items"]);
    // Both lists are sorted first, so this loop checks which rows are found and not their order.
    std::sort(got.begin(), got.end());
    auto want = k.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << k.branch_id;
  }

  // Ordered by branch name, then status, then newest first.
  auto r = http().get("/api/party/members?branch_id=" + std::to_string(east) + "&page=1&page_size=2", t);
  // The total counts all three matches, not the page: with page_size=2 the first page holds 2 rows
  // and the second the remaining 1.
  EXPECT_EQ(r.body["total"], 3);
  EXPECT_EQ(r.body["page"], 1);
  EXPECT_EQ(r.body["page_size"], 2);
  ASSERT_EQ(r.body["items"].size(), 2u);
  r = http().get("/api/party/members?branch_id=" + std::to_string(east) + "&page=2&page_size=2", t);
  ASSERT_EQ(r.body["items"].size(), 1u);

  // Out of range or unreadable paging is refused with 422, not adjusted; 501 is already too large
  // a page.
  for (const char* bad : {"page=0", "page_size=0", "page_size=501", "page=x"}) {
    auto res = http().get(std::string("/api/party/members?") + bad, t);
    EXPECT_EQ(res.status, 422) << bad;
  }
}

// Numbers are masked for a viewer, and for an admin whose request says online=false. Masked
// readers may search only by a whole number, as hits on a part would tell them digits the mask
// hides.
TEST_P(Party, RosterMasksNumbersAndKeywordMatchesWholeNumbersWhenMasked) {
  auto t = srv->admin_token();
  srv->add_user("viewer1", "pw-123456", "viewer");
  auto v = srv->login("viewer1", "pw-123456");
  long long bid = add_branch("一支部", t);
  // The ID number is stored with a lower-case x. Its mask keeps the first and last four characters
  // with ten stars between; the phone keeps three and four.
  add_member("张三", "正式党员", "一支部", bid, "43010219800101123x", "13812345678");
  add_member("李四", "正式党员", "一支部", bid, "430102199001011234", "13900001111");

  auto r = http().get("/api/party/members?q=" + enc("张三"), v);
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body["items"].size(), 1u);
  EXPECT_EQ(r.body["items"][0]["id_card"], "4301**********123x");
  EXPECT_EQ(r.body["items"][0]["phone"], "138****5678");
  r = http().get("/api/party/members?q=" + enc("张三") + "&online=false", t);
  EXPECT_EQ(r.body["items"][0]["id_card"], "4301**********123x");
  r = http().get("/api/party/members?q=" + enc("张三"), t);
  EXPECT_EQ(r.body["items"][0]["id_card"], "43010219800101123x");
  EXPECT_EQ(r.body["items"][0]["phone"], "13812345678");

  // The two ways of matching differ in both directions. "138 1234 5678" finds nothing as plain
  // text, since the stored number has no blanks, but finds the member once normalised for a masked
  // reader. "4301" finds both members for the admin and none for the viewer, although the mask
  // itself shows those digits.
  struct Case {
    std::string q;
    size_t plain_hits, masked_hits;
  } cases[] = {
      {"19800101", 1, 0},           // part of an ID number
      {"12345678", 1, 0},           // part of a phone number
      {"43010219800101123X", 1, 1}, // whole number, normalised
      {"138 1234 5678", 0, 1},      // whole phone number with spaces
      {"13900001111", 1, 1},
      {"4301", 2, 0},
  };
  for (const auto& k : cases) {
    auto plain = http().get("/api/party/members?q=" + enc(k.q), t);
    EXPECT_EQ(plain.body["total"], k.plain_hits) << k.q;
    auto masked = http().get("/api/party/members?q=" + enc(k.q), v);
    EXPECT_EQ(masked.body["total"], k.masked_hits) << k.q;
    // The admin with online=false must get the viewer's counts, not only masked values.
    auto offline = http().get("/api/party/members?online=false&q=" + enc(k.q), t);
    EXPECT_EQ(offline.body["total"], k.masked_hits) << k.q;
  }
}

TEST_P(Party, AwardTakesMemberDetailsAndDefaults) {
  // The year of an award sent without one, and the summary's awards_this_year, follow the clock,
  // so it is held at a date in 2025.
  velso::clock::set_fixed_local("2025-03-01 09:00:00");
  auto t = srv->admin_token();
  long long bid = add_branch("一支部", t);
  // The member carries resident id 77, though no such resident is created; the award has to take
  // the number over as it stands.
  long long mid = add_member("王五", "正式党员", "一支部", bid, "430102198001011234", "", 77);

  // An empty year and a title of blanks both count as not given: the award gets 2025 and "优秀党员",
  // and everything else comes from the member.
  auto r = http().post("/api/party-awards", {{"party_member_id", mid}, {"award_year", ""}, {"award_title", "  "}}, t);
  ASSERT_EQ(r.status, 200) << r.raw;
  long long aid = r.body["id"];
  EXPECT_EQ(last_log(), json({{"action", "create"}, {"target_type", "party_excellent_awards"}, {"target_id", aid},
                              {"detail", "2025优秀党员:王五"}}));
  auto list = http().get("/api/party-awards", t);
  ASSERT_EQ(list.body["total"], 1);
  const json& a = list.body["items"][0];
  EXPECT_EQ(a["name"], "王五");
  EXPECT_EQ(a["id_card"], "430102198001011234");
  EXPECT_EQ(a["party_branch"], "一支部");
  EXPECT_EQ(a["resident_id"], 77);
  EXPECT_EQ(a["award_year"], 2025);
  EXPECT_EQ(a["award_title"], "优秀党员");
  EXPECT_EQ(a["award_date"], nullptr);

  // Own values win over the member's.
  r = http().post("/api/party-awards",
                  {{"party_member_id", std::to_string(mid)}, {"name", "王小五"}, {"award_year", "2023"},
                   {"award_date", "2023-07-01"}, {"award_level", "镇级"}, {"resident_id", 5}},
                  t);
  ASSERT_EQ(r.status, 200) << r.raw;
  // An empty member id means no member, so the award stands on its name alone.
  r = http().post("/api/party-awards", {{"name", "赵六"}, {"award_year", 2024}, {"party_member_id", ""}}, t);
  ASSERT_EQ(r.status, 200) << r.raw;

  list = http().get("/api/party-awards", t);
  // Created in the order 2025, 2023, 2024 but listed by year, newest first.
  EXPECT_EQ(names_of(list.body["items"]), (std::vector<std::string>{"王五", "赵六", "王小五"}));
  EXPECT_EQ(list.body["items"][2]["award_date"], "2023-07-01");
  EXPECT_EQ(list.body["items"][2]["resident_id"], 5);
  EXPECT_EQ(list.body["items"][2]["id_card"], "430102198001011234");
  EXPECT_EQ(names_of(http().get("/api/party-awards?year=2024", t).body["items"]), std::vector<std::string>{"赵六"});
  // A year that is no number drops the filter, so all three awards are counted.
  EXPECT_EQ(http().get("/api/party-awards?year=abc", t).body["total"], 3);
  EXPECT_EQ(http().get("/api/party-awards?q=" + enc("小五"), t).body["total"], 1);

  auto s = http().get("/api/party/summary", t).body;
  // Only 王五's award falls in the fixed year 2025.
  EXPECT_EQ(s["awards_this_year"], 1);
  EXPECT_EQ(s["awards_total"], 3);
  // The fixed time would otherwise stay in force for tests that run later in the same process.
  velso::clock::clear_fixed();
}

TEST_P(Party, AwardRefusalsUpdateAndDelete) {
  auto t = srv->admin_token();
  // An unknown member is a 400 here, not a 404, because it is a value in the body and not the
  // record addressed. A blank name and a missing one are refused alike when no member is given.
  struct Case {
    json body;
    int status;
    const char* detail;
  } cases[] = {
      {{{"party_member_id", 999}}, 400, "党员档案不存在"},
      {{{"name", "  "}}, 400, "请填写姓名或选择党员"},
      {json::object(), 400, "请填写姓名或选择党员"},
  };
  for (const auto& k : cases) {
    auto r = http().post("/api/party-awards", k.body, t);
    EXPECT_EQ(r.status, k.status) << k.body.dump();
    EXPECT_EQ(r.body, json({{"detail", k.detail}})) << k.body.dump();
  }
  // Values that cannot be read as a year, a date or an id are refused with 422, unlike the
  // readable but unacceptable ones above, which get 400. The date has to be written with hyphens.
  for (json bad : {json({{"name", "甲"}, {"award_year", "二〇二四"}}), json({{"name", "甲"}, {"award_date", "2024/1/1"}}),
                   json({{"name", "甲"}, {"party_member_id", "x"}})}) {
    EXPECT_EQ(http().post("/api/party-awards", bad, t).status, 422) << bad.dump();
  }

  auto r = http().post("/api/party-awards", {{"name", "甲"}, {"award_year", 2022}, {"award_title", "先进"}}, t);
  ASSERT_EQ(r.status, 200);
  std::string path = "/api/party-awards/" + r.body["id"].dump();
  // An update asks for the name itself, with a message that does not offer choosing a member as
  // the one for creating does.
  r = http().put(path, {{"name", ""}}, t);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json({{"detail", "请填写姓名"}}));
  r = http().put("/api/party-awards/999", {{"name", "乙"}}, t);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, json({{"detail", "记录不存在"}}));
  r = http().put(path, {{"name", "乙"}, {"award_year", 2021}}, t);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(last_log()["detail"], "乙");
  // Read before the delete, because the log check below needs the id of a record that is gone by
  // then.
  auto item = http().get("/api/party-awards", t).body["items"][0];
  EXPECT_EQ(item["name"], "乙");
  EXPECT_EQ(item["award_year"], 2021);
  EXPECT_EQ(item["award_title"], "优秀党员");  // every field overwritten, the title defaulted

  EXPECT_EQ(http().del("/api/party-awards/999", t).status, 404);
  r = http().del(path, t);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(last_log(), json({{"action", "delete"}, {"target_type", "party_excellent_awards"},
                              {"target_id", item["id"]}, {"detail", "乙"}}));
  EXPECT_EQ(http().get("/api/party-awards", t).body["total"], 0);
}

// A viewer may read awards and the summary but not write: 403 is for a known user without the
// right, 401 for a request with no login at all.
TEST_P(Party, ViewerReadsMaskedAwardsButMayNotWrite) {
  auto t = srv->admin_token();
  srv->add_user("viewer1", "pw-123456", "viewer");
  auto v = srv->login("viewer1", "pw-123456");
  ASSERT_EQ(http().post("/api/party-awards", {{"name", "甲"}, {"id_card", "430102198001011234"}}, t).status, 200);

  auto r = http().get("/api/party-awards", v);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["items"][0]["id_card"], "4301**********1234");
  // As in the roster, part of an ID number finds nothing for a viewer, the whole number finds the
  // award, and the admin may search by a part.
  EXPECT_EQ(http().get("/api/party-awards?q=19800101", v).body["total"], 0);
  EXPECT_EQ(http().get("/api/party-awards?q=430102198001011234", v).body["total"], 1);
  EXPECT_EQ(http().get("/api/party-awards?q=19800101", t).body["total"], 1);

  EXPECT_EQ(http().post("/api/party-branches", {{"name", "某支部"}}, v).status, 403);
  EXPECT_EQ(http().post("/api/party-awards", {{"name", "乙"}}, v).status, 403);
  EXPECT_EQ(http().get("/api/party/summary").status, 401);
  EXPECT_EQ(http().get("/api/party/summary", v).status, 200);
}

// Calls resolve_branch directly on one connection. An id is tried first, then the trimmed name,
// and an unknown name creates a branch.
TEST_P(Party, ResolverFindsOrCreatesBranches) {
  auto t = srv->admin_token();
  long long east = add_branch("东支部", t);
  auto c = srv->connect();
  // The id decides and the stored name is returned; the other name passed with it is ignored and
  // creates nothing.
  auto by_id = party::resolve_branch(*c, json(east), "别的名字");
  EXPECT_EQ(by_id.id, east);
  EXPECT_EQ(by_id.name, "东支部");
  EXPECT_EQ(party::resolve_branch(*c, json(std::to_string(east)), "").id, east);
  EXPECT_EQ(party::resolve_branch(*c, nullptr, " 东支部 ").id, east);
  // An empty text as id means none, as do null and 0, so the name is used.
  auto created = party::resolve_branch(*c, "", "新支部");
  ASSERT_TRUE(created.id.has_value());
  EXPECT_EQ(created.name, "新支部");
  // Asked again on the same connection, the name finds the branch just made, still uncommitted,
  // and adds no second one.
  EXPECT_EQ(party::resolve_branch(*c, 0, "新支部").id, created.id);
  // With neither id nor name there is no branch: the id is empty and no nameless branch is
  // created.
  auto none = party::resolve_branch(*c, nullptr, "  ");
  EXPECT_FALSE(none.id.has_value());
  EXPECT_EQ(none.name, "");
  try {
    // An unknown id is refused even though the name passed with it exists; falling back to the
    // name would link a record to a branch the caller did not choose.
    party::resolve_branch(*c, 999, "东支部");
    ADD_FAILURE() << "no refusal";
  } catch (const velso::http::HttpError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.detail, "党支部不存在");
  }
  // Committed first so that the request, which runs on another connection, sees the new branch.
  // The total of 2 shows that all the calls together created just one.
  c->commit();
  EXPECT_EQ(http().get("/api/party-branches", t).body["total"], 2);
}
