// Household flags, batch moves and batch deaths of residents, and the older
// change of head that only swaps the head labels; routes of the workbench
// module (batch6), registered right after its notices and to-dos.
#pragma once
#include "api/core/services.hpp"

namespace velso::api::batches {

// PUT /api/households/{hid}/flags and POST /api/households/{hid}/change-head.
void declare_household_routes(http::App& app, Services& s);
// POST /api/residents/batch-move and /api/residents/batch-decease.
void declare_batch_routes(http::App& app, Services& s);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::batches
