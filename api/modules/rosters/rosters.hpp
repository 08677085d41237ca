// Team rosters (module batch18): the village committee, stationed cadres,
// finance group and grid workers in one table, committee_members.
#pragma once
#include <string>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::rosters {

struct TeamType {
  std::string type;                // committee, stationed, finance, grid
  std::vector<std::string> roles;  // role choices offered to the client
  std::string default_role;        // for a member whose role is sent blank
};
// TEAM_TYPES, in this order: committee, stationed, finance, grid.
const std::vector<TeamType>& team_types();
// The team type of that name, or nullptr.
const TeamType* find_team_type(const std::string& type);

// Creates committee_members in the connection's form when it is missing and
// adds the team_type, duty_desc and grid_id columns of older tables.
void ensure_committee_table(db::Connection& c);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::rosters
