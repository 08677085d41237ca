// A small village for the resident routes, written straight into the
// database, and helpers for the list replies. Today is frozen at 2026-06-15.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "tests/support/test_server.hpp"

namespace residents_test {

using velso::json;

// Prepares data and requests for tests that run against a live test server. SetUp fixes the clock,
// starts the server and keeps an admin token; village() then inserts groups, houses, households
// and people in that order, because each later row needs the ids of earlier ones. Those ids stay
// in the members, people's under their names, for tests to use in queries and expectations.
// Replies come from list() and are taken apart by names() and item_named(). The free functions
// encode query text and build identity numbers.
inline std::string url_encode(const std::string& s) {
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values, and so that
  // %02X prints two digits. 张 is the bytes E5 BC A0 and becomes %E5%BC%A0.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

// An 18-digit number born on the given day (odd sequence digit: 男).
inline std::string id18(const std::string& yyyymmdd, char seq = '3', char last = 'X') {
  // 6 + 8 + 2 + 1 + 1 characters: 19700505 with the defaults gives 43052119700505123X. The last
  // character is placed as given, not calculated.
  return std::string("430521") + yyyymmdd + "12" + seq + last;
}

class ResidentsTest : public velso::test::ServerTest {
 protected:
  void SetUp() override {
    // The clock is fixed before the server starts, so nothing in its start-up sees the real date.
    velso::clock::set_fixed_local("2026-06-15 10:00:00");
    ServerTest::SetUp();
    if (srv) token = srv->admin_token();
  }
  void TearDown() override {
    // The reverse of SetUp: the server goes down while the date is still frozen.
    ServerTest::TearDown();
    velso::clock::clear_fixed();
  }

  // Every call opens its own connection and commits, so the server and other open connections can
  // see the change. To a test holding a connection, this is a change made by somebody else.
  velso::db::Result run(const std::string& sql, const velso::db::Args& args = {}) {
    auto c = srv->connect();
    auto r = c->exec(sql, args);
    c->commit();
    return r;
  }
  long long count(const std::string& sql, const velso::db::Args& args = {}) {
    auto c = srv->connect();
    return c->scalar(sql, args).get<long long>();
  }

  // The code is the name behind a C, as in C2组, so groups of one name also share a code.
  long long group(const std::string& name, int sort_order = 0) {
    return run("INSERT INTO village_groups (name, code, sort_order) VALUES (%s,%s,%s)", {name, "C" + name, sort_order})
        .lastrowid;
  }
  long long house(const std::string& building, const std::string& address) {
    return run("INSERT INTO houses (building, address) VALUES (%s,%s)", {building, address}).lastrowid;
  }
  // group_id and house_id are json so that nullptr can store NULL, for a household without a group
  // or a house.
  long long household(json group_id, const std::string& no, const std::string& head, json house_id,
                      int vacant = 0, int separated = 0) {
    return run("INSERT INTO households (group_id, household_no, head_name, house_id, is_vacant, is_separated) "
               "VALUES (%s,%s,%s,%s,%s,%s)",
               {group_id, no, head, house_id, vacant, separated})
        .lastrowid;
  }
  // The defaults describe a living man without a household. The json fields can hold NULL, while
  // the string fields store empty text. Designated initialisers must follow the order of
  // declaration here.
  struct Person {
    json household_id = nullptr;
    std::string name = "";
    std::string relation = "";
    json birth_date = nullptr;
    std::string id_card = "";
    std::string gender = "男";
    json life_status = "在世";
    json death_date = nullptr;
    json last_household_id = nullptr;
    json deleted_at = nullptr;
    std::string phone = "";
  };
  long long person(const Person& p) {
    long long id = run("INSERT INTO residents (household_id, name, relation, birth_date, id_card, gender, life_status, "
                       "death_date, last_household_id, deleted_at, phone) VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)",
                       {p.household_id, p.name, p.relation, p.birth_date, p.id_card, p.gender, p.life_status,
                        p.death_date, p.last_household_id, p.deleted_at, p.phone})
                       .lastrowid;
    // A second person of the same name replaces the first one's id, so names should be unique
    // within a test.
    ids[p.name] = id;
    return id;
  }

  // The fixture village. Groups: 2组 and a second 2组 (same rank), 10组,
  // 3组 with a later sort order. Ages are counted on 2026-06-15.
  void village() {
    // Neither creation order nor plain text order matches the expected list: 10组 is created
    // between the two 2组 and would sort before them as text.
    g2 = group("2组");
    g10 = group("10组");
    g3 = group("3组", 5);
    g2b = group("2组");
    long long h_east1 = house("东片", "东片1号"), h_west = house("西片", "西片2号"), h_east3 = house("东片", "东片3号");
    hh_li = household(g10, "0001", "李四", h_east1);
    hh_zhang = household(g2, "0002", "张三", h_west);
    // Both flags are set, so the served hukou status has to join two phrases.
    hh_wang = household(g3, "0003", "王五", h_east3, 1, 1);
    hh_zhao = household(nullptr, "0004", "赵六", nullptr);
    // Number 0001 is used again, in the second 2组. As both 2组 rank alike, 钱一 comes before 张三 with
    // 0002 although his household is created last.
    hh_qian = household(g2b, "0001", "钱一", nullptr);
    // The son comes before his father by id: the head must still lead.
    person({.household_id = hh_zhang, .name = "张小", .relation = "子", .birth_date = "2000-01-01"});
    person({.household_id = hh_zhang, .name = "张三", .relation = "户主", .birth_date = "1970-05-05",
            .id_card = id18("19700505"), .phone = "13812345678"});
    person({.household_id = hh_li, .name = "李四", .relation = "户主", .birth_date = "1980-01-01"});
    person({.household_id = hh_li, .name = "李妻", .relation = "配偶", .birth_date = "1982-02-02", .gender = "女"});
    // A deleted row in a living household: the list must leave him out, while a read by id still
    // finds him.
    person({.household_id = hh_li, .name = "孙八", .relation = "子", .birth_date = "2001-01-01",
            .deleted_at = "2026-01-02 03:04:05"});
    person({.household_id = hh_wang, .name = "王五", .relation = "户主", .birth_date = "1975-03-03"});
    // A NULL life status has to count as 在世 in the filter and in the served value.
    person({.household_id = hh_wang, .name = "周九", .relation = "女婿", .birth_date = "1990-01-01",
            .life_status = nullptr});
    // Around the 80th birthday: 老甲 turns 80 later this year, 老乙 today,
    // 老丙 (15-digit number only) later this year. 错日's 15-digit number
    // gives 30 February.
    person({.household_id = hh_wang, .name = "老甲", .relation = "父亲", .birth_date = "1946-09-01"});
    person({.household_id = hh_wang, .name = "老乙", .relation = "母亲", .birth_date = "1946-06-15", .gender = "女"});
    // After six digits comes the birth date as yymmdd: 460901 is 1 September 1946. That makes him
    // 79 in full years on the frozen day and 80 counted by calendar year.
    person({.household_id = hh_wang, .name = "老丙", .relation = "祖父", .id_card = "430521460901123"});
    person({.household_id = hh_wang, .name = "无龄", .relation = "孙子", .id_card = "12345"});
    // Her birth date exists only inside the 18-digit number; 20200101 makes her 6.
    person({.household_id = hh_wang, .name = "童童", .relation = "孙女", .id_card = id18("20200101", '2', '1'),
            .gender = "女"});
    person({.household_id = hh_wang, .name = "错日", .relation = "孙子", .id_card = "430521900230123"});
    person({.household_id = hh_zhao, .name = "赵六", .relation = "户主", .birth_date = "1985-08-08"});
    person({.household_id = hh_qian, .name = "钱一", .relation = "户主", .birth_date = "1988-08-08"});
    person({.name = "孤老", .birth_date = "1960-01-01"});
    // He belongs to no household now; only last_household_id leads to 张三's, whose member count
    // therefore stays at 2.
    person({.name = "钱七", .relation = "父亲", .birth_date = "1940-01-01", .life_status = "去世",
            .death_date = "2025-03-01", .last_household_id = hh_zhang});
    // The people must exist by now, since ids[...] gives 0 for an unknown name. Each register gets
    // one different person, so each special filter has exactly one match.
    run("INSERT INTO veterans (resident_id, name, service_status) VALUES (%s,%s,%s)", {ids["李四"], "李四", "退役军人"});
    run("INSERT INTO party_members (resident_id, name, party_branch) VALUES (%s,%s,%s)", {ids["张三"], "张三", "一支部"});
    run("INSERT INTO disabled_persons (resident_id, name, disability_level) VALUES (%s,%s,%s)",
        {ids["王五"], "王五", "二级"});
  }

  velso::test::Reply list(const std::string& query, const std::string& tok = "") {
    // 200 rows hold the whole village on one page. The query must already be encoded, and an empty
    // tok means the admin token, so a request without a login cannot be made through here.
    return http().get("/api/residents?page_size=200" + (query.empty() ? "" : "&" + query), tok.empty() ? token : tok);
  }
  static std::vector<std::string> names(const velso::test::Reply& r) {
    std::vector<std::string> out;
    // A reply without an items array gives an empty list, so check the status first or an error
    // looks like no matches.
    if (!r.body.is_object() || !r.body["items"].is_array()) return out;
    for (const auto& it : r.body["items"]) out.push_back(it["name"].get<std::string>());
    return out;
  }
  // For comparing who is listed where the order does not matter.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  json item_named(const velso::test::Reply& r, const std::string& name) {
    for (const auto& it : r.body["items"])
      if (it["name"] == name) return it;
    // Records the failure but lets the test go on with an empty object, so later checks on its
    // fields may fail as well.
    ADD_FAILURE() << "no item " << name;
    return json::object();
  }

  std::string token;
  std::map<std::string, long long> ids;
  // These stay 0 until village() has run.
  long long g2 = 0, g10 = 0, g3 = 0, g2b = 0;
  long long hh_li = 0, hh_zhang = 0, hh_wang = 0, hh_zhao = 0, hh_qian = 0;
};

}  // namespace residents_test
