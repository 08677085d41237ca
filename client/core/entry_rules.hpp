// Checks the dialogs run on their entries before a form is sent: which
// entries hold a date, and the Chinese message for one that does not parse.
// Widget-free.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace velso::client {

// A field key that holds a date (death_date, term_start, …) or a label that
// asks for one ("…(YYYY-MM-DD)").
bool is_date_field(std::string_view key, std::string_view label);
// The label without its marks: a trailing "*" and a parenthesised format
// hint ("任期起(YYYY-MM-DD)*" → "任期起").
std::string field_name(std::string_view label);
// None when the text is empty or a valid YYYY-MM-DD date (a time after it is
// allowed, as the server allows it); else the message naming the field.
std::optional<std::string> date_entry_problem(std::string_view label, std::string_view text);
// For a valid date: the message when it lies after today ("「去世日期」不能晚于今天（…）").
std::optional<std::string> future_date_problem(std::string_view label, std::string_view text, const Date& today);
// For two valid dates: the message when the later one lies before the
// earlier one ("「退伍时间」不能早于「入伍时间」"); none when either is blank.
std::optional<std::string> date_order_problem(std::string_view later_label, std::string_view later_text,
                                              std::string_view earlier_label, std::string_view earlier_text);

}  // namespace velso::client
