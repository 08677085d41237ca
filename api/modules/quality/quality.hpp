// Duplicate finder, data check-up and the analytics screen (module batch8):
// three read-only routes for the duplicates, check-up and big-screen pages.
#pragma once
#include "api/core/services.hpp"

namespace velso::api::quality {

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::quality
