// One request of a hostile-client benchmark over a plain connection from a
// loopback address: the body is sent while the reply is awaited.
#pragma once
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_conn.hpp"

namespace velso::bench {

struct Answer {
  int status = 0;
  size_t bytes = 0;
  double ms = 0;
};

// "N x status" for each status the answers had, in order of status.
inline std::string count_statuses(const std::vector<Answer>& answers) {
  std::map<int, int> statuses;
  for (const auto& a : answers) ++statuses[a.status];
  std::string counted;
  for (const auto& [status, n] : statuses)
    counted += (counted.empty() ? "" : ", ") + std::to_string(n) + " x " + std::to_string(status);
  return counted;
}

inline Answer exchange(int port, const char* from, const std::string& head, const std::string& body,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(30000)) {
  using clk = std::chrono::steady_clock;
  Answer a;
  auto t0 = clk::now();
  test::RawConn c(port, from);
  if (!c.ok()) return a;
  std::thread sender([&] {
    c.send(head);
    c.send(body);
  });
  std::string reply = c.read_all(wait);
  a.ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
  sender.join();
  a.bytes = reply.size();
  if (reply.size() >= 12) a.status = std::atoi(reply.substr(9, 3).c_str());
  return a;
}

}  // namespace velso::bench
