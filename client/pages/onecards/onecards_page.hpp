// The one-card page ("一卡通", kind head_card): the accounts with search,
// group and status choices, status buttons, export, compare import, the
// sync from the residents, add from a resident, edit and delete; and the
// benefit dialog of the person card.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QTreeWidget;

namespace velso::client {

struct HeadCardState {
  QLineEdit* q_head_card = nullptr;
  QComboBox* head_card_group = nullptr;
  QComboBox* head_card_status = nullptr;
  QLabel* head_card_summary_lbl = nullptr;
  QWidget* head_card_status_bar = nullptr;
  QTreeWidget* tree_head_card = nullptr;
  json _head_card_items = json::array();
  LoadGate gate;
  int loads = 0;  // finished loads, for whoever waits on them
};

void install_onecards(MainPageOps& ops);

void _build_head_card_tab(MainPage& m, QWidget* page);
Params _head_card_filter_params(MainPage& m);
void load_head_cards(MainPage& m);
void export_head_cards(MainPage& m);
void sync_head_cards_from_households(MainPage& m);
void head_card_pick_resident(MainPage& m);
void head_card_form(MainPage& m, const json& edit_item = nullptr, const json& prefills = nullptr);
void edit_head_card_selected(MainPage& m);
void delete_head_card_selected(MainPage& m);
void add_benefit_dialog(MainPage& m, long long rid, const json& person, QWidget* refresh_win);

}  // namespace velso::client
