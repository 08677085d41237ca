// The four team-roster pages (committee_members, stationed_cadres,
// finance_team, grid_workers): one page class instantiated per team type,
// each with its own search, "仅看在任" box, table and rows; the handlers
// work on the page of the team type being shown.
#pragma once
#include <map>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "client/core/tab_defs.hpp"
#include "client/pages/record_table.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QCheckBox;
class QLineEdit;
class QTreeWidget;

namespace velso::client {

class TeamRosterPage : public QWidget {
 public:
  TeamRosterPage(MainPage& m, const TabDef& def, QWidget* parent);

  const TabDef& def;
  const std::string team_type;
  QLineEdit* q_committee = nullptr;
  QCheckBox* committee_current_only = nullptr;
  QTreeWidget* tree_committee = nullptr;
  std::vector<TableColumn> _committee_cols;
  json _committee_items = json::array();
  LoadGate gate;
  int loads = 0;  // finished loads, for whoever waits on them
};

struct RostersState {
  std::string _load_team_type = "committee";
  std::map<std::string, QPointer<TeamRosterPage>> pages;  // by team type
};

void install_team_rosters(MainPageOps& ops);

void _build_team_roster_tab(MainPage& m, QWidget* page, const TabDef& def);
// The page of the team type being shown, null before it is built.
TeamRosterPage* shown_roster(MainPage& m);
void load_committee_members(MainPage& m);
void add_committee_member(MainPage& m);
void _add_stationed_cadre(MainPage& m);
json _selected_committee(MainPage& m);
void edit_committee_member_selected(MainPage& m);
void toggle_committee_member_current(MainPage& m);
void delete_committee_member_selected(MainPage& m);
std::vector<BranchChoice> _fetch_grid_choices(MainPage& m);

}  // namespace velso::client
