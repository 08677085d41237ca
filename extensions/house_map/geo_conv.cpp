// WGS-84 ↔ GCJ-02 (see geo_conv.hpp).
#include "extensions/house_map/geo_conv.hpp"

#include <cmath>
#include <numbers>

namespace velso::ext::geo {

namespace {

// Semi-major axis in metres; kEe below is the squared eccentricity.
constexpr double kA = 6378245.0;
constexpr double kEe = 0.006693421622965943;
constexpr double kPi = std::numbers::pi;

// The periodic terms both offsets share.
double wave(double x) { return (20 * std::sin(6 * kPi * x) + 20 * std::sin(2 * kPi * x)) * 2 / 3; }

// x and y are degrees east of 105 and north of 35; the result is a shift in metres, not yet
// degrees.
double lat_offset(double x, double y) {
  return -100 + 2 * x + 3 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::fabs(x)) + wave(x) +
         (20 * std::sin(kPi * y) + 40 * std::sin(kPi * y / 3)) * 2 / 3 +
         (160 * std::sin(kPi * y / 12) + 320 * std::sin(kPi * y / 30)) * 2 / 3;
}

double lng_offset(double x, double y) {
  return 300 + x + 2 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::fabs(x)) + wave(x) +
         (20 * std::sin(kPi * x) + 40 * std::sin(kPi * x / 3)) * 2 / 3 +
         (150 * std::sin(kPi * x / 12) + 300 * std::sin(kPi * x / 30)) * 2 / 3;
}

}  // namespace

bool in_china_box(double lat, double lng) {
  return lng >= 72.004 && lng <= 137.8347 && lat >= 0.8293 && lat <= 55.8271;
}

// Points outside the box come back unchanged, in both directions.
LatLng wgs84_to_gcj02(double lat, double lng) {
  if (!in_china_box(lat, lng)) return {lat, lng};
  const double x = lng - 105, y = lat - 35;
  double d_lat = lat_offset(x, y);
  double d_lng = lng_offset(x, y);
  const double r = lat * kPi / 180;
  const double m = 1 - kEe * std::sin(r) * std::sin(r);
  const double s = std::sqrt(m);
  // Metres become degrees by dividing by the length of a degree: along the meridian here, along
  // the parallel on the next line, where cos(r) stays above zero within the box.
  d_lat = d_lat * 180 / ((kA * (1 - kEe) / (m * s)) * kPi);
  d_lng = d_lng * 180 / ((kA / s) * std::cos(r) * kPi);
  return {lat + d_lat, lng + d_lng};
}

// Approximate, since the shift is taken at the already shifted point: if 30 maps forward to
// 30.002, the answer is 29.998.
LatLng gcj02_to_wgs84(double lat, double lng) {
  if (!in_china_box(lat, lng)) return {lat, lng};
  const LatLng f = wgs84_to_gcj02(lat, lng);
  return {2 * lat - f.lat, 2 * lng - f.lng};
}

}  // namespace velso::ext::geo
