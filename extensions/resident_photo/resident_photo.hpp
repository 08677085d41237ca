// The ID-photo panel (module resident_photo_ui) beside the own card of every
// person card window: the resident's current ID photo at a photo's size and
// three ways to add one (an image file, the camera, the scanner), uploaded as
// an attachment in the category 证件照.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <QFrame>
#include <QPointer>

#include "extensions/loaders.hpp"
#include "extensions/resident_photo/camera.hpp"

class QLabel;
class QPushButton;

namespace velso::client {
class MainPage;
}

namespace velso::ext::photo {

inline constexpr const char* MARKER = "_velso_resident_photo_v1";
inline constexpr const char* PROOF_FILE = "_velso_resident_photo.txt";

// The camera methods and the scanner the panel uses; tests put fakes here.
struct PhotoDevices {
  std::vector<CameraMethod> cameras = default_camera_methods();
  // Scans one page (on a worker thread); throws with the reason.
  std::function<QImage()> scan;
};
PhotoDevices& photo_devices();

class PhotoPanel : public QFrame {
  Q_OBJECT
 public:
  // parent: the frame of the card window that holds the panel.
  PhotoPanel(Loaders& loaders, client::MainPage& m, QWidget* parent, long long rid);

  void refresh_preview();
  void choose_upload();
  void camera_upload();
  void scan_upload();

  long long rid() const { return rid_; }
  QLabel* preview() const { return preview_; }
  QPushButton* choose_button() const { return choose_; }
  QPushButton* camera_button() const { return camera_; }
  QPushButton* scan_button() const { return scan_; }
  bool busy() const { return busy_; }
  int previews_done() const { return previews_done_; }
  int uploads_done() const { return uploads_done_; }

 private:
  // Uploads the file make_file answers (on the worker); an owned file is
  // deleted once the upload has ended, however it ends.
  void upload(std::function<std::string()> make_file, bool owned);
  void try_camera(size_t method);
  void set_busy(bool on);

  Loaders& loaders_;
  QPointer<client::MainPage> m_;
  QWidget* win_;
  long long rid_;
  bool can_write_;
  bool busy_ = false;
  int previews_done_ = 0, uploads_done_ = 0;
  QLabel* preview_ = nullptr;
  QPushButton* choose_ = nullptr;
  QPushButton* camera_ = nullptr;
  QPushButton* scan_ = nullptr;
};

// Puts the panel beside the card window's own card (once; again only
// refreshes its preview); null while the card has not been painted.
PhotoPanel* place_photo_panel(Loaders& loaders, client::MainPage& m, QWidget* win, long long rid);
// The card window opened for the resident: a top-level window of the main
// page whose title holds 人员卡片 or 居民, newest first.
QWidget* find_card_window(client::MainPage& m, long long rid);

bool install_resident_photo(Loaders& loaders);
Module resident_photo_ui_module(Loaders& loaders);

}  // namespace velso::ext::photo
