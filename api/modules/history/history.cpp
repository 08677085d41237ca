/*
 * Wires the history module into the application. Registration first publishes write_change and
 * diff_and_log as hooks, through which other modules record changes without including this
 * module's header, and then declares each route group in table order.
 */
#include "api/modules/history/history.hpp"

#include "api/core/hooks.hpp"

namespace velso::api::history {

namespace {

using RouteGroup = void (*)(http::App&, Services&);

// The module's route groups; a new group of the module is one more entry.
const RouteGroup kRouteGroups[] = {
    declare_visits,
    declare_change_logs,
    declare_life_events,
};

}  // namespace

void register_routes(http::App& app, Services& s) {
  publish_change_hooks(
      app,
      [](db::Connection& c, std::optional<long long> uid, const std::string& entity_type, long long entity_id,
         const std::string& action, const std::string& field, const json& old_value, const json& new_value,
         const std::string& detail) {
        // The hook has no parameter for the cut length, so values recorded through it are cut at
        // the default kValueCut.
        write_change(c, uid, entity_type, entity_id, action, field, old_value, new_value, detail);
      },
      [](db::Connection& c, std::optional<long long> uid, const std::string& entity_type, long long entity_id,
         const json& old_row, const json& new_values, const std::vector<std::string>& fields,
         const std::string& action) { diff_and_log(c, uid, entity_type, entity_id, old_row, new_values, fields, action); });
  for (RouteGroup declare_group : kRouteGroups) declare_group(app, s);
}

}  // namespace velso::api::history
