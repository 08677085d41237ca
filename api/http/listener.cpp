#include "api/http/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>

namespace velso::http {

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct ConnectionFlags {
  bool close_after_reply = false;
  size_t body_raw_max = 0;  // this request's own bound, 0: the listener's
};
thread_local ConnectionFlags* current_connection = nullptr;

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

bool wait_for(socket_t sock, short events, int timeout_ms) {
  pollfd p{sock, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, std::max(timeout_ms, 0));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

bool address_of(const sockaddr_storage& sa, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
    if (!inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) return false;
    port = ntohs(a.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      if (!inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf)) return false;
    } else if (!inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf)) {
      return false;
    }
    port = ntohs(a.sin6_port);
  } else {
    return false;
  }
  ip = buf;
  return true;
}

std::string peer_of(socket_t sock) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  std::string ip;
  int port = 0;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || !address_of(sa, ip, port)) return "";
  return ip;
}

// A socket stream that knows where each request head ends: the head must
// arrive within its deadline and size, the body within its raw byte bound.
// Once a bound is passed the stream fails every later read.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(socket_t sock, const ListenerLimits& lim, ConnectionFlags& flags, int read_ms, int write_ms)
      : sock_(sock), lim_(lim), flags_(flags), read_ms_(read_ms), write_ms_(write_ms) {}

  // Waits for the first byte of the next request (keep-alive wait).
  bool wait_for_request(int timeout_ms) const { return buffered() > 0 || wait_for(sock_, POLLIN, timeout_ms); }

  void begin_request() {
    flags_.body_raw_max = 0;
    in_head_ = true;
    head_bytes_ = body_bytes_ = line_bytes_ = 0;
    lines_ = 0;
    line_is_crlf_ = true;
    deadline_ = clk::now() + lim_.head_timeout;
  }

  bool failed() const { return failed_; }

  bool is_readable() const override { return buffered() > 0 || wait_for(sock_, POLLIN, read_wait_ms()); }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (failed_ || size == 0) return failed_ ? -1 : 0;
    if (buffered() == 0) {
      if (!is_readable()) return fail();
      ssize_t n;
      do n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    // The head is handed out byte by byte, so that its end is seen exactly.
    size_t n = std::min(in_head_ ? size_t{1} : size, buffered());
    std::copy_n(buf_.data() + off_, n, ptr);
    off_ += n;
    if (in_head_) {
      if (++head_bytes_ > lim_.head_max) return fail();
      see_head_byte(ptr[0]);
    } else if ((body_bytes_ += n) > (flags_.body_raw_max ? flags_.body_raw_max : lim_.body_raw_max)) {
      return fail();
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_of(sa, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_of(sa, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  size_t buffered() const { return len_ - off_; }

  int read_wait_ms() const {
    if (!in_head_) return read_ms_;
    auto left = std::chrono::duration_cast<milliseconds>(deadline_ - clk::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, read_ms_));
  }

  ssize_t fail() {
    failed_ = true;
    return -1;
  }

  // The head ends with a line that is exactly CR LF after the request line,
  // as the library reads it.
  void see_head_byte(char ch) {
    ++line_bytes_;
    if (ch == '\n') {
      bool blank = line_is_crlf_ && line_bytes_ == 2;
      if (blank && lines_ > 0) in_head_ = false;
      ++lines_;
      line_bytes_ = 0;
      line_is_crlf_ = true;
    } else if (line_bytes_ > 1 || ch != '\r') {
      line_is_crlf_ = false;
    }
  }

  socket_t sock_;
  const ListenerLimits& lim_;
  ConnectionFlags& flags_;
  int read_ms_, write_ms_;
  std::array<char, 4096> buf_{};
  size_t off_ = 0, len_ = 0;
  bool in_head_ = false, failed_ = false;
  size_t head_bytes_ = 0, body_bytes_ = 0, line_bytes_ = 0, lines_ = 0;
  bool line_is_crlf_ = true;
  clk::time_point deadline_{};
};

// After a refusal the client may still be sending: the reply is followed by
// our end of the stream and a short drain, so that the peer reads the reply
// instead of a reset.
void lingering_close(socket_t sock) {
  ::shutdown(sock, SHUT_WR);
  std::array<char, 16384> sink{};
  auto until = clk::now() + milliseconds(1000);
  size_t drained = 0;
  while (drained < (64u << 20)) {
    auto left = std::chrono::duration_cast<milliseconds>(until - clk::now()).count();
    if (left <= 0 || !wait_for(sock, POLLIN, static_cast<int>(left))) break;
    ssize_t n = ::recv(sock, sink.data(), sink.size(), 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace

Listener::Listener() {
#ifdef __GLIBC__
  // Each worker thread would otherwise get an allocator arena of its own,
  // each keeping what its requests freed: 14 MB grew to 400 MB under load
  // and stayed there. Two arenas serve the workers as fast.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void Listener::trim_when_idle() {
#ifdef __GLIBC__
  auto now = std::chrono::duration_cast<milliseconds>(clk::now().time_since_epoch()).count();
  long long last = last_trim_ms_;
  if (now - last < 1000 || !last_trim_ms_.compare_exchange_strong(last, now)) return;
  malloc_trim(0);
#endif
}

void Listener::widen_backlog(int n) {
  socket_t s = svr_sock_;
  if (s != INVALID_SOCKET) ::listen(s, n);
}

void Listener::close_after_reply() {
  if (current_connection) current_connection->close_after_reply = true;
}

void Listener::allow_body_bytes(size_t n) {
  if (current_connection) current_connection->body_raw_max = n;
}

bool Listener::admit(const std::string& addr) {
  std::lock_guard lk(mu_);
  int& n = open_[addr];
  if (n >= limits_.per_address) {
    if (n == 0) open_.erase(addr);
    return false;
  }
  ++n;
  return true;
}

void Listener::release(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto it = open_.find(addr);
  if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

bool Listener::process_and_close_socket(socket_t sock) {
  bool ret = false;
  ++active_;
  const std::string addr = peer_of(sock);
  if (admit(addr)) {
    ConnectionFlags flags;
    current_connection = &flags;
    BoundedStream strm(sock, limits_, flags, to_ms(read_timeout_sec_, read_timeout_usec_),
                       to_ms(write_timeout_sec_, write_timeout_usec_));
    const int keep_alive_ms = static_cast<int>(keep_alive_timeout_sec_ * 1000);
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      if (!strm.wait_for_request(keep_alive_ms)) break;
      strm.begin_request();
      bool closed = false;
      ret = process_request(strm, left == 1, closed, nullptr);
      if (!ret || closed || flags.close_after_reply || strm.failed()) break;
    }
    current_connection = nullptr;
    if (flags.close_after_reply || strm.failed()) lingering_close(sock);
    release(addr);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  if (--active_ == 0) trim_when_idle();
  return ret;
}

}  // namespace velso::http
