// Spreadsheet routes on synthetic villages, on SQLite and (when
// VELSO_TEST_MYSQL_* points at a server) on MariaDB: the export of 5,000
// residents, the import of that workbook into an empty database, the
// population report on 20,000 residents, and the reader's throughput in
// cells per second. Run with --benchmark_repetitions=5 to read medians.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "api/xlsx/reader.hpp"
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

// A server over a new database holding a village of n residents (none when 0).
std::unique_ptr<Running> start(test::Backend b, long long n) {
  return bench::start_server(b, kPassword, [n](db::Connection& c) {
    if (n > 0) bench::fill_village(c, {n});
  });
}

httplib::Client client_of(const Running& r) {
  httplib::Client cli("127.0.0.1", r.server->port());
  cli.set_read_timeout(120);
  cli.set_tcp_nodelay(true);
  return cli;
}

std::string get(const Running& r, const std::string& path) {
  auto cli = client_of(r);
  auto res = cli.Get(path, {{"Authorization", "Bearer " + r.token}});
  if (!res || res->status != 200) throw std::runtime_error("GET " + path + " failed");
  return res->body;
}

// Every living and dead resident of a 5,000-resident village (the export's cap).
const char* const kExportPath = "/api/export/residents?life_status=%E5%85%A8%E9%83%A8";

std::string& exported_workbook() {
  static std::string bytes = [] {
    auto r = start(test::Backend::sqlite, 5000);
    return get(*r, kExportPath);
  }();
  return bytes;
}

void BM_ExportResidents5000(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  auto r = start(backend_of(state), 5000);
  size_t bytes = 0;
  for (auto _ : state) bytes = get(*r, kExportPath).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The rows an exported workbook holds (its information sheet's count): the
// village's residents in the recycle bin are not exported.
double exported_rows(const std::string& workbook) {
  auto book = xlsx::read_book(workbook);
  const auto* info = book.find("导出信息");
  for (size_t r = 0; info && r < info->rows.size(); ++r)
    if (info->text(r, 0) == "记录数") return std::stod(info->text(r, 1));
  return 0;
}

void BM_ImportResidents5000(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  const std::string& workbook = exported_workbook();
  state.counters["rows"] = exported_rows(workbook);
  bench::time_on_fresh_servers(
      state, "import failed", [&] { return start(backend_of(state), 0); }, [](Running&) {},
      [&](Running& r) {
        auto cli = client_of(r);
        httplib::MultipartFormDataItems items = {{"file", workbook, "residents.xlsx",
                                                  "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}};
        return cli.Post("/api/import/residents", {{"Authorization", "Bearer " + r.token}}, items);
      });
}

void BM_PopulationReport20000(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  auto r = start(backend_of(state), 20000);
  for (auto _ : state) benchmark::DoNotOptimize(get(*r, "/api/reports/population?group_by=" +
                                                           std::string(state.range(1) ? "grid" : "building")));
}

void BM_ReadWorkbook(benchmark::State& state) {
  const std::string& workbook = exported_workbook();
  size_t cells = 0;
  for (const auto& s : xlsx::read_book(workbook).sheets)
    for (const auto& row : s.rows) cells += row.size();
  for (auto _ : state) benchmark::DoNotOptimize(xlsx::read_book(workbook));
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ExportResidents5000)->ArgName("mysql")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportResidents5000)->ArgName("mysql")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_PopulationReport20000)->ArgNames({"mysql", "grid"})->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadWorkbook)->Unit(benchmark::kMillisecond);

VELSO_SERVER_BENCHMARK_MAIN()
