#include "api/http/listener.hpp"

#include "api/http/app.hpp"
#include "api/http/framing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velso::http {

namespace reader {

// The end of a reply's body, read from its source as the peer takes it.
struct LaterBody {
  Listener::BodySource source;
  std::uint64_t offset = 0, left = 0;
};

}  // namespace reader

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;
using reader::LaterBody;

struct ConnectionFlags {
  bool close_after_reply = false;
  jsonbounds::Excess json_excess = jsonbounds::Excess::none;
  RequestFraming::Refusal refusal = RequestFraming::Refusal::none;
  std::string range;
  std::optional<LaterBody> later;
  int fd = -1;  // the connection's socket
};
thread_local ConnectionFlags* current_connection = nullptr;

// Bodies up to this size are read without a reservation in the budget.
constexpr size_t kFreeBody = 64 * 1024;
// A refused connection is drained, so that its client, which may write its
// whole body before it reads, gets the reply rather than a reset: while the
// peer keeps sending at the body's minimum rate, up to the rest of its
// declared body (at least the smaller, at most the larger size) and for at
// most the longest time; a silent peer is closed after the read timeout.
constexpr milliseconds kLingerLongest{60000};
constexpr size_t kLingerMin = 64u << 20;
constexpr size_t kLingerMax = 1u << 30;
// Bytes read from (or sent to) one connection before the others get their turn.
constexpr size_t kReadTurn = 1u << 20;
// A worker hands the rest of a reply to the reader once the socket takes no
// more; past this much held for one connection it waits for the peer instead.
constexpr size_t kQueueSoft = 256 * 1024;
// The most of a later body read from its source at a time.
constexpr std::uint64_t kLaterPiece = 128 * 1024;
constexpr milliseconds kSweep{100};
// Workers started with the server; more start as requests wait.
constexpr int kFirstWorkers = 2;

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

