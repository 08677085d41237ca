// Route groups of the grids module, declared in registration order.
#pragma once
#include "api/core/services.hpp"

namespace velso::api::grids {

void declare_dashboard(http::App& app, Services& s);
void declare_grid_routes(http::App& app, Services& s);
void declare_dispute_routes(http::App& app, Services& s);

// The first day of the current month, 'YYYY-MM-DD'.
std::string current_month_start();

}  // namespace velso::api::grids
