// Pieces the ledger and reimbursement pages share: money text, the tables and toned buttons of their toolbars, and
// the items of a list reply.
#pragma once
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "client/core/json.hpp"
#include "client/core/list_layout.hpp"
#include "client/pages/documents/docs_page.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace velso::client {
class MainPage;
}

namespace velso::client::portal {

// An amount with a comma every three digits and two decimals, whatever the
// locale ("12,345.50", "-3.00"); a value that is not a finite number gives "".
std::string money_text(double value);
// The same for a JSON number or numeric text; "" for anything else.
std::string money_text(const json& value);

// The "items" array of a reply (empty when absent).
json items_of(const json& reply);

// A value as a table cell shows it: "" for null or missing, numbers in their
// shortest form.
QString cell_text(const json& record, std::string_view key);

// The documents page's table (Velso.Treeview look, rows rows high) with
// left-aligned headings, columns at least 48 wide and the stretching ones.
QTreeWidget* table(QWidget* parent, const char* name, std::initializer_list<DocsColumn> columns, int rows,
                   std::initializer_list<int> stretching = {});

struct Action {
  const char* name;
  const char* text;
  Tone tone;
  void (*run)(MainPage&);
};
// Toned buttons at the end of a toolbar, left to right, each running a page operation.
void add_actions(MainPage& m, QWidget* parent, QHBoxLayout* bar, std::initializer_list<Action> actions);

// The record ids of the selected rows in display order (id in UserRole).
std::vector<long long> selected_ids(QTreeWidget* tree);

// Makes the row the only selected one (a double-click's row).
void select_only(QTreeWidgetItem* item);

// The error text of a failure, as the user reads it.
QString failure_text(const std::exception& e);
// Runs a call on the UI thread; a failure shows "失败" over host (a dialog,
// or the main page) and answers false.
bool sent_ok(MainPage& m, QWidget* host, const std::function<void()>& send);

}  // namespace velso::client::portal
