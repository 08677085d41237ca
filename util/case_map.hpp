// Upper and lower case of UTF-8 text, one code point for one, by the simple
// case mapping MySQL and MariaDB apply in LOWER and UPPER (the letters of
// the Basic Multilingual Plane their tables know: Latin, Greek, Cyrillic,
// Armenian, Georgian, full-width Latin, circled letters and the like; every
// other character, every ideograph and everything outside the plane stays).
// The SQLite connection's LOWER and UPPER are these, so that statements fold
// alike on both databases.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velso::text {

char32_t lower_code(char32_t c);
char32_t upper_code(char32_t c);

// Invalid UTF-8 bytes pass unchanged.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// The same, nothing when the text would stay as it is (most texts: digits,
// ideographs, ASCII already in that case), so that callers can keep it.
std::optional<std::string> lowered(std::string_view s);
std::optional<std::string> uppered(std::string_view s);
// Whether the text holds a letter that has another case.
bool has_case(std::string_view s);

}  // namespace velso::text
