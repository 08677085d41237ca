// The dashboard's rules without widgets: bar widths, the lists each label
// opens, the elderly thresholds and the number texts.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "client/core/json.hpp"
#include "client/workbench/workbench_rules.hpp"

namespace velso::client {

// Bar spans: full panels and compact ones.
inline constexpr int BAR_SPAN = 220;
inline constexpr int BAR_SPAN_COMPACT = 120;
inline constexpr int BAR_MIN = 8;

// max(8, span × value ÷ largest), the largest taken as at least 1.
int bar_width(double value, double largest, int span);

// The threshold of an elderly item: its threshold, else the digits of its
// label, else 60.
int elderly_threshold(const json& item);

StatTarget living_residents(std::map<std::string, std::string> extra = {});
StatTarget special_target(const std::string& label);
StatTarget age_group_target(const std::string& label);
StatTarget elderly_target(const json& item);
StatTarget gender_target(const std::string& label);

// A number of a reply as shown: whole numbers as digits, others with one decimal.
std::string number_text(const json& v);
// The number of a reply as a value for bars (0 when it is not one).
double number_of(const json& v);

}  // namespace velso::client
