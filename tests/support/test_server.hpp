// Test support: a real server on a free loopback port over a fresh SQLite
// file or a fresh MariaDB database (from VELSO_TEST_MYSQL_*), and a client.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/core/server.hpp"
#include "api/db/db.hpp"

namespace velso::test {

enum class Backend { sqlite, mysql };
std::string backend_name(const ::testing::TestParamInfo<Backend>& info);
bool mysql_available();

struct Reply {
  int status = 0;
  json body;          // parsed JSON, or null
  std::string raw;    // the raw body
  std::string content_type;
  std::string header(const std::string& name) const;
  std::multimap<std::string, std::string> headers;
};

class Client {
 public:
  explicit Client(int port);
  ~Client();
  Reply get(const std::string& path, const std::string& token = "");
  Reply post(const std::string& path, const json& body, const std::string& token = "");
  Reply put(const std::string& path, const json& body, const std::string& token = "");
  Reply del(const std::string& path, const std::string& token = "");
  Reply send(const std::string& method, const std::string& path, const std::string& body,
             const std::multimap<std::string, std::string>& headers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A database prepared with the base schema and the seeded administrator.
struct TestDatabase {
  Backend backend;
  std::string dir;        // temporary folder (SQLite file lives here)
  std::string mysql_name; // database name on the private server
  api::Config config;
  ~TestDatabase();
  db::ConnPtr connect() const;
};
std::unique_ptr<TestDatabase> make_database(Backend b, const std::string& admin_password);

class TestServer {
 public:
  explicit TestServer(Backend b, const std::string& admin_password = "admin-pass-1");
  ~TestServer();
  int port() const { return server_->port(); }
  Client& client() { return *client_; }
  api::Server& server() { return *server_; }
  api::Services& services() { return server_->services(); }
  const TestDatabase& database() const { return *db_; }
  db::ConnPtr connect() const { return db_->connect(); }
  // Stops the server and starts a new one on the same database (as the
  // desktop client does at each start); the client follows it.
  void restart();
  // Logs in and returns the token (fails the test on error).
  std::string login(const std::string& user, const std::string& password);
  std::string admin_token() { return login("admin", admin_password_); }
  // One statement on a connection of its own, committed; returns the new row's id.
  long long exec(const std::string& sql, const db::Args& args = {});
  // The rows of a query on a connection of its own.
  json query(const std::string& sql, const db::Args& args = {});
  // Adds a user directly in the database; returns its id.
  long long add_user(const std::string& username, const std::string& password, const std::string& role, int status = 1);

 private:
  std::string admin_password_;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<Client> client_;
};

// Freezes the clock at a local time for the life of the object.
struct FixedClock {
  explicit FixedClock(const std::string& local_stamp);
  ~FixedClock();
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
};

// Parameterised fixture running each test on both databases.
class ServerTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<TestServer> srv;
  Client& http() { return srv->client(); }
};

#define VELSO_BOTH_BACKENDS(Suite)                                                                         \
  INSTANTIATE_TEST_SUITE_P(Db, Suite, ::testing::Values(::velso::test::Backend::sqlite,                     \
                                                        ::velso::test::Backend::mysql),                    \
                           ::velso::test::backend_name)

}  // namespace velso::test
