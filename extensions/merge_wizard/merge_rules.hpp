// The merge wizard's rules, free of widgets: the search labels, the lines
// and choices drawn from a preview, the merge body and the texts shown.
#pragma once
#include <map>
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
// One member's chooser: the proposed relation first, then the options,
// each word once.
std::vector<std::string> relation_values(const std::string& proposed);

// The id of the head after the merge in that choice: the kept household's
// head, the incoming household's head or the chosen member; nothing when
// the preview names none.
std::optional<long long> head_after(const json& preview, const HeadChoice& head);

// A member whose relation to the head after the merge is bound in the wizard.
struct BindRow {
  json member;
  std::string proposed;  // the chooser's first value
  bool incoming = true;  // of the household merged in (else of the kept one)
};
// The rows of the binding step: every living member of the incoming
// household and, when the head comes from elsewhere, of the kept one, the
// head after the merge left out. A relation recorded toward a household's
// own head is proposed as it is only when that head stays head; otherwise it
// is "家属" (it was toward the old head), for the clerk to change.
std::vector<BindRow> binding_rows(const json& preview, const HeadChoice& head);

// A relation word naming a spouse (配偶, 夫, 妻, 丈夫, 妻子).
bool is_spouse_word(const std::string& relation);
// The living members that would be the head's spouse after the merge (the
// bound relation where one is given, else the recorded one), as
// "{name}（{relation}）"; more than one is refused before anything is sent.
std::vector<std::string> spouses_after(const json& preview, const HeadChoice& head,
                                       const std::map<long long, std::string>& bound);
// "#{id} {name}（原：{relation or -}）".
std::string member_row_label(const json& member);

// The merge's body; bindings as wizards::relation_overrides gives them.
json merge_body(long long from_hid, const HeadChoice& head, const json& bindings);

std::string confirm_question(long long keep_hid, const json& preview);
std::string done_text(const json& reply, size_t bound);

}  // namespace velso::ext::merge
