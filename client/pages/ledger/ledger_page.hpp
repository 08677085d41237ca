// The ledger page ("岚禾账本", kind ledger): balance and month figures, the
// entries with their running balance, filters, and the entry dialog.
#pragma once
#include <string>

#include "client/core/api.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QTreeWidget;

namespace velso::client {

struct LedgerState {
  json _ledger_items = json::array();
  QTreeWidget* tree_ledger = nullptr;
  QLineEdit* month = nullptr;
  QComboBox* type = nullptr;
  QLineEdit* search = nullptr;
  QLabel* balance_label = nullptr;
  QLabel* month_label = nullptr;
  LoadGate gate;
  int loads = 0;  // finished loads, for whoever waits on them
};

void install_ledger_page(MainPageOps& ops);

void _build_ledger_tab(MainPage& m, QWidget* page);
void load_ledger(MainPage& m);
Params _ledger_params(MainPage& m);
void ledger_form(MainPage& m, const std::string& type = "expense", const json& entry = nullptr);
void edit_ledger_selected(MainPage& m);
void delete_ledger_selected(MainPage& m);

namespace portal {
// The ledger type filter of a choice label: "收入" income, "支出" expense, else "".
std::string ledger_type_of(const std::string& label);
// The header texts from the summary reply and the number of listed entries.
std::string balance_text(const json& summary);
bool balance_negative(const json& summary);
std::string month_text(const json& summary, size_t entries);
}  // namespace portal

}  // namespace velso::client
