// The HTTP library's server with the connection handling replaced. One
// reader thread holds every connection that is not being answered and reads
// it without blocking until a whole request (head and body) has arrived;
// only then does a worker take it, so slow, silent or idle connections hold
// no worker. What of a reply the socket does not take at once is sent by
// the same thread as the peer reads it (a file's body a piece at a time),
// so slow readers hold no worker either. The reader also keeps a cap on the
// connections one address holds (one past it waits a moment for a place of
// its address, then is answered 503), a deadline and a size bound for each head,
// deadlines and a minimum rate for each body, a per-route body limit read
// from the head, one memory budget for large bodies and one for replies
// waiting for their readers, bodies of the spooled routes written to a file
// as they arrive, a lingering close for refused requests, and the end of a
// connection whose peer has read nothing of its reply for the write time-out.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/framing.hpp"
#include "util/json_bounds.hpp"

namespace velso::http {

struct ListenerLimits {
  std::chrono::milliseconds head_timeout{10000};
  size_t head_max = 64 * 1024;
  size_t body_raw_max = 64 * 1024 * 1024;  // framing and compression included
  int per_address = 24;
  int workers = 48;
  // Bodies past a small size reserve room in this budget (for the body as
  // read and the worker's copy of it) before they are read on; a connection
  // waits (unread) until there is room.
  size_t body_budget = 128 * 1024 * 1024;
  // After a grace period a body must keep arriving at this rate at least.
  std::chrono::milliseconds body_grace{10000};
  size_t body_min_rate = 64 * 1024;  // bytes per second
  // Reply bytes held for peers that read slower than they are made; past
  // it a worker waits for its peer as it writes.
  size_t reply_budget = 256 * 1024 * 1024;
};

class Listener : public httplib::Server {
 public:
  Listener();
  ~Listener() override;

  void set_limits(const ListenerLimits& l) { limits_ = l; }
  void set_body_limit(BodyLimit f) { body_limit_ = std::move(f); }
  // The JSON bounds of a route (nothing for a route without a JSON body): a
  // body framed by its length, not compressed, is checked as it arrives;
  // once it passes a bound other than nesting it is read no further and
  // handed on from its head, json_excess() telling the handler why.
  using JsonBounds = std::function<std::optional<jsonbounds::Bounds>(const std::string& method, const std::string& path)>;
  void set_json_bounds(JsonBounds f) { json_bounds_ = std::move(f); }
  // Routes whose bodies go to a file as they arrive instead of memory (and
  // the body budget): where(method, path) names the folder of the file, ""
  // for other routes. The file is named prefix and a random tag, and is
  // unlinked as soon as it is open. admit runs on a worker with the head of
  // such a request before its body is read: false refuses the request
  // unread (the library then answers it, running the route's guard again).
  using SpoolFolder = std::function<std::string(const std::string& method, const std::string& path)>;
  using HeadGuard = std::function<bool(const RequestHead& head)>;
  void set_spool(SpoolFolder where, HeadGuard admit, std::string prefix) {
    spool_where_ = std::move(where);
    spool_admit_ = std::move(admit);
    spool_prefix_ = std::move(prefix);
  }
  // Once bound: a longer queue of connections waiting to be accepted than
  // the library's own (5), so that a burst of connections is queued rather
  // than left to the clients' retries.
  void widen_backlog(int n);
  // Accepts and serves until stop(); false when accepting failed.
  bool serve();

  // Asks, from a handler, that the connection be closed once this reply is
  // written (its body was not read to the end).
  static void close_after_reply();
  // From a handler: the JSON bound the request's body passed as it arrived
  // (none when it passed none or was not checked).
  static jsonbounds::Excess json_excess();
  // From a handler: why the request was refused from its head, its body
  // unread (none for a request read whole).
  static RequestFraming::Refusal refusal();
  // From a handler: the request's Range header ("" for none); the library
  // never sees it.
  static std::string range();
  // From a handler writing its reply: the last count bytes of the body, from
  // offset on, are to be read from source and sent by the reader as the peer
  // takes them, once the worker is done with the reply. False outside the
  // listener (the handler then writes them itself).
  using BodySource =
      std::function<bool(std::uint64_t offset, std::uint64_t max, const std::function<bool(std::string_view)>& write)>;
  static bool send_later(BodySource source, std::uint64_t offset, std::uint64_t count);

 private:
  class Engine;
  friend class Engine;

  bool process_and_close_socket(socket_t sock) override;
  // One request of a stream that holds it whole.
  bool answer(httplib::Stream& strm, bool last, bool& closed) { return process_request(strm, last, closed, nullptr); }
  int read_ms() const { return static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000); }
  int write_ms() const { return static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000); }
  int keep_alive_ms() const { return static_cast<int>(keep_alive_timeout_sec_ * 1000); }
  size_t keep_alive_max() const { return keep_alive_max_count_; }

  ListenerLimits limits_;
  BodyLimit body_limit_;
  JsonBounds json_bounds_;
  SpoolFolder spool_where_;
  HeadGuard spool_admit_;
  std::string spool_prefix_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace velso::http
