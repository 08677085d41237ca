// Rules of the person-card add-ons (see card_addon_rules.hpp).
#include "extensions/card_addons/card_addon_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "client/card/card_rules.hpp"
#include "client/forms/form_rules.hpp"
#include "util/text.hpp"

namespace velso::ext::card {

namespace {

using client::forms::text_of;

// Decides which card chips can be edited and which benefit lines and tags a card keeps. A chip's
// label is looked up in this table for its record, field and input kind, and pen_start_value turns
// the chip's text into the editor's first value. clean_benefits and clean_veteran_tags leave their
// input untouched and return a changed copy, or nullopt when nothing was removed, so the caller
// can go on with the original.
constexpr PenField kFields[] = {
    {"姓名", false, "name", PenField::text},           {"身份证", false, "id_card", PenField::text},
    {"电话", false, "phone", PenField::text},          {"户主关系", false, "relation", PenField::text},
    {"性别", false, "gender", PenField::gender},       {"民族", false, "ethnicity", PenField::text},
    {"学历", false, "education", PenField::text},      {"身份", false, "identity_info", PenField::text},
    {"务工信息", false, "work_info", PenField::text}, {LAND_LABEL, true, "land_area", PenField::area},
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A missing key, an unreadable string or another JSON type all give 0, which the callers treat as
// having no amount.
double amount_of(const json& item, const char* key) {
  if (!item.is_object()) return 0;
  auto it = item.find(key);
  if (it == item.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return client::forms::parse_number(it->get<std::string>()).value_or(0);
  return 0;
}

// No date is compared: any non-blank end date closes the benefit, even one in the future.
bool is_open(const json& b) { return text::strip(text_of(b, "end_date")).empty(); }

std::string type_of(const json& b) { return client::card::benefit_field(b, "benefit_type", "type"); }
std::string label_of(const json& b) { return client::card::benefit_field(b, "benefit_label", "label"); }

// The order of the tests matters. The type or the label 残疾人保障 decides at once; otherwise a 级 is
// required, and care or living subsidies are ruled out before the word list is tried. Category
// 肢体二级 with a neutral label matches, label 护理补贴一级 does not, and category 低保A级 passes the 级 test
// but finds no word.
bool looks_like_disability_summary(const json& b) {
  const std::string type = type_of(b), label = label_of(b), category = text::strip(text_of(b, "category"));
  if (type == "disabled" || contains(label, "残疾人保障")) return true;
  if (!contains(category, "级") && !contains(label, "级")) return false;
  if (contains(label, "护理") || contains(label, "生活补贴")) return false;
  const std::string joined = type + "|" + label + "|" + category;
  for (const char* w : {"视力", "听力", "言语", "肢体", "智力", "精神", "残疾", "一级", "二级", "三级", "四级"})
    if (contains(joined, w)) return true;
  return false;
}

// Blank parts, 无 and repeats are dropped and the first order is kept: "党员、低保，党员" gives 党员 and 低保.
std::vector<std::string> split_tags(const std::string& raw) {
  std::string s = raw;
  for (const char* sep : {"，", "、"}) s = text::replace_all(s, sep, ",");
  std::vector<std::string> out;
  for (const auto& part : text::split(s, ',')) {
    std::string t = text::strip(part);
    if (!t.empty() && t != "无" && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

}  // namespace

const PenField* pen_field(std::string_view label) {
  for (const auto& f : kFields)
    if (f.label == label) return &f;
  return nullptr;
}

std::string pen_start_value(const PenField& f, std::string_view chip_value) {
  std::string v = text::strip(chip_value);
  if (v == "-" || v == "—") return "";
  // The unit is cut by its byte length, as it takes more than one char; "3.5 亩" becomes "3.5"
  // after the second trim.
  if (f.input == PenField::area && text::ends_with(v, "亩")) v = text::strip(v.substr(0, v.size() - std::string("亩").size()));
  return v;
}

const std::vector<std::string>& gender_choices() {
  static const std::vector<std::string> g = {"男", "女", "未知"};
  return g;
}

std::string gender_preset(std::string_view current) {
  const std::string c = text::strip(current);
  const auto& g = gender_choices();
  return std::find(g.begin(), g.end(), c) != g.end() ? c : "未知";
}

bool opens_a_card(std::string_view t) { return contains(t, "查看") || contains(t, "看卡片"); }

std::optional<CleanedBenefits> clean_benefits(const json& extras) {
  if (!extras.is_object() || !extras.contains("benefits") || !extras["benefits"].is_array()) return std::nullopt;
  const json& benefits = extras["benefits"];
  CleanedBenefits c;
  // A full first pass, so that the amounts are known before any line is judged and the list's
  // order does not matter. If several open lines share a type, the last one's amount counts.
  for (const auto& b : benefits) {
    if (!b.is_object() || !is_open(b)) continue;
    const std::string type = type_of(b);
    if (type == "disabled_nursing") c.nursing = amount_of(b, "amount");
    if (type == "disabled_living") c.living = amount_of(b, "amount");
  }
  json disabled = json::object();
  if (extras.contains("specials") && extras["specials"].is_object() && extras["specials"].contains("disabled") &&
      extras["specials"]["disabled"].is_object())
    disabled = extras["specials"]["disabled"];
  // The disabled record under specials only fills in an amount that no open line gave as positive.
  if (!(c.nursing > 0)) c.nursing = amount_of(disabled, "nursing_amount");
  if (!(c.living > 0)) c.living = amount_of(disabled, "living_amount");
  c.subsidy_line = c.nursing > 0 || c.living > 0;
  const double sum = c.nursing + c.living;

  json kept = json::array();
  std::set<std::tuple<std::string, std::string, long long>> seen;
  for (const auto& b : benefits) {
    // Closed or malformed entries stay in place, uncounted and never compared as duplicates.
    if (!b.is_object() || !is_open(b)) {
      kept.push_back(b);
      continue;
    }
    const std::string type = type_of(b), label = label_of(b);
    const double amount = amount_of(b, "amount");
    const bool own_line = type == "disabled_nursing" || type == "disabled_living";
    // With nursing 80 and living 100, an open line of another type with amount 180 is taken as
    // their total and dropped; the tolerance also takes 180.04 but not 180.06. The two subsidy
    // types themselves can be dropped only as duplicates below.
    if (!own_line && c.subsidy_line &&
        (looks_like_disability_summary(b) || (sum > 0 && std::fabs(amount - sum) < 0.05) || contains(label, "护理补贴") ||
         contains(label, "生活补贴"))) {
      ++c.dropped;
      continue;
    }
    // Amounts are compared in whole hundredths, so 100.001 and 100.004 are equal. The first of
    // equal lines is kept.
    if (!seen.insert({type, label, std::llround(amount * 100)}).second) {
      ++c.dropped;
      continue;
    }
    ++c.kept_open;
    kept.push_back(b);
  }
  if (c.dropped == 0) return std::nullopt;
  c.extras = extras;
  c.extras["benefits"] = std::move(kept);
  return c;
}

std::optional<json> clean_veteran_tags(const json& member, const json& extras) {
  if (!member.is_object() || !extras.is_object() || !extras.contains("specials") || !extras["specials"].is_object())
    return std::nullopt;
  const json& specials = extras["specials"];
  if (!specials.contains("veteran") || !specials["veteran"].is_object()) return std::nullopt;
  std::vector<std::string> tags = split_tags(text_of(member, "special_tags"));
  // Counted after splitting, so dropping a repeat or 无 alone does not count as a change.
  const size_t before = tags.size();
  // Only whole tags match: 退役军人家属 stays.
  std::erase_if(tags, [](const std::string& t) { return t == "退役军人" || t == "现役军人" || t == "现役" || t == "退役"; });
  if (tags.size() == before) return std::nullopt;
  json copy = member;
  copy["special_tags"] = text::join(tags, "、");
  return copy;
}

}  // namespace velso::ext::card
