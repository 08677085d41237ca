// The household loader (see household_loader.hpp).
#include "extensions/household/household_loader.hpp"

#include <exception>

#include "client/ui/main_page.hpp"

namespace velso::ext {

namespace {

// Installs the three household fixes on main-page classes and records progress in the proof file.
// A class that carries the marker is passed over, so the module's install and its poll can both
// run the same function without repeating the work. The poll ends once the client's class is
// marked or its calls run out.
void note(Loaders& l, const std::string& message) { l.proof().append(HOUSEHOLD_PROOF, message); }

bool any_marked(const std::vector<client::MainPageOps*>& classes) {
  for (auto* c : classes)
    if (c->markers.count(HOUSEHOLD_MARKER)) return true;
  return false;
}

std::vector<client::MainPageOps*> client_classes() { return {&client::MainPage::ops()}; }

}  // namespace

void install_household_fixes(Loaders& l, const std::vector<client::MainPageOps*>* classes_arg) {
  const std::vector<client::MainPageOps*> classes = classes_arg ? *classes_arg : client_classes();
  if (classes.empty()) {
    note(l, "install skip: MainPage not ready");
    return;
  }
  for (client::MainPageOps* cls : classes) {
    if (cls->markers.count(HOUSEHOLD_MARKER)) continue;
    for (auto [fix, tag] : {std::pair{"household_flags_fix", "flags"}, std::pair{"household_merge_click_fix", "click"},
                            std::pair{"household_merge_dialog_fix", "dialog"}}) {
      try {
        // On the first request load already runs a built-in fix's own start; the explicit install
        // after it then finds the fix's marker and changes nothing.
        if (const Module* m = l.load(fix)) m->call("install");
      } catch (const std::exception& e) {
        note(l, std::string(tag) + " " + e.what());
      }
    }
    cls->markers.insert(HOUSEHOLD_MARKER);
    note(l, "install once ok");
  }
}

Module household_merge_module(Loaders& l) {
  Module m;
  m.name = "household_merge_patch";
  m.ops["install"] = [&l] {
    install_household_fixes(l);
    return false;
  };
  m.ops["_boot_poll"] = [&l] {
    constexpr int kCalls = 20;
    // With a scheduler the first of the 20 calls comes 500 ms after the start, so the last, call
    // 19, falls about 10 seconds in.
    return l.poll(
        "household_merge_patch", kCalls, 500,
        [&l](int call) {
          try {
            install_household_fixes(l);
          } catch (const std::exception& e) {
            note(l, std::string("poll ") + e.what());
          }
          if (any_marked(client_classes())) {
            note(l, "boot_poll done");
            return true;
          }
          if (call == kCalls - 1) note(l, "boot_poll timeout");
          return false;
        },
        false);
  };
  return m;
}

}  // namespace velso::ext
