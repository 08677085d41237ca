// The office shells' rules without widgets: the cells of an operation-log
// row and of an account row, and the quarter of a month.
#pragma once
#include <string>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client::shells {

// created_at, the operator (display name, else user name), action,
// target type, target id (empty when missing or 0), detail.
std::vector<std::string> log_row_cells(const json& item);

// id, user name, display name, role label, cadre ("—" when none), clerk
// "是"/"否", second password "已设"/"未设", status "启用"/"停用", created_at.
std::vector<std::string> user_row_cells(const json& item);

// The quarter (1 to 4) of a month (1 to 12).
int quarter_of_month(int month);

}  // namespace velso::client::shells
