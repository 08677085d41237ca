// The duplicate finder (GET /api/quality/duplicates) at several clients
// against the standalone server run as a process of its own, on the
// synthetic village with its twins: one client's time, then N clients
// sending K requests each (their times, the server's resident memory at its
// peak), every reply compared with the first one. On SQLite and (when
// VELSO_TEST_MYSQL_* points at a server) on MariaDB.
//   bench_duplicates [RESIDENTS ...] [--clients N] [--each K] [--backend sqlite|mysql]
// 200,000 residents, 8 clients of 3 requests by default. VELSO_BENCH_SERVER
// names another build's server.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/quality/twins.hpp"
#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
using clk = std::chrono::steady_clock;

namespace {

const char* const kPassword = "bench-admin-1";
const char* const kPath = "/api/quality/duplicates";

struct Timed {
  std::string body;
  double ms = 0;
  int status = 0;
};

Timed get(httplib::Client& cli, const std::string& token) {
  Timed t;
  auto t0 = clk::now();
  auto r = cli.Get(kPath, {{"Authorization", "Bearer " + token}});
  t.ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
  if (r) {
    t.status = r->status;
    t.body = std::move(r->body);
  }
  return t;
}

void run(const api::Config& cfg, const char* backend, long long residents, int clients, int each) {
  bench::ServerProcess server(cfg);
  const std::string token = bench::admin_token(server.port(), kPassword);
  httplib::Client one("127.0.0.1", server.port());
  one.set_read_timeout(600);
  std::printf("== %s, %lld residents: load average %s\n", backend, residents, bench::load_average().c_str());
  const long start = server.rss_kb();
  server.reset_peak();
  const Timed first = get(one, token);
  std::vector<double> single;
  for (int i = 0; i < 2; ++i) single.push_back(get(one, token).ms);
  single.push_back(first.ms);
  std::printf("one client: p50 %.0f ms (%zu KB reply, status %d); server RSS at start %.1f MB, peak %.1f MB\n",
              bench::percentile(single, 0.5), first.body.size() / 1024, first.status, start / 1024.0,
              server.peak_kb() / 1024.0);

  const long before = server.rss_kb();
  server.reset_peak();
  std::vector<double> ms;
  std::mutex mu;
  std::atomic<int> differ{0};
  auto t0 = clk::now();
  {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&] {
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_read_timeout(600);
        for (int k = 0; k < each; ++k) {
          Timed t = get(cli, token);
          if (t.status != 200 || t.body != first.body) ++differ;
          std::lock_guard lk(mu);
          ms.push_back(t.ms);
        }
      });
    for (auto& t : threads) t.join();
  }
  const double all_s = std::chrono::duration<double>(clk::now() - t0).count();
  std::printf("%d clients x %d: p50 %.0f ms, p90 %.0f ms, max %.0f ms, %.1f requests/s; %d replies unlike the first; "
              "server RSS before %.1f MB, peak %.1f MB; load average %s\n",
              clients, each, bench::percentile(ms, 0.5), bench::percentile(ms, 0.9), bench::percentile(ms, 1.0),
              static_cast<double>(ms.size()) / all_s, differ.load(), before / 1024.0, server.peak_kb() / 1024.0,
              bench::load_average().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const bench::VillageArgs args = bench::parse_village_args(argc, argv, {200000}, {{"clients", 8}, {"each", 3}});
  const int clients = static_cast<int>(args.options.at("clients")), each = static_cast<int>(args.options.at("each"));
  for (long long n : args.sizes)
    for (const auto& [b, name] : bench::chosen_backends(args)) {
      auto village = bench::new_village_database(b, name, n, kPassword);
      {
        auto c = village.database->connect();
        bench::add_twins(*c);
      }
      run(village.database->config, name, n, clients, each);
    }
  return 0;
}
