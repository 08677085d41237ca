// The feature modules in their registration order.
#include "api/core/server.hpp"
#include "api/modules/docs/docs.hpp"
#include "api/modules/groups.hpp"
#include "api/modules/party.hpp"

namespace velso::api {

void load_stored_signing_key(http::App&, Services&);

const std::vector<Module>& feature_modules() {
  static const std::vector<Module> modules = {
      {"load_signing_key", load_stored_signing_key},
      {"batch9", groups::register_routes},
      {"batch16", party::register_routes},
      {"batch20_docs", docs::register_routes},
  };
  return modules;
}

}  // namespace velso::api
