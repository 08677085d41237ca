// The local-server service over the in-process starter.
#include <cstdlib>
#include <stdexcept>

#include "client/core/api.hpp"
#include "client/core/login_services.hpp"

namespace velso::client {

namespace {

// Until the starter is linked: the loopback address at VELSO_LOCAL_PORT and no LAN addresses.
class PendingLocalServer : public LocalServer {
 public:
  std::string start_local_api() override { throw std::runtime_error("本地服务模块未安装"); }
  std::string local_api() override {
    const char* port = std::getenv("VELSO_LOCAL_PORT");
    return port && *port ? "http://127.0.0.1:" + std::string(port) : std::string(LOCAL_API_URL);
  }
  std::vector<std::string> lan_api_urls() override { return {}; }
  std::string primary_lan_api() override { return local_api(); }
  std::string firewall_note() override { return {}; }
};

}  // namespace

std::unique_ptr<LocalServer> make_storage_local_server() { return std::make_unique<PendingLocalServer>(); }

}  // namespace velso::client
