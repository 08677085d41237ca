// Test main for the client's Qt tests: offscreen platform, a private runtime
// folder, and private settings, data and config folders, so that no test
// touches the user's own files.
#pragma once
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QTest>

namespace velso::testing {

inline std::string make_private_dir(const char* tag) {
  std::string tmpl = std::string("/tmp/velso-") + tag + ".XXXXXX";
  char* dir = mkdtemp(tmpl.data());
  return dir ? std::string(dir) : std::string("/tmp");
}

inline void prepare_client_env() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("XDG_RUNTIME_DIR", make_private_dir("xdg").c_str(), 1);
  std::string home = make_private_dir("home");
  setenv("HOME", home.c_str(), 1);
  setenv("APPDATA", (home + "/roaming").c_str(), 1);
  setenv("LOCALAPPDATA", (home + "/local").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  unsetenv("VELSO_WIN7");
}

}  // namespace velso::testing

#define VELSO_QTEST_MAIN(TestClass)               \
  int main(int argc, char** argv) {               \
    ::velso::testing::prepare_client_env();       \
    QApplication app(argc, argv);                 \
    TestClass tc;                                 \
    return QTest::qExec(&tc, argc, argv);         \
  }
