// Entry checks of the dialogs.
#include "client/core/entry_rules.hpp"

#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::client {

bool is_date_field(std::string_view key, std::string_view label) {
  // The label hint is enough by itself, whatever the key is called.
  if (label.find("YYYY-MM-DD") != std::string_view::npos) return true;
  for (std::string_view end : {"date", "_start", "_end"})
    if (text::ends_with(key, end)) return true;
  return false;
}

std::string field_name(std::string_view label) {
  std::string s = text::strip(label);
  while (!s.empty() && s.back() == '*') s.pop_back();
  // Stars are removed on both sides of this cut because one may stand after the bracket or before
  // it: "姓名*(必填)" is cut to "姓名*" and then loses its star.
  for (std::string_view open : {"(", "（"}) {
    size_t at = s.find(open);
    // A label that starts with a bracket is kept, since cutting at 0 would leave no name for the
    // message.
    if (at != std::string::npos && at > 0) s = s.substr(0, at);
  }
  s = text::strip(s);
  while (!s.empty() && s.back() == '*') s.pop_back();
  return s;
}

std::optional<std::string> date_entry_problem(std::string_view label, std::string_view raw) {
  const std::string t = text::strip(raw);
  if (t.empty()) return std::nullopt;
  const bool timed = t.size() > 10 && (t[10] == ' ' || t[10] == 'T');
  // The length is checked besides parse_date, so "2026-3-10", with 9 characters, is refused before
  // it is parsed.
  if ((t.size() == 10 || timed) && parse_date(t)) return std::nullopt;
  return "「" + field_name(label) + "」不是有效日期，请按 YYYY-MM-DD 填写，例如 2026-03-10";
}

std::optional<std::string> future_date_problem(std::string_view label, std::string_view raw, const Date& today) {
  auto d = parse_date(text::strip(raw));
  // Text that does not parse gives no message here; date_entry_problem reports it. Today itself
  // passes.
  if (!d || *d <= today) return std::nullopt;
  return "「" + field_name(label) + "」不能晚于今天（" + today.iso() + "）";
}

std::optional<std::string> date_order_problem(std::string_view later_label, std::string_view later_text,
                                              std::string_view earlier_label, std::string_view earlier_text) {
  auto later = parse_date(text::strip(later_text)), earlier = parse_date(text::strip(earlier_text));
  // Equal dates pass, and an unparsable side skips the comparison.
  if (!later || !earlier || *later >= *earlier) return std::nullopt;
  return "「" + field_name(later_label) + "」不能早于「" + field_name(earlier_label) + "」";
}

}  // namespace velso::client
