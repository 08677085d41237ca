// The ways the ID-photo panel takes a picture, tried in order: the camera
// through Qt Multimedia, then the ffmpeg command line on the first V4L2
// device (DirectShow on Windows) when ffmpeg is installed.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <QImage>
#include <QString>

class QObject;

namespace velso::ext::photo {

// A picture, or why there is none (an empty reason: the method is not
// available here and was skipped). Runs once, on the UI thread.
using PictureDone = std::function<void(const QImage& picture, const QString& error)>;

struct CameraMethod {
  std::string name;
  // Starts taking one picture without blocking; ctx bounds its lifetime.
  std::function<void(QObject* ctx, PictureDone done)> take;
};

std::vector<CameraMethod> default_camera_methods();

}  // namespace velso::ext::photo
