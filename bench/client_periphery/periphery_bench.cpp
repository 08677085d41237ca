// The house map over 5,000 houses (3,000 marked) with its tiles cached, and
// the ID-photo panel, against the in-process server, offscreen: map open to
// markers drawn, a pan frame with 200 markers, a filter keystroke, a cached
// tile read and decode, a photo preview, and a 12-megapixel picture decoded,
// scaled and encoded.
//   bench_periphery [RUNS]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPixmap>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "bench/client/offscreen_wait.hpp"
#include "client/core/api.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "extensions/builtin_modules.hpp"
#include "extensions/house_map/house_map_win.hpp"
#include "extensions/house_map/map_view.hpp"
#include "extensions/house_map/tile_cache.hpp"
#include "extensions/resident_photo/photo_rules.hpp"
#include "extensions/resident_photo/resident_photo.hpp"
#include "platform/env.hpp"
#include "platform/netif.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
namespace fs = std::filesystem;
namespace hm = ext::house_map;

namespace {

using bench::Clock;
using bench::ms_since;
using bench::wait_until;

// Takes v by value, so sorting leaves the caller's samples in order of time. Needs at least one
// sample, since v.size() - 1 and v.back() have no meaning for an empty vector.
void report(const char* label, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The sample at index floor(q * n), held to the last one: with 20 samples p50 is v[10], the 11th
  // smallest, and p90 is v[18]. Nothing is interpolated.
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
  std::printf("%-52s n=%zu  p50 %.2f ms  p90 %.2f ms  max %.2f ms\n", label, v.size(), at(0.5), at(0.9), v.back());
}

// A photo-like picture (noise over a gradient) so that JPEG has work to do.
QImage picture(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  // The fixed seed gives the same picture, and so the same JPEG load, in every run.
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      // Noise from 0 to 39 on top of the gradient. The sum can pass 255 and wraps: in a picture
      // 256 wide, the last column has 254, and 254 + 39 becomes 37.
      const int n = static_cast<int>(rng() % 40);
      line[x] = qRgb((x * 255 / w + n) % 256, (y * 255 / h + n) % 256, (x + y + n) % 256);
    }
  }
  return img;
}

