// Screenshots of client suites for a look by eye: with VELSO_UX_SHOTS set,
// the widget as drawn (or the whole screen, a recorded message box drawn
// for real over its window) goes to NAME.png in that folder.
#pragma once
#include <QByteArray>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QTest>
#include <QWidget>

#include "tests/client/recording_ui.hpp"

namespace velso::testing {

inline QString shot_path(const QString& name) {
  const QByteArray dir = qgetenv("VELSO_UX_SHOTS");
  return dir.isEmpty() ? QString() : QString::fromLocal8Bit(dir) + "/" + name + ".png";
}

inline void shot(QWidget* w, const QString& name) {
  const QString path = shot_path(name);
  if (!path.isEmpty() && w) w->grab().save(path);
}

// The screen with the box the client showed over parent, as the clerk sees it.
inline void box_shot(QWidget* parent, const RecordingUi::Box& shown, const QString& name) {
  const QString path = shot_path(name);
  if (path.isEmpty()) return;
  const QMessageBox::Icon icon = shown.kind == "info"      ? QMessageBox::Information
                                 : shown.kind == "warning" ? QMessageBox::Warning
                                 : shown.kind == "error"   ? QMessageBox::Critical
                                                           : QMessageBox::Question;
  QMessageBox box(icon, shown.title, shown.text, QMessageBox::NoButton, parent);
  if (icon == QMessageBox::Question) {
    box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    box.setDefaultButton(box.addButton(QStringLiteral("否"), QMessageBox::NoRole));
  } else {
    box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
  }
  box.show();
  QTest::qWait(300);
  if (QScreen* s = QGuiApplication::primaryScreen()) s->grabWindow(0).save(path);
}

// The whole screen.
inline void screen_shot(const QString& name) {
  const QString path = shot_path(name);
  if (path.isEmpty()) return;
  QTest::qWait(300);
  if (QScreen* s = QGuiApplication::primaryScreen()) s->grabWindow(0).save(path);
}

}  // namespace velso::testing
