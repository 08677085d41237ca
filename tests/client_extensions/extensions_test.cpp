// The add-on loaders without widgets: installs through the site loader and
// the re-installing hook stack once per add-on, the loaders' order, loose
// files in the program's folder (only vetted shared libraries load; anything
// else leaves a line naming the file), the proof files and their fallback
// folder, bounded polls and the household loader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "util/files.hpp"
#include "util/text.hpp"
#include "api/yibao/yibao.hpp"
#include "client/ui/main_page.hpp"
#include "extensions/household/household_loader.hpp"
#include "extensions/loaders.hpp"

namespace fs = std::filesystem;
namespace ve = velso::ext;
namespace vc = velso::client;

namespace {

// A missing file reads as no lines, and the empty piece after a final newline is dropped, so the
// size of the result is the number of entries written.
std::vector<std::string> lines_of(const fs::path& p) {
  std::string all = velso::files::read_file(p).value_or("");
  std::vector<std::string> out;
  for (auto& l : velso::text::split(all, '\n'))
    if (!l.empty()) out.push_back(l);
  return out;
}

// Tasks of the UI timer, run by hand.
struct ManualTimer {
  std::vector<std::function<void()>> pending;
  // The delay is ignored: tasks queue in the order they are handed over. The returned function
  // keeps a pointer to this timer, so the timer must outlive the loaders that use it.
  ve::Scheduler scheduler() {
    return [this](int, std::function<void()> f) { pending.push_back(std::move(f)); };
  }
  // A task may schedule another while it runs, which changes pending. Each one is therefore moved
  // out and erased before it is called, and the loop goes on until the queue is empty. The count
  // includes tasks added on the way.
  int run_all() {
    int n = 0;
    while (!pending.empty()) {
      auto f = std::move(pending.front());
      pending.erase(pending.begin());
      f();
      ++n;
    }
    return n;
  }
};

// A class copy with one operation: the base records itself.
struct RecordingClass {
  // The base adds its name last, after the wrappers around it have added theirs, so a trace reads
  // from the outermost wrapper inwards.
  vc::Hook<void(std::vector<std::string>&)> op{[](std::vector<std::string>& trace) { trace.push_back("base"); }};
  std::set<std::string> markers;
};

class LoadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be an array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velso-ext-XXXXXX";
    root = mkdtemp(tmpl);
    program = root / "app";
    data = root / "data";
    fs::create_directories(program);
    fs::create_directories(data);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The loaders receive the fixture's timer, so deferred work runs when a test calls
  // timer.run_all(). Tests hold the result in a local variable, which is destroyed before the
  // timer is.
  std::unique_ptr<ve::Loaders> make(std::map<std::string, ve::ModuleFactory> builtins) {
    ve::Places p;
    p.program_dir = program.string();
    p.data_dir = data.string();
    return std::make_unique<ve::Loaders>(p, std::move(builtins), timer.scheduler());
  }
  // An add-on that wraps the class's operation once, marked by its name.
  ve::ModuleFactory wrapping(const std::string& name, std::map<std::string, int>* changes) {
    // The marker decides whether install acts: the first call wraps, marks and counts, and later
    // calls return false and leave all three alone. A count of 2 would thus mean the operation was
    // wrapped twice. The map behind changes must outlive the module.
    return [this, name, changes](ve::Loaders&) {
      ve::Module m;
      m.ops["install"] = [this, name, changes] {
        if (cls.markers.count(name)) return false;
        cls.op.wrap(name, [name](auto inner) {
          return [inner, name](std::vector<std::string>& trace) {
            trace.push_back(name);
            inner(trace);
          };
        });
        cls.markers.insert(name);
        ++(*changes)[name];
        return true;
      };
      return m;
    };
  }
  // Copies a real shared library into the program's folder under an add-on's name. copy_file
  // carries over the source's permissions, so the wanted ones are set afterwards; tests rely on
  // them to tell accepted files from refused ones.
  fs::path copy_addon(const std::string& name, fs::perms perms) {
    fs::path to = program / (name + ".so");
    fs::copy_file(VELSO_TEST_ADDON, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, perms);
    return to;
  }

