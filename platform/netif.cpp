// Network facts of this PC (see netif.hpp).
#include "platform/netif.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
// Answers questions about the local network with short-lived sockets and system queries, keeping
// nothing between calls except the one-time Winsock start. Address listing passes what the system
// reports through ntop and is_listed, so that unusable and repeated entries drop out. The probes
// open a socket, learn what they need from connect or bind, and close it before returning. The two
// macros and socket_t let the shared code treat a Winsock handle and a POSIX descriptor alike.
// Failures come back as an empty list, nothing, false or 0, not as exceptions of their own.
#define VELSO_BAD_SOCKET INVALID_SOCKET
#define velso_close_socket closesocket
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
#define VELSO_BAD_SOCKET (-1)
#define velso_close_socket ::close
#endif

namespace velso::platform {

namespace {

void ensure_sockets() {
#ifdef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
#endif
}

bool is_listed(const std::string& ip) {
  return !ip.empty() && ip.rfind("127.", 0) != 0 && ip.rfind("169.254.", 0) != 0;
}

std::string ntop(const in_addr& a) {
  // Zeroed, so a failed conversion yields "", which is_listed rejects.
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

std::vector<std::string> interface_ipv4_addresses() {
  std::vector<std::string> out;
  auto add = [&](const std::string& ip) {
    if (is_listed(ip) && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  };
#ifdef _WIN32
  ensure_sockets();
  char host[256] = {};
  if (gethostname(host, sizeof host) != 0) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next)
    if (p->ai_family == AF_INET) add(ntop(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr));
  freeaddrinfo(res);
#else
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come first.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
    add(ntop(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr));
  }
  freeifaddrs(list);
#endif
  return out;
}

std::optional<std::string> outward_ipv4(const std::string& probe_ip) {
  ensure_sockets();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  // Accepts dotted IPv4 only; a host name yields nothing rather than a lookup.
  if (inet_pton(AF_INET, probe_ip.c_str(), &to.sin_addr) != 1) return std::nullopt;
  socket_t s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == VELSO_BAD_SOCKET) return std::nullopt;
  std::optional<std::string> r;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  // Connecting a UDP socket makes the system pick a route and a source address, which getsockname
  // then reads back.
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
    std::string ip = ntop(me.sin_addr);
    if (ip != "0.0.0.0") r = ip;
  }
  velso_close_socket(s);
  return r;
}

bool tcp_connects(const std::string& host, int port, std::chrono::milliseconds timeout) {
  ensure_sockets();
  // A numeric address as it stands, a name through the resolver (first answer).
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // The time-out does not cover this call, which blocks for as long as the resolver takes.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return false;
  // Copied into storage large enough for IPv4 or IPv6, because the resolver's list is freed before
  // the connect.
  sockaddr_storage to{};
  const auto to_len = static_cast<socklen_t>(found->ai_addrlen);
  std::memcpy(&to, found->ai_addr, found->ai_addrlen);
  const int family = found->ai_family;
  ::freeaddrinfo(found);
  socket_t s = ::socket(family, SOCK_STREAM, 0);
  if (s == VELSO_BAD_SOCKET) return false;
  bool ok = false;
#ifdef _WIN32
  u_long nb = 1;
  ioctlsocket(s, FIONBIO, &nb);
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&to), to_len);
  if (rc == 0) {
    ok = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set w, e;
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(s, &w);
    FD_SET(s, &e);
    // Split into seconds and microseconds: 2500 ms becomes 2 and 500000.
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
    // Winsock reports a failed connect in the exception set, so watching it ends the wait early;
    // only the write set means success.
    ok = select(0, nullptr, &w, &e, &tv) > 0 && FD_ISSET(s, &w);
  }
#else
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&to), to_len);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection also wakes poll, so the socket's pending error decides: 0 means
      // connected.
      ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
#endif
  velso_close_socket(s);
  return ok;
}

int free_loopback_port() {
  auto s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  socklen_t len = sizeof a;
  // The port in a is still 0, which asks the system to choose a free one; getsockname then tells
  // which.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  velso_close_socket(s);
  return port;
}

}  // namespace velso::platform
