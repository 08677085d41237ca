// The user-column step: widens an older users table and runs the one-time
// clerk step (every administrator becomes a reimbursement clerk once).
#pragma once
#include "api/db/db.hpp"

namespace velso::api {

void ensure_user_columns(db::Connection& c);

}  // namespace velso::api
