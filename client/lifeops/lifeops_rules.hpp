// The rules of the life-event and batch dialogs, free of widgets: the
// numbers typed into them, the request bodies and the texts shown after
// the server answers.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client::lifeops {

// How many refusals a result box lists.
inline constexpr size_t kShownErrors = 8;

// A value read from an entry, or the text that stops the dialog.
template <class T>
struct Parsed {
  std::optional<T> value;
  std::string error;
  bool ok() const { return error.empty(); }
};

// The land area as the entry shows it: the shortest decimal form of a
// number ("2.50" → "2.5"), the raw text otherwise, empty for none.
std::string land_area_entry(const json& household);
// The typed area: empty counts as 0; not a number or negative is refused.
Parsed<double> land_area_value(std::string_view typed);
// "户主：{head}　户号：{number}" with "-" for an empty value.
std::string land_owner_line(const json& household);

// The body of PUT /api/households/{hid}/flags.
json flags_body(bool vacant, bool separated, std::string_view address);

// A target household typed into a move: empty means out of any household
// (a null id); anything else must be a whole number.
Parsed<json> target_household(std::string_view typed);
// "迁入" with a target household, "迁出" without.
std::string move_word(const json& household_id);

json batch_move_body(const std::vector<long long>& ids, const json& household_id, std::string_view relation,
                     std::string_view detail);
json death_body(std::string_view date, std::string_view cause, std::string_view remark);

// "#{id} {error}" for each of the first kShownErrors refusals, one a line.
std::string error_lines(const json& errors);
// "成功 {success}，失败 {failed}", then the refusals, one a line.
std::string batch_move_result(const json& reply);
// As the move, with the former heads ("原户主：{name}(户#{id})、…" and
// "请及时做户主变更") between the counts and the refusals.
std::string batch_decease_result(const json& reply);

// The soft delete's word for the kind (居民, 户籍户), empty for the others.
std::string soft_delete_word(std::string_view kind);
std::string soft_delete_question(size_t count, std::string_view kind);

// The single death's question and the revocation's.
std::string decease_question(long long rid, std::string_view name);
std::string revive_question(long long rid);

}  // namespace velso::client::lifeops
