// The registry API server: loads its configuration, declares the core
// routes, registers the feature modules in their order and serves HTTP.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/core/services.hpp"
#include "api/http/app.hpp"

namespace velso::api {

class Server {
 public:
  // Loads as the frame does: mode and settings from cfg, routes, modules.
  // Throws when a module fails to register.
  explicit Server(Config cfg);
  ~Server();

  http::App& app() { return app_; }
  Services& services() { return *services_; }

  bool bind(const std::string& host, int port);  // port 0: any free port
  int port() const { return app_.bound_port(); }
  void serve();                 // blocks until stop()
  void start_background();      // serve() on a thread of its own
  void stop();                  // stops and joins the background thread

 private:
  std::unique_ptr<Services> services_;
  http::App app_;
  std::thread thread_;
};

// Runs f once when the server starts serving, after every module has
// registered (a module's start-up work); failures are the hook's own.
void add_startup_hook(http::App& app, std::function<void()> f);

// A feature module: declares its routes on the application.
struct Module {
  const char* name;
  std::function<void(http::App&, Services&)> register_routes;
};
// The feature modules in their registration order (api/modules.cpp).
const std::vector<Module>& feature_modules();
// The core route groups in declaration order (api/core_routes.cpp).
const std::vector<Module>& core_route_groups();

}  // namespace velso::api
