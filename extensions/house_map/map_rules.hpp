// The house map's widget-free rules: imagery sources and their tile
// addresses, Web-Mercator pixels, house labels, the list filter, the office
// point and which markers are drawn.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "client/core/json.hpp"
#include "extensions/house_map/geo_conv.hpp"

namespace velso::ext::house_map {

inline constexpr int TILE_SIZE = 256;
inline constexpr double DEFAULT_CENTER_LAT = 30.5728, DEFAULT_CENTER_LNG = 104.0668;
inline constexpr size_t MAX_MARKERS = 200;
inline constexpr size_t MARKER_BATCH = 40;

struct TileSource {
  const char* key;
  const char* label;
  const char* default_host;
  const char* path;  // with {x}, {y}, {z}
  int max_zoom;
  bool gcj02;  // drawn in GCJ-02
};

// amap (the default), esri, google, in switching order.
const std::vector<TileSource>& tile_sources();
const TileSource& source_of(const std::string& key);
const std::string& next_source_key(const std::string& key);

// The installation setting naming the source's host: VELSO_MAP_HOST_ and
// the key in capitals.
std::string host_setting_name(const TileSource& s);
// The setting's value when it is an http(s) URL, else the built-in host.
std::string tile_host(const TileSource& s, const std::string& setting);
// The tile's URL on host; "" without a host.
std::string tile_url(const std::string& host, const TileSource& s, int z, int x, int y);
bool is_http_url(const std::string& s);

// Stored (WGS-84) point → point drawn on the layer, and back.
geo::LatLng to_layer(const TileSource& s, geo::LatLng p);
geo::LatLng from_layer(const TileSource& s, geo::LatLng p);

// Web-Mercator world pixels at zoom z (the world is TILE_SIZE·2^z wide).
struct WorldPx {
  double x = 0, y = 0;
};
WorldPx to_world(geo::LatLng p, int z);
geo::LatLng from_world(WorldPx px, int z);

// Building-unit-room, else the address, else "" (callers add the fallback).
std::string house_core(const json& house);
// "●" / "○", a blank and the core or "房屋#id".
std::string list_label(const json& house);
// The core, else "#id".
std::string house_title(const json& house);
// A point whose lat and lng are both present and numeric.
std::optional<geo::LatLng> point_of(const json& record, const char* lat_key = "lat", const char* lng_key = "lng");
bool house_shown(const json& house, const std::string& filter);
// What the filter searches (the list label and the address, lower case),
// and the filter made ready (trimmed, lower case).
std::string filter_haystack(const json& house);
std::string filter_needle(const std::string& filter);

// Cut to n characters (code points).
std::string cut_chars(const std::string& s, size_t n);
std::string office_marker_text(const json& org);

// Which marked houses get a marker: at most MAX_MARKERS, the nearest to the
// office when there are more, else the first ones; capped says whether some
// were left out.
struct MarkerPick {
  std::vector<size_t> indices;  // into the items
  size_t marked = 0;
  bool capped = false;
};
MarkerPick pick_markers(const std::vector<json>& items, const std::optional<geo::LatLng>& office);

std::string fmt6(double v);

}  // namespace velso::ext::house_map
