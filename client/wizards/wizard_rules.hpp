// The household wizards' rules, free of widgets: the living members and
// their labels, the preset choice, the preview rows, the change-of-head and
// split bodies with their checks, and the texts shown after success.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client::wizards {

// Members whose life status is 在世 or empty, in the given order (records
// without an id are left out).
json living_members(const json& members);
// "#{id} {name}（{relation}）", "-" for an empty relation.
std::string member_label(const json& member);
// The first member whose relation is not 户主, else the first; none when empty.
std::optional<size_t> preset_member(const json& members);

// The fallback relation of a former head: the text trimmed, "家属" when empty.
std::string old_head_relation(const std::string& typed);

// A change-of-head preview row: "{name}　原:{current}　[{tag}]".
std::string plan_row_text(const json& item);
std::string plan_summary(const json& plan);

// relation_overrides: member id as text → every non-empty (trimmed) entry.
json relation_overrides(const std::map<long long, std::string>& entries);

// A split candidate: "{name}（{relation}）" and "　·{reason}" when it has one.
std::string candidate_text(const json& candidate);

// The members a split takes: the ticked ones and the new head, ascending,
// once each; error "请至少留一人在原户" when that is every living member.
struct TakeResult {
  std::vector<long long> ids;
  std::string error;
};
TakeResult take_list(const std::vector<long long>& ticked, long long new_head, size_t living_count);

std::string change_head_done_text(const json& reply);
std::string split_done_text(const json& reply);

}  // namespace velso::client::wizards
