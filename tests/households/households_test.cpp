// Households and the household dossier through real HTTP, on SQLite and
// MariaDB: list order and filters, create and update with the register
// blocks, land area, hukou status, soft delete and the dossier.
#include <gtest/gtest.h>

#include <mutex>

#include "api/core/hooks.hpp"
#include "util/clock.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso::test;
namespace db = velso::db;

namespace {

// Percent-encodes byte by byte for a query string. Unreserved ASCII characters pass, everything
// else becomes % and two hex digits: "%" gives "%25" and "张", three bytes in UTF-8, gives
// "%E5%BC%A0".
std::string enc(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned. With a signed char, the bytes of a Chinese character would be
  // negative, which isalnum does not accept and which would index hex below zero.
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace

// Helpers shared by the tests of this class. add and exec write straight to the database and so go
// round the routes: no doorplate is renamed and no log entry made until a test sends a request.
// list, heads and rows read the result back.
class Households : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The base set-up may leave no server, and then there is nothing to log in to.
    if (srv) token = srv->admin_token();
  }

  // Inserts one row from a column → value object; returns its id.
  long long add(const std::string& table, const json& values) {
    // The row is committed before the id is returned, because the server reads through other
    // connections and would not see an open transaction.
    auto c = srv->connect();
    long long id = insert_row(*c, table, values);
    c->commit();
    return id;
  }
  // Runs one statement and commits it. The tests use it for updates and also for schema changes
  // such as dropped tables, renamed tables and triggers.
  void exec(const std::string& sql, const db::Args& args = {}) {
    auto c = srv->connect();
    c->exec(sql, args);
    c->commit();
  }
  std::vector<db::Row> rows(const std::string& sql, const db::Args& args = {}) {
    auto c = srv->connect();
    return c->query(sql, args);
  }
  // The query is appended after page_size=100, so a filter has to start with &. The status is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  json list(const std::string& query) {
    auto r = http().get("/api/households?page_size=100" + query, token);
    EXPECT_EQ(r.status, 200) << query << r.raw;
    return r.body;
  }
  // Reduces a page to its head names in served order, so one comparison checks both which
  // households match and how they are sorted.
  std::vector<std::string> heads(const std::string& query) {
    std::vector<std::string> out;
    // The page is kept in a variable because a loop over list(query)["items"] would refer into a
    // temporary that is already destroyed.
    json page = list(query);
    for (const auto& it : page["items"]) out.push_back(it["head_name"].get<std::string>());
    return out;
  }

  // The admin's token. Tests that need a read-only user log that user in and pass its own token
  // instead.
  std::string token;
};
VELSO_BOTH_BACKENDS(Households);

