// A small family written straight into the database, for the history,
// family-link and restructuring suites: 老张 (head, 男), 张妻 (配偶, 女),
// 张儿 (子, 男), 儿媳 (儿媳, 女) and 小孙 (孙子, 男), with links both ways
// between the parents, each parent and the son, and the son and the
// grandchild; the daughter-in-law has none.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_server.hpp"

namespace family_test {

using velso::json;

class RegistryTest : public velso::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (srv) token = srv->admin_token();
  }

  velso::db::Result run(const std::string& sql, const velso::db::Args& args = {}) {
    auto c = srv->connect();
    auto r = c->exec(sql, args);
    c->commit();
    return r;
  }
  std::vector<velso::db::Row> rows(const std::string& sql, const velso::db::Args& args = {}) {
    auto c = srv->connect();
    return c->query(sql, args);
  }
  long long count(const std::string& sql, const velso::db::Args& args = {}) {
    auto c = srv->connect();
    return c->scalar(sql, args).get<long long>();
  }
  json value(const std::string& sql, const velso::db::Args& args = {}) {
    auto c = srv->connect();
    return c->scalar(sql, args);
  }

  long long household(const std::string& no, const std::string& head) {
    return run("INSERT INTO households (household_no, head_name) VALUES (%s,%s)", {no, head}).lastrowid;
  }
  // The n-th person's ID-card number: 43052119800101{100 + n}X.
  static std::string card_of(size_t n) { return "43052119800101" + std::to_string(100 + n) + "X"; }
  long long person(json household_id, const std::string& name, const std::string& relation,
                   const std::string& gender = "男", json life_status = "在世") {
    long long id = run("INSERT INTO residents (household_id, name, relation, gender, life_status, id_card, phone) "
                       "VALUES (%s,%s,%s,%s,%s,%s,%s)",
                       {household_id, name, relation, gender, life_status, card_of(ids.size() + 1), "13812345678"})
                       .lastrowid;
    ids[name] = id;
    return id;
  }
  long long link(long long resident, long long related, const std::string& relation, json household_id = nullptr,
                 const std::string& remark = "") {
    return run("INSERT INTO resident_links (household_id, resident_id, related_id, relation, remark) "
               "VALUES (%s,%s,%s,%s,%s)",
               {household_id, resident, related, relation, remark})
        .lastrowid;
  }
  // (resident, related) -> relation of every stored link.
  std::map<std::pair<long long, long long>, std::string> links() {
    std::map<std::pair<long long, long long>, std::string> out;
    for (const auto& r : rows("SELECT resident_id, related_id, relation FROM resident_links"))
      out[{r["resident_id"].get<long long>(), r["related_id"].get<long long>()}] = r["relation"].get<std::string>();
    return out;
  }
  using LinkTable = std::map<std::pair<long long, long long>, std::string>;
  // The relation of the link from a to b; "" when there is none.
  static std::string at(const LinkTable& l, long long a, long long b) {
    auto it = l.find({a, b});
    return it == l.end() ? "" : it->second;
  }
  std::string relation_of(const std::string& name) {
    return value("SELECT relation FROM residents WHERE id = %s", {ids.at(name)}).get<std::string>();
  }
  long long household_of(const std::string& name) {
    json v = value("SELECT household_id FROM residents WHERE id = %s", {ids.at(name)});
    return v.is_null() ? 0 : v.get<long long>();
  }
  // History rows as "entity#id action field old→new detail", in id order.
  std::vector<std::string> history() {
    std::vector<std::string> out;
    for (const auto& r : rows("SELECT entity_type, entity_id, action, field_name, old_value, new_value, detail "
                              "FROM change_logs ORDER BY id"))
      out.push_back(r["entity_type"].get<std::string>() + "#" + std::to_string(r["entity_id"].get<long long>()) + " " +
                    r["action"].get<std::string>() + " " + r["field_name"].get<std::string>() + " " +
                    r["old_value"].get<std::string>() + "→" + r["new_value"].get<std::string>() + " " +
                    r["detail"].get<std::string>());
    return out;
  }
  std::string hid_text(long long hid) { return "household#" + std::to_string(hid); }
  std::string rid_text(const std::string& name) { return "resident#" + std::to_string(ids.at(name)); }

  void family() {
    home = household("H1", "老张");
    person(home, "老张", "户主");
    person(home, "张妻", "配偶", "女");
    person(home, "张儿", "子");
    person(home, "儿媳", "儿媳", "女");
    person(home, "小孙", "孙子");
    auto both = [&](const char* a, const char* b, const char* a_to_b, const char* b_to_a) {
      link(ids[a], ids[b], a_to_b, home);
      link(ids[b], ids[a], b_to_a, home);
    };
    both("老张", "张妻", "妻", "夫");
    both("老张", "张儿", "子", "父");
    both("张妻", "张儿", "子", "母");
    both("张儿", "小孙", "子", "父");
  }

  std::string token;
  std::map<std::string, long long> ids;
  long long home = 0;
};

}  // namespace family_test
