// The family-link dialogs' rules, free of widgets: candidate labels, the
// relation box's choices and preset, the smart rows' texts and the link body.
#pragma once
#include <string>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client::links {

inline constexpr const char* kSmartRemark = "智能关联（与户主关系）";

// "#{id} {name}（{relation_to_head or -}）" then " ·已关联" or " ·建议:{s}".
std::string candidate_label(const json& candidate);
// The suggestion of a candidate not yet linked, else empty.
std::string suggestion_of(const json& candidate);
// The index of the preset candidate: the first with a suggestion, else 0.
size_t preset_candidate(const json& candidates);

// The reply's relation options, else the fallback list.
std::vector<std::string> relation_options(const json& family);
// The relation box for a suggestion: the choices (the suggestion put in
// front when missing) and the preset (the suggestion, else 子 when offered,
// else the first).
struct RelationBox {
  std::vector<std::string> choices;
  std::string preset;
};
RelationBox relation_box(const std::vector<std::string>& options, const std::string& suggestion);
// The hint under the relation box.
std::string relation_hint(const std::string& suggestion, bool initial);

// "{name}　→　{relation}　（对方户内关系：{relation_to_head}）", "-" for empties.
std::string smart_row_text(const json& suggestion);

// The body of POST /api/residents/{rid}/family-links.
json link_body(long long related_id, const std::string& relation, const std::string& remark);

}  // namespace velso::client::links
