// Portal tests: clerks made in the database, their unlocked sessions, calls
// that carry both tokens, and a hold on rows that makes concurrent requests
// meet at their conditional writes (MariaDB).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_server.hpp"

namespace velso::test {

inline constexpr const char* kUserPassword = "pw-123456";

struct Session {
  long long id = 0;
  std::string token;   // login token
  std::string unlock;  // unlock token, "" when not unlocked
};

class PortalTest : public ServerTest {
 protected:
  void TearDown() override;
  // A user with the clerk flag (or without) and a second password ("" for none).
  long long add_clerk(const std::string& name, const std::string& role = "staff", const std::string& pin = "1234",
                      bool flag = true);
  // add_clerk, login and unlock.
  Session unlocked(const std::string& name, const std::string& role = "staff");
  // A request with the login token and, when not empty, the unlock token.
  Reply call(const Session& who, const std::string& method, const std::string& path, const json& body = nullptr);
  Reply call(Client& client, const Session& who, const std::string& method, const std::string& path,
             const json& body = nullptr);
  void sql(const std::string& statement, const db::Args& args = {});
  std::vector<db::Row> rows(const std::string& statement, const db::Args& args = {});
  // The statuses of requests sent side by side, one client each.
  std::vector<Reply> side_by_side(const std::vector<std::function<Reply(Client&)>>& requests);
  // MariaDB: holds the rows that `lock_sql` locks, sends the requests side by
  // side, waits until each of them runs a statement matching the regular
  // expression `blocked` (waiting on the lock), then lets them go.
  std::vector<Reply> meet_at_lock(const std::string& lock_sql, const std::string& blocked,
                                  const std::vector<std::function<Reply(Client&)>>& requests);
};

}  // namespace velso::test