  fs::path root, program, data;
  ManualTimer timer;
  RecordingClass cls;
};

TEST_F(LoadersTest, SecondInstallChangesNothingAndWrappersStackInInstallOrder) {
  std::map<std::string, int> changes;
  // The map sorts pc_update_prompt first, yet the trace below has it outermost and so installed
  // last. The order therefore comes from the site loader and not from this map.
  auto l = make({{"resident_list_patch", wrapping("resident_list_patch", &changes)},
                 {"resident_photo_ui", wrapping("resident_photo_ui", &changes)},
                 {"pc_update_prompt", wrapping("pc_update_prompt", &changes)}});
  l->site_loader();
  EXPECT_TRUE(l->flag("_velso_wb_import_hook_v3"));
  l->site_loader();
  l->load("pc_main");      // the re-installing hook
  l->load("velso.sub");    // the program's own name, up to the first dot
  // Runs whatever the loaders deferred before the counts are compared, so a late second install
  // would show up too.
  timer.run_all();
  EXPECT_EQ(changes, (std::map<std::string, int>{{"pc_update_prompt", 1}, {"resident_list_patch", 1},
                                                 {"resident_photo_ui", 1}}));
  EXPECT_EQ(l->yibao_gen(), 2);
  std::vector<std::string> trace;
  cls.op(trace);
  // The last installed is the outermost: the site loader installs the
  // resident list patch, then the photo panel, then the update prompt.
  EXPECT_EQ(trace, (std::vector<std::string>{"pc_update_prompt", "resident_photo_ui", "resident_list_patch", "base"}));
  EXPECT_TRUE(cls.op.carries("resident_photo_ui"));
}

TEST_F(LoadersTest, LoadersCallModulesInTheirOrder) {
  std::vector<std::string> calls;
  // The operations only note their call and return false. Names are captured by value because the
  // lambdas outlive this function's parameters, while calls is shared by reference. The timer is
  // never run in this test, so the list holds only what happens during the three loader calls.
  auto recording = [&calls](const std::string& name, std::vector<std::string> ops) -> ve::ModuleFactory {
    return [&calls, name, ops](ve::Loaders&) {
      ve::Module m;
      m.on_load = [&calls, name] { calls.push_back(name + ".load"); };
      for (const auto& op : ops)
        m.ops[op] = [&calls, name, op] {
          calls.push_back(name + "." + op);
          return false;
        };
      return m;
    };
  };
  auto l = make({{"export_age_fix", recording("export_age_fix", {"install"})},
                 {"household_merge_patch", recording("household_merge_patch", {"install", "_boot_poll"})},
                 {"local_disk_backup_patch", recording("local_disk_backup_patch", {"install", "_boot_poll"})},
                 {"window_guard", recording("window_guard", {"boot"})},
                 {"workbench_ui", recording("workbench_ui", {"install_workbench_roster_compact", "_boot_poll"})}});
  // Each step repeats less than the one before: the start hook calls two modules again and the
  // entry program one. Their load entries do not recur, because on_load runs only when a module is
  // first loaded.
  l->site_loader();
  l->start_hook();
  l->entry_install();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "export_age_fix.load", "export_age_fix.install",
                       "household_merge_patch.load", "household_merge_patch.install", "household_merge_patch._boot_poll",
                       "local_disk_backup_patch.load", "local_disk_backup_patch.install",
                       "local_disk_backup_patch._boot_poll",
                       "window_guard.load", "window_guard.boot",
                       "workbench_ui.load", "workbench_ui.install_workbench_roster_compact", "workbench_ui._boot_poll",
                       // start hook
                       "household_merge_patch.install", "household_merge_patch._boot_poll",
                       "local_disk_backup_patch.install", "local_disk_backup_patch._boot_poll",
                       // the entry program
                       "household_merge_patch.install", "household_merge_patch._boot_poll"}));
}

