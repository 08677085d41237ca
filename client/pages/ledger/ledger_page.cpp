// The ledger page (see ledger_page.hpp).
#include "client/pages/ledger/ledger_page.hpp"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/pages/ledger/portal_kit.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

namespace portal {

// Runs the ledger page from the LedgerState of the main page, which holds the widgets and the
// entries of the last load. load_ledger reads the filters, fetches records and summary in a
// worker, and then paints header and table from the one result. Editing and deleting start from
// the selected row, look its entry up in the stored items, send the change and load again.
// _build_ledger_tab has to run first, because the other steps use the widget pointers it stores.
std::string ledger_type_of(const std::string& label) {
  if (label == "收入") return "income";
  if (label == "支出") return "expense";
  return "";
}

namespace {
// Reading an absent key with [] on a const json is undefined, so contains comes first. The empty
// object returned otherwise lets figure fall through to its 0.
json part_of(const json& summary, const char* key) {
  return summary.is_object() && summary.contains(key) && summary[key].is_object() ? summary[key] : json::object();
}
// Only an absent key gives 0; a null that is present is passed on, and money_text turns it into
// "".
json figure(const json& part, const char* key) { return part.contains(key) ? part[key] : json(0); }
}  // namespace

std::string balance_text(const json& summary) {
  std::string v = money_text(figure(part_of(summary, "total"), "balance"));
  // A balance of 1234.5 reads "资金结余 ¥1,234.50"; one that money_text cannot format reads as 0.00.
  return "资金结余 ¥" + (v.empty() ? std::string("0.00") : v);
}

bool balance_negative(const json& summary) {
  json b = figure(part_of(summary, "total"), "balance");
  // get<double> throws on a value that is not a number, so the type is tested first; such a
  // balance does not count as negative.
  return b.is_number() && b.get<double>() < 0;
}

std::string month_text(const json& summary, size_t entries) {
  json month = part_of(summary, "month");
  auto yuan = [&](const char* key) {
    std::string v = money_text(figure(month, key));
    return v.empty() ? std::string("0.00") : v;
  };
  return "本月收入 ¥" + yuan("income") + " · 支出 ¥" + yuan("expense") + " · " + std::to_string(entries) + " 笔";
}

}  // namespace portal

namespace {

constexpr const char* kNegative = "#8B3A3A";

std::string trimmed(const QString& s) { return text::strip(s.toStdString()); }

QLineEdit* filter_entry(QWidget* parent, const char* name, const QString& placeholder, int width) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setFont(_font(13));
  e->setPlaceholderText(placeholder);
  e->setFixedSize(width, 34);
  return e;
}

void paint_header(LedgerState& st, const json& summary, size_t entries) {
  st.balance_label->setText(q(portal::balance_text(summary)));
  // The colour is set on every paint, in both cases, so the label returns to the accent colour
  // once a reload brings the balance back to zero or above.
  const std::string colour = portal::balance_negative(summary) ? std::string(kNegative) : C.accent;
  st.balance_label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(colour)));
  st.month_label->setText(q(portal::month_text(summary, entries)));
}

void fill_table(LedgerState& st) {
  // Clearing deletes the old rows and the selection with them, so item pointers from before a load
  // must not be kept. The tree owns the new rows through their parent argument.
  st.tree_ledger->clear();
  for (const auto& e : st._ledger_items) {
    // The id goes into column 0's UserRole, where portal::selected_ids looks for it; 0 stands for
    // an entry without a whole-number id.
    auto id = e.is_object() && e.contains("id") && e["id"].is_number_integer() ? e["id"].get<long long>() : 0;
    // A missing or null running balance leaves its cell empty, so it can be told apart from a
    // balance of 0.00.
    const json balance = e.value("running_balance", json(nullptr));
    auto* item = new QTreeWidgetItem(
        st.tree_ledger,
        QStringList{portal::cell_text(e, "id"), portal::cell_text(e, "record_date"),
                    forms::text_of(e, "type") == "income" ? QStringLiteral("收入") : QStringLiteral("支出"),
                    portal::cell_text(e, "note"), q(portal::money_text(e.value("amount", json(nullptr)))),
                    balance.is_null() ? QString() : q(portal::money_text(balance))});
    item->setData(0, Qt::UserRole, qlonglong(id));
  }
}

// The entry of the first selected row from the last load, null when none is selected.
json selected_entry(MainPage& m) {
  auto& st = m.state<LedgerState>();
  auto ids = portal::selected_ids(st.tree_ledger);
  // With several rows selected, the topmost one counts.
  if (ids.empty()) return nullptr;
  for (const auto& e : st._ledger_items)
    if (e.is_object() && e.value("id", json(0)) == json(ids.front())) return e;
  // A row that matches no stored entry still yields an object with its id, so callers can tell it
  // from "nothing selected", which is null.
  return json{{"id", ids.front()}};
}

// The null is passed on after the hint has been shown, so callers just stop on it without a
// message of their own.
json pick_entry(MainPage& m) {
  json e = selected_entry(m);
  if (e.is_null()) m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择一笔账"));
  return e;
}

}  // namespace

