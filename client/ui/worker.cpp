// The UI-thread end of the worker helper.
#include "client/ui/worker.hpp"

#include <mutex>

#include <QCoreApplication>
#include <QThread>

namespace velso::client {

namespace {

std::mutex g_mu;
QObject* g_dispatcher = nullptr;

// Lives on the UI thread as a child of the application; the queued calls are
// delivered through it.
class Dispatcher : public QObject {
 public:
  explicit Dispatcher(QObject* parent) : QObject(parent) {}
  ~Dispatcher() override {
    std::lock_guard lk(g_mu);
    g_dispatcher = nullptr;
  }
};

}  // namespace

void ensure_ui_dispatcher() {
  std::lock_guard lk(g_mu);
  auto* app = QCoreApplication::instance();
  if (g_dispatcher || !app || QThread::currentThread() != app->thread()) return;
  g_dispatcher = new Dispatcher(app);
}

void post_to_ui(std::function<void()> f) {
  std::lock_guard lk(g_mu);
  if (g_dispatcher) QMetaObject::invokeMethod(g_dispatcher, std::move(f), Qt::QueuedConnection);
}

}  // namespace velso::client