TEST_P(Households, ListInGroupOrderWithFilters) {
  // 10组 is added before 2组 and also sorts before it as plain text, so only an order that reads the
  // number in the name gives the expected result. 1组 has the smallest number but a sort order of
  // 5, which puts it behind both.
  long long g10 = add("village_groups", {{"name", "10组"}, {"code", "G10"}});
  long long g2 = add("village_groups", {{"name", "2组"}, {"code", "G2"}});
  long long g1 = add("village_groups", {{"name", "1组"}, {"sort_order", 5}});
  long long house = add("houses", {{"building", "东区A栋"}, {"unit", "1"}, {"address", "幸福路1号"}});
  long long bare = add("houses", {{"building", "西区"}, {"address", "幸福路9号"}});

  // This household carries something for nearly every column and filter: house, group, both flags,
  // land, members and both registers.
  long long zhang = add("households", {{"household_no", "B01"}, {"head_name", "张三"}, {"group_id", g2},
                                       {"house_id", house}, {"is_vacant", 1}, {"is_separated", 1}, {"land_area", 2.5}});
  // The percent sign in the address is the one literal % in the data, so a search for "%" must
  // find this household alone.
  add("households", {{"household_no", "A01"}, {"head_name", "李四"}, {"group_id", g10}, {"actual_address", "城里50%"}});
  add("households", {{"household_no", "A00"}, {"head_name", "王五"}, {"group_id", g2}, {"is_separated", 1}});
  // The lowest household number but no group: it still comes after the grouped households.
  add("households", {{"household_no", "000"}, {"head_name", "赵六"}});
  add("households", {{"household_no", "A02"}, {"head_name", "钱七"}, {"group_id", g1}, {"is_vacant", 1}});
  long long blank = add("households", {{"household_no", "Z9"}, {"head_name", ""}, {"house_id", bare}});
  // Already in the recycle bin. It belongs to 2组 and would show up in most expectations below if
  // deleted rows were not left out.
  add("households", {{"household_no", "D1"}, {"head_name", "已删"}, {"group_id", g2}, {"deleted_at", "2024-01-01 00:00:00"}});
  // Four residents are attached, but one is deceased and one is deleted, so the member count is 2.
  add("residents", {{"name", "张三"}, {"household_id", zhang}, {"relation", "户主"}});
  add("residents", {{"name", "张妻"}, {"household_id", zhang}});
  add("residents", {{"name", "张父"}, {"household_id", zhang}, {"life_status", "去世"}});
  add("residents", {{"name", "张旧"}, {"household_id", zhang}, {"deleted_at", "2024-01-01 00:00:00"}});
  add("dibao_households", {{"household_id", zhang}, {"head_name", "张三"}});
  add("tekun_households", {{"household_id", zhang}, {"head_name", "张三"}});

  // 2组 before 10组 (equal sort orders), sort order 5 after them, no group last.
  EXPECT_EQ(heads(""), (std::vector<std::string>{"王五", "张三", "李四", "钱七", "赵六", ""}));

  // Seven households were added and one is deleted, which leaves a total of 6. Index 1 is 张三:
  // inside 2组 the numbers decide, and A00 comes before B01.
  json all = list("");
  EXPECT_EQ(all["total"], 6);
  const json& z = all["items"][1];
  EXPECT_EQ(z["id"], zhang);
  // The label is group, head, 屋 and the member count in brackets. The parts that are missing drop
  // out: 赵六 has neither group nor members and gets just 赵六屋.
  EXPECT_EQ(z["house_address"], "2组张三屋（2人）");
  EXPECT_EQ(z["member_count"], 2);
  EXPECT_EQ(z["special_tags"], "低保户、特困户");
  EXPECT_EQ(z["flag_tags"], "空挂、人户分离");
  EXPECT_EQ(z["land_area"], 2.5);
  EXPECT_EQ(z["building"], "东区A栋");
  EXPECT_EQ(z["unit"], "1");
  EXPECT_EQ(z["group_name"], "2组");
  EXPECT_EQ(z["group_code"], "G2");
  ASSERT_TRUE(z["created_at"].is_string());
  // Nineteen characters with a space at position 10, the form "2024-01-01 00:00:00".
  EXPECT_EQ(z["created_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(z["created_at"].get<std::string>()[10], ' ');
  const json& none = all["items"][4];
  EXPECT_EQ(none["group_name"], nullptr);
  EXPECT_EQ(none["house_address"], "赵六屋");
  EXPECT_EQ(none["special_tags"], "");
  EXPECT_EQ(none["land_area"], 0);
  // Without a head the label is empty: the house's address is served.
  EXPECT_EQ(all["items"][5]["id"], blank);
  EXPECT_EQ(all["items"][5]["house_address"], "幸福路9号");

  // Searches are trimmed and look in head name, group name, household number, house address and
  // actual address. The characters % and _ are taken literally. A value the filters do not know,
  // such as special=other, flag=odd or group_id=x1, filters nothing, while group_id=none selects
  // the households without a group.
  struct Case {
    std::string query;
    std::vector<std::string> heads;
  } cases[] = {
      {"&q=" + enc("张"), {"张三"}},
      {"&q=" + enc(" 10组 "), {"李四"}},
      {"&q=A0", {"王五", "李四", "钱七"}},
      {"&q=" + enc("幸福路1"), {"张三"}},
      {"&q=" + enc("50%"), {"李四"}},
      {"&q=" + enc("%"), {"李四"}},
      {"&q=_", {}},
      {"&building=" + enc("东区"), {"张三"}},
      {"&building=" + enc("  "), {"王五", "张三", "李四", "钱七", "赵六", ""}},
      {"&special=dibao", {"张三"}},
      {"&special=tekun", {"张三"}},
      {"&special=other", {"王五", "张三", "李四", "钱七", "赵六", ""}},
      {"&flag=vacant", {"张三", "钱七"}},
      {"&flag=separated", {"王五", "张三"}},
      {"&flag=normal", {"李四", "赵六", ""}},
      {"&flag=odd", {"王五", "张三", "李四", "钱七", "赵六", ""}},
      {"&group_id=" + std::to_string(g2), {"王五", "张三"}},
      {"&group_id=none", {"赵六", ""}},
      {"&group_id=x1", {"王五", "张三", "李四", "钱七", "赵六", ""}},
      {"&flag=vacant&group_id=" + std::to_string(g1), {"钱七"}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(heads(k.query), k.heads) << k.query;
    // The total must follow the same filter as the items. With at most six households and a page
    // size of 100, both counts are equal.
    EXPECT_EQ(list(k.query)["total"], k.heads.size()) << k.query;
  }

  // Paging.
  auto page2 = http().get("/api/households?page=2&page_size=2", token);
  ASSERT_EQ(page2.status, 200);
  EXPECT_EQ(page2.body["total"], 6);
  ASSERT_EQ(page2.body["items"].size(), 2u);
  // The full order is 王五, 张三, 李四, 钱七 and so on, so the second page of two starts with 李四.
  EXPECT_EQ(page2.body["items"][0]["head_name"], "李四");
  // Zero, a value one above the limit and a text are refused, and the error location names the
  // query. The request after the loop shows that 2000 itself is still accepted.
  for (const char* bad : {"page=0", "page_size=0", "page_size=2001", "page=x"}) {
    auto r = http().get(std::string("/api/households?") + bad, token);
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(r.body["detail"][0]["loc"][0], "query") << bad;
  }
  EXPECT_EQ(http().get("/api/households?page_size=2000", token).status, 200);
  EXPECT_EQ(http().get("/api/households").status, 401);
}

// Pages cut from the group order, whatever their size, add up to the whole
// order: tied groups interleave by number, an unknown group counts as none.
TEST_P(Households, PagesFollowTheGroupOrder) {
  // A negative sort order goes ahead of the groups that keep the default.
  long long neg = add("village_groups", {{"name", "X组"}, {"sort_order", -1}});
  // A name that does not begin with a number. Its household A1 is expected before those of 2组.
  long long letter = add("village_groups", {{"name", "组A"}});
  long long g2 = add("village_groups", {{"name", "2组"}});
  // Two different groups with one name and one sort order. They tie, so their households mix by
  // number: C1 and C3 belong to one group, and C2 between them to the other.
  long long g5a = add("village_groups", {{"name", "5组"}});
  long long g5b = add("village_groups", {{"name", "5组"}});
  // The rows are inserted out of order, so insertion order cannot pass for the right one. D2 names
  // a group 999 that does not exist and must sort with D1, which has none.
  struct H {
    const char* no;
    json group;
    int vacant;
  } hs[] = {{"D2", 999, 1}, {"C3", g5a, 0}, {"B2", g2, 1}, {"C1", g5a, 1}, {"N1", neg, 0},
            {"D1", nullptr, 0}, {"C2", g5b, 1}, {"A1", letter, 1}, {"B1", g2, 0}};
  for (const auto& h : hs) add("households", {{"household_no", h.no}, {"head_name", h.no}, {"group_id", h.group}, {"is_vacant", h.vacant}});
  // Deleted, but with the lowest number among the 5组 households. Counting it would shift the page
  // borders after B2.
  add("households", {{"household_no", "C0"}, {"head_name", "C0"}, {"group_id", g5b}, {"deleted_at", "2024-01-01 00:00:00"}});

  struct Case {
    std::string query;
    std::vector<std::string> order;
  } cases[] = {
      {"", {"N1", "A1", "B1", "B2", "C1", "C2", "C3", "D1", "D2"}},
      {"&flag=vacant", {"A1", "B2", "C1", "C2", "D2"}},
      {"&q=" + enc("5组"), {"C1", "C2", "C3"}},
  };
  for (const auto& k : cases) {
    // The sizes include one item per page, exactly all nine households, and more than there are.
    for (int size : {1, 2, 3, 4, 9, 10}) {
      std::vector<std::string> got;
      // With size 1 the nine households need nine pages and the tenth comes back empty. The bound
      // of 12 only keeps the loop from running on if a page were never empty.
      for (int page = 1; page <= 12; ++page) {
        auto r = http().get("/api/households?page=" + std::to_string(page) + "&page_size=" + std::to_string(size) + k.query, token);
        ASSERT_EQ(r.status, 200) << r.raw;
        // Checked before the loop can end, so the empty page after the last one must also report
        // the full total.
        EXPECT_EQ(r.body["total"], k.order.size()) << k.query << " size " << size;
        if (r.body["items"].empty()) break;
        EXPECT_LE(r.body["items"].size(), static_cast<size_t>(size));
        for (const auto& it : r.body["items"]) got.push_back(it["household_no"].get<std::string>());
      }
      EXPECT_EQ(got, k.order) << k.query << " size " << size;
    }
  }
  // The page number does not fit in 32 bits, and the offset is larger still by a factor of 2000.
  // The answer has to be an empty list, not a wrapped-round offset that serves rows again.
  EXPECT_EQ(http().get("/api/households?page=999999999999&page_size=2000", token).body["items"], json::array());
}

// A register of several hundred households: long pages (read, then looked
// up by the batch) and short ones (on MySQL read with their counts and tags
// in one statement) serve the same items, byte for byte, in the same order.
TEST_P(Households, LongAndShortPagesServeTheSameItems) {
  // The several hundred inserts share one connection and one commit at the end, instead of going
  // through add(), which commits each row.
  auto c = srv->connect();
  const long long g1 = insert_row(*c, "village_groups", {{"name", "1组"}, {"code", "G1"}});
  const long long g3a = insert_row(*c, "village_groups", {{"name", "3组"}});
  const long long g3b = insert_row(*c, "village_groups", {{"name", "3组"}});
  const long long house = insert_row(*c, "houses", {{"building", "东区"}, {"address", "幸福路1号"}});
  // Picked by i % 5: a plain group, two groups that tie by name, no group, and a group id that
  // does not exist.
  const json groups[] = {g1, g3a, g3b, nullptr, 999};
  for (int i = 0; i < 620; ++i) {
    // Numbers repeat every 97 households, so equal numbers occur and the order needs a stable
    // tie-break to page the same way twice. Every eleventh head name is empty. Land area is set on
    // every fourth household: i = 4 gives 0.5.
    json h = {{"household_no", "N" + std::to_string(i % 97)}, {"head_name", i % 11 ? "户" + std::to_string(i) : ""},
              {"group_id", groups[i % 5]}, {"is_vacant", i % 3 == 0}, {"land_area", i % 4 ? 0.0 : i / 8.0}};
    if (i % 2) h["house_id"] = house;
    // Matches i = 7, 57 and so on up to 607, which is 13 deleted households.
    if (i % 50 == 7) h["deleted_at"] = "2024-01-01 00:00:00";
    long long hid = insert_row(*c, "households", h);
    // A household gets 0 to 3 members and the third one is deceased, so the count served never
    // exceeds 2.
    for (int m = 0; m < i % 4; ++m)
      insert_row(*c, "residents", {{"name", "员" + std::to_string(m)}, {"household_id", hid},
                                   {"life_status", m == 2 ? json("去世") : json(nullptr)}});
    if (i % 7 == 0) insert_row(*c, "dibao_households", {{"household_id", hid}, {"head_name", "甲"}});
    if (i % 13 == 0) insert_row(*c, "tekun_households", {{"household_id", hid}, {"head_name", "甲"}});
    // Every 26th household has a second row in this register. A plain join would list such a
    // household twice or double its member count.
    if (i % 26 == 0) insert_row(*c, "tekun_households", {{"household_id", hid}, {"head_name", "乙"}});
  }
  c->commit();

  for (const std::string& filter : std::vector<std::string>{"", "&flag=vacant", "&q=" + enc("户1")}) {
    // One page of 2000 holds the whole register and is the reference for the short pages.
    auto whole = http().get("/api/households?page_size=2000" + filter, token);
    ASSERT_EQ(whole.status, 200) << whole.raw;
    json items = json::array();
    // The 607 households of the unfiltered list fill 14 pages of 45. The pages up to 20 are empty
    // and must still answer 200 with the right total.
    for (int page = 1; page <= 20; ++page) {
      auto r = http().get("/api/households?page=" + std::to_string(page) + "&page_size=45" + filter, token);
      ASSERT_EQ(r.status, 200) << r.raw;
      EXPECT_EQ(r.body["total"], whole.body["total"]) << filter;
      for (auto& it : r.body["items"]) items.push_back(it);
    }
    // Compared as text, not as JSON values, because 0 and 0.0 are equal as values but are written
    // differently.
    EXPECT_EQ(items.dump(), whole.body["items"].dump()) << filter;
    if (filter.empty()) {
      // The 620 inserted less the 13 that carry a deletion stamp.
      EXPECT_EQ(whole.body["total"], 620 - 13);
      const json& first = whole.body["items"][0];  // i = 0: 1组, three tags, no members
      EXPECT_EQ(first["household_no"], "N0");
      EXPECT_EQ(first["special_tags"], "低保户、特困户");
      EXPECT_EQ(first["member_count"], 0);
    }
  }
}

// The one-statement read on MySQL falls back to the look-ups where a
// register table or the residents' index it names is missing.
TEST_P(Households, PageServesWithoutARegisterOrIndex) {
  long long g = add("village_groups", {{"name", "1组"}});
  long long a = add("households", {{"household_no", "A1"}, {"head_name", "甲"}, {"group_id", g}});
  long long b = add("households", {{"household_no", "A2"}, {"head_name", "乙"}, {"group_id", g}});
  // One of the three is deceased, so the first household counts two members.
  for (const char* life : {"在世", "去世", "在世"}) add("residents", {{"name", "丙"}, {"household_id", a}, {"life_status", life}});
  add("dibao_households", {{"household_id", a}, {"head_name", "甲"}});
  add("tekun_households", {{"household_id", b}, {"head_name", "乙"}});
  // Reduces the page to member count and tags, the two things that depend on the index and the
  // register tables.
  auto served = [&] {
    std::vector<std::pair<long long, std::string>> out;
    const json page = list("");
    for (const auto& it : page["items"]) out.emplace_back(it["member_count"].get<long long>(), it["special_tags"].get<std::string>());
    return out;
  };
  const std::vector<std::pair<long long, std::string>> both = {{2, "低保户"}, {0, "特困户"}};
  EXPECT_EQ(served(), both);
  // The same index goes by a different name on each database. Without it the answer must stay the
  // same.
  exec(srv->database().backend == Backend::sqlite ? "DROP INDEX residents_idx_household_relation"
                                                  : "ALTER TABLE residents DROP INDEX idx_household_relation");
  EXPECT_EQ(served(), both);
  // With the table gone its tag disappears, but the household is still listed and the other
  // register's tag is still served.
  exec("DROP TABLE tekun_households");
  const std::vector<std::pair<long long, std::string>> dibao = {{2, "低保户"}, {0, ""}};
  EXPECT_EQ(served(), dibao);
}

// Follows one household number through its life: taken by the first household, refused to a
// second, freed by the recycle bin, taken again, and then refused to the first when it is edited.
TEST_P(Households, CreateAndUpdate) {
  long long g3 = add("village_groups", {{"name", "3组"}});
  long long house = add("houses", {{"building", "A"}, {"room_no", "旧门牌"}});

  // The group id and the land area are sent as texts, and the row below must hold them as numbers.
  auto r = http().post("/api/households",
                       {{"household_no", "H001"}, {"head_name", "张三"}, {"group_id", std::to_string(g3)},
                        {"house_id", house}, {"land_area", "1.5"}, {"remark", "备"}},
                       token);
  ASSERT_EQ(r.status, 200) << r.raw;
  long long id = r.body["id"];
  auto row = rows("SELECT house_id, household_no, head_name, remark, group_id, land_area FROM households WHERE id=%s", {id});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], json({{"house_id", house}, {"household_no", "H001"}, {"head_name", "张三"}, {"remark", "备"},
                          {"group_id", g3}, {"land_area", 1.5}}));
  // The house's doorplate follows its first household.
  EXPECT_EQ(rows("SELECT room_no FROM houses WHERE id=%s", {house})[0]["room_no"], "3组张三屋");

  // Empty texts: no house, no group, land area 0; empty numbers never collide.
  for (int i = 0; i < 2; ++i) {
    auto e = http().post("/api/households", {{"household_no", ""}, {"head_name", "无号"}, {"house_id", ""},
                                             {"group_id", ""}, {"land_area", ""}},
                         token);
    ASSERT_EQ(e.status, 200) << e.raw;
    auto er = rows("SELECT house_id, group_id, land_area FROM households WHERE id=%s", {e.body["id"]});
    EXPECT_EQ(er[0], json({{"house_id", nullptr}, {"group_id", nullptr}, {"land_area", 0.0}}));
  }

  // The first case shows that the number is trimmed before it is compared, and that the refusal
  // names the holder's id and head. A readable but negative area is a 400 with a message. Values
  // that cannot be read at all are a 422.
  struct Refusal {
    json body;
    int status;
    json detail;
  } refusals[] = {
      {{{"household_no", " H001 "}, {"head_name", "李四"}}, 400, "户号已存在：#" + std::to_string(id) + " 张三"},
      {{{"head_name", "李四"}, {"land_area", -0.5}}, 400, "户主耕地面积不能为负"},
      {{{"head_name", "李四"}, {"land_area", "x"}}, 422, nullptr},
      {{{"head_name", "李四"}, {"is_dibao", "maybe"}}, 422, nullptr},
      {{{"head_name", "李四"}, {"dibao_start_date", "2024-13-01"}}, 422, nullptr},
  };
  for (const auto& k : refusals) {
    auto f = http().post("/api/households", k.body, token);
    EXPECT_EQ(f.status, k.status) << k.body.dump();
    // A null detail in the table means that only the status is checked.
    if (!k.detail.is_null()) {
      EXPECT_EQ(f.body["detail"], k.detail) << k.body.dump();
    }
  }

  // A household in the recycle bin keeps its number free.
  exec("UPDATE households SET deleted_at='2024-01-01 00:00:00' WHERE id=%s", {id});
  auto again = http().post("/api/households", {{"household_no", "H001"}, {"head_name", "新户"}}, token);
  ASSERT_EQ(again.status, 200) << again.raw;
  long long id2 = again.body["id"];

  // Update: its own number is no collision; a deleted household is still found.
  auto u = http().put("/api/households/" + std::to_string(id2),
                      {{"household_no", "H001"}, {"head_name", "新户主"}, {"land_area", 3}}, token);
  EXPECT_EQ(u.status, 200) << u.raw;
  EXPECT_EQ(u.body, json({{"ok", true}}));
  EXPECT_EQ(rows("SELECT head_name, land_area FROM households WHERE id=%s", {id2})[0],
            json({{"head_name", "新户主"}, {"land_area", 3.0}}));
  // The first household is in the recycle bin and can still be edited, but H001 now belongs to the
  // second one. The same edit without the number goes through on the next line but one.
  auto ud = http().put("/api/households/" + std::to_string(id), {{"household_no", "H001"}, {"head_name", "张三"}}, token);
  EXPECT_EQ(ud.status, 400);
  EXPECT_EQ(ud.body["detail"], "户号已存在：#" + std::to_string(id2) + " 新户主");
  EXPECT_EQ(http().put("/api/households/" + std::to_string(id), {{"head_name", "张三"}}, token).status, 200);

  auto missing = http().put("/api/households/9999", {{"head_name", "x"}}, token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "户籍户不存在");
  EXPECT_EQ(http().put("/api/households/" + std::to_string(id2), {{"land_area", -1}}, token).body["detail"],
            "户主耕地面积不能为负");
  EXPECT_EQ(http().put("/api/households/abc", {{"head_name", "x"}}, token).status, 422);

  auto logs = rows("SELECT action, target_type, target_id, detail FROM op_logs WHERE target_type='household' ORDER BY id");
  // Four creates (the first household, two without a number, and the one that reused H001) and two
  // updates. The refused requests add nothing, so index 4 is the first update.
  ASSERT_EQ(logs.size(), 6u);
  EXPECT_EQ(logs[0], json({{"action", "create"}, {"target_type", "household"}, {"target_id", id}, {"detail", "张三"}}));
  EXPECT_EQ(logs[4]["action"], "update");
  EXPECT_EQ(logs[4]["target_id"], id2);
}

// The operation-log entry and the doorplates are follow-ups of a household
// write: when either fails, the write still stands and is answered so.
TEST_P(Households, FailedLogOrDoorplatesLeaveTheWriteStanding) {
  const bool sqlite = GetParam() == Backend::sqlite;
  long long g = add("village_groups", {{"name", "5组"}});
  long long house = add("houses", {{"building", "A"}, {"room_no", ""}});
  // Reads the doorplate afresh on each call, so it shows what the last request left behind.
  auto plate = [&] { return rows("SELECT room_no FROM houses WHERE id=%s", {house})[0]["room_no"]; };
  auto logged = [&](long long id) {
    return rows("SELECT COUNT(*) AS n FROM op_logs WHERE target_type='household' AND target_id=%s", {id})[0]["n"];
  };

  // No operation log to write to.
  exec("ALTER TABLE op_logs RENAME TO op_logs_away");
  auto c = http().post("/api/households", {{"head_name", "钱一"}, {"group_id", g}, {"house_id", house}}, token);
  ASSERT_EQ(c.status, 200) << c.raw;
  long long id = c.body["id"];
  // The doorplate is a separate follow-up, so it is still set although the log entry could not be
  // written.
  EXPECT_EQ(plate(), "5组钱一屋");
  auto u = http().put("/api/households/" + std::to_string(id), {{"head_name", "钱二"}, {"group_id", g}, {"house_id", house}},
                      token);
  ASSERT_EQ(u.status, 200) << u.raw;
  EXPECT_EQ(rows("SELECT head_name FROM households WHERE id=%s", {id})[0]["head_name"], "钱二");
  EXPECT_EQ(plate(), "5组钱二屋");
  exec("ALTER TABLE op_logs_away RENAME TO op_logs");
  // The entries that failed are lost: putting the table back does not bring them in later.
  EXPECT_EQ(logged(id), 0);

  // Houses that refuse every change: the doorplate stays, the write and its log go in.
  exec(sqlite ? "CREATE TRIGGER no_plates BEFORE UPDATE ON houses BEGIN SELECT RAISE(ABORT, 'no plates'); END"
              : "CREATE TRIGGER no_plates BEFORE UPDATE ON houses FOR EACH ROW "
                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no plates'");
  u = http().put("/api/households/" + std::to_string(id), {{"head_name", "钱三"}, {"group_id", g}, {"house_id", house}},
                 token);
  ASSERT_EQ(u.status, 200) << u.raw;
  EXPECT_EQ(rows("SELECT head_name FROM households WHERE id=%s", {id})[0]["head_name"], "钱三");
  // The household is now 钱三, but the plate still shows 钱二 from the last update that reached the
  // houses table.
  EXPECT_EQ(plate(), "5组钱二屋");
  EXPECT_EQ(logged(id), 1);
  auto d = http().del("/api/households/" + std::to_string(id), token);
  ASSERT_EQ(d.status, 200) << d.raw;
  // The delete adds the second entry: the blocked houses stop neither the delete nor its log.
  EXPECT_EQ(logged(id), 2);
  exec("DROP TRIGGER no_plates");
}

// A household write renumbers its namesakes in every stored form of the head
// name (white space of any kind around it), in its group or among the
// ungrouped alone, and no head that merely starts with or contains the name.
TEST_P(Households, WriteRenumbersNamesakesInAnyStoredForm) {
  long long g = add("village_groups", {{"name", "5组"}});
  long long other = add("village_groups", {{"name", "6组"}});
  // One stored household with a house of its own. An empty plate means the two writes must leave
  // its house untouched.
  struct Holder {
    json group;
    std::string head;
    std::string plate;  // after both writes
  } holders[] = {
      {g, "张三", "5组张三屋2"},
      {g, " 张三", "5组张三屋3"},
      {g, "\t张三\n", "5组张三屋4"},
      {g, "\xE3\x80\x80张三", "5组张三屋5"},   // U+3000
      {g, "张三\xE3\x80\x80 ", "5组张三屋6"},
      {g, "\xC2\xA0张三\xC2\xA0", "5组张三屋7"},  // U+00A0
      {g, "\xE2\x80\x83张三", "5组张三屋8"},   // U+2003
      {g, "张三丰", ""},
      {g, "小张三", ""},
      {g, "张 三", ""},
      {other, "张三", ""},
      {nullptr, " 张三 ", "张三屋2"},
      {nullptr, "张三丰", ""},
  };
  // The houses of the two households posted later are added first and so get the lowest ids. The
  // plates expected below give them the name without a number, and the holders 2 and up in the
  // order they were added, although the holders' households are older.
  long long first = add("houses", {{"building", "A"}, {"room_no", ""}});
  long long first_ungrouped = add("houses", {{"building", "A"}, {"room_no", ""}});
  std::vector<long long> houses;
  // Inserted directly, so no plate is written yet. Whatever plates are found at the end come from
  // the two requests.
  for (const auto& h : holders) {
    houses.push_back(add("houses", {{"building", "A"}, {"room_no", ""}}));
    add("households", {{"house_id", houses.back()}, {"group_id", h.group}, {"head_name", h.head}});
  }
  auto plate = [&](long long house) { return rows("SELECT room_no FROM houses WHERE id=%s", {house})[0]["room_no"]; };

  // The first request renumbers 张三 in 5组, the second 张三 among the ungrouped. Read after both, the
  // table also shows that neither reached into the other's set: the namesake in 6组 still has an
  // empty plate.
  ASSERT_EQ(http().post("/api/households", {{"head_name", "张三"}, {"group_id", g}, {"house_id", first}}, token).status, 200);
  ASSERT_EQ(http().post("/api/households", {{"head_name", "张三"}, {"house_id", first_ungrouped}}, token).status, 200);
  EXPECT_EQ(plate(first), "5组张三屋");
  EXPECT_EQ(plate(first_ungrouped), "张三屋");
  for (size_t i = 0; i < houses.size(); ++i) EXPECT_EQ(plate(houses[i]), holders[i].plate) << i << " " << holders[i].head;
}

// Many groups of one name (their households are namesakes of each other's)
// are found in full.
TEST_P(Households, WriteRenumbersNamesakesOverManyGroupsOfOneName) {
  // Added before the other house, so its plate is expected without a number and the other's with
  // 2.
  long long first = add("houses", {{"building", "B"}, {"room_no", ""}});
  long long later = add("houses", {{"building", "B"}, {"room_no", ""}});
  std::vector<long long> groups;
  // Enough groups that a search which stops after the first hundred, say, would miss the last one.
  for (int i = 0; i < 130; ++i) groups.push_back(add("village_groups", {{"name", "7组"}}));
  // The namesake sits in the last group and the posted household in the first. They count as one
  // set because the groups share the name 7组, so the plates come out as 7组李四屋 and 7组李四屋2.
  add("households", {{"house_id", later}, {"group_id", groups.back()}, {"head_name", "李四"}});
  ASSERT_EQ(http().post("/api/households", {{"head_name", "李四"}, {"group_id", groups.front()}, {"house_id", first}}, token)
                .status,
            200);
  EXPECT_EQ(rows("SELECT room_no FROM houses WHERE id=%s", {first})[0]["room_no"], "7组李四屋");
  EXPECT_EQ(rows("SELECT room_no FROM houses WHERE id=%s", {later})[0]["room_no"], "7组李四屋2");
}

TEST_P(Households, WritesNeedAWriter) {
  srv->add_user("viewer1", "pw-123456", "viewer");
  std::string viewer = srv->login("viewer1", "pw-123456");
  long long hid = add("households", {{"head_name", "张三"}});
  std::string path = "/api/households/" + std::to_string(hid);
  // The write routes for households, tried with a viewer's token. All of them get the same small
  // body, which does not matter because the account is refused.
  struct Call {
    const char* method;
    std::string path;
  } calls[] = {{"POST", "/api/households"}, {"PUT", path}, {"PUT", path + "/land-area"},
               {"PUT", path + "/hukou-status"}, {"DELETE", path}};
  for (const auto& k : calls) {
    // The method is wrapped in a std::string because comparing two C strings with == would compare
    // their addresses.
    Reply r = std::string(k.method) == "POST"  ? http().post(k.path, {{"head_name", "x"}}, viewer)
              : std::string(k.method) == "PUT" ? http().put(k.path, {{"head_name", "x"}}, viewer)
                                               : http().del(k.path, viewer);
    EXPECT_EQ(r.status, 403) << k.method << " " << k.path;
    EXPECT_EQ(r.body["detail"], "只读账号无写权限") << k.path;
  }
  EXPECT_EQ(http().get("/api/households", viewer).status, 200);
  // The DELETE was refused too, so the household must not carry a deletion stamp.
  EXPECT_EQ(rows("SELECT deleted_at FROM households")[0]["deleted_at"], nullptr);
}

TEST_P(Households, RegisterBlocksAreTriState) {
  // The blocks are driven by their flags. is_dibao is true, so its fields are stored, with an
  // empty member count becoming 1 and the amount read from text. tekun_support_type comes without
  // its flag and is ignored.
  auto r = http().post("/api/households",
                       {{"head_name", "张三"}, {"is_dibao", true}, {"dibao_id_card", "430100199001011234"},
                        {"dibao_phone", "13800001111"}, {"dibao_category", "A类"}, {"dibao_member_count", ""},
                        {"dibao_monthly_amount", "320.5"}, {"dibao_start_date", "2024-03-01"},
                        {"dibao_address", "村里"}, {"tekun_support_type", "集中"}},
                       token);
  ASSERT_EQ(r.status, 200) << r.raw;
  std::string path = "/api/households/" + std::to_string(r.body["id"].get<long long>());
  // A function rather than a value, because the row is read again after every step.
  auto dibao = [&] {
    return rows("SELECT id, household_id, head_name, id_card, phone, member_count, category, monthly_amount, "
                "start_date, address FROM dibao_households");
  };
  auto tekun = [&] { return rows("SELECT id, head_name, support_type, monthly_amount, start_date FROM tekun_households"); };
  auto first = dibao();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], json({{"id", first[0]["id"]}, {"household_id", r.body["id"]}, {"head_name", "张三"},
                            {"id_card", "430100199001011234"}, {"phone", "13800001111"}, {"member_count", 1},
                            {"category", "A类"}, {"monthly_amount", 320.5}, {"start_date", "2024-03-01"},
                            {"address", "村里"}}));
  EXPECT_TRUE(tekun().empty());  // is_tekun absent: nothing happens

  // The steps run in order on one household, and each starts from the rows the one before it left.
  // A flag has three meanings: absent or null leaves the row as it is, true writes it, false
  // removes it.
  struct Step {
    const char* what;
    json body;
    size_t dibao_rows, tekun_rows;
    json dibao_category;  // expected category of the row when there is one
  } steps[] = {
      {"absent flags leave both rows", {{"head_name", "张三"}, {"dibao_category", "B类"}}, 1, 0, "A类"},
      {"null flags leave both rows", {{"head_name", "张三"}, {"is_dibao", nullptr}, {"dibao_category", "B类"}}, 1, 0, "A类"},
      {"true updates the same row",
       {{"head_name", "张三丰"}, {"is_dibao", true}, {"dibao_category", "B类"}, {"dibao_member_count", 3},
        {"is_tekun", true}, {"tekun_support_type", "分散"}, {"tekun_monthly_amount", ""}, {"tekun_start_date", ""}},
       1, 1, "B类"},
      {"false removes only the subsistence row", {{"head_name", "张三丰"}, {"is_dibao", false}}, 0, 1, nullptr},
      {"false without a row is a no-op", {{"head_name", "张三丰"}, {"is_dibao", false}, {"is_tekun", false}}, 0, 0, nullptr},
  };
  for (const auto& k : steps) {
    auto u = http().put(path, k.body, token);
    ASSERT_EQ(u.status, 200) << k.what << u.raw;
    auto d = dibao();
    EXPECT_EQ(d.size(), k.dibao_rows) << k.what;
    EXPECT_EQ(tekun().size(), k.tekun_rows) << k.what;
    if (!d.empty()) {
      // The same id as at the start shows that the row was updated in place, not deleted and
      // inserted again.
      EXPECT_EQ(d[0]["id"], first[0]["id"]) << k.what;
      EXPECT_EQ(d[0]["category"], k.dibao_category) << k.what;
    }
  }
  auto updated = rows("SELECT head_name FROM households")[0]["head_name"];
  EXPECT_EQ(updated, "张三丰");
}

