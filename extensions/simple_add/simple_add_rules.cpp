// Rules of the short add-resident form (see simple_add_rules.hpp).
#include "extensions/simple_add/simple_add_rules.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "client/core/tab_defs.hpp"
#include "client/forms/form_rules.hpp"
#include "util/text.hpp"

namespace velso::ext::simple_add {

namespace {

using client::forms::text_of;

// Accepts ASCII digits only and refuses empty text. The plain range comparison does not depend on
// the locale and also works for the negative char values of multi-byte text.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs at least eight characters, which both callers provide; substr throws when its start lies
// past the end. 19900307 becomes 1990-03-07.
std::string date_of(std::string_view yyyymmdd) {
  return std::string(yyyymmdd.substr(0, 4)) + "-" + std::string(yyyymmdd.substr(4, 2)) + "-" +
         std::string(yyyymmdd.substr(6, 2));
}

}  // namespace

std::vector<std::string> relation_choices() {
  std::vector<std::string> out;
  for (auto w : client::HEAD_RELATION_OPTIONS) out.emplace_back(w);
  return out;
}

std::string relation_preset(const std::vector<std::string>& choices) {
  // An empty list gives empty text, which first_problem later refuses as a missing relation.
  if (std::find(choices.begin(), choices.end(), "子") != choices.end()) return "子";
  return choices.empty() ? std::string() : choices.front();
}

const std::vector<std::string>& ethnicity_choices() {
  static const std::vector<std::string> v = {"汉族", "苗族", "布依族", "侗族", "土家族", "彝族",
                                             "回族", "壮族", "瑶族",   "白族", "其他"};
  return v;
}

IdReading read_id_card(std::string_view number) {
  std::string s;
  // Blanks, hyphens and the bytes of non-ASCII characters are dropped, so a number typed in spaced
  // groups is read like one typed without gaps.
  for (char c : number)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) s += c;
  IdReading r;
  auto gender_of = [](char digit) { return (digit - '0') % 2 == 1 ? "男" : "女"; };
  // The last character may be a letter, so only the first 17 must be digits. 000000199003070015
  // gives 1990-03-07 from positions 6 to 13, and the 17th digit, 1, is odd: 男.
  if (s.size() == 18 && digits(std::string_view(s).substr(0, 17))) {
    r.birth_date = date_of(std::string_view(s).substr(6, 8));
    r.gender = gender_of(s[16]);
  } else if (s.size() == 15 && digits(s)) {
    // The short form has a two-digit year, completed with 19, and its gender digit is the last
    // one: 000000900307002 gives 1990-03-07 and, 2 being even, 女.
    r.birth_date = date_of("19" + s.substr(6, 6));
    r.gender = gender_of(s[14]);
  }
  return r;
}

std::string reading_line(const IdReading& r) {
  return "性别 / 出生：" + r.gender + "  /  " + r.birth_date.value_or("—");
}

std::vector<std::string> group_labels(const json& reply) {
  struct Label {
    std::string name;
    long long sort_order;
  };
  std::vector<Label> found;
  if (reply.is_object() && reply.contains("items") && reply["items"].is_array())
    for (const auto& g : reply["items"]) {
      std::string name = text::strip(text_of(g, "name"));
      // For a repeated name the first entry stays and so decides the sort order.
      if (name.empty() || std::any_of(found.begin(), found.end(), [&](const Label& l) { return l.name == name; }))
        continue;
      // A missing or unreadable sort order becomes 999999, which places the group after those with
      // smaller orders.
      found.push_back({name, client::forms::parse_whole(text_of(g, "sort_order")).value_or(999999)});
    }
  // The leading number as digits without leading zeros ("" for none), compared by length first.
  auto number = [](const std::string& s) {
    size_t end = 0;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // Stops one short of the end so that a number of zeros alone keeps a digit: 003组 gives 3, 000组
    // gives 0, 茶场组 gives empty text.
    size_t start = 0;
    while (start + 1 < end && s[start] == '0') ++start;
    return s.substr(start, end - start);
  };
  std::stable_sort(found.begin(), found.end(), [&](const Label& a, const Label& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    const std::string na = number(a.name), nb = number(b.name);
    if (na.empty() != nb.empty()) return !na.empty();
    // Without leading zeros a longer number is the larger one, and equal lengths compare correctly
    // as text. So 9 comes before 10, although plain text order would reverse them, and no run of
    // digits is too long to compare.
    if (na.size() != nb.size()) return na.size() < nb.size();
    if (na != nb) return na < nb;
    return a.name < b.name;
  });
  std::vector<std::string> out;
  for (auto& l : found) out.push_back(std::move(l.name));
  if (out.empty()) out.push_back(NO_GROUP_LABEL);
  return out;
}

