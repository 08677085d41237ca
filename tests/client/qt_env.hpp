// The client's Qt Test suites: offscreen platform, a private runtime folder,
// and private settings, data and config folders, so that no test touches the
// user's own files. All suites live in one executable (qt_main.cpp), which
// runs the one named by its first argument.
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

// A suite's entry: the arguments are Qt Test's own (the suite name removed).
using QtSuiteMain = int (*)(int argc, char** argv);
bool register_qt_suite(const char* name, QtSuiteMain run);

}  // namespace velso::testing

// VELSO_QT_SUITE is the suite's name, set for each source by the build.
#define VELSO_QTEST_SUITE(run_function) \
  static const bool velso_qt_suite_registered = ::velso::testing::register_qt_suite(VELSO_QT_SUITE, &run_function);

#define VELSO_QTEST_MAIN(TestClass)                             \
  static int velso_qt_suite_main(int argc, char** argv) {       \
    ::velso::testing::prepare_client_env();                     \
    QApplication app(argc, argv);                               \
    TestClass tc;                                               \
    return QTest::qExec(&tc, argc, argv);                       \
  }                                                             \
  VELSO_QTEST_SUITE(velso_qt_suite_main)

#define VELSO_QTEST_APPLESS_MAIN(TestClass)                     \
  static int velso_qt_suite_main(int argc, char** argv) {       \
    TestClass tc;                                               \
    return QTest::qExec(&tc, argc, argv);                       \
  }                                                             \
  VELSO_QTEST_SUITE(velso_qt_suite_main)