// QBuffer writes straight into out, so the bytes are there without a close. A format that Qt
// cannot write leaves the array empty.
QByteArray encoded(const QImage& img, const char* format, int quality = 85) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, format, quality);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  velso::testing::prepare_client_env();
  QApplication app(argc, argv);
  client::apply_client_look(app);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;

  test::TestServer srv(test::Backend::sqlite);
  // One point serves as the office, the centre of the houses and the centre of the cached tiles;
  // if they came apart, the map would open over tiles that are not cached.
  const double office_lat = 30.5728, office_lng = 104.0668;
  {
    auto c = srv.connect();
    std::vector<db::Args> rows;
    for (int i = 0; i < 5000; ++i) {
      // Stays null for the last 2,000 houses, which go into the table without a position.
      json lat = nullptr, lng = nullptr;
      if (i < 3000) {
        // The remainder scatters the houses from -0.02 to just under 0.02 degrees around the
        // office: i = 1 gives 919 - 500 = 419, so 0.01676. It depends only on i % 1000, so the
        // 3,000 marked houses share 1,000 points, three on each.
        lat = office_lat + ((i * 7919) % 1000 - 500) * 0.00004;
        lng = office_lng + ((i * 104729) % 1000 - 500) * 0.00004;
      }
      // 50 buildings of 100 houses, units 1 to 4, rooms 101 to 200: i = 1234 is building 13, unit
      // 3, room 135.
      rows.push_back({std::to_string(1 + i / 100) + "栋", std::to_string(1 + i % 4), std::to_string(101 + i % 100),
                      "岚溪村" + std::to_string(i) + "号", lat, lng});
    }
    c->run_many("INSERT INTO houses (building, unit, room_no, address, lat, lng) VALUES (%s, %s, %s, %s, %s, %s)", rows);
    c->commit();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  client::Api api(base);
  json login = api.post("/api/login", json{{"username", "admin"}, {"password", "admin-pass-1"}});
  api.set_token(login.value("token", std::string()));
  // Stores the office position through the API after the login, since the window opened below has
  // to find it on the server.
  api.put("/api/org", {{"village_name", "岚溪村"}, {"village_code", ""}, {"village_intro", ""},
                       {"office_lat", office_lat}, {"office_lng", office_lng}});

  // Every tile of the views the window shows, cached; no tile host answers.
  platform::set_env("VELSO_MAP_HOST_AMAP", "http://127.0.0.1:" + std::to_string(platform::free_loopback_port()));
  hm::TileCache& cache = hm::HouseMapWindow::shared_cache();
  // One encoded picture stands for every tile, so reads differ by key and not by the cost of
  // decoding.
  const QByteArray tile = encoded(picture(256, 256), "jpg");
  std::vector<std::tuple<int, int, int>> keys;
  for (int z = 12; z <= 18; ++z) {
    // The stored positions are WGS-84, while AMap's tiles are drawn in GCJ-02, which lies some
    // hundred metres off in China. Without the conversion the cached block would sit beside the
    // view at high zooms.
    const auto c = ext::geo::wgs84_to_gcj02(office_lat, office_lng);
    const hm::WorldPx px = hm::to_world({c.lat, c.lng}, z);
    // A tile is 256 px wide, so world pixel 1000 lies in tile 3. The cast rounds down because the
    // coordinates are positive.
    const int tx = int(px.x / 256), ty = int(px.y / 256);
    // 11 by 9 tiles at each of 7 zoom levels make 693, and each block covers 2816 by 2304 px.
    for (int dx = -5; dx <= 5; ++dx)
      for (int dy = -4; dy <= 4; ++dy) {
        cache.put("amap", z, tx + dx, ty + dy, tile.toStdString());
        // Remembered for the tile timing further down, which draws its keys from this list.
        keys.emplace_back(z, tx + dx, ty + dy);
      }
  }
  std::printf("tiles cached: %zu (%.1f MB)\n", keys.size(), double(cache.total_bytes()) / 1e6);

  bench::QuietUi ui;
  json user = login["user"];
  client::MainPage page(nullptr, user, api, &ui);
  page.resize(1280, 780);
  page.show();
  client::settings::HouseMapArgs args;
  // The arguments hold plain pointers to page and api, so both have to outlive the windows opened
  // with them.
  args.parent = &page;
  args.api = &api;
  args.can_write = true;
  args.is_admin = true;

  std::vector<double> open_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    hm::HouseMapWindow* w = hm::open_house_map_window(args);
    // Ready means exactly 200 markers out of the 3,000 marked houses, none still pending, and at
    // least one tile drawn.
    if (!wait_until([&] { return w->house_markers() == 200 && !w->markers_pending() && w->map()->tiles_drawn() > 0; })) {
      std::fprintf(stderr, "the map did not draw its markers\n");
      return 1;
    }
    // Lets paints that are still queued happen before the clock is read.
    app.processEvents();
    open_ms.push_back(ms_since(t0));
    // Outside the timing: the window's load is waited for before the close, so its work does not
    // fall into the next opening.
    wait_until([&] { return w->loads_done() >= 1; });
    w->close();
    app.processEvents();
  }
  report("map open to 200 markers drawn (3,000 marked)", open_ms);

  hm::HouseMapWindow* w = hm::open_house_map_window(args);
  wait_until([&] { return w->loads_done() >= 1 && !w->markers_pending(); });
  app.processEvents();
  std::vector<double> pan_ms;
  for (int i = 0; i < runs * 10; ++i) {
    // The direction turns every 20 frames, 180 px out and 180 px back, while the vertical step
    // alternates between 4 and -4. The view therefore stays over the cached tiles however many
    // frames are asked for.
    const double dx = (i / 20) % 2 ? -9 : 9;
    auto t0 = Clock::now();
    w->map()->pan_by(QPointF(dx, 4 * ((i % 2) ? -1 : 1)));
    // Paints at once, so each move pays for its own frame; queued updates could merge several
    // moves into one.
    w->map()->viewport()->repaint();
    pan_ms.push_back(ms_since(t0));
  }
  report("pan frame, 200 markers (move + repaint)", pan_ms);

  std::vector<double> key_ms;
  // All 5,000 addresses begin with the first three characters, 1,111 with the fourth added and 111
  // with the whole text.
  const QString typed = QStringLiteral("岚溪村12");
  // Each run types the text from the first character again, so apart from the very first one it
  // also times the list growing back. 20 runs give 100 samples.
  for (int i = 0; i < runs; ++i)
    for (int n = 1; n <= typed.size(); ++n) {
      auto t0 = Clock::now();
      w->filter()->setText(typed.left(n));
      w->list()->viewport()->repaint();
      key_ms.push_back(ms_since(t0));
    }
  std::printf("list rows after the filter: %d of %zu\n", w->list()->model()->rowCount(), w->items().size());
  report("filter keystroke over 5,000 houses (+ repaint)", key_ms);
  w->close();
  app.processEvents();

  std::vector<double> tile_ms;
  std::mt19937 rng(3);
  for (int i = 0; i < runs * 20; ++i) {
    // The order is random but seeded, so runs are comparable and neighbouring reads seldom ask for
    // the same tile.
    const auto& [z, x, y] = keys[rng() % keys.size()];
    auto t0 = Clock::now();
    auto bytes = cache.get("amap", z, x, y);
    QPixmap pm;
    pm.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), uint(bytes->size()));
    tile_ms.push_back(ms_since(t0));
    // Checked after the clock is read; a tile that did not decode ends the run.
    if (pm.isNull()) return 1;
  }
  report("cached tile read + decode (256 px JPEG)", tile_ms);

  // The photo panel: a resident with a 12-megapixel JPEG as ID photo.
  const fs::path dir = velso::testing::make_private_dir("periphery-bench");
  const QImage big = picture(4000, 3000);
  const std::string big_path = (dir / "big.jpg").string();
  big.save(QString::fromStdString(big_path), "jpg", 90);
  long long rid = 0;
  {
    auto c = srv.connect();
    rid = c->run("INSERT INTO residents (name, relation, life_status) VALUES ('王一', '户主', '在世')").lastrowid;
    // Committed before the upload, which names this resident by id to the server.
    c->commit();
  }
  api.post_multipart("/api/attachments",
                     {{"entity_type", "resident"}, {"entity_id", std::to_string(rid)}, {"category", "证件照"}}, big_path);
  QDialog win(&page);
  auto* col = new QVBoxLayout(&win);
  col->addStretch(1);
  win.show();
  ext::Places places;
  places.program_dir = places.data_dir = dir.string();
  // Must come before the panel is placed, which is given ext::loaders(). The factory map is empty,
  // and the callback drops what it is handed, so no other module's work mixes with the timings.
  ext::set_loaders(std::make_unique<ext::Loaders>(places, std::map<std::string, ext::ModuleFactory>{},
                                                  [](int, std::function<void()>) {}));
  auto* panel = ext::photo::place_photo_panel(ext::loaders(), page, &win, rid);
  // Placing the panel leads to a first preview; it is waited out so that it is not counted as a
  // timed one.
  wait_until([&] { return panel->previews_done() >= 1; });
  // Each refresh is timed until previews_done() passes the value noted before it. The picture is
  // checked once at the end, and since a lambda cannot return from main, a missing one leaves
  // through std::exit.
  auto preview_runs = [&](const char* label) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      const int before = panel->previews_done();
      auto t0 = Clock::now();
      panel->refresh_preview();
      wait_until([&] { return panel->previews_done() > before; });
      ms.push_back(ms_since(t0));
    }
    if (panel->preview()->pixmap().isNull()) std::exit(1);
    report(label, ms);
  };
  std::printf("12 MP original: %.1f MB\n", double(fs::file_size(big_path)) / 1e6);
  preview_runs("photo preview, 12 MP original (list, bytes, decode)");
  // What the panel itself uploads: at most 2,000 px, JPEG 90.
  const std::string upload_path = (dir / "upload.jpg").string();
  {
    // The block ends the stream's life, which flushes and closes the file before the upload below
    // reads it.
    std::ofstream f(upload_path, std::ios::binary);
    const QByteArray jpeg = ext::photo::encode_photo(big);
    f.write(jpeg.constData(), jpeg.size());
    std::printf("2,000 px upload: %.1f MB\n", double(jpeg.size()) / 1e6);
  }
  api.post_multipart("/api/attachments",
                     {{"entity_type", "resident"}, {"entity_id", std::to_string(rid)}, {"category", "证件照"}}, upload_path);
  preview_runs("photo preview, 2,000 px photo as uploaded");

  std::vector<double> scale_ms, image_ms;
  // Half the runs but never under five: 20 gives 10, 4 gives 5.
  for (int i = 0; i < std::max(5, runs / 2); ++i) {
    auto t0 = Clock::now();
    QByteArray jpeg = ext::photo::encode_photo_file(QString::fromStdString(big_path));
    scale_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    // Starts from the decoded image in memory, so the gap to the figure above is roughly the cost
    // of reading and decoding the file.
    QByteArray again = ext::photo::encode_photo(big);
    image_ms.push_back(ms_since(t0));
    if (jpeg.isEmpty() || again.isEmpty()) return 1;
  }
  report("12 MP JPEG file: decode, scale to 2,000 px, encode", scale_ms);
  report("12 MP camera frame: scale to 2,000 px, encode", image_ms);
  return 0;
}
