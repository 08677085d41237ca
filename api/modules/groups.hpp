// Villager groups (module batch9): the group table and a household's group.
#pragma once
#include "api/core/services.hpp"

namespace velso::api::groups {

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::groups
