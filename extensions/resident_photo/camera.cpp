// Taking a picture (see camera.hpp).
#include "extensions/resident_photo/camera.hpp"

#include <filesystem>
#include <memory>
#include <thread>

#include <QCamera>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

#include "client/ui/worker.hpp"
#include "platform/command.hpp"
#include "platform/private_temp.hpp"
#include "platform/thread_name.hpp"
#include "util/files.hpp"

namespace velso::ext::photo {

namespace {

// Takes a single picture either with Qt's camera objects or by running ffmpeg, and reports it
// through the done callback. The Qt way is driven by signals and ends at the first picture, error
// or time-out. The ffmpeg way blocks a detached thread of its own, passes the picture through a
// temporary file and posts the result back to the UI thread. Both can also call done before they
// return, when there is no camera or no ffmpeg.
constexpr int kCameraTimeoutMs = 15000;
constexpr auto kFfmpegTimeout = std::chrono::seconds(20);

void take_with_qt(QObject* ctx, PictureDone done) {
  const QList<QCameraDevice> inputs = QMediaDevices::videoInputs();
  if (inputs.isEmpty()) return done({}, QStringLiteral("未检测到可用摄像头"));
  // Parent of the camera objects and context of every connection and of the timer: when ctx is
  // destroyed, all of them go with it and done is not called any more.
  auto* holder = new QObject(ctx);
  auto* cam = new QCamera(inputs.front(), holder);
  auto* session = new QMediaCaptureSession(holder);
  auto* capture = new QImageCapture(holder);
  session->setCamera(cam);
  session->setImageCapture(capture);
  auto finished = std::make_shared<bool>(false);
  // Several signals and the timer can each call this, through separate copies, so the flag is
  // shared and the first call wins. The holder is deleted later because finish may be running
  // inside a signal of one of its children.
  auto finish = [holder, cam, done, finished](const QImage& img, const QString& error) {
    if (*finished) return;
    *finished = true;
    cam->stop();
    holder->deleteLater();
    done(img, error);
  };
  QObject::connect(capture, &QImageCapture::readyForCaptureChanged, holder, [capture](bool ready) {
    if (ready) capture->capture();
  });
  QObject::connect(capture, &QImageCapture::imageCaptured, holder, [finish](int, const QImage& img) {
    finish(img, img.isNull() ? QStringLiteral("摄像头取景失败") : QString());
  });
  QObject::connect(capture, &QImageCapture::errorOccurred, holder,
                   [finish](int, QImageCapture::Error, const QString& s) { finish({}, QStringLiteral("摄像头取景失败：") + s); });
  QObject::connect(cam, &QCamera::errorOccurred, holder,
                   [finish](QCamera::Error, const QString& s) { finish({}, QStringLiteral("无法打开摄像头：") + s); });
  QTimer::singleShot(kCameraTimeoutMs, holder, [finish] { finish({}, QStringLiteral("摄像头取景超时")); });
  cam->start();
}

void take_with_ffmpeg(QObject* ctx, PictureDone done) {
  if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) return done({}, {});
  std::filesystem::path out;
  try {
    out = platform::private_temp_dir() /
          ("velso_cam_" + QUuid::createUuid().toString(QUuid::Id128).toStdString() + ".jpg");
  } catch (const std::exception& e) {
    return done({}, QString::fromUtf8(e.what()));
  }
  // ctx may be destroyed while ffmpeg runs, so the thread only carries this guard along and the
  // posted function tests it on the UI thread.
  QPointer<QObject> guard(ctx);
  client::ensure_ui_dispatcher();
  std::thread([guard, done, out] {
    platform::set_thread_name("velso-photo-cam");
#ifdef _WIN32
    const std::vector<std::string> argv{"ffmpeg", "-y", "-f", "dshow", "-i", "video=0", "-frames:v", "1", files::to_utf8(out)};
#else
    const std::vector<std::string> argv{"ffmpeg", "-y", "-f", "v4l2", "-i", "/dev/video0", "-frames:v", "1", files::to_utf8(out)};
#endif
    QImage img;
    QString error;
    try {
      platform::CommandResult r = platform::ProcessRunner().run(argv, kFfmpegTimeout);
      std::error_code ec;
      // On an error file_size returns the largest value, which also passes the test against 0; ec
      // must therefore be looked at after the call.
      if (r.exit_code == 0 && std::filesystem::file_size(out, ec) > 0 && !ec) {
        img.load(QString::fromStdString(files::to_utf8(out)));
        if (img.isNull()) error = QStringLiteral("ffmpeg 失败");
      } else {
        error = r.output.empty() ? QStringLiteral("ffmpeg 失败") : QString::fromUtf8(r.output.substr(0, 200));
      }
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    std::error_code ec;
    // The picture is already in memory. The error_code form matters here, outside the try block:
    // an exception leaving a detached thread would end the program.
    std::filesystem::remove(out, ec);
    client::post_to_ui([guard, done, img, error] {
      if (guard) done(img, error);
    });
  }).detach();
}

}  // namespace

std::vector<CameraMethod> default_camera_methods() {
  return {{"qt_multimedia", take_with_qt}, {"ffmpeg", take_with_ffmpeg}};
}

}  // namespace velso::ext::photo
