// The built-in add-on table and the client's loaders (see builtin_modules.hpp).
#include "extensions/builtin_modules.hpp"

#include <QCoreApplication>
#include <QTimer>

#include "util/files.hpp"
#include "extensions/card_addons/card_addons.hpp"
#include "extensions/compact_workbench/compact_workbench.hpp"
#include "extensions/household/household_loader.hpp"
#include "extensions/merge_wizard/merge_wizard.hpp"
#include "extensions/offline_cache/offline_search.hpp"
#include "extensions/simple_add/simple_add.hpp"
#include "extensions/update_prompt/update_prompt.hpp"
#include "extensions/youfu/youfu.hpp"
#include "platform/process.hpp"
#include "storage/prefs.hpp"

namespace velso::ext {

std::map<std::string, ModuleFactory> builtin_modules() {
  return {
      {"household_merge_patch", household_merge_module},
      {"household_flags_fix", household_flags_fix_module},
      {"household_merge_click_fix", household_merge_click_fix_module},
      {"household_merge_dialog_fix", household_merge_dialog_fix_module},
      {"workbench_ui", workbench_ui_module},
      {"offline_search_cache", offline::offline_search_cache_module},
      {"resident_card_pen", card::resident_card_pen_module},
      {"resident_card_member_click", card::resident_card_member_click_module},
      {"resident_card_tags_dedupe", card::resident_card_tags_dedupe_module},
      {"resident_card_layout_b", card::resident_card_layout_b_module},
      {"resident_add_simple", simple_add::resident_add_simple_module},
      {"youfu_veteran_patch", youfu::youfu_veteran_patch_module},
      {"pc_update_prompt", update_prompt::pc_update_prompt_module},
  };
}

std::unique_ptr<Loaders> make_client_loaders() {
  Places places;
  std::filesystem::path exe = files::to_path(platform::own_executable_path());
  places.program_dir = files::to_utf8(exe.parent_path());
  places.exe_name = files::to_utf8(exe.stem());
  places.data_dir = storage::data_dir();
  Scheduler on_ui = [](int ms, std::function<void()> f) {
    if (auto* app = QCoreApplication::instance()) QTimer::singleShot(ms, app, std::move(f));
  };
  return std::make_unique<Loaders>(places, builtin_modules(), on_ui);
}

void run_client_loaders() {
  set_loaders(make_client_loaders());
  Loaders& l = loaders();
  l.site_loader();
  l.start_hook();
  l.entry_install();
}

}  // namespace velso::ext
