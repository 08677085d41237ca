// Building blocks of the office page shells: the page column with its
// toolbar, toolbar buttons, search entries, choice boxes and the tables in
// the Velso.Treeview style.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "client/core/api.hpp"
#include "client/core/json.hpp"
#include "client/core/list_layout.hpp"

class QComboBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class QWidget;

namespace velso::client {
class LoadGate;
class MainPage;
}  // namespace velso::client

namespace velso::client::shells {

struct Column {
  const char* key;
  const char* heading;
  int width;
  bool stretch = false;  // shares the spare width; without any, the last column takes it
};

// The page's column (16 px from the sides, 14 above) and its first row.
QVBoxLayout* page_column(QWidget* page);
QHBoxLayout* toolbar_row(QVBoxLayout* column);

QPushButton* tool_button(QWidget* parent, const QString& text, int width, Tone tone, std::function<void()> run,
                         int height = 36, int radius = 10);
QLineEdit* search_entry(QWidget* parent, const char* name, int width, const QString& placeholder,
                        std::function<void()> on_enter);
// The first item is the initial choice.
QComboBox* choice_box(QWidget* parent, const char* name, const QStringList& items, int width, int height = 36);
// A choice box of codes shown in words: the "all" choice first, then each
// (word, code); the code is the item's data, which search_params sends.
QComboBox* code_choice_box(QWidget* parent, const char* name, const QString& all_choice,
                           const std::vector<std::pair<std::string, std::string>>& choices, int width);
// A filter choice that reloads its list when the clerk picks a value.
void reload_on_choice(QComboBox* box, std::function<void()> reload);

// A table of headings only (flat) or a tree, left-aligned, with the column widths.
QTreeWidget* table(QWidget* parent, const char* name, const std::vector<Column>& columns, bool flat = true);
// A row of cell texts; with a record id, the id in data(0, Qt::UserRole).
QTreeWidgetItem* row_item(const QStringList& cells);
QTreeWidgetItem* row_item(const QStringList& cells, long long id);
QStringList qt_cells(const std::vector<std::string>& cells);

// The query of a searched table: q (trimmed), page 1, page_size 100 and,
// with an action choice other than all_choice, action.
Params search_params(QLineEdit* q, QComboBox* action = nullptr, const QString& all_choice = QString());

// A page load: GET route on a worker, then paint(m, reply) on the UI thread
// unless a newer load of the gate began; a failure shows "错误".
void load_page(MainPage& m, LoadGate& gate, const std::string& route, const Params& params,
               std::function<void(MainPage&, const json&)> paint);
// The same with the reply that fetch makes on the worker.
void load_page(MainPage& m, LoadGate& gate, std::function<json(Api&)> fetch,
               std::function<void(MainPage&, const json&)> paint);

// The items list of a reply (an empty list when it has none).
json reply_items(const json& reply);

}  // namespace velso::client::shells
