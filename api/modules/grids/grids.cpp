/*
 * Declares the dashboard, grid and dispute routes in that order, and derives the month start by
 * setting today's day to 1.
 */
#include "api/modules/grids/grids.hpp"

#include "api/modules/grids/grids_internal.hpp"
#include "util/clock.hpp"

namespace velso::api::grids {

std::string current_month_start() {
  Date t = clock::today();
  return Date{t.year, t.month, 1}.iso();
}

void register_routes(http::App& app, Services& s) {
  declare_dashboard(app, s);
  declare_grid_routes(app, s);
  declare_dispute_routes(app, s);
}

}  // namespace velso::api::grids
