// The accounts page's handlers (new account, cadre binding, clerk flag,
// enable/disable, password reset) and the second-password gate of the
// ledger and reimbursement pages with the first-time second password.
#pragma once
#include <functional>
#include <vector>

#include <QString>

#include "client/core/json.hpp"
#include "client/pages/users/users_rules.hpp"

class QDialog;
class QWidget;

namespace velso::client {
class MainPage;
struct MainPageOps;
}  // namespace velso::client

namespace velso::client::users_admin {

void install_users_admin(MainPageOps& ops);

std::vector<CadreChoice> _fetch_cadre_choices(MainPage& m, bool include_unbound_only = false);
// The selected account's cached row (only the id when not cached), null when none is selected.
json _selected_user(MainPage& m);

void add_user_dialog(MainPage& m);
void edit_user_cadre_bind(MainPage& m);
void edit_user_portal_finance(MainPage& m);
void toggle_user_status(MainPage& m);
void reset_user_password(MainPage& m);

bool _ensure_portal_unlocked(MainPage& m);
bool _set_own_portal_pin(MainPage& m, bool first);

// Blocks in a nested event loop until the dialog is closed.
void wait_closed(QDialog* dialog);

}  // namespace velso::client::users_admin
