// The team-roster pages' rules, free of widgets: each team's title, roles
// and default role, the table's columns, the state label, the grid choices
// and the request bodies of add, edit and the on/off-duty switch.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/forms/form_rules.hpp"
#include "client/pages/record_table.hpp"

namespace velso::client::rosters {

inline constexpr const char* NO_GRID = "（不挂网格）";

std::string team_title(const std::string& team_type);
std::vector<std::string> team_role_options(const std::string& team_type);
std::string team_default_role(const std::string& team_type);

// The table's columns of a list definition's keys.
std::vector<TableColumn> roster_columns(const std::vector<std::string>& keys);
// A cell's text: the reply's state label, else 在任/卸任 by is_current.
std::string roster_cell(const json& item, const std::string& key);
bool is_current(const json& item);

// ("（不挂网格）", none), then one per grid with an id of GET /api/grids.
std::vector<BranchChoice> grid_choices(const json& reply);
// The id of the choice of that label, none when no choice has it.
std::optional<long long> choice_id(const std::vector<BranchChoice>& choices, const std::string& label);
// The edit dialog's grid preset: the choice of the row's grid id, else the
// row's grid name (added to the choices with the row's id when missing),
// else the first choice.
std::string grid_preset(std::vector<BranchChoice>& choices, const json& row);
// The edit dialog's role preset.
std::string role_preset(const std::string& team_type, const json& row);

// Entries by key as typed: role_title, duty_desc, term_start, term_end,
// address, remark (and name, phone, gender for hand entries).
using Entries = std::map<std::string, std::string>;
json add_body(const std::string& team_type, const json& resident, const Entries& e, const json& grid_id);
json stationed_body(const Entries& e);
json edit_body(const std::string& team_type, const json& row, const Entries& e, const json& grid_id, bool hand_entered);
// The switch keeps the row's grid while the list still names it.
json toggle_body(const std::string& team_type, const json& row, bool now_current);
// A term whose 任期止 (YYYY-MM-DD) lies before today ("YYYY-MM-DD") has ended.
bool term_ended(const json& item, const std::string& today);
// A body whose term has ended is sent as not current (卸任).
void end_ended_term(json& body, const std::string& today);

// A stationed cadre entered by hand (no resident).
bool is_hand_entered(const std::string& team_type, const json& row);

}  // namespace velso::client::rosters