TEST_P(Households, TrueBlockUpdatesWithBodyValues) {
  long long hid = add("households", {{"head_name", "李四"}});
  // The register row exists before the household is edited. Its old head name should give way to
  // the household's, and its remark, which the body does not send, should stay.
  add("tekun_households", {{"household_id", hid}, {"head_name", "旧名"}, {"support_type", "集中"}, {"remark", "留"}});
  auto u = http().put("/api/households/" + std::to_string(hid),
                      {{"head_name", "李四"}, {"is_tekun", true}, {"tekun_support_type", "分散"},
                       {"tekun_monthly_amount", 500}, {"tekun_start_date", "2023-01-02"}, {"tekun_phone", "139"}},
                      token);
  ASSERT_EQ(u.status, 200) << u.raw;
  auto t = rows("SELECT head_name, phone, support_type, monthly_amount, start_date, remark FROM tekun_households");
  ASSERT_EQ(t.size(), 1u);
  // The six columns show both halves: five follow the request and the remark is still 留.
  EXPECT_EQ(t[0], json({{"head_name", "李四"}, {"phone", "139"}, {"support_type", "分散"}, {"monthly_amount", 500.0},
                        {"start_date", "2023-01-02"}, {"remark", "留"}}));
}

// Taking a household off one register also closes the matching benefit that is still open.
TEST_P(Households, FalseBlockEndsTheRegistersOpenBenefits) {
  // The end date is today's date, so the clock is fixed to make it 2026-06-15.
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  long long hid = add("households", {{"head_name", "王五"}});
  add("dibao_households", {{"household_id", hid}, {"head_name", "王五"}});
  long long open = add("resident_benefits", {{"household_id", hid}, {"name", "王五"}, {"benefit_type", "dibao"},
                                             {"start_date", "2024-01-01"}, {"source", "system"}});
  // The same household and dates, but of the other type. It must stay open, since only is_dibao is
  // false and is_tekun is not sent.
  long long other = add("resident_benefits", {{"household_id", hid}, {"name", "王五"}, {"benefit_type", "tekun"},
                                              {"start_date", "2024-01-01"}, {"source", "system"}});
  auto u = http().put("/api/households/" + std::to_string(hid), {{"head_name", "王五"}, {"is_dibao", false}}, token);
  // Released before the first ASSERT, which could leave the test early and keep the clock fixed
  // for the tests after it.
  velso::clock::clear_fixed();
  ASSERT_EQ(u.status, 200) << u.raw;
  EXPECT_TRUE(rows("SELECT id FROM dibao_households").empty());
  auto b = rows("SELECT id, end_date FROM resident_benefits ORDER BY id");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], json({{"id", open}, {"end_date", "2026-06-15"}}));
  EXPECT_EQ(b[1], json({{"id", other}, {"end_date", nullptr}}));
}

