// The workbench ("工作台"): motto bar, introduction, roster, the statistic
// groups whose numbers open filtered lists, the to-do panel and the latest
// notices; loaded with three reads in parallel and the full to-do list after.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QFrame;
class QGridLayout;
class QLabel;

namespace velso::client {

// The workbench's widgets and last data, kept on the main page.
struct WorkbenchState {
  QGridLayout* wb_roster_grid = nullptr;          // five columns; 4 is the group leaders
  std::map<std::string, QWidget*> wb_roster_hosts;  // by roster key
  std::map<std::string, QLabel*> wb_roster_labels;  // the label shown in each host
  std::map<std::string, QFrame*> wb_roster_cells;
  QLabel* wb_intro_body = nullptr;
  QLabel* wb_slogan_lbl = nullptr;
  QLabel* wb_asof = nullptr;
  QLabel* wb_offline = nullptr;  // shown while the last load could not reach the server
  QWidget* wb_groups = nullptr;
  QWidget* wb_todos = nullptr;
  QWidget* wb_notices = nullptr;
  json _todo_items = json::array();  // rows of the last to-do paint
  json _wb_roster;                   // the last roster painted
  std::string motto;
  LoadGate gate;
  int paints = 0;  // workbench loads painted so far
};

// Registers the workbench, to-do and notices pages and the workbench's
// built-in operations in ops.
void install_workbench(MainPageOps& ops);

// The workbench's operations, called by name by the pages and add-ons.
void _build_workbench_tab(MainPage& m, QWidget* page);
void load_workbench(MainPage& m);
void _refresh_wb_slogan(MainPage& m);
void _update_wb_intro(MainPage& m, const std::optional<json>& org = std::nullopt);
// A null roster repaints the last one.
void _format_wb_roster(MainPage& m, const json& roster = nullptr);
void _wb_render_group_cards(MainPage& m, QWidget* parent, const std::vector<StatGroup>& groups, int per_row = 10);
QFrame* _wb_group_card(MainPage& m, QWidget* parent, const std::string& title, const std::vector<StatItem>& items);
void _wb_open_kind(MainPage& m, const std::string& kind, const StatFilters& filters = {});
void _wb_paint_todos(MainPage& m, const json& reply);
void _wb_open_todo(MainPage& m, const json& item);
// from_page: the notices page's viewer (smaller text box, no "（无正文）").
void _wb_open_notice(MainPage& m, const json& notice, bool from_page = false);

// The to-do panel painter and the row renderer of the group cards, which
// the compact workbench installs in their hooks.
void paint_todo_panel(MainPage& m, const json& reply);
void render_group_cards(MainPage& m, QWidget* parent, const std::vector<StatGroup>& groups, int per_row);

}  // namespace velso::client
