// The one executable of the client's Qt Test suites: the first argument names
// the suite to run, the rest go to Qt Test.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "tests/client/qt_env.hpp"

namespace velso::testing {

namespace {
std::map<std::string, QtSuiteMain>& suites() {
  static std::map<std::string, QtSuiteMain> all;
  return all;
}
}  // namespace

bool register_qt_suite(const char* name, QtSuiteMain run) {
  return suites().emplace(name, run).second;
}

}  // namespace velso::testing

int main(int argc, char** argv) {
  auto& all = velso::testing::suites();
  auto it = argc > 1 ? all.find(argv[1]) : all.end();
  if (it == all.end()) {
    std::fprintf(stderr, "usage: %s SUITE [Qt Test options]\nsuites:\n", argv[0]);
    for (const auto& [name, run] : all) std::fprintf(stderr, "  %s\n", name.c_str());
    return 2;
  }
  argv[1] = argv[0];
  return it->second(argc - 1, argv + 1);
}
