// The ID-photo panel in real person-card windows against a real in-process
// server: one panel per window that the card's paints leave in place, the
// photo chosen among the attachments, the viewer's disabled buttons, a
// camera picture scaled and uploaded with no file left behind, no camera,
// a failing scanner falling back to a chosen file, and SANE's test device.
#include <QtTest>

#include <dlfcn.h>
#include <glob.h>

#include <filesystem>
#include <fstream>

#include <QBuffer>
#include <QImageReader>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "client/card/person_card.hpp"
#include "client/core/theme.hpp"
#include "client/ui/style.hpp"
#include "extensions/builtin_modules.hpp"
#include "extensions/resident_photo/photo_rules.hpp"
#include "extensions/resident_photo/resident_photo.hpp"
#include "platform/env.hpp"
#include "platform/private_temp.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/shots.hpp"
#include "tests/client/record_fixture.hpp"

namespace vc = velso::client;
namespace ve = velso::ext;
namespace ph = velso::ext::photo;
namespace vt = velso::testing;
using velso::json;
using velso::testing::shot;

namespace {

// Password of the account that init() signs in for each test; kPassword below belongs to the
// viewer made in initTestCase().
const char* kAdmin = "admin-pass-1";
const char* kPassword = "pass-1234";

// Encodes a one-colour picture in memory. Tests choose the sides so that the scaled size can be
// worked out by hand.
QByteArray png(int w, int h, QColor c = QColor("#336699")) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

// Files of the private temporary folder whose names begin so.
int temp_files(const std::string& prefix) {
  int n = 0;
  // rfind with start position 0 can match only at the front of the name, so a file that merely
  // contains the prefix is not counted.
  for (const auto& e : std::filesystem::directory_iterator(velso::platform::private_temp_dir()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

int panels(QWidget* win) { return static_cast<int>(win->findChildren<ph::PhotoPanel*>().size()); }

// Builds a camera that answers through a zero timer instead of inside the call, so a test can see
// the panel busy between the click and the picture. A null image is a failed attempt, with or
// without an error text.
ph::CameraMethod camera_giving(QImage img, QString error = {}) {
  return {"fake", [img, error](QObject*, ph::PictureDone done) {
            QTimer::singleShot(0, [done, img, error] { done(img, error); });
          }};
}

}  // namespace

// The server, the loaded module and the attachments last for the whole run, while the page, the
// recorded boxes and the device list are renewed around each test. Tests therefore use separate
// residents or count relative to what is stored: failed_scan_offers_a_file() expects the first
// photo of scan_, so it has to run before sane_test_device_scans(). Previews and uploads finish
// later in the event loop, so tests wait on the panel's counters and not on fixed times.
class PhotoPanelTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void rules_pick_and_scale();
  void one_panel_per_card_window();
  void other_category_image_is_shown();
  void viewer_sees_disabled_buttons();
  void camera_picture_scaled_and_removed();
  void no_camera_says_so();
  void failed_scan_offers_a_file();
  void sane_test_device_scans();

 private:
  ph::PhotoPanel* open_card(vc::MainPage& page, long long rid);
  long long upload(long long rid, const char* category, const QByteArray& data, const char* name);
  // Reads the table itself and not the panel, so a count proves what the server stored. Oldest
  // first, and other categories are left out.
  std::vector<json> photos(long long rid) {
    return fx_.rows("SELECT * FROM attachments WHERE entity_type = 'resident' AND entity_id = %s AND category = %s ORDER BY id",
                    {rid, std::string(ph::CATEGORY)});
  }

  vt::RecordFixture fx_;
  std::unique_ptr<vc::MainPage> page_;
  // Program and data folder of the loaders, and also the place where tests write the files they
  // upload.
  std::string dir_;
  // Copy of the real device list. Tests overwrite cameras and scan in the shared list, and
  // cleanup() puts this copy back.
  ph::PhotoDevices devices_;
  long long plain_ = 0, other_ = 0, camera_ = 0, scan_ = 0;
};

// The server must run before users and residents are added, and the loaders must be set before the
// module is loaded. The device list is copied last, before a test has replaced an entry.
void PhotoPanelTest::initTestCase() {
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  long long hh = fx_.insert("households", {{"household_no", "H1"}, {"head_name", "王一"}});
  auto person = [&](const char* name) {
    return fx_.insert("residents", {{"name", name}, {"relation", "户主"}, {"household_id", hh}, {"life_status", "在世"}});
  };
  plain_ = person("王一");
  other_ = person("王二");
  camera_ = person("王三");
  scan_ = person("王四");
  dir_ = vt::make_private_dir("photo");
  ve::Places places;
  places.program_dir = dir_;
  places.data_dir = dir_;
  // The loaders get their delay function from here. With qApp as the context the calls run in the
  // GUI thread and are dropped once the application object is gone.
  ve::set_loaders(std::make_unique<ve::Loaders>(places, ve::builtin_modules(), [](int ms, std::function<void()> f) {
    QTimer::singleShot(ms, qApp, std::move(f));
  }));
  QVERIFY(ve::loaders().load("resident_photo_ui"));
  // Checks that loading hooked the panel into the opening of a card. Without the hook every
  // open_card() would only run into its timeout.
  QVERIFY(vc::MainPage::ops().open_resident_card.carries(ph::MARKER));
  devices_ = ph::photo_devices();
}

// Tests read the latest box or dialog with back(), so records of an earlier test must not remain.
void PhotoPanelTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.file_dialogs.clear();
  fx_.ui.file_to_open.clear();
  page_ = fx_.open("admin", kAdmin);
}

// Dialogs close and queued calls run while the page still exists; only then is it destroyed. The
// device list is restored for the next test.
void PhotoPanelTest::cleanup() {
  vt::close_dialogs();
  QTest::qWait(20);
  vt::drain_posted();
  page_.reset();
  ph::photo_devices() = devices_;
}

void PhotoPanelTest::cleanupTestCase() {
  QTest::qWait(100);
  fx_.srv.reset();
}

// Opens the card and returns its panel once the first preview is done, so text and picture can be
// checked at once. The dialog is looked up anew at each poll because it may not exist yet. Gives
// null after five seconds, which callers must check.
ph::PhotoPanel* PhotoPanelTest::open_card(vc::MainPage& page, long long rid) {
  page.open_resident_card(rid);
  ph::PhotoPanel* panel = nullptr;
  const bool placed = QTest::qWaitFor(
      [&] {
        QDialog* d = vt::open_dialog("人员卡片", true);
        panel = d ? d->findChild<ph::PhotoPanel*>() : nullptr;
        return panel && panel->previews_done() > 0;
      },
      5000);
  return placed ? panel : nullptr;
}

long long PhotoPanelTest::upload(long long rid, const char* category, const QByteArray& data, const char* name) {
  const std::string path = dir_ + "/" + name;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the upload reads it.
  std::ofstream(path, std::ios::binary).write(data.constData(), data.size());
  json r = fx_.last_api().post_multipart("/api/attachments",
                                         {{"entity_type", "resident"}, {"entity_id", std::to_string(rid)}, {"category", category}},
                                         path);
  return r["id"].get<long long>();
}

void PhotoPanelTest::rules_pick_and_scale() {
  // The newest image of the category, else the newest image of all.
  const json items = {{{"id", 9}, {"category", "其它"}, {"file_name", "scan.PDF"}, {"mime_type", "application/pdf"}},
                      {{"id", 8}, {"category", "其它"}, {"file_name", "b.WEBP"}, {"mime_type", ""}},
                      {{"id", 5}, {"category", "证件照"}, {"file_name", "x.bin"}, {"mime_type", "image/jpeg"}},
                      {{"id", 3}, {"category", "证件照"}, {"file_name", "old.jpg"}}};
  // Item 5 wins over the newer image 8 because its category comes first, and over 3 because it is
  // newer. Its name ends in .bin, so the MIME type alone makes it an image.
  QCOMPARE((*ph::pick_photo(items))["id"].get<int>(), 5);
  const json others = {items[0], items[1], {{"id", 2}, {"category", "户口"}, {"file_name", "a.png"}}};
  // No item has the ID-photo category here. 9 is a PDF, so 8 is taken: its upper-case extension is
  // enough although the MIME type is empty.
  QCOMPARE((*ph::pick_photo(others))["id"].get<int>(), 8);
  // A list without images gives no result, and so does a reply that is not a list.
  QVERIFY(!ph::pick_photo(json::array({items[0]})));
  QVERIFY(!ph::pick_photo(json::object()));

  // Previews fit a photo's 100 x 140; undecodable bytes give nothing.
  QCOMPARE(ph::decode_preview(png(800, 400)).size(), QSize(100, 50));
  // A picture that already fits keeps its size; the one above is limited by its width, 800 to 100,
  // so 400 becomes 50.
  QCOMPARE(ph::decode_preview(png(100, 120)).size(), QSize(100, 120));
  QVERIFY(ph::decode_preview(QByteArray("GIF89a garbage")).isNull());
  // Pictures for upload: at most 2,000 px a side, JPEG.
  for (QSize in : {QSize(4000, 3000), QSize(1000, 2600), QSize(640, 480)}) {
    QImage img(in, QImage::Format_RGB32);
    img.fill(Qt::gray);
    QByteArray jpeg = ph::encode_photo(img);
    QBuffer buf(&jpeg);
    QImageReader r(&buf, "jpg");
    const QSize out = r.size();
    QVERIFY(out.width() <= ph::MAX_SIDE && out.height() <= ph::MAX_SIDE);
    // Compares the proportions by cross products, allowing for sides rounded to whole pixels. 1000
    // x 2600 becoming 769 x 2000 gives 1,999,400 against 2,000,000, a difference of 600 where
    // 3,600 is allowed.
    QVERIFY(std::abs(out.width() * in.height() - out.height() * in.width()) <= in.height() + in.width());
    // A picture within the limit must not be resized at all, as with 640 x 480.
    if (in.width() <= ph::MAX_SIDE && in.height() <= ph::MAX_SIDE) QCOMPARE(out, in);
  }
}

void PhotoPanelTest::one_panel_per_card_window() {
  ph::PhotoPanel* panel = open_card(*page_, plain_);
  QVERIFY(panel);
  QWidget* win = panel->window();
  QCOMPARE(panel->preview()->text(), QStringLiteral("暂无证件照"));
  // Both paints of the card have run by now (the window carries its name).
  QTRY_VERIFY(win->windowTitle().contains(QStringLiteral("王一")));
  // Leaves time for a late second panel to appear; counting at once could pass too early.
  QTest::qWait(100);
  QCOMPARE(panels(win), 1);
  QVERIFY(panel->isVisible());
  QCOMPARE(panel->choose_button()->isEnabled(), true);
  // Beside the own card, at its top, and kept there when the card is painted again.
  QCOMPARE(panel->parentWidget()->objectName(), QString::fromLatin1(vc::card::PHOTO_SLOT));
  auto* own = win->findChild<QFrame*>("personCard");
  QVERIFY(own);
  // In window coordinates the panel starts above the card's lower edge, and on the next line its
  // right edge does not pass the card's left edge.
  QCOMPARE(panel->mapTo(win, QPoint(0, 0)).y() < own->mapTo(win, QPoint(0, 0)).y() + own->height(), true);
  QVERIFY(panel->mapTo(win, QPoint(panel->width(), 0)).x() <= own->mapTo(win, QPoint(0, 0)).x());
  page_->open_resident_card(plain_);
  // The second preview arrives on the same panel object, which shows that the open window was used
  // again.
  QTRY_COMPARE(panel->previews_done(), 2);
  QTest::qWait(100);
  QCOMPARE(panels(win), 1);
  QVERIFY(panel->isVisible());
  // Placing again only refreshes.
  const int before = panel->previews_done();
  QCOMPARE(ph::place_photo_panel(ve::loaders(), *page_, win, plain_), panel);
  QTRY_COMPARE(panel->previews_done(), before + 1);
  QCOMPARE(panels(win), 1);

  // A chosen file is uploaded and kept.
  const std::string mine = dir_ + "/mine.png";
  const QByteArray data = png(300, 400);
  std::ofstream(mine, std::ios::binary).write(data.constData(), data.size());
  fx_.ui.file_to_open = QString::fromStdString(mine);
  panel->choose_button()->click();
  QCOMPARE(fx_.ui.file_dialogs.back(), QStringLiteral("选择证件照"));
  QTRY_COMPARE(panel->uploads_done(), 1);
  QCOMPARE(fx_.ui.boxes.back().text, QStringLiteral("证件照已上传"));
  // The chosen file belongs to the user and must survive, unlike the temporary picture of a camera
  // or scanner.
  QVERIFY(std::filesystem::exists(mine));
  QCOMPARE(photos(plain_).size(), size_t(1));
  QTRY_VERIFY(!panel->preview()->pixmap().isNull());
  // 300 x 400 is reduced to a width of 100, and a third of 400 is cut to 133.
  QCOMPARE(panel->preview()->pixmap().size(), QSize(100, 133));
  shot(win, "photo_panel");
}

void PhotoPanelTest::other_category_image_is_shown() {
  // Uploaded before the card opens, so the first preview already finds it.
  upload(other_, "户口本", png(400, 200, Qt::red), "hukou.png");
  ph::PhotoPanel* panel = open_card(*page_, other_);
  QVERIFY(panel);
  QCOMPARE(panel->preview()->pixmap().size(), QSize(100, 50));
  // Bytes that are no image: the preview says so.
  upload(other_, ph::CATEGORY, QByteArray("not really a png"), "broken.png");
  // The broken file has the preferred category, so it is picked over the good red image, and the
  // failure is shown instead of falling back to that image. The preview counter rises for a failed
  // preview too.
  panel->refresh_preview();
  QTRY_COMPARE(panel->previews_done(), 2);
  QCOMPARE(panel->preview()->text(), QStringLiteral("预览失败"));
}

void PhotoPanelTest::viewer_sees_disabled_buttons() {
  auto viewer = fx_.open("viewer1", kPassword);
  ph::PhotoPanel* panel = open_card(*viewer, plain_);
  QVERIFY(panel);
  for (QPushButton* b : {panel->choose_button(), panel->camera_button(), panel->scan_button()}) QVERIFY(!b->isEnabled());
  // A disabled button cannot be clicked, so the method is called directly: it must refuse by
  // itself.
  panel->camera_upload();
  QCOMPARE(fx_.ui.boxes.back().text, QStringLiteral("当前账号无写入权限"));
}

void PhotoPanelTest::camera_picture_scaled_and_removed() {
  QImage big(3000, 1500, QImage::Format_RGB32);
  big.fill(QColor("#884422"));
  // The first camera fails and the second delivers, so the picture can only arrive if the panel
  // goes on to the next method.
  ph::photo_devices().cameras = {camera_giving({}, QStringLiteral("无法打开摄像头")), camera_giving(big)};
  ph::PhotoPanel* panel = open_card(*page_, camera_);
  QVERIFY(panel);
  panel->camera_button()->click();
  QVERIFY(!panel->scan_button()->isEnabled());  // busy until the upload ends
  QTRY_COMPARE(panel->uploads_done(), 1);
  QVERIFY(panel->scan_button()->isEnabled());
  QCOMPARE(fx_.ui.boxes.back().text, QStringLiteral("证件照已上传"));
  auto rows = photos(camera_);
  QCOMPARE(rows.size(), size_t(1));
  // Downloads the stored file, so the size checked is that of the uploaded picture: 3000 x 1500
  // halved in proportion to the 2,000 limit gives 2000 x 1000.
  QByteArray stored = QByteArray::fromStdString(
      fx_.last_api().get_bytes("/api/attachments/" + std::to_string(rows[0]["id"].get<long long>()) + "/download"));
  QBuffer buf(&stored);
  QCOMPARE(QImageReader(&buf).size(), QSize(2000, 1000));
  QCOMPARE(temp_files("velso_cam_"), 0);

  // A refused upload deletes its picture too.
  vc::Api& api = fx_.last_api();
  const std::string base = api.base();
  api.set_base(base + "/gone");  // every route answers 404
  panel->camera_upload();
  // The counter also rises when the upload is refused, so it marks the end of the attempt and not
  // its success.
  QTRY_COMPARE(panel->uploads_done(), 2);
  api.set_base(base);
  QCOMPARE(fx_.ui.boxes.back().title, QStringLiteral("失败"));
  QCOMPARE(temp_files("velso_cam_"), 0);
  QCOMPARE(photos(camera_).size(), size_t(1));
}

void PhotoPanelTest::no_camera_says_so() {
  // One method gives a reason and the other gives neither picture nor reason. The box shows one
  // general text for both.
  ph::photo_devices().cameras = {camera_giving({}, QStringLiteral("未检测到可用摄像头")), camera_giving({}, {})};
  ph::PhotoPanel* panel = open_card(*page_, camera_);
  QVERIFY(panel);
  panel->camera_upload();
  // No upload takes place, so the upload counter would not move; the end of the attempt shows only
  // in busy().
  QTRY_VERIFY(!panel->busy());
  QCOMPARE(fx_.ui.boxes.back().title, QStringLiteral("拍照失败"));
  QCOMPARE(fx_.ui.boxes.back().text, QStringLiteral("本机无可用摄像头，或缺少拍照组件（可安装摄像头驱动后重试）"));
  QVERIFY(panel->camera_button()->isEnabled());
}

void PhotoPanelTest::failed_scan_offers_a_file() {
  ph::photo_devices().scan = []() -> QImage { throw std::runtime_error("未检测到扫描仪"); };
  ph::PhotoPanel* panel = open_card(*page_, scan_);
  QVERIFY(panel);
  const std::string chosen = dir_ + "/scanned.png";
  const QByteArray data = png(200, 200);
  std::ofstream(chosen, std::ios::binary).write(data.constData(), data.size());
  // Set before the scan starts, because the file dialog is answered from this value.
  fx_.ui.file_to_open = QString::fromStdString(chosen);
  panel->scan_upload();
  QTRY_COMPARE(panel->uploads_done(), 1);
  bool warned = false;
  // The warning is searched for among all boxes, since the upload that follows may add its own box
  // after it.
  for (const auto& b : fx_.ui.boxes)
    if (b.title == QStringLiteral("扫描"))
      warned = b.text == QStringLiteral("自动扫描不可用：未检测到扫描仪\n\n请选择扫描仪软件已保存的图片文件。");
  QVERIFY(warned);
  QCOMPARE(fx_.ui.file_dialogs.back(), QStringLiteral("选择扫描文件"));
  QVERIFY(std::filesystem::exists(chosen));  // the user's own file stays
  QCOMPARE(photos(scan_).size(), size_t(1));
}

void PhotoPanelTest::sane_test_device_scans() {
  // SANE's virtual test device, enabled alone by a private configuration.
  const std::string conf = vt::make_private_dir("sane");
  std::ofstream(conf + "/dll.conf") << "test\n";
  // SANE looks up its configuration folder through this variable, so it must be set before the
  // scan starts.
  velso::platform::set_env("SANE_CONFIG_DIR", conf);
  // The device keeps a buffer to the end; held loaded, the leak check can
  // name the library that keeps it.
  glob_t found{};
  // RTLD_NODELETE keeps the library mapped for the rest of the process. Where the file is not
  // found this step is skipped and the scan is still tried.
  if (glob("/usr/lib/*/sane/libsane-test.so.1", 0, nullptr, &found) == 0 && found.gl_pathc)
    dlopen(found.gl_pathv[0], RTLD_NOW | RTLD_NODELETE);
  globfree(&found);
  ph::PhotoPanel* panel = open_card(*page_, scan_);
  QVERIFY(panel);
  // An earlier test may have left a photo for this resident, so only the increase is checked.
  const size_t before = photos(scan_).size();
  panel->scan_upload();
  QTRY_VERIFY_WITH_TIMEOUT(panel->uploads_done() == 1, 20000);
  QCOMPARE(fx_.ui.boxes.back().text, QStringLiteral("证件照已上传"));
  QCOMPARE(photos(scan_).size(), before + 1);
  QCOMPARE(temp_files("velso_scan_"), 0);
  // No file dialog was opened, so the picture came from the device and not from the fallback.
  QVERIFY(fx_.ui.file_dialogs.empty());
}

VELSO_QTEST_MAIN(PhotoPanelTest)
#include "photo_panel_test.moc"
