// The feature modules in their registration order.
#include "api/core/server.hpp"
#include "api/modules/admin/admin.hpp"
#include "api/modules/grids/grids.hpp"
#include "api/modules/groups.hpp"
#include "api/modules/party.hpp"
#include "api/modules/rosters/rosters.hpp"
#include "api/modules/workbench/workbench.hpp"

namespace velso::api {

void load_stored_signing_key(http::App&, Services&);

const std::vector<Module>& feature_modules() {
  static const std::vector<Module> modules = {
      {"batch3", grids::register_routes},
      {"load_signing_key", load_stored_signing_key},
      {"batch4", admin::register_routes},
      {"batch6", workbench::register_routes},
      {"batch9", groups::register_routes},
      {"batch16", party::register_routes},
      {"batch18", rosters::register_routes},
  };
  return modules;
}

}  // namespace velso::api
