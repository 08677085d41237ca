// Building blocks of the office page shells (see shell_kit.hpp).
#include "client/shells/shell_kit.hpp"

#include <algorithm>

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

#include "client/ui/column_fit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"

namespace velso::client::shells {

// Makes the widgets and layouts that the page shells are assembled from, and carries a search from
// its inputs to a painted page. A builder starts with page_column, hangs a toolbar_row on it and
// fills both. Later search_params reads the entry and choice box back into a query, load_page runs
// the request on a worker, and the paint callback turns reply_items into rows with row_item.
// Widgets get the caller's parent, so Qt frees them with it; row items start without a tree and
// belong to the caller until they are added to one.
QVBoxLayout* page_column(QWidget* page) {
  style_treeview(page->window());
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 14, 16, 16);
  col->setSpacing(14);
  return col;
}

QHBoxLayout* toolbar_row(QVBoxLayout* column) {
  auto* bar = new QHBoxLayout();
  bar->setSpacing(8);
  // The bar is created without a parent; addLayout hands it to the column, which owns it from then
  // on.
  column->addLayout(bar);
  return bar;
}

QPushButton* tool_button(QWidget* parent, const QString& text, int width, Tone tone, std::function<void()> run,
                         int height, int radius) {
  auto* b = new QPushButton(text, parent);
  b->setFixedSize(width, height);
  b->setFont(_font(13));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(tone_button_style(tone, radius));
  // The button is also the connection's context, so the stored callback goes away with it. The
  // lambda drops the checked flag that clicked carries.
  QObject::connect(b, &QPushButton::clicked, b, [run = std::move(run)] { run(); });
  return b;
}

QLineEdit* search_entry(QWidget* parent, const char* name, int width, const QString& placeholder,
                        std::function<void()> on_enter) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setFixedSize(width, 36);
  e->setPlaceholderText(placeholder);
  e->setStyleSheet(QStringLiteral("QLineEdit { background: #FFFFFF; border: 1px solid %1; border-radius: 10px;"
                                  " padding: 0 8px; }")
                       .arg(css(C.line)));
  QObject::connect(e, &QLineEdit::returnPressed, e, [on_enter = std::move(on_enter)] { on_enter(); });
  return e;
}

QComboBox* choice_box(QWidget* parent, const char* name, const QStringList& items, int width, int height) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  c->addItems(items);
  c->setFixedSize(width, height);
  c->setStyleSheet(choice_box_style());
  return c;
}

QComboBox* code_choice_box(QWidget* parent, const char* name, const QString& all_choice,
                           const std::vector<std::pair<std::string, std::string>>& choices, int width) {
  QComboBox* c = choice_box(parent, name, {all_choice}, width);
  // The code goes into the item's user data. The "all" item gets none, so it can be told apart
  // only by its text.
  for (const auto& [word, code] : choices) c->addItem(q(word), q(code));
  return c;
}

void reload_on_choice(QComboBox* box, std::function<void()> reload) {
  // activated fires when the user picks an item, even the one already shown, but not when code
  // sets the choice. A caller can therefore preset a box without starting a load.
  QObject::connect(box, &QComboBox::activated, box, [reload = std::move(reload)](int) { reload(); });
}

QTreeWidget* table(QWidget* parent, const char* name, const std::vector<Column>& columns, bool flat) {
  auto* t = new QTreeWidget(parent);
  t->setObjectName(name);
  QStringList headings;
  for (const Column& c : columns) headings << QString::fromUtf8(c.heading);
  t->setColumnCount(int(headings.size()));
  t->setHeaderLabels(headings);
  t->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  t->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  use_treeview_style(t);
  // A tree (not a flat table) shows its expanders and indents its levels.
  t->setRootIsDecorated(!flat);
  if (!flat) t->setIndentation(20);
  // Decides who gets the spare width: the marked columns, or the last one if none is marked. With
  // three unmarked columns only i = 2 passes i + 1 == 3.
  const bool any_stretch = std::any_of(columns.begin(), columns.end(), [](const Column& c) { return c.stretch; });
  std::vector<ColumnFit> fits;
  for (size_t i = 0; i < columns.size(); ++i)
    fits.push_back({columns[i].width, any_stretch ? columns[i].stretch : i + 1 == columns.size(), 0});
  fit_columns_to_view(t, std::move(fits));
  return t;
}

QTreeWidgetItem* row_item(const QStringList& cells) { return new QTreeWidgetItem(cells); }

QTreeWidgetItem* row_item(const QStringList& cells, long long id) {
  auto* item = new QTreeWidgetItem(cells);
  // Stored as qlonglong in column 0, so a handler can get the record id back from a selected row
  // without parsing cell text.
  item->setData(0, Qt::UserRole, QVariant::fromValue<qlonglong>(id));
  return item;
}

QStringList qt_cells(const std::vector<std::string>& cells) {
  QStringList out;
  for (const auto& c : cells) out << QString::fromStdString(c);
  return out;
}

Params search_params(QLineEdit* q, QComboBox* action, const QString& all_choice) {
  Params params{{"q", text::strip(q->text().toStdString())}, {"page", "1"}, {"page_size", "100"}};
  // The comparison is on the shown text, so all_choice has to be the same string that the box was
  // built with; otherwise the "all" wording itself would be sent as a filter.
  if (action && action->currentText() != all_choice) {
    const QVariant code = action->currentData();
    // An item with data sends its code; an item from a plain choice_box has no data and sends its
    // text.
    params.emplace_back("action", (code.isValid() ? code.toString() : action->currentText()).toStdString());
  }
  return params;
}

void load_page(MainPage& m, LoadGate& gate, const std::string& route, const Params& params,
               std::function<void(MainPage&, const json&)> paint) {
  // The route and parameters are captured by copy because the request runs after this call has
  // returned.
  load_page(m, gate, [route, params](Api& api) { return api.get(route, params); }, std::move(paint));
}

void load_page(MainPage& m, LoadGate& gate, std::function<json(Api&)> fetch,
               std::function<void(MainPage&, const json&)> paint) {
  // The Api is looked up here, before the worker starts, so the worker's code touches only this
  // pointer and not the page. The Api has to outlive the request.
  Api* http = &m.http();
  run_in_worker(
      &m, [http, fetch = std::move(fetch)] { return fetch(*http); },
      [mp = &m, paint = std::move(paint)](Outcome<json> out) {
        // Returning before paint leaves the page's earlier content in place when a request fails.
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
          return;
        }
        paint(*mp, *out.value);
      },
      &gate);
}

json reply_items(const json& reply) {
  // The order of the tests matters: indexing a const json with a missing key is undefined, so
  // contains comes before reply["items"]. The result is a copy, independent of the reply.
  return reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"] : json::array();
}

}  // namespace velso::client::shells
