/*
 * Keeps the process-wide result store and web-view host entry behind one mutex, each with a
 * fallback until something is installed. Start-up code can pass replacement_store_folders() to
 * load_replacement_store(), which tries each folder through load_store_library(); a store that
 * loads goes into set_store(), and later store() calls return it. Callers receive shared copies,
 * so a store already in use outlives its replacement.
 */
#include "api/yibao/yibao.hpp"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "api/yibao/page_specs.hpp"
#include "platform/trusted_library.hpp"

namespace velso::yibao {

namespace {
std::mutex g_mu;
std::shared_ptr<Store> g_store;
HostEntry g_host;
}  // namespace

std::vector<PageSpec> standard_page_specs() {
  std::vector<PageSpec> out;
  for (const auto& p : PAGE_SPECS) {
    // Only key, label and caption names are carried over; table names, widths and status captions
    // stay in PAGE_SPECS.
    PageSpec s{std::string(p.key), std::string(p.label), {}};
    for (const auto& c : p.captions) s.columns.emplace_back(c.name);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<PageSpec> NullStore::page_specs() const { return standard_page_specs(); }

void Store::visit_persons(const std::function<void(json& part)>& visit) {
  json all = list_persons();
  visit(all);
}

// Plain, case-sensitive byte search; an empty q matches each person holding a string in one of the
// three fields.
json Store::find_persons(const std::string& q) {
  json out = json::array();
  for (const auto& p : list_persons()) {
    for (const char* k : {"name", "id_card", "group_name"}) {
      auto it = p.find(k);
      if (it != p.end() && it->is_string() && it->get<std::string>().find(q) != std::string::npos) {
        out.push_back(p);
        // Stops at the first matching field, so a person matching by both name and group is listed
        // once.
        break;
      }
    }
  }
  return out;
}

std::shared_ptr<Store> store() {
  std::lock_guard lk(g_mu);
  // After set_store(nullptr) the next call builds a fresh NullStore, so callers don't get null.
  if (!g_store) g_store = std::make_shared<NullStore>();
  return g_store;
}

void set_store(std::shared_ptr<Store> s) {
  std::lock_guard lk(g_mu);
  // The old store may be destroyed here with g_mu held, so its destructor must not call store().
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
  // For /opt/velso/bin/server this gives /opt/velso/bin, /opt/velso and /opt/app.
  return {code.string(), parent.string(), (parent.parent_path() / "app").string()};
}

StoreLibrary load_store_library(const std::string& path) {
  StoreLibrary out;
  platform::TrustedLibrary lib = platform::open_trusted_library(path);
  // Copied before the handle check, so a refused file's result carries them too.
  out.size = lib.size;
  out.md5 = lib.md5;
  if (!lib.handle) {
    out.error = lib.error;
    return out;
  }
  auto create = reinterpret_cast<velso_yibao_check_create_fn>(platform::library_symbol(lib.handle, "velso_yibao_check_create"));
  Store* s = create ? create() : nullptr;
  if (!s) {
    out.error = path + ": no store from velso_yibao_check_create";
    return out;
  }
  // Ownership passes to the shared_ptr, which ends it with delete; the library must therefore
  // create the store with new.
  set_store(std::shared_ptr<Store>(s));  // the library stays loaded for the process
  out.loaded = true;
  return out;
}

bool load_replacement_store(const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  for (const auto& dir : folders) {
    try {
      fs::path lib = fs::path(dir) / platform::shared_library_file("yibao_check");
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link is still tried and reported,
      // while an absent file is passed over silently.
      if (!fs::exists(fs::symlink_status(lib, ec))) continue;
      StoreLibrary r = load_store_library(lib.string());
      if (r.loaded) return true;
      std::fprintf(stderr, "yibao_check ignored: %s\n", r.error.c_str());
    } catch (...) {
    }
  }
  return false;
}

}  // namespace velso::yibao