TEST_P(Households, LandArea) {
  // Starts from 1.25, so a stored 0 in the cases below is a real write and not the default.
  long long hid = add("households", {{"head_name", "张三"}, {"land_area", 1.25}});
  long long gone = add("households", {{"head_name", "删"}, {"deleted_at", "2024-01-01 00:00:00"}});
  std::string path = "/api/households/" + std::to_string(hid) + "/land-area";
  // An empty text, null and an absent field all mean 0. A text that is a number is accepted, any
  // other text is a 422 and a negative number a 400.
  struct Case {
    json body;
    int status;
    json reply_area;
  } cases[] = {
      {{{"land_area", 3.5}}, 200, 3.5}, {{{"land_area", "4"}}, 200, 4.0}, {{{"land_area", ""}}, 200, 0.0},
      {{{"land_area", nullptr}}, 200, 0.0}, {json::object(), 200, 0.0}, {{{"land_area", "abc"}}, 422, nullptr},
      {{{"land_area", -1}}, 400, nullptr},
  };
  for (const auto& k : cases) {
    auto r = http().put(path, k.body, token);
    EXPECT_EQ(r.status, k.status) << k.body.dump() << r.raw;
    if (k.status == 200) {
      EXPECT_EQ(r.body, json({{"ok", true}, {"land_area", k.reply_area}})) << k.body.dump();
      EXPECT_EQ(rows("SELECT land_area FROM households WHERE id=%s", {hid})[0]["land_area"], k.reply_area);
    }
  }
  // The sign is tested before the household is looked up.
  EXPECT_EQ(http().put("/api/households/9999/land-area", {{"land_area", -1}}, token).body["detail"],
            "户主耕地面积不能为负");
  // Here a deleted household counts as not found, unlike in the full update, which still edits
  // one.
  for (long long id : {9999LL, gone}) {
    auto r = http().put("/api/households/" + std::to_string(id) + "/land-area", {{"land_area", 1}}, token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["detail"], "户籍户不存在");
  }
  auto log = rows("SELECT action, target_type, detail FROM op_logs WHERE target_type='household_land' ORDER BY id");
  // One entry for each of the five accepted cases. The two refused bodies and the requests for
  // unknown households leave none. The detail is the new area as text, 3.5 for the first.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], json({{"action", "update"}, {"target_type", "household_land"}, {"detail", "3.5"}}));
}

