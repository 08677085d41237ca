// adapt_sql over a realistic mix of the server's statements, one benchmark
// per statement (run with --benchmark_repetitions to read medians).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/db/adapt_sql.hpp"

namespace {

// Measures the cost of adapt_sql alone, with no database behind it. One table of SQL texts feeds
// two kinds of run: a benchmark for each entry, which shows how the cost varies with the
// statement, and a mix that passes over the whole table. Registration happens in the initializer
// of a constant, before main, so an entry added to the table gets its own benchmark and joins the
// mix without further code.
struct Statement {
  const char* name;
  const char* sql;
};

const Statement kStatements[] = {
    {"resident_list",
     "SELECT r.*, h.household_no, h.head_name, h.group_id, g.name AS group_name, ho.building, ho.unit, ho.room_no "
     "FROM residents r LEFT JOIN households h ON h.id = r.household_id "
     "LEFT JOIN village_groups g ON g.id = h.group_id LEFT JOIN houses ho ON ho.id = h.house_id "
     "WHERE r.deleted_at IS NULL AND (r.life_status = %s OR r.life_status IS NULL) "
     "AND (r.name LIKE %s OR r.id_card LIKE %s OR r.phone LIKE %s OR h.household_no LIKE %s) "
     "ORDER BY CAST(g.code AS UNSIGNED), g.name, h.household_no, r.household_id, "
     "FIELD(r.relation,'户主','配偶','长子','次子','长女','次女') DESC, r.id LIMIT %s OFFSET %s"},
    {"upsert_setting", "INSERT INTO app_settings(k, v) VALUES(%s,%s) ON DUPLICATE KEY UPDATE v=VALUES(v)"},
    {"group_concat",
     "SELECT p.plot_id, GROUP_CONCAT(p.planter_name ORDER BY p.id SEPARATOR '、') AS planters, SUM(p.area) AS area "
     "FROM farm_plantings p WHERE p.plot_id IN (SELECT id FROM farm_plots WHERE year=%s) GROUP BY p.plot_id"},
    {"select_by_id", "SELECT * FROM residents WHERE id=%s AND deleted_at IS NULL"},
    {"insert_resident",
     "INSERT INTO residents (household_id, name, id_card, phone, gender, birth_date, relation, ethnicity, education, "
     "identity_info, work_info, remark, life_status) VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)"},
    {"count_residents",
     "SELECT COUNT(*) AS c FROM residents r LEFT JOIN households h ON h.id = r.household_id "
     "WHERE r.deleted_at IS NULL AND r.household_id=%s"},
    {"update_household",
     "UPDATE households SET household_no=%s, head_name=%s, remark=%s, group_id=%s, land_area=%s, "
     "actual_address=%s, updated_at=%s WHERE id=%s"},
};

void BM_adapt_sql(benchmark::State& state, const char* sql) {
  // Built once outside the loop, so the timing covers the call and the release of its result, not
  // this copy.
  const std::string text = sql;
  for (auto _ : state) {
    std::string out = velso::db::adapt_sql(text);
    benchmark::DoNotOptimize(out);
  }
}

void BM_adapt_sql_mix(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& s : kStatements) texts.emplace_back(s.sql);
  for (auto _ : state) {
    for (const auto& t : texts) {
      std::string out = velso::db::adapt_sql(t);
      benchmark::DoNotOptimize(out);
    }
  }
  // One iteration adapts all seven statements, so the reported time is for a whole pass, while
  // items per second counts single statements: 1,000 iterations give 7,000 items.
  state.SetItemsProcessed(state.iterations() * int64_t(texts.size()));
}

const int kRegistered = [] {
  // The benchmark keeps only the pointer s.sql; it points to a string literal and so stays valid
  // until the run.
  for (const auto& s : kStatements) benchmark::RegisterBenchmark((std::string("adapt_sql/") + s.name).c_str(), BM_adapt_sql, s.sql);
  benchmark::RegisterBenchmark("adapt_sql/mix_per_statement", BM_adapt_sql_mix);
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
