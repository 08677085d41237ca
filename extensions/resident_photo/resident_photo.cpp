// The ID-photo panel (see resident_photo.hpp).
#include "extensions/resident_photo/resident_photo.hpp"

#include <filesystem>
#include <memory>
#include <thread>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSizePolicy>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/card/person_card.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"
#include "extensions/install_poll.hpp"
#include "extensions/resident_photo/photo_rules.hpp"
#include "platform/private_temp.hpp"
#include "platform/scanner.hpp"
#include "platform/thread_name.hpp"
#include "util/files.hpp"

namespace velso::ext::photo {

namespace {

using client::C;
using client::css;
using client::MainPage;
using client::q;

// Puts an ID-photo panel into a resident's card window and uploads pictures from a file, the
// camera or the scanner. Installing wraps the main page's card opener; after each opening a timer
// looks for the card window until the panel can be placed, and the new panel loads its preview.
// All three sources end in upload, which refreshes the preview on success. Network calls, scanning
// and encoding run on worker threads, while widgets are touched only on the UI thread, in the
// callbacks.
void log(Loaders& l, const std::string& message) { l.proof().append(PROOF_FILE, message); }

QImage scan_with_platform() {
  platform::ScannedPage page = platform::scan_page();
  const QImage::Format format = page.channels == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8;
  // The row length is passed because QImage otherwise expects rows padded to four bytes: 101
  // pixels of three channels take 303 bytes here, not 304.
  QImage view(page.pixels.data(), page.width, page.height, page.width * page.channels, format);
  return view.copy();  // the page's buffer goes with it
}

// A new file of the private temporary folder holding data.
std::string write_temp(const std::string& prefix, const QByteArray& data) {
  // A fresh UUID in each name keeps uploads that overlap from sharing a file.
  const std::string name = prefix + QUuid::createUuid().toString(QUuid::Id128).toStdString() + ".jpg";
  return files::to_utf8(platform::write_private_temp(name, std::string_view(data.constData(), data.size())));
}

QPushButton* panel_button(const QString& text, QWidget* parent, bool accent) {
  auto* b = new QPushButton(text, parent);
  b->setAutoDefault(false);  // Enter stays with the card window's own buttons
  b->setFixedSize(PREVIEW_W, 30);
  b->setCursor(Qt::PointingHandCursor);
  b->setFont(client::_font(13));
  const QString fill = accent ? css(C.accent) : css(C.accent_soft);
  const QString ink = accent ? QStringLiteral("#FFFFFF") : css(C.ink);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }"
                                  "QPushButton:hover { background: %3; color: #FFFFFF; }"
                                  "QPushButton:disabled { background: %4; color: %5; }")
                       .arg(fill, ink, css(C.accent), css(C.line), css(C.muted)));
  return b;
}

}  // namespace

// One set for the whole process, built at the first call and returned by reference, so a change
// made through it applies to every panel from then on.
PhotoDevices& photo_devices() {
  static PhotoDevices d{default_camera_methods(), scan_with_platform};
  return d;
}

// The write permission is read once, here; a panel that already exists does not notice a later
// change.
PhotoPanel::PhotoPanel(Loaders& loaders, MainPage& m, QWidget* parent, long long rid)
    : QFrame(parent),
      loaders_(loaders),
      m_(&m),
      win_(parent->window()),
      rid_(rid),
      can_write_(client::card::card_writable(m, parent->window())) {
  setObjectName(QStringLiteral("velsoPhotoPanel"));
  client::style_panel(this, C.panel, 10, C.line);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // One column beside the own card: the photo at a photo's size, the three
  // ways to add one under it, then the note.
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(10, 8, 10, 10);
  col->setSpacing(6);
  col->addWidget(client::plain_label(QStringLiteral("证件照"), this, client::_font(13), C.ink));
  preview_ = new QLabel(QStringLiteral("加载中…"), this);
  preview_->setObjectName(QStringLiteral("photoPreview"));
  preview_->setFixedSize(PREVIEW_W, PREVIEW_H);
  preview_->setAlignment(Qt::AlignCenter);
  preview_->setFont(client::_font(12));
  preview_->setStyleSheet(
      QStringLiteral("QLabel { background: #EEF5F2; border-radius: 8px; color: %1; }").arg(css(C.muted)));
  col->addWidget(preview_);
  col->addSpacing(2);
  choose_ = panel_button(QStringLiteral("选择上传"), this, true);
  camera_ = panel_button(QStringLiteral("拍照上传"), this, false);
  scan_ = panel_button(QStringLiteral("扫描上传"), this, false);
  for (QPushButton* b : {choose_, camera_, scan_}) {
    b->setEnabled(can_write_);
    col->addWidget(b);
  }
  QLabel* note = client::plain_label(QStringLiteral("上传后作为主证件照显示；其它材料仍可用「附件 / 证件」管理。"), this,
                                     client::_font(11), C.muted);
  note->setWordWrap(true);
  note->setFixedWidth(PREVIEW_W);
  col->addWidget(note);
  connect(choose_, &QPushButton::clicked, this, [this] { choose_upload(); });
  connect(camera_, &QPushButton::clicked, this, [this] { camera_upload(); });
  connect(scan_, &QPushButton::clicked, this, [this] { scan_upload(); });
}