TEST_P(Households, UnreadableStoredLandAreaServesZero) {
  // SQLite lets a numeric column keep a text it cannot convert, so this state can arise there.
  if (GetParam() != Backend::sqlite) GTEST_SKIP() << "a DECIMAL column holds no text";
  long long hid = add("households", {{"head_name", "张三"}});
  // Neither an empty text, nor letters, nor a blank may break the list or the dossier: both serve
  // 0 instead.
  for (const char* stored : {"", "abc", " "}) {
    exec("UPDATE households SET land_area=%s WHERE id=%s", {stored, hid});
    EXPECT_EQ(list("")["items"][0]["land_area"], 0) << stored;
    auto d = http().get("/api/households/" + std::to_string(hid) + "/dossier", token);
    EXPECT_EQ(d.body["household"]["land_area"], 0) << stored;
  }
  exec("UPDATE households SET land_area='2.5' WHERE id=%s", {hid});
  EXPECT_EQ(list("")["items"][0]["land_area"], 2.5);
}

// The text is turned into two flags and answered in one fixed wording. 空挂 sets is_vacant and is
// answered as 户在人不在, 人户分离 sets is_separated and is answered as 人在户不在.
TEST_P(Households, HukouStatus) {
  long long hid = add("households", {{"head_name", "张三"}});
  std::string path = "/api/households/" + std::to_string(hid) + "/hukou-status";
  // The cases run on one household, each over the flags of the one before, with clearing texts in
  // between. Texts that match neither state, such as 无, a dash or 别的, clear both flags. With both
  // set, the answer names 人在户不在 first, whatever the order of the request.
  struct Case {
    const char* text;
    const char* status;
    int vacant, separated;
  } cases[] = {
      {"人户分离、空挂", "人在户不在、户在人不在", 1, 1},
      {"", "", 0, 0},
      {"户在人不在", "户在人不在", 1, 0},
      {" 正常 ", "", 0, 0},
      {"人在户不在", "人在户不在", 0, 1},
      {"无", "", 0, 0},
      {"空挂户", "户在人不在", 1, 0},
      {"—", "", 0, 0},
      {"人户分离", "人在户不在", 0, 1},
      {"-", "", 0, 0},
      {"别的", "", 0, 0},
  };
  for (const auto& k : cases) {
    auto r = http().put(path, {{"hukou_status", k.text}}, token);
    ASSERT_EQ(r.status, 200) << k.text << r.raw;
    EXPECT_EQ(r.body, json({{"ok", true}, {"hukou_status", k.status}, {"is_vacant", k.vacant},
                            {"is_separated", k.separated}}))
        << k.text;
    EXPECT_EQ(rows("SELECT is_vacant, is_separated FROM households")[0],
              json({{"is_vacant", k.vacant}, {"is_separated", k.separated}}))
        << k.text;
  }
  // Puts the only household in the recycle bin, so its own path and an unknown id must now get the
  // same 404.
  exec("UPDATE households SET deleted_at='2024-01-01 00:00:00'");
  for (const std::string& p : {path, std::string("/api/households/9999/hukou-status")}) {
    auto r = http().put(p, {{"hukou_status", "空挂"}}, token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["detail"], "户籍户不存在");
  }
  auto last = rows("SELECT detail FROM op_logs WHERE target_type='household_hukou' ORDER BY id DESC");
  ASSERT_EQ(last.size(), std::size(cases));
  // The entries are sorted newest first, so the last one belongs to the first case. Its detail
  // holds the fixed wording, not the text that was sent.
  EXPECT_EQ(last.back()["detail"], "人在户不在、户在人不在");
}

