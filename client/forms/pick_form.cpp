// The pick-then-fill form: search the registry, choose a resident or a
// household, fill the register's fields and enter it in the register.
#include <map>
#include <memory>

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/core/tab_defs.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/record_forms.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client::forms {

namespace {

// Searches a registry list, lets the user choose one row, and posts that record together with
// typed register fields. A search fills the table and the rows map together: a table item carries
// just the record id, and confirming uses that id to fetch the full JSON from the map. The inputs
// vector keeps the fields in display order, and a caller-supplied function turns the row and the
// typed values into the request body. The resident and household entry points differ in their list
// route, row label and body function. Widgets belong to the dialog, and the state lives as long as
// its window.
struct PickState {
  std::map<std::string, json> rows;  // the last search, by record id
  std::vector<std::pair<std::string, QWidget*>> inputs;
  QPointer<QDialog> win;
  QLineEdit* search = nullptr;
  QTreeWidget* table = nullptr;
};

void run_search(MainPage& m, PickState& st, const std::string& route,
                const std::function<std::string(const json&)>& label_op) {
  search_into_table(m, st.win, st.search, st.table, st.rows, route, label_op);
}

// The order of the definition is kept, and it decides both the layout on screen and the order of
// the values given to the body function.
std::vector<std::pair<std::string, std::string>> extra_fields_of(const TabDef& def) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Field& f : def.extra_fields) out.emplace_back(std::string(f.key), std::string(f.label));
  return out;
}

QString pick_title(const TabDef& def) { return q(def.add_label) + QStringLiteral(" → ") + q(def.title); }

}  // namespace

// Fills rows and table from one request, so that an item's stored id can be looked up in rows. It
// uses no form state, and win serves as parent of the error box.
void search_into_table(MainPage& m, QWidget* win, QLineEdit* search, QTreeWidget* table,
                       std::map<std::string, json>& rows, const std::string& route,
                       const std::function<std::string(const json& row)>& label_op) {
  // Asks for the first page of 50 and fetches no further pages; a record beyond it has to be
  // reached with a narrower search text.
  Params p{{"q", text::strip(search->text().toStdString())}, {"page", "1"}, {"page_size", "50"}, {"online", "true"}};
  json reply;
  try {
    reply = m.http().get(route, p);
  } catch (const std::exception& e) {
    m.services().show_error(win, QStringLiteral("错误"), q(Api::_zh_err(e.what())));
    return;
  }
  // Cleared only after the request has succeeded, so a failed search leaves the earlier results
  // usable. Both are emptied together to keep items and records matched.
  rows.clear();
  table->clear();
  if (!reply.is_object() || !reply.contains("items") || !reply["items"].is_array()) return;
  for (const auto& row : reply["items"]) {
    std::string id = text_of(row, "id");
    // Without an id the row could not be found again on confirming, so it is not offered.
    if (id.empty()) continue;
    rows[id] = row;
    auto* item = new QTreeWidgetItem(table, QStringList{q(label_op(row))});
    item->setData(0, Qt::UserRole, q(id));
  }
}

