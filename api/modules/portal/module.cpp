// Registration of the portal module and its label table.
#include "api/modules/portal/internal.hpp"
#include "api/modules/portal/portal.hpp"

#include <memory>

#include "api/core/server.hpp"

namespace velso::api::portal {

const std::vector<Status>& statuses() {
  static const std::vector<Status> all = {
      {"pending", "待报账", "registered_at"}, {"invoiced", "已开票", "invoiced_at"}, {"counted", "已统计", "counted_at"},
      {"claimed", "已报账", "claimed_at"},    {"paid", "已支付", "paid_at"},
  };
  return all;
}

void register_routes(http::App& app, Services& s) {
  auto state = std::make_shared<PortalState>();
  app.state["batch19_portal"] = state;  // lives as long as the routes
  register_access(app, s, *state);
  register_ledger(app, s, *state);
  register_reimburse(app, s, *state);
  // The tables are made at start: made at a first use under load, each of
  // them would wait its turn behind the other writers.
  add_startup_hook(app, [&s, state] { s.tx([&](Connection& c) { state->tables.ensure(c); }); });
}

}  // namespace velso::api::portal
