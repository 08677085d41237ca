// The local-server service over the in-process starter.
#include <cstdlib>
#include <stdexcept>

#include "client/core/api.hpp"
#include "client/core/login_services.hpp"

#ifdef VELSO_HAVE_LOCAL_STARTER
#include "storage/local/local_api.hpp"
#endif

namespace velso::client {

namespace {

#ifdef VELSO_HAVE_LOCAL_STARTER

// Implements LocalServer over the in-process starter when VELSO_HAVE_LOCAL_STARTER is defined, and
// otherwise through a class of the same name that cannot start anything. make_storage_local_server
// hands out whichever was compiled in, so its callers need no conditional code.
class StarterLocalServer : public LocalServer {
 public:
  std::string start_local_api() override { return local::start_local_api(); }
  std::string local_api() override { return local::instance().base_url(); }
  std::vector<std::string> lan_api_urls() override { return local::lan_api_urls(); }
  std::string primary_lan_api() override { return local::primary_lan_api(); }
  std::string firewall_note() override { return local::firewall_note(); }
  void shutdown() override { local::shutdown_local_api(); }
};

#else

// A build without the starter: the loopback address at VELSO_LOCAL_PORT, no LAN addresses.
class StarterLocalServer : public LocalServer {
 public:
  // The exception tells the caller that there is no server to wait for; shutdown keeps the empty
  // base version, as nothing was started.
  std::string start_local_api() override { throw std::runtime_error("本地服务模块未安装"); }
  std::string local_api() override {
    const char* port = std::getenv("VELSO_LOCAL_PORT");
    // An unset and an empty variable are treated alike: both give LOCAL_API_URL.
    return port && *port ? "http://127.0.0.1:" + std::string(port) : std::string(LOCAL_API_URL);
  }
  std::vector<std::string> lan_api_urls() override { return {}; }
  // With no LAN addresses to choose from, the loopback address stands in.
  std::string primary_lan_api() override { return local_api(); }
  std::string firewall_note() override { return {}; }
};

#endif

}  // namespace

std::unique_ptr<LocalServer> make_storage_local_server() { return std::make_unique<StarterLocalServer>(); }

}  // namespace velso::client
