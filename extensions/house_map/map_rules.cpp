// The house map's rules (see map_rules.hpp).
#include "extensions/house_map/map_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velso::ext::house_map {

namespace {

// Missing, null, boolean, array and object values give "", so callers test only for empty. Numbers
// become text, so a room stored as 201 and one stored as "201" give the same label.
std::string text_field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return text::strip(it->get<std::string>());
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number()) return it->dump();
  return {};
}

// Unlike text_field, a string id is taken untrimmed and other values go through dump(), so the id
// 7 reads "7".
std::string id_text(const json& house) {
  auto it = house.find("id");
  if (it == house.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string lower(std::string s) {
  // ASCII only: Chinese text has no case.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains from is not
  // replaced again. from must not be empty: an empty match is found at every position and the loop
  // would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

const std::vector<TileSource>& tile_sources() {
  // Built once and never changed, so references and pointers to its entries stay valid; MapView
  // keeps such a pointer. The order matters: the first entry is the fallback, and next_source_key
  // walks the list in this order.
  static const std::vector<TileSource> all = {
      {"amap", "高德卫星（快）", "https://webst01.is.autonavi.com", "/appmaptile?style=6&x={x}&y={y}&z={z}", 18, true},
      {"esri", "ESRI", "https://server.arcgisonline.com", "/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}",
       19, false},
      {"google", "Google", "https://mt1.google.com", "/vt/lyrs=s&hl=zh-CN&x={x}&y={y}&z={z}&s=Ga", 20, false},
  };
  return all;
}

const TileSource& source_of(const std::string& key) {
  for (const auto& s : tile_sources())
    if (key == s.key) return s;
  // An unknown or empty key falls back to the first source instead of failing.
  return tile_sources().front();
}

const std::string& next_source_key(const std::string& key) {
  // The keys are copied into strings that live as long as the program, because the function
  // returns a reference and TileSource holds only character pointers.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& s : tile_sources()) k.emplace_back(s.key);
    return k;
  }();
  auto it = std::find(keys.begin(), keys.end(), key);
  // The iterator is advanced only when the key was found. Both an unknown key and the last one
  // lead to the first, so "google" is followed by "amap".
  if (it == keys.end() || ++it == keys.end()) return keys.front();
  return *it;
}

bool is_http_url(const std::string& s) {
  const std::string l = lower(s);
  for (const char* scheme : {"http://", "https://"}) {
    const size_t n = std::char_traits<char>::length(scheme);
    if (l.size() > n && l.compare(0, n, scheme) == 0 && l.find_first_of(" \t\r\n") == std::string::npos) return true;
  }
  return false;
}

std::string host_setting_name(const TileSource& s) {
  std::string name = std::string("VELSO_MAP_HOST_") + s.key;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

std::string tile_host(const TileSource& s, const std::string& setting) {
  std::string v = text::strip(setting);
  if (!is_http_url(v)) return s.default_host;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string tile_url(const std::string& host, const TileSource& s, int z, int x, int y) {
  // MapView::fetch takes the empty result as a failed tile and sends no request.
  if (host.empty()) return {};
  std::string path = s.path;
  replace_all(path, "{x}", std::to_string(x));
  replace_all(path, "{y}", std::to_string(y));
  replace_all(path, "{z}", std::to_string(z));
  return host + path;
}

geo::LatLng to_layer(const TileSource& s, geo::LatLng p) { return s.gcj02 ? geo::wgs84_to_gcj02(p.lat, p.lng) : p; }
geo::LatLng from_layer(const TileSource& s, geo::LatLng p) { return s.gcj02 ? geo::gcj02_to_wgs84(p.lat, p.lng) : p; }

WorldPx to_world(geo::LatLng p, int z) {
  const double size = TILE_SIZE * std::ldexp(1.0, z);
  // The limit is the latitude at which the Mercator world is square. Without it the tangent and
  // 1/cos grow without bound towards the poles. Longitude is not limited, so x can lie outside the
  // world.
  const double lat = std::clamp(p.lat, -85.05112878, 85.05112878) * std::numbers::pi / 180;
  // y grows southwards from the top edge. At zoom 0 the size is 256, so latitude 0 and longitude 0
  // give x = 128 and y = 128.
  return {(p.lng + 180) / 360 * size, (1 - std::log(std::tan(lat) + 1 / std::cos(lat)) / std::numbers::pi) / 2 * size};
}

geo::LatLng from_world(WorldPx px, int z) {
  const double size = TILE_SIZE * std::ldexp(1.0, z);
  // Undoes the y formula of to_world: at zoom 0, y = 128 gives n = 0 and latitude 0, while y = 0
  // gives n = pi and about 85.05 degrees.
  const double n = std::numbers::pi * (1 - 2 * px.y / size);
  return {std::atan(std::sinh(n)) * 180 / std::numbers::pi, px.x / size * 360 - 180};
}

std::string house_core(const json& house) {
  std::string core;
  for (const char* key : {"building", "unit", "room_no"}) {
    std::string part = text_field(house, key);
    // Empty parts are left out together with their dash, so building 3 and room 201 without a unit
    // give "3-201".
    if (part.empty()) continue;
    if (!core.empty()) core += "-";
    core += part;
  }
  if (core.empty()) core = text_field(house, "address");
  return core;
}

std::string list_label(const json& house) {
  std::string core = house_core(house);
  if (core.empty()) core = "房屋#" + id_text(house);
  return std::string(point_of(house) ? "●" : "○") + " " + core;
}

std::string house_title(const json& house) {
  std::string core = house_core(house);
  return core.empty() ? "#" + id_text(house) : core;
}

std::optional<geo::LatLng> point_of(const json& record, const char* lat_key, const char* lng_key) {
  if (!record.is_object()) return std::nullopt;
  auto lat = record.find(lat_key), lng = record.find(lng_key);
  // Both values must be JSON numbers; a coordinate stored as text, such as "30.5", counts as no
  // point, and so does half a pair.
  if (lat == record.end() || lng == record.end() || !lat->is_number() || !lng->is_number()) return std::nullopt;
  return geo::LatLng{lat->get<double>(), lng->get<double>()};
}

std::string filter_haystack(const json& house) {
  // The line break keeps a one-line filter from matching across the end of the label and the start
  // of the address. The label includes its dot, so filtering by "●" lists the houses that have a
  // point.
  return lower(list_label(house)) + "\n" + lower(text_field(house, "address"));
}

std::string filter_needle(const std::string& filter) { return lower(text::strip(filter)); }

bool house_shown(const json& house, const std::string& filter) {
  const std::string f = filter_needle(filter);
  return f.empty() || filter_haystack(house).find(f) != std::string::npos;
}

std::string cut_chars(const std::string& s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are passed over, so only the first byte of a character
    // is counted and a cut can't split one. "村委会" cut to 2 stops at byte 6, where the third
    // character starts.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) return s.substr(0, i);
  }
  return s;
}

std::string office_marker_text(const json& org) {
  std::string label = org.is_object() ? text_field(org, "office_label") : "";
  if (label.empty()) label = "村委会";
  const std::string village = org.is_object() ? text_field(org, "village_name") : "";
  if (!village.empty()) label += "·" + village;
  // The limit covers label and village name together, so a long label pushes the end of the
  // village name out.
  return cut_chars(label, 20);
}

MarkerPick pick_markers(const std::vector<json>& items, const std::optional<geo::LatLng>& office) {
  MarkerPick pick;
  std::vector<std::pair<double, size_t>> marked;
  for (size_t i = 0; i < items.size(); ++i) {
    auto p = point_of(items[i]);
    if (!p) continue;
    // A squared distance in degrees, used only for ranking, so no root is taken. Without an office
    // all distances are 0.
    const double d = office ? (p->lat - office->lat) * (p->lat - office->lat) + (p->lng - office->lng) * (p->lng - office->lng) : 0;
    marked.emplace_back(d, i);
  }
  // Counted before the cut, so the caller can tell how many houses have a point even when fewer
  // are drawn.
  pick.marked = marked.size();
  if (marked.size() > MAX_MARKERS) {
    pick.capped = true;
    // Sorting happens only above the limit; otherwise the indices keep list order. The stable sort
    // leaves equally distant houses in list order. With 250 marked houses, the 200 nearest stay,
    // or the first 200 without an office.
    if (office)
      std::stable_sort(marked.begin(), marked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    marked.resize(MAX_MARKERS);
  }
  for (const auto& m : marked) pick.indices.push_back(m.second);
  return pick;
}

// The sixth decimal of a degree of latitude is about 0.1 m on the ground.
std::string fmt6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace velso::ext::house_map