void send_quietly(socket_t fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A connection past its address's bound waits this long for a place of that
// address (one of its connections still being closed, its client already
// on the next) before it is answered 503, and a connection so answered is
// drained at most this long before it is closed.
constexpr milliseconds kPlaceWait{1000};
constexpr milliseconds kBusyLinger{1000};

// The reply of a connection past its address's bound.
const std::string& busy_reply() {
  static const std::string reply = [] {
    const std::string body = R"({"detail":"同一地址的连接过多，请稍后重试"})";
    return "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }();
  return reply;
}

// The reply when a spooled body cannot be written to its file.
const std::string& no_file_reply() {
  static const std::string reply = [] {
    const std::string body = R"({"detail":"无法写入上传文件"})";
    return "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }();
  return reply;
}

}  // namespace

// The reader's connections (named, not anonymous: Listener::Engine holds them).
namespace reader {

// How a worker gives a connection back: after a reply (keep, close,
// linger), or after a spooled route's guard saw its head (admitted, its
// file open; refused; or no file could be opened).
enum class Back { keep, close, linger, admitted, refused, no_file };

// Reply bytes held for slow peers, all connections together.
class ReplyBudget {
 public:
  explicit ReplyBudget(size_t limit) : limit_(limit) {}
  bool take(size_t n) {
    size_t used = used_.load();
    do {
      if (used > limit_ || n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(size_t n) { used_ -= n; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// One client connection. Owned by the reader, lent to one worker at a time.
struct Conn {
  // waiting: past its address's bound, unread (and not watched) until a
  // place of that address is free.
  enum class Phase { waiting, idle, reading, answering, sending, closing };

  socket_t fd = INVALID_SOCKET;
  std::string addr;
  int port = 0;
  std::string buf;  // starts with the request being read
  Phase phase = Phase::idle;
  RequestFraming framing;

  size_t reserved = 0;  // bytes of the body budget held
  bool paused = false;  // waiting for room in the budget, not read
  clk::time_point deadline{}, body_start{}, last_byte{}, paused_at{}, accepted{}, closing_since{};
  size_t drained = 0, drain_max = 0;
  size_t served = 0;
  bool armed = false;
  bool counted = false;  // holds one of its address's places

  // A spooled route: the folder its body goes to, whether the head is with a
  // worker for the route's guard, and the (unlinked) file holding the body
  // bytes spilled from buf.
  std::string spool_folder;
  bool admitting = false, continue_wanted = false;
  int spool_fd = -1;

  // A JSON body checked as it arrives: whether its check was begun, the
  // check, the end of the bytes of buf it has read (a body framed by its
  // length; a chunked one is checked as its chunks are framed), and the
  // bound the body passed.
  bool json_started = false;
  std::optional<jsonbounds::Scan> json_scan;
  size_t json_scanned = 0;
  jsonbounds::Excess json_excess = jsonbounds::Excess::none;

  // The reply's bytes the socket has not taken yet (from out_at on; the
  // first out_charged of them held in the reply budget), the end of its
  // body still to be read from its source, what follows once it is sent,
  // when the socket last took bytes of it, and (once sent) what of it the
  // system has still to deliver as last seen.
  std::string out;
  size_t out_at = 0, out_charged = 0;
  std::optional<LaterBody> later;
  Back after = Back::keep;
  clk::time_point sent_at{};
  size_t unacked = 0;
  // Its peer took nothing of a reply for the write time-out: the connection
  // is reset rather than closed, so that the system drops what it still
  // holds for it at once.
  bool stalled = false;
  size_t unsent() const { return out.size() - out_at; }

  // Body bytes read so far, those in the file included.
  size_t body_bytes() const {
    return (buf.size() > framing.head_end() ? buf.size() - framing.head_end() : 0) + framing.spilled();
  }
};

// Marks n bytes of the connection's reply as taken by the socket.
void took(Conn& c, size_t n, ReplyBudget& budget) {
  const size_t charged = std::min(n, c.out_charged);
  c.out_charged -= charged;
  budget.give(charged);
  c.out_at += n;
  if (c.out_at == c.out.size()) {
    c.out.clear();
    c.out_at = 0;
  }
}

// Sends what the socket takes now: the count sent, -1 when the peer is gone.
ssize_t send_now(socket_t fd, const char* ptr, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, ptr + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The stream a worker answers one request from: the request's bytes as the
// reader gathered them (the end of the request reads as the end of the
// stream), the reply written to the socket as far as it takes it at once;
// the rest is held for the reader to send (within the reply budget, and
// while little is held for this connection), else the worker waits for the
// peer, at most the write time-out each time.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, int write_ms, ReplyBudget& budget) : c_(c), write_ms_(write_ms), budget_(budget) {}
  size_t position() const { return pos_; }
  // A write failed: the peer is gone or took nothing for the write time-out.
  bool failed() const { return failed_; }

  bool is_readable() const override { return pos_ < c_.framing.end(); }
  bool is_writable() const override { return !failed_; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t head = c_.framing.head_end(), spilled = c_.framing.spilled();
    size_t n = std::min(size, c_.framing.end() - pos_);
    if (spilled > 0 && pos_ >= head && pos_ < head + spilled) {
      // The part of the body that went to the file.
      n = std::min(n, head + spilled - pos_);
      ssize_t got;
      do got = ::pread(c_.spool_fd, ptr, n, static_cast<off_t>(pos_ - head));
      while (got < 0 && errno == EINTR);
      if (got <= 0) return -1;
      pos_ += static_cast<size_t>(got);
      return got;
    }
    if (pos_ < head) n = std::min(n, head - pos_);
    std::memcpy(ptr, c_.buf.data() + (pos_ < head ? pos_ : pos_ - spilled), n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (failed_ || !flush_down_to(kQueueSoft)) return fail();
    size_t done = 0;
    if (c_.unsent() == 0) {
      const ssize_t n = send_now(c_.fd, ptr, size);
      if (n < 0) return fail();
      done = static_cast<size_t>(n);
    }
    if (done == size) return static_cast<ssize_t>(size);
    if (budget_.take(size - done)) {
      c_.out.append(ptr + done, size - done);
      c_.out_charged += size - done;
      return static_cast<ssize_t>(size);
    }
    if (!flush_down_to(0)) return fail();  // what is held goes first
    while (done < size) {
      const ssize_t n = wait_for(c_.fd, POLLOUT, write_ms_) ? send_now(c_.fd, ptr + done, size - done) : -1;
      if (n < 0) return fail();
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.addr;
    port = c_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(c_.fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_of(sa, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  ssize_t fail() {
    failed_ = true;
    return -1;
  }
  // Sends held bytes, waiting for the peer, until at most limit are held.
  bool flush_down_to(size_t limit) {
    while (c_.unsent() > limit) {
      if (!wait_for(c_.fd, POLLOUT, write_ms_)) return false;
      const ssize_t n = send_now(c_.fd, c_.out.data() + c_.out_at, c_.unsent());
      if (n < 0) return false;
      took(c_, static_cast<size_t>(n), budget_);
    }
    return true;
  }

  Conn& c_;
  int write_ms_;
  ReplyBudget& budget_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace reader

using reader::Back;
using reader::send_now;
using reader::took;
using reader::Conn;
using reader::ConnStream;

class Listener::Engine {
 public:
  explicit Engine(Listener& l) : l_(l), lim_(l.limits_), replies_(l.limits_.reply_budget) {
    lim_.body_budget = std::max(lim_.body_budget, lim_.body_raw_max / 2);
    bounds_.head_max = lim_.head_max;
    bounds_.body_raw_max = lim_.body_raw_max;
    rlimit r{};
    size_t fds = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? r.rlim_cur : 4096;
    max_conns_ = std::clamp<size_t>(fds > 192 ? fds - 128 : 64, 64, 4096);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    reader_ = std::thread([this] { read_loop(); });
    // Workers start as requests wait for one, up to the limit: a server
    // that answers one client at a time runs a few threads, not the limit.
    std::lock_guard lk(work_mu_);
    for (int i = 0; i < std::min(std::max(lim_.workers, 1), kFirstWorkers); ++i) add_worker();
  }

  ~Engine() {
    {
      std::lock_guard lk(work_mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
    std::deque<Conn*> left;
    {
      std::lock_guard lk(work_mu_);
      left.swap(queue_);
    }
    for (Conn* c : left) give_back(c, Back::close);
    {
      std::lock_guard lk(in_mu_);
      reader_stop_ = true;
    }
    poke();
    reader_.join();
    ::close(ep_);
    ::close(wake_);
  }

  // From the accept loop: a new connection.
  void adopt(socket_t fd) {
    {
      std::lock_guard lk(in_mu_);
      if (reader_stop_) {
        ::close(fd);
        return;
      }
      fresh_.push_back(fd);
    }
    poke();
  }

 private:
  void poke() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }

  // ---- workers ----

  // Under work_mu_. A thread the system refuses leaves the others serving.
  void add_worker() {
    try {
      workers_.emplace_back([this] { work_loop(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) throw;
    }
  }

  void work_loop() {
    for (;;) {
      Conn* c;
      {
        std::unique_lock lk(work_mu_);
        ++idle_;
        work_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        c = queue_.front();
        queue_.pop_front();
      }
      ++active_;
      Back back = c->admitting ? admit(*c) : answer(*c);
      if (--active_ == 0) trim_when_idle();
      give_back(c, back);
    }
  }

  Back answer(Conn& c) {
    ConnStream strm(c, l_.write_ms(), replies_);
    ConnectionFlags flags;
    flags.json_excess = std::exchange(c.json_excess, jsonbounds::Excess::none);
    flags.refusal = c.framing.refusal();
    flags.range = c.framing.range();
    flags.fd = c.fd;
    current_connection = &flags;
    bool closed = false;
    const bool last = ++c.served >= l_.keep_alive_max() || l_.svr_sock_ == INVALID_SOCKET;
    bool ok = l_.answer(strm, last, closed);
    current_connection = nullptr;
    if (strm.failed()) {
      drop_reply(c);
      c.stalled = true;
      return Back::close;
    }
    if (ok && flags.later && flags.later->left > 0) c.later = std::move(flags.later);
    // A request not read as it was framed (refused early, or read otherwise)
    // leaves bytes that are no next request.
    if (flags.close_after_reply || c.framing.refused() || strm.position() != c.framing.end()) return Back::linger;
    if (!ok || closed || last) return Back::close;
    return Back::keep;
  }

  // The guard of a spooled route, on the head alone; once it passes, the
  // file the body is to go to.
  Back admit(Conn& c) {
    RequestHead head = read_request_head(std::string_view(c.buf.data(), c.framing.head_end()));
    head.remote_addr = c.addr;
    bool ok = false;
    try {
      ok = !l_.spool_admit_ || l_.spool_admit_(head);
    } catch (...) {
      ok = false;
    }
    if (!ok) return Back::refused;
    c.spool_fd = open_spool(c.spool_folder);
    return c.spool_fd >= 0 ? Back::admitted : Back::no_file;
  }

  // A new file in folder (created when missing), unlinked at once: it goes
  // when the request is done, or with the process.
  int open_spool(const std::string& folder) const {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string name = (std::filesystem::path(folder) / (l_.spool_prefix_ + "XXXXXX")).string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
  }

  void give_back(Conn* c, Back back) {
    {
      std::lock_guard lk(in_mu_);
      returned_.emplace_back(c, back);
    }
    poke();
  }

  void trim_when_idle() {
#ifdef __GLIBC__
    // Hands memory freed by the requests back to the system once none is open.
    auto now = std::chrono::duration_cast<milliseconds>(clk::now().time_since_epoch()).count();
    long long last = last_trim_ms_;
    if (now - last < 1000 || !last_trim_ms_.compare_exchange_strong(last, now)) return;
    malloc_trim(0);
#endif
  }

  // ---- reader ----

  void read_loop() {
    std::array<epoll_event, 256> events;
    auto next_sweep = clk::now() + kSweep;
    for (;;) {
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), static_cast<int>(kSweep.count()));
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        if (!events[i].data.ptr) {
          uint64_t v;
          while (::read(wake_, &v, sizeof v) > 0) {
          }
          continue;
        }
        Conn* c = static_cast<Conn*>(events[i].data.ptr);
        c->armed = false;
        if (c->phase == Conn::Phase::sending)
          on_writable(*c);
        else
          on_readable(*c);
      }
      // After the events: making room for a new connection may close one that had an event.
      if (!take_inbox()) break;
      if (clk::now() >= next_sweep) {
        sweep();
        next_sweep = clk::now() + kSweep;
      }
    }
    for (auto& [c, owned] : conns_) close_now(*c, false);
    conns_.clear();
  }

  // New and returned connections; false once the reader is to stop.
  bool take_inbox() {
    std::vector<socket_t> fresh;
    std::vector<std::pair<Conn*, Back>> back;
    bool stop;
    {
      std::lock_guard lk(in_mu_);
      fresh.swap(fresh_);
      back.swap(returned_);
      stop = reader_stop_;
    }
    for (auto& [c, how] : back) returned(*c, how);
    // Places freed by the connections closed meanwhile go to those waiting, first.
    admit_waiting();
    for (socket_t fd : fresh) accept_conn(fd);
    resume_paused();
    return !stop;
  }

  void accept_conn(socket_t fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    std::string ip;
    int port = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || !address_of(sa, ip, port)) ip.clear();
    if (conns_.size() >= max_conns_ && !evict_one()) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      return;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->addr = ip;
    c->port = port;
    c->accepted = clk::now();
    Conn* raw = c.get();
    conns_.emplace(raw, std::move(c));
    auto queued = waiting_.find(ip);
    auto open = per_address_.find(ip);
    // Past the bound (or behind others of its address that wait): it waits
    // for a place, a few at most; the others are answered 503 at once.
    if ((open != per_address_.end() && open->second >= lim_.per_address) || queued != waiting_.end()) {
      if (queued != waiting_.end() && queued->second.size() >= static_cast<size_t>(lim_.per_address))
        return refuse_busy(*raw, false);
      raw->phase = Conn::Phase::waiting;
      raw->deadline = raw->accepted + kPlaceWait;
      waiting_[ip].push_back(raw);
      return;
    }
    take_place(*raw);
  }

  // The connection holds one of its address's places from now on, and is read.
  void take_place(Conn& c) {
    ++per_address_[c.addr];
    c.counted = true;
    epoll_event ev{};
    ev.events = 0;
    ev.data.ptr = &c;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    start_idle(c);
    // A new connection's client may take a while to start its first request
    // (it connects, then writes): it gets the head's time, not keep-alive's.
    c.deadline = clk::now() + lim_.head_timeout;
  }

  // Hands the free places of each address to its waiting connections, oldest first.
  void admit_waiting() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      auto& queue = it->second;
      auto open = per_address_.find(it->first);
      while (!queue.empty() && (open == per_address_.end() || open->second < lim_.per_address)) {
        Conn* c = queue.front();
        queue.pop_front();
        take_place(*c);
        open = per_address_.find(it->first);
      }
      it = queue.empty() ? waiting_.erase(it) : std::next(it);
    }
  }

  // A connection past its address's bound: answered 503 (what it has sent so
  // far read first, so that closing does not reset the reply away), then
  // drained a moment before it is closed, or closed at once.
  void refuse_busy(Conn& c, bool drain_first) {
    forget_waiting(c);
    std::array<char, 65536> sink;
    for (int i = 0; i < 16 && ::recv(c.fd, sink.data(), sink.size(), 0) > 0; ++i) {
    }
    send_quietly(c.fd, busy_reply());
    if (!drain_first) return close_now(c, true);
    epoll_event ev{};
    ev.events = 0;
    ev.data.ptr = &c;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    linger(c);
    c.deadline = c.closing_since + kBusyLinger;
  }

  void forget_waiting(Conn& c) {
    if (c.phase != Conn::Phase::waiting) return;
    auto it = waiting_.find(c.addr);
    if (it == waiting_.end()) return;
    std::erase(it->second, &c);
    if (it->second.empty()) waiting_.erase(it);
  }

  // Past the connection cap: the oldest connection that holds no request
  // being answered makes room; one being sent a reply only when none other can.
  bool evict_one() {
    Conn* oldest = nullptr;
    auto rank = [](const Conn& c) { return c.phase == Conn::Phase::sending ? 1 : 0; };
    for (auto& [c, owned] : conns_)
      if (c->phase != Conn::Phase::answering &&
          (!oldest || std::make_pair(rank(*c), c->accepted) < std::make_pair(rank(*oldest), oldest->accepted)))
        oldest = c;
    if (!oldest) return false;
    close_now(*oldest, true);
    return true;
  }

  void arm(Conn& c) {
    if (c.armed || c.paused) return;
    epoll_event ev{};
    // A reply being sent waits for room in the socket, anything else for bytes.
    ev.events = (c.phase == Conn::Phase::sending ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    ev.data.ptr = &c;
    if (epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.armed = true;
  }

  void disarm(Conn& c) {
    if (!c.armed) return;
    epoll_event ev{};
    ev.data.ptr = &c;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    c.armed = false;
  }

  void start_idle(Conn& c) {
    c.phase = Conn::Phase::idle;
    c.framing.reset();
    c.json_started = false;
    c.json_scan.reset();
    const auto now = clk::now();
    c.deadline = now + milliseconds(l_.keep_alive_ms());
    // The idle time starts once the peer has taken the whole reply (see sweep).
    c.unacked = undelivered(c);
    c.sent_at = now;
    // Bytes of a next request already read are looked at at once.
    if (!c.buf.empty()) {
      begin_request(c);
      if (!advance(c)) return;
    }
    arm(c);
  }

  void begin_request(Conn& c) {
    c.phase = Conn::Phase::reading;
    c.deadline = clk::now() + lim_.head_timeout;
  }

  void returned(Conn& c, Back how) {
    if (how == Back::admitted || how == Back::refused || how == Back::no_file) return admitted(c, how);
    release_budget(c);
    if (c.unsent() > 0 || c.later) {
      c.phase = Conn::Phase::sending;
      c.after = how;
      c.sent_at = clk::now();
      return on_writable(c);
    }
    reply_done(c, how);
  }

  // After the whole reply has gone to the socket.
  void reply_done(Conn& c, Back how) {
    if (how == Back::close) return close_now(c, true);
    if (how == Back::linger) return linger(c);
    c.buf.erase(0, c.framing.end() - c.framing.spilled());
    if (c.buf.capacity() > 4 * kFreeBody) c.buf.shrink_to_fit();
    start_idle(c);
  }

  // ---- replies the peer takes slowly ----

  // Sends the rest of the reply as the socket takes it, reading a later body
  // from its source a piece at a time; a source that fails (its file changed
  // or shrank) ends the connection short of the length announced.
  void on_writable(Conn& c) {
    for (size_t turn = 0; turn < kReadTurn;) {
      if (c.unsent() == 0) {
        if (!c.later) {
          if (c.out.capacity() > 4 * kFreeBody) c.out.shrink_to_fit();
          return reply_done(c, c.after);
        }
        if (!refill(c)) return close_now(c, true);
      }
      const ssize_t n = send_now(c.fd, c.out.data() + c.out_at, c.unsent());
      if (n < 0) return close_now(c, true);
      if (n == 0) break;
      took(c, static_cast<size_t>(n), replies_);
      c.sent_at = clk::now();
      turn += static_cast<size_t>(n);
    }
    arm(c);
  }

  // The next piece of the later body into out (which is empty); false when
  // its source fails.
  bool refill(Conn& c) {
    LaterBody& b = *c.later;
    const std::uint64_t max = std::min(b.left, kLaterPiece);
    bool ok = false;
    try {
      ok = b.source(b.offset, max, [&](std::string_view part) {
        c.out.append(part.data(), std::min<size_t>(part.size(), static_cast<size_t>(max) - c.out.size()));
        return true;
      });
    } catch (...) {
      ok = false;
    }
    if (!ok || c.out.empty()) return false;
    b.offset += c.out.size();
    b.left -= c.out.size();
    if (b.left == 0) c.later.reset();
    return true;
  }

  // Forgets the rest of a reply that will not be sent.
  void drop_reply(Conn& c) {
    replies_.give(c.out_charged);
    c.out_charged = 0;
    c.out.clear();
    c.out.shrink_to_fit();
    c.out_at = 0;
    c.later.reset();
  }

  // The bytes sent on the connection that its peer has not acknowledged yet.
  static size_t undelivered(const Conn& c) {
    int n = 0;
    return ::ioctl(c.fd, SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }

  // An idle connection whose peer is still taking its last reply: its idle
  // time starts once the peer has all of it. False once the peer has taken
  // nothing of it for the write time-out.
  bool taking_reply(Conn& c, clk::time_point now) {
    const size_t left = undelivered(c);
    if (left == 0) {
      c.unacked = 0;
      c.deadline = now + milliseconds(l_.keep_alive_ms());
      return true;
    }
    if (left < c.unacked) {
      c.unacked = left;
      c.sent_at = now;
    }
    return now - c.sent_at < milliseconds(l_.write_ms());
  }

  // A spooled route's head back from its guard.
  void admitted(Conn& c, Back how) {
    c.admitting = false;
    if (how == Back::refused) {
      // The library answers it from the head, its guard refusing it again.
      c.framing.refuse_unread();
      hand_over(c);
      return;
    }
    if (how == Back::no_file) {
      send_quietly(c.fd, no_file_reply());
      return linger(c);
    }
    c.phase = Conn::Phase::reading;
    c.body_start = c.last_byte = clk::now();  // the guard's time is not the client's
    if (c.continue_wanted) send_quietly(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
    c.continue_wanted = false;
    if (advance(c)) arm(c);
  }

  // Moves the body bytes the framing has passed from buf to the spool file;
  // false once the connection has been refused (the file cannot be written).
  bool spill(Conn& c) {
    const size_t n = c.framing.spillable(c.buf.size());
    const char* at = c.buf.data() + c.framing.head_end();
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(c.spool_fd, at + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        send_quietly(c.fd, no_file_reply());
        linger(c);
        return false;
      }
      done += static_cast<size_t>(w);
    }
    c.buf.erase(c.framing.head_end(), n);
    c.framing.spill(n);
    return true;
  }

  RequestFraming::Bounds bounds_of(const Conn& c) const {
    RequestFraming::Bounds b = bounds_;
    // A spooled body takes its own limit in raw bytes on top of the usual allowance.
    if (c.spool_fd >= 0) b.body_raw_max += c.framing.limit();
    return b;
  }

  void on_readable(Conn& c) {
    if (c.phase == Conn::Phase::closing) return drain(c);
    std::array<char, 65536> tmp;
    size_t taken = 0;
    while (taken < kReadTurn) {
      if (c.framing.in_body() && needs_room(c) && !reserve(c)) return pause(c);
      ssize_t n = ::recv(c.fd, tmp.data(), tmp.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return close_now(c, true);  // the peer left before a whole request
      taken += static_cast<size_t>(n);
      const auto now = clk::now();
      if (c.phase == Conn::Phase::idle) begin_request(c);
      c.last_byte = now;
      c.buf.append(tmp.data(), static_cast<size_t>(n));
      if (!advance(c)) return;
    }
    arm(c);
  }

  // Moves the request's framing on with the bytes in buf; false once the
  // connection has left the reader's hands (handed over or closed).
  bool advance(Conn& c) {
    const bool was_head = c.framing.in_head();
    const RequestFraming::Step step =
        c.framing.feed(c.buf, bounds_of(c), l_.body_limit_, [this, &c](std::string_view data) {
          start_json_scan(c);
          if (c.json_scan) c.json_scan->feed(data);
        });
    if (step == RequestFraming::Step::head_too_large) {
      send_quietly(c.fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      linger(c);
      return false;
    }
    if (was_head && !c.framing.in_head()) {
      c.body_start = clk::now();
      // A spooled route's body still to come: its guard sees the head first.
      if (step == RequestFraming::Step::more && l_.spool_where_ &&
          !(c.spool_folder = l_.spool_where_(c.framing.method(), c.framing.path())).empty()) {
        c.continue_wanted = c.framing.continue_wanted();
        c.admitting = true;
        return hand_over(c);
      }
      start_json_scan(c);
    }
    if (c.framing.continue_wanted()) send_quietly(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (c.spool_fd >= 0 && !spill(c)) return false;
    if (c.json_scan && !scan_json(c)) return hand_over(c);
    if (step != RequestFraming::Step::whole) return true;
    c.json_scan.reset();
    return hand_over(c);
  }

  // The body of a route with JSON bounds, chunked or large enough to be
  // worth it: checked as it arrives (once for each request).
  void start_json_scan(Conn& c) {
    if (c.json_started) return;
    c.json_started = true;
    if (!l_.json_bounds_ || (!c.framing.chunked() && c.framing.length() <= kFreeBody) || c.framing.refused()) return;
    auto bounds = l_.json_bounds_(c.framing.method(), c.framing.path());
    if (!bounds) return;
    c.json_scan.emplace(*bounds);
    c.json_scanned = c.framing.head_end();
  }

  // Checks the body bytes read since the last time (a chunked body's were
  // as they were framed); false once the body passed a bound other than
  // nesting (which the parse refuses as ever): it is then framed as its head
  // alone, read no further.
  bool scan_json(Conn& c) {
    const size_t end = std::min(c.buf.size(), c.framing.end());
    if (!c.framing.chunked() && c.json_scanned < end)
      c.json_scan->feed(std::string_view(c.buf.data() + c.json_scanned, end - c.json_scanned));
    c.json_scanned = std::max(c.json_scanned, end);
    const jsonbounds::Excess excess = c.json_scan->excess();
    if (excess == jsonbounds::Excess::none) return true;
    c.json_scan.reset();
    if (excess == jsonbounds::Excess::depth) return true;
    c.json_excess = excess;
    c.framing.refuse_unread();
    return false;
  }

  bool hand_over(Conn& c) {
    disarm(c);
    c.phase = Conn::Phase::answering;
    {
      std::lock_guard lk(work_mu_);
      if (!stopping_) {
        queue_.push_back(&c);
        if (queue_.size() > static_cast<size_t>(idle_) && static_cast<int>(workers_.size()) < lim_.workers)
          add_worker();
        work_cv_.notify_one();
        return false;
      }
    }
    close_now(c, true);
    return false;
  }

  // ---- the body budget ----

  // A spooled body is not held in memory: it takes no room.
  bool needs_room(const Conn& c) const {
    if (c.reserved > 0 || c.spool_fd >= 0) return false;
    return c.framing.chunked() ? c.body_bytes() >= kFreeBody : c.framing.length() > kFreeBody;
  }

  // Room for the body as read and for the worker's copy of what it holds
  // (its parts, or the text the route parses).
  bool reserve(Conn& c) {
    const bool chunked = c.framing.chunked();
    const size_t body = chunked ? std::min(c.framing.limit(), lim_.body_raw_max) + kFreeBody
                                : static_cast<size_t>(c.framing.length());
    const size_t want = 2 * body;
    if (budget_used_ + want > lim_.body_budget && budget_used_ > 0) return false;
    budget_used_ += want;
    c.reserved = want;
    c.buf.reserve(c.framing.head_end() + body);  // one buffer, never regrown (a chunked one's framing aside)
    return true;
  }

  // Gives up what the request's body held: its room in the budget, its spool file.
  void release_budget(Conn& c) {
    budget_used_ -= std::min(budget_used_, c.reserved);
    c.reserved = 0;
    if (c.spool_fd >= 0) ::close(c.spool_fd);
    c.spool_fd = -1;
    c.spool_folder.clear();
  }

  void pause(Conn& c) {
    c.paused = true;
    c.paused_at = clk::now();
    paused_.push_back(&c);
  }

  void resume_paused() {
    while (!paused_.empty()) {
      Conn& c = *paused_.front();
      if (!reserve(c)) return;
      paused_.pop_front();
      c.paused = false;
      // Its deadlines stood still while it waited.
      auto waited = clk::now() - c.paused_at;
      c.body_start += waited;
      c.last_byte += waited;
      arm(c);
    }
  }

  // ---- deadlines and closing ----

  void sweep() {
    const auto now = clk::now();
    std::vector<Conn*> late, stalled, busy;
    for (auto& [c, owned] : conns_) {
      if (c->paused) continue;
      switch (c->phase) {
        case Conn::Phase::reading:
          if (c->framing.in_body()) {
            // Bytes waiting in the socket mean the reader fell behind, not the client.
            if (lagging(*c, now, c->body_start, c->body_bytes()) && !pending(*c)) late.push_back(c);
          } else if (now >= c->deadline) {
            late.push_back(c);
          }
          break;
        case Conn::Phase::idle:
          if (c->unacked > 0) {
            if (!taking_reply(*c, now)) stalled.push_back(c);
            break;
          }
          // A request that has just begun to arrive is read, not cut off
          // (its client took the connection for open and writes on).
          if (now >= c->deadline && !pending(*c)) late.push_back(c);
          break;
        case Conn::Phase::sending:
          if (now - c->sent_at >= milliseconds(l_.write_ms())) stalled.push_back(c);
          break;
        case Conn::Phase::closing:
          if (now >= c->deadline || (lagging(*c, now, c->closing_since, c->drained) && !pending(*c))) late.push_back(c);
          break;
        case Conn::Phase::waiting:
          if (now >= c->deadline) busy.push_back(c);
          break;
        case Conn::Phase::answering:
          break;
      }
    }
    for (Conn* c : busy) refuse_busy(*c, true);
    for (Conn* c : stalled) {
      c->stalled = true;
      close_now(*c, true);
    }
    for (Conn* c : late) close_now(*c, true);
    if (!late.empty()) resume_paused();
  }

  static bool pending(const Conn& c) {
    int n = 0;
    return ::ioctl(c.fd, FIONREAD, &n) == 0 && n > 0;
  }

  // Data has stopped for the read timeout, or after the grace period came
  // slower than the minimum rate since `from`.
  bool lagging(const Conn& c, clk::time_point now, clk::time_point from, size_t bytes) const {
    if (now - c.last_byte >= milliseconds(l_.read_ms())) return true;
    auto since = now - from;
    return since > lim_.body_grace &&
           static_cast<double>(bytes) < std::chrono::duration<double>(since - lim_.body_grace).count() * lim_.body_min_rate;
  }

  // After a refusal the client may still be sending: the reply is followed by
  // our end of the stream and a drain of what the client still sends.
  void linger(Conn& c) {
    release_budget(c);
    ::shutdown(c.fd, SHUT_WR);
    // What is left of a declared body that was refused unread.
    unsigned long long left = c.framing.length();
    left -= std::min<unsigned long long>(left, c.body_bytes());
    c.drain_max = static_cast<size_t>(std::clamp<unsigned long long>(left + kFreeBody, kLingerMin, kLingerMax));
    c.phase = Conn::Phase::closing;
    c.closing_since = c.last_byte = clk::now();
    c.deadline = c.closing_since + kLingerLongest;
    c.drained = 0;
    c.buf.clear();
    c.buf.shrink_to_fit();
    arm(c);
  }

  void drain(Conn& c) {
    std::array<char, 65536> sink;
    for (size_t taken = 0; taken < kReadTurn;) {
      ssize_t n = ::recv(c.fd, sink.data(), sink.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0 || (c.drained += static_cast<size_t>(n)) > c.drain_max) return close_now(c, true);
      taken += static_cast<size_t>(n);
      c.last_byte = clk::now();
    }
    arm(c);
  }

  void close_now(Conn& c, bool erase) {
    release_budget(c);
    drop_reply(c);
    if (c.paused) std::erase(paused_, &c);
    forget_waiting(c);
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.stalled) {
      const struct linger reset{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else {
      ::shutdown(c.fd, SHUT_RDWR);
    }
    ::close(c.fd);
    if (auto it = per_address_.find(c.addr); c.counted && it != per_address_.end() && --it->second <= 0)
      per_address_.erase(it);
    c.counted = false;
    if (erase) conns_.erase(&c);
  }

  Listener& l_;
  ListenerLimits lim_;
  reader::ReplyBudget replies_;
  RequestFraming::Bounds bounds_;
  size_t max_conns_ = 1024;
  int ep_ = -1, wake_ = -1;

  // The reader's own state.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::string, int> per_address_;  // places held
  std::unordered_map<std::string, std::deque<Conn*>> waiting_;
  std::deque<Conn*> paused_;
  size_t budget_used_ = 0;

  std::mutex in_mu_;
  std::vector<socket_t> fresh_;
  std::vector<std::pair<Conn*, Back>> returned_;
  bool reader_stop_ = false;

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<Conn*> queue_;
  bool stopping_ = false;
  int idle_ = 0;  // workers waiting for a request
  std::atomic<int> active_{0};
  std::atomic<long long> last_trim_ms_{0};

  std::thread reader_;
  std::vector<std::thread> workers_;
};

namespace {

// The library's accept loop hands each new connection to this queue: the
// connection goes straight to the reader.
class HandOver final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

Listener::Listener() {
#ifdef __GLIBC__
  // Each worker thread would otherwise get an allocator arena of its own,
  // each keeping what its requests freed: 14 MB grew to 400 MB under load
  // and stayed there. Two arenas serve the workers as fast.
  mallopt(M_ARENA_MAX, 2);
  // Bodies and replies of a megabyte or more get pages of their own, given
  // back as soon as they are freed: with the threshold the allocator moves
  // by itself it rises to the size of the first large body freed, and the
  // heap then keeps what the next ones used.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  new_task_queue = [] { return new HandOver; };
}

Listener::~Listener() = default;

void Listener::widen_backlog(int n) {
  socket_t s = svr_sock_;
  if (s != INVALID_SOCKET) ::listen(s, n);
}

jsonbounds::Excess Listener::json_excess() {
  return current_connection ? current_connection->json_excess : jsonbounds::Excess::none;
}

RequestFraming::Refusal Listener::refusal() {
  return current_connection ? current_connection->refusal : RequestFraming::Refusal::none;
}

std::string Listener::range() { return current_connection ? current_connection->range : std::string(); }

bool Listener::send_later(BodySource source, std::uint64_t offset, std::uint64_t count) {
  if (!current_connection || current_connection->later) return false;
  current_connection->later = LaterBody{std::move(source), offset, count};
  return true;
}

bool peer_gone() {
  if (!current_connection || current_connection->fd < 0) return false;
  pollfd p{current_connection->fd, POLLIN | POLLRDHUP, 0};
  int rc;
  do rc = ::poll(&p, 1, 0);
  while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
  // Bytes of a next request mean the peer is still there; the end of the stream, that it left.
  char byte;
  const ssize_t n = ::recv(current_connection->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Listener::close_after_reply() {
  if (current_connection) current_connection->close_after_reply = true;
}

bool Listener::serve() {
  engine_ = std::make_unique<Engine>(*this);
  bool ok = listen_after_bind();
  engine_.reset();  // answers what the workers hold, closes the rest
  return ok;
}

bool Listener::process_and_close_socket(socket_t sock) {
  if (engine_) {
    engine_->adopt(sock);
  } else {
    ::close(sock);
  }
  return true;
}

}  // namespace velso::http
