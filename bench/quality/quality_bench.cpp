// GET /api/quality/duplicates on the 20,000 and the 100,000 village, and
// /api/quality/checkup and /api/screen on the 20,000 village, on SQLite and
// (when VELSO_TEST_MYSQL_* points at a server) on MariaDB. Every hundredth
// living resident gets a twin for each duplicate rule. Reports the median of
// the iterations (p50_ms) and, for the scan, the peak memory one request adds.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/quality/twins.hpp"
#include "bench/registry/village.hpp"
#include "bench/server/backend_arg.hpp"
#include "bench/server/running.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

using bench::backend_of;
using bench::skip_missing_mysql;

const char* const kPassword = "bench-admin-1";

// The servers of each (backend, size), kept across the cases.
bench::Running& server_for(test::Backend b, long long residents) {
  static std::map<std::pair<int, long long>, std::unique_ptr<bench::Running>> running;
  auto& slot = running[{int(b), residents}];
  if (!slot)
    slot = bench::start_server(b, kPassword, [residents](db::Connection& c) {
      bench::fill_village(c, {residents});
      bench::add_twins(c);
    });
  return *slot;
}

long long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  return 0;
}

// Times one route per iteration; p50_ms is the median. With peak set, one
// more request measures the resident memory it adds at its peak.
void time_route(benchmark::State& state, long long residents, const std::string& path, bool peak) {
  if (skip_missing_mysql(state)) return;
  bench::Running& run = server_for(backend_of(state), residents);
  httplib::Client http("127.0.0.1", run.server->port());
  http.set_keep_alive(true);
  http.set_read_timeout(300);
  http.set_tcp_nodelay(true);
  const httplib::Headers h = {{"Authorization", "Bearer " + run.token}};
  auto once = [&] {
    auto res = http.Get(path, h);
    return res && res->status == 200 ? res->body.size() : 0;
  };
  once();  // warm-up
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bytes = once();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!bytes) {
      state.SkipWithError("request failed");
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["reply_kb"] = double(bytes) / 1024;
  if (peak) {
    malloc_trim(0);                                  // freed memory of earlier requests back to the system
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long long before = status_kb("VmRSS:");
    once();
    state.counters["peak_added_mb"] = double(status_kb("VmHWM:") - before) / 1024;
  }
}

void BM_Duplicates(benchmark::State& state) { time_route(state, state.range(1), "/api/quality/duplicates", true); }
void BM_Checkup(benchmark::State& state) { time_route(state, 20000, "/api/quality/checkup", false); }
void BM_Screen(benchmark::State& state) { time_route(state, 20000, "/api/screen", false); }

}  // namespace

BENCHMARK(BM_Duplicates)->ArgNames({"mysql", "residents"})->ArgsProduct({{0, 1}, {20000, 100000}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_Checkup)->ArgNames({"mysql"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Screen)->ArgNames({"mysql"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

VELSO_SERVER_BENCHMARK_MAIN()
