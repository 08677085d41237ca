// The database of a Google Benchmark case whose first argument is 0 for
// SQLite and 1 for MariaDB.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "tests/support/test_server.hpp"

namespace velso::bench {

inline test::Backend backend_of(const benchmark::State& state) {
  return state.range(0) == 0 ? test::Backend::sqlite : test::Backend::mysql;
}

// Marks a MariaDB case as skipped when no server is configured.
inline bool skip_missing_mysql(benchmark::State& state) {
  if (backend_of(state) == test::Backend::mysql && !test::mysql_available()) {
    state.SkipWithError("no MariaDB (VELSO_TEST_MYSQL_*)");
    return true;
  }
  return false;
}

}  // namespace velso::bench

// The main of a server benchmark: a low bcrypt cost unless the environment sets one.
#define VELSO_SERVER_BENCHMARK_MAIN()         \
  int main(int argc, char** argv) {           \
    setenv("VELSO_BCRYPT_COST", "4", 0);      \
    ::benchmark::Initialize(&argc, argv);     \
    ::benchmark::RunSpecifiedBenchmarks();    \
    ::benchmark::Shutdown();                  \
    return 0;                                 \
  }
