// Coordinate conversion, the house map's rules and its tile cache.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extensions/house_map/geo_conv.hpp"
#include "extensions/house_map/map_rules.hpp"
#include "extensions/house_map/tile_cache.hpp"

namespace velso::ext::house_map {
namespace {

using geo::LatLng;

struct GeoCase {
  const char* name;
  LatLng wgs, gcj;
};

TEST(GeoConv, ForwardAndInverseMatchPublishedPairs) {
  // Published pairs of the offset formula, and points left unchanged
  // outside the box (its bounds are inside).
  const std::vector<GeoCase> cases = {
      {"beijing", {39.915, 116.404}, {39.91640428150164, 116.41024449916938}},
      {"paris", {48.8566, 2.3522}, {48.8566, 2.3522}},
      {"west of box", {30.0, 72.0039}, {30.0, 72.0039}},
      {"north of box", {55.8272, 100.0}, {55.8272, 100.0}},
      {"southern hemisphere", {-33.86, 151.21}, {-33.86, 151.21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatLng f = geo::wgs84_to_gcj02(c.wgs.lat, c.wgs.lng);
    EXPECT_NEAR(f.lat, c.gcj.lat, 1e-6);
    EXPECT_NEAR(f.lng, c.gcj.lng, 1e-6);
  }
  // The inverse of the published point: twice the point minus its forward.
  LatLng back = geo::gcj02_to_wgs84(39.915, 116.404);
  EXPECT_NEAR(back.lat, 39.91359571849836, 1e-6);
  EXPECT_NEAR(back.lng, 116.39775550083061, 1e-6);
  // On the box's bounds the offset applies.
  EXPECT_TRUE(geo::in_china_box(0.8293, 72.004));
  EXPECT_TRUE(geo::in_china_box(55.8271, 137.8347));
  EXPECT_NE(geo::wgs84_to_gcj02(30.0, 72.004).lng, 72.004);
}

TEST(GeoConv, RoundTripLandsNearTheClick) {
  // A click on the amap layer stored as WGS-84 and drawn again lands within
  // the error of the one-step inverse (a metre or two).
  const TileSource& amap = source_of("amap");
  for (LatLng click : {LatLng{30.5728, 104.0668}, LatLng{22.54, 114.06}, LatLng{45.75, 126.65}, LatLng{39.9, 116.4}}) {
    LatLng stored = from_layer(amap, click);
    EXPECT_GT(std::fabs(stored.lat - click.lat) + std::fabs(stored.lng - click.lng), 1e-4);  // it was converted
    LatLng drawn = to_layer(amap, stored);
    EXPECT_NEAR(drawn.lat, click.lat, 3e-5);
    EXPECT_NEAR(drawn.lng, click.lng, 3e-5);
  }
  // The other layers and points outside the box pass unconverted.
  for (const char* key : {"esri", "google"}) {
    LatLng p = to_layer(source_of(key), {30.5, 104.0});
    EXPECT_EQ(p.lat, 30.5);
    EXPECT_EQ(p.lng, 104.0);
  }
  LatLng outside = from_layer(amap, {48.8566, 2.3522});
  EXPECT_EQ(outside.lat, 48.8566);
  EXPECT_EQ(outside.lng, 2.3522);
}

TEST(MapRules, MercatorAndTileAddresses) {
  for (int z : {3, 12, 18}) {
    WorldPx px = to_world({30.5728, 104.0668}, z);
    LatLng back = from_world(px, z);
    EXPECT_NEAR(back.lat, 30.5728, 1e-9);
    EXPECT_NEAR(back.lng, 104.0668, 1e-9);
  }
  WorldPx origin = to_world({0, 0}, 1);
  EXPECT_DOUBLE_EQ(origin.x, 256);
  EXPECT_NEAR(origin.y, 256, 1e-9);

  EXPECT_EQ(tile_url("http://127.0.0.1:9", source_of("amap"), 5, 6, 7), "http://127.0.0.1:9/appmaptile?style=6&x=6&y=7&z=5");
  EXPECT_EQ(tile_url("https://h", source_of("esri"), 5, 6, 7), "https://h/ArcGIS/rest/services/World_Imagery/MapServer/tile/5/7/6");
  EXPECT_EQ(tile_url("", source_of("google"), 1, 1, 1), "");
  // Only http(s) URLs are taken from the setting.
  EXPECT_EQ(tile_host(source_of("amap"), " http://10.0.0.5:8080/ "), "http://10.0.0.5:8080");
  EXPECT_EQ(tile_host(source_of("amap"), "file:///etc/passwd"), source_of("amap").default_host);
  EXPECT_EQ(tile_host(source_of("amap"), "javascript:x"), source_of("amap").default_host);
  EXPECT_EQ(host_setting_name(source_of("esri")), "VELSO_MAP_HOST_ESRI");
  EXPECT_EQ(next_source_key("amap"), "esri");
  EXPECT_EQ(next_source_key("google"), "amap");
}

TEST(MapRules, LabelsAndFilter) {
  struct Case {
    json house;
    std::string label, title;
  };
  const std::vector<Case> cases = {
      {{{"id", 1}, {"building", "1栋"}, {"unit", "2"}, {"room_no", "301"}, {"lat", 30.1}, {"lng", 104.2}}, "● 1栋-2-301", "1栋-2-301"},
      {{{"id", 2}, {"building", "A"}, {"unit", ""}, {"room_no", "5"}, {"lat", 30.1}, {"lng", nullptr}}, "○ A-5", "A-5"},
      {{{"id", 3}, {"address", " 新村路8号 "}, {"lat", "30.1"}, {"lng", "104"}}, "○ 新村路8号", "新村路8号"},
      {{{"id", 7}}, "○ 房屋#7", "#7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_label(c.house), c.label) << c.house.dump();
    EXPECT_EQ(house_title(c.house), c.title) << c.house.dump();
  }
  json h = {{"id", 4}, {"building", "Block-B"}, {"room_no", "12"}, {"address", "东街Lane 9"}};
  EXPECT_TRUE(house_shown(h, ""));
  EXPECT_TRUE(house_shown(h, "  block-b "));
  EXPECT_TRUE(house_shown(h, "lane"));
  EXPECT_TRUE(house_shown(h, "东街"));
  EXPECT_FALSE(house_shown(h, "西街"));

  EXPECT_EQ(office_marker_text(json::object()), "村委会");
  EXPECT_EQ(office_marker_text({{"office_label", "村部"}, {"village_name", "岚溪村"}}), "村部·岚溪村");
  EXPECT_EQ(office_marker_text({{"village_name", "一二三四五六七八九十一二三四五六七八九十"}}), "村委会·一二三四五六七八九十一二三四五六");
  EXPECT_EQ(cut_chars("一二三abc", 4), "一二三a");
}

TEST(MapRules, MarkersAreTheNearestTwoHundred) {
  std::vector<json> items;
  // 250 marked houses moving away from the office, shuffled; one unmarked.
  for (int i = 0; i < 250; ++i) {
    const int k = (i * 37) % 250;
    items.push_back({{"id", k + 1}, {"lat", 30.0 + k * 0.001}, {"lng", 104.0}});
  }
  items.push_back({{"id", 999}, {"lat", nullptr}, {"lng", 104.0}});
  MarkerPick near = pick_markers(items, LatLng{30.0, 104.0});
  EXPECT_EQ(near.marked, 250u);
  EXPECT_TRUE(near.capped);
  ASSERT_EQ(near.indices.size(), MAX_MARKERS);
  for (size_t i : near.indices) EXPECT_LE(items[i]["id"].get<int>(), 200);
  // Without an office: the first 200 in list order.
  MarkerPick first = pick_markers(items, std::nullopt);
  ASSERT_EQ(first.indices.size(), MAX_MARKERS);
  EXPECT_EQ(first.indices.front(), 0u);
  EXPECT_EQ(first.indices.back(), 199u);
  // Few houses: all of them, no note.
  items.resize(10);
  MarkerPick few = pick_markers(items, LatLng{30.0, 104.0});
  EXPECT_FALSE(few.capped);
  EXPECT_EQ(few.indices.size(), 10u);
}

class TileCacheTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/velso-tiles.XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path() const { return (dir / "map_tiles.db").string(); }
};

TEST_F(TileCacheTest, KeepsTilesBySourceAndDropsTheLeastRecentlyUsed) {
  const std::string k1(1000, 'a'), k2(1000, 'b'), k3(1000, 'c'), k4(1000, 'd');
  {
    TileCache c(path(), 3000);
    ASSERT_TRUE(c.ok());
    c.put("amap", 10, 1, 1, k1);
    c.put("amap", 10, 1, 2, k2);
    c.put("esri", 10, 1, 1, k3);
    EXPECT_EQ(c.get("amap", 10, 1, 1), k1);  // used: now the newest
    EXPECT_EQ(c.get("esri", 10, 1, 1), k3);
    c.put("amap", 10, 1, 3, k4);  // over the cap: amap 1/2 goes
    EXPECT_FALSE(c.get("amap", 10, 1, 2));
    EXPECT_EQ(c.get("amap", 10, 1, 1), k1);
    EXPECT_EQ(c.total_bytes(), 3000);
    // Replacing a tile counts its size once; too large a reply is not kept.
    c.put("amap", 10, 1, 3, std::string(500, 'e'));
    EXPECT_EQ(c.total_bytes(), 2500);
    c.put("amap", 11, 0, 0, std::string(MAX_TILE_BYTES + 1, 'x'));
    EXPECT_FALSE(c.get("amap", 11, 0, 0));
  }
  // The file keeps them across opens, with its total.
  TileCache again(path(), 3000);
  EXPECT_EQ(again.total_bytes(), 2500);
  EXPECT_EQ(again.get("esri", 10, 1, 1), k3);
  EXPECT_FALSE(again.get("google", 10, 1, 1));
}

TEST_F(TileCacheTest, AnUnopenableFileKeepsNothing) {
  TileCache c((dir / "missing" / "map_tiles.db").string());
  EXPECT_FALSE(c.ok());
  c.put("amap", 1, 0, 0, "x");
  EXPECT_FALSE(c.get("amap", 1, 0, 0));
}

}  // namespace
}  // namespace velso::ext::house_map
