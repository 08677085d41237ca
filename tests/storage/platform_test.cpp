// The platform layer: per-user data protection, child processes, network facts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "util/files.hpp"
#include "platform/command.hpp"
#include "platform/data_protection.hpp"
#include "platform/netif.hpp"
#include "temp_home.hpp"

namespace fs = std::filesystem;
using namespace velso;
using namespace std::chrono_literals;

namespace {

// Checks the platform layer against the running system: secrets encrypted with a key file of the
// user, child processes with a time limit, and facts about the network. protect_for_user and
// unprotect_for_user share the file at user_key_path, so the protection tests change its mode or
// its folder to see when a blob stops opening. Refusals there come back as an empty optional,
// while the command runners throw CommandError.
class DataProtection : public test::TempHome {};

TEST_F(DataProtection, RoundTripWithAPrivateKeyFile) {
  auto blob = platform::protect_for_user("密码 secret", "velso-db");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find("secret"), std::string::npos);
  EXPECT_EQ(platform::unprotect_for_user(*blob), "密码 secret");
  EXPECT_NE(platform::protect_for_user("密码 secret", "velso-db"), blob);  // fresh nonce

  struct stat key {}, dir {};
  ASSERT_EQ(stat(platform::user_key_path().c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(platform::user_key_path()).parent_path().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 077, 0u);
  // An empty secret comes back as empty text, which differs from the empty optional of a refusal.
  EXPECT_EQ(platform::unprotect_for_user(*platform::protect_for_user("", "x")), "");
}

TEST_F(DataProtection, DamagedOrForeignInputIsRefused) {
  std::string blob = *platform::protect_for_user("secret", "velso-login");
  for (size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    // Flips one bit in each byte in turn, so no part of the blob may go unchecked.
    bad[i] ^= 0x40;
    EXPECT_FALSE(platform::unprotect_for_user(bad)) << "byte " << i;
  }
  EXPECT_FALSE(platform::unprotect_for_user(blob.substr(0, blob.size() - 1)));
  EXPECT_FALSE(platform::unprotect_for_user(""));
  EXPECT_FALSE(platform::unprotect_for_user("secret"));

  // Another user's key (a new configuration folder) cannot open it.
  setenv("XDG_CONFIG_HOME", (root / "other-user").c_str(), 1);
  EXPECT_FALSE(platform::unprotect_for_user(blob));
}

TEST_F(DataProtection, AKeyFileOthersCanReadIsNotUsed) {
  std::string blob = *platform::protect_for_user("secret", "velso-db");
  chmod(platform::user_key_path().c_str(), 0644);
  EXPECT_FALSE(platform::unprotect_for_user(blob));
  EXPECT_FALSE(platform::protect_for_user("secret", "velso-db"));  // never replaced, never clear
  chmod(platform::user_key_path().c_str(), 0600);
  // The old blob opens again once the mode is back, so the key was not replaced meanwhile.
  EXPECT_EQ(platform::unprotect_for_user(blob), "secret");
}

TEST(ProcessRunner, OutputCodeTimeOutAndMissingProgram) {
  platform::ProcessRunner r;
  auto res = r.run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 8s);
  // A non-zero exit is a result, not an exception, and output joins both streams.
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_EQ(res.output, "out\nerr\n");
  EXPECT_THROW(r.run({"velso-no-such-program"}, 8s), platform::CommandError);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(r.run({"/bin/sh", "-c", "sleep 5"}, 300ms), platform::CommandError);
  // Well under the child's 5 seconds, so the time limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(ProcessRunner, ChildrenNeverSeeTheDatabasePassword) {
  setenv("VELSO_DB_PASSWORD", "top-secret", 1);
  setenv("VELSO_DB_HOST", "nas", 1);
  platform::ProcessRunner r;
  auto res = r.run({"/bin/sh", "-c", "echo \"[$VELSO_DB_PASSWORD][$VELSO_DB_HOST]\""}, 8s);
  // One variable is held back, not the whole group: the host still passes through.
  EXPECT_EQ(res.output, "[][nas]\n");
  unsetenv("VELSO_DB_PASSWORD");
  unsetenv("VELSO_DB_HOST");
}

TEST(FirewallRunner, ReportsThatThereIsNoWindowsFirewallHere) {
  auto r = platform::firewall_command_runner();
  EXPECT_THROW(r->run({"netsh", "advfirewall", "firewall", "show", "rule", "name=x"}, 8s), platform::CommandError);
}

TEST(NetworkFacts, InterfaceListAndReachability) {
  for (const auto& ip : platform::interface_ipv4_addresses()) {
    // rfind at position 0 tests how the text starts: loopback and link-local addresses must not be
    // listed. An empty list passes.
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_NE(ip.rfind("169.254.", 0), 0u) << ip;
  }
  EXPECT_FALSE(platform::outward_ipv4("not an address"));
  EXPECT_FALSE(platform::tcp_connects("127.0.0.1", 1, 200ms));
}

}  // namespace
