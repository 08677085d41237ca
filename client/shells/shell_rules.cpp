// The office shells' rules (see shell_rules.hpp).
#include "client/shells/shell_rules.hpp"

#include <nlohmann/json.hpp>

#include "client/core/code_words.hpp"
#include "client/core/list_model.hpp"
#include "client/core/nav_menus.hpp"
#include "client/workbench/workbench_rules.hpp"

namespace velso::client::shells {

// Turns JSON records into display strings in the column order of the tables that show them, and
// maps a month to its quarter, without touching widgets or stored state.
std::vector<std::string> log_row_cells(const json& item) {
  std::string who = cell_text(item, "display_name");
  if (who.empty()) who = cell_text(item, "username");
  const std::string action = cell_text(item, "action"), target = cell_text(item, "target_type");
  return {cell_text(item, "created_at"),
          who,
          action.empty() ? action : action_word(action),
          target.empty() ? target : entity_word(target),
          cell_text(item, "target_id"),
          op_detail_word(target, cell_text(item, "detail"))};
}

std::vector<std::string> user_row_cells(const json& item) {
  const std::string role = text_at(item, "role");
  // A role missing from ROLE_CN is shown by its raw code.
  auto label = ROLE_CN.find(role);
  std::string cadre = cell_text(item, "cadre_label");
  return {text_at(item, "id"),
          text_at(item, "username"),
          text_at(item, "display_name"),
          label != ROLE_CN.end() ? label->second : role,
          cadre.empty() ? "—" : cadre,
          count_at(item, "is_reimburse_clerk").value_or(0) != 0 ? "是" : "否",
          truthy(item.is_object() ? item.value("has_portal_pin", json()) : json()) ? "已设" : "未设",
          count_at(item, "status").value_or(0) == 1 ? "启用" : "停用",
          text_at(item, "created_at")};
}

// Out-of-range months are clamped: 0 gives 1 and 13 gives 4. Month 5 gives (5 - 1) / 3 + 1 = 2 by
// integer division.
int quarter_of_month(int month) { return month < 1 ? 1 : month > 12 ? 4 : (month - 1) / 3 + 1; }

}  // namespace velso::client::shells
