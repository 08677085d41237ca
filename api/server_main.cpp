// The standalone registry server: velso-server [--host H] [--port P].
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "api/core/initial_password.hpp"
#include "api/core/server.hpp"
#include "api/schema/schema.hpp"
#include "storage/prefs.hpp"

// Parses the options, settles the database settings, then listens and serves until a signal
// arrives. Preferences go into the environment before Config reads it, and a standalone database
// is ensured before the Server is built. Bad arguments exit with 2, start-up failures with 1.
int main(int argc, char** argv) {
  std::string host = "0.0.0.0";
  int port = 8088;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A trailing --host or --port without a value falls through to the unknown-argument exit.
    if ((a == "--host" || a == "--port") && i + 1 < argc) {
      if (a == "--host")
        host = argv[i + 1];
      else
        port = std::atoi(argv[i + 1]);
      ++i;
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: velso-server [--host HOST] [--port PORT]\n");
      return 0;
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
      return 2;
    }
  }
  // atoi yields 0 for text, so "--port abc" is rejected here too.
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "invalid port\n");
    return 2;
  }

  // Signals are taken by one thread so that the server stops cleanly.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must precede thread creation: new threads inherit the mask, leaving both signals to sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  try {
    // The PC's connection preferences apply unless the environment names a database itself.
    const char* mode = std::getenv("VELSO_DB_MODE");
    if (!mode || !*mode) {
      // Unreadable preferences do not prevent starting; the environment is used as it stands.
      try {
        velso::storage::apply_db_environ_from_prefs();
      } catch (...) {
      }
    }
    velso::api::Config cfg = velso::api::Config::from_env();
    if (cfg.standalone) velso::schema::ensure_standalone_db(cfg.sqlite_path);
    velso::api::Server srv(cfg);
    if (!srv.bind(host, port)) {
      std::fprintf(stderr, "cannot listen on %s:%d\n", host.c_str(), port);
      return 1;
    }
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&set, &sig);
      srv.stop();
    });
    std::printf("velso-server listening on http://%s:%d\n", host.c_str(), srv.port());
    std::fflush(stdout);
    srv.serve();
    // Wakes the waiter if serve() returned without a signal; otherwise join() would hang.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velso-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
