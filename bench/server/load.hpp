// A bounded load loop: N keep-alive connections on loopback, each sending
// GET requests for a fixed time; reports requests per second and latencies.
#pragma once
#include <functional>
#include <map>
#include <string>

namespace velso::bench {

struct LoadResult {
  long long requests = 0;
  long long failures = 0;
  double seconds = 0;
  double p50_ms = 0, p90_ms = 0, p99_ms = 0;
  double rps() const { return seconds > 0 ? requests / seconds : 0; }
};

LoadResult run_load(int port, const std::string& path, const std::string& token, int connections, double seconds);
// The same with headers of the caller's choosing.
LoadResult run_load(int port, const std::string& path, const std::multimap<std::string, std::string>& headers,
                    int connections, double seconds);
void print_result(const std::string& label, const LoadResult& r);

}  // namespace velso::bench
