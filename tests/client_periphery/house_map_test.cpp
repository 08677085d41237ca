// The house satellite map window against a real in-process server and a
// loopback tile server: the first load (marked houses, then every house),
// tiles cached and read back offline, a non-image reply neither cached nor
// drawn, placing, saving and clearing a house's point, the office point and
// its refusals, the read-only view, the 200-marker cap and the lazy entry.
#include <QtTest>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <QBuffer>
#include <QListView>
#include <QPushButton>
#include <QTimer>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "client/core/theme.hpp"
#include "client/pages/settings/settings_pages.hpp"
#include "client/ui/style.hpp"
#include "extensions/builtin_modules.hpp"
#include "extensions/house_map/house_map_win.hpp"
#include "extensions/house_map/map_view.hpp"
#include "extensions/house_map/tile_cache.hpp"
#include "platform/env.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/shots.hpp"
#include "tests/client/record_fixture.hpp"

namespace vc = velso::client;
namespace ve = velso::ext;
namespace hm = velso::ext::house_map;
namespace vt = velso::testing;
using velso::json;
using velso::testing::shot;

namespace {

const char* kAdmin = "admin-pass-1";
const char* kPassword = "pass-1234";

// Tiles on loopback: a PNG for even x, text for odd x; requests recorded.
class TileServer {
 public:
  // The picture is encoded once and the same bytes are served for each even tile. The port is
  // bound before the thread starts, so url() is valid as soon as the constructor returns.
  TileServer() {
    QImage img(256, 256, QImage::Format_RGB32);
    img.fill(QColor("#557755"));
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    png_ = buf.data().toStdString();
    srv_.Get("/appmaptile", [this](const httplib::Request& req, httplib::Response& res) {
      const int x = std::stoi(req.get_param_value("x"));
      {
        // Handlers run on the server's own threads while the test reads the set, so each access
        // takes the lock. The inner scope releases it before the reply is written.
        std::lock_guard<std::mutex> l(mu_);
        asked_.insert({std::stoi(req.get_param_value("z")), x, std::stoi(req.get_param_value("y"))});
      }
      // The text goes out with a success status, so the client has to recognise a bad tile by its
      // content and cannot rely on the status code.
      if (x % 2) return res.set_content("not a tile", "text/plain");
      res.set_content(png_, "image/png");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~TileServer() { stop(); }
  // The server is stopped first, because the thread returns from listening only then and the join
  // would otherwise wait for good. The joinable check lets the destructor call this again after an
  // explicit stop.
  void stop() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so a test can walk through it while further requests come
  // in.
  std::set<std::tuple<int, int, int>> asked() {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }

 private:
  httplib::Server srv_;
  std::string png_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::set<std::tuple<int, int, int>> asked_;
};

QPushButton* button(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Coordinates may arrive as numbers or as decimal text, depending on the path they took. A null
// fits neither case and throws, so a cleared point is checked with is_null() instead.
double number(const json& v) { return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>(); }

}  // namespace

// The houses and the tile cache are shared by all tests, which run in the order declared here. The
// offline test needs the tiles cached by the one before it, and a test that adds points or houses
// removes them again, since others count them.
class HouseMapTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void first_load_lists_marks_and_caches_tiles();
  void offline_draws_from_the_cache();
  void place_save_and_clear_a_house_point();
  void office_point_keeps_the_introduction();
  void office_needs_a_village_name();
  void viewer_clicks_read_only();
  void marker_cap_keeps_the_nearest();
  void lazy_entry_opens_the_window();

 private:
  hm::HouseMapWindow* open(vc::MainPage& page, vc::Api& api, bool write, bool admin);
  void set_org(const json& body) { admin_api_->put("/api/org", body); }

  vt::RecordFixture fx_;
  std::unique_ptr<TileServer> tiles_;
  std::unique_ptr<vc::MainPage> page_;
  vc::Api* admin_api_ = nullptr;
  long long marked_ = 0, plain_ = 0;
};

void HouseMapTest::initTestCase() {
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  // Three houses cover the cases: one with a point, one without, and one with a point but only an
  // address for a name. Counts of 3 houses and 2 markers in the tests come from these.
  marked_ = fx_.insert("houses", {{"building", "甲栋"}, {"unit", "1"}, {"room_no", "101"}, {"lat", 30.5728}, {"lng", 104.0668}});
  plain_ = fx_.insert("houses", {{"building", "乙栋"}, {"room_no", "202"}, {"address", "幸福路2号"}});
  fx_.insert("houses", {{"address", "河西组老屋"}, {"lat", 30.58}, {"lng", 104.07}});
  tiles_ = std::make_unique<TileServer>();
  // Points the amap source at the loopback server. It has to be set before the first window opens,
  // or that window would ask the real host.
  velso::platform::set_env("VELSO_MAP_HOST_AMAP", tiles_->url());
}

void HouseMapTest::init() {
  fx_.ui.boxes.clear();
  // Confirmations are accepted by default in this suite; clearing a house's point asks first and
  // would otherwise do nothing.
  fx_.ui.answer = true;
  page_ = fx_.open("admin", kAdmin);
  // Each test opens its own session, so the pointer is renewed here; set_org on the next line
  // already uses it.
  admin_api_ = &fx_.last_api();
  // Writes the whole profile again before each test, which undoes a moved or cleared office point
  // and an emptied village name.
  set_org({{"village_name", "岚溪村"}, {"village_code", "V01"}, {"village_intro", "山清水秀"},
           {"office_lat", 30.575}, {"office_lng", 104.065}});
}

void HouseMapTest::cleanup() {
  // The windows hold pointers to the page and its access object, so they are closed, and their
  // posted events worked off, before the page is released.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<hm::HouseMapWindow*>(w)) w->close();
  QTest::qWait(20);
  vt::drain_posted();
  page_.reset();
}

void HouseMapTest::cleanupTestCase() {
  QTest::qWait(100);
  tiles_.reset();
  fx_.srv.reset();
}

hm::HouseMapWindow* HouseMapTest::open(vc::MainPage& page, vc::Api& api, bool write, bool admin) {
  vc::settings::HouseMapArgs args;
  args.parent = &page;
  args.api = &api;
  args.can_write = write;
  args.is_admin = admin;
  return hm::open_house_map_window(args);
}

void HouseMapTest::first_load_lists_marks_and_caches_tiles() {
  hm::HouseMapWindow* w = open(*page_, *admin_api_, true, true);
  QCOMPARE(w->windowTitle(), QStringLiteral("房屋卫星地图"));
  // Checked without waiting: the window must come up at once with this text while the load runs in
  // the background.
  QCOMPARE(w->status()->text(), QStringLiteral("加载中…"));
  QTRY_COMPARE(w->loads_done(), 1);
  QCOMPARE(w->status()->text(), QStringLiteral("共 3 套 · 已标注 2 · 高德快瓦片"));
  QCOMPARE(w->list()->model()->rowCount(), 3);
  // Markers are put on the map after the load has finished, so their number is final only when
  // none is pending.
  QTRY_VERIFY(!w->markers_pending());
  QCOMPARE(w->house_markers(), 2);
  QVERIFY(w->office_marker_shown());
  // The first view is the office (from the profile read by the load).
  QCOMPARE(w->map()->zoom(), 16);
  // The filter narrows the list at each key.
  w->filter()->setText(QStringLiteral(" 幸福 "));
  QCOMPARE(w->list()->model()->rowCount(), 1);
  QCOMPARE(w->list()->model()->index(0, 0).data().toString(), QStringLiteral("○ 乙栋-202"));
  w->filter()->clear();

  // Image tiles are drawn and kept; a reply that is no image is neither.
  QTRY_VERIFY(w->map()->tiles_drawn() > 0 && w->map()->downloads() == 0);
  // The tiles of the view at zoom 16 (those asked at the start view may
  // have been dropped on the way).
  bool odd = false, even = false;
  for (const auto& [z, x, y] : tiles_->asked()) {
    if (z != 16) continue;
    auto cached = hm::HouseMapWindow::shared_cache().get("amap", z, x, y);
    if (x % 2) {
      odd = true;
      QVERIFY(!cached);
    } else {
      even = true;
      QVERIFY(cached && !cached->empty());
    }
  }
  // Both kinds must have been among the requests; otherwise the loop could have passed without
  // testing one of the two branches.
  QVERIFY(odd && even);
  shot(w, "house_map");
}

void HouseMapTest::offline_draws_from_the_cache() {
  // The tiles of the first view are cached already; with no tile host
  // answering, the window still loads and draws them.
  velso::platform::set_env("VELSO_MAP_HOST_AMAP", "http://127.0.0.1:1");
  hm::HouseMapWindow* w = open(*page_, *admin_api_, true, true);
  QTRY_COMPARE(w->loads_done(), 1);
  QTRY_VERIFY(w->map()->downloads() == 0);
  QVERIFY(w->map()->tiles_drawn() > 0);
  // Tiles with an odd x were not cached and still cannot be fetched. The even ones that are drawn
  // are enough to keep the note away.
  QVERIFY(!w->map()->offline_note_shown());
  QCOMPARE(w->list()->model()->rowCount(), 3);
  // Where nothing is cached the map says why it stays dark, and stops saying
  // so once a tile is drawn again.
  w->map()->set_view({10.0, 60.0}, 6);
  QTRY_VERIFY(w->map()->offline_note_shown());
  QCOMPARE(w->map()->tiles_drawn(), 0);
  auto* note = w->map()->findChild<QLabel*>("mapOfflineNote");
  QVERIFY(note && note->text().startsWith(QStringLiteral("卫星底图无法加载")));
  QVERIFY(w->map()->rect().contains(note->geometry()));
  // The centre, where 回到村委会 puts the office's marker, stays in sight.
  const QPoint centre = w->map()->viewport()->geometry().center();
  // The protected area is 60 by 80 pixels: 30 to either side of the centre, 60 above it and 20
  // below, since a marker stands mostly above its point.
  QVERIFY2(!note->geometry().intersects(QRect(centre - QPoint(30, 60), QSize(60, 80))),
           qPrintable(QString("note %1,%2 %3x%4").arg(note->x()).arg(note->y()).arg(note->width()).arg(note->height())));
  shot(w, "house_map-offline");
  w->center_on_office(16);
  QTRY_VERIFY(w->map()->tiles_drawn() > 0);
  QVERIFY(!w->map()->offline_note_shown());
  // The variable belongs to the whole process, so it is set back for the windows of the tests that
  // follow.
  velso::platform::set_env("VELSO_MAP_HOST_AMAP", tiles_->url());
}

void HouseMapTest::place_save_and_clear_a_house_point() {
  hm::HouseMapWindow* w = open(*page_, *admin_api_, true, true);
  QTRY_COMPARE(w->loads_done(), 1);
  // Saving needs a house and then a point. The two refusals are checked in that order, here with
  // nothing selected and further down with a house but no click.
  w->save_house_point();
  QCOMPARE(fx_.ui.boxes.back().text, QStringLiteral("请先选择房屋"));
  w->select_house(plain_);
  QCOMPARE(w->status()->text(), QStringLiteral("已选：乙栋-202  — 点击地图放置标注"));
  {
    // The chosen row reads white on the accent colour, and stays chosen through the filter.
    w->filter()->setText(QStringLiteral("栋"));
    // The filter changes the row numbers, so the house is looked up by its exact label before its
    // selection is tested.
    const auto found = w->list()->model()->match(w->list()->model()->index(0, 0), Qt::DisplayRole,
                                                 QStringLiteral("○ 乙栋-202"), 1, Qt::MatchExactly);
    QCOMPARE(found.size(), 1);
    const QModelIndex at = found.front();
    QVERIFY(w->list()->selectionModel()->isSelected(at));
    const QImage img = w->list()->viewport()->grab().toImage();
    const QRect row = w->list()->visualRect(at);
    const QColor accent = vc::qcolor(vc::C.accent);
    // Counts pixels instead of comparing pictures: more than half of the row must have the exact
    // accent colour, and over 20 pixels must be nearly white, which are the letters. The outermost
    // two pixels are left out because of borders.
    int fill = 0, text = 0;
    for (int x = row.left() + 2; x < row.right() - 2; ++x)
      for (int y = row.top() + 2; y < row.bottom() - 2; ++y) {
        const QColor c = img.pixelColor(x, y);
        fill += c == accent;
        text += c.lightness() > 230;
      }
    QVERIFY2(fill > row.width() * row.height() / 2, qPrintable(QString::number(fill)));
    QVERIFY2(text > 20, qPrintable(QString::number(text)));
    shot(w, "house_map-selected");
    w->filter()->clear();
  }
  w->save_house_point();
  QCOMPARE(fx_.ui.boxes.back().text, QStringLiteral("请先在地图上点击位置"));

  // A click on the amap layer is stored as WGS-84.
  const velso::ext::geo::LatLng wgs{30.57, 104.06};
  // The amap layer is drawn in GCJ-02, so the click is given in that system. The save has to
  // convert it back, and the table is compared with the WGS-84 point the test started from.
  const auto layer = velso::ext::geo::wgs84_to_gcj02(wgs.lat, wgs.lng);
  w->on_map_click(layer.lat, layer.lng);
  QVERIFY(w->status()->text().startsWith(QStringLiteral("待保存房屋标注：30.5")));
  w->save_house_point();
  QTRY_COMPARE(w->writes_done(), 1);
  QCOMPARE(w->status()->text(), QStringLiteral("已保存标注"));
  json row = fx_.rows("SELECT lat, lng FROM houses WHERE id = %s", {plain_}).at(0);
  // The way back from GCJ-02 is not exact to the last digit; 3e-5 degrees of latitude is a little
  // over three metres.
  QVERIFY(std::fabs(number(row["lat"]) - wgs.lat) < 3e-5);
  QVERIFY(std::fabs(number(row["lng"]) - wgs.lng) < 3e-5);
  QTRY_VERIFY(!w->markers_pending());
  QCOMPARE(w->house_markers(), 3);

  const size_t boxes = fx_.ui.boxes.size();
  w->clear_house_point();
  // The number of boxes was noted beforehand, so this index is the first box raised by the
  // clearing, its question, even if others follow.
  QCOMPARE(fx_.ui.boxes.at(boxes).text, QStringLiteral("清除「乙栋-202」的地图标注？"));
  QTRY_COMPARE(w->writes_done(), 2);
  QCOMPARE(w->status()->text(), QStringLiteral("已清除"));
  row = fx_.rows("SELECT lat, lng FROM houses WHERE id = %s", {plain_}).at(0);
  QVERIFY(row["lat"].is_null() && row["lng"].is_null());
  QTRY_VERIFY(!w->markers_pending());
  // Back to the two markers of the seed data, which later tests count on.
  QCOMPARE(w->house_markers(), 2);
}

void HouseMapTest::office_point_keeps_the_introduction() {
  hm::HouseMapWindow* w = open(*page_, *admin_api_, true, true);
  QTRY_COMPARE(w->loads_done(), 1);
  w->on_map_click(30.6, 104.1);  // no house selected: the office may take it
  QVERIFY(w->status()->text().contains(QStringLiteral("可「设为村委会」")));
  w->set_office_point();
  QTRY_COMPARE(w->writes_done(), 1);
  QCOMPARE(w->status()->text(), QStringLiteral("村委会位置已保存，下次打开地图将定位到此"));
  json org = admin_api_->get("/api/org");
  // Setting the office point writes to the same profile that holds the name and the introduction,
  // so a save carrying only the coordinates could wipe them.
  QCOMPARE(QString::fromStdString(org["village_intro"].get<std::string>()), QStringLiteral("山清水秀"));
  QCOMPARE(QString::fromStdString(org["village_name"].get<std::string>()), QStringLiteral("岚溪村"));
  // The expected value comes from the same conversion that the click needs, so the tolerance can
  // be tighter than for the house point, which is converted there and back.
  const auto stored = velso::ext::geo::gcj02_to_wgs84(30.6, 104.1);
  QVERIFY(std::fabs(number(org["office_lat"]) - stored.lat) < 1e-6);

  w->clear_office_point();
  QTRY_COMPARE(w->writes_done(), 2);
  QCOMPARE(w->status()->text(), QStringLiteral("已清除村委会坐标"));
  QVERIFY(!w->office_marker_shown());
  org = admin_api_->get("/api/org");
  QVERIFY(org["office_lat"].is_null());
  QCOMPARE(QString::fromStdString(org["village_intro"].get<std::string>()), QStringLiteral("山清水秀"));
}

void HouseMapTest::office_needs_a_village_name() {
  // The server refuses an empty name; a profile without one is older than that.
  set_org({{"village_name", "临时"}, {"village_code", ""}, {"village_intro", "简介"}, {"office_lat", 30.5}, {"office_lng", 104.0}});
  // Written directly to the settings table to get past the server's own check.
  fx_.srv->exec("UPDATE app_settings SET v = '' WHERE k = 'village_name'");
  hm::HouseMapWindow* w = open(*page_, *admin_api_, true, true);
  QTRY_COMPARE(w->loads_done(), 1);
  // With neither a point nor a name, the missing point is reported first; the name is asked for
  // only after the click below.
  w->set_office_point();
  QCOMPARE(fx_.ui.boxes.back().text, QStringLiteral("请先在地图上点击村委会位置"));
  w->on_map_click(30.6, 104.1);
  for (auto op : {&hm::HouseMapWindow::set_office_point, &hm::HouseMapWindow::clear_office_point}) {
    fx_.ui.boxes.clear();
    (w->*op)();
    // Exactly one box: clearing must refuse before it asks for confirmation, because the question
    // would be accepted here and raise a second box.
    QCOMPARE(fx_.ui.boxes.size(), size_t(1));
    QCOMPARE(fx_.ui.boxes[0].title, QStringLiteral("提示"));
    QCOMPARE(fx_.ui.boxes[0].text, QStringLiteral("请先在「村名设置」填写村名"));
  }
  // Gives a write that was started in spite of the refusal time to finish, so that the zero below
  // means something.
  QTest::qWait(50);
  QCOMPARE(w->writes_done(), 0);
  json org = admin_api_->get("/api/org");
  QCOMPARE(number(org["office_lat"]), 30.5);
  QCOMPARE(org["village_name"].get<std::string>(), std::string());
}

void HouseMapTest::viewer_clicks_read_only() {
  auto viewer = fx_.open("viewer1", kPassword);
  hm::HouseMapWindow* w = open(*viewer, fx_.last_api(), false, false);
  QTRY_COMPARE(w->loads_done(), 1);
  for (const char* text : {"保存房屋标注", "清除房屋标注", "设为村委会", "清除村委会点"})
    QVERIFY2(!button(w, QString::fromUtf8(text)), text);
  QVERIFY(button(w, QStringLiteral("切换底图")) && button(w, QStringLiteral("回到村委会")));
  w->select_house(marked_);
  // Click through the widget itself: a press and release without moving.
  QWidget* vp = w->map()->viewport();
  QTest::mouseClick(vp, Qt::LeftButton, {}, QPoint(vp->width() / 2, vp->height() / 2));
  QVERIFY(w->status()->text().startsWith(QStringLiteral("点击：")));
  QVERIFY(w->status()->text().endsWith(QStringLiteral("（只读）")));
  // Closed here and not left to cleanup(), because the viewer's page is a local variable and is
  // destroyed before cleanup() runs.
  w->close();
}

void HouseMapTest::marker_cap_keeps_the_nearest() {
  std::vector<long long> ids;
  // The houses run due north from the office at 30.575: the first lies at 30.5755 and the last,
  // 250 steps of 0.0005 on, at 30.7. With the two seeded points that makes 252 candidates for 200
  // markers, and the far end has to drop out.
  for (int i = 0; i < 250; ++i)
    ids.push_back(fx_.insert("houses", {{"building", "丙栋"}, {"room_no", std::to_string(i)},
                                        {"lat", 30.575 + (i + 1) * 0.0005}, {"lng", 104.065}}));
  hm::HouseMapWindow* w = open(*page_, *admin_api_, true, true);
  QTRY_COMPARE(w->loads_done(), 1);
  QTRY_VERIFY(!w->markers_pending());
  QCOMPARE(w->house_markers(), 200);
  QVERIFY(w->has_marker(ids.front()));
  QVERIFY(!w->has_marker(ids.back()));
  // A redraw says the map shows only the nearest.
  w->select_house(ids.front());
  // No click is needed: the selected house has a point already, and saving writes that one again.
  // It serves here to trigger a redraw.
  w->save_house_point();
  QTRY_COMPARE(w->writes_done(), 1);
  QCOMPARE(w->status()->text(), QStringLiteral("已保存标注 · 地图仅显示附近200个标点"));
  // The source switch redraws them too.
  w->switch_source();
  QCOMPARE(w->status()->text(), QStringLiteral("已切换：ESRI"));
  QCOMPARE(w->source_key(), std::string("esri"));
  QTRY_VERIFY(!w->markers_pending());
  QCOMPARE(w->house_markers(), 200);
  w->close();
  auto c = fx_.srv->connect();
  // The added houses are removed again, so that the tests after this one find the three seeded
  // houses.
  for (long long id : ids) c->run("DELETE FROM houses WHERE id = %s", {id});
  c->commit();
}

void HouseMapTest::lazy_entry_opens_the_window() {
  std::string dir = vt::make_private_dir("map-loaders");
  ve::Places places;
  places.program_dir = dir;
  // These loaders know no modules and look in an empty directory, so the entry finds nothing to
  // open and must report the missing component in a message box.
  places.data_dir = dir;
  ve::set_loaders(std::make_unique<ve::Loaders>(places, std::map<std::string, ve::ModuleFactory>{},
                                                [](int ms, std::function<void()> f) { QTimer::singleShot(ms, qApp, std::move(f)); }));
  ve::install_lazy_house_map();
  vc::settings::HouseMapArgs args;
  args.parent = page_.get();
  args.api = admin_api_;
  vc::settings::open_house_map()(args);
  QCOMPARE(fx_.ui.boxes.back().title, QStringLiteral("缺少组件"));

  // Only the loaders are replaced; the entry is not installed again. That it now opens the window
  // shows that it looks up the module at each call and does not remember the earlier failure.
  ve::set_loaders(std::make_unique<ve::Loaders>(places, ve::builtin_modules(),
                                                [](int ms, std::function<void()> f) { QTimer::singleShot(ms, qApp, std::move(f)); }));
  vc::settings::open_house_map()(args);
  // The entry's result is not used, so the window is searched for among the top-level widgets;
  // cleanup() closes it the same way.
  hm::HouseMapWindow* found = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* m = qobject_cast<hm::HouseMapWindow*>(w)) found = m;
  QVERIFY(found);
  QTRY_COMPARE(found->loads_done(), 1);
}

VELSO_QTEST_MAIN(HouseMapTest)
#include "house_map_test.moc"
