// Work on a short-lived worker thread, result handed to the UI thread by a
// queued call; dropped when the receiving widget is gone or a newer load of
// the same kind has started since.
#pragma once
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <QObject>
#include <QPointer>

#include "client/core/api.hpp"

namespace velso::client {

// Runs f on the UI thread later; nothing happens once the application is gone.
// Callable from any thread once ensure_ui_dispatcher ran on the UI thread.
void post_to_ui(std::function<void()> f);
void ensure_ui_dispatcher();

// A counter of loads: only the newest load may deliver.
class LoadGate {
 public:
  unsigned begin() { return ++gen_; }
  bool is_current(unsigned ticket) const { return gen_.load() == ticket; }

 private:
  std::atomic<unsigned> gen_{0};
};

// What a worker produced: a value, or the failure's text taken when it happened.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  int status = 0;  // HTTP status of a failed reply, else 0
  bool network = false;  // the server could not be reached (ApiError::network)
  bool ok() const { return value.has_value(); }
};

namespace detail {
template <class Work>
using WorkResult = std::conditional_t<std::is_void_v<std::invoke_result_t<Work&>>, std::monostate,
                                      std::invoke_result_t<Work&>>;
}

// Call on the UI thread. work runs on a new detached thread and must touch no
// widget; done(Outcome) runs on the UI thread while receiver lives (and, with
// a gate, while no newer load began).
template <class Work, class Done>
void run_in_worker(QObject* receiver, Work work, Done done, LoadGate* gate = nullptr) {
  using T = detail::WorkResult<Work>;
  QPointer<QObject> guard(receiver);
  unsigned ticket = gate ? gate->begin() : 0;
  ensure_ui_dispatcher();
  std::thread([guard, gate, ticket, work = std::move(work), done = std::move(done)]() mutable {
    auto out = std::make_shared<Outcome<T>>();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        work();
        out->value.emplace();
      } else {
        out->value.emplace(work());
      }
    } catch (const ApiError& e) {
      out->error = e.what();
      out->status = e.status();
      out->network = e.network();
    } catch (const std::exception& e) {
      out->error = e.what();
    } catch (...) {
      out->error = "unknown error";
    }
    post_to_ui([guard, gate, ticket, out, done = std::move(done)]() mutable {
      if (!guard) return;
      if (gate && !gate->is_current(ticket)) return;
      done(std::move(*out));
    });
  }).detach();
}

}  // namespace velso::client
