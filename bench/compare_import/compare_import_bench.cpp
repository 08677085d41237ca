// Compare-then-replace import and the benefit back-fill through HTTP on the
// 20,000-resident village, on SQLite and (when VELSO_TEST_MYSQL_* points at
// a server) on MariaDB: compare and replace of a 5,000-resident workbook,
// the first back-fill over the registers and a second one right after.
// Each replace and each first back-fill runs on a village of its own.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "api/xlsx/writer.hpp"
#include "bench/registry/village.hpp"
#include "bench/server/backend_arg.hpp"
#include "bench/server/fresh_runs.hpp"
#include "bench/server/load.hpp"
#include "bench/server/running.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

using bench::backend_of;
using bench::skip_missing_mysql;

const char* const kPassword = "bench-admin-1";

using bench::Running;

// Farm-subsidy rows for one household in four and one-card rows for one in
// three, beside the village's own registers.
void add_farm_and_cards(db::Connection& c) {
  auto hs = c.query("SELECT h.id, h.head_name, r.id_card FROM households h LEFT JOIN residents r ON r.household_id=h.id "
                    "AND r.relation='户主' WHERE h.deleted_at IS NULL ORDER BY h.id");
  long long i = 0;
  for (const auto& h : hs) {
    ++i;
    json card = h["id_card"].is_null() ? json("") : h["id_card"];
    if (i % 4 == 0)
      c.exec("INSERT INTO farm_subsidies (household_id, year, household_name, id_card, subsidy_amount) "
             "VALUES (%s,2025,%s,%s,%s)",
             {h["id"], h["head_name"], card, 100.0 + static_cast<double>(i % 50)});
    if (i % 3 == 0)
      c.exec("INSERT INTO head_onecards (household_id, head_name, id_card, card_no) VALUES (%s,%s,%s,%s)",
             {h["id"], h["head_name"], card, "6222" + std::to_string(100000 + i)});
  }
  c.commit();
}

std::unique_ptr<Running> start(test::Backend b) {
  return bench::start_server(b, kPassword, [](db::Connection& c) {
    bench::fill_village(c, {20000});
    add_farm_and_cards(c);
  });
}

// The first 5,000 living residents of a village as a compare workbook.
const std::string& workbook() {
  static std::string bytes = [] {
    auto r = start(test::Backend::sqlite);
    auto c = r->database->connect();
    auto rows = c->query(
        "SELECT g.name AS group_name, h.household_no, r.name, r.relation, r.id_card, r.gender, r.birth_date, r.phone "
        "FROM residents r LEFT JOIN households h ON h.id=r.household_id LEFT JOIN village_groups g ON g.id=h.group_id "
        "WHERE r.deleted_at IS NULL ORDER BY r.id LIMIT 5000");
    xlsx::Workbook book;
    auto& s = book.add_sheet("对比导入");
    const char* keys[] = {"group_name", "household_no", "name", "relation", "id_card", "gender", "birth_date", "phone"};
    for (size_t i = 0; i < std::size(keys); ++i) s.write(0, i, std::string(keys[i]));
    for (size_t n = 0; n < rows.size(); ++n)
      for (size_t i = 0; i < std::size(keys); ++i) s.write(n + 1, i, xlsx::value_of(rows[n][keys[i]]));
    return book.bytes();
  }();
  return bytes;
}

httplib::Result post(const Running& r, const std::string& path, const std::string* file) {
  httplib::Client cli("127.0.0.1", r.server->port());
  cli.set_read_timeout(300);
  cli.set_tcp_nodelay(true);
  httplib::Headers h = {{"Authorization", "Bearer " + r.token}};
  if (!file) return cli.Post(path, h, "", "application/json");
  httplib::MultipartFormDataItems items = {{"file", *file, "residents.xlsx", xlsx::kMediaType}};
  return cli.Post(path, h, items);
}

void BM_CompareResidents5000(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  const std::string& file = workbook();
  auto r = start(backend_of(state));
  for (auto _ : state) {
    auto res = post(*r, "/api/import/compare/residents", &file);
    if (!res || res->status != 200) {
      state.SkipWithError("compare failed");
      break;
    }
  }
}

void BM_ReplaceResidents5000(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  const std::string& file = workbook();
  bench::time_on_fresh_servers(
      state, "replace failed", [&] { return start(backend_of(state)); }, [](Running&) {},
      [&](Running& r) { return post(r, "/api/import/replace/residents", &file); });
}

// range(1): 0 the first back-fill on a new village, 1 a second one right after.
void BM_Backfill20000(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  bench::time_on_fresh_servers(
      state, "back-fill failed", [&] { return start(backend_of(state)); },
      [&](Running& r) {
        if (state.range(1)) post(r, "/api/benefits/backfill", nullptr);
      },
      [](Running& r) { return post(r, "/api/benefits/backfill", nullptr); });
}

}  // namespace

BENCHMARK(BM_CompareResidents5000)->ArgName("mysql")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_ReplaceResidents5000)->ArgName("mysql")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Backfill20000)->ArgNames({"mysql", "second"})->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

VELSO_SERVER_BENCHMARK_MAIN()
