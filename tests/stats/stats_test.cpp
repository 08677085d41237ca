// Statistics and the duplicate checks through real HTTP on both databases,
// over a small village whose counts are known by construction.
#include <gtest/gtest.h>

#include "util/clock.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso::test;

// Seeds a small village straight into the database, freezes the local clock at 2026-06-15 10:00,
// then asks the running server for its numbers over HTTP. SetUp runs before each test, so both
// start from the same rows: one compares the counters with totals worked out by hand, the other
// adds two residents who share an ID card number. Ages and the month and year counters depend on
// the frozen date, so a changed date or row means recounting the expected table.
class Stats : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The base SetUp provides srv; when it leaves it empty there is nothing to connect to and no
    // seeding.
    if (!srv) return;
    velso::clock::set_fixed_local("2026-06-15 10:00:00");
    auto c = srv->connect();
    auto exec = [&](const std::string& sql, const velso::db::Args& a = {}) { c->exec(sql, a); };
    exec("INSERT INTO houses (building, unit, room_no, address, remark) VALUES ('1组','','','',''), ('2组','','','','')");
    exec("INSERT INTO households (household_no, head_name, is_vacant, is_separated) VALUES ('H1','甲',1,0), ('H2','乙',0,1)");
    exec("INSERT INTO households (household_no, head_name, deleted_at) VALUES ('H3','丙','2026-01-01 00:00:00')");
    // The columns are json because nullptr and text share a field: a missing birth date is NULL
    // here, a missing ID card is empty text. Six of the nine rows count as residents, since one is
    // deleted and two are dead. The male value with blanks around it still counts as male.
    struct P {
      const char* name;
      json gender, birth, id_card, life, death, deleted;
    } people[] = {
        {"未来", "男", "2027-01-01", "", nullptr, nullptr, nullptr},          // future birth date: 0-17
        {"十五位", "女", nullptr, "430102500101123", nullptr, nullptr, nullptr},  // 1950-01-01 from 15 digits: 76
        {"九十", "", "1936-06-14", "", "在世", nullptr, nullptr},          // 90
        {"明天生日", "未知", "2000-06-16", "", nullptr, nullptr, nullptr},      // 25
        {"身份证", "男", nullptr, "430102197001011234", nullptr, nullptr, nullptr},  // 56
        {"坏号码", " 男 ", nullptr, "43010219701301123X", nullptr, nullptr, nullptr},  // month 13: unknown
        {"已删除", "男", "1950-01-01", "", nullptr, nullptr, "2026-01-01 00:00:00"},
        {"本月去世", "男", "1940-01-01", "", "去世", "2026-06-02", nullptr},
        {"去年去世", "女", "1940-01-01", "", "去世", "2025-03-01", nullptr},
    };
    for (const auto& p : people)
      exec("INSERT INTO residents (name, gender, birth_date, id_card, life_status, death_date, deleted_at) VALUES (%s,%s,%s,%s,%s,%s,%s)",
           {p.name, p.gender, p.birth, p.id_card, p.life, p.death, p.deleted});
    exec("INSERT INTO visit_records (visit_date, reason, result, staff_name) VALUES ('2026-06-01','','',''), ('2025-12-01','','','')");
    for (const char* st : {"办结", "已调解", "已办结", "处理中", "待处理", "其他"})
      exec("INSERT INTO disputes (title, status) VALUES ('纠纷', %s)", {st});
    for (const char* st : {"正式", "预备党员", "发展对象", "正式党员"})
      exec("INSERT INTO party_members (resident_id, name, party_status) VALUES (0, '党员', %s)", {st});
    // Ids 3 and 1 follow the insert order of people, so moving a row there changes who is linked.
    // The row without a resident still counts: 2 retired, 3 in total.
    exec("INSERT INTO veterans (resident_id, name, service_status) VALUES (3, '九十', '退役军人'), (1, '未来', '现役军人'), (NULL, '无人', '退役军人')");
    exec("INSERT INTO dibao_households (household_id, head_name) VALUES (1, '甲')");
    c->commit();
  }
  void TearDown() override {
    // The frozen time would otherwise outlive this test and reach later ones in the same process.
    velso::clock::clear_fixed();
    ServerTest::TearDown();
  }
};
VELSO_BOTH_BACKENDS(Stats);

