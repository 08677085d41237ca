#include "client/pages/settings/settings_rules.hpp"

#include <cmath>
#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velso::client::settings {

namespace {

std::optional<double> decimal(const std::string& typed) {
  std::string t = text::strip(typed);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (!end || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  // Only plain decimal notation: no hexadecimal, infinity or exponent words.
  for (char ch : t)
    if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '+')) return std::nullopt;
  return v;
}

std::string text_at(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

std::optional<OfficePoint> office_point(const std::string& lat, const std::string& lng) {
  if (text::strip(lat).empty() && text::strip(lng).empty()) return OfficePoint{};
  auto la = decimal(lat), lo = decimal(lng);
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