// Reads widgets, so it belongs on the UI thread. "全部" becomes an empty type, and blank filters are
// sent as empty values rather than left out.
Params _ledger_params(MainPage& m) {
  auto& st = m.state<LedgerState>();
  return {{"month", trimmed(st.month->text())},
          {"type", portal::ledger_type_of(st.type->currentText().toStdString())},
          {"q", trimmed(st.search->text())}};
}

void _build_ledger_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<LedgerState>();
  style_treeview(page->window());
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 14, 16, 16);
  col->setSpacing(10);

  auto* head = new QHBoxLayout();
  // The dash stays until the first successful load paints a figure.
  st.balance_label = plain_label(QStringLiteral("资金结余 —"), page, _font(16, Weight::bold), C.accent);
  st.balance_label->setObjectName("ledger_balance");
  st.month_label = plain_label(QString(), page, _font(12), C.muted);
  st.month_label->setObjectName("ledger_month_label");
  head->addWidget(st.balance_label);
  head->addSpacing(16);
  head->addWidget(st.month_label);
  head->addStretch(1);
  col->addLayout(head);

  auto* bar = new QHBoxLayout();
  bar->setSpacing(8);
  st.month = filter_entry(page, "ledger_month", QStringLiteral("月份 YYYY-MM"), 110);
  // The filter starts on the current month, so the first load is already narrowed to it, for
  // example "2024-05".
  st.month->setText(m.services().now().date().toString(QStringLiteral("yyyy-MM")));
  st.type = forms::choice_box(page, {QStringLiteral("全部"), QStringLiteral("收入"), QStringLiteral("支出")}, 90, false);
  st.type->setObjectName("ledger_type");
  st.search = filter_entry(page, "ledger_q", QStringLiteral("摘要搜索"), 160);
  QPushButton* query = forms::tone_button(QStringLiteral("查询"), page, Tone::accent, 34, 70);
  query->setObjectName("ledger_query");
  // The page is also the connection's context object, so Qt drops the connection when the page is
  // destroyed and the captured pointer is not used after that.
  QObject::connect(query, &QPushButton::clicked, &m, [mp = &m] { load_ledger(*mp); });
  QObject::connect(st.search, &QLineEdit::returnPressed, &m, [mp = &m] { load_ledger(*mp); });
  for (QWidget* w : {static_cast<QWidget*>(st.month), static_cast<QWidget*>(st.type),
                     static_cast<QWidget*>(st.search), static_cast<QWidget*>(query)})
    bar->addWidget(w);
  bar->addStretch(1);
  if (m.can_write)
    portal::add_actions(m, page, bar,
                        {{"ledger_delete", "删除", Tone::danger, delete_ledger_selected},
                         {"ledger_edit", "编辑", Tone::soft, edit_ledger_selected},
                         {"ledger_expense", "记支出", Tone::danger, [](MainPage& p) { ledger_form(p, "expense"); }},
                         {"ledger_income", "记收入", Tone::ink, [](MainPage& p) { ledger_form(p, "income"); }}});
  col->addLayout(bar);

  // The stretching indexes count from 0: 3 is "摘要" and 5 is "流水结余". The columns must keep the
  // order of the cells in fill_table.
  st.tree_ledger = portal::table(
      page, "tree_ledger", {{"编号", 100}, {"日期", 100}, {"类型", 100}, {"摘要", 220}, {"金额", 100}, {"流水结余", 100}},
      16, {3, 5});
  QObject::connect(st.tree_ledger, &QTreeWidget::itemDoubleClicked, &m, [mp = &m](QTreeWidgetItem* item, int) {
    // edit_ledger_selected works from the selection, not from the clicked item. Without this step
    // a selection of several rows could open a different entry.
    portal::select_only(item);
    edit_ledger_selected(*mp);
  });
  col->addWidget(st.tree_ledger, 1);
}

void load_ledger(MainPage& m) {
  auto& st = m.state<LedgerState>();
  // The filters are read here, before the worker starts, and travel as a copy; the worker itself
  // touches no widget. It holds the Api as a plain pointer, so that object has to outlive the
  // load.
  Params params = _ledger_params(m);
  Api* http = &m.http();
  run_in_worker(
      &m,
      [http, params] {
        // Both requests use the same filters and come back as one value, so header and table are
        // painted from the same load or not at all.
        json records = http->get("/api/portal/ledger/records", params);
        json summary = http->get("/api/portal/ledger/summary", params);
        return json{{"records", std::move(records)}, {"summary", std::move(summary)}};
      },
      [mp = &m](Outcome<json> out) {
        auto& s = mp->state<LedgerState>();
        // Counted before the result is looked at, so a failed load also counts as finished.
        ++s.loads;
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
          return;
        }
        // Stored before painting, because the header shows the number of these items and
        // fill_table reads them from the state. After a failure the earlier items and rows stay.
        s._ledger_items = portal::items_of((*out.value)["records"]);
        paint_header(s, (*out.value)["summary"], s._ledger_items.size());
        fill_table(s);
      },
      &st.gate);
}