TEST_F(LoadersTest, OnlyVettedSharedLibrariesReplaceBuiltInModules) {
  std::map<std::string, int> changes;
  auto builtin = [](ve::Loaders&) { return ve::Module{}; };
  // Each bad file breaks one rule and is otherwise in order, so the logged reason is unambiguous.
  // This one has acceptable permissions and the right extension, but holds text.
  std::ofstream(program / "workbench_ui.so") << "print('replaced')\n";
  fs::permissions(program / "workbench_ui.so", fs::perms(0755));
  fs::path writable = copy_addon("youfu_veteran_patch", fs::perms(0775));
  std::ofstream(program / "resident_photo_ui.py") << "import os\n";
  // The link's target is a good library with good permissions, so the link itself is the reason
  // for refusal. The target's own name matches no built-in module and adds no line to the log.
  fs::create_symlink(copy_addon("elsewhere", fs::perms(0755)), program / "resident_card_pen.so");
  fs::path good = copy_addon("household_merge_patch", fs::perms(0755));
  // The environment belongs to the whole process. Clearing the variable first means the "1"
  // checked at the end was set during this test, as proof that the library's code ran.
  unsetenv("VELSO_TEST_ADDON_LOADED");

  auto l = make({{"workbench_ui", builtin}, {"youfu_veteran_patch", builtin}, {"resident_photo_ui", builtin},
                 {"resident_card_pen", builtin}, {"household_merge_patch", builtin}});
  l->site_loader();

  const std::vector<std::string> log = lines_of(program / "_velso_boot_proof.txt");
  auto logged = [&](const std::string& file, const std::string& reason) {
    for (const auto& line : log)
      if (line.find(" FAIL " + (program / file).string() + ": " + reason) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged("workbench_ui.so", "not a shared library")) << velso::text::join(log, "\n");
  EXPECT_TRUE(logged("youfu_veteran_patch.so", "writable by group or others"));
  EXPECT_TRUE(logged("resident_photo_ui.py", "not a shared library, ignored"));
  EXPECT_TRUE(logged("resident_card_pen.so", "a symbolic link"));
  // One line for each refused file, and none for the accepted library or the link's target.
  EXPECT_EQ(log.size(), 4u);
  for (const char* name : {"workbench_ui", "youfu_veteran_patch", "resident_photo_ui", "resident_card_pen"}) {
    const ve::Module* m = l->load(name);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->file, "") << name << " is the built-in module";
  }
  const ve::Module* replaced = l->load("household_merge_patch");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->file, good.string());
  EXPECT_STREQ(getenv("VELSO_TEST_ADDON_LOADED"), "1");
  EXPECT_TRUE(replaced->call("install"));
  (void)writable;
}

TEST_F(LoadersTest, MedicalInsuranceStoreLibraryIsCheckedLikeTheAddOns) {
  // Writable by its group: refused, logged in its folder, the store unchanged.
  fs::path lib = copy_addon("yibao_check", fs::perms(0775));
  auto before = velso::yibao::store();
  auto l = make({});
  l->site_loader();
  auto log = lines_of(program / "_velso_boot_proof.txt");
  // Stops the test here if the log is empty, since log[0] is read next.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("force yibao_check FAIL " + lib.string() + ": writable by group or others"), std::string::npos);
  EXPECT_EQ(velso::yibao::store(), before);
  EXPECT_FALSE(velso::yibao::load_replacement_store({program.string()}));

  // Owned and closed, but not a store library: loaded, then refused for want of a store.
  fs::permissions(lib, fs::perms(0755));
  velso::yibao::StoreLibrary r = velso::yibao::load_store_library(lib.string());
  EXPECT_FALSE(r.loaded);
  EXPECT_NE(r.error.find("velso_yibao_check_create"), std::string::npos);
  // Size and MD5 are filled in even though the library is refused; an MD5 written in hexadecimal
  // has 32 digits.
  EXPECT_EQ(r.size, static_cast<long long>(fs::file_size(lib)));
  EXPECT_EQ(r.md5.size(), 32u);
  EXPECT_EQ(velso::yibao::store(), before);
}

