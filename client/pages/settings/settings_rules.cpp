/*
 * Turns raw entry text and the organisation JSON into values and wording for the settings pages,
 * depending on nothing but the arguments. Unusable input shows in the return value: no point for
 * bad coordinates, a message for a bad password, a left-out part for an absent preview value.
 */
#include "client/pages/settings/settings_rules.hpp"

#include <nlohmann/json.hpp>

#include "client/forms/form_rules.hpp"
#include "util/text.hpp"

namespace velso::client::settings {

namespace {

std::string text_at(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Coordinates may arrive as JSON numbers: 30.5 becomes the text "30.5" here.
  return it->dump();
}

}  // namespace

std::optional<OfficePoint> office_point(const std::string& lat, const std::string& lng) {
  // Two blanks give a point with neither value set, which callers must tell apart from nullopt,
  // the sign of a malformed entry.
  if (text::strip(lat).empty() && text::strip(lng).empty()) return OfficePoint{};
  auto la = forms::parse_number(lat), lo = forms::parse_number(lng);
  if (!la || !lo) return std::nullopt;
  return OfficePoint{*la, *lo};
}

std::string village_preview(const json& org) {
  std::string title = text::strip(text_at(org, "display_title"));
  std::string out = "预览：" + (title.empty() ? std::string("岚禾系统") : title);
  std::string code = text::strip(text_at(org, "village_code"));
  if (!code.empty()) out += "（编码 " + code + "）";
  std::string lat = text_at(org, "office_lat"), lng = text_at(org, "office_lng");
  if (!lat.empty() && !lng.empty()) out += " · 村委会 " + lat + ", " + lng;
  return out;
}

std::string new_password_problem(const std::string& typed, const std::string& again) {
  if (typed != again) return "两次新密码不一致";
  if (text::utf8_length(text::strip(typed)) < 6) return "新密码至少 6 位";
  return "";
}

}  // namespace velso::client::settings