// Covers the kinds of resident a delete can meet: living members, one already in the bin, one
// deceased who has left the household, one deceased still in it, and a neighbour. Only the two
// living members get the household's stamp.
TEST_P(Households, SoftDeleteStampsLivingMembersWithOneStamp) {
  // A plate written by hand, which the first update of the household replaces with 张三屋.
  long long house = add("houses", {{"room_no", "手写门牌"}});
  long long hid = add("households", {{"head_name", "张三"}, {"house_id", house}});
  long long other = add("households", {{"head_name", "李四"}});
  long long head = add("residents", {{"name", "张三"}, {"household_id", hid}, {"relation", "户主"}});
  long long wife = add("residents", {{"name", "张妻"}, {"household_id", hid}, {"life_status", "在世"}});
  long long binned = add("residents", {{"name", "早删"}, {"household_id", hid}, {"deleted_at", "2023-02-03 04:05:06"}});
  long long dead = add("residents", {{"name", "张父"}, {"life_status", "去世"}, {"last_household_id", hid}});
  long long dead_in = add("residents", {{"name", "张母"}, {"household_id", hid}, {"life_status", "去世"}});
  long long neighbour = add("residents", {{"name", "李四"}, {"household_id", other}});
  std::string path = "/api/households/" + std::to_string(hid);
  // The house's doorplate follows the household while it lives.
  ASSERT_EQ(http().put(path, {{"head_name", "张三"}, {"house_id", house}}, token).status, 200);
  ASSERT_EQ(rows("SELECT room_no FROM houses")[0]["room_no"], "张三屋");

  {
    // The clock is fixed only inside this block, so the stamps from the delete can be compared to
    // the second.
    FixedClock at("2024-05-06 07:08:09");
    auto r = http().del(path, token);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, json({{"ok", true}, {"soft", true}}));
  }
  // A timestamp may come back with a T between date and time. It is replaced by a space so that
  // one expected text fits both databases, and a null is passed through as null.
  auto stamp = [&](const char* table, long long id) {
    json v = rows(std::string("SELECT deleted_at FROM ") + table + " WHERE id=%s", {id})[0]["deleted_at"];
    if (v.is_string()) {
      std::string s = v.get<std::string>();
      if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
      return json(s);
    }
    return v;
  };
  EXPECT_EQ(stamp("households", hid), "2024-05-06 07:08:09");
  EXPECT_EQ(stamp("residents", head), "2024-05-06 07:08:09");
  EXPECT_EQ(stamp("residents", wife), "2024-05-06 07:08:09");
  // A member deleted earlier keeps the older stamp and is not stamped again with the household.
  EXPECT_EQ(stamp("residents", binned), "2023-02-03 04:05:06");
  EXPECT_EQ(stamp("residents", dead), nullptr);
  EXPECT_EQ(stamp("residents", dead_in), nullptr);
  EXPECT_EQ(stamp("residents", neighbour), nullptr);
  EXPECT_EQ(stamp("households", other), nullptr);

  // A second delete is refused like an unknown id, so the first stamp cannot be overwritten.
  for (const std::string& p : {path, std::string("/api/households/9999")}) {
    auto r = http().del(p, token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["detail"], "户籍户不存在或已在回收站");
  }
  EXPECT_EQ(list("")["total"], 1);
  auto log = rows("SELECT action, target_id FROM op_logs WHERE action='soft_delete'");
  EXPECT_EQ(log, std::vector<db::Row>{json({{"action", "soft_delete"}, {"target_id", hid}})});
}

