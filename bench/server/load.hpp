// A bounded load loop: N keep-alive connections on loopback, each sending
// GET requests for a fixed time; reports requests per second and latencies.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_server.hpp"

namespace velso::bench {

struct LoadResult {
  long long requests = 0;
  long long failures = 0;
  double seconds = 0;
  double p50_ms = 0, p90_ms = 0, p99_ms = 0;
  double rps() const { return seconds > 0 ? requests / seconds : 0; }
};

// Each request's latency (ms) is added to latencies when given.
LoadResult run_load(int port, const std::string& path, const std::string& token, int connections, double seconds,
                    std::vector<double>* latencies = nullptr);
// The same with headers of the caller's choosing.
LoadResult run_load(int port, const std::string& path, const std::multimap<std::string, std::string>& headers,
                    int connections, double seconds, std::vector<double>* latencies = nullptr);
// The figures of the latencies (ms) of requests sent over that many seconds.
LoadResult summarize(const std::vector<double>& latencies, double seconds, long long failures);
void print_result(const std::string& label, const LoadResult& r);
// The p-quantile (0 to 1) of latencies, 0 for none.
double percentile(std::vector<double> v, double p);

// The databases a benchmark runs on, with their names: SQLite, and MariaDB
// when VELSO_TEST_MYSQL_* points at a server (else a line says it is skipped).
std::vector<std::pair<test::Backend, const char*>> backends();

// The token of the administrator ("" when the login fails).
std::string admin_token(int port, const std::string& password);
// What one GET answers, as a sanity check before timing: the status, or the
// size of the reply (total and items, members, residents, family entries,
// to-dos, dashboard totals).
std::string probe(int port, const std::string& path, const std::string& token);

// The machine's load average over 1, 5 and 15 minutes ("0.52 0.58 0.59").
std::string load_average();

// Command line of the village benchmarks: [RESIDENTS ...] [--seconds S]
// [--backend sqlite|mysql] and the benchmark's own [--NAME N] (the names
// of options, with their defaults); 20,000 and 100,000 residents (or the
// sizes given) and 2 s per case by default.
struct VillageArgs {
  std::vector<long long> sizes;
  double seconds = 2.0;
  std::string backend;  // only this database ("" for both)
  std::map<std::string, long long> options;
};
VillageArgs parse_village_args(int argc, char** argv, std::vector<long long> default_sizes = {20000, 100000},
                               std::map<std::string, long long> options = {});
// The databases of backends() the command line asks for.
std::vector<std::pair<test::Backend, const char*>> chosen_backends(const VillageArgs& args);

}  // namespace velso::bench
