// The benefit types and the value readers shared with the import.
#include <charconv>
#include <cmath>

#include "api/modules/benefits/benefits.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::benefits {

// Holds the fixed list of benefit types and turns loosely typed JSON values into text, dates and
// numbers. text_form is the centre: text_at, compare_text, read_date and both number readers go
// through it, so a change in how it writes a value shifts them together. The readers answer
// unusable input with null or the caller's default instead of an error.
const std::vector<BenefitType>& benefit_labels() {
  static const std::vector<BenefitType> t = {
      {"dibao", "低保", "元/月"},          {"tekun", "特困救助", "元/月"},     {"farm_subsidy", "种田补贴", "元/年"},
      {"veteran", "退役军人优待", ""},     {"disabled", "残疾人保障", ""},     {"disabled_nursing", "护理补贴", "元/月"},
      {"disabled_living", "生活补贴", "元/月"}, {"party", "党内身份", ""}, {"head_card", "一卡通", ""},
      {"other", "其他待遇", ""},
  };
  return t;
}

namespace {
const BenefitType* find_type(std::string_view type) {
  for (const auto& t : benefit_labels())
    if (type == t.type) return &t;
  return nullptr;
}

bool iso_stamp(const std::string& s) {
  // The length test comes first because the indexes after it rely on it. 19 characters is the
  // length of 2024-03-05T10:20:30, so a bare date does not match.
  return s.size() >= 19 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == ' ') && s[13] == ':' &&
         parse_date(s.substr(0, 10)).has_value();
}

std::string double_text(double d) {
  if (!std::isfinite(d)) return d != d ? "nan" : (d > 0 ? "inf" : "-inf");
  char buf[64];
  double mag = std::fabs(d);
  // Plain decimals from 0.0001 up to, but not including, 1e16. 5.0 comes out of to_chars as "5"
  // and gets its ".0" back; 1e16 takes the scientific form below.
  if (d == 0 || (mag >= 1e-4 && mag < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string default_label(std::string_view type) {
  const BenefitType* t = find_type(type);
  return t ? t->label : "其他待遇";
}

std::string default_unit(std::string_view type) {
  const BenefitType* t = find_type(type);
  return t ? t->unit : "";
}

std::string text_form(const json& v) {
  if (v.is_null()) return "";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) return double_text(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) {
    std::string s = text::strip(v.get<std::string>());
    // A timestamp keeps just its date: "2024-03-05 10:20:30" becomes "2024-03-05" and so equals a
    // plain date.
    if (iso_stamp(s)) s.resize(10);
    return s;
  }
  return v.dump();
}

std::string text_at(const json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? "" : text_form(*it);
}

std::string compare_text(const json& v) {
  std::string s = text_form(v);
  size_t i = s[0] == '-' ? 1 : 0;
  size_t dot = s.find('.');
  if (dot == std::string::npos || dot == i || dot + 1 > s.size()) return s;
  // Trailing zeros go from plain decimals alone: "12.50" gives "12.5" and "12.00" gives "12". One
  // other character, as in "1.2.0", leaves the text as it was.
  for (size_t k = i; k < s.size(); ++k)
    if (k != dot && (s[k] < '0' || s[k] > '9')) return s;
  size_t end = s.find_last_not_of('0');
  s.resize(end == dot ? dot : end + 1);
  return s;
}

json read_date(const json& v) {
  std::string s = text::replace_all(text_form(v), "/", "-");
  if (s.empty()) return nullptr;
  s = s.substr(0, 10);
  auto parts = text::split(s, '-');
  if (parts.size() != 3 || parts[0].size() != 4 || parts[1].empty() || parts[1].size() > 2 || parts[2].empty() ||
      parts[2].size() > 2)
    return nullptr;
  // std::stoi throws on text without digits; this test and the length limits above keep the three
  // calls within range.
  for (const auto& p : parts)
    if (!text::is_ascii_digits(p)) return nullptr;
  int y = std::stoi(parts[0]), m = std::stoi(parts[1]), d = std::stoi(parts[2]);
  if (!valid_date(y, m, d)) return nullptr;
  return Date{y, m, d}.iso();
}

double read_number(const json& v, double dflt) {
  if (v.is_number()) return v.get<double>();
  std::string s = text::replace_all(text_form(v), ",", "");
  if (s.empty()) return dflt;
  double d = 0;
  auto r = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
  // The whole text must be used up: "1,200" has lost its comma and gives 1200, while "12元" stops
  // early and gives the default.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d)) return dflt;
  return d;
}

long long read_integer(const json& v, long long dflt) {
  if (v.is_number_integer()) return v.get<long long>();
  std::string s = text_form(v);
  if (s.empty()) return dflt;
  double d = 0;
  auto r = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
  // The bound lies just below 2^63 (about 9.223e18), which keeps the cast defined. "12.9" gives 12
  // and "-12.9" gives -12; commas are not removed here, so "1,200" gives the default.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d) || std::fabs(d) >= 9.2e18) return dflt;
  return static_cast<long long>(std::trunc(d));
}

}  // namespace velso::api::benefits