// Builds one household with everything a dossier gathers, plus rows of a second household that
// must stay out, and then compares the full, the lite and the extras answer.
TEST_P(Households, Dossier) {
  // Ages depend on today's date. On 1 June 2024 somebody born on 2 June 1950 is still 73, one day
  // before turning 74.
  FixedClock at("2024-06-01 10:00:00");
  long long g = add("village_groups", {{"name", "3组"}, {"code", "C3"}});
  long long house = add("houses", {{"building", "A"}, {"unit", "2"}, {"room_no", "门"}, {"address", "路1号"},
                                    {"remark", "房备注"}});
  long long hid = add("households", {{"household_no", "H1"}, {"head_name", "张三"}, {"group_id", g},
                                     {"house_id", house}, {"land_area", 1.5}, {"is_vacant", 1}});
  long long other = add("households", {{"head_name", "李四"}});
  // The head comes first although the spouse has the lower id.
  long long wife = add("residents", {{"name", "张妻"}, {"household_id", hid}, {"relation", "妻"},
                                     {"id_card", "430102198001011228"}, {"phone", "13900001111"}});
  // With an empty ID-card number the age has to come from the birth date. The null phone is there
  // to be served as an empty text.
  long long head = add("residents", {{"name", "张三"}, {"household_id", hid}, {"relation", "户主"},
                                     {"birth_date", "1950-06-02"}, {"id_card", ""}, {"phone", nullptr}});
  add("residents", {{"name", "已删"}, {"household_id", hid}, {"deleted_at", "2024-01-01 00:00:00"}});
  // Has the lower id but the earlier death, so the later expectation shows that the deceased are
  // sorted by date of death, latest first. Without a birth date or a card number the age is an
  // empty text.
  long long dead_old = add("residents", {{"name", "张祖"}, {"life_status", "去世"}, {"last_household_id", hid},
                                         {"death_date", "2010-01-01"}});
  long long dead_new = add("residents", {{"name", "张父"}, {"life_status", "去世"}, {"last_household_id", hid},
                                         {"death_date", "2020-01-01"}, {"birth_date", "1940-01-01"}});
  long long stranger = add("residents", {{"name", "李四"}, {"household_id", other}});
  add("party_members", {{"resident_id", head}, {"name", "张三"}});
  add("dibao_households", {{"household_id", hid}, {"head_name", "张三"}, {"id_card", "430102198001011228"},
                           {"phone", "13900001111"}, {"monthly_amount", 300}, {"start_date", "2024-01-01"}});

  // The user id put on visits, attachments and changes, so that the dossier can look up the
  // operator's name.
  long long admin_id = 1;
  for (int i = 0; i < 3; ++i)
    add("visit_records", {{"household_id", hid}, {"resident_id", wife}, {"visit_date", "2024-0" + std::to_string(i + 1) + "-01"},
                          {"reason", "走访" + std::to_string(i)}, {"user_id", admin_id}});
  add("visit_records", {{"household_id", other}, {"visit_date", "2024-05-01"}});
  long long att_h = add("attachments", {{"entity_type", "household"}, {"entity_id", hid}, {"file_name", "户.pdf"}, {"user_id", admin_id}});
  // Attached to a deceased former member. It belongs in the dossier, which is why the deceased are
  // part of member_ids.
  long long att_m = add("attachments", {{"entity_type", "resident"}, {"entity_id", dead_old}, {"file_name", "亡.pdf"}});
  add("attachments", {{"entity_type", "resident"}, {"entity_id", stranger}, {"file_name", "别人.pdf"}});
  // Uses the household's id under another entity type, so matching on the id alone would wrongly
  // bring it in.
  add("attachments", {{"entity_type", "house"}, {"entity_id", hid}, {"file_name", "房.pdf"}});
  add("change_logs", {{"entity_type", "household"}, {"entity_id", hid}, {"action", "update"}, {"field_name", "head_name"},
                      {"old_value", "张"}, {"new_value", "张三"}, {"user_id", admin_id}});
  add("change_logs", {{"entity_type", "resident"}, {"entity_id", wife}, {"action", "update"}, {"field_name", "id_card"},
                      {"old_value", "430102198001011200"}, {"new_value", "430102198001011228"}, {"user_id", admin_id}});
  add("change_logs", {{"entity_type", "resident"}, {"entity_id", wife}, {"action", "update"}, {"field_name", "phone"},
                      {"old_value", "13900000000"}, {"new_value", "13900001111"}});
  // A change of the other household's resident, which must not be among the three changes expected
  // below.
  add("change_logs", {{"entity_type", "resident"}, {"entity_id", stranger}, {"action", "update"}, {"field_name", "name"}});

  std::string base = "/api/households/" + std::to_string(hid);
  auto r = http().get(base + "/dossier", token);
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& d = r.body;
  const json& h = d["household"];
  EXPECT_EQ(h["id"], hid);
  // Counts the two living members. The deleted one and the two deceased are left out.
  EXPECT_EQ(h["house_address"], "3组张三屋（2人）");
  EXPECT_EQ(h["building"], "A");
  EXPECT_EQ(h["unit"], "2");
  EXPECT_EQ(h["house_remark"], "房备注");
  EXPECT_EQ(h["group_name"], "3组");
  EXPECT_EQ(h["group_code"], "C3");
  EXPECT_EQ(h["land_area"], 1.5);
  EXPECT_EQ(h["special_tags"], "低保户");
  EXPECT_EQ(h["member_count"], 2);
  EXPECT_EQ(h["is_vacant"], 1);
  EXPECT_EQ(h["created_at"].get<std::string>()[10], ' ');
  EXPECT_EQ(d["house"]["id"], house);
  EXPECT_EQ(d["house"]["address"], "路1号");
  EXPECT_EQ(d["lite"], false);

  ASSERT_EQ(d["members"].size(), 2u);
  const json& m0 = d["members"][0];
  EXPECT_EQ(m0["id"], head);
  EXPECT_EQ(m0["special_tags"], "党员");
  EXPECT_EQ(m0["age"], 73);
  EXPECT_EQ(m0["person_age"], 73);
  EXPECT_EQ(m0["birth_date"], "1950-06-02");
  EXPECT_EQ(m0["life_status"], "在世");
  EXPECT_EQ(m0["phone"], "");
  EXPECT_EQ(m0["house_address"], "3组张三屋（2人）") << "members are served as resident items";
  const json& m1 = d["members"][1];
  EXPECT_EQ(m1["id"], wife);
  EXPECT_EQ(m1["id_card"], "430102198001011228");
  EXPECT_EQ(m1["age"], 44);  // from the ID-card number
  EXPECT_EQ(m1["special_tags"], "");
  ASSERT_EQ(d["deceased_members"].size(), 2u);
  EXPECT_EQ(d["deceased_members"][0]["id"], dead_new);
  EXPECT_EQ(d["deceased_members"][0]["life_status"], "去世");
  EXPECT_EQ(d["deceased_members"][0]["death_date"], "2020-01-01");
  EXPECT_EQ(d["deceased_members"][1]["id"], dead_old);
  EXPECT_EQ(d["deceased_members"][1]["age"], "");
  // The living come first and then the deceased, each part in the order served above.
  EXPECT_EQ(d["member_ids"], json({head, wife, dead_new, dead_old}));

  EXPECT_EQ(d["dibao"]["monthly_amount"], 300);
  EXPECT_EQ(d["dibao"]["id_card"], "430102198001011228");
  EXPECT_EQ(d["dibao"]["start_date"], "2024-01-01");
  // No row in this register is served as null, not as an empty object.
  EXPECT_EQ(d["tekun"], nullptr);

  ASSERT_EQ(d["visits"].size(), 3u);
  // Visits come latest date first, so the one from March leads.
  EXPECT_EQ(d["visits"][0]["visit_date"], "2024-03-01");
  EXPECT_EQ(d["visits"][0]["resident_name"], "张妻");
  EXPECT_EQ(d["visits"][0]["operator_name"], "系统管理员");
  ASSERT_EQ(d["attachments"].size(), 2u);
  // The newest attachment first: the deceased member's was added after the household's.
  EXPECT_EQ(d["attachments"][0]["id"], att_m);
  EXPECT_EQ(d["attachments"][1]["id"], att_h);
  EXPECT_EQ(d["attachments"][1]["operator_name"], "系统管理员");
  ASSERT_EQ(d["changes"].size(), 3u);
  // Newest first again: phone, then ID-card number, then the household's head name.
  EXPECT_EQ(d["changes"][0]["field_name"], "phone");
  EXPECT_EQ(d["changes"][0]["new_value"], "13900001111");
  EXPECT_EQ(d["changes"][1]["old_value"], "430102198001011200");
  EXPECT_EQ(d["changes"][1]["username"], "admin");
  EXPECT_EQ(d["changes"][2]["display_name"], "系统管理员");

  // Lite: no history, the same member ids the extras route uses.
  auto lite = http().get(base + "/dossier?lite=true", token);
  ASSERT_EQ(lite.status, 200);
  EXPECT_EQ(lite.body["lite"], true);
  // The three history keys are still present in the lite answer, as empty lists, so a reader need
  // not test for them.
  for (const char* k : {"visits", "attachments", "changes"}) EXPECT_EQ(lite.body[k], json::array()) << k;
  EXPECT_EQ(lite.body["member_ids"], d["member_ids"]);
  EXPECT_EQ(lite.body["members"], d["members"]);
  auto extras = http().get(base + "/dossier-extras", token);
  ASSERT_EQ(extras.status, 200);
  // The whole body is compared, so the extras must hold exactly these three lists, equal to those
  // of the full dossier.
  EXPECT_EQ(extras.body, json({{"visits", d["visits"]}, {"attachments", d["attachments"]}, {"changes", d["changes"]}}));

  // A household in the recycle bin or none at all.
  exec("UPDATE households SET deleted_at='2024-01-01 00:00:00' WHERE id=%s", {other});
  for (const std::string& p : {"/api/households/" + std::to_string(other), std::string("/api/households/9999")}) {
    for (const char* tail : {"/dossier", "/dossier-extras"}) {
      auto nf = http().get(p + tail, token);
      EXPECT_EQ(nf.status, 404) << p << tail;
      EXPECT_EQ(nf.body["detail"], "户籍户不存在") << p << tail;
    }
  }
}

