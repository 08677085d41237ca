// The household wizards' widget-free rules.
#include "client/wizards/wizard_rules.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/card/card_rules.hpp"
#include "client/forms/form_rules.hpp"

namespace velso::client::wizards {

namespace {

using forms::text_of;
// Turns the server's member, preview and reply records into the wizards' choices, checks and
// texts. living_members filters the records first, and the labels, the preset and the split's
// limit are then worked out from its result. The functions keep no state, and most of them treat a
// blank text as a case of its own, with a dash, a default word or an omitted entry.
constexpr const char* kIdeoSpace = "\u3000";

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

json living_members(const json& members) {
  json out = json::array();
  if (!members.is_array()) return out;
  for (const auto& m : members) {
    if (!m.is_object() || !card::record_id(m, "id")) continue;
    const std::string status = text::strip(text_of(m, "life_status"));
    // An unrecorded status counts as living; any other text than 在世 leaves the member out.
    if (status.empty() || status == "在世") out.push_back(m);
  }
  return out;
}

std::string member_label(const json& member) {
  const long long id = card::record_id(member, "id").value_or(0);
  return "#" + std::to_string(id) + " " + text_of(member, "name") + "（" +
         or_dash(text::strip(text_of(member, "relation"))) + "）";
}

std::optional<size_t> preset_member(const json& members) {
  if (!members.is_array() || members.empty()) return std::nullopt;
  // For relations 户主, 配偶, 子女 this gives 1, so the box opens on someone who is not already the
  // head.
  for (size_t i = 0; i < members.size(); ++i)
    if (text::strip(text_of(members[i], "relation")) != "户主") return i;
  return 0;
}

std::string old_head_relation(const std::string& typed) {
  std::string s = text::strip(typed);
  return s.empty() ? "家属" : s;
}

std::string plan_row_text(const json& item) {
  std::string tag;
  // The order matters: a new head who also needs confirming is shown as 新户主.
  if (truthy(item.value("is_new_head", json(false)))) tag = "新户主";
  else if (truthy(item.value("needs_confirm", json(false)))) tag = "待确认";
  else tag = text_of(item, "source");
  return text_of(item, "name") + kIdeoSpace + "原:" + or_dash(text::strip(text_of(item, "current_relation"))) +
         kIdeoSpace + "[" + tag + "]";
}

std::string plan_summary(const json& plan) {
  return "关系预览：有绑定可推算 " + text_of(plan, "linked_count") + " 人，待确认 " +
         text_of(plan, "needs_confirm_count") + " 人（可改）";
}

json relation_overrides(const std::map<long long, std::string>& entries) {
  json out = json::object();
  for (const auto& [id, relation] : entries) {
    std::string r = text::strip(relation);
    // Blank entries are left out rather than sent empty: {12: "配偶", 15: " "} gives {"12": "配偶"}.
    if (!r.empty()) out[std::to_string(id)] = r;
  }
  return out;
}

std::string candidate_text(const json& candidate) {
  std::string s = text_of(candidate, "name") + "（" + or_dash(text::strip(text_of(candidate, "relation"))) + "）";
  const std::string reason = text::strip(text_of(candidate, "reason"));
  if (!reason.empty()) s += std::string(kIdeoSpace) + "·" + reason;
  return s;
}

TakeResult take_list(const std::vector<long long>& ticked, long long new_head, size_t living_count) {
  TakeResult r;
  r.ids = ticked;
  r.ids.push_back(new_head);
  // unique removes only neighbouring duplicates, so the ids must be sorted first.
  std::sort(r.ids.begin(), r.ids.end());
  r.ids.erase(std::unique(r.ids.begin(), r.ids.end()), r.ids.end());
  // With 3 living members, ticks 5 and 9 and head 7 give 5, 7, 9, which is refused. Ticking only 9
  // gives 7, 9 and passes.
  if (r.ids.size() >= living_count) r.error = "请至少留一人在原户";
  return r;
}

std::string change_head_done_text(const json& reply) {
  // A reply without an updated array counts as 0 people.
  const size_t n = reply.contains("updated") && reply["updated"].is_array() ? reply["updated"].size() : 0;
  return "户主已变更为：" + text_of(reply, "head_name") + "\n已更新关系 " + std::to_string(n) + " 人";
}

std::string split_done_text(const json& reply) {
  return "已分户\n新户 #" + text_of(reply, "new_household_id") + kIdeoSpace + "户号 " + text_of(reply, "household_no") +
         "\n户主：" + text_of(reply, "head_name");
}

}  // namespace velso::client::wizards
