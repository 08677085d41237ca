// A bounded load loop: N keep-alive connections on loopback, each sending
// GET requests for a fixed time; reports requests per second and latencies.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace velso::bench {

struct LoadResult {
  long long requests = 0;
  long long failures = 0;
  double seconds = 0;
  double p50_ms = 0, p90_ms = 0, p99_ms = 0;
  double rps() const { return seconds > 0 ? requests / seconds : 0; }
};

LoadResult run_load(int port, const std::string& path, const std::string& token, int connections, double seconds);
void print_result(const std::string& label, const LoadResult& r);

// POST /api/login on loopback; the token, or "" on failure.
std::string login(int port, const std::string& username, const std::string& password);

// Command line of the village benchmarks: [RESIDENTS ...] [--seconds S];
// 20,000 and 100,000 residents and 2 s per case by default.
struct VillageArgs {
  std::vector<long long> sizes;
  double seconds = 2.0;
};
VillageArgs parse_village_args(int argc, char** argv);

}  // namespace velso::bench
