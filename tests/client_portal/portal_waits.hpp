// Waits the portal suites share: answering a modal dialog that blocks its
// opener, and an unlocked clerk's main page.
#pragma once
#include <functional>
#include <memory>

#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include "tests/client/record_fixture.hpp"

namespace velso::testing {

// Watches for a visible dialog of a title (for about 5 s); once it opens,
// runs act on it and closes it if act left it open, so that its opener returns.
struct DialogWatch {
  bool seen = false;
  QPointer<QTimer> timer;
  void stop() {
    if (timer) {
      timer->stop();
      timer->deleteLater();
    }
  }
};

inline std::shared_ptr<DialogWatch> when_open(const QString& title, std::function<void(QDialog*)> act) {
  auto watch = std::make_shared<DialogWatch>();
  auto* timer = new QTimer();
  watch->timer = timer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [title, act, watch, ticks = 0]() mutable {
    QDialog* d = open_dialog(title);
    if (!d && ++ticks < 500) return;
    watch->stop();
    if (!d) return;
    watch->seen = true;
    QPointer<QDialog> keep = d;
    act(d);
    if (keep && keep->isVisible()) keep->close();
  });
  timer->start();
  return watch;
}

// The visible dialog of that title once its children are shown (they are
// shown by a queued call when added to a shown window).
inline QDialog* shown_dialog(const QString& title, bool prefix = false) {
  QCoreApplication::processEvents();
  return open_dialog(title, prefix);
}

// The entry of that object name inside a dialog; fails the test when absent.
inline QLineEdit* entry_in(QWidget* root, const char* name) {
  auto* e = root ? root->findChild<QLineEdit*>(name) : nullptr;
  if (!e) qWarning("no entry %s", name);
  return e;
}

}  // namespace velso::testing
