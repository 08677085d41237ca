// The reimbursement page ("村账报账登记", kind reimburse): five status cells,
// one status at a time in a multi-select table, the step buttons, combined
// invoicing and the expense-item list.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QLabel;
class QLineEdit;
class QTreeWidget;

namespace velso::client {

class SegmentedSwitch;

struct ReimburseStatus {
  const char* label;
  const char* code;
};
inline constexpr ReimburseStatus _reimburse_status_map[] = {
    {"待报账", "pending"}, {"已开票", "invoiced"}, {"已统计", "counted"}, {"已报账", "claimed"}, {"已支付", "paid"}};

struct ReimburseState {
  std::string _reimburse_status = "pending";
  json _reimburse_items = json::array();
  std::vector<std::string> _reimburse_cat_names;
  std::map<std::string, QLabel*> _reimburse_kpi;
  SegmentedSwitch* seg = nullptr;
  QLineEdit* search = nullptr;
  QTreeWidget* tree_reimburse = nullptr;
  LoadGate gate;
  int loads = 0;  // finished loads, for whoever waits on them
};

void install_reimburse_page(MainPageOps& ops);

void _build_reimburse_tab(MainPage& m, QWidget* page);
void load_reimburse(MainPage& m);
void _reimburse_goto(MainPage& m, const std::string& status);
void _reimburse_seg_changed(MainPage& m, const std::string& label);
void reimburse_form(MainPage& m, const json& record = nullptr);
void edit_reimburse_selected(MainPage& m);
void delete_reimburse_selected(MainPage& m);
void reimburse_advance_selected(MainPage& m);
void reimburse_retreat_selected(MainPage& m);
void reimburse_bundle_selected(MainPage& m);
void reimburse_categories_dialog(MainPage& m);

namespace portal {
// The status of a segment label ("pending" for any other), and the label of a status ("" for none).
std::string reimburse_status_of(const std::string& label);
std::string reimburse_label_of(const std::string& status);
// A status cell's value: "{count} 笔 · ¥{amount}".
std::string kpi_text(const json& figures);
}  // namespace portal

}  // namespace velso::client
