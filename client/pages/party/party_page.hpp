// The party page (kind party_members, "党建"): party branches on the left;
// on the right the full-member, probationary and activist rosters of the
// selected branch or the excellent-member awards, chosen by a segmented
// switch; status changes, member edit and delete, branch forms, awards, and
// the branch-binding dialog the person card opens.
#pragma once
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace velso::client {

class SegmentedSwitch;

struct PartyState {
  json _party_branch_items = json::array();
  json _party_member_items = json::array();
  json _party_award_items = json::array();
  std::optional<long long> _party_selected_branch_id;
  std::string _party_selected_branch_name;
  std::string _party_roster_status = "正式党员";
  std::string segment = "正式党员";  // the shown segment
  std::map<std::string, QWidget*> _party_panels;

  QLabel* party_summary_lbl = nullptr;
  QPushButton* btn_party_add = nullptr;
  SegmentedSwitch* party_seg = nullptr;
  QLineEdit* q_party_branch = nullptr;
  QTreeWidget* tree_party_branch = nullptr;
  QLabel* party_roster_title = nullptr;
  QLineEdit* q_party_member = nullptr;
  QTreeWidget* tree_party_member = nullptr;
  QLineEdit* q_party_award = nullptr;
  QLineEdit* party_award_year = nullptr;
  QTreeWidget* tree_party_award = nullptr;

  LoadGate summary_gate, branch_gate, roster_gate, award_gate;
  // Finished loads and bindings, for whoever waits on them.
  int summary_loads = 0, branch_loads = 0, roster_loads = 0, award_loads = 0, bindings = 0;
  // The query of the last award load.
  Params last_award_query;
};

void install_party_page(MainPageOps& ops);

void _build_party_tab(MainPage& m, QWidget* page);
void _party_seg_changed(MainPage& m, const std::string& segment);
void _update_party_roster_title(MainPage& m, std::optional<long long> count = std::nullopt);
void load_party_summary(MainPage& m);
void load_party_branches(MainPage& m);
void load_party_members_roster(MainPage& m);
void load_party_awards(MainPage& m);
void _on_party_branch_select(MainPage& m, bool reload = true);
void add_party_to_current_list(MainPage& m);
void _pick_party_member(MainPage& m, const std::string& status);
void promote_party_member_selected(MainPage& m);
void edit_party_member_selected(MainPage& m);
void delete_party_member_selected(MainPage& m);
void party_branch_form(MainPage& m, const json& edit_item = nullptr);
void edit_party_branch_selected(MainPage& m);
void delete_party_branch_selected(MainPage& m);
std::vector<std::string> _party_branch_names(MainPage& m);
void party_award_form(MainPage& m, const json& prefill = nullptr);
void add_party_award_from_member(MainPage& m);
void delete_party_award_selected(MainPage& m);
void bind_party_branch_dialog(MainPage& m, long long rid, const json& person, const json& specials,
                              QWidget* refresh_card_win);

}  // namespace velso::client
