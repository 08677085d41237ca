/*
 * Rounds numbers through their decimal digits instead of by binary arithmetic, where 2.675 is held
 * slightly below its written value and would round down. A double becomes text, the digits are
 * split at the point, rounded as characters with a carry, and read back. The text functions also
 * work alone and share one splitter, which decides what counts as a plain decimal.
 */
#include "util/decimal.hpp"

#include <charconv>
#include <cmath>

namespace velso::num {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The parts of a plain decimal text; false for any other text.
bool split_decimal(std::string_view s, bool& negative, std::string& whole, std::string& fraction) {
  negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  whole.clear();
  fraction.clear();
  bool point = false;
  for (char c : s) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      (point ? fraction : whole).push_back(c);
    } else {
      // A second point ends here too, as do exponents, "inf" and "nan".
      return false;
    }
  }
  // Either side of the point may be missing, as in "5." or ".5", but not both.
  return !whole.empty() || !fraction.empty();
}

}  // namespace

std::string decimal_text(double v) {
  if (!std::isfinite(v)) return "";
  // Plain notation of the largest and smallest doubles fits.
  char buf[1100];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

std::optional<std::string> round_decimal_text(std::string_view text, int places) {
  bool negative = false;
  std::string whole, fraction;
  if (places < 0 || !split_decimal(trimmed(text), negative, whole, fraction)) return std::nullopt;
  // Only the first dropped digit matters, and the sign is kept apart, so halves move away from
  // zero.
  const bool up = fraction.size() > size_t(places) && fraction[size_t(places)] >= '5';
  if (fraction.size() > size_t(places)) fraction.resize(size_t(places));
  std::string digits = whole + fraction;
  if (up) {
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    // The carry ran past the front: 9.995 to 2 places goes from 999 to 000 to 1000, which is cut
    // into 10 and 00 below.
    if (i == 0)
      digits.insert(digits.begin(), '1');
    else
      ++digits[i - 1];
  }
  // The cut is counted from the right, so a digit added by the carry lands in the whole part.
  std::string int_part = digits.substr(0, digits.size() - fraction.size());
  std::string frac_part = digits.substr(digits.size() - fraction.size());
  while (!frac_part.empty() && frac_part.back() == '0') frac_part.pop_back();
  size_t lead = int_part.find_first_not_of('0');
  int_part = lead == std::string::npos ? "0" : int_part.substr(lead);
  const bool zero = int_part == "0" && frac_part.empty();
  std::string out = negative && !zero ? "-" : "";
  out += int_part;
  if (!frac_part.empty()) out += "." + frac_part;
  return out;
}

double round_decimal(double v, int places) {
  if (!std::isfinite(v)) return v;
  auto rounded = round_decimal_text(decimal_text(v), places);
  if (!rounded) return v;
  return read_decimal(*rounded).value_or(v);
}

std::optional<double> read_decimal(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = false;
  std::string whole, fraction;
  if (!split_decimal(s, negative, whole, fraction)) return std::nullopt;
  // from_chars takes a minus sign but no plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  // Negative zero compares equal to 0 and is returned as plain 0.
  return d == 0 ? 0.0 : d;
}

}  // namespace velso::num