// Here kind is both the last part of the POST route and the name of the list to reload. The
// callbacks are copied into the handlers, because they run after this function has returned.
void pick_and_fill(MainPage& m, const QString& title, const std::string& list_route,
                   std::function<std::string(const json& row)> label_op, const std::string& kind,
                   const std::vector<std::pair<std::string, std::string>>& extra_fields, BodyOp body_op) {
  auto st = std::make_shared<PickState>();
  // The search and its table beside the register's fields, at most five
  // fields a column, and the action in the footer: the whole form in sight
  // at 1280 x 780 without scrolling.
  constexpr size_t kPerColumn = 5;
  // Rounds up: 7 fields give (7 + 4) / 5 = 2 columns, and no fields give 0.
  const size_t n_columns = (extra_fields.size() + kPerColumn - 1) / kPerColumn;
  // Spreads the fields evenly instead of filling the first column to five: 7 fields in 2 columns
  // give (7 + 1) / 2 = 4, so 4 and 3. The fallback of 1 avoids dividing by zero when there are no
  // fields.
  const size_t per_column = n_columns ? (extra_fields.size() + n_columns - 1) / n_columns : 1;
  // Asked about as wide as its content, so that it opens centred.
  DialogShell sh = _dialog_shell(&m, title, QStringLiteral("%1x520").arg(510 + 310 * n_columns));
  st->win = sh.window;
  QWidget* box = sh.box;
  QLabel* hint = plain_label(QStringLiteral("请先选择户籍对象，再填写专项信息"), box, _font(12), C.muted);
  hint->setContentsMargins(10, 8, 10, 0);
  column(box)->addWidget(hint);
  // Column 0 holds the search and table; the field columns start at index 1.
  const std::vector<QWidget*> columns = field_columns(box, 1 + int(n_columns));
  QWidget* pick = columns[0];

  st->search = new QLineEdit(pick);
  st->search->setObjectName("pick_search");
  st->search->setFixedSize(330, 34);
  st->search->setPlaceholderText(QStringLiteral("搜索后点查询"));
  QPushButton* query = tone_button(QStringLiteral("查询户籍"), pick, Tone::soft, 34, 100);
  query->setObjectName("pick_query");
  auto* search_row = new QHBoxLayout();
  search_row->setContentsMargins(10, 4, 10, 0);
  search_row->setSpacing(10);
  search_row->addWidget(st->search);
  search_row->addWidget(query);
  search_row->addStretch(1);
  column(pick)->addLayout(search_row);

  st->table = new QTreeWidget(pick);
  st->table->setObjectName("pick_table");
  st->table->setColumnCount(1);
  st->table->setHeaderLabels({QStringLiteral("可选对象")});
  st->table->setFixedSize(440, 36 * 7 + 44);
  style_treeview(sh.window);
  use_treeview_style(st->table);
  add_field_widget(pick, st->table);

  MainPage* mp = &m;
  std::weak_ptr<PickState> weak = st;
  // Shared by the button, Enter in the search box and, through the same run_search, the first
  // listing. The weak pointer makes a late signal do nothing.
  auto search = [mp, weak, list_route, label_op] {
    if (auto s = weak.lock()) run_search(*mp, *s, list_route, label_op);
  };
  QObject::connect(query, &QPushButton::clicked, query, search);
  own_enter(st->search);  // Enter searches; it does not confirm the dialog
  QObject::connect(st->search, &QLineEdit::returnPressed, st->search, search);

  constexpr int kEntryWidth = 280;
  QLineEdit* last_entry = nullptr;
  std::map<std::string, QLineEdit*> dates;
  for (size_t i = 0; i < extra_fields.size(); ++i) {
    const auto& [key, label] = extra_fields[i];
    // With 4 fields a column, fields 0 to 3 go to columns[1] and field 4 to columns[2]. Rounding
    // per_column up keeps the index within the columns created.
    QWidget* fields = columns[1 + i / per_column];
    if (key == "service_status") {
      caption(fields, q(label));
      QComboBox* c = choice_box(fields, {QStringLiteral("退役军人"), QStringLiteral("现役军人")}, kEntryWidth);
      c->setObjectName(QStringLiteral("extra_") + q(key));
      add_field_widget(fields, c);
      st->inputs.emplace_back(key, c);
    } else {
      // _entry stores its line edit in an EntryStore, so a temporary one is used to get the
      // pointer out. The widget itself stays in the dialog.
      EntryStore one;
      _entry(fields, q(label), one, q(key), kEntryWidth);
      QLineEdit* e = one.begin()->second;
      e->setObjectName(QStringLiteral("extra_") + q(key));
      st->inputs.emplace_back(key, e);
      last_entry = e;
      // Holds every text field, not just dates; the pairs needed are picked by key after the loop.
      dates[key] = e;
    }
  }
  // A register without these fields gets null pointers from operator[], so date_not_before has to
  // accept null for either argument.
  date_not_before(dates["discharge_date"], dates["enlist_date"]);
  date_not_before(dates["term_end"], dates["term_start"]);

  QPushButton* confirm = _primary_btn(sh.card, QStringLiteral("确认加入专项"), [mp, weak, kind, body_op] {
    auto s = weak.lock();
    if (!s || !s->win) return;
    UiServices& ui = mp->services();
    QTreeWidgetItem* chosen = s->table->currentItem();
    // A tree can have a current item that is not selected, so both are checked before a record is
    // taken as chosen.
    if (!chosen || !chosen->isSelected()) {
      ui.show_warning(s->win, QStringLiteral("提示"), QStringLiteral("请先选择一条户籍记录"));
      return;
    }
    // The item carries the id alone; the body needs the whole record from the last successful
    // search.
    auto row = s->rows.find(chosen->data(0, Qt::UserRole).toString().toStdString());
    if (row == s->rows.end()) {
      ui.show_warning(s->win, QStringLiteral("提示"), QStringLiteral("未找到所选对象"));
      return;
    }
    ExtraValues extras;
    for (const auto& [key, w] : s->inputs) {
      // Texts are passed on as typed, and trimming or checking them is left to body_op. A new kind
      // of input widget needs its own branch here, or its value is silently dropped.
      if (auto* e = qobject_cast<QLineEdit*>(w)) extras.emplace_back(key, e->text().toStdString());
      else if (auto* c = qobject_cast<QComboBox*>(w)) extras.emplace_back(key, c->currentText().toStdString());
    }
    BodyResult built = body_op(row->second, extras);
    // Both this failure and a failed post return before close, so the choice and the typed fields
    // stay for another try.
    if (!built.ok()) {
      ui.show_error(s->win, QStringLiteral("失败"), q(built.error));
      return;
    }
    try {
      mp->http().post("/api/" + kind, built.body);
    } catch (const std::exception& e) {
      ui.show_error(s->win, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
      return;
    }
    s->win->close();
    // Party members refresh through their own loader; other registers reload the list named by
    // kind. The residents and households lists are reloaded in either case.
    if (kind == "party_members") mp->load_party_all();
    else mp->load(kind);
    mp->load("residents");
    mp->load("households");
  });
  confirm->setObjectName("save_btn");
  // This is the last text field, not necessarily the last input, as a choice box does not set it.
  // It is null when the register has no text fields.
  if (last_entry) submit_on_enter(last_entry, confirm);
  keep_with(sh.window, st);
  // Lists the first records before anything is typed. It must come after the search box, table and
  // window are set, since the search reads them.
  run_search(m, *st, list_route, label_op);
}

// kind and force_extra are captured by value because the body is built when the user confirms,
// long after this call has returned.
void pick_resident_special(MainPage& m, const TabDef& def, const json& force_extra) {
  std::string kind(def.kind);
  pick_and_fill(
      m, pick_title(def), "/api/residents", [](const json& row) { return pick_row_label(row, false); }, kind,
      extra_fields_of(def), [kind, force_extra](const json& row, const ExtraValues& extras) {
        return pick_resident_body(row, extras, kind, force_extra);
      });
}

// Takes no forced values, unlike the resident variant, and its body does not depend on kind; that
// only selects the route and the list to reload.
void pick_household_special(MainPage& m, const TabDef& def) {
  pick_and_fill(
      m, pick_title(def), "/api/households", [](const json& row) { return pick_row_label(row, true); },
      std::string(def.kind), extra_fields_of(def),
      [](const json& row, const ExtraValues& extras) { return pick_household_body(row, extras); });
}

}  // namespace velso::client::forms
