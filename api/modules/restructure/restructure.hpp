// Household restructuring (module batch14): change of head with the
// relations recomputed from the family links, split and merge, each with
// a read-only preview and a write in one unit of work.
#pragma once
#include "api/core/services.hpp"

namespace velso::api::restructure {

// Route groups, declared in this order by register_routes.
void declare_change_head(http::App& app, Services& s);
void declare_split(http::App& app, Services& s);
void declare_merge(http::App& app, Services& s);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::restructure