TEST_P(Households, DossierMasksNumbersAndTheirHistory) {
  // Fixed so that the age read from the card number, born 1 January 1980, is 44.
  FixedClock at("2024-06-01 10:00:00");
  long long hid = add("households", {{"head_name", "张三"}});
  long long rid = add("residents", {{"name", "张三"}, {"household_id", hid}, {"relation", "户主"},
                                    {"id_card", "430102198001011228"}, {"phone", "13900001111"}});
  add("dibao_households", {{"household_id", hid}, {"id_card", "430102198001011228"}, {"phone", "13900001111"}});
  add("change_logs", {{"entity_type", "resident"}, {"entity_id", rid}, {"action", "update"}, {"field_name", "id_card"},
                      {"old_value", "430102198001011200"}, {"new_value", "430102198001011228"}});
  add("change_logs", {{"entity_type", "resident"}, {"entity_id", rid}, {"action", "update"}, {"field_name", "phone"},
                      {"old_value", ""}, {"new_value", "13900001111"}});
  // A remark that happens to look like a phone number. Masking goes by the field name of the
  // change, so this text has to stay readable even for a viewer.
  add("change_logs", {{"entity_type", "household"}, {"entity_id", hid}, {"action", "update"}, {"field_name", "remark"},
                      {"old_value", "13900001111"}, {"new_value", "x"}});
  srv->add_user("viewer1", "pw-123456", "viewer");
  std::string viewer = srv->login("viewer1", "pw-123456");
  std::string base = "/api/households/" + std::to_string(hid);

  const std::string id_masked = "4301**********1228", id_old_masked = "4301**********1200", phone_masked = "139****1111";
  // An admin sees full numbers unless the request says online=false. A viewer gets masked ones in
  // either case: online=true does not lift the mask.
  struct Case {
    std::string who, path;
    bool masked;
  } cases[] = {
      {"admin", "/dossier", false},          {"admin", "/dossier?online=false", true},
      {"viewer", "/dossier", true},          {"viewer", "/dossier?online=true", true},
      {"admin", "/dossier-extras", false},   {"admin", "/dossier-extras?online=false", true},
      {"viewer", "/dossier-extras", true},
  };
  for (const auto& k : cases) {
    auto r = http().get(base + k.path, k.who == "admin" ? token : viewer);
    ASSERT_EQ(r.status, 200) << k.who << k.path << r.raw;
    const json& changes = r.body["changes"];
    // The order is newest first, so index 0 is the remark, 1 the phone and 2 the ID-card number.
    ASSERT_EQ(changes.size(), 3u) << k.who << k.path;
    EXPECT_EQ(changes[2]["new_value"], k.masked ? id_masked : "430102198001011228") << k.who << k.path;
    EXPECT_EQ(changes[2]["old_value"], k.masked ? id_old_masked : "430102198001011200") << k.who << k.path;
    EXPECT_EQ(changes[1]["new_value"], k.masked ? phone_masked : "13900001111") << k.who << k.path;
    // An empty old value stays empty and does not turn into stars.
    EXPECT_EQ(changes[1]["old_value"], "") << k.who << k.path;
    EXPECT_EQ(changes[0]["old_value"], "13900001111") << "other fields are not numbers";
    // rfind with position 0 tests for a prefix. The extras carry neither members nor registers, so
    // the checks below apply to the full dossier only.
    if (k.path.rfind("/dossier-extras", 0) == 0) continue;
    EXPECT_EQ(r.body["members"][0]["id_card"], k.masked ? id_masked : "430102198001011228") << k.who << k.path;
    EXPECT_EQ(r.body["members"][0]["phone"], k.masked ? phone_masked : "13900001111") << k.who << k.path;
    // The mask hides the birth date inside the card number, so an age computed afterwards would be
    // lost.
    EXPECT_EQ(r.body["members"][0]["age"], 44) << "age is read before masking";
    EXPECT_EQ(r.body["dibao"]["id_card"], k.masked ? id_masked : "430102198001011228") << k.who << k.path;
    EXPECT_EQ(r.body["dibao"]["phone"], k.masked ? phone_masked : "13900001111") << k.who << k.path;
  }
}

// The history is capped at 50 visits and 80 changes, and the newest entries are the ones kept.
// Both lists are filled five past their limit.
TEST_P(Households, DossierHistoryLimits) {
  long long hid = add("households", {{"head_name", "张三"}});
  {
    auto c = srv->connect();
    std::vector<db::Args> visits, changes;
    // All visits share one date, so their order rests on the id alone, the higher one first.
    for (int i = 0; i < 55; ++i) visits.push_back({hid, "2024-01-01"});
    // The detail holds the running number. Of 0 to 84 the newest 80 remain, so the list runs from
    // "84" down to "5".
    for (int i = 0; i < 85; ++i) changes.push_back({hid, std::to_string(i)});
    c->run_many("INSERT INTO visit_records (household_id, visit_date) VALUES (%s, %s)", visits);
    c->run_many("INSERT INTO change_logs (entity_type, entity_id, detail) VALUES ('household', %s, %s)", changes);
    c->commit();
  }
  auto r = http().get("/api/households/" + std::to_string(hid) + "/dossier-extras", token);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["visits"].size(), 50u);
  EXPECT_GT(r.body["visits"][0]["id"].get<long long>(), r.body["visits"][1]["id"].get<long long>());
  ASSERT_EQ(r.body["changes"].size(), 80u);
  EXPECT_EQ(r.body["changes"][0]["detail"], "84");
  EXPECT_EQ(r.body["changes"][79]["detail"], "5");
}

// The routes record history through the published hooks: here a recorder.
TEST_P(Households, HistoryGoesThroughTheHooks) {
  // One shape for both hooks, with kind telling them apart. A write fills the detail and leaves
  // the field list empty, a diff does the opposite.
  struct Call {
    std::string kind, action, field;
    json old_value, new_value;
    std::string detail;
    std::vector<std::string> fields;
  };
  // Held by shared pointers and captured by value, because the app keeps the hooks and may outlive
  // the variables of the test. The mutex is there because the hooks run while the server handles a
  // request, which need not be on the test's thread.
  auto calls = std::make_shared<std::vector<Call>>();
  auto mu = std::make_shared<std::mutex>();
  velso::api::publish_change_hooks(
      srv->server().app(),
      [calls, mu](db::Connection&, std::optional<long long> uid, const std::string& type, long long,
                  const std::string& action, const std::string& field, const json& o, const json& n,
                  const std::string& detail) {
        std::lock_guard lock(*mu);
        EXPECT_EQ(type, "household");
        EXPECT_EQ(uid, 1);
        calls->push_back({"write", action, field, o, n, detail, {}});
      },
      [calls, mu](db::Connection&, std::optional<long long> uid, const std::string& type, long long,
                  const json& old_row, const json& values, const std::vector<std::string>& fields,
                  const std::string& action) {
        std::lock_guard lock(*mu);
        EXPECT_EQ(type, "household");
        EXPECT_EQ(uid, 1);
        // Of the two rows only the head name is recorded, enough to see that the old row comes
        // first and the new values second.
        calls->push_back({"diff", action, "", old_row["head_name"], values["head_name"], "", fields});
      });
  // Created without a head name and with an area of 2. Both matter later: the first for the detail
  // of the create, the second for the old area of the third call.
  auto c = http().post("/api/households", {{"household_no", "H9"}, {"land_area", 2}}, token);
  ASSERT_EQ(c.status, 200);
  long long hid = c.body["id"];
  std::string base = "/api/households/" + std::to_string(hid);
  ASSERT_EQ(http().put(base, {{"household_no", "H9"}, {"head_name", "张三"}}, token).status, 200);
  ASSERT_EQ(http().put(base + "/land-area", {{"land_area", 2.5}}, token).status, 200);
  ASSERT_EQ(http().put(base + "/hukou-status", {{"hukou_status", "空挂"}}, token).status, 200);
  // One call for each of the four requests. They have all been answered by now, so the list is
  // read without the lock.
  ASSERT_EQ(calls->size(), 4u);
  const auto& k = *calls;
  EXPECT_EQ(k[0].kind, "write");
  EXPECT_EQ(k[0].action, "create");
  EXPECT_EQ(k[0].detail, "H9") << "the number stands in for an empty head name";
  EXPECT_EQ(k[1].kind, "diff");
  EXPECT_EQ(k[1].action, "update");
  EXPECT_EQ(k[1].old_value, "");
  EXPECT_EQ(k[1].new_value, "张三");
  // The columns the route hands over for comparison, in this order. A column missing from the list
  // would be edited without leaving any history.
  EXPECT_EQ(k[1].fields, (std::vector<std::string>{"house_id", "household_no", "head_name", "remark", "group_id", "land_area"}));
  EXPECT_EQ(k[2].field, "land_area");
  // The household was created with 2, but the update in between sent no land_area and so set it to
  // 0. The old value is therefore "0", written without a decimal part.
  EXPECT_EQ(k[2].old_value, "0");
  EXPECT_EQ(k[2].new_value, "2.5");
  EXPECT_EQ(k[2].detail, "户主耕地面积");
  EXPECT_EQ(k[3].field, "hukou_status");
  EXPECT_EQ(k[3].old_value, "");
  // The history holds the fixed wording for the state, not the 空挂 that was sent.
  EXPECT_EQ(k[3].new_value, "户在人不在");
  EXPECT_EQ(k[3].detail, "户口状态");
}
