// A plain TCP connection to the loopback test server, for the requests an
// HTTP client library will not send (hostile framing, slow heads, early ends),
// optionally from another loopback address (another PC of the office).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace velso::test {

// A connection to the server on 127.0.0.1, optionally from another loopback address.
class RawConn {
 public:
  explicit RawConn(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return ok_; }
  bool send(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool readable(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // Everything until the peer closes (or the wait ends).
  std::string read_all(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    std::string out;
    char buf[8192];
    while (readable(wait)) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // What has arrived within the wait (one read; "" when nothing has).
  std::string read_some(std::chrono::milliseconds wait) {
    char buf[8192];
    if (!readable(wait)) return "";
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // True once the server has answered or closed its end.
  bool answered_or_closed(std::chrono::milliseconds wait) { return readable(wait); }
  // True once the server has ended the connection, whatever is still unread.
  bool ended_by_server(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The first line of a reply.
inline std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The body of a raw reply (after the head).
inline std::string reply_body(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

}  // namespace velso::test
