// GET /api/workbench, /api/todos and /api/dashboard on a synthetic village
// of 20,000 and 100,000 residents with grids, disputes and visit follow-ups,
// on SQLite and (when VELSO_TEST_MYSQL_* points at a server) on MariaDB.
// One keep-alive connection per case, so the figures are single-request latencies.
//   bench_office [RESIDENTS ...] [--seconds S]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

const char* const kPassword = "bench-admin-1";

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const bench::VillageArgs args = bench::parse_village_args(argc, argv);
  const double seconds = args.seconds;

  for (long long n : args.sizes) {
    for (auto [b, backend] : bench::backends()) {
      auto database = test::make_database(b, kPassword);
      bench::VillageStats st;
      {
        auto c = database->connect();
        st = bench::fill_village(*c, {n});
      }
      std::printf("\n== %s, %lld residents (%lld households, %lld visits, %lld disputes, %lld grids)\n", backend,
                  st.residents, st.households, st.visits, st.disputes, st.grids);
      api::Server server(database->config);
      if (!server.bind("127.0.0.1", 0)) {
        std::fprintf(stderr, "cannot bind\n");
        return 1;
      }
      server.start_background();
      std::string token = bench::admin_token(server.port(), kPassword);
      for (const char* path : {"/api/workbench", "/api/todos", "/api/dashboard"}) {
        std::string check = bench::probe(server.port(), path, token);
        bench::run_load(server.port(), path, token, 1, std::min(0.3, seconds));  // warm-up
        auto r = bench::run_load(server.port(), path, token, 1, seconds);
        bench::print_result(std::string(path) + " [" + check + "]", r);
      }
      server.stop();
    }
  }
  return 0;
}
