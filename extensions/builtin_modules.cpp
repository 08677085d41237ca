// The built-in add-on table and the client's loaders (see builtin_modules.hpp).
#include "extensions/builtin_modules.hpp"

#include <QCoreApplication>
#include <QTimer>

#include "client/pages/settings/settings_pages.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/ui_services.hpp"

#include "util/files.hpp"
#include "extensions/card_addons/card_addons.hpp"
#include "extensions/compact_workbench/compact_workbench.hpp"
#include "extensions/export_age/export_age.hpp"
#include "extensions/house_map/house_map_win.hpp"
#include "extensions/household/household_loader.hpp"
#include "extensions/merge_wizard/merge_wizard.hpp"
#include "extensions/offline_cache/offline_search.hpp"
#include "extensions/resident_photo/resident_photo.hpp"
#include "extensions/simple_add/simple_add.hpp"
#include "extensions/upload_dir/upload_dir_ui.hpp"
#include "extensions/update_prompt/update_prompt.hpp"
#include "extensions/window_guard/window_guard.hpp"
#include "extensions/youfu/youfu.hpp"
#include "platform/process.hpp"
#include "storage/prefs.hpp"

namespace velso::ext {

// Builds the client's add-on loaders and runs them at start. The table pairs each module name with
// its factory; make_client_loaders hands it over with the program and data folders and a timer,
// and run_client_loaders stores the result globally before running the start stages in order. For
// the map window, an entry is put in place that loads the module when the map is opened and then
// passes the call on.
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
      {"resident_photo_ui", photo::resident_photo_ui_module},
      {"house_map_win", house_map::house_map_win_module},
      {"window_guard", guard::window_guard_module},
      {"export_age_fix", export_age::export_age_fix_module},
      {"upload_dir_prefs_ui", upload_dir::upload_dir_prefs_ui_module},
      {"pc_update_prompt", update_prompt::pc_update_prompt_module},
  };
}

// Splits the executable's path into folder and name without extension: C:/app/client.exe gives
// program_dir C:/app and exe_name client.
std::unique_ptr<Loaders> make_client_loaders() {
  Places places;
  std::filesystem::path exe = files::to_path(platform::own_executable_path());
  places.program_dir = files::to_utf8(exe.parent_path());
  places.exe_name = files::to_utf8(exe.stem());
  places.data_dir = storage::data_dir();
  // The application object is the timer's context, so the work runs in that object's thread and is
  // dropped if the object goes first. With no application the work is discarded without a message.
  Scheduler on_ui = [](int ms, std::function<void()> f) {
    if (auto* app = QCoreApplication::instance()) QTimer::singleShot(ms, app, std::move(f));
  };
  return std::make_unique<Loaders>(places, builtin_modules(), on_ui);
}

void install_lazy_house_map() {
  client::settings::open_house_map().replace([](const client::settings::HouseMapArgs& a) {
    // The component's own start puts its window in place of this entry.
    const Module* m = loaders().load("house_map_win");
    // Read after the load, because the module's start may have replaced this very entry. The
    // MAP_TAG test proves it did; without it, the call below could reach this same lambda again
    // and recurse without end.
    auto& entry = client::settings::open_house_map();
    if (!m || !entry.carries(house_map::MAP_TAG)) {
      auto* mp = qobject_cast<client::MainPage*>(a.parent);
      (mp ? mp->services() : client::ui())
          .show_error(a.parent, QStringLiteral("缺少组件"), QStringLiteral("缺少地图组件，无法打开卫星地图。"));
      return;
    }
    entry(a);
  });
}

bool run_client_loaders() {
  // Must come first: the stages below, and the map entry when it is used later, reach the loaders
  // through the global loaders().
  set_loaders(make_client_loaders());
  Loaders& l = loaders();
  l.site_loader();
  // Read after the site loader and before the later stages, so a refused start installs neither
  // the start hook, the entry program nor the map entry.
  if (l.flag(guard::REFUSED_FLAG)) return false;
  l.start_hook();
  l.entry_install();
  install_lazy_house_map();
  return true;
}

}  // namespace velso::ext
