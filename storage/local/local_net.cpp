// LAN addresses, the database-mode test and the firewall task of the local server.
#include <algorithm>

#include "util/text.hpp"
#include "platform/command.hpp"
#include "platform/env.hpp"
#include "platform/names.hpp"
#include "platform/netif.hpp"
#include "storage/local/local_api.hpp"

using namespace std::chrono_literals;

namespace velso::local {

namespace {
// Any routable address serves to learn the outward interface: nothing is sent to it.
constexpr const char* kOutwardProbe = "223.5.5.5";
}  // namespace

std::vector<std::string> order_lan_ips(const std::vector<std::string>& listed, const std::optional<std::string>& outward) {
  std::vector<std::string> ips;
  for (const auto& ip : listed)
    if (ip.rfind("127.", 0) != 0 && ip.rfind("169.254.", 0) != 0 && std::find(ips.begin(), ips.end(), ip) == ips.end())
      ips.push_back(ip);
  if (outward && !outward->empty() && outward->rfind("127.", 0) != 0 &&
      std::find(ips.begin(), ips.end(), *outward) == ips.end())
    ips.insert(ips.begin(), *outward);
  return ips;
}

std::vector<std::string> get_lan_ips() {
  std::vector<std::string> listed;
  std::optional<std::string> outward;
  // Each lookup has its own try, so a failure of one still leaves the other's result; if both fail
  // the list is empty.
  try {
    listed = platform::interface_ipv4_addresses();
  } catch (...) {
  }
  try {
    outward = platform::outward_ipv4(kOutwardProbe);
  } catch (...) {
  }
  return order_lan_ips(listed, outward);
}

// A mode outside the three names does not settle the answer by itself: the flag is still read, so
// a switch to MySQL must also clear VELSO_STANDALONE.
bool is_standalone() {
  std::string mode = text::to_lower_ascii(text::strip(platform::env_or_empty("VELSO_DB_MODE")));
  if (mode == "sqlite" || mode == "standalone" || mode == "local") return true;
  std::string flag = text::to_lower_ascii(text::strip(platform::env_or_empty("VELSO_STANDALONE")));
  return flag == "1" || flag == "true" || flag == "yes" || flag == "on";
}

std::string open_firewall(platform::CommandRunner& runner, int port) {
  const std::string rule = "VelsoStandalone_" + std::to_string(port);
  const std::string p = std::to_string(port);
  try {
    auto shown = runner.run({"netsh", "advfirewall", "firewall", "show", "rule", "name=" + rule}, 8s);
    std::string out = text::to_lower_ascii(shown.output);
    // The rule counts as missing on a non-zero exit code or on the English or Chinese wording of
    // the output, since netsh answers in the system language.
    if (shown.exit_code != 0 || out.find("no rules") != std::string::npos || shown.output.find("没有") != std::string::npos)
      runner.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=" + rule, "dir=in", "action=allow",
                  "protocol=TCP", "localport=" + p, "profile=any"},
                 8s);  // without administrator rights this fails quietly
    // The hint is the same whether the rule was found or added, because the result of the add is
    // not read.
    return "若手机连不上，请在防火墙放行 TCP " + p;
  } catch (...) {
#ifdef _WIN32
    return "若手机连不上，请在 " + platform::firewall_name() + "放行 TCP " + p + "（或用管理员运行一次本程序）";
#else
    return "若手机连不上，请在" + platform::firewall_name() + "放行 TCP " + p;
#endif
  }
}

}  // namespace velso::local
