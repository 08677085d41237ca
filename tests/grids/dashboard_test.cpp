// The dashboard snapshot through real HTTP on both databases, on a fixed
// local day just after midnight (TZ=Asia/Shanghai), so that a figure taken
// from the UTC date or the database's own clock shows.
#include <gtest/gtest.h>

#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso::test;

namespace {

// Checks GET /api/dashboard by writing rows straight into the tables, asking for the snapshot as
// admin and comparing the JSON with figures worked out by hand. One test runs on a database
// without village data and fixes the shape of the answer; the other builds a small village whose
// rows sit on or beside a limit: a birthday, a month start, a soft delete, a repeated log entry.
// The expected totals depend on the whole set of rows, so adding or changing one usually moves
// several assertions below it.
class Dashboard : public RolesTest {
 protected:
  // Half past midnight on 15 June at UTC+8 is still 16:30 on 14 June in UTC, so a wrong clock
  // gives a different as_of and shifts the ages.
  Dashboard() : RolesTest("2026-06-15 00:30:00") {}
};
VELSO_BOTH_BACKENDS(Dashboard);

// Turns a list of label and count pairs into one object keyed by label. The list order is lost and
// a repeated label would keep its last count, so order needs its own assertion.
json labelled(const json& list) {
  json out = json::object();
  for (const auto& e : list) out[e["label"].get<std::string>()] = e["count"];
  return out;
}

TEST_P(Dashboard, EmptyDatabase) {
  auto r = http().get("/api/dashboard", admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& d = r.body;
  EXPECT_EQ(d["as_of"], "2026-06-15");
  EXPECT_EQ(d["month_start"], "2026-06-01");
  EXPECT_EQ(d["year_start"], "2026-01-01");
  EXPECT_EQ(d["totals"], json({{"houses", 0}, {"households", 0}, {"residents", 0}, {"deceased", 0}, {"grids", 0}}));
  EXPECT_EQ(d["death"], json({{"month", 0}, {"year", 0}, {"total", 0}}));
  EXPECT_EQ(d["month"], json({{"new_residents", 0}, {"new_households", 0}, {"move_in", 0}, {"move_out", 0},
                              {"decease", 0}, {"visits", 0}}));
  EXPECT_EQ(labelled(d["age_groups"]), json({{"0-17", 0}, {"18-35", 0}, {"36-59", 0}, {"60+", 0}, {"未知", 0}}));
  ASSERT_EQ(d["elderly_stats"].size(), 5u);
  EXPECT_EQ(d["elderly_stats"][4], json({{"label", "100岁及以上"}, {"threshold", 100}, {"count", 0}}));
  ASSERT_EQ(d["specials"].size(), 5u);
  for (const auto& s : d["specials"]) EXPECT_EQ(s["ratio"], 0.0);
  // Looks at the raw text because a JSON number comparison takes 0 and 0.0 as equal; only the text
  // shows that the ratio is sent as a decimal.
  EXPECT_EQ(r.raw.find("\"ratio\":0.0") != std::string::npos, true);
  EXPECT_EQ(d["gender"], json::array());
  EXPECT_EQ(d["disputes"], json::object());
  EXPECT_EQ(d["grid_heat"], json::array());
}

TEST_P(Dashboard, VillageOnTheStatisticsDay) {
  auto c = srv->connect();
  // Rows without a created_at fall in May, so only residents given a June date can count as new
  // this month.
  auto resident = [&](json v) {
    if (!v.contains("created_at")) v["created_at"] = "2026-05-20 10:00:00";
    return insert_row(*c, "residents", v);
  };
  auto change = [&](long long rid, const char* action, const char* at, const char* entity = "resident") {
    insert_row(*c, "change_logs", {{"entity_type", entity}, {"entity_id", rid}, {"action", action}, {"created_at", at}});
  };
  // Living residents and their ages on 2026-06-15.
  resident({{"name", "六十整"}, {"gender", "男"}, {"birth_date", "1966-06-15"}, {"created_at", "2026-06-01 00:00:00"}});
  // Turns 60 one day after the statistics day, so is 59 and belongs to 36-59, while the resident
  // above reaches 60 on the day itself.
  resident({{"name", "差一天"}, {"gender", "女"}, {"birth_date", "1966-06-16"}});
  // The birth date is inside the id number: 1905-06-14, which makes 121 years. The next resident
  // has the same date in birth_date. The expected groups put one of these two in 60+ and the other
  // in 未知.
  resident({{"name", "号码121"}, {"gender", ""}, {"id_card", "430102190506141234"}});
  resident({{"name", "生日121"}, {"gender", "未知"}, {"birth_date", "1905-06-14"}});
  // A 15-digit number carries a two-digit year: 660615 is read as 1966-06-15, age 60. The spaces
  // around it must not prevent that.
  resident({{"name", "十五位"}, {"gender", "男"}, {"id_card", " 430102660615123 "}, {"life_status", "在世"}});
  // A birth date in the future still counts in 0-17, and a null life_status counts as living.
  resident({{"name", "未来"}, {"gender", "女"}, {"birth_date", "2027-01-01"}, {"life_status", nullptr}});
  resident({{"name", "无号"}, {"gender", "男"}});
  resident({{"name", "已删除"}, {"gender", "男"}, {"birth_date", "1950-01-01"}, {"deleted_at", "2026-06-12 08:00:00"},
            {"created_at", "2026-06-10 09:00:00"}});
  // Deaths.
  long long dated = resident({{"name", "本月去世"}, {"life_status", "去世"}, {"death_date", "2026-06-03"},
                              {"created_at", "2026-06-02 09:00:00"}});
  change(dated, "decease", "2026-06-03 10:00:00");
  // There is no death_date here, so the month comes from the log, and two decease rows must still
  // give one death.
  long long twice = resident({{"name", "两行"}, {"life_status", "去世"}});
  change(twice, "decease", "2026-06-05 10:00:00");
  change(twice, "decease", "2026-06-06 10:00:00");
  long long february = resident({{"name", "二月"}, {"life_status", "去世"}});
  change(february, "decease", "2026-02-01 10:00:00");
  resident({{"name", "去年"}, {"life_status", "去世"}, {"death_date", "2025-12-31"}});
  // A death dated after the statistics day adds to the total of 5 but to neither the month nor the
  // year.
  resident({{"name", "明天"}, {"life_status", "去世"}, {"death_date", "2026-06-16"}});
  resident({{"name", "删除的死者"}, {"life_status", "去世"}, {"death_date", "2026-06-04"}, {"deleted_at", "2026-06-05 00:00:00"}});
  // Moves: only resident rows since the month start count.
  change(1, "move_in", "2026-06-01 00:00:00");
  // The literal ids 1, 2 and 3 rely on a fresh database numbering the residents in the order
  // inserted above.
  change(2, "move_in", "2026-06-14 23:59:59");
  change(2, "move_out", "2026-06-10 08:00:00");
  change(1, "move_in", "2026-06-10 08:00:00", "household");
  change(3, "move_in", "2026-05-31 23:59:59");

  long long house_a = insert_row(*c, "houses", {{"building", "A"}});
  insert_row(*c, "houses", {{"building", "B"}});
  long long h1 = insert_row(*c, "households", {{"household_no", "H1"}, {"house_id", house_a}, {"created_at", "2026-06-02 00:00:00"}});
  // Soft-deleted, so missing from the household total (H1 and H3), yet still counted among the new
  // households of the month (H1 and H2).
  insert_row(*c, "households", {{"household_no", "H2"}, {"deleted_at", "2026-06-06 00:00:00"}, {"created_at", "2026-06-05 00:00:00"}});
  insert_row(*c, "households", {{"household_no", "H3"}, {"created_at", "2026-05-01 00:00:00"}});
  insert_row(*c, "visit_records", {{"household_id", h1}, {"visit_date", "2026-06-01"}});
  insert_row(*c, "visit_records", {{"household_id", h1}, {"visit_date", "2026-05-31"}});
  insert_row(*c, "disputes", {{"title", "a"}, {"status", "待处理"}, {"household_id", h1}});
  insert_row(*c, "disputes", {{"title", "b"}, {"status", "待处理"}});
  insert_row(*c, "disputes", {{"title", "c"}, {"status", "已办结"}});
  insert_row(*c, "disputes", {{"title", "d"}, {"status", ""}});
  insert_row(*c, "veterans", {{"resident_id", 1}, {"name", "六十整"}});
  insert_row(*c, "party_members", {{"resident_id", 1}, {"name", "六十整"}});
  insert_row(*c, "party_members", {{"resident_id", 2}, {"name", "差一天"}});
  insert_row(*c, "disabled_persons", {{"resident_id", 3}, {"name", "号码121"}});
  // Another connection does not see rows of an open transaction, so the commit has to come before
  // the requests.
  c->commit();
  long long g1 = http().post("/api/grids", {{"name", "甲"}, {"buildings", "A"}}, admin).body["id"];
  long long g2 = http().post("/api/grids", {{"name", "乙"}}, admin).body["id"];

  auto r = http().get("/api/dashboard", admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& d = r.body;
  EXPECT_EQ(d["as_of"], "2026-06-15");
  EXPECT_EQ(d["totals"], json({{"houses", 2}, {"households", 2}, {"residents", 7}, {"deceased", 5}, {"grids", 2}}));
  // The month has the dated death and the one logged twice; the year adds February; the total adds
  // last year's and tomorrow's. The soft-deleted one is in none of them.
  EXPECT_EQ(d["death"], json({{"month", 2}, {"year", 3}, {"total", 5}}));
  EXPECT_EQ(d["month"], json({{"new_residents", 2}, {"new_households", 2}, {"move_in", 2}, {"move_out", 1},
                              {"decease", 2}, {"visits", 1}}));
  EXPECT_EQ(labelled(d["age_groups"]), json({{"0-17", 1}, {"18-35", 0}, {"36-59", 1}, {"60+", 3}, {"未知", 2}}));
  std::vector<std::string> order;
  for (const auto& g : d["age_groups"]) order.push_back(g["label"]);
  EXPECT_EQ(order, (std::vector<std::string>{"0-17", "18-35", "36-59", "60+", "未知"}));
  EXPECT_EQ(labelled(d["elderly_stats"]),
            json({{"60岁及以上", 3}, {"70岁及以上", 1}, {"80岁及以上", 1}, {"90岁及以上", 1}, {"100岁及以上", 1}}));
  // The ratio is a percentage of the 7 living residents: 1/7 gives 14.3 and 2/7 gives 28.6.
  EXPECT_EQ(d["specials"][0], json({{"label", "军人"}, {"count", 1}, {"ratio", 14.3}}));
  EXPECT_EQ(d["specials"][1], json({{"label", "党员"}, {"count", 2}, {"ratio", 28.6}}));
  EXPECT_EQ(d["specials"][2], json({{"label", "低保户"}, {"count", 0}, {"ratio", 0.0}}));
  EXPECT_EQ(d["specials"][4]["label"], "残疾人");
  using Counts = std::map<std::string, long long>;  // their order is the database's
  EXPECT_EQ(labelled(d["gender"]).get<Counts>(), (Counts{{"女", 2}, {"未知", 2}, {"男", 3}}));
  EXPECT_EQ(d["disputes"].get<Counts>(), (Counts{{"待处理", 2}, {"已办结", 1}, {"未知", 1}}));
  ASSERT_EQ(d["grid_heat"].size(), 2u);
  // Only H1 lives in building A. Its dispute was stored without a grid_id and is found through the
  // household's house.
  EXPECT_EQ(d["grid_heat"][0], json({{"id", g1}, {"name", "甲"}, {"households", 1}, {"visited_households", 1},
                                     {"visit_rate", 100.0}, {"visits_month", 1}, {"disputes_open", 1},
                                     {"disputes_total", 1}}));
  EXPECT_EQ(d["grid_heat"][1], json({{"id", g2}, {"name", "乙"}, {"households", 0}, {"visited_households", 0},
                                     {"visit_rate", 0.0}, {"visits_month", 0}, {"disputes_open", 0},
                                     {"disputes_total", 0}}));
}

}  // namespace
