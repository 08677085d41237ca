// The party page's rules, free of widgets: the summary line, the roster
// heading, the award year filter, and the request bodies of status changes,
// member edits, awards and the branch binding. Member bodies carry every
// stored field of the row, so that a change keeps what the page does not show.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/forms/form_rules.hpp"

namespace velso::client::party {

inline constexpr const char* kAwardSegment = "优秀评选";
inline constexpr const char* kRosters[] = {"正式党员", "预备党员", "入党积极分子"};
// The status choices of the move and binding dialogs, in their order.
inline constexpr const char* kStatusChoices[] = {"入党积极分子", "预备党员", "正式党员"};

bool is_roster(const std::string& segment);

// "支部 {branches} · 名册 {members_total}人（正式 … / 预备 … / 积极分子 …） · 本年优秀评选 …".
std::string summary_text(const json& reply);

// Without a branch "请先在左侧选择党支部"; else "{branch} · {roster}" and,
// once loaded, "（{count}人）".
std::string roster_heading(bool has_branch, const std::string& branch, const std::string& roster,
                           std::optional<long long> count);

// The award list's year filter: the trimmed entry when it is digits only.
std::optional<std::string> award_year_filter(const std::string& entry);

// PUT /api/party_members/{rid} from a roster row, every stored field kept.
json member_body(const json& row);

// The member edit: the trimmed entries by key (party_status, join_date,
// duty, introducer, address, remark) and the chosen branch name; the id of
// the loaded branch of that name goes along (none: the server resolves the name).
json member_edit_body(const json& row, const std::map<std::string, std::string>& entries, const std::string& branch,
                      const std::vector<BranchChoice>& branches);

// POST /api/party-awards from the prefill and the entries (by key).
forms::BodyResult award_body(const json& prefill, const std::map<std::string, std::string>& entries, int this_year);

// PUT /api/residents/{rid} that binds a resident to a branch: the resident's
// whole record from GET /api/residents/{rid} with the party fields set.
struct Binding {
  std::string branch;  // label of the chosen choice
  std::string status;
  std::string join_date, duty;
};
forms::BodyResult bind_body(const json& resident_reply, const Binding& b, const std::vector<BranchChoice>& branches);

// The binding dialog's presets from the party row.
std::string bind_branch_preset(const std::vector<BranchChoice>& choices, const json& party_row);
std::string status_preset(const json& row, const std::string& fallback);

}  // namespace velso::client::party
