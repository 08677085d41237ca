/*
 * Builds the organisation profile by laying five stored settings over fixed defaults. Texts are
 * stripped before use, and a setting that is missing or not a string ends up as an empty text, so
 * the reply keeps the same keys whatever the table holds.
 */
#include "api/core/org.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include "util/text.hpp"

namespace velso::api {

namespace {

const char* const kBrand = "岚禾系统";
const char* const kLongSubtitle = "社区户籍 · 专项档案 · 内网办公";

// A whole text read as a finite number.
std::optional<double> parse_number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end check refuses "12abc"; the
  // finite check refuses "inf", "nan" and overflow.
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

json default_org_profile() {
  return {{"village_name", ""},        {"village_code", ""},   {"village_intro", ""},
          {"display_title", kBrand},   {"subtitle", kLongSubtitle},
          {"office_lat", nullptr},     {"office_lng", nullptr}, {"office_label", "村委会"}};
}

json read_org_profile(db::Connection& c) {
  std::map<std::string, std::string> v;
  for (const auto& r : c.query("SELECT k, v FROM app_settings WHERE k IN (%s,%s,%s,%s,%s)",
                               {"village_name", "village_code", "village_intro", "office_lat", "office_lng"}))
    if (r["v"].is_string()) v[r["k"].get<std::string>()] = r["v"].get<std::string>();
  json org = default_org_profile();
  std::string name = text::strip(v["village_name"]);
  org["village_name"] = name;
  org["village_code"] = text::strip(v["village_code"]);
  org["village_intro"] = text::strip(v["village_intro"]);
  // With a village name the brand moves from the title to the subtitle; without one the long
  // subtitle fills that place.
  org["display_title"] = name.empty() ? kBrand : name;
  org["subtitle"] = name.empty() ? kLongSubtitle : kBrand;
  auto lat = parse_number(text::strip(v["office_lat"])), lng = parse_number(text::strip(v["office_lng"]));
  if (lat && lng && *lat >= -90 && *lat <= 90 && *lng >= -180 && *lng <= 180) {
    org["office_lat"] = *lat;
    org["office_lng"] = *lng;
  }
  return org;
}

}  // namespace velso::api