// Leaving the busy state must not enable the buttons for a user without write permission, hence
// both conditions.
void PhotoPanel::set_busy(bool on) {
  busy_ = on;
  for (QPushButton* b : {choose_, camera_, scan_}) b->setEnabled(can_write_ && !on);
}

void PhotoPanel::refresh_preview() {
  if (!m_) {
    preview_->setText(QStringLiteral("无法连接接口"));
    return;
  }
  struct Preview {
    bool found = false;
    QImage image;
  };
  // Taken out on the UI thread so that the worker uses neither the panel nor the page widget; the
  // Api object has to outlive the request.
  client::Api* api = &m_->http();
  const long long rid = rid_;
  client::run_in_worker(
      this,
      [api, rid] {
        platform::set_thread_name("velso-photo-preview");
        json list = api->get("/api/attachments", {{"entity_type", "resident"}, {"entity_id", std::to_string(rid)}});
        Preview p;
        // A reply without an items list counts as an empty list, so the panel says there is no
        // photo rather than showing an error.
        auto photo = pick_photo(list.is_object() && list.contains("items") ? list["items"] : json::array());
        if (!photo) return p;
        p.found = true;
        // An entry without an id makes get throw, which the callback shows as a loading failure.
        const std::string bytes = api->get_bytes("/api/attachments/" + std::to_string((*photo)["id"].get<long long>()) + "/preview");
        p.image = decode_preview(QByteArray::fromStdString(bytes));
        // The callback compares this exact text to tell an undecodable picture from a failed
        // request; change both together.
        if (p.image.isNull()) throw std::invalid_argument("undecodable");
        return p;
      },
      [this](client::Outcome<Preview> out) {
        // Counts finished attempts, failed ones included.
        ++previews_done_;
        preview_->setPixmap(QPixmap());
        if (!out.ok()) {
          preview_->setText(out.error == "undecodable" ? QStringLiteral("预览失败") : QStringLiteral("加载失败"));
          return;
        }
        if (!out.value->found) return preview_->setText(QStringLiteral("暂无证件照"));
        preview_->setText({});
        preview_->setPixmap(QPixmap::fromImage(out.value->image));
      });
}

// make_file runs on the worker, so encoding and writing a picture do not block the window. owned
// tells whether the path it returns is a temporary file to delete after the upload or the user's
// own file, which must stay.
void PhotoPanel::upload(std::function<std::string()> make_file, bool owned) {
  if (!m_) return client::ui().show_error(win_, QStringLiteral("失败"), QStringLiteral("无法连接接口"));
  set_busy(true);
  client::Api* api = &m_->http();
  const long long rid = rid_;
  Loaders* l = &loaders_;
  client::run_in_worker(
      this,
      [api, rid, make_file, owned, l] {
        platform::set_thread_name("velso-photo-upload");
        const std::string path = make_file();
        // Built only after make_file has returned a path; if that throws, there is nothing to
        // remove. Its destructor runs on return and on an exception from the request alike, and
        // the error_code form keeps it from throwing while another exception is under way.
        struct Remove {  // however the upload ends
          std::string path;
          bool owned;
          ~Remove() {
            if (!owned) return;
            std::error_code ec;
            std::filesystem::remove(files::to_path(path), ec);
          }
        } remove{path, owned};
        json reply = api->post_multipart(
            "/api/attachments",
            {{"entity_type", "resident"}, {"entity_id", std::to_string(rid)}, {"category", CATEGORY}, {"remark", ""}}, path);
        // An id of 42 is logged as id=42, an object without an id as id=null, and a reply that is
        // no object with nothing after the sign.
        log(*l, "upload ok rid=" + std::to_string(rid) + " id=" + (reply.is_object() ? reply.value("id", json()).dump() : ""));
        return reply;
      },
      [this](client::Outcome<json> out) {
        ++uploads_done_;
        set_busy(false);
        // The main page can be gone by the time the upload ends; the general services then show
        // the message.
        client::UiServices& ui = m_ ? m_->services() : client::ui();
        if (!out.ok()) {
          log(loaders_, "upload fail: " + out.error);
          return ui.show_error(win_, QStringLiteral("失败"), q(client::Api::_zh_err(out.error)));
        }
        ui.show_info(win_, QStringLiteral("完成"), QStringLiteral("证件照已上传"));
        // Loaded from the host again rather than taken from the uploaded file, so the panel shows
        // what pick_photo selects from the stored list.
        refresh_preview();
      });
}

