// Tables of records keyed by id for the feature pages: columns by key with
// heading and width, rows filled from a JSON array (record id in the user
// role of column 0), the selected record, and the page's entries and buttons.
#pragma once
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "client/core/json.hpp"
#include "client/ui/style.hpp"

class QComboBox;
class QHBoxLayout;
class QVBoxLayout;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace velso::client {

class MainPage;

struct TableColumn {
  std::string key;
  QString heading;
  int width = 88;
  bool stretch = false;
};

QTreeWidget* record_table(QWidget* parent, const char* name, const std::vector<TableColumn>& columns);
// One row per item with an id; `cell` gives a column's text (empty: the
// item's value as text).
using CellText = std::function<std::string(const json& item, const std::string& key)>;
void fill_record_table(QTreeWidget* tree, const std::vector<TableColumn>& columns, const json& items,
                       const CellText& cell = {});
// The id of the selected row, none without a selection.
std::optional<long long> selected_record_id(QTreeWidget* tree);
// The item of `items` whose id is that of the selected row, null when none.
json selected_record(QTreeWidget* tree, const json& items);
// The selected record; without a selected row null after "提示" with the
// hint (a row missing from items: null without a message).
json selected_or_hint(MainPage& m, QTreeWidget* tree, const json& items, const QString& hint);
// The id of a record, none when missing or not a whole number.
std::optional<long long> record_id(const json& item);

// A captioned choice box added to a dialog's field area, preset.
QComboBox* labelled_choice(QWidget* box, const QString& label, const QStringList& choices, const QString& preset,
                           const char* name, int width, bool editable = true);

// A request sent from a dialog on the UI thread; a failure shows "失败"
// over the dialog, which stays open.
bool request_from_dialog(MainPage& m, QWidget* dialog, const std::function<void()>& send);
// Asks, then sends DELETE path; a failure shows "失败" over the main window.
bool confirm_and_delete(MainPage& m, const QString& title, const QString& question, const std::string& path);

// A run of toned buttons that run page operations; `before` (when given)
// runs first on each click.
struct PageAction {
  const char* name;
  const char* text;
  Tone tone;
  int width;
  void (*run)(MainPage&);
};
void add_page_actions(MainPage& m, QWidget* parent, QHBoxLayout* bar, std::initializer_list<PageAction> actions,
                      const std::function<void()>& before = {});
// A column without margins, 8 px between its rows.
QVBoxLayout* bare_column(QWidget* panel);

QLineEdit* page_entry(QWidget* parent, const char* name, const QString& placeholder, int width);
QPushButton* page_button(QWidget* parent, const char* name, const QString& text, Tone tone, int width,
                         std::function<void()> run);

}  // namespace velso::client
