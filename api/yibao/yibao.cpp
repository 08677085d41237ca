#include "api/yibao/yibao.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace velso::yibao {

namespace {
std::mutex g_mu;
std::shared_ptr<Store> g_store;
HostEntry g_host;
}  // namespace

std::vector<PageSpec> NullStore::page_specs() const {
  return {{"insure", "参保信息", {}}, {"resident_fee", "居民缴费", {}}, {"national_insure", "全国参保", {}}};
}

std::shared_ptr<Store> store() {
  std::lock_guard lk(g_mu);
  if (!g_store) g_store = std::make_shared<NullStore>();
  return g_store;
}

void set_store(std::shared_ptr<Store> s) {
  std::lock_guard lk(g_mu);
  g_store = std::move(s);
}

HostEntry host_entry() {
  std::lock_guard lk(g_mu);
  if (!g_host) {
    // No web-view host is installed: report it and exit with a failure code.
    return [](int, char**) {
      std::fprintf(stderr, "医保核验组件未安装\n");
      return 1;
    };
  }
  return g_host;
}

void set_host_entry(HostEntry e) {
  std::lock_guard lk(g_mu);
  g_host = std::move(e);
}

std::vector<std::string> replacement_store_folders() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path code = exe.parent_path();
  fs::path parent = code.parent_path();
  return {code.string(), parent.string(), (parent.parent_path() / "app").string()};
}

bool load_replacement_store(const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  for (const auto& dir : folders) {
    try {
      fs::path lib = fs::path(dir) / "yibao_check.so";
      std::error_code ec;
      if (!fs::is_regular_file(lib, ec)) continue;
      void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) continue;
      auto create = reinterpret_cast<velso_yibao_check_create_fn>(dlsym(h, "velso_yibao_check_create"));
      if (!create) {
        dlclose(h);
        continue;
      }
      Store* s = create();
      if (!s) continue;
      set_store(std::shared_ptr<Store>(s));  // the library stays loaded for the process
      return true;
    } catch (...) {
    }
  }
  return false;
}

}  // namespace velso::yibao
