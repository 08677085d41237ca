// Widget-free rules of the farm-subsidy page: the number format, the
// filter parameters, the table rows built from a plot list with their row
// data, the summary line and the crop names.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"

namespace velso::client::farm {

inline constexpr const char* kAllVillages = "全部村";
inline constexpr const char* kPickGroup = "请选择组别";
inline constexpr const char* kAllGroups = "全部组别";

// A value as a decimal number (text is read too; anything else is 0),
// "0" below 1e-12 in magnitude, else six decimals with trailing zeros and
// point removed; never "-0".
std::string _farm_fmt(const json& v);

// q (trimmed); village unless "全部村"; group_name unless a placeholder.
Params farm_filter_params(const std::string& q, const std::string& village, const std::string& group);
// The value of a parameter, "" when absent.
std::string param_value(const Params& p, const std::string& key);
// The group a filter choice names, "" for the placeholders.
std::string chosen_group(const std::string& group_choice);

// Row data of one table row.
struct RowMeta {
  long long plot_id = 0;
  std::optional<long long> planting_id;
  std::string household;
  bool several = false;  // the plot has more than one planting row
  double land = 0;
};

struct FarmRow {
  std::string key;  // "p{id}" or "p{id}_{planting id}"
  std::vector<std::string> cells;
  RowMeta meta;
};

// The rows of the reply's plots: one per plot without plantings, else one
// per planting, the plot's own cells shown once.
std::vector<FarmRow> farm_rows(const json& items, const json& plantings);

// "{group} · {n} 户 · 耕地 {sum} 亩　｜　双击编辑；…".
std::string farm_summary(const std::string& group, const json& items);

// The reply's non-empty msg, else the fallback.
std::string reply_msg(const json& reply, const std::string& fallback);

// The crop's name for early_rice, middle_rice, late_rice and ratoon_rice.
std::string crop_label(const std::string& crop);

}  // namespace velso::client::farm
