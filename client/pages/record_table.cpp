// Tables of records keyed by id (see record_table.hpp).
#include "client/pages/record_table.hpp"

#include <algorithm>

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/ui/column_fit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

// Builds single-selection tables from column descriptions, fills them from JSON arrays, and
// supplies small builders for the fields and buttons around them. Filling stores each record's id
// in the user role of column 0; the selection functions read that id back and search an array the
// caller passes in, so it should be the array the table was filled from. Both sides take ids
// through the same parser, which keeps them comparable. The request helpers turn an exception into
// a message and a bool that tells the caller whether to go on.
QTreeWidget* record_table(QWidget* parent, const char* name, const std::vector<TableColumn>& columns) {
  auto* tree = new QTreeWidget(parent);
  tree->setObjectName(name);
  QStringList headings;
  for (const auto& c : columns) headings << c.heading;
  tree->setColumnCount(int(headings.size()));
  tree->setHeaderLabels(headings);
  tree->setRootIsDecorated(false);
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  use_treeview_style(tree);
  std::vector<ColumnFit> fits;
  for (const auto& c : columns) fits.push_back({c.width, c.stretch, 0});
  fit_columns_to_view(tree, std::move(fits));
  return tree;
}

void fill_record_table(QTreeWidget* tree, const std::vector<TableColumn>& columns, const json& items,
                       const CellText& cell) {
  // Cleared before the type check, so a reply that is not an array leaves an empty table, not the
  // old rows.
  tree->clear();
  if (!items.is_array()) return;
  for (const auto& item : items) {
    auto id = record_id(item);
    // An item without a usable id gets no row, so row positions can differ from array positions;
    // the stored id is the only link back.
    if (!id) continue;
    QStringList texts;
    for (const auto& c : columns) texts << q(cell ? cell(item, c.key) : forms::text_of(item, c.key));
    auto* row = new QTreeWidgetItem(tree, texts);
    row->setData(0, Qt::UserRole, QVariant::fromValue<qlonglong>(*id));
  }
}

std::optional<long long> selected_record_id(QTreeWidget* tree) {
  if (!tree) return std::nullopt;
  const auto rows = tree->selectedItems();
  if (rows.isEmpty()) return std::nullopt;
  return rows.front()->data(0, Qt::UserRole).toLongLong();
}

json selected_record(QTreeWidget* tree, const json& items) {
  auto id = selected_record_id(tree);
  if (!id || !items.is_array()) return nullptr;
  // The first match wins when ids repeat. An item without an id gives an empty optional, which
  // never equals the id held here.
  for (const auto& item : items)
    if (record_id(item) == id) return item;
  return nullptr;
}

json selected_or_hint(MainPage& m, QTreeWidget* tree, const json& items, const QString& hint) {
  if (!selected_record_id(tree)) {
    m.services().show_info(&m, QStringLiteral("提示"), hint);
    return nullptr;
  }
  return selected_record(tree, items);
}

std::optional<long long> record_id(const json& item) {
  if (!item.is_object() || !item.contains("id")) return std::nullopt;
  const json& v = item["id"];
  if (v.is_number_integer()) return v.get<long long>();
  // A text id goes through parse_whole, so "7" and 7 can name the same record.
  if (v.is_string()) return forms::parse_whole(v.get<std::string>());
  return std::nullopt;
}

QComboBox* labelled_choice(QWidget* box, const QString& label, const QStringList& choices, const QString& preset,
                           const char* name, int width, bool editable) {
  forms::caption(box, label);
  QComboBox* c = forms::choice_box(box, choices, width, editable);
  c->setObjectName(name);
  // An editable box can show a preset that is not among the choices. A fixed one falls back to
  // entry 0: indexOf gives -1 for an unknown preset and max lifts it to 0.
  if (editable) c->setCurrentText(preset);
  else c->setCurrentIndex(std::max(0, int(choices.indexOf(preset))));
  forms::add_field_widget(box, c);
  return c;
}

bool request_from_dialog(MainPage& m, QWidget* dialog, const std::function<void()>& send) {
  try {
    send();
    return true;
  } catch (const std::exception& e) {
    m.services().show_error(dialog, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
    return false;
  }
}

// False covers both a declined question and a failed request, so callers reload only on true.
bool confirm_and_delete(MainPage& m, const QString& title, const QString& question, const std::string& path) {
  if (!m.services().ask_no_default(&m, title, question)) return false;
  try {
    m.http().delete_(path);
    return true;
  } catch (const std::exception& e) {
    m.services().show_error(&m, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
    return false;
  }
}

void add_page_actions(MainPage& m, QWidget* parent, QHBoxLayout* bar, std::initializer_list<PageAction> actions,
                      const std::function<void()>& before) {
  // Each click handler copies `run` and `before`, because the initializer list is gone by the time
  // a button is pressed. The page itself is held by pointer and must outlive the buttons.
  for (const PageAction& a : actions)
    bar->addWidget(page_button(parent, a.name, q(a.text), a.tone, a.width, [mp = &m, run = a.run, before] {
      if (before) before();
      run(*mp);
    }));
}

QVBoxLayout* bare_column(QWidget* panel) {
  auto* col = new QVBoxLayout(panel);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  return col;
}

QLineEdit* page_entry(QWidget* parent, const char* name, const QString& placeholder, int width) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setFont(_font(13));
  e->setPlaceholderText(placeholder);
  // A width of zero or less leaves the width to the layout.
  if (width > 0) e->setFixedWidth(width);
  e->setFixedHeight(34);
  return e;
}

QPushButton* page_button(QWidget* parent, const char* name, const QString& text, Tone tone, int width,
                         std::function<void()> run) {
  QPushButton* b = forms::tone_button(text, parent, tone, 34, width);
  b->setObjectName(name);
  // The button is also the context object, so the connection ends with it; an empty `run` makes a
  // click do nothing.
  QObject::connect(b, &QPushButton::clicked, b, [run = std::move(run)] {
    if (run) run();
  });
  return b;
}

}  // namespace velso::client