void ledger_form(MainPage& m, const std::string& type, const json& entry) {
  const bool editing = entry.is_object();
  // For an existing entry the stored type decides and the type argument is ignored. Anything other
  // than "income" opens as "支出".
  const std::string kind = editing ? forms::text_of(entry, "type") : type;
  const bool income = kind == "income";
  QString title = editing ? QStringLiteral("修改账目") : income ? QStringLiteral("记收入") : QStringLiteral("记支出");
  DialogShell sh = _dialog_shell(&m, title, QStringLiteral("460x360"));
  forms::caption(sh.box, QStringLiteral("类型"));
  QComboBox* type_box = forms::choice_box(sh.box, {QStringLiteral("收入"), QStringLiteral("支出")}, 400, false);
  type_box->setObjectName("ledger_form_type");
  type_box->setCurrentText(income ? QStringLiteral("收入") : QStringLiteral("支出"));
  forms::add_field_widget(sh.box, type_box);
  // Shared, because the entries are looked up again when Save is clicked, after this function has
  // returned.
  auto store = std::make_shared<EntryStore>();
  const QString keys[] = {QStringLiteral("record_date"), QStringLiteral("amount"), QStringLiteral("note")};
  const QString labels[] = {QStringLiteral("日期(YYYY-MM-DD)"), QStringLiteral("金额"), QStringLiteral("摘要")};
  for (int i = 0; i < 3; ++i) {
    _entry(sh.box, labels[i], *store, keys[i], 400);
    QLineEdit* e = (*store)[keys[i]];
    e->setObjectName("ledger_form_" + keys[i]);
    // An empty stored value is not written into its field. When editing, a blank date therefore
    // stays blank, while a new entry gets today's date below.
    std::string stored = editing ? forms::text_of(entry, keys[i].toStdString()) : "";
    if (!stored.empty()) e->setText(q(stored));
  }
  if (!editing)
    (*store)[keys[0]]->setText(m.services().now().date().toString(QStringLiteral("yyyy-MM-dd")));

  std::string path = "/api/portal/ledger/records";
  // Editing id 12 sends PUT to "/api/portal/ledger/records/12"; a new entry is sent by POST to the
  // path without an id.
  if (editing) path += "/" + forms::text_of(entry, "id");
  QPointer<QDialog> win = sh.window;
  // Path and editing are captured by value because entry is only a reference and may be gone by
  // the time of the click. The QPointer turns null if the dialog is destroyed.
  _primary_btn(sh.card, QStringLiteral("保存"), [mp = &m, win, store, type_box, path, editing] {
    auto text = [&](const char* key) { return (*store)[QString::fromLatin1(key)]->text(); };
    forms::NumberField amount = forms::number_field(text("amount").toStdString(), "金额", 0.0);
    // A refused amount returns before anything is sent, and the dialog stays open with what was
    // typed.
    if (!amount.ok()) {
      mp->services().show_error(win, QStringLiteral("失败"), q(amount.error));
      return;
    }
    // A blank date is sent as null, not as an empty string.
    std::string date = trimmed(text("record_date"));
    json body{{"type", type_box->currentText() == QStringLiteral("收入") ? "income" : "expense"},
              {"record_date", date.empty() ? json(nullptr) : json(date)},
              {"amount", amount.value},
              {"note", trimmed(text("note"))}};
    if (!portal::sent_ok(*mp, win, [&] {
          if (editing) mp->http().put(path, body);
          else mp->http().post(path, body);
        }))
      return;
    // Reached only when the call succeeded; after a failure the dialog stays open for another try.
    // The load then rereads the filters as they stand now.
    if (win) win->close();
    load_ledger(*mp);
    mp->services().show_info(mp, QStringLiteral("完成"), QStringLiteral("已保存账目"));
  })->setObjectName("ledger_form_save");
  forms::keep_with(sh.window, store);
}

void edit_ledger_selected(MainPage& m) {
  json e = pick_entry(m);
  // "expense" only fills the parameter here, since ledger_form takes the type from the entry.
  if (!e.is_null()) ledger_form(m, "expense", e);
}

void delete_ledger_selected(MainPage& m) {
  json e = pick_entry(m);
  if (e.is_null()) return;
  std::string note = forms::text_of(e, "note");
  std::string id = forms::text_of(e, "id");
  // The question names the entry by its note, or by its id when the note is empty.
  if (!m.services().ask_no_default(&m, QStringLiteral("确认"),
                                   QStringLiteral("删除「%1」？").arg(q(note.empty() ? id : note))))
    return;
  // A failed delete returns without a reload, so the row stays in the table.
  if (!portal::sent_ok(m, &m, [&] { m.http().delete_("/api/portal/ledger/records/" + id); })) return;
  load_ledger(m);
}

// Registers two steps under "ledger", building the widgets and loading them; a later assignment to
// the same key would replace them.
void install_ledger_page(MainPageOps& ops) {
  ops.pages["ledger"] = PageSpec{[](MainPage& m, QWidget* page) { _build_ledger_tab(m, page); },
                                 [](MainPage& m) { load_ledger(m); }, {}};
}

}  // namespace velso::client
