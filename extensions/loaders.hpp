// The add-on loaders. Every add-on is compiled into the client as a module
// of named operations; a module of the loaders' lists may instead come from
// a vetted shared library in the program's folder. The site loader, the
// start hook and the re-installing load hook install them in a fixed order;
// installs are marked so that a second one changes nothing; polls repeat an
// install a bounded number of times.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "extensions/proof_files.hpp"

namespace velso::ext {

// A module as the loaders see it: named operations without arguments, each
// answering whether it changed something (false when it answers nothing).
struct Module {
  std::string name;
  std::string file;  // the library it came from; empty when built in
  std::map<std::string, std::function<bool()>> ops;
  // The module's own start when it is first loaded. Built-in modules
  // without one run install (or their named install) and then _boot_poll.
  std::function<void()> on_load;

  bool has(const std::string& op) const { return ops.count(op) > 0; }
  // Runs the operation when the module has it; false when it has not.
  bool call(const std::string& op) const;
};

class Loaders;
using ModuleFactory = std::function<Module(Loaders&)>;

// Runs f after ms milliseconds on the UI thread.
using Scheduler = std::function<void(int ms, std::function<void()> f)>;

// Where the program lives and how it is named.
struct Places {
  std::string program_dir;  // the program's (the executable's) folder
  std::string data_dir;     // proof files while the program's folder cannot be written
  std::string exe_name = "velso";
};

// The operations a replacement library may export, each as the C function
// "velso_op_" followed by the name, taking nothing and answering an int
// (non-zero: changed). It may also export velso_module_load, run once when
// it is loaded.
extern const std::vector<std::string> LIBRARY_OPS;

// The site loader's name in its proof lines.
inline constexpr const char* SITE_LOADER = "velso_site";

class Loaders {
 public:
  Loaders(Places places, std::map<std::string, ModuleFactory> builtins, Scheduler scheduler);

  // The module-load operation: the module of that name, loaded on its first
  // request (a registered replacement, else the built-in one, whose own
  // start then runs); null when there is none. Once the re-installing hook is
  // in place, a request for the client module itself (pc_main, or the
  // program's name, up to the first dot) re-installs the add-ons.
  const Module* load(const std::string& name);

  // The three loaders, in the order the client runs them.
  void site_loader();
  void start_hook();
  // The entry program's first step: the household loader once more.
  void entry_install();

  // A bounded poll: attempt(i) for i = 0, 1, … at most attempts times,
  // interval_ms apart (the first at once, or after interval_ms), until it
  // answers true. Each key starts at most once per process; answers whether
  // this call started it.
  bool poll(const std::string& key, int attempts, int interval_ms, std::function<bool(int attempt)> attempt,
            bool first_at_once = true);

  // Process markers (the load hook's flags, the window guard's).
  bool flag(const std::string& name) const { return flags_.count(name) > 0; }
  void set_flag(const std::string& name) { flags_.insert(name); }
  int yibao_gen() const { return yibao_gen_; }

  const Places& places() const { return places_; }
  const ProofFiles& proof() const { return proof_; }
  const Scheduler& scheduler() const { return scheduler_; }

 private:
  enum class Form { start_hook, site };
  // The loose-file override of one module name.
  void override_from_folder(const std::string& name, Form form);
  bool register_library(const std::string& name, const std::string& path, std::string* error);
  void load_yibao_store();
  void reinstall();
  // load(name) and then each named operation it has, each guarded.
  void load_and_call(const std::string& name, std::initializer_list<const char*> ops);
  void boot_line(const std::string& dir, const std::string& message) const;

  Places places_;
  std::map<std::string, ModuleFactory> builtins_;
  Scheduler scheduler_;
  ProofFiles proof_;
  std::map<std::string, Module> loaded_;
  std::set<std::string> flags_;
  std::set<std::string> polls_started_;
  int yibao_gen_ = 0;
};

// The process-wide loaders; set once at start (tests set their own).
Loaders& loaders();
void set_loaders(std::unique_ptr<Loaders> l);

}  // namespace velso::ext
