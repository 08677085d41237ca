// The farm module's number rules (area reader, area format, group order)
// and planting rules (crop limits and the full crop of a batch fill).
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "api/modules/farm/farm.hpp"
#include "api/registry/residents_common.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velso::api::farm {

namespace {

// A plain comparison also works for the bytes of UTF-8 text, which may be negative as char and
// must not be passed to std::isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: sign, digits with at most one point, an exponent.
bool decimal_syntax(std::string_view s) {
  // Needed ahead of strtod, which would also take hex numbers, inf and nan and would stop quietly
  // at trailing text. "1.", ".5" and "1e3" pass; "." and "1e" do not.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over, such as a unit after the number, makes the text invalid.
  return i == s.size();
}

}  // namespace

// Blanks and both kinds of comma are dropped wherever they stand, so "1,234.5" reads as 1234.5.
// Empty text is 0, while nullopt means text that is no number; the import relies on that
// difference.
std::optional<double> parse_area(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    if (text::is_space_at(text, i, &len)) {
      i += len;
    } else if (text[i] == ',') {
      ++i;
    } else if (text.substr(i, 3) == "\xEF\xBC\x8C") {  // ，
      i += 3;
    } else {
      s += text[i++];
    }
  }
  if (s.empty()) return 0.0;
  if (!decimal_syntax(s)) return std::nullopt;
  const double v = std::strtod(s.c_str(), nullptr);
  // Correct syntax can still overflow: "1e999" becomes infinity.
  if (!std::isfinite(v)) return std::nullopt;
  return num::area(v);
}

// The lenient reader for request bodies: what cannot be read becomes 0 instead of an error.
// Negative numbers are left for the callers to refuse.
double read_area(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? num::area(d) : 0.0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return parse_area(v.get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

std::string area_text(double v) {
  if (!std::isfinite(v) || std::fabs(v) < 1e-12) return "0";
  // The first call only measures the length; the buffer then needs one more byte for the
  // terminator, which is cut off again.
  const int n = std::snprintf(nullptr, 0, "%.8f", v);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), "%.8f", v);
  s.resize(static_cast<size_t>(n));
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A tiny negative such as -0.000000001 prints as "-0.00000000" and is trimmed to "-0", which is
  // shown as "0".
  if (s.empty() || s == "-0" || s == "-") return "0";
  return s;
}

bool group_before(std::string_view a, std::string_view b) {
  const auto la = registry::group_leading_number(a), lb = registry::group_leading_number(b);
  // Equal leading numbers fall through to text order, so different names never tie, as map keys
  // and sorting need.
  if (la != lb) return la < lb;
  return a < b;
}

// Returns the first fault found, or nullopt. It also changes v: the remark is stripped and cut, so
// store the values only after this call.
std::optional<std::string> planting_fault(PlantingValues& v, bool name_required) {
  v.remark = text::utf8_prefix(text::strip(v.remark), 255);
  const Crops& c = v.crops;
  if (v.area < 0 || c.early < 0 || c.middle < 0 || c.late < 0 || c.ratoon < 0) return "面积不能为负数";
  if (name_required && text::strip(v.planter_name).empty()) return "请填写种植人";
  if (v.area <= 0) return "分解面积须大于 0";
  // The pairs that remain allowed are early with late, and ratoon with any single other crop.
  if (c.early > 0 && c.middle > 0) return "种了早稻就不能再计中稻";
  if (c.middle > 0 && c.late > 0) return "种了中稻就不能再计晚稻";
  if (c.early > 0 && c.late > 0 && c.ratoon > 0) return "早稻+晚稻时不能再计再生稻";
  const std::pair<double, const char*> limits[] = {
      {c.early, "早稻"}, {c.middle, "中稻"}, {c.late, "晚稻"}, {c.ratoon, "再生稻"}};
  // Each crop is compared with the area on its own, not their sum: early 2 and late 2 on an area
  // of 2 is valid, as both grow on the same land.
  for (const auto& [area, name] : limits)
    if (area > v.area + kTolerance) return std::string(name) + "面积不能超过该种植人分解面积";
  return std::nullopt;
}

// Turns the fault into a 400 for the single-planting routes; callers that add their own context,
// like the import, use planting_fault directly.
void check_planting(PlantingValues& v, bool name_required) {
  if (auto fault = planting_fault(v, name_required)) fail(400, *fault);
}

const char* crop_name(std::string_view key) {
  if (key == "early_rice") return "早稻";
  if (key == "middle_rice") return "中稻";
  if (key == "late_rice") return "晚稻";
  if (key == "ratoon_rice") return "再生稻";
  return nullptr;
}

// Works on a copy and clears the crops that may not stand beside the new one. Filling early rice
// over an area of 3 with late 2 and ratoon 1 gives early 3, late 2, ratoon 0.
std::optional<Crops> full_crop(std::string_view key, double area, Crops c) {
  if (key == "early_rice") {
    c.early = area;
    c.middle = 0;
    if (c.late > 0) c.ratoon = 0;
  } else if (key == "middle_rice") {
    c.middle = area;
    c.early = c.late = 0;
  } else if (key == "late_rice") {
    c.late = area;
    c.middle = 0;
    if (c.early > 0) c.ratoon = 0;
  } else if (key == "ratoon_rice") {
    // Ratoon rice gives way rather than clearing two crops already entered, so nothing is filled.
    // An unknown key gives the same empty result.
    if (c.early > 0 && c.late > 0) return std::nullopt;
    c.ratoon = area;
  } else {
    return std::nullopt;
  }
  return c;
}

}  // namespace velso::api::farm
