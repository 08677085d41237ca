/*
 * Declares the administration routes: the profile group first, then security.
 */
#include "api/modules/admin/admin.hpp"

namespace velso::api::admin {

void register_routes(http::App& app, Services& s) {
  declare_profile_routes(app, s);
  declare_security_routes(app, s);
}

}  // namespace velso::api::admin
