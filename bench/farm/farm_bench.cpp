// Farm routes through HTTP over 5,000 plots in 10 groups with 7,500
// plantings, on SQLite and (when VELSO_TEST_MYSQL_* points at a server) on
// MariaDB: one group's plot list, a keyword search over all plots, the
// export of all, the middle-rice fill of one group, and the import of 5,000
// plots as a workbook and as text, into an empty database and again.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "bench/farm/farm_village.hpp"
#include "bench/server/backend_arg.hpp"
#include "bench/server/fresh_runs.hpp"
#include "bench/server/running.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

using bench::backend_of;
using bench::skip_missing_mysql;

const char* const kPassword = "bench-admin-1";

struct FarmServer {
  std::unique_ptr<bench::Running> run;
  std::unique_ptr<httplib::Client> http;

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + run->token}}; }
  httplib::Result get(const std::string& path) { return http->Get(path, auth()); }
  httplib::Result post(const std::string& path, const std::string& body) {
    return http->Post(path, auth(), body, "application/json");
  }
  httplib::Result upload(const std::string& name, const std::string& data) {
    httplib::MultipartFormDataItems items{{"file", data, name, "application/octet-stream"}};
    return http->Post("/api/farm/import", auth(), items);
  }
};

std::unique_ptr<FarmServer> start(test::Backend b, bool filled) {
  auto r = std::make_unique<FarmServer>();
  r->run = bench::start_server(b, kPassword, [filled](db::Connection& c) {
    if (filled) bench::fill_farm(c);
  });
  r->http = std::make_unique<httplib::Client>("127.0.0.1", r->run->server->port());
  r->http->set_keep_alive(true);
  r->http->set_read_timeout(300);
  r->http->set_tcp_nodelay(true);
  return r;
}

// One GET per iteration on a filled server; the reply's size as a counter.
void time_get(benchmark::State& state, const std::string& path) {
  if (skip_missing_mysql(state)) return;
  auto r = start(backend_of(state), true);
  size_t bytes = 0;
  for (auto _ : state) {
    auto res = r->get(path);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = res->body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_GroupPlots500(benchmark::State& state) { time_get(state, "/api/farm/plots?group_name=3%E7%BB%84"); }
// 种植人12 matches the planters 12 and 120 to 129 in every group.
void BM_KeywordSearch5000(benchmark::State& state) {
  time_get(state, "/api/farm/plots?q=%E7%A7%8D%E6%A4%8D%E4%BA%BA12");
}
void BM_ExportAll(benchmark::State& state) { time_get(state, "/api/farm/export?scope=all"); }

void BM_CropFillGroup500(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  auto r = start(backend_of(state), true);
  const char* crops[] = {"middle_rice", "early_rice"};  // alternate, so that every fill writes
  int n = 0;
  for (auto _ : state) {
    const std::string body = std::string(R"({"group_name":"3组","crop":")") + crops[n++ % 2] + "\"}";
    auto res = r->post("/api/farm/fill-crops-group", body);
    if (!res || res->status != 200) {
      state.SkipWithError("fill failed");
      break;
    }
  }
}

// range(1): 0 a workbook, 1 comma-separated text; range(2): 0 into an empty
// database, 1 again over the same plots (every row an update).
void BM_Import5000(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  const bool text = state.range(1) != 0, again = state.range(2) != 0;
  const std::string data = text ? bench::farm_import_csv() : bench::farm_import_workbook();
  const std::string name = text ? "plots.csv" : "plots.xlsx";
  bench::time_on_fresh_servers(
      state, "import failed", [&] { return start(backend_of(state), false); },
      [&](FarmServer& r) {
        if (again) r.upload(name, data);
      },
      [&](FarmServer& r) { return r.upload(name, data); });
}

}  // namespace

#define FARM_CASE(fn) \
  BENCHMARK(fn)->ArgNames({"mysql"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)
FARM_CASE(BM_GroupPlots500);
FARM_CASE(BM_KeywordSearch5000);
FARM_CASE(BM_ExportAll);
FARM_CASE(BM_CropFillGroup500);
BENCHMARK(BM_Import5000)->ArgNames({"mysql", "text", "again"})->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true);

VELSO_SERVER_BENCHMARK_MAIN()
