// The villager-group dialogs' rules, free of widgets: the group body, the
// row texts of the household picker and of a group's households, and the
// leader taken from a household row.
#pragma once
#include <map>
#include <string>

#include "client/core/json.hpp"
#include "client/forms/form_rules.hpp"

namespace velso::client::groups {

// The entry keys of the group form, in order, with their captions.
inline constexpr std::pair<const char*, const char*> kGroupEntries[] = {
    {"name", "小组名称*"},
    {"code", "小组编号"},
    {"leader_name", "组长姓名（可手改，也可从户籍选户带入）"},
    {"phone", "联系电话"},
    {"sort_order", "排序(数字越小越靠前)"},
    {"remark", "备注"}};

// The body of POST /api/groups and PUT /api/groups/{id}: texts trimmed,
// sort_order a whole number (0 when empty).
forms::BodyResult group_body(const std::map<std::string, std::string>& entries);

// "#{id} {household_no} {head_name} {house address label, else address}",
// joined by sep.
std::string household_row_text(const json& row, const std::string& sep);

// The leader and phone entries after picking a household row: the head name
// replaces the leader; the row's phone fills only an empty phone entry.
struct LeaderFill {
  std::string leader, phone;
};
LeaderFill leader_from(const json& row, const std::string& current_phone);

}  // namespace velso::client::groups
