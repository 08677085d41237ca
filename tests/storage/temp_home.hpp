// A private home for one test: LOCALAPPDATA (the data folder) and the
// user's configuration folder (the protection key) under a new temporary folder.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/db_crypto.hpp"

namespace velso::test {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velso-storage-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    unsetenv("APPDATA");
    unsetenv("VELSO_SQLITE_PATH");
    unsetenv("VELSO_DEFAULT_DB_HOST");
    unsetenv("VELSO_DEFAULT_DB_PASSWORD");
    storage::testing::reset_process_state();
  }
  void TearDown() override {
    storage::testing::reset_process_state();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path data() const { return root / "local" / "岚禾系统" / "data"; }

  std::filesystem::path root;
};

}  // namespace velso::test
