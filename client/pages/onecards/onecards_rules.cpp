// The one-card page's rules (see onecards_rules.hpp).
#include "client/pages/onecards/onecards_rules.hpp"

#include "util/text.hpp"
#include "client/forms/form_rules.hpp"

namespace velso::client::onecards {

// Holds the rules that need no widget: mapping benefit labels to codes, writing and reading back
// the picker's lines, and building the list query. The type table also drives the label lookup, so
// a new type is added here once. picker_line and picked_position are a pair and must agree on the
// bracketed number.
const std::vector<std::pair<std::string, std::string>>& benefit_types() {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {"低保", "dibao"},           {"特困救助", "tekun"},          {"种田补贴", "farm_subsidy"},
      {"退役军人优待", "veteran"}, {"残疾人保障", "disabled"},     {"护理补贴", "disabled_nursing"},
      {"生活补贴", "disabled_living"}, {"党内身份", "party"},      {"一卡通", "head_card"},
      {"其他待遇", "other"}};
  return types;
}

std::string benefit_code(const std::string& label) {
  const std::string l = text::strip(label);
  // This label is not in the table and would otherwise end as "other".
  if (l == "户主一卡通") return "head_card";
  for (const auto& [name, code] : benefit_types())
    if (name == l) return code;
  return "other";
}

std::string picker_line(size_t pos, const json& resident) {
  using forms::text_of;
  return "[" + std::to_string(pos) + "] #" + text_of(resident, "id") + " " + text_of(resident, "name") + " " +
         text_of(resident, "id_card") + " " + text_of(resident, "phone");
}

std::optional<size_t> picked_position(const std::string& line) {
  const std::string s = text::strip(line);
  if (s.empty() || s[0] != '[') return std::nullopt;
  const size_t close = s.find(']');
  if (close == std::string::npos) return std::nullopt;
  // Takes the text between the brackets: in "[12] #7" the closing one is at index 3, so two
  // characters are read, giving 12.
  auto n = forms::parse_whole(s.substr(1, close - 1));
  if (!n || *n < 0) return std::nullopt;
  return static_cast<size_t>(*n);
}

Params filter_params(const std::string& q, const std::string& group, const std::string& status) {
  Params p{{"q", text::strip(q)}, {"page_size", "500"}, {"online", "true"}};
  if (group != "全部小组") p.emplace_back("group_name", group);
  if (status != "全部状态") p.emplace_back("status", status);
  return p;
}

}  // namespace velso::client::onecards
