// A MariaDB server of a test's own (scripts/mariadb.sh), for tests that stop
// and start the database server, which the suites' shared one must not be.
#pragma once
#include <chrono>
#include <string>

#include "api/db/db.hpp"

namespace velso::test {

// Stops the MariaDB server of a scripts/mariadb.sh folder (its
// run/mariadb.pid) and, after `down_for`, starts it again with the command
// line it was started with; true once it accepts connections (within a
// minute).
bool restart_mariadb(const std::string& dir, const db::MysqlSettings& probe,
                     std::chrono::milliseconds down_for = std::chrono::milliseconds(0));

class PrivateMariadb {
 public:
  // Started in a fresh folder; ok() is false when it could not be.
  PrivateMariadb();
  ~PrivateMariadb();  // stopped, its folder removed
  PrivateMariadb(const PrivateMariadb&) = delete;
  PrivateMariadb& operator=(const PrivateMariadb&) = delete;
  bool ok() const { return ok_; }
  // The test account, on the database "mysql".
  const db::MysqlSettings& settings() const { return settings_; }
  // The environment (VELSO_TEST_MYSQL_*) that points make_database here, for
  // the life of the object returned.
  class Pointed {
   public:
    explicit Pointed(const PrivateMariadb& m);
    ~Pointed();

   private:
    std::string kept_[5];
    bool had_[5] = {};
  };
  bool restart(std::chrono::milliseconds down_for) { return restart_mariadb(dir_, settings_, down_for); }

 private:
  std::string dir_;
  std::string socket_;
  db::MysqlSettings settings_;
  bool ok_ = false;
};

}  // namespace velso::test
