// LAN addresses, the share URL cache, the database-mode test and the
// firewall task's command lines and hints.
#include <gtest/gtest.h>

#include "util/clock.hpp"
#include "local_fixture.hpp"

using namespace velso;

namespace {

TEST(LanAddresses, OutwardAddressGoesFirstOnlyWhenNew) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    // Both nullopt and the empty string stand for no outward address, so neither may add an entry.
    std::optional<std::string> outward;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, {}},
      {"outward only", {}, "192.168.1.5", {"192.168.1.5"}},
      {"outward new goes first", {"10.0.0.2"}, "192.168.1.5", {"192.168.1.5", "10.0.0.2"}},
      {"outward already listed keeps its place", {"10.0.0.2", "192.168.1.5"}, "192.168.1.5", {"10.0.0.2", "192.168.1.5"}},
      {"loopback and link-local skipped, duplicates once",
       {"127.0.1.1", "169.254.3.4", "10.0.0.2", "10.0.0.2"}, "127.0.0.1", {"10.0.0.2"}},
      {"empty outward ignored", {"10.0.0.2"}, "", {"10.0.0.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local::order_lan_ips(c.listed, c.outward), c.want);
  }
  // The machine's real addresses are unknown here, so the check is limited to loopback entries,
  // and an empty list passes too. rfind with position 0 gives 0 exactly when the address begins
  // with "127.".
  for (const auto& ip : local::get_lan_ips()) EXPECT_NE(ip.rfind("127.", 0), 0u);
}

class LanUrls : public test::LocalTest {};

TEST_F(LanUrls, UrlsAndTheFiveSecondShareCache) {
  std::vector<std::string> ips = {"192.168.1.10"};
  local::Options o;
  o.firewall_runner = netsh;
  // Captured by reference, so clearing the vector below changes what the same LocalApi finds when
  // it next asks for addresses.
  o.lan_ips = [&ips] { return ips; };
  local::LocalApi api(o);
  const std::string p = std::to_string(port);
  EXPECT_EQ(api.lan_api_urls(), (std::vector<std::string>{"http://192.168.1.10:" + p}));

  // With the clock fixed, the age of the cached URL is exact: at 4 seconds the old answer still
  // stands although the list is empty by then, at 5 seconds the list is read again.
  clock::set_fixed_local("2024-05-01 08:00:00");
  EXPECT_EQ(api.primary_lan_api(), "http://192.168.1.10:" + p);
  ips.clear();
  clock::set_fixed_local("2024-05-01 08:00:04");
  EXPECT_EQ(api.primary_lan_api(), "http://192.168.1.10:" + p);  // cached
  clock::set_fixed_local("2024-05-01 08:00:05");
  EXPECT_EQ(api.primary_lan_api(), "http://127.0.0.1:" + p);  // no LAN address: the loopback URL
  clock::clear_fixed();
  // The loopback fallback belongs to the primary URL; the list itself stays empty when there is no
  // address.
  EXPECT_TRUE(api.lan_api_urls().empty());
}

TEST_F(LanUrls, NoInterfaceIsLogged) {
  auto api = make_api({});
  api->start();
  EXPECT_NE(log_text().find(" lan=(未检测到局域网 IP) mode=sqlite"), std::string::npos) << log_text();
  EXPECT_EQ(api->primary_lan_api(), api->base_url());
  api->shutdown(false);
}

// The rule is looked up first, and an add follows when the show fails or its text says in English
// or Chinese that nothing matched. An exit code of 0 is therefore not enough by itself.
TEST(Firewall, ShowThenAddWhenMissing) {
  struct Case {
    const char* name;
    int show_code;
    std::string show_output;
    bool throws;
    bool adds;
    bool ok_note;
  };
  const std::vector<Case> cases = {
      {"rule present", 0, "Rule Name: VelsoStandalone_18765\nEnabled: Yes\n", false, false, true},
      {"show fails", 1, "", false, true, true},
      {"English: no rules", 0, "No rules match the specified criteria.", false, true, true},
      {"Chinese: 没有", 0, "没有与指定标准相匹配的规则。", false, true, true},
      {"command cannot run", 0, "", true, false, false},
  };
  // A note that names no Windows facility where there is none.
#ifdef _WIN32
  const std::string failed = "若手机连不上，请在 Windows 防火墙放行 TCP 18765（或用管理员运行一次本程序）";
#else
  const std::string failed = "若手机连不上，请在本机防火墙放行 TCP 18765";
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeNetsh fake;
    fake.show_code = c.show_code;
    fake.show_output = c.show_output;
    fake.throws = c.throws;
    std::string note = local::open_firewall(fake, 18765);
    auto calls = fake.recorded();
    // A runner that throws is called once: no add is tried after it, and the exception becomes the
    // failure note instead of leaving open_firewall.
    EXPECT_EQ(calls.size(), c.adds ? 2u : 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"netsh", "advfirewall", "firewall", "show", "rule",
                                                  "name=VelsoStandalone_18765"}));
    if (c.adds) {
      EXPECT_EQ(calls[1][3], "add");
    }
    EXPECT_EQ(note, c.ok_note ? "若手机连不上，请在防火墙放行 TCP 18765" : failed);
  }
  // Here the real runner reports that there is no Windows firewall: the hint asks the user.
  EXPECT_EQ(local::open_firewall(*platform::firewall_command_runner(), 18765), failed);
}

TEST(StandaloneMode, FromTheEnvironment) {
  struct Case {
    const char* mode;
    const char* flag;
    bool want;
  };
  // The mode is compared without regard to case or outer blanks. A flag that is on wins over a
  // mode of mysql, while "no" counts the same as no flag.
  for (Case c : std::vector<Case>{{" SQLite ", nullptr, true}, {"standalone", nullptr, true}, {"local", nullptr, true},
                                  {"mysql", nullptr, false}, {nullptr, nullptr, false}, {"mysql", "1", true},
                                  {nullptr, " On", true}, {nullptr, "no", false}}) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "-") + "/" + (c.flag ? c.flag : "-"));
    // Both variables are set or removed in each round, so no value of an earlier case reaches the
    // next one.
    c.mode ? setenv("VELSO_DB_MODE", c.mode, 1) : unsetenv("VELSO_DB_MODE");
    c.flag ? setenv("VELSO_STANDALONE", c.flag, 1) : unsetenv("VELSO_STANDALONE");
    EXPECT_EQ(local::is_standalone(), c.want);
  }
  unsetenv("VELSO_DB_MODE");
  unsetenv("VELSO_STANDALONE");
}

}  // namespace
