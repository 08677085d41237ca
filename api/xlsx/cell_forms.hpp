// The text forms of stored cell values and the number-format rule that marks
// date cells; pure functions the reader uses and the tests call directly.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velso::xlsx {

// A stored number as text: an integer literal keeps its digits (an 18-digit
// number stored by a producer that writes integers exactly stays whole);
// another whole value is written without a decimal part or exponent; any
// other value in the shortest form that reads back the same. Nothing for a
// text that is not a finite number.
std::optional<std::string> number_text(std::string_view stored);
std::string number_text(double v);
// False when the stored number is not an integer literal and its magnitude
// reaches 2^53, so that its digits are not all the ones first typed.
bool number_is_exact(std::string_view stored);

// True for the built-in date and time formats (14 to 22, 45 to 47 and the
// East Asian date formats 27 to 36 and 50 to 58) and for a custom format
// code that holds year, month or day letters outside quoted text, escapes
// and bracketed sections (a code with only h, m and s is a time).
bool is_date_format(int num_fmt_id, std::string_view custom_code);

// 'YYYY-MM-DD HH:MM:SS' of a serial day number in the 1900 or the 1904
// date system, to the nearest second; nothing outside years 1900 to 9999.
std::optional<std::string> serial_date_text(double serial, bool date1904);

}  // namespace velso::xlsx
