// The villager-group dialogs: the group form with its leader picker, edit
// and delete from the group list, the households of a group, and putting a
// household into a group. They install themselves on the main page's hooks.
#pragma once
#include "client/core/json.hpp"

namespace velso::client {

class MainPage;
struct MainPageOps;

namespace groups {

void install_groups(MainPageOps& ops);

// A null or id-less record opens the new-group form.
void group_form(MainPage& m, const json& edit_item);
void edit_group_selected(MainPage& m);
void delete_group_selected(MainPage& m);
void open_group_households(MainPage& m);
void set_household_group_selected(MainPage& m);
void set_household_group_dialog(MainPage& m, long long hid, const json& household, bool refresh);

}  // namespace groups
}  // namespace velso::client
