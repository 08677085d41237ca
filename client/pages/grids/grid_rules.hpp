// The grid and dispute pages' rules without widgets: the cells of their
// tables, the dispute query, and the request bodies of their dialogs with
// the checks that stop a save.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "client/core/api.hpp"
#include "client/core/json.hpp"
#include "client/forms/form_rules.hpp"

namespace velso::client::grids {

// What a dialog's entries hold (by field key, as typed).
using Entries = std::map<std::string, std::string>;

// The staff of a grid as one text: display name (else user name), "*" after
// a leader, joined by "、".
std::string staff_text(const json& staff);

// name, buildings, households, visit rate (one decimal), visits this month,
// open disputes (the numbers 0 when absent), staff.
std::vector<std::string> grid_row_cells(const json& grid);
// id, household_no, head_name, building, unit, room_no, house_address.
std::vector<std::string> grid_household_cells(const json& household);
// id, occur_date, category, status, title, head_name, grid_name,
// handler_name, result (absent or null: empty).
std::vector<std::string> dispute_row_cells(const json& dispute);

// The dispute list's query: q trimmed, page 1 of 100, the status and the
// category unless "全部…" is chosen, mine for users who are not administrators.
Params dispute_query(const std::string& q, const std::string& status, const std::string& category, bool is_admin);

// The status choice of the open disputes, the statuses the server counts as
// open (its counters of "未办结" count these).
inline constexpr const char* OPEN_CHOICE = "未办结";
inline const std::vector<std::string> OPEN_STATUSES = {"待处理", "处理中"};
// The queries of a status choice: one, or one per open status for OPEN_CHOICE.
std::vector<Params> dispute_queries(const std::string& q, const std::string& status, const std::string& category,
                                    bool is_admin);
// The replies of those queries as one list reply: the items by descending
// id, at most 100 (the page of one query); total the sum of the totals.
json merge_dispute_replies(const std::vector<json>& replies);

// POST /api/grids: name, code, buildings, remark trimmed; a blank name stops it.
forms::BodyResult grid_body(const Entries& e);
// POST /api/grids/{gid}/staff: a whole user id, leader exactly for "1".
forms::BodyResult grid_staff_body(const Entries& e);
// POST /api/disputes: title required; ids whole numbers or null when blank;
// blank category and status their defaults; a blank date null.
forms::BodyResult dispute_new_body(const Entries& e);
// PUT /api/disputes/{did}: the record's household, resident, grid and
// occurrence date unchanged, the entries trimmed, a blank status the
// record's, and a close date of today when "已办结" is given without one.
// The contact fields are not shown, so they are not sent and stay stored.
json dispute_edit_body(const Entries& e, const json& record, const std::string& today);
// Why a dispute's status is refused: a word other than the page's three
// (待处理, 处理中, 已办结) would count as neither open nor closed anywhere.
// Empty when it is one of them (or empty: the default applies).
std::string dispute_status_error(const std::string& status);

}  // namespace velso::client::grids