TEST_F(LoadersTest, ProofFilesFallBackToTheDataFolder) {
  ve::ProofFiles here(program.string(), data.string());
  // Must exist before append_each runs, as the count for this folder below expects one line in it.
  fs::create_directories(program / "_internal");
  // Rewriting twice leaves one line, while appending twice leaves two.
  here.rewrite("_velso_site_proof.txt", "velso_site");
  here.rewrite("_velso_site_proof.txt", "velso_site");
  here.append("_velso_export_fix.txt", "one");
  here.append("_velso_export_fix.txt", "two");
  here.append_each("_velso_wb_proof.txt", "workbench_ui installed 0");
  EXPECT_EQ(lines_of(program / "_velso_site_proof.txt").size(), 1u);
  auto grown = lines_of(program / "_velso_export_fix.txt");
  ASSERT_EQ(grown.size(), 2u);
  // "YYYY-MM-DD HH:MM:SS message"
  EXPECT_EQ(grown[1].size(), 19u + 1 + 3);
  EXPECT_EQ(grown[1].substr(19), " two");
  // The program's folder is named twice in the list (program, executable).
  EXPECT_EQ(lines_of(program / "_velso_wb_proof.txt").size(), 2u);
  EXPECT_EQ(lines_of(program / "_internal" / "_velso_wb_proof.txt").size(), 1u);

  // The program folder does not exist and must not be created: both kinds of write go to the data
  // folder instead.
  ve::ProofFiles gone((root / "missing").string(), data.string());
  gone.append("_velso_export_fix.txt", "to the data folder");
  gone.rewrite("_velso_site_proof.txt", "velso_site");
  EXPECT_EQ(lines_of(data / "_velso_export_fix.txt").size(), 1u);
  EXPECT_EQ(lines_of(data / "_velso_site_proof.txt").size(), 1u);
  EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_F(LoadersTest, PollsAreBoundedAndStartOnce) {
  auto l = make({});
  int calls = 0;
  // The comma expression counts the attempt and then reports "not done". One attempt runs at once
  // and the timer runs two more, which makes the limit of 3. The second poll of the same name is
  // refused without calling its function.
  EXPECT_TRUE(l->poll("never-done", 3, 100, [&](int) { return ++calls, false; }));
  EXPECT_FALSE(l->poll("never-done", 3, 100, [&](int) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);  // the first attempt runs at once
  timer.run_all();
  EXPECT_EQ(calls, 3);

  std::vector<int> attempts;
  // The final false leaves the first attempt to the timer as well. Attempts are numbered from 0,
  // and returning true at number 1 ends the poll long before its limit of 10.
  l->poll("done-second", 10, 100, [&](int i) {
    attempts.push_back(i);
    return i == 1;
  }, false);
  EXPECT_TRUE(attempts.empty());
  timer.run_all();
  EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
}

TEST_F(LoadersTest, HouseholdLoaderInstallsOncePerClassCopy) {
  auto l = make({{"household_merge_patch", ve::household_merge_module}});
  std::vector<vc::MainPageOps*> none;
  // An empty list stands for a class that is not ready and logs a skip. The first call with a copy
  // logs an install; the repeat finds the marker and logs nothing, which gives the two lines
  // expected.
  ve::install_household_fixes(*l, &none);
  vc::MainPageOps copy;
  std::vector<vc::MainPageOps*> one{&copy};
  ve::install_household_fixes(*l, &one);
  ve::install_household_fixes(*l, &one);
  EXPECT_TRUE(copy.markers.count(ve::HOUSEHOLD_MARKER));
  EXPECT_EQ(lines_of(program / ve::HOUSEHOLD_PROOF).size(), 2u);

  // Through the loaders: the client's class is installed at load; the poll
  // finds the marker at its first call.
  l->entry_install();
  timer.run_all();
  auto log = lines_of(program / ve::HOUSEHOLD_PROOF);
  std::vector<std::string> messages;
  // Cuts off the 19-character time and the space after it.
  for (const auto& line : log) messages.push_back(line.substr(20));
  // The second "install once ok" is for the client's own class, so that class must still be
  // unmarked when this test begins. No other test here loads the real household module.
  EXPECT_EQ(messages, (std::vector<std::string>{"install skip: MainPage not ready", "install once ok",
                                                "install once ok", "boot_poll done"}));
  EXPECT_TRUE(vc::MainPage::ops().markers.count(ve::HOUSEHOLD_MARKER));
}

}  // namespace
