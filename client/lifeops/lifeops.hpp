// Household flags and land area, the death of one resident and its
// revocation, single and batch moves, batch deaths and the soft delete of
// list rows. They install themselves on the main page's hooks.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "client/core/json.hpp"

class QWidget;

namespace velso::client {

class MainPage;
struct MainPageOps;

namespace lifeops {

// The tag of the installed edit_household_flags_selected.
inline constexpr const char* FLAGS_SELECTED_TAG = "lifeops";

void install_lifeops(MainPageOps& ops);

void edit_household_flags_selected(MainPage& m);
void edit_household_flags_dialog(MainPage& m, long long hid, const json& household, bool refresh);
void edit_household_land_selected(MainPage& m);
void edit_household_land_dialog(MainPage& m, long long hid, const json& household, bool refresh);

void decease_selected_resident(MainPage& m);
void decease_resident_dialog(MainPage& m, long long rid, const std::string& name, std::optional<long long> refresh_hid);
void revive_resident_dialog(MainPage& m, long long rid, std::optional<long long> refresh_hid, QWidget* win);
void move_resident_dialog(MainPage& m);

// Ids of the selected resident rows, gap rows left out (none before the
// resident list is built).
std::vector<long long> _selected_resident_ids(MainPage& m);
void batch_move_selected(MainPage& m);
void batch_decease_selected(MainPage& m);
void soft_delete_selected(MainPage& m, const std::string& kind);

}  // namespace lifeops
}  // namespace velso::client
