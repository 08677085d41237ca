// The core route groups in their declaration order.
#include "api/core/server.hpp"
#include "api/export/export.hpp"
#include "api/modules/users/users.hpp"
#include "api/routes/routes.hpp"

namespace velso::api {

const std::vector<Module>& core_route_groups() {
  // Built on the first call, with initialisation that C++ makes thread-safe; later calls return a
  // reference to the same vector, so callers may keep it. Each entry pairs a group's name with the
  // function that declares its routes.
  static const std::vector<Module> groups = {
      {"health", routes::declare_health},
      {"auth", routes::declare_auth},
      {"stats", routes::declare_stats},
      {"houses", routes::declare_houses},
      {"households", routes::declare_households},
      {"residents", routes::declare_residents},
      {"special", routes::declare_special},
      {"checks", routes::declare_checks},
      {"export", sheets::declare_routes},
      {"users", users::declare_routes},
      {"releases", routes::declare_releases},
  };
  return groups;
}

}  // namespace velso::api
