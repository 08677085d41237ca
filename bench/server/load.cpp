/*
 * Sends timed GET requests from several threads at once, turns their latencies into quantiles, and
 * holds what the benchmarks need around a load: databases to run on, a login, a check of a route's
 * reply and the command line. Each thread of a load keeps its own client and latency list and
 * merges the list under a mutex when its time is up. The summary is made after the join, so it
 * reads the merged list without a lock. A token has to be fetched before the load, because the
 * headers are fixed when the load starts.
 */
#include "bench/server/load.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace velso::bench {

using json = nlohmann::ordered_json;

LoadResult run_load(int port, const std::string& path, const std::string& token, int connections, double seconds,
                    std::vector<double>* latencies) {
  // An empty token sends no Authorization header at all, rather than a bearer with nothing after
  // it.
  std::multimap<std::string, std::string> h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return run_load(port, path, h, connections, seconds, latencies);
}

LoadResult summarize(const std::vector<double>& latencies, double seconds, long long failures) {
  LoadResult res;
  res.seconds = seconds;
  res.failures = failures;
  // run_load records a latency for failed requests too, so this count, and the rate made from it,
  // includes the failures.
  res.requests = static_cast<long long>(latencies.size());
  res.p50_ms = percentile(latencies, 0.50);
  res.p90_ms = percentile(latencies, 0.90);
  res.p99_ms = percentile(latencies, 0.99);
  return res;
}

LoadResult run_load(int port, const std::string& path, const std::multimap<std::string, std::string>& headers,
                    int connections, double seconds, std::vector<double>* latencies) {
  using clk = std::chrono::steady_clock;
  std::vector<double> all;
  std::mutex mu;
  LoadResult res;
  // The deadline is tested only before a request is sent. One under way at that moment is
  // finished, so a run can last longer than the seconds asked for.
  auto until = clk::now() + std::chrono::duration<double>(seconds);
  auto start = clk::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      httplib::Headers h(headers.begin(), headers.end());
      // Latencies gather in a list of the thread's own, so that no client waits for the mutex
      // between requests.
      std::vector<double> mine;
      long long fails = 0;
      while (clk::now() < until) {
        auto t0 = clk::now();
        auto r = cli.Get(path, h);
        auto t1 = clk::now();
        if (!r || r->status != 200) ++fails;
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      std::lock_guard lk(mu);
      all.insert(all.end(), mine.begin(), mine.end());
      res.failures += fails;
    });
  }
  for (auto& t : threads) t.join();
  // Appended rather than replaced, so a caller can gather several runs in one list.
  if (latencies) latencies->insert(latencies->end(), all.begin(), all.end());
  // The time measured after the join is used instead of the seconds asked for, since late replies
  // are counted as well.
  return summarize(all, std::chrono::duration<double>(clk::now() - start).count(), res.failures);
}

// Takes its own copy because it sorts, which leaves the caller's order alone.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For 10 latencies and p 0.5 the index is 5, the sixth smallest; p 1 would give 10 and is held
  // to 9, the largest.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void print_result(const std::string& label, const LoadResult& r) {
  std::printf("%-40s %9.0f req/s  p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms  (%lld requests, %lld failed)\n",
              label.c_str(), r.rps(), r.p50_ms, r.p90_ms, r.p99_ms, r.requests, r.failures);
  std::fflush(stdout);
}

std::vector<std::pair<test::Backend, const char*>> backends() {
  std::vector<std::pair<test::Backend, const char*>> out{{test::Backend::sqlite, "SQLite"}};
  if (test::mysql_available())
    out.emplace_back(test::Backend::mysql, "MariaDB");
  else
    std::printf("MariaDB: skipped (no VELSO_TEST_MYSQL_*)\n");
  return out;
}

std::string admin_token(int port, const std::string& password) {
  httplib::Client cli("127.0.0.1", port);
  json body = {{"username", "admin"}, {"password", password}};
  auto r = cli.Post("/api/login", body.dump(), "application/json");
  if (!r || r->status != 200) return "";
  return json::parse(r->body)["token"].get<std::string>();
}

std::string probe(int port, const std::string& path, const std::string& token) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60);
  auto r = cli.Get(path, {{"Authorization", "Bearer " + token}});
  if (!r) return "no reply";
  if (r->status != 200) return "status " + std::to_string(r->status);
  // Parsing without exceptions turns a body that is not JSON into a discarded value, which is no
  // object and so counts as "ok".
  auto j = json::parse(r->body, nullptr, false);
  if (!j.is_object()) return "ok";
  // The first key found decides the text, so the order of these tests matters for a reply with
  // several of them. A missing list counts as 0, because indexing adds a null, whose size is 0.
  if (j.contains("todos")) return "todos " + j["todos"]["total"].dump() + ", grids " + std::to_string(j["my_grids"].size());
  if (j.contains("totals"))
    return "residents " + j["totals"]["residents"].dump() + ", grids " + std::to_string(j["grid_heat"].size());
  if (j.contains("total")) return "total " + j["total"].dump() + ", items " + std::to_string(j["items"].size());
  if (j.contains("members")) return "members " + std::to_string(j["members"].size());
  if (j.contains("residents")) return "residents " + j["residents"].dump();
  if (j.contains("total_linked")) return "entries " + j["total_linked"].dump();
  return "ok";
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

VillageArgs parse_village_args(int argc, char** argv, std::vector<long long> default_sizes,
                               std::map<std::string, long long> options) {
  VillageArgs a;
  // The map's keys also decide which extra names are recognised: with "clients" in it, "--clients
  // 8" sets that entry to 8.
  a.options = std::move(options);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc)
      a.seconds = std::atof(argv[++i]);
    else if (arg == "--backend" && i + 1 < argc)
      a.backend = argv[++i];
    else if (arg.rfind("--", 0) == 0 && a.options.count(arg.substr(2)) && i + 1 < argc)
      a.options[arg.substr(2)] = std::atoll(argv[++i]);
    else
      a.sizes.push_back(std::atoll(arg.c_str()));
  }
  // A single size on the command line replaces the whole default list.
  if (a.sizes.empty()) a.sizes = std::move(default_sizes);
  return a;
}

std::vector<std::pair<test::Backend, const char*>> chosen_backends(const VillageArgs& args) {
  std::vector<std::pair<test::Backend, const char*>> out;
  // A name other than "sqlite" or "mysql" matches no database and leaves the list empty.
  for (const auto& [b, name] : backends())
    if (args.backend.empty() || args.backend == (b == test::Backend::sqlite ? "sqlite" : "mysql")) out.emplace_back(b, name);
  return out;
}

}  // namespace velso::bench