void PhotoPanel::choose_upload() {
  if (!m_) return;
  // The buttons are already disabled in this case; the test covers calls that do not come from a
  // click.
  if (!can_write_) return m_->services().show_info(win_, QStringLiteral("提示"), QStringLiteral("当前账号无写入权限"));
  const QString path = m_->services().open_file_name(win_, QStringLiteral("选择证件照"),
                                                     QStringLiteral("图片 (*.jpg *.jpeg *.png *.bmp *.webp);;全部 (*.*)"));
  if (path.isEmpty()) return;
  const std::string p = path.toStdString();
  // The chosen file is sent as it is, and false keeps it on the user's disk.
  upload([p] { return p; }, false);
}

void PhotoPanel::camera_upload() {
  if (!m_) return;
  if (!can_write_) return m_->services().show_info(win_, QStringLiteral("提示"), QStringLiteral("当前账号无写入权限"));
  // Stays set across all camera methods. It ends either when the list is used up in try_camera or
  // when the upload's callback runs.
  set_busy(true);
  try_camera(0);
}

// Tries one method and, from its callback, the next. With the two default methods a computer
// without a camera goes through 0 and 1, and index 2, equal to the list's size, shows the error. A
// method may answer before take returns, so the calls can nest, at most as deep as the list is
// long.
void PhotoPanel::try_camera(size_t method) {
  const auto& methods = photo_devices().cameras;
  if (method >= methods.size()) {
    set_busy(false);
    if (m_)
      m_->services().show_error(win_, QStringLiteral("拍照失败"),
                                QStringLiteral("本机无可用摄像头，或缺少拍照组件（可安装摄像头驱动后重试）"));
    return;
  }
  const std::string name = methods[method].name;
  // A camera can answer seconds later, when the card window may already be closed; the callback
  // must test this before it touches the panel.
  QPointer<PhotoPanel> self(this);
  methods[method].take(this, [self, method, name](const QImage& picture, const QString& error) {
    if (!self) return;
    if (picture.isNull()) {
      // An empty reason means the method was skipped, so it leaves no line in the proof file.
      if (!error.isEmpty()) log(self->loaders_, "camera " + name + " fail: " + error.toStdString());
      return self->try_camera(method + 1);
    }
    log(self->loaders_, "camera " + name + " ok " + std::to_string(picture.width()) + "x" + std::to_string(picture.height()));
    self->upload(
        [picture] {
          const QByteArray jpeg = encode_photo(picture);
          // Thrown before any file is written; it reaches the user through upload's failure
          // branch.
          if (jpeg.isEmpty()) throw std::runtime_error("保存照片失败");
          return write_temp("velso_cam_", jpeg);
        },
        true);
  });
}

void PhotoPanel::scan_upload() {
  if (!m_) return;
  if (!can_write_) return m_->services().show_info(win_, QStringLiteral("提示"), QStringLiteral("当前账号无写入权限"));
  set_busy(true);
  // The worker gets its own copy of the function, so it does not read the shared device set from
  // another thread.
  auto scan = photo_devices().scan;
  client::run_in_worker(
      this,
      [scan] {
        platform::set_thread_name("velso-photo-scan");
        // A missing scan function is treated like a failed scan, so the user is still offered the
        // choice of a file.
        if (!scan) throw std::runtime_error("扫描失败");
        const QByteArray jpeg = encode_photo(scan());
        if (jpeg.isEmpty()) throw std::runtime_error("扫描失败");
        return jpeg;
      },
      [this](client::Outcome<QByteArray> out) {
        // Upload sets the busy state again in this same callback, before the event loop can
        // deliver a click. After a failure the buttons are usable again.
        set_busy(false);
        if (out.ok()) {
          const QByteArray jpeg = *out.value;
          return upload([jpeg] { return write_temp("velso_scan_", jpeg); }, true);
        }
        log(loaders_, "scan fail: " + out.error);
        if (!m_) return;
        const std::string why = out.error.substr(0, 300);
        m_->services().show_warning(win_, QStringLiteral("扫描"),
                                    q("自动扫描不可用：" + why + "\n\n请选择扫描仪软件已保存的图片文件。"));
        const QString path = m_->services().open_file_name(
            win_, QStringLiteral("选择扫描文件"),
            QStringLiteral("图片 (*.jpg *.jpeg *.png *.bmp *.webp *.tif *.tiff);;全部 (*.*)"));
        if (path.isEmpty()) return;
        const std::string p = path.toStdString();
        upload([p] { return p; }, false);
      });
}

