// The record forms' rules, free of widgets: the resident form's edit record,
// the ID-card recognition label, the relation presets, and the request bodies
// of the resident, household and pick-then-fill forms with their checks.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client {

// One choice of the party-branch box: the label and the branch id (none
// for the placeholder).
struct BranchChoice {
  std::string label;
  std::optional<long long> id;
};

namespace forms {

inline constexpr const char* BRANCH_PLACEHOLDER = "（请选择党支部）";
inline constexpr const char* NO_GROUP = "未分组";

// A value as the form shows it: empty for null or missing, numbers in their
// shortest form.
std::string text_of(const json& record, std::string_view key);

// Whole numbers as typed into an entry (trimmed first); none for empty or
// malformed text.
std::optional<long long> parse_whole(std::string_view text);
// The client's one reader of amounts and areas, typed or served as text:
// plain decimal notation after trimming (digits with at most one point, an
// optional leading minus, thousands commas between groups of three as in
// "1,000.5"). None for empty text, hexadecimal, exponents, words, a plus
// sign, misplaced commas and values out of range.
std::optional<double> parse_number(std::string_view text);

// An amount or area field of a form as the body sends it: blank gives
// `blank`; text that is no number fails with "{label}请填写数字", a negative
// where none is allowed with "{label}不能为负".
struct NumberField {
  json value;
  std::string error;
  bool ok() const { return error.empty(); }
};
NumberField number_field(std::string_view typed, std::string_view label, const json& blank, bool negative_ok = false);

// The edit record of the resident form from the reply of GET
// /api/residents/{rid}: the item with its veteran, party and disability rows
// flattened into form keys; missing values become empty text.
json edit_record(const json& reply);
bool is_edit(const json& edit_item);

// What the ID-card entry's text gives: with a parse, the gender, the birth
// date and "年龄：{age}岁（{date}）"; without, "年龄：—（证号无效或不完整）".
struct IdRecognition {
  bool ok = false;
  std::string gender, birth_date, label;
};
IdRecognition recognize_id_card(std::string_view text);

// The relation box's choices and preset.
struct RelationChoices {
  std::vector<std::string> choices;
  std::string preset;
};
RelationChoices relation_choices(const json& edit_item, bool household_prefilled);

// The party-status box's preset and the branch box's text for an edit record.
std::string party_status_preset(const json& edit_item);
std::string branch_preset(const std::vector<BranchChoice>& branches, const json& edit_item);

// The branch choices of a GET /api/party-branches reply: the placeholder,
// then one per branch with an id ("支部#{id}" without a name).
std::vector<BranchChoice> branch_choices(const json& reply);

// A body, or the text that stops the save.
struct BodyResult {
  json body;
  std::string error;
  bool ok() const { return error.empty(); }
};

// What the resident form holds when saving (texts as typed).
struct ResidentFormValues {
  std::map<std::string, std::string> entries;  // by form key
  std::string gender, relation;
  bool is_veteran = false, is_party_member = false, is_disabled = false;
  std::string veteran_service_status, party_status, party_branch;
};
BodyResult resident_body(const ResidentFormValues& v, const json& edit_item, const std::vector<BranchChoice>& branches);
// The body of PUT /api/residents/{rid} that changes one field: every column
// the update writes (household_id, name, id_card, phone, gender, birth_date,
// relation, ethnicity, education, identity_info, work_info, remark) taken
// from edit_record of a fresh read, with only that field replaced. A gender
// other than 男, 女 or 未知 becomes 未知, an empty birth date null, an empty or
// 0 household null. The register switches are left out, so the server keeps
// the veteran, party and disability records as they are.
json single_field_body(const json& edit_item, const std::string& field, const std::string& value);

// The group id of the household form's group box: the mapped id of a
// listed label, else the digits before the first "·" of a typed label.
std::optional<long long> group_id_for(std::string_view label, const std::map<std::string, long long>& mapped);
// The group box's label of a GET /api/groups/options item.
std::string group_label(const json& group);

BodyResult household_body(const std::map<std::string, std::string>& entries, bool is_dibao, bool is_tekun,
                          std::optional<long long> group_id);

// The pick-then-fill form: the row text of a search result and the bodies.
using ExtraValues = std::vector<std::pair<std::string, std::string>>;  // field key, typed text
std::string pick_row_label(const json& row, bool household);
BodyResult pick_resident_body(const json& row, const ExtraValues& extras, std::string_view kind,
                              const json& force_extra);
BodyResult pick_household_body(const json& row, const ExtraValues& extras);

}  // namespace forms
}  // namespace velso::client
