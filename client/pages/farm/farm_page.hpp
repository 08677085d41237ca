// The farm-subsidy page ("种田补贴助手", kind farm_subsidy): the plots of one
// villager group with their planting rows, the batch fills, row editing and
// splitting, import, export, clearing and the summaries.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/pages/farm/farm_rules.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QTreeWidget;

namespace velso::client {

struct FarmState {
  QComboBox* farm_village = nullptr;
  QComboBox* farm_group = nullptr;
  QLineEdit* q_farm = nullptr;
  QLabel* farm_summary_lbl = nullptr;
  QTreeWidget* tree_farm_subsidy = nullptr;
  json _farm_items = json::array();
  std::map<std::string, farm::RowMeta> _farm_row_meta;  // by row key
  LoadGate gate;
  int loads = 0;      // loads finished (either way)
  int imports = 0;  // imports finished (either way)
};

void install_farm_page(MainPageOps& ops);

void _build_farm_subsidy_tab(MainPage& m, QWidget* page);
Params _farm_filter_params(MainPage& m);
void load_farm_subsidies(MainPage& m);
void export_farm_subsidies(MainPage& m, bool scope_all);
void farm_show_village_summary(MainPage& m);
void farm_show_planter_summary(MainPage& m);
void farm_show_dashboard(MainPage& m);
void farm_import_plots(MainPage& m);
void farm_clear_data(MainPage& m);
void farm_fill_household_planters(MainPage& m);
void farm_fill_big_planter(MainPage& m);
void farm_fill_crops_group(MainPage& m, const std::string& crop);
void farm_edit_selected_row(MainPage& m);
void farm_same_household(MainPage& m);
void farm_split_add(MainPage& m);
void farm_split_del(MainPage& m);
// Sends a request on the UI thread. A failure shows "失败" with the mapped
// text over the dialog (the page without one), which stays open; else the
// dialog closes, "完成" shows the reply's message (else done_fallback, when
// given) and the page reloads.
bool farm_send(MainPage& m, QWidget* dialog, const std::function<json()>& send, const char* done_fallback = nullptr);
// The row data of the selected table row, none without one.
std::optional<farm::RowMeta> _farm_selected_meta(MainPage& m);

}  // namespace velso::client