// Returns null while the panel cannot be placed yet, which place_later takes as a reason to try
// again. A window that already has a panel keeps it and only gets a fresh preview, so repeated
// calls do not add a second one.
PhotoPanel* place_photo_panel(Loaders& l, MainPage& m, QWidget* win, long long rid) {
  if (!win || rid <= 0) return nullptr;
  if (auto* old = win->findChild<PhotoPanel*>()) {
    old->refresh_preview();
    return old;
  }
  // Beside the own card, in the frame the card keeps for it across its paints.
  QWidget* slot = win->findChild<QWidget*>(QString::fromLatin1(client::card::PHOTO_SLOT));
  if (!slot || !slot->layout()) return nullptr;
  auto* panel = new PhotoPanel(l, m, slot, rid);
  slot->layout()->addWidget(panel);
  slot->show();
  log(l, "panel placed rid=" + std::to_string(rid));
  panel->refresh_preview();
  return panel;
}

// A visible window of this page that carries the resident's id wins. Otherwise the last matching
// window without a panel is returned, and a window that has a panel can be found only through its
// id.
QWidget* find_card_window(MainPage& m, long long rid) {
  QWidget* same = nullptr;
  QWidget* any = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->parentWidget() != &m || !w->isVisible()) continue;
    const QString t = w->windowTitle();
    if (!t.contains(QStringLiteral("人员卡片")) && !t.contains(QStringLiteral("居民"))) continue;
    const QVariant id = w->property(client::card::RESIDENT_PROPERTY);
    if (id.isValid() && id.toLongLong() == rid) same = w;
    if (!w->findChild<PhotoPanel*>()) any = w;
  }
  return same ? same : any;
}

namespace {

// Called with a delay of 300 and 20 tries left, it makes up to 21 attempts: one after 300 ms and
// 20 more at 200 ms each, about 4.3 seconds in all. After that it gives up silently. The page is
// the timer's context, so closing it cancels a waiting attempt; l is held by reference and must
// outlive the timers.
void place_later(Loaders& l, MainPage& m, long long rid, int delay, int tries_left) {
  QPointer<MainPage> mp(&m);
  QTimer::singleShot(delay, &m, [&l, mp, rid, tries_left] {
    if (!mp) return;
    // Until the card's first paint has made the frame beside the own card.
    if (QWidget* win = find_card_window(*mp, rid); win && place_photo_panel(l, *mp, win, rid)) return;
    if (tries_left > 0) place_later(l, *mp, rid, 200, tries_left - 1);
  });
}

}  // namespace

bool install_resident_photo(Loaders& l) {
  client::MainPageOps& ops = MainPage::ops();
  // The marker makes a second installation a no-op; without it each card opening would run the
  // wrapper twice.
  if (ops.markers.count(MARKER)) return false;
  ops.open_resident_card.wrap(MARKER, [&l](auto inner) {
    return [&l, inner](MainPage& m, long long rid) {
      // The wrapped opener goes first, since it is what brings up the window that place_later
      // searches for.
      inner(m, rid);
      place_later(l, m, rid, 300, 20);
    };
  });
  // Set only after wrapping has succeeded, so an exception in wrap leaves the installation free to
  // be tried again.
  ops.markers.insert(MARKER);
  log(l, "installed on MainPage");
  return true;
}

Module resident_photo_ui_module(Loaders& l) {
  Module m;
  m.name = "resident_photo_ui";
  // Shared by both operations below. It turns an exception into a logged false, so false means
  // either already installed or failed, and the proof file tells which.
  auto guarded = [&l] {
    try {
      return install_resident_photo(l);
    } catch (const std::exception& e) {
      log(l, std::string("install fail: ") + e.what());
      return false;
    }
  };
  m.ops["install"] = guarded;
  m.ops["_boot_poll"] = [&l, guarded] {
    return start_install_poll(l, {"velso-photo-ui", 80, 500, 2}, guarded, [&l](const std::string& s) { log(l, s); });
  };
  return m;
}

}  // namespace velso::ext::photo
