// The standalone server run as a child process over a given database, so
// that its memory can be read from /proc apart from the benchmark's own.
#pragma once
#include <sys/types.h>

#include <string>

#include "api/core/services.hpp"

namespace velso::bench {

class ServerProcess {
 public:
  // Starts the server (this build's, else the executable named, else
  // VELSO_BENCH_SERVER's) on a free loopback port and waits until it
  // answers; throws on failure. VELSO_BENCH_SERVER_CPUS ("12,13", "12-13")
  // pins the server to those processors, apart from the load's.
  explicit ServerProcess(const api::Config& cfg, const std::string& exe = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  // The server's folders: uploads/ and backups/ below it.
  const std::string& dir() const { return dir_; }
  long rss_kb() const;   // resident set now
  long peak_kb() const;  // highest resident set since the start or reset_peak()
  void reset_peak() const;
  double cpu_seconds() const;  // user and system time used so far

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;  // the server's data, upload and backup folders
};

}  // namespace velso::bench
