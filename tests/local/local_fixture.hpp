// A private user for one local-server test: data folder (LOCALAPPDATA),
// protection key folder, a free loopback port and a recording firewall.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "util/files.hpp"
#include "platform/command.hpp"
#include "storage/db_crypto.hpp"
#include "storage/local/local_api.hpp"
#include "platform/netif.hpp"

namespace velso::test {

// Records every command line; answers the "show" step as told.
class FakeNetsh : public platform::CommandRunner {
 public:
  // These three settings steer run() and should be set before the API under test starts. By
  // default the "show" step reports exit code 1 with no output.
  int show_code = 1;
  std::string show_output;
  bool throws = false;
  // The call is recorded before the throw, so a test can still see an attempt that failed. The
  // size check guards argv[3] on short command lines.
  platform::CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    std::lock_guard lk(mu);
    calls.push_back(argv);
    if (throws) throw platform::CommandError("netsh missing");
    if (argv.size() > 3 && argv[3] == "show") return {show_code, show_output};
    return {0, "Ok."};
  }
  // Returns a copy made under the lock, so it stays valid while another thread goes on recording.
  std::vector<std::vector<std::string>> recorded() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
};

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/velso-local-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // Clears settings inherited from the shell or an earlier test, which could otherwise change
    // how the test behaves.
    for (const char* v : {"APPDATA", "VELSO_SQLITE_PATH", "VELSO_DB_MODE", "VELSO_STANDALONE", "VELSO_DB_HOST",
                          "VELSO_DB_PORT", "VELSO_DB_USER", "VELSO_DB_PASSWORD", "VELSO_DB_NAME", "VELSO_DB_BACKEND"})
      unsetenv(v);
    port = velso::platform::free_loopback_port();
    setenv("VELSO_LOCAL_PORT", std::to_string(port).c_str(), 1);
    setenv("VELSO_BIND_HOST", "127.0.0.1", 1);
    // 4 is the lowest cost bcrypt allows, which keeps password hashing short.
    setenv("VELSO_BCRYPT_COST", "4", 1);
    setenv("VELSO_INITIAL_ADMIN_PASSWORD", "admin-pass-1", 1);
    storage::testing::reset_process_state();
    netsh = std::make_shared<FakeNetsh>();
  }
  void TearDown() override {
    // Process state is reset before the folder it refers to is removed. The error_code overload
    // keeps a failed removal from throwing.
    storage::testing::reset_process_state();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // The runner is shared with the fixture, so a test can read the recorded calls afterwards. The
  // address list is captured by value because the lambda outlives this call.
  std::unique_ptr<local::LocalApi> make_api(std::vector<std::string> ips = {"192.168.1.10"}) {
    local::Options o;
    o.firewall_runner = netsh;
    o.lan_ips = [ips] { return ips; };
    return std::make_unique<local::LocalApi>(o);
  }
  std::filesystem::path data() const { return root / "local" / "岚禾系统" / "data"; }
  std::string log_text() const { return files::read_file(data() / "local_api.log").value_or(""); }
  // Waits at most 500 times 10 ms, about five seconds, and then returns without failing, so the
  // caller has to check the outcome itself.
  void wait_firewall(local::LocalApi& a) {
    for (int i = 0; i < 500 && !a.firewall_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::filesystem::path root;
  int port = 0;
  std::shared_ptr<FakeNetsh> netsh;
};

}  // namespace velso::test
