// A benchmark's server: a new database (filled by the caller), the real
// server on a free loopback port and the administrator's token.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "api/core/server.hpp"
#include "tests/support/test_server.hpp"

namespace velso::bench {

struct Running {
  std::unique_ptr<test::TestDatabase> database;
  std::unique_ptr<api::Server> server;
  std::string token;
};

// Prepares the database with fill (skipped when empty), then starts the
// server and logs in; throws when it cannot bind or log in.
std::unique_ptr<Running> start_server(test::Backend b, const std::string& admin_password,
                                      const std::function<void(db::Connection&)>& fill);

}  // namespace velso::bench
