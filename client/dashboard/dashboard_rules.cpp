// Dashboard rules (see dashboard_rules.hpp).
#include "client/dashboard/dashboard_rules.hpp"

#include <algorithm>
#include <cstdio>

#include "util/text.hpp"

namespace velso::client {

// Turns values and labels of the dashboard's reply into bar lengths, display texts and list
// targets, without state or widgets. The targets for residents all pass through living_residents,
// which adds the life status to whatever filter the label or threshold gives. Input that does not
// fit falls back to a default and does not raise an error.
int bar_width(double value, double largest, int span) {
  largest = std::max(largest, 1.0);
  // 30 of 60 at span 220 gives 110; a value of 0 still gets BAR_MIN, so its bar stays visible.
  return std::max(BAR_MIN, int(double(span) * value / largest));
}

int elderly_threshold(const json& item) {
  if (auto t = count_at(item, "threshold")) return int(*t);
  std::string digits;
  for (char c : text_at(item, "label"))
    if (c >= '0' && c <= '9') digits += c;
  // At most five digits are accepted, so stoi cannot overflow; "100岁及以上" gives 100.
  if (!digits.empty() && digits.size() < 6) return std::stoi(digits);
  return 60;
}

StatTarget living_residents(std::map<std::string, std::string> extra) {
  // Set last, so it replaces a life_status passed in extra.
  extra["life_status"] = "在世";
  return {"residents", std::move(extra)};
}

StatTarget special_target(const std::string& label) {
  if (label == "军人" || label == "退役军人") return {"veterans", {}};
  if (label == "党员") return {"party_members", {}};
  if (label == "低保户") return {"dibao_households", {}};
  if (label == "特困户") return {"tekun_households", {}};
  if (label == "残疾人") return {"disabled_persons", {}};
  return living_residents();
}

StatTarget age_group_target(const std::string& label) {
  if (label == "0-17") return living_residents({{"age_min", "0"}, {"age_max", "17"}});
  if (label == "18-35") return living_residents({{"age_min", "18"}, {"age_max", "35"}});
  if (label == "36-59") return living_residents({{"age_min", "36"}, {"age_max", "59"}});
  if (label == "60+") return living_residents({{"age_min", "60"}});
  return living_residents();
}

StatTarget elderly_target(const json& item) {
  return living_residents({{"age_min", std::to_string(elderly_threshold(item))}});
}

StatTarget gender_target(const std::string& label) {
  std::string g = text::strip(label);
  return living_residents({{"gender", g.empty() ? std::string("未知") : g}});
}

std::string number_text(const json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) {
    char buf[32];
    // One decimal is always written: 12.0 becomes "12.0".
    std::snprintf(buf, sizeof buf, "%.1f", v.get<double>());
    return buf;
  }
  if (v.is_string()) return v.get<std::string>();
  return "0";
}

double number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      // stod reads a leading number, so "12.5%" counts as 12.5; text without one throws and ends
      // as 0.
      return std::stod(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace velso::client
