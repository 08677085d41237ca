// The three household fixes: the flags entry point supplied only to a main
// page without one, and the merge entry points rebound to the wizard.
#include <exception>
#include <string>

#include "client/lifeops/lifeops.hpp"
#include "client/ui/main_page.hpp"
#include "client/wizards/household_wizards.hpp"
#include "extensions/merge_wizard/merge_wizard.hpp"

namespace velso::ext {

namespace {

using client::MainPage;
using client::MainPageOps;

void diag(Loaders& l, const char* tag, const std::string& message) {
  l.proof().append_clock(HH_DIAG, std::string(tag) + " " + message);
}

// Runs an install on the client's class once (the marker stops a second);
// answers whether it changed something.
bool install_once(const char* marker, const std::function<void(MainPageOps&)>& patch) {
  MainPageOps& ops = MainPage::ops();
  if (ops.markers.count(marker)) return false;
  patch(ops);
  ops.markers.insert(marker);
  return true;
}

bool install_flags_fix(Loaders& l) {
  return install_once(FLAGS_FIX_MARKER, [&l](MainPageOps& ops) {
    if (ops.edit_household_flags_selected.carries(client::lifeops::FLAGS_SELECTED_TAG)) {
      diag(l, "flags_fix", "already has edit_household_flags_selected");
      return;
    }
    ops.edit_household_flags_selected.replace(client::lifeops::FLAGS_SELECTED_TAG,
                                              [](MainPage& m) { client::lifeops::edit_household_flags_selected(m); });
    diag(l, "flags_fix", "patched edit_household_flags_selected");
  });
}

void rebind_selected(MainPageOps& ops, const char* tag) {
  ops.merge_household_selected.replace(tag, [](MainPage& m) { client::wizards::merge_household_selected(m); });
}

bool install_click_fix(Loaders& l) {
  return install_once(MERGE_CLICK_MARKER, [&l](MainPageOps& ops) {
    rebind_selected(ops, MERGE_CLICK_MARKER);
    diag(l, "merge_click", "rebound merge_household_selected");
  });
}

bool install_dialog_fix(Loaders& l) {
  return install_once(MERGE_DIALOG_MARKER, [&l](MainPageOps& ops) {
    rebind_selected(ops, MERGE_DIALOG_MARKER);
    ops.merge_household_dialog.replace(MERGE_DIALOG_MARKER, [](MainPage& m, long long keep, bool refresh) {
      merge_household_dialog(m, keep, refresh);
    });
    diag(l, "merge_dlg", "dialog overridden with relation bind step");
  });
}

// A fix whose own start is its install alone, and whose poll is one more.
Module install_only(Loaders& l, const char* name, const char* tag, bool (*install)(Loaders&)) {
  Module m;
  m.name = name;
  auto guarded = [&l, tag, install](const char* stage) {
    try {
      return install(l);
    } catch (const std::exception& e) {
      diag(l, tag, std::string(stage) + " " + e.what());
      return false;
    }
  };
  m.ops["install"] = [guarded] { return guarded("install"); };
  m.ops["_boot_poll"] = [guarded] { return guarded("poll"); };
  m.on_load = [guarded] { guarded("boot"); };
  return m;
}

}  // namespace

Module household_flags_fix_module(Loaders& l) {
  return install_only(l, "household_flags_fix", "flags_fix", install_flags_fix);
}

Module household_merge_click_fix_module(Loaders& l) {
  return install_only(l, "household_merge_click_fix", "merge_click", install_click_fix);
}

Module household_merge_dialog_fix_module(Loaders& l) {
  Module m = install_only(l, "household_merge_dialog_fix", "merge_dlg", install_dialog_fix);
  // 40 more installs 400 ms apart on the UI timer, until the class is marked.
  m.ops["_boot_poll"] = [&l] {
    return l.poll(
        "household_merge_dialog_fix", 40, 400,
        [&l](int) {
          try {
            install_dialog_fix(l);
          } catch (const std::exception& e) {
            diag(l, "merge_dlg", std::string("poll ") + e.what());
          }
          return MainPage::ops().markers.count(MERGE_DIALOG_MARKER) > 0;
        },
        false);
  };
  m.on_load = [&l, poll = m.ops["_boot_poll"]] {
    try {
      install_dialog_fix(l);
      poll();
    } catch (const std::exception& e) {
      diag(l, "merge_dlg", std::string("boot ") + e.what());
    }
  };
  return m;
}

}  // namespace velso::ext
