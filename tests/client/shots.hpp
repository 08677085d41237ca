// Screenshots of client suites for a look by eye: with VELSO_UX_SHOTS set,
// the widget as drawn goes to NAME.png in that folder.
#pragma once
#include <QByteArray>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace velso::testing {

inline void shot(QWidget* w, const QString& name) {
  const QByteArray dir = qgetenv("VELSO_UX_SHOTS");
  if (!dir.isEmpty() && w) w->grab().save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
}

}  // namespace velso::testing
