// What the portal suites share: clerk accounts, answering a modal dialog
// that blocks its opener, and look-ups inside dialogs.
#pragma once
#include <functional>
#include <memory>

#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include "api/core/auth.hpp"
#include "tests/client/record_fixture.hpp"

namespace velso::testing {

// A reimbursement clerk with a second password ("" for none).
inline long long add_clerk(RecordFixture& fx, const std::string& name, const std::string& password,
                           const std::string& role, const std::string& pin) {
  long long id = fx.srv->add_user(name, password, role);
  auto c = fx.srv->connect();
  c->exec("UPDATE users SET is_reimburse_clerk=1, portal_pin_hash=%s WHERE id=%s",
          {pin.empty() ? std::string() : api::bcrypt_hash(pin), id});
  c->commit();
  return id;
}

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
