// Widget-free rules of the one-card page and the benefit dialog: the
// benefit types with their codes, the resident picker's lines and the
// list's filter parameters.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"

namespace velso::client::onecards {

// The dialog's benefit types, label and code, in order.
const std::vector<std::pair<std::string, std::string>>& benefit_types();
// The code of a label: the table's, "户主一卡通" → "head_card", anything else "other".
std::string benefit_code(const std::string& label);

// "[pos] #id name id_card phone" of a resident at a position of the picker.
std::string picker_line(size_t pos, const json& resident);
// The position a picker line names; none when it does not begin with "[" or
// the position cannot be read.
std::optional<size_t> picked_position(const std::string& line);

// The list's query: q (trimmed), page_size 500, online, group and status
// unless their "全部…" choice is taken.
Params filter_params(const std::string& q, const std::string& group, const std::string& status);

}  // namespace velso::client::onecards
