// Network facts of this PC: its IPv4 addresses, the address of the interface
// that carries outward traffic, and a quick TCP reachability test.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velso::platform {

// IPv4 addresses of the interfaces that are up, each once, in the system's
// order; loopback (127.*) and link-local (169.254.*) addresses left out.
std::vector<std::string> interface_ipv4_addresses();

// The local address of a UDP socket connected to probe_ip:80 (no datagram is
// sent): the interface that carries outward traffic. Nothing on failure.
std::optional<std::string> outward_ipv4(const std::string& probe_ip);

// True when a TCP connection to host:port (an address or a name, resolved
// first) is accepted within the time-out.
bool tcp_connects(const std::string& host, int port, std::chrono::milliseconds timeout);

// A loopback port that is free at the moment of the call (0 on failure).
int free_loopback_port();

}  // namespace velso::platform