TEST_P(Stats, CountsOfAKnownVillage) {
  auto r = http().get("/api/stats", srv->admin_token());
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& s = r.body;
  // Born on 2000-06-16, a resident is still 25 on 2026-06-15 and lands in age_18_35. Ages 76 and
  // 90 give elderly_70 = 2 but elderly_80 = 1. The dispute status 其他 is in neither group, so 2
  // open and 3 done stand beside a total of 6.
  std::map<std::string, long long> expected = {
      {"houses", 2},          {"households", 2},     {"residents", 6},        {"male", 3},
      {"female", 1},          {"gender_unknown", 2}, {"age_0_17", 1},         {"age_18_35", 1},
      {"age_36_59", 1},       {"age_60_plus", 2},    {"age_unknown", 1},      {"elderly_60", 2},
      {"elderly_70", 2},      {"elderly_80", 1},     {"elderly_90", 1},       {"elderly_100", 0},
      {"deceased", 2},        {"deceased_year", 1},  {"deceased_month", 1},   {"vacant_households", 1},
      {"separated_households", 1}, {"visits_month", 1}, {"visits_year", 1},   {"visits_total", 2},
      {"disputes_open", 2},   {"disputes_done", 3},  {"disputes_total", 6},   {"party_full", 2},
      {"party_probation", 1}, {"party_activist", 1}, {"veterans_retired", 2}, {"veterans_active", 1},
      {"youfu_objects", 1},   {"veterans", 3},       {"party_members", 4},    {"dibao_households", 1},
      {"tekun_households", 0}, {"disabled_persons", 0},
  };
  for (const auto& [k, v] : expected) EXPECT_EQ(s[k], v) << k;
  EXPECT_EQ(s["party_branches"], json::array());
}

TEST_P(Stats, IdCardAndHouseholdNumberChecks) {
  {
    auto c = srv->connect();
    c->exec("INSERT INTO residents (name, id_card, phone) VALUES ('甲', '43010219900101123X', '13812345678'), ('乙', '43010219900101123X', '')");
    c->commit();
  }
  auto t = srv->admin_token();
  auto r = http().get("/api/check/id_card?id_card=430102%2019900101123x", t);  // blank and lower-case x
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["exists"], true);
  ASSERT_EQ(r.body["items"].size(), 2u);
  EXPECT_EQ(r.body["items"][0]["id_card"], "43010219900101123X");
  // The id is read from the previous answer before r is overwritten. Excluding one of the two
  // holders leaves one match.
  r = http().get("/api/check/id_card?id_card=43010219900101123X&exclude_id=" + std::to_string(r.body["items"][0]["id"].get<long long>()), t);
  EXPECT_EQ(r.body["items"].size(), 1u);
  // Six seeded rows store an empty ID card; a blank query must not match them.
  r = http().get("/api/check/id_card?id_card=%20", t);
  EXPECT_EQ(r.body, json({{"exists", false}, {"items", json::array()}}));

  srv->add_user("viewer", "pw-123456", "viewer");
  auto v = srv->login("viewer", "pw-123456");
  r = http().get("/api/check/id_card?id_card=43010219900101123X", v);  // would confirm a guessed number
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, json({{"detail", "只读账号无写权限"}}));

  r = http().get("/api/check/household_no?household_no=H1", t);
  EXPECT_EQ(r.body["exists"], true);
  EXPECT_EQ(r.body["items"][0]["head_name"], "甲");
  r = http().get("/api/check/household_no?household_no=H3", t);  // in the recycle bin
  EXPECT_EQ(r.body["exists"], false);
}
