#include "api/core/server.hpp"

#include <chrono>
#include <functional>
#include <vector>

#include "util/text.hpp"
#include "api/yibao/yibao.hpp"

namespace velso::api {

Server::Server(Config cfg) : services_(std::make_unique<Services>(std::move(cfg))) {
  // SQLite stamps local time and moves updated_at, as a MySQL session does.
  if (services_->is_sqlite())
    add_startup_hook(app_, [&s = *services_] { s.tx([](Connection& c) { db::keep_local_stamps(c); }); });
  for (const auto& g : core_route_groups()) g.register_routes(app_, *services_);
  // A module that fails to register stops the server from loading.
  for (const auto& m : feature_modules()) m.register_routes(app_, *services_);
  try {
    yibao::load_replacement_store(yibao::replacement_store_folders());
  } catch (...) {
  }
}

namespace {

using StartupHooks = std::vector<std::function<void()>>;
constexpr const char* kStartupHooks = "startup_hooks";

// Runs the hooks of the application once and forgets them.
void run_startup_hooks(http::App& app) {
  auto it = app.state.find(kStartupHooks);
  if (it == app.state.end()) return;
  auto hooks = std::static_pointer_cast<StartupHooks>(it->second);
  app.state.erase(it);
  for (auto& h : *hooks) {
    try {
      h();
    } catch (...) {
    }
  }
}

}  // namespace

void add_startup_hook(http::App& app, std::function<void()> f) {
  auto& slot = app.state[kStartupHooks];
  if (!slot) slot = std::make_shared<StartupHooks>();
  std::static_pointer_cast<StartupHooks>(slot)->push_back(std::move(f));
}

Server::~Server() { stop(); }

bool Server::bind(const std::string& host, int port) { return app_.bind(host, port); }

void Server::serve() {
  run_startup_hooks(app_);
  app_.serve();
}

void Server::start_background() {
  run_startup_hooks(app_);
  thread_ = std::thread([this] { app_.serve(); });
  // Wait until the listener runs, so that stop() never races the start.
  for (int i = 0; i < 500 && !app_.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void Server::stop() {
  app_.stop();
  if (thread_.joinable()) thread_.join();
}

// Loads the signing key stored in the settings; placed in the module order
// just before the administration module. Without a stored or a configured
// key, the random key made at start is stored (unless another server
// sharing the database stored one first), so that tokens outlive a restart.
void load_stored_signing_key(http::App&, Services& s) {
  auto stored = [&s] {
    json v = s.tx([](Connection& c) { return c.scalar("SELECT v FROM app_settings WHERE k=%s", {"jwt_secret"}); });
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  try {
    std::string was = stored();
    if (text::strip(was).empty() && s.config().jwt_secret.empty()) {
      const std::string made = s.get_secret();
      s.tx([&](Connection& c) {
        if (c.exec("INSERT IGNORE INTO app_settings (k, v) VALUES (%s, %s)", {"jwt_secret", made}).rowcount == 0)
          c.exec("UPDATE app_settings SET v=%s WHERE k=%s AND (v IS NULL OR v=%s)", {made, "jwt_secret", was});
      });
      was = stored();
    }
    std::string key = text::strip(was);
    if (!key.empty()) s.set_secret(key);
  } catch (...) {
  }
}

}  // namespace velso::api
