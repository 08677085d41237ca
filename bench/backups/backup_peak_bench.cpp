// Backup creation (POST /api/backups) against the standalone server run as
// a process of its own, on the synthetic village: each backup's time and the
// peak resident memory it adds to the server (the first backup of a fresh
// server first). On SQLite and (when VELSO_TEST_MYSQL_* points at a server)
// on MariaDB.
//   bench_backup_peak [RESIDENTS ...] [--runs N] [--backend sqlite|mysql]
// 100,000 residents, 3 backups by default. VELSO_BENCH_SERVER names another
// build's server.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

const char* const kPassword = "bench-admin-1";

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const bench::VillageArgs args = bench::parse_village_args(argc, argv, {100000}, {{"runs", 3}});
  const long long runs = args.options.at("runs");
  for (long long n : args.sizes)
    for (const auto& [b, name] : bench::chosen_backends(args)) {
      auto village = bench::new_village_database(b, name, n, kPassword);
      bench::ServerProcess server(village.database->config);
      const std::string token = bench::admin_token(server.port(), kPassword);
      httplib::Client cli("127.0.0.1", server.port());
      cli.set_read_timeout(600);
      std::printf("load average %s\n", bench::load_average().c_str());
      for (long long i = 0; i < runs; ++i) {
        const long before = server.rss_kb();
        server.reset_peak();
        auto t0 = std::chrono::steady_clock::now();
        auto r = cli.Post("/api/backups", {{"Authorization", "Bearer " + token}},
                          nlohmann::json{{"password", "bench-backup-1"}}.dump(), "application/json");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!r || r->status != 200) {
          std::fprintf(stderr, "backup failed: %s\n", r ? r->body.substr(0, 300).c_str() : "no reply");
          return 1;
        }
        const auto made = nlohmann::json::parse(r->body);
        std::printf("backup %lld on %s, %lld residents: %.0f ms, %.1f MiB file; server RSS before %.1f MB, "
                    "peak %.1f MB (growth %.1f MB)\n",
                    i + 1, name, n, ms, made["size"].get<double>() / 1048576.0, before / 1024.0,
                    server.peak_kb() / 1024.0, (server.peak_kb() - before) / 1024.0);
        std::fflush(stdout);
      }
      std::printf("load average %s\n", bench::load_average().c_str());
    }
  return 0;
}
