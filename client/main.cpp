// The desktop client's entry.
#include <cstring>

#include "api/yibao/yibao.hpp"
#include "client/ui/app.hpp"
#include "client/ui/client_main.hpp"
#include "client/yibao_host/host.hpp"
#include "platform/com.hpp"

// Runs as the webview host when any argument asks for it, otherwise as the client. The host branch
// returns before the wait for a restarting client, so only the client waits.
int main(int argc, char** argv) {
  velso::platform::ComApartment com;  // a failure is ignored
  velso::yibao::set_host_entry(velso::yibao_host::run_host);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--yibao-webview-host") == 0) return velso::yibao::run_host(argc, argv);
  velso::client::wait_for_restarting_client();
  return velso::client::client_main(argc, argv);
}
