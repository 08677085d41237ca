// The merge wizard's rules (see merge_rules.hpp).
#include "extensions/merge_wizard/merge_rules.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/core/tab_defs.hpp"
#include "client/forms/form_rules.hpp"
#include "client/wizards/wizard_rules.hpp"

namespace velso::ext::merge {

namespace {

using client::forms::text_of;

// Turns the merge preview, search and reply JSON into the wizard's texts, choices and request
// body. head_of turns the text of a head choice back into its HeadChoice; head_after resolves that
// choice to a resident id, and binding_rows and spouses_after both leave that resident out when
// they go through the living members. The functions keep no state between calls, and absent fields
// come through sub as null instead of failing.
constexpr const char* kIdeoSpace = "\u3000";

std::string trimmed(const json& r, const char* key) { return text::strip(text_of(r, key)); }
std::string or_dash(std::string s) { return s.empty() ? "-" : s; }

// A missing key or a non-object gives a shared null, so callers need no checks of their own.
// Otherwise the reference points into r and lives only as long as r.
const json& sub(const json& r, const char* key) {
  static const json none;
  if (!r.is_object()) return none;
  auto it = r.find(key);
  return it == r.end() ? none : *it;
}

// An array of 3 counts 3, the integer 4 counts 4, and -1, text or a missing field counts 0.
size_t count_of(const json& v) {
  if (v.is_array()) return v.size();
  if (v.is_number_integer()) return size_t(std::max<long long>(0, v.get<long long>()));
  return 0;
}

}  // namespace

std::string search_label(const json& household) {
  return "#" + text_of(household, "id") + " " + trimmed(household, "household_no") + kIdeoSpace +
         or_dash(trimmed(household, "head_name")) + kIdeoSpace + or_dash(trimmed(household, "member_count")) + "人";
}

std::vector<std::pair<std::string, long long>> search_labels(const json& reply, long long keep_hid) {
  std::vector<std::pair<std::string, long long>> out;
  const json& items = sub(reply, "items");
  if (!items.is_array()) return out;
  for (const auto& h : items) {
    auto id = client::forms::parse_whole(text_of(h, "id"));
    // Entries without a whole-number id are dropped, and so is the kept household, which cannot be
    // merged into itself.
    if (!id || *id == keep_hid) continue;
    out.emplace_back(search_label(h), *id);
  }
  return out;
}

std::string side_line(const char* word, const json& side) {
  return std::string(word) + "#" + text_of(side, "id") + " " + trimmed(side, "household_no") + kIdeoSpace + "户主 " +
         or_dash(trimmed(side, "head_name")) + kIdeoSpace + "在世 " + or_dash(trimmed(side, "member_count")) + " 人";
}

std::vector<HeadChoice> head_choices(const json& preview) {
  std::vector<HeadChoice> out{
      {"保留现户主（" + or_dash(trimmed(sub(preview, "keep_household"), "head_name")) + "）", "keep", std::nullopt},
      {"改用并入户户主（" + or_dash(trimmed(sub(preview, "from_household"), "head_name")) + "）", "from", std::nullopt}};
  for (const char* side : {"keep_members", "from_members"})
    for (const auto& m : client::wizards::living_members(sub(preview, side))) {
      HeadChoice c{"指定：" + client::wizards::member_label(m), "resident",
                   client::forms::parse_whole(text_of(m, "id"))};
      // head_of finds a choice by its label, so labels must differ; of two equal ones the first
      // stays, and kept members come before incoming ones.
      if (std::none_of(out.begin(), out.end(), [&](const HeadChoice& o) { return o.label == c.label; }))
        out.push_back(std::move(c));
    }
  return out;
}

HeadChoice head_of(const std::vector<HeadChoice>& choices, const std::string& text) {
  for (const auto& c : choices)
    if (c.label == text) return c;
  // Text that matches no label falls back to keeping the present head.
  return {text, "keep", std::nullopt};
}

std::vector<std::string> relation_options() {
  std::vector<std::string> out;
  for (auto w : client::HEAD_RELATION_OPTIONS) out.emplace_back(w);
  // binding_rows proposes 家属 as its fallback, so it has to be among the options, but only once.
  if (std::find(out.begin(), out.end(), "家属") == out.end()) out.emplace_back("家属");
  return out;
}

// The proposed word comes first and is not repeated: with B proposed, options A, B, C become B, A,
// C.
std::vector<std::string> relation_values(const std::string& proposed) {
  std::vector<std::string> out{proposed};
  for (auto& w : relation_options())
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
  return out;
}

namespace {

// The id a preview names as a side's head.
std::optional<long long> side_head(const json& preview, const char* key) {
  return client::forms::parse_whole(text_of(preview, key));
}

}  // namespace

// A mode other than resident and from counts as keep. The result is empty when the id in question
// is not a whole number.
std::optional<long long> head_after(const json& preview, const HeadChoice& head) {
  if (head.mode == "resident") return head.resident_id;
  return side_head(preview, head.mode == "from" ? "from_head_id" : "suggested_keep_head_id");
}

// Relations are stated towards a household's head, so they hold only while that head stays. With
// kept head 10 and incoming head 20, choosing keep proposes 家属 for the incoming members, 20
// included, and gives no rows for the kept side. Choosing from makes 20 the head: the other
// incoming members keep their relations, while 10 and the rest of the kept side get 家属.
std::vector<BindRow> binding_rows(const json& preview, const HeadChoice& head) {
  const std::optional<long long> new_head = head_after(preview, head);
  std::vector<BindRow> rows;
  for (const bool incoming : {true, false}) {
    const std::optional<long long> own_head =
        side_head(preview, incoming ? "from_head_id" : "suggested_keep_head_id");
    const bool head_stays = own_head && new_head && *own_head == *new_head;
    // The kept household's relations stand while its head stays head.
    if (!incoming && head_stays) continue;
    for (const auto& m : client::wizards::living_members(sub(preview, incoming ? "from_members" : "keep_members"))) {
      const auto id = client::forms::parse_whole(text_of(m, "id"));
      if (!id || (new_head && *id == *new_head)) continue;
      std::string proposed = trimmed(m, "relation");
      // 户主 cannot stand as a relation to someone else who is head, so it turns into 家属 just as a
      // blank does.
      if (!head_stays || proposed.empty() || proposed == "户主") proposed = "家属";
      rows.push_back({m, proposed, incoming});
    }
  }
  return rows;
}

bool is_spouse_word(const std::string& relation) {
  const std::string r = text::strip(relation);
  // Whole words only: 前妻 does not count as a spouse.
  return r == "配偶" || r == "夫" || r == "妻" || r == "丈夫" || r == "妻子";
}

std::vector<std::string> spouses_after(const json& preview, const HeadChoice& head,
                                       const std::map<long long, std::string>& bound) {
  const std::optional<long long> new_head = head_after(preview, head);
  std::vector<std::string> out;
  for (const char* side : {"keep_members", "from_members"})
    for (const auto& m : client::wizards::living_members(sub(preview, side))) {
      const auto id = client::forms::parse_whole(text_of(m, "id"));
      if (!id || (new_head && *id == *new_head)) continue;
      auto b = bound.find(*id);
      // A non-blank bound word wins over the recorded one: recorded 家属 with 妻 bound counts as a
      // spouse, while a blank binding falls back to the record.
      const std::string relation =
          b != bound.end() && !text::strip(b->second).empty() ? text::strip(b->second) : trimmed(m, "relation");
      if (is_spouse_word(relation)) out.push_back(trimmed(m, "name") + "（" + relation + "）");
    }
  return out;
}

std::string member_row_label(const json& member) {
  return "#" + text_of(member, "id") + " " + trimmed(member, "name") + "（原：" + or_dash(trimmed(member, "relation")) +
         "）";
}

json merge_body(long long from_hid, const HeadChoice& head, const json& bound) {
  json body{{"from_household_id", from_hid},    {"keep_head_mode", head.mode},    {"recalc_from_links", false},
            {"soft_delete_empty", true},        {"relation_overrides", bound},    {"create_links_to_head", true}};
  // A resident choice lacks an id when the member's id did not parse; the field is then left out.
  if (head.mode == "resident" && head.resident_id) body["keep_head_resident_id"] = *head.resident_id;
  return body;
}

std::string confirm_question(long long keep_hid, const json& preview) {
  const json& from = sub(preview, "from_household");
  return "将 #" + text_of(from, "id") + "（" + trimmed(from, "household_no") + " / " + trimmed(from, "head_name") +
         "） 整户并入 #" + std::to_string(keep_hid) + "，并写入关系绑定，原户入回收站。确定？";
}

std::string done_text(const json& reply, size_t bound) {
  std::string t = "已合户\n迁入 " + or_dash(text_of(reply, "moved_count")) + " 人" + kIdeoSpace + "户主：" +
                  trimmed(reply, "head_name") + "\n关系绑定 " + std::to_string(bound) + " 人";
  if (size_t links = count_of(sub(reply, "links_created")); links > 0)
    t += std::string(kIdeoSpace) + "亲属链接 " + std::to_string(links) + " 条";
  // The flag is read as a boolean or a number: true and 1 add the note, while false, 0, null and
  // text do not.
  const json& soft = sub(reply, "from_soft_deleted");
  if (soft.is_boolean() ? soft.get<bool>() : (soft.is_number() && soft.get<double>() != 0))
    t += std::string(kIdeoSpace) + "并入户已入回收站";
  const json& warnings = sub(reply, "special_warnings");
  if (warnings.is_array())
    for (const auto& w : warnings)
      if (w.is_string()) t += "\n" + w.get<std::string>();
  return t;
}

}  // namespace velso::ext::merge
