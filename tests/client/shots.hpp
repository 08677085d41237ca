// Screenshots of client suites for a look by eye: with VELSO_UX_SHOTS set,
// the widget as drawn (or the whole screen, a recorded message box drawn
// for real over its window) goes to NAME.png in that folder.
#pragma once
#include <QApplication>
#include <QByteArray>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "tests/client/recording_ui.hpp"

namespace velso::testing {

inline QString shot_path(const QString& name) {
  const QByteArray dir = qgetenv("VELSO_UX_SHOTS");
  return dir.isEmpty() ? QString() : QString::fromLocal8Bit(dir) + "/" + name + ".png";
}

inline void shot(QWidget* w, const QString& name) {
  const QString path = shot_path(name);
  if (path.isEmpty() || !w) return;
  QCoreApplication::processEvents();  // deferred layout and column fits first
  w->grab().save(path);
}

// The screen with the box the client showed over parent, as the clerk sees
// it: the box is opened again by the client's own services (over the
// parent's window, kept above the program's windows) and closed once drawn.
inline void box_shot(QWidget* parent, const RecordingUi::Box& shown, const QString& name) {
  const QString path = shot_path(name);
  if (path.isEmpty()) return;
  const QString title = shown.title;
  QTimer::singleShot(300, [path, title] {
    if (QScreen* s = QGuiApplication::primaryScreen()) s->grabWindow(0).save(path);
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->windowTitle() == title) box->done(0);
  });
  client::UiServices real;
  if (shown.kind == "info") real.show_info(parent, shown.title, shown.text);
  else if (shown.kind == "warning") real.show_warning(parent, shown.title, shown.text);
  else if (shown.kind == "error") real.show_error(parent, shown.title, shown.text);
  else if (shown.kind == "ask_no_default") real.ask_no_default(parent, shown.title, shown.text);
  else if (shown.kind == "ask3") real.ask_yes_no_cancel(parent, shown.title, shown.text);
  else real.ask_yes_no(parent, shown.title, shown.text);
}

// The whole screen.
inline void screen_shot(const QString& name) {
  const QString path = shot_path(name);
  if (path.isEmpty()) return;
  QTest::qWait(300);
  if (QScreen* s = QGuiApplication::primaryScreen()) s->grabWindow(0).save(path);
}

}  // namespace velso::testing