std::string first_problem(const Inputs& in) {
  // Member mode skips head and group because its household id is already known. Phone and
  // ethnicity are not checked in either mode.
  if (!in.member_mode) {
    if (in.head.empty()) return "请填写户主姓名";
    if (in.group.empty() || in.group == NO_GROUP_LABEL) return "请选择组别";
  }
  if (in.name.empty()) return "请填写姓名";
  if (in.id_card.empty()) return "请填写身份证";
  if (in.relation.empty()) return "请选择与户主关系";
  return "";
}

std::optional<json> pick_household(const json& rows, std::string_view head, std::string_view group) {
  if (!rows.is_array()) return std::nullopt;
  const std::string h = text::strip(head), g = text::strip(group);
  std::optional<json> first;
  for (const auto& row : rows) {
    // The name must match in full after trimming; rows where the search text matched in some other
    // way are passed over.
    if (!row.is_object() || text::strip(text_of(row, "head_name")) != h) continue;
    const std::string row_group = text::strip(text_of(row, "group_name"));
    if (!g.empty() && !row_group.empty() && row_group != g) continue;
    if (!g.empty() && row_group == g) return row;
    // Remembered while the search goes on. For group 3组, a first row without a group is kept here,
    // but a later row in 3组 is returned at once; without such a row the first one is the answer.
    if (!first) first = row;
  }
  return first;
}

std::string not_found_text(std::string_view head, std::string_view group) {
  std::string t = "未找到户主「" + text::strip(head) + "」";
  if (!text::strip(group).empty()) t += "（组别：" + text::strip(group) + "）";
  return t + " 的户籍户，请核对后重试或先到「户籍户」建户。";
}

json create_body(long long household_id, const Inputs& in) {
  // Gender and birth date come from the number alone. An unreadable one is still posted, with 未知
  // and a null date, and id_card keeps the characters as entered, including separators the reading
  // ignores.
  const IdReading r = read_id_card(in.id_card);
  return {{"household_id", household_id},
          {"name", in.name},
          {"id_card", in.id_card},
          {"phone", in.phone},
          {"gender", r.gender},
          {"birth_date", r.birth_date ? json(*r.birth_date) : json(nullptr)},
          {"relation", in.relation},
          {"ethnicity", in.ethnicity},
          {"education", ""},
          {"identity_info", ""},
          {"work_info", ""},
          {"remark", ""}};
}

std::string duplicate_text(const json& reply) {
  // A reply that is no object, or has no exists flag, counts as not registered and lets the save
  // continue.
  if (!reply.is_object() || !truthy(reply.value("exists", json(false)))) return "";
  // Names only the first record found; without usable details the general sentence below still
  // stops the save.
  if (reply.contains("items") && reply["items"].is_array() && !reply["items"].empty() && reply["items"][0].is_object()) {
    const json& first = reply["items"][0];
    return "身份证号已存在：#" + text_of(first, "id") + " " + text_of(first, "name");
  }
  return "身份证号已存在";
}

}  // namespace velso::ext::simple_add
