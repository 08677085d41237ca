// Shared pieces of the offscreen client benchmarks: elapsed time, waiting
// on the event loop, and message boxes that return at once.
#pragma once
#include <chrono>
#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "client/ui/ui_services.hpp"

namespace velso::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs the event loop until done() holds; false after timeout_ms. The loop
// sleeps while no event comes (a tick wakes it at least every 5 ms), so that
// waiting takes no processor from the server it waits for.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  auto t0 = Clock::now();
  QTimer tick;
  tick.start(5);
  while (!done()) {
    if (ms_since(t0) > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Message boxes that return at once; errors go to stderr.
class QuietUi : public client::UiServices {
 public:
  void show_info(QWidget*, const QString&, const QString&) override { last_info = Clock::now(); }
  void show_warning(QWidget*, const QString&, const QString&) override {}
  void show_error(QWidget*, const QString& t, const QString& x) override {
    std::fprintf(stderr, "error box: %s %s\n", t.toUtf8().constData(), x.toUtf8().constData());
  }
  Clock::time_point last_info{};
};

}  // namespace velso::bench
