// Widget-free rules of the family-link dialogs.
#include "client/links/link_rules.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/forms/form_rules.hpp"

namespace velso::client::links {

namespace {
using forms::text_of;

// Works out what the family-link dialogs show and send, as plain functions from the server's JSON
// to labels, choices and the request body. suggestion_of is the centre: labels and the preset
// candidate build on it, and the dialog passes its result to relation_box and relation_hint, where
// an empty text means no suggestion.
std::string or_dash(const json& record, const char* key) {
  std::string v = text::strip(text_of(record, key));
  return v.empty() ? "-" : v;
}

// Takes true or a non-zero number as linked, so 1 counts like true. A missing field, a null or a
// string counts as not linked.
bool linked(const json& candidate) {
  if (!candidate.is_object()) return false;
  auto it = candidate.find("already_linked");
  return it != candidate.end() && (it->is_boolean() ? it->get<bool>() : it->is_number() && it->get<double>() != 0);
}
}  // namespace

std::string suggestion_of(const json& candidate) {
  if (linked(candidate)) return {};
  return text::strip(text_of(candidate, "suggested_relation"));
}

std::string candidate_label(const json& candidate) {
  std::string s = "#" + text_of(candidate, "id") + " " + text_of(candidate, "name") + "（" +
                  or_dash(candidate, "relation_to_head") + "）";
  if (linked(candidate)) return s + " ·已关联";
  if (std::string g = suggestion_of(candidate); !g.empty()) s += " ·建议:" + g;
  return s;
}

size_t preset_candidate(const json& candidates) {
  if (!candidates.is_array()) return 0;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (!suggestion_of(candidates[i]).empty()) return i;
  // An empty array gives 0 as well, so the caller must check for candidates before it uses the
  // index.
  return 0;
}

std::vector<std::string> relation_options(const json& family) {
  std::vector<std::string> out;
  if (family.is_object())
    if (auto it = family.find("relation_options"); it != family.end() && it->is_array())
      for (const auto& o : *it)
        if (o.is_string() && !text::strip(o.get<std::string>()).empty()) out.push_back(o.get<std::string>());
  // Also reached when the array held nothing but blanks or values that are not strings.
  if (out.empty()) out = {"配偶", "子", "女", "父", "母", "兄弟", "姐妹", "其他"};
  return out;
}

// Options 配偶, 子 with the suggestion 孙 give 孙, 配偶, 子 and the preset 孙; with no suggestion they stay
// as they are and the preset is 子.
RelationBox relation_box(const std::vector<std::string>& options, const std::string& suggestion) {
  RelationBox b{options, {}};
  auto has = [&](const std::string& w) { return std::find(b.choices.begin(), b.choices.end(), w) != b.choices.end(); };
  if (!suggestion.empty()) {
    if (!has(suggestion)) b.choices.insert(b.choices.begin(), suggestion);
    b.preset = suggestion;
  } else if (has("子")) {
    b.preset = "子";
  } else if (!b.choices.empty()) {
    b.preset = b.choices.front();
  }
  return b;
}

std::string relation_hint(const std::string& suggestion, bool initial) {
  if (!suggestion.empty()) return "已按与户主关系预填：" + suggestion;
  // A form that opens without a suggestion shows no hint; the request to choose by hand waits
  // until the user changes the candidate.
  return initial ? std::string() : "无自动建议，请手动选择关系";
}

std::string smart_row_text(const json& suggestion) {
  return or_dash(suggestion, "name") + "　→　" + or_dash(suggestion, "relation") + "　（对方户内关系：" +
         or_dash(suggestion, "relation_to_head") + "）";
}

json link_body(long long related_id, const std::string& relation, const std::string& remark) {
  return {{"related_id", related_id}, {"relation", relation}, {"remark", remark}, {"create_reverse", true}};
}

}  // namespace velso::client::links
