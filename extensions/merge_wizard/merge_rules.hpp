// The merge wizard's rules, free of widgets: the search labels, the lines
// and choices drawn from a preview, the merge body and the texts shown.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "client/core/json.hpp"

namespace velso::ext::merge {


// "#{id} {household_no}　{head_name or -}　{member_count}人".
std::string search_label(const json& household);
// The labels of a GET /api/households reply, the kept household left out,
// each with its household id, in the reply's order.
std::vector<std::pair<std::string, long long>> search_labels(const json& reply, long long keep_hid);

// "保留：#…" / "并入：#…" line of a preview side.
std::string side_line(const char* word, const json& side);

// A choice of the head after the merge.
struct HeadChoice {
  std::string label;
  std::string mode;  // keep, from or resident
  std::optional<long long> resident_id;
};
std::vector<HeadChoice> head_choices(const json& preview);
// The mode of the chooser's text; a text that is not a label counts as keep.
HeadChoice head_of(const std::vector<HeadChoice>& choices, const std::string& text);

// The relation words offered: the client's head relations, "家属" appended
// when they lack it.
std::vector<std::string> relation_options();
// One incoming member's chooser: the current relation (trimmed; "家属" when
// empty or 户主) first, then the options, each word once.
std::vector<std::string> relation_values(const json& member);
// "#{id} {name}（原：{relation or -}）".
std::string member_row_label(const json& member);

// The merge's body; bindings as wizards::relation_overrides gives them.
json merge_body(long long from_hid, const HeadChoice& head, const json& bindings);

std::string confirm_question(long long keep_hid, const json& preview);
std::string done_text(const json& reply, size_t bound);

}  // namespace velso::ext::merge
