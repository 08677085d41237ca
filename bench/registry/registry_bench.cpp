// Resident list, household list and household dossier on a synthetic village
// of 20,000 and 100,000 residents, on SQLite and (when VELSO_TEST_MYSQL_*
// points at a server) on MariaDB. One keep-alive connection per case, so the
// figures are single-request latencies.
//   bench_registry [RESIDENTS ...] [--seconds S]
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
      // The database is declared before the server and so outlives it within each pass; the server
      // works on its config until stop().
      auto [database, st] = bench::new_village_database(b, backend, n, kPassword);

      api::Server server(database->config);
      // Port 0 lets the system choose a free port, so server.port() is of use only after bind.
      if (!server.bind("127.0.0.1", 0)) {
        std::fprintf(stderr, "cannot bind\n");
        return 1;
      }
      server.start_background();
      std::string token = bench::admin_token(server.port(), kPassword);
      // Aims at 97% of the way through the list in pages of 200: 20,000 residents give 19,400 /
      // 200, page 97. This measures the cost of a large offset while the page is still full.
      long long last_page = (st.residents * 97 / 100) / 200;
      // largest_household is the id of a household, not its size, so it can go straight into the
      // path.
      const std::string dossier = "/api/households/" + std::to_string(st.largest_household) + "/dossier";
      // The encoded q values are the 王 of their labels. The cases set a name search against
      // digits, a single letter, an age range and plain paging, so a slow kind of filter stands
      // out.
      const std::vector<std::pair<std::string, std::string>> cases = {
          {"residents page 1", "/api/residents?page_size=200"},
          {"residents q=王", "/api/residents?page_size=200&q=%E7%8E%8B"},
          {"residents q=digits", "/api/residents?page_size=200&q=1350"},
          {"residents q=x (letter)", "/api/residents?page_size=200&q=x"},
          {"households q=王", "/api/households?page_size=200&q=%E7%8E%8B"},
          {"residents age 60-80", "/api/residents?page_size=200&age_min=60&age_max=80"},
          {"residents deep page", "/api/residents?page_size=200&page=" + std::to_string(last_page)},
          {"households page 1", "/api/households?page_size=200"},
          {"dossier (8 members)", dossier},
          {"dossier lite", dossier + "?lite=true"},
          {"stats", "/api/stats"},
      };
      for (const auto& [label, path] : cases) {
        // The probe runs once before the timing and its result is printed in the label, which
        // shows what reply the figures belong to. The warm-up after it lasts 0.3 seconds, or less
        // if --seconds is shorter.
        std::string check = bench::probe(server.port(), path, token);
        bench::run_load(server.port(), path, token, 1, std::min(0.3, seconds));  // warm-up
        auto r = bench::run_load(server.port(), path, token, 1, seconds);
        bench::print_result(label + " [" + check + "]", r);
      }
      // Stopped while the database still exists, as the next pass builds a new pair.
      server.stop();
    }
  }
  return 0;
}
