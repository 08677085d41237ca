// Ledger and reimbursement portal (module batch19_portal): the clerk gate
// with its second password and unlock token, the village ledger and the
// reimbursement register.
#pragma once
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::portal {

// One step of the reimbursement register, in the order of advance.
struct Status {
  const char* code;         // pending, invoiced, counted, claimed, paid
  const char* label;        // 待报账 …
  const char* date_column;  // stamped when a record enters the step
};
// The label table: the five steps in order.
const std::vector<Status>& statuses();

// The clerk flag, then a valid unlock token of this user in X-Portal-Unlock.
CurrentUser require_portal_finance(const Services& s, const Request& r);
// require_portal_finance, then no viewer.
CurrentUser require_portal_write(const Services& s, const Request& r);

// A second password is taken as typed, never trimmed (what was set is what
// unlocks); one that is not blank has at least 4 characters.
bool is_blank_pin(const std::string& pin);
// A new second password: 400 "二次密码至少4位" when blank or shorter.
void check_portal_pin(const std::string& pin);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::portal
