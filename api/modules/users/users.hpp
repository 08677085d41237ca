// User accounts and the operation log: GET /api/op_logs and the account
// routes under /api/users (administrators only), with the binding of an
// account to a member of the team rosters.
#pragma once
#include "api/core/services.hpp"

namespace velso::api::users {

void declare_op_log_routes(http::App& app, Services& s);
void declare_account_routes(http::App& app, Services& s);

// Both of the above.
void declare_routes(http::App& app, Services& s);

}  // namespace velso::api::users
