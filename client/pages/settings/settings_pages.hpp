// The settings pages of the main page: village name (kind village), theme
// (theme), start with Windows (autostart); the own-password dialog; the
// launch of the house satellite map from the houses list.
#pragma once
#include <functional>
#include <string>

#include <QString>

#include "client/core/theme.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/worker.hpp"
#include "platform/autostart.hpp"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QTextEdit;

namespace velso::client::settings {

struct VillageState {
  EntryStore village_entries;  // village_name, village_code, office_lat, office_lng
  QTextEdit* village_intro_box = nullptr;
  QLabel* preview = nullptr;
  LoadGate gate;
  int loads = 0, saves = 0;  // finished, for whoever waits on them
};

struct ThemeState {
  std::string chosen;  // the theme id the radio buttons hold
  QButtonGroup* radios = nullptr;
};

struct AutostartState {
  QCheckBox* toggle = nullptr;
  QLabel* status = nullptr;
};

// The start-up entry the page switches: this user's startup folder unless
// replaced (tests give one of their own).
std::function<platform::Autostart()>& autostart_source();

// What the house satellite map window is opened with.
struct HouseMapArgs {
  QWidget* parent = nullptr;
  Api* api = nullptr;
  bool can_write = false, is_admin = false;
  const Palette* colors = nullptr;
  std::function<QFont(int size, Weight weight)> font;
  json org = json::object();
};
// open_house_map: the map window, which a later module fills in; nothing until then.
Hook<void(const HouseMapArgs&)>& open_house_map();

void install_settings_pages(MainPageOps& ops);

void _build_village_tab(MainPage& m, QWidget* page);
void load_village(MainPage& m);
void save_village(MainPage& m);

void _build_autostart_tab(MainPage& m, QWidget* page);
void _on_autostart_toggle(MainPage& m, bool on);

void _build_theme_tab(MainPage& m, QWidget* page);
void apply_selected_theme(MainPage& m);

void change_password_dialog(MainPage& m);
void open_house_satellite_map(MainPage& m);

}  // namespace velso::client::settings
