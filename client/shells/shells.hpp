// The shells of the office pages: operation log, accounts, visits,
// buildings, change history, big screen, duplicates, check-up, reports,
// recycle bin, grids and disputes; their widgets carry their names as
// object names, and their controls call the main page's named operations.
// The loaders of the operation log and of the accounts live here too.
#pragma once
#include <map>

#include <nlohmann/json.hpp>

#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace velso::client::shells {

// The widgets of the shells once built (null before), and the rows of the
// pages that keep them.
struct ShellsState {
  QLineEdit* q_op_logs = nullptr;
  QComboBox* act_op_logs = nullptr;
  QTreeWidget* tree_op_logs = nullptr;
  QTreeWidget* tree_users = nullptr;
  QLineEdit* q_visits = nullptr;
  QTreeWidget* tree_visits = nullptr;
  QTreeWidget* tree_buildings = nullptr;
  QLineEdit* q_changes = nullptr;
  QComboBox* act_changes = nullptr;
  QTreeWidget* tree_change_logs = nullptr;
  QLabel* screen_hint = nullptr;
  QLabel* dup_summary = nullptr;
  QTreeWidget* tree_duplicates = nullptr;
  QLabel* checkup_summary = nullptr;
  QTreeWidget* tree_checkup = nullptr;
  QComboBox* rep_period = nullptr;
  QLineEdit* rep_year = nullptr;
  QComboBox* rep_quarter = nullptr;
  QComboBox* rep_group = nullptr;
  QComboBox* recycle_type = nullptr;
  QTreeWidget* tree_recycle = nullptr;
  QCheckBox* grid_mine = nullptr;
  QTreeWidget* tree_grids = nullptr;
  QTreeWidget* tree_grid_hh = nullptr;
  QLineEdit* q_disputes = nullptr;
  QComboBox* status_disputes = nullptr;
  QComboBox* cat_disputes = nullptr;
  QTreeWidget* tree_disputes = nullptr;

  std::map<QTreeWidgetItem*, long long> _building_hh_map;  // tree node -> household id
  json _recycle_items = json::array();
  json _dup_groups = json::array();
  json _checkup_items = json::array();

  LoadGate logs_gate, users_gate;
  int log_loads = 0, user_loads = 0;  // loads painted so far
};

// Registers the shells in ops and fills load_users.
void install_shells(MainPageOps& ops);

void _build_logs_tab(MainPage& m, QWidget* page);
void _build_users_tab(MainPage& m, QWidget* page);
void _build_visits_tab(MainPage& m, QWidget* page);
void _build_buildings_tab(MainPage& m, QWidget* page);
void _build_changes_tab(MainPage& m, QWidget* page);
void _build_screen_tab(MainPage& m, QWidget* page);
void _build_duplicates_tab(MainPage& m, QWidget* page);
void _build_checkup_tab(MainPage& m, QWidget* page);
void _build_reports_tab(MainPage& m, QWidget* page);
void _build_recycle_tab(MainPage& m, QWidget* page);
void _build_grids_tab(MainPage& m, QWidget* page);
void _build_disputes_tab(MainPage& m, QWidget* page);

void load_logs(MainPage& m);
void load_users(MainPage& m);

}  // namespace velso::client::shells
