// The add-on loaders (see loaders.hpp).
#include "extensions/loaders.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "util/files.hpp"
#include "api/yibao/yibao.hpp"
#include "platform/trusted_library.hpp"

namespace velso::ext {

namespace {

// Finds add-on modules by name, starts them and runs their operations in a fixed order. A shared
// library registered from the program's folder goes into loaded_ first; load then returns that
// entry, or else builds the built-in module and runs its start. site_loader does this for its
// lists and finally sets the hook flag, after which a request for the client module makes load run
// installs again. Add-on steps run under guarded, so one that throws does not stop the next, and
// bounded repeats go through poll and run_chain.
std::unique_ptr<Loaders> g_loaders;

const char* BOOT_PROOF = "_velso_boot_proof.txt";
const char* START_HOOK = "velso_start";
const char* HOOK_FLAG = "_velso_wb_import_hook_v3";
// Set by the window guard when it refuses the start.
const char* WINDOW_REFUSED_FLAG = "_velso_window_guard_refused";

// The operation that installs a module when it is not "install".
std::string install_op_of(const std::string& module) {
  if (module == "workbench_ui") return "install_workbench_roster_compact";
  if (module == "youfu_veteran_patch") return "install_youfu_veteran_patch";
  if (module == "window_guard") return "boot";
  return "install";
}

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (...) {
    // a loader step never fails the start
  }
}

struct Chain {
  int attempts = 0;
  int interval_ms = 0;
  std::function<bool(int)> attempt;
  Scheduler scheduler;
};

// Makes attempt i and schedules the next one. With 3 attempts it runs i = 0, 1 and 2, then stops
// because 2 + 1 reaches the limit. The scheduled closure holds the shared pointer, which keeps the
// chain alive between attempts. Without a scheduler only the first attempt is made.
void run_chain(const std::shared_ptr<Chain>& c, int i) {
  bool done = false;
  try {
    done = c->attempt(i);
  } catch (...) {
    done = false;  // the attempt logs its own failure; the poll goes on
  }
  if (done || i + 1 >= c->attempts || !c->scheduler) return;
  c->scheduler(c->interval_ms, [c, i] { run_chain(c, i + 1); });
}

// Files of the folder whose name up to the first dot is the module name.
std::vector<std::filesystem::path> loose_files(const std::string& dir, const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(files::to_path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = files::to_utf8(it->path().filename());
    // The names resident_list_patch.so and resident_list_patch.old.so both match
    // resident_list_patch; a name without a dot is compared whole.
    if (file.substr(0, file.find('.')) == name) out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting fixes which file is tried first.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

const std::vector<std::string> LIBRARY_OPS = {
    "install", "_boot_poll", "boot", "install_workbench_roster_compact", "install_youfu_veteran_patch",
    "rebind_pc_main_yibao_funcs", "_try_install_yibao_batch_limits", "install_yibao_main_insure_unit_column",
    "_boot_poll_install_yibao_patches"};

bool Module::call(const std::string& op) const {
  auto it = ops.find(op);
  return it != ops.end() && it->second && it->second();
}

Loaders::Loaders(Places places, std::map<std::string, ModuleFactory> builtins, Scheduler scheduler)
    : places_(std::move(places)),
      builtins_(std::move(builtins)),
      scheduler_(std::move(scheduler)),
      proof_(places_.program_dir, places_.data_dir) {}

const Module* Loaders::load(const std::string& name) {
  const Module* found = nullptr;
  if (auto it = loaded_.find(name); it != loaded_.end()) {
    found = &it->second;
  } else if (auto b = builtins_.find(name); b != builtins_.end()) {
    // The module is stored before its start runs, so a start that asks for the same name gets this
    // entry rather than a second one. Starts may load further modules; references into a std::map
    // stay valid through those insertions.
    Module& m = loaded_[name] = b->second(*this);
    m.name = name;
    found = &m;
    guarded([&] {
      if (m.on_load) {
        m.on_load();
      } else {
        m.call(install_op_of(name));
        m.call("_boot_poll");
      }
    });
  }
  const std::string base = name.substr(0, name.find('.'));
  // This check also runs when no module of that name was found. A request for pc_main.x counts as
  // pc_main, and until the flag is set such requests install nothing extra.
  if (flag(HOOK_FLAG) && (base == "pc_main" || base == places_.exe_name)) reinstall();
  return found;
}

void Loaders::load_and_call(const std::string& name, std::initializer_list<const char*> ops) {
  const Module* m = nullptr;
  guarded([&] { m = load(name); });
  if (!m)
    return;
  // Each operation has its own guard, so _boot_poll still runs when install throws. When load has
  // just started a built-in module, its install may already have run, so installs must bear being
  // repeated.
  for (const char* op : ops) guarded([&] { m->call(op); });
}

void Loaders::reinstall() {
  auto call_loaded = [this](const std::string& name, const std::string& op) {
    auto it = loaded_.find(name);
    if (it != loaded_.end()) guarded([&] { it->second.call(op); });
  };
  call_loaded("workbench_ui", "install_workbench_roster_compact");
  call_loaded("yibao_check", "install_yibao_main_insure_unit_column");
  call_loaded("yibao_check", "_try_install_yibao_batch_limits");
  for (const char* name : {"resident_list_patch", "resident_photo_ui", "resident_card_pen", "resident_card_member_click",
                           "resident_card_tags_dedupe", "resident_card_layout_b", "resident_add_simple",
                           "upload_dir_prefs_ui", "offline_search_cache", "pc_update_prompt"})
    call_loaded(name, "install");
}

bool Loaders::poll(const std::string& key, int attempts, int interval_ms, std::function<bool(int)> attempt,
                   bool first_at_once) {
  // The attempts test comes first, so a refused call does not use up the key. Keys stay in the set
  // after a poll ends, so a finished poll cannot be started again.
  if (attempts <= 0 || !polls_started_.insert(key).second) return false;
  auto c = std::make_shared<Chain>();
  c->attempts = attempts;
  c->interval_ms = interval_ms;
  c->attempt = std::move(attempt);
  c->scheduler = scheduler_;
  // Without a scheduler the single attempt runs inside this call even when a delayed first one was
  // asked for.
  if (first_at_once || !scheduler_)
    run_chain(c, 0);
  else
    scheduler_(interval_ms, [c] { run_chain(c, 0); });
  return true;
}

void Loaders::boot_line(const std::string& dir, const std::string& message) const {
  proof_.append_in(dir, BOOT_PROOF, message);
}

bool Loaders::register_library(const std::string& name, const std::string& path, std::string* error) {
  platform::TrustedLibrary lib = platform::open_trusted_library(path);
  if (!lib.handle) {
    *error = lib.error;
    return false;
  }
  Module m;
  m.name = name;
  m.file = path;
  for (const auto& op : LIBRARY_OPS) {
    // For _boot_poll the symbol is velso_op__boot_poll, with two underscores in a row. Operations
    // the library does not export are left out of ops, so calling them answers false.
    auto fn = reinterpret_cast<int (*)()>(platform::library_symbol(lib.handle, ("velso_op_" + op).c_str()));
    // The closure keeps a bare pointer into the library, which therefore has to stay loaded as
    // long as the module is used.
    if (fn) m.ops[op] = [fn] { return fn() != 0; };
  }
  auto start = reinterpret_cast<void (*)()>(platform::library_symbol(lib.handle, "velso_module_load"));
  // The library is loaded: that is the module's own start.
  m.on_load = [] {};
  try {
    // The library's start runs before the module enters loaded_, so when it throws a
    // std::exception the name stays free for the next file or the built-in module.
    if (start) start();
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return false;
  }
  loaded_[name] = std::move(m);
  return true;
}

void Loaders::override_from_folder(const std::string& name, Form form) {
  // A module that is already loaded is kept, so an override only takes effect before the first
  // load of its name.
  if (loaded_.count(name)) return;
  const std::string loader = form == Form::site ? SITE_LOADER : START_HOOK;
  const std::string library = platform::shared_library_file(name);
  for (const auto& p : loose_files(places_.program_dir, name)) {
    const std::string path = files::to_utf8(p);
    std::string error;
    if (files::to_utf8(p.filename()) != library) {
      error = path + ": not a shared library, ignored";
    } else if (register_library(name, path, &error)) {
      return;
    }
    boot_line(places_.program_dir, loader + " force " + name + " FAIL " + error);
  }
}

void Loaders::load_yibao_store() {
  namespace fs = std::filesystem;
  const std::string file = platform::shared_library_file("yibao_check");
  for (const fs::path dir : {files::to_path(places_.program_dir), files::to_path(places_.program_dir) / "api"}) {
    std::error_code ec;
    fs::path lib = dir / files::to_path(file);
    // symlink_status does not follow links, so a dangling link still counts as present and is
    // tried rather than silently skipped.
    if (!fs::exists(fs::symlink_status(lib, ec))) continue;
    yibao::StoreLibrary r = yibao::load_store_library(files::to_utf8(lib));
    if (!r.loaded) {
      boot_line(files::to_utf8(dir), std::string(SITE_LOADER) + " force yibao_check FAIL " + r.error);
      continue;
    }
    const std::string line = std::string(SITE_LOADER) + " force yibao_check ok " + std::to_string(r.size) + " " +
                             r.md5.substr(0, 12) + " " + files::to_utf8(lib);
    boot_line(files::to_utf8(dir), line);
    boot_line(files::to_utf8(dir.parent_path()), line);
    return;
  }
}

void Loaders::site_loader() {
  guarded([&] { proof_.rewrite("_velso_site_proof.txt", SITE_LOADER); });
  for (const char* name : {"conn_prefs", "local_server", "window_guard", "yibao_capture_js", "check_update",
                           "pc_update_prompt"})
    guarded([&] { override_from_folder(name, Form::site); });
  ++yibao_gen_;
  guarded([&] { load_yibao_store(); });
  for (const char* name : {"workbench_ui", "resident_list_patch", "youfu_veteran_patch", "resident_photo_ui",
                           "resident_card_pen", "resident_card_member_click", "resident_card_tags_dedupe",
                           "resident_card_layout_b", "resident_add_simple", "household_merge_patch",
                           "local_disk_backup_patch", "treeview_align_patch", "upload_dir_prefs_ui"})
    guarded([&] { override_from_folder(name, Form::site); });
  for (const char* name : {"export_age_fix", "offline_search_cache"}) {
    guarded([&] { override_from_folder(name, Form::site); });
    load_and_call(name, {"install"});
  }

  for (const char* name : {"resident_list_patch", "youfu_veteran_patch", "resident_photo_ui", "resident_card_pen",
                           "resident_card_member_click", "resident_card_tags_dedupe", "resident_card_layout_b",
                           "resident_add_simple", "household_merge_patch", "local_disk_backup_patch",
                           "upload_dir_prefs_ui"}) {
    // The list passed below holds only pointers, so the string needs a name to outlive the call.
    const std::string install = install_op_of(name);
    load_and_call(name, {install.c_str(), "_boot_poll"});
  }
  // The add-ons above have had their installs by now; a refusal skips the three modules below and
  // the setting of the hook flag.
  load_and_call("window_guard", {"boot"});
  // Both window slots taken: the client ends, nothing more starts.
  if (flag(WINDOW_REFUSED_FLAG)) return;
  load_and_call("yibao_check", {"rebind_pc_main_yibao_funcs", "_try_install_yibao_batch_limits",
                                "install_yibao_main_insure_unit_column", "_boot_poll_install_yibao_patches"});
  load_and_call("workbench_ui", {"install_workbench_roster_compact", "_boot_poll"});
  load_and_call("pc_update_prompt", {"install", "_boot_poll"});
  if (!flag(HOOK_FLAG))
    for (const char* f : {"_velso_wb_import_hook", "_velso_wb_import_hook_v2", HOOK_FLAG}) set_flag(f);
}

void Loaders::start_hook() {
  for (const char* name : {"conn_prefs", "local_server", "household_merge_patch", "local_disk_backup_patch",
                           "resident_list_patch", "youfu_veteran_patch", "workbench_ui"})
    guarded([&] { override_from_folder(name, Form::start_hook); });
  load_and_call("household_merge_patch", {"install", "_boot_poll"});
  load_and_call("local_disk_backup_patch", {"install", "_boot_poll"});
}

// If the built-in module's poll has started before, its key is taken and only the install is
// repeated.
void Loaders::entry_install() { load_and_call("household_merge_patch", {"install", "_boot_poll"}); }

Loaders& loaders() {
  if (!g_loaders) throw std::logic_error("add-on loaders not set");
  return *g_loaders;
}

// Replacing the loaders destroys the former ones, so module closures that captured them by
// reference must not run afterwards.
void set_loaders(std::unique_ptr<Loaders> l) { g_loaders = std::move(l); }

}  // namespace velso::ext
