// velso-local: starts the in-process local server as the desktop client
// does, prints its addresses and runs until interrupted; the database is
// sealed again on the way out when sealing is on.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "storage/db_crypto.hpp"
#include "storage/local/local_api.hpp"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::string url;
    try {
      url = velso::local::start_local_api();
    } catch (const velso::local::StartError& e) {
      if (std::string(e.what()) != velso::local::kDbLocked) throw;
      std::cerr << "数据库已加密，请输入库密码: " << std::flush;
      std::string pw;
      std::getline(std::cin, pw);
      velso::storage::unlock_database(pw);
      url = velso::local::start_local_api();
    }
    std::printf("本地服务已就绪 %s\n", url.c_str());
    for (const auto& u : velso::local::lan_api_urls()) std::printf("局域网地址 %s\n", u.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "本机服务未能启动：%s\n", e.what());
    velso::local::shutdown_local_api();
    return 1;
  }
  velso::local::shutdown_local_api();
  return 0;
}
