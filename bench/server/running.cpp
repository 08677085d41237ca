// A benchmark's server (see running.hpp).
#include "bench/server/running.hpp"

#include <stdexcept>

#include "bench/server/load.hpp"

namespace velso::bench {

std::unique_ptr<Running> start_server(test::Backend b, const std::string& admin_password,
                                      const std::function<void(db::Connection&)>& fill) {
  auto r = std::make_unique<Running>();
  r->database = test::make_database(b, admin_password);
  // The filling connection lives only in this block, so it is gone before the server starts.
  if (fill) {
    auto c = r->database->connect();
    fill(*c);
  }
  r->server = std::make_unique<api::Server>(r->database->config);
  // Port 0 lets the system choose; port() is asked for the number only after this.
  if (!r->server->bind("127.0.0.1", 0)) throw std::runtime_error("cannot bind");
  r->server->start_background();
  // The login is an HTTP request, so the server must already be running.
  r->token = admin_token(r->server->port(), admin_password);
  if (r->token.empty()) throw std::runtime_error("login failed");
  return r;
}

}  // namespace velso::bench
