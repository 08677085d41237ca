// The HTTP library's server with the connection handling replaced: a cap on
// the connections one address holds, a deadline and a size bound for each
// request head, a bound on the raw bytes of each body, a lingering close for
// connections refused mid-request, and a bound on the memory the workers hold.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velso::http {

struct ListenerLimits {
  std::chrono::milliseconds head_timeout{10000};
  size_t head_max = 64 * 1024;
  size_t body_raw_max = 64 * 1024 * 1024;  // framing and compression included
  int per_address = 24;
};

class Listener : public httplib::Server {
 public:
  Listener();

  void set_limits(const ListenerLimits& l) { limits_ = l; }
  // Once bound: a longer queue of connections waiting to be accepted than
  // the library's own (5), so that a burst of connections is queued rather
  // than left to the clients' retries.
  void widen_backlog(int n);

  // Asks, from a handler, that the connection be closed once this reply is
  // written (its body was not read to the end).
  static void close_after_reply();
  // Asks, from the routing step, that this request's body may have up to n
  // raw bytes instead of the listener's bound.
  static void allow_body_bytes(size_t n);

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool admit(const std::string& addr);
  void release(const std::string& addr);
  // Hands memory freed by the requests back to the system once none is open.
  void trim_when_idle();

  ListenerLimits limits_;
  std::atomic<int> active_{0};
  std::atomic<long long> last_trim_ms_{0};
  std::mutex mu_;
  std::unordered_map<std::string, int> open_;
};

}  // namespace velso::http
