// Rules of the retired-veteran view, free of widgets: the 优抚对象 choice of
// the service-status filter, the veteran editor's fields and the body it
// saves, and how the edited record is found.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.hpp"

namespace velso::ext::youfu {

inline constexpr const char* YOUFU = "优抚对象";
inline constexpr const char* RETIRED = "退役军人";
inline constexpr const char* ACTIVE = "现役军人";
inline constexpr const char* PROOF_FILE = "_velso_youfu_proof.txt";
inline constexpr const char* CLASS_MARKER = "_velso_youfu_veteran_v3";
inline constexpr const char* EDIT_MARKER = "_velso_veteran_dbl_edit_v3";
inline constexpr const char* HOOK_TAG = "_velso_youfu_v3";
inline constexpr const char* SHOW_TAG = "_velso_vet_dbl_show_kind_v3";
inline constexpr const char* LOAD_TAG = "_velso_vet_dbl_load_v3";
inline constexpr const char* TABLE_MARKER = "_velso_vet_dbl_bound_v3";

// A chooser's values with 优抚对象 inserted after 退役军人, when they hold
// both service statuses and not it yet; none when nothing changes.
std::optional<std::vector<std::string>> with_youfu(const std::vector<std::string>& values);

// The editor's fields in order: record field, label, chooser values (empty
// for an entry).
struct VetField {
  const char* field;
  const char* label;
  std::vector<std::string> choices;
};
const std::vector<VetField>& vet_edit_fields();

// 现役军人 or 现役 → 现役军人, anything else 退役军人.
std::string normalize_service(std::string_view status);
// The status the editor opens with: service_status_raw, else service_status.
std::string service_of(const json& record);
// The body of PUT /api/veterans/{id} from the editor's values (by field).
json vet_body(const json& record, const std::vector<std::pair<std::string, std::string>>& values);

// A cell that shows an ID-card number: 15 or 18 characters beginning with a digit.
bool looks_like_id_card(std::string_view cell);
// The record of a row: by id, else (with a number) by ID-card number.
std::optional<json> find_record(const json& items, long long id, const std::string& id_card);

}  // namespace velso::ext::youfu
