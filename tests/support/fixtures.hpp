// Test fixtures shared by the server suites: rows inserted from JSON, a
// frozen local clock, and a server test with one account of each role.
#pragma once
#include <optional>
#include <string>

#include "api/db/db.hpp"
#include "util/clock.hpp"
#include "tests/support/test_server.hpp"

namespace velso::test {

// Inserts the row (column -> value) on c without committing; returns its id.
inline long long insert_row(db::Connection& c, const std::string& table, const json& values) {
  std::string cols, marks;
  db::Args args;
  for (auto it = values.begin(); it != values.end(); ++it) {
    cols += (cols.empty() ? "" : ", ") + it.key();
    marks += marks.empty() ? "%s" : ",%s";
    args.push_back(it.value());
  }
  return c.exec("INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", args).lastrowid;
}

// A server test with the administrator, a staff and a viewer account logged
// in; with a time given, the clock is frozen there before anyone logs in.
class RolesTest : public ServerTest {
 protected:
  explicit RolesTest(const char* frozen_local_time = nullptr) {
    if (frozen_local_time) clock_.emplace(frozen_local_time);
  }
  void SetUp() override {
    ServerTest::SetUp();
    if (!srv) return;
    admin = srv->admin_token();
    staff_id = srv->add_user("staff1", "staff-pass", "staff");
    viewer_id = srv->add_user("viewer1", "viewer-pass", "viewer");
    staff = srv->login("staff1", "staff-pass");
    viewer = srv->login("viewer1", "viewer-pass");
  }
  // A request with a JSON body (none for null) and the token.
  Reply call(const std::string& method, const std::string& path, const json& body, const std::string& token) {
    return http().send(method, path, body.is_null() ? "" : body.dump(),
                       {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  }
  // The administrator's call, expected to answer 200; its body.
  json ok(const std::string& method, const std::string& path, const json& body = nullptr) {
    Reply r = call(method, path, body, admin);
    EXPECT_EQ(r.status, 200) << method << " " << path << " " << r.raw;
    return r.body;
  }
  // One committed row; returns its id.
  long long row(const std::string& table, const json& values) {
    auto c = srv->connect();
    long long id = insert_row(*c, table, values);
    c->commit();
    return id;
  }
  // A value read on a new connection (a kept MySQL snapshot would go stale).
  json scalar(const std::string& sql, const db::Args& args = {}) {
    auto c = srv->connect();
    return c->scalar(sql, args);
  }

  std::optional<FixedClock> clock_;
  std::string admin, staff, viewer;
  long long staff_id = 0, viewer_id = 0;
};

}  // namespace velso::test
