// Text helpers shared by server and client: trimming as Python's str.strip()
// does, ASCII digit tests, UTF-8 lengths and cuts.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velso::text {

// Removes leading and trailing Unicode white space (U+3000 included).
std::string strip(std::string_view s);
// The text with every Unicode white space removed, wherever it stands.
std::string remove_spaces(std::string_view s);
// Whether the text holds a Unicode white space anywhere (a quick byte scan).
bool has_space(std::string_view s);
// strip() as a view into s, without a copy.
std::string_view strip_view(std::string_view s);
// True when s is empty once stripped; reads only up to its first other character.
bool is_blank(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// True when the code point starting at s[i] is white space; sets len to its byte length.
bool is_space_at(std::string_view s, size_t i, size_t* len);

bool is_ascii_digits(std::string_view s);  // non-empty and only 0-9
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Number of code points in valid UTF-8 (invalid bytes count one each).
size_t utf8_length(std::string_view s);
// The first n code points.
std::string utf8_prefix(std::string_view s, size_t n);
// True when the text holds a CJK ideograph.
bool has_cjk(std::string_view s);

std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

// Every byte but A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex): safe in any
// part of a URL, "/" included.
std::string percent_encode(std::string_view s);
// %XX sequences decoded (a malformed one kept as written); plus_is_space
// reads "+" as a blank, as form-encoded queries write it.
std::string percent_decode(std::string_view s, bool plus_is_space = false);

}  // namespace velso::text
