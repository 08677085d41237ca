/*
 * Turns the raw text of stored numbers into display text and decides when a number should be shown
 * as a date. Integer literals are handled as strings so that no digit is lost to a double; other
 * numbers are parsed and then formatted by the double overload of number_text. For dates,
 * is_date_format judges the number format and serial_date_text converts the day number. The
 * functions keep no state, and unusable input gives an empty optional instead of an exception.
 */
#include "api/xlsx/cell_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velso::xlsx {

namespace {

bool is_integer_literal(std::string_view s) {
  // A sign is skipped only when something follows it, so a lone "-" fails the digit test below.
  size_t i = s.size() > 1 && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

std::string trim_ascii(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return std::string(s.substr(a, b - a));
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, int& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. For z = 0 this leads to era 4, yoe 369, doy 306 and mp 10, which
  // is 1970-01-01.
  z += 719468;
  // Rounds down for negative z too, where plain division would round toward zero, so doe stays
  // within 0 to 146096.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

}  // namespace

// Expects a finite v; the string overload checks that before calling.
std::string number_text(double v) {
  if (v == 0) return "0";  // also -0
  char buf[400];
  if (std::floor(v) != v) {
    // Small fractions may come out with an exponent, such as 1e-05.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
  // A whole number: its shortest round-trip digits, placed without an exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars does not accept a leading '+', so the sign of "e+21" is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  std::string out = v < 0 ? "-" : "";
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  // Pads with zeros up to the units place: 1500 arrives as "1.5e+03", giving digits "15" and exp
  // 3, hence "1500".
  digits.resize(static_cast<size_t>(exp) + 1 > digits.size() ? static_cast<size_t>(exp) + 1 : digits.size(), '0');
  return out + digits;
}

bool number_is_exact(std::string_view stored) {
  std::string s = trim_ascii(stored);
  if (is_integer_literal(s)) return true;
  double v = 0;
  const char* first = s.data() + (!s.empty() && s[0] == '+');
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  // A text that does not parse counts as exact; read_cell asks only after number_text has accepted
  // the value.
  return ec != std::errc() || std::fabs(v) < 9007199254740992.0;
}

std::optional<std::string> number_text(std::string_view stored) {
  std::string s = trim_ascii(stored);
  if (is_integer_literal(s)) {
    bool neg = s[0] == '-';
    size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    // The loop above keeps the last digit, so "+007" becomes "7" and "-000" becomes "0" without a
    // sign.
    std::string digits = s.substr(i);
    double v = 0;
    // Parsed only to refuse literals beyond the range of a double; the text returned comes from
    // the digits themselves.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec != std::errc()) return std::nullopt;
    return neg && digits != "0" ? "-" + digits : digits;
  }
  double v = 0;
  const char* first = s.data();
  if (!s.empty() && s[0] == '+') ++first;
  if (first != s.data() && first != s.data() + s.size() && *first == '-') return std::nullopt;  // "+-5"
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  // The end test refuses trailing characters as in "12abc", and isfinite refuses "inf" and "nan",
  // which from_chars parses.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return number_text(v);
}

bool is_date_format(int id, std::string_view code) {
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58)) return true;
  if (id < 164 && code.empty()) return false;  // another built-in format
  bool ymd = false, hs = false, month_or_minute = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      size_t j = code.find('"', i + 1);
      if (j == std::string_view::npos) break;
      i = j;
    } else if (c == '[') {
      size_t j = code.find(']', i + 1);
      if (j == std::string_view::npos) break;
      i = j;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal (or padding)
    } else if (c == ';') {
      break;  // the first section decides
    } else {
      // Setting this bit lowercases ASCII letters, so "YYYY" and "yyyy" count alike.
      char l = static_cast<char>(c | 0x20);
      if (l == 'y' || l == 'd') ymd = true;
      else if (l == 'h' || l == 's') hs = true;
      else if (l == 'm') month_or_minute = true;
    }
  }
  // An m alone is taken as a month, but as minutes once an h or s was seen: "mmm" is a date,
  // "h:mm" is not.
  return ymd || (month_or_minute && !hs);
}

std::optional<std::string> serial_date_text(double serial, bool date1904) {
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466.0) return std::nullopt;
  // Rounded before splitting into days and seconds, so a time just short of midnight carries into
  // the next day: 1.999999 becomes day 2 at 00:00:00, never 24:00:00.
  long long total = std::llround(serial * 86400.0);
  long long days = total / 86400, secs = total % 86400;
  // Day 0 of the 1900 system is 1899-12-31 up to the phantom 1900-02-29
  // (serial 60, shown here as 1900-02-28); from serial 61 on it is 1899-12-30.
  long long epoch;  // days from 1970-01-01 to the system's day 0
  if (date1904) {
    epoch = -24107;  // 1904-01-01
  } else if (days >= 61) {
    epoch = -25569;  // 1899-12-30
  } else {
    epoch = -25568;  // 1899-12-31
    if (days == 60) days = 59;
  }
  int y, m, d;
  civil_from_days(epoch + days, y, m, d);
  // Serials below 1 in the 1900 system land on 1899-12-31 and are refused here; read_cell then
  // leaves the cell a number.
  if (y < 1900 || y > 9999) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02lld:%02lld:%02lld", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  return std::string(buf);
}

}  // namespace velso::xlsx
