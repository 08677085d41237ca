// The database going away between two requests, as an office's night or a
// restart of its data host does: a server on MariaDB with a small village
// and its pool of sessions warmed by several clients; then, round after
// round, the MariaDB server restarted (at once, and after the sessions lay
// idle for longer than their check-up time) or the server's sessions
// killed, and each client's next requests (reads and a write) counted by
// status. Target: no 500.
//   bench_db_restart --mariadb DIR [--rounds N] [--clients C] [--idle S] [RESIDENTS]
// DIR is the private server's folder of scripts/mariadb.sh (its run/mariadb.pid);
// the server is started again with the command line it was started with
// (test::restart_mariadb).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/core/server.hpp"
#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "tests/support/private_mariadb.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kPassword = "bench-admin-1";

struct Tally {
  std::mutex mu;
  std::map<int, long long> by_status;
  std::vector<double> first_ms;  // each client's first request after the event
  void add(int status) {
    std::lock_guard lk(mu);
    ++by_status[status];
  }
};

// Each client's requests of one round: three reads and a household created.
void round_of(int port, const std::string& token, int clients, int round, Tally& t) {
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      test::Client c(port);
      const auto start = Clock::now();
      bool first = true;
      auto note = [&](const test::Reply& r) {
        if (first) {
          std::lock_guard lk(t.mu);
          t.first_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          first = false;
        }
        t.add(r.status);
        if (r.status == 500) std::fprintf(stderr, "500: %s\n", r.raw.c_str());
      };
      note(c.get("/api/residents?page_size=50", token));
      note(c.get("/api/households?page_size=50", token));
      note(c.post("/api/households",
                  {{"household_no", "R" + std::to_string(round) + "-" + std::to_string(i)}, {"head_name", "重启户"}},
                  token));
      note(c.get("/api/stats", token));
    });
  for (auto& th : threads) th.join();
}

void print_tally(const char* label, int rounds, Tally& t) {
  long long total = 0;
  for (const auto& [status, n] : t.by_status) total += n;
  auto of = [&](int s) { return t.by_status.count(s) ? t.by_status[s] : 0; };
  std::printf("%-34s rounds %2d  requests %4lld  200 %4lld  500 %3lld  503 %3lld  other %3lld  "
              "first request after: p50 %.1f ms, max %.1f ms\n",
              label, rounds, total, of(200), of(500), of(503), total - of(200) - of(500) - of(503),
              bench::percentile(t.first_ms, 0.5), t.first_ms.empty() ? 0.0 : *std::max_element(t.first_ms.begin(), t.first_ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  std::string dir;
  int rounds = 5, clients = 8;
  double idle = 6;
  long long residents = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mariadb" && i + 1 < argc) dir = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
    else if (a == "--idle" && i + 1 < argc) idle = std::atof(argv[++i]);
    else residents = std::atoll(a.c_str());
  }
  if (!test::mysql_available() || dir.empty()) {
    std::printf("skipped: needs VELSO_TEST_MYSQL_* and --mariadb DIR\n");
    return 0;
  }
  bench::VillageDatabase v = bench::new_village_database(test::Backend::mysql, "mariadb", residents, kPassword);
  api::Server server(v.database->config);
  if (!server.bind("127.0.0.1", 0)) return 1;
  server.start_background();
  const std::string token = bench::admin_token(server.port(), kPassword);
  std::printf("load average %s; %d clients, %d rounds each\n", bench::load_average().c_str(), clients, rounds);
  int round = 0;
  {
    Tally warm;
    round_of(server.port(), token, clients, round++, warm);
    print_tally("warm-up", 1, warm);
  }
  db::MysqlSettings probe = v.database->config.mysql;
  struct Phase {
    const char* label;
    bool restart;
    double idle_s;
  } phases[] = {{"restart, next requests at once", true, 0},
                {"restart, sessions idle past check", true, idle},
                {"server's sessions killed", false, 0}};
  for (const Phase& p : phases) {
    Tally t;
    for (int r = 0; r < rounds; ++r) {
      if (p.restart) {
        if (!test::restart_mariadb(dir, probe)) {
          std::fprintf(stderr, "MariaDB did not come back\n");
          return 1;
        }
      } else {
        auto admin = db::connect_mysql(probe);
        for (const auto& row : admin->query("SELECT ID AS id FROM information_schema.PROCESSLIST WHERE DB = %s AND "
                                            "ID <> CONNECTION_ID()",
                                            {probe.database}))
          admin->try_exec("KILL " + std::to_string(row["id"].get<long long>()));
        admin->commit();
      }
      if (p.idle_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(p.idle_s));
      round_of(server.port(), token, clients, round++, t);
    }
    print_tally(p.label, rounds, t);
  }
  std::printf("load average %s\n", bench::load_average().c_str());
  server.stop();
  return 0;
}
