// GET /api/me with 8 concurrent keep-alive connections, on SQLite and (when
// VELSO_TEST_MYSQL_* points at a server) on MariaDB.
#include <cstdio>

#include "bench/server/load.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

int main() {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  for (auto b : {test::Backend::sqlite, test::Backend::mysql}) {
    if (b == test::Backend::mysql && !test::mysql_available()) {
      std::printf("MariaDB: skipped (no VELSO_TEST_MYSQL_*)\n");
      continue;
    }
    test::TestServer srv(b);
    std::string token = srv.admin_token();
    bench::run_load(srv.port(), "/api/me", token, 8, 0.5);  // warm-up
    auto r = bench::run_load(srv.port(), "/api/me", token, 8, 3.0);
    bench::print_result(std::string("GET /api/me x8 ") + (b == test::Backend::sqlite ? "SQLite" : "MariaDB"), r);
  }
  return 0;
}
