// Conversion between WGS-84 points and the GCJ-02 system that maps of China
// are drawn in (the published offset formula on the Krasovsky 1940
// ellipsoid). Arguments and results are latitude, longitude in degrees.
#pragma once

namespace velso::ext::geo {

struct LatLng {
  double lat = 0;
  double lng = 0;
};

// Inside the box in which the offset applies (bounds included).
bool in_china_box(double lat, double lng);

LatLng wgs84_to_gcj02(double lat, double lng);
// One-step inverse: twice the point minus its forward conversion.
LatLng gcj02_to_wgs84(double lat, double lng);

}  // namespace velso::ext::geo
