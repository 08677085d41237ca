// The reimbursement page (see reimburse_page.hpp).
#include "client/pages/reimburse/reimburse_page.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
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
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/segmented_switch.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

namespace portal {

// Runs the reimbursement page, where records move through a chain of statuses and the table shows
// one status at a time. The status in ReimburseState picks the records: the cells, the switch and
// the bundling step change it, and load_reimburse then fetches records, totals and expense items
// together. Record actions take the selected ids from the table, send a request and reload, so the
// rows come from the server and are not patched in place. The tab must be built before a load,
// which reads the search box and fills the table.
std::string reimburse_status_of(const std::string& label) {
  for (const auto& s : _reimburse_status_map)
    if (label == s.label) return s.code;
  return "pending";
}

// The reverse lookup, by code. The empty result marks an unknown code, which _reimburse_goto
// replaces with the first status.
std::string reimburse_label_of(const std::string& status) {
  for (const auto& s : _reimburse_status_map)
    if (status == s.code) return s.label;
  return "";
}

// Figures that are not an object count as no records and a zero amount. A count of 3 with an
// amount whose money text is 12.50 gives "3 笔 · ¥12.50".
std::string kpi_text(const json& figures) {
  long long n = 0;
  json amount = 0;
  if (figures.is_object()) {
    if (figures.contains("count") && figures["count"].is_number()) n = figures["count"].get<long long>();
    if (figures.contains("amount")) amount = figures["amount"];
  }
  // The money text can be empty; the cell then shows 0.00 instead of a bare ¥.
  std::string yuan = money_text(amount);
  return std::to_string(n) + " 笔 · ¥" + (yuan.empty() ? std::string("0.00") : yuan);
}

}  // namespace portal

namespace {

std::string strip_text(const QString& s) { return text::strip(s.toStdString()); }

QStringList category_choices(const ReimburseState& st) {
  QStringList out;
  for (const auto& n : st._reimburse_cat_names) out << q(n);
  return out;
}

// Names keep the order of the reply. Items without a name are dropped, so the choice boxes get no
// blank entry from here.
std::vector<std::string> category_names(const json& reply) {
  std::vector<std::string> names;
  for (const auto& c : portal::items_of(reply)) {
    std::string n = forms::text_of(c, "name");
    if (!n.empty()) names.push_back(n);
  }
  return names;
}

// Rebuilds the table from the cached items, so it has to run after they change. The order of the
// texts must match the headings set in _build_reimburse_tab.
void fill_records(ReimburseState& st) {
  st.tree_reimburse->clear();
  for (const auto& r : st._reimburse_items) {
    // Only an integer id is taken; with any other value the row carries 0.
    long long id = r.is_object() && r.contains("id") && r["id"].is_number_integer() ? r["id"].get<long long>() : 0;
    const json bundle = r.value("is_bundle", json(0));
    // The flag may arrive as a boolean or a number: true, 1 and 1.0 mark a bundle, while 0, null
    // and text do not.
    bool is_bundle = bundle.is_boolean() ? bundle.get<bool>() : bundle.is_number() && bundle.get<double>() != 0;
    auto* item = new QTreeWidgetItem(
        st.tree_reimburse,
        QStringList{portal::cell_text(r, "id"), portal::cell_text(r, "occur_date"), portal::cell_text(r, "category"),
                    portal::cell_text(r, "summary"), q(portal::money_text(r.value("amount", json(nullptr)))),
                    portal::cell_text(r, "op_date"), is_bundle ? QStringLiteral("汇总") : QString()});
    item->setData(0, Qt::UserRole, qlonglong(id));
  }
}

// The record of the first selected row in display order, null (after the hint) when none.
json first_selected(MainPage& m) {
  auto& st = m.state<ReimburseState>();
  // The table allows several selected rows, yet the single-record actions work on the first id and
  // leave the others alone.
  auto ids = portal::selected_ids(st.tree_reimburse);
  if (ids.empty()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择记录"));
    return nullptr;
  }
  for (const auto& r : st._reimburse_items)
    if (r.is_object() && r.value("id", json(0)) == json(ids.front())) return r;
  // A row with no matching cached item still yields an object holding its id. That is enough for
  // record_path, and callers do not mistake it for an empty selection.
  return json{{"id", ids.front()}};
}

std::string record_path(const json& record) { return "/api/portal/reimburse/records/" + forms::text_of(record, "id"); }

// A step route on the first selected record; done shows the reply's label.
void step_selected(MainPage& m, const char* action, const char* done_format) {
  // The action becomes the last part of the path: record 12 with "advance" posts to
  // /api/portal/reimburse/records/12/advance. Null here means the hint has already been shown, so
  // the function just returns.
  json rec = first_selected(m);
  if (rec.is_null()) return;
  json reply;
  // The callback fills `reply`, so it is read only after sent_ok has returned true.
  if (!portal::sent_ok(m, &m, [&] { reply = m.http().post(record_path(rec) + "/" + action, json::object()); })) return;
  m.services().show_info(&m, QStringLiteral("完成"), QString::fromUtf8(done_format).arg(q(forms::text_of(reply, "label"))));
  load_reimburse(m);
}

QComboBox* category_field(QWidget* box, const QStringList& names, const char* name, int width) {
  forms::caption(box, QStringLiteral("费用项"));
  QComboBox* c = forms::choice_box(box, names, width, true);
  c->setObjectName(name);
  // lineEdit() exists only on an editable combo box, which the `true` passed to choice_box asks
  // for.
  if (names.isEmpty()) c->lineEdit()->setPlaceholderText(QStringLiteral("填写费用项名称；常用的可在「费用项」里添加"));
  forms::add_field_widget(box, c);
  return c;
}

}  // namespace

// The table stretches to the page's height (16 rows at 1280 x 780); it asks
// for fewer, so that the page with its two rows of buttons fits the window.
constexpr int kMinTableRows = 10;

// Creates the widgets and keeps in ReimburseState the ones later code needs: the value labels, the
// switch, the search box and the table. Nothing is fetched here; install_reimburse_page registers
// the loader separately.
void _build_reimburse_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ReimburseState>();
  style_treeview(page->window());
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 14, 16, 16);
  col->setSpacing(10);

  auto* cells = new QHBoxLayout();
  cells->setSpacing(10);
  for (const auto& s : _reimburse_status_map) {
    // A click on a cell goes through _reimburse_goto, so the switch below moves to that status as
    // well.
    auto* cell = new ClickFrame(page, [mp = &m, code = std::string(s.code)] { _reimburse_goto(*mp, code); });
    cell->setObjectName(QStringLiteral("reimburse_cell_") + q(s.code));
    style_panel(cell, C.stat, 10, C.line);
    auto* inner = new QVBoxLayout(cell);
    inner->setContentsMargins(14, 10, 14, 10);
    inner->addWidget(plain_label(q(s.label), cell, _font(11), C.muted));
    QLabel* value = plain_label(QStringLiteral("0 笔"), cell, _font(14, Weight::bold), C.accent);
    value->setObjectName(QStringLiteral("reimburse_kpi_") + q(s.code));
    inner->addWidget(value);
    // Keyed by status code, because load_reimburse looks up the figures of the summary by the same
    // key.
    st._reimburse_kpi[s.code] = value;
    cells->addWidget(cell, 1);
  }
  col->addLayout(cells);

  auto* bar = new QHBoxLayout();
  bar->setSpacing(8);
  QStringList labels;
  // The labels come from the same map as the codes, so reimburse_status_of can turn a chosen label
  // back into its status.
  for (const auto& s : _reimburse_status_map) labels << q(s.label);
  st.seg = new SegmentedSwitch(labels, page);
  st.seg->setObjectName("reimburse_seg");
  st.seg->setFixedHeight(38);
  QObject::connect(st.seg, &SegmentedSwitch::chosen, &m,
                   [mp = &m](const QString& label) { _reimburse_seg_changed(*mp, label.toStdString()); });
  bar->addWidget(st.seg);
  st.search = new QLineEdit(page);
  st.search->setObjectName("reimburse_q");
  st.search->setFont(_font(13));
  st.search->setPlaceholderText(QStringLiteral("事由/费用项"));
  st.search->setFixedSize(140, 34);
  QObject::connect(st.search, &QLineEdit::returnPressed, &m, [mp = &m] { load_reimburse(*mp); });
  bar->addWidget(st.search);
  QPushButton* query = forms::tone_button(QStringLiteral("查询"), page, Tone::accent, 34, 70);
  query->setObjectName("reimburse_query");
  QObject::connect(query, &QPushButton::clicked, &m, [mp = &m] { load_reimburse(*mp); });
  bar->addWidget(query);
  bar->addStretch(1);
  col->addLayout(bar);
  // The record actions get a row of their own, at its right end: beside the
  // switch they would squeeze it.
  if (m.can_write) {
    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    actions->addStretch(1);
    // The add entry is a lambda because a function pointer cannot carry the default argument of
    // reimburse_form, and that null record is what makes the form start a new entry.
    portal::add_actions(m, page, actions,
                        {{"reimburse_delete", "删除", Tone::danger, delete_reimburse_selected},
                         {"reimburse_edit", "编辑", Tone::soft, edit_reimburse_selected},
                         {"reimburse_retreat", "退回", Tone::soft, reimburse_retreat_selected},
                         {"reimburse_advance", "下一步", Tone::soft, reimburse_advance_selected},
                         {"reimburse_bundle", "组合开票", Tone::accent, reimburse_bundle_selected},
                         {"reimburse_categories", "费用项", Tone::soft, reimburse_categories_dialog},
                         {"reimburse_add", "登待报账", Tone::ink, [](MainPage& p) { reimburse_form(p); }}});
    col->addLayout(actions);
  }
  col->addWidget(plain_label(QStringLiteral("待报账可多选后「组合开票」；流程：开票 → 统计 → 报账 → 支付"), page,
                             _font(11), C.muted));

  st.tree_reimburse = portal::table(page, "tree_reimburse",
                                    {{"编号", 90}, {"发生日期", 90}, {"费用项", 90}, {"事由", 180}, {"金额", 90},
                                     {"操作日", 90}, {"标记", 90}},
                                    kMinTableRows, {2, 3, 6});
  // Bundling needs several rows at once, so this table allows more than one selected row.
  st.tree_reimburse->setSelectionMode(QAbstractItemView::ExtendedSelection);
  QObject::connect(st.tree_reimburse, &QTreeWidget::itemDoubleClicked, &m,
                   [mp = &m](QTreeWidgetItem* item, int) {
                     // With several rows selected, editing would open the first of them, not
                     // necessarily the one clicked. Narrowing the selection to the clicked row
                     // makes both the same.
                     portal::select_only(item);
                     edit_reimburse_selected(*mp);
                   });
  col->addWidget(st.tree_reimburse, 1);
}

// The filter is read on the UI thread and copied into the worker, which makes the requests and
// touches no widget. The second callback stores the results and updates the page.
void load_reimburse(MainPage& m) {
  auto& st = m.state<ReimburseState>();
  Params params{{"status", st._reimburse_status}, {"q", strip_text(st.search->text())}};
  Api* http = &m.http();
  run_in_worker(
      &m,
      [http, params] {
        // The three requests run one after another. A throw from any of them leaves the function
        // without a result, so the page never receives a partial set.
        json records = http->get("/api/portal/reimburse/records", params);
        json summary = http->get("/api/portal/reimburse/summary");
        json categories = http->get("/api/portal/reimburse/categories");
        return json{{"records", std::move(records)}, {"summary", std::move(summary)}, {"categories", std::move(categories)}};
      },
      [mp = &m](Outcome<json> out) {
        auto& s = mp->state<ReimburseState>();
        // Counted before the outcome is checked, so a failed load also ends a wait on this
        // counter.
        ++s.loads;
        // On failure the old rows, names and totals stay, since they are replaced only further
        // down.
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
          return;
        }
        json& got = *out.value;
        s._reimburse_items = portal::items_of(got["records"]);
        s._reimburse_cat_names = category_names(got["categories"]);
        // The figures sit one level down, under "summary" inside the summary reply. Any other
        // shape gives an empty object.
        const json figures = got["summary"].is_object() && got["summary"].contains("summary") ? got["summary"]["summary"]
                                                                                            : json::object();
        // Every cell is written on each load. A status without figures gets null, which kpi_text
        // counts as zero, so no cell keeps an old total.
        for (auto& [code, label] : s._reimburse_kpi)
          label->setText(q(portal::kpi_text(figures.is_object() && figures.contains(code) ? figures[code] : json())));
        fill_records(s);
      },
      &st.gate);
}

// Goes from code to label and back to code, so an unknown status ends as the first entry,
// "pending", in the switch and the filter alike.
void _reimburse_goto(MainPage& m, const std::string& status) {
  auto& st = m.state<ReimburseState>();
  std::string label = portal::reimburse_label_of(status);
  if (label.empty()) label = _reimburse_status_map[0].label;
  st._reimburse_status = portal::reimburse_status_of(label);
  if (st.seg) st.seg->set_value(q(label));
  load_reimburse(m);
}

void _reimburse_seg_changed(MainPage& m, const std::string& label) {
  m.state<ReimburseState>()._reimburse_status = portal::reimburse_status_of(label);
  load_reimburse(m);
}

// One form serves both cases: an object in `record` means an edit, sent as PUT to that record's
// path, and anything else means a new record, sent as POST.
void reimburse_form(MainPage& m, const json& record) {
  auto& st = m.state<ReimburseState>();
  const bool editing = record.is_object();
  DialogShell sh = _dialog_shell(&m, editing ? QStringLiteral("修改报账") : QStringLiteral("登待报账"),
                                 QStringLiteral("500x420"));
  // Shared because the save handler reads the fields after this function has returned.
  auto store = std::make_shared<EntryStore>();
  // Creates a field, then takes it back out of the store to name it and, when editing, fill it.
  // The key is also the field's name in the record's JSON.
  auto entry = [&](const QString& label, const QString& key) {
    _entry(sh.box, label, *store, key, 440);
    QLineEdit* e = (*store)[key];
    e->setObjectName("reimburse_form_" + key);
    std::string stored = editing ? forms::text_of(record, key.toStdString()) : "";
    if (!stored.empty()) e->setText(q(stored));
    return e;
  };
  QLineEdit* date = entry(QStringLiteral("发生日期(YYYY-MM-DD)"), QStringLiteral("occur_date"));
  // A new record starts with today's date from the services clock, in the layout the label asks
  // for.
  if (!editing) date->setText(m.services().now().date().toString(QStringLiteral("yyyy-MM-dd")));
  QComboBox* category = category_field(sh.box, category_choices(st), "reimburse_form_category", 440);
  std::string own = editing ? forms::text_of(record, "category") : "";
  // The record's category may no longer be on the list; an editable box can show it all the same.
  if (!own.empty()) category->setCurrentText(q(own));
  QLineEdit* amount = entry(QStringLiteral("金额"), QStringLiteral("amount"));
  entry(QStringLiteral("事由(选填)"), QStringLiteral("summary"));
  entry(QStringLiteral("备注(选填)"), QStringLiteral("note"));
  // Once a record is past pending, its date, category and amount are locked while summary and note
  // stay open. The locked values are still read and sent on save, because the body is built from
  // all five fields. A record without a status is locked too.
  if (editing && forms::text_of(record, "status") != "pending")
    for (QWidget* w : {static_cast<QWidget*>(date), static_cast<QWidget*>(category), static_cast<QWidget*>(amount)})
      w->setEnabled(false);

  // Fixed when the form opens, so a later change of selection cannot send the save to another
  // record.
  std::string path = editing ? record_path(record) : "/api/portal/reimburse/records";
  // A QPointer turns null when the dialog is destroyed, which lets the handler test it after the
  // request.
  QPointer<QDialog> win = sh.window;
  _primary_btn(sh.card, QStringLiteral("保存"), [mp = &m, win, store, category, path, editing] {
    auto text = [&](const char* key) { return (*store)[QString::fromLatin1(key)]->text(); };
    // The amount is checked before anything is sent; an error leaves the form open with its input.
    forms::NumberField value = forms::number_field(text("amount").toStdString(), "金额", 0.0);
    if (!value.ok()) {
      mp->services().show_error(win, QStringLiteral("失败"), q(value.error));
      return;
    }
    std::string occur = strip_text(text("occur_date"));
    // A blank date goes out as null, not as an empty string.
    json body{{"occur_date", occur.empty() ? json(nullptr) : json(occur)},
              {"category", strip_text(category->currentText())},
              {"amount", value.value},
              {"summary", strip_text(text("summary"))},
              {"note", strip_text(text("note"))}};
    if (!portal::sent_ok(*mp, win, [&] {
          if (editing) mp->http().put(path, body);
          else mp->http().post(path, body);
        }))
      return;
    // Made from the values sent, with two decimals, so 12.5 reads 12.50. Both texts go in through
    // one arg call, so a %2 typed as part of the category is not itself replaced.
    const QString done = (editing ? QStringLiteral("已保存修改：%1 %2 元") : QStringLiteral("已登记到「待报账」：%1 %2 元"))
                             .arg(q(forms::text_of(body, "category")), QString::number(value.value, 'f', 2));
    if (win) win->close();
    load_reimburse(*mp);
    mp->services().show_info(mp, QStringLiteral("完成"), done);
  })->setObjectName("reimburse_form_save");
  forms::keep_with(sh.window, store);
}

void edit_reimburse_selected(MainPage& m) {
  json rec = first_selected(m);
  if (!rec.is_null()) reimburse_form(m, rec);
}

void delete_reimburse_selected(MainPage& m) {
  json rec = first_selected(m);
  if (rec.is_null()) return;
  if (!m.services().ask_no_default(&m, QStringLiteral("确认"), QStringLiteral("仅待报账可删除，确认删除？"))) return;
  // The table is reloaded only after a successful delete; a declined or failed one leaves it as it
  // was.
  if (!portal::sent_ok(m, &m, [&] { m.http().delete_(record_path(rec)); })) return;
  load_reimburse(m);
}

void reimburse_advance_selected(MainPage& m) { step_selected(m, "advance", "已进入「%1」"); }

void reimburse_retreat_selected(MainPage& m) {
  auto& st = m.state<ReimburseState>();
  // Checked before the question, so that no one confirms a step back with nothing selected.
  // step_selected then reads the selection again.
  if (portal::selected_ids(st.tree_reimburse).empty()) {
    first_selected(m);  // the hint
    return;
  }
  if (!m.services().ask_yes_no(&m, QStringLiteral("确认"), QStringLiteral("确认退回上一步？"))) return;
  step_selected(m, "retreat", "已退回「%1」");
}

void reimburse_bundle_selected(MainPage& m) {
  auto& st = m.state<ReimburseState>();
  // The handler below captures a copy of these ids, so the bundle covers the rows selected when
  // the dialog was opened.
  std::vector<long long> ids = portal::selected_ids(st.tree_reimburse);
  if (ids.size() < 2) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请至少勾选两条待报账再组合开票"));
    return;
  }
  // The test uses the page's filter and not each record's own status, since the table lists one
  // status at a time.
  if (st._reimburse_status != "pending") {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请在「待报账」页签多选后组合"));
    return;
  }
  DialogShell sh = _dialog_shell(&m, QStringLiteral("组合开票"), QStringLiteral("420x220"));
  QLabel* line = plain_label(QStringLiteral("已选 %1 条，填写汇总费用项").arg(ids.size()), sh.box, _font(13), C.ink2);
  forms::add_field_widget(sh.box, line);
  QComboBox* category = category_field(sh.box, category_choices(st), "reimburse_bundle_category", 360);
  QPointer<QDialog> win = sh.window;
  _primary_btn(sh.card, QStringLiteral("确认组合"), [mp = &m, win, category, ids] {
    json body{{"ids", ids}, {"bundle_category", strip_text(category->currentText())}};
    if (!portal::sent_ok(*mp, win, [&] { mp->http().post("/api/portal/reimburse/bundle", body); })) return;
    if (win) win->close();
    // Moves the page to the status the records have now reached; _reimburse_goto also does the
    // reload, so no separate one is needed.
    _reimburse_goto(*mp, "invoiced");
    mp->services().show_info(mp, QStringLiteral("完成"), QStringLiteral("已组合开票，进入已开票"));
  })->setObjectName("reimburse_bundle_confirm");
}

namespace {

// Gathers the dialog's widgets so that both button handlers and refill_categories can reach them.
// The window is guarded because it serves as parent for messages shown after a request.
struct CategoryDialog {
  QPointer<QDialog> win;
  QTreeWidget* table = nullptr;
  QLineEdit* name = nullptr;
  QCheckBox* needs_project = nullptr;
};

// Fetches directly, so the caller waits for the reply. It also renews the names cached in
// ReimburseState, so a form opened next offers the new list without a page reload.
void refill_categories(MainPage& m, CategoryDialog& d) {
  json reply;
  try {
    reply = m.http().get("/api/portal/reimburse/categories");
  } catch (const std::exception& e) {
    // The rows and the cached names stay as they were, because both are replaced only after a good
    // reply.
    m.services().show_error(d.win, QStringLiteral("错误"), portal::failure_text(e));
    return;
  }
  m.state<ReimburseState>()._reimburse_cat_names = category_names(reply);
  d.table->clear();
  for (const auto& c : portal::items_of(reply)) {
    const json flag = c.value("require_project", json(0));
    // Read like the bundle flag: true or a nonzero number means yes, anything else no.
    bool needs = flag.is_boolean() ? flag.get<bool>() : flag.is_number() && flag.get<double>() != 0;
    auto* item = new QTreeWidgetItem(
        d.table, QStringList{portal::cell_text(c, "id"), portal::cell_text(c, "name"), needs ? "是" : "否"});
    // An id that is missing or not an integer is stored as 0.
    item->setData(0, Qt::UserRole, qlonglong(c.value("id", json(0)).is_number_integer() ? c["id"].get<long long>() : 0));
  }
}

}  // namespace

void reimburse_categories_dialog(MainPage& m) {
  DialogShell sh = _dialog_shell(&m, QStringLiteral("费用项设置"), QStringLiteral("520x480"));
  // The data must outlive this function for the handlers' sake, so it is shared and handed to
  // keep_with below together with the window.
  auto d = std::make_shared<CategoryDialog>();
  d->win = sh.window;
  d->table = portal::table(sh.box, "reimburse_cat_table", {{"编号", 60}, {"名称", 220}, {"需关联项目", 90}}, 8);
  set_empty_text(d->table, QStringLiteral("还没有费用项：在下方填写名称，再点「添加」"));
  forms::column(sh.box)->addWidget(d->table);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(10, 8, 10, 0);
  row->setSpacing(8);
  d->name = new QLineEdit(sh.box);
  d->name->setObjectName("reimburse_cat_name");
  d->name->setFont(_font(13));
  d->name->setPlaceholderText(QStringLiteral("新费用项名称"));
  d->name->setFixedSize(200, 34);
  d->needs_project = new QCheckBox(QStringLiteral("需关联项目"), sh.box);
  d->needs_project->setObjectName("reimburse_cat_project");
  QPushButton* add = forms::tone_button(QStringLiteral("添加"), sh.box, Tone::accent, 34, 70);
  add->setObjectName("reimburse_cat_add");
  QPushButton* remove = forms::tone_button(QStringLiteral("删除选中"), sh.box, Tone::danger, 34, 90);
  remove->setObjectName("reimburse_cat_delete");
  for (QWidget* w : {static_cast<QWidget*>(d->name), static_cast<QWidget*>(d->needs_project),
                     static_cast<QWidget*>(add), static_cast<QWidget*>(remove)})
    row->addWidget(w);
  row->addStretch(1);
  forms::column(sh.box)->addLayout(row);

  // The window is the context object, so the connection ends with it, and a plain pointer to the
  // data is enough.
  QObject::connect(add, &QPushButton::clicked, sh.window, [mp = &m, dp = d.get()] {
    json body{{"name", strip_text(dp->name->text())}, {"require_project", dp->needs_project->isChecked()}};
    if (!portal::sent_ok(*mp, dp->win, [&] { mp->http().post("/api/portal/reimburse/categories", body); })) return;
    // The inputs are cleared only after the request went through, so a failed add can be sent
    // again as typed.
    dp->name->clear();
    dp->needs_project->setChecked(false);
    refill_categories(*mp, *dp);
  });
  QObject::connect(remove, &QPushButton::clicked, sh.window, [mp = &m, dp = d.get()] {
    auto ids = portal::selected_ids(dp->table);
    // Without a selection the click does nothing and shows no hint. With one, only the first id is
    // deleted.
    if (ids.empty()) return;
    if (!mp->services().ask_no_default(dp->win, QStringLiteral("确认"), QStringLiteral("删除该费用项？"))) return;
    std::string path = "/api/portal/reimburse/categories/" + std::to_string(ids.front());
    if (!portal::sent_ok(*mp, dp->win, [&] { mp->http().delete_(path); })) return;
    refill_categories(*mp, *dp);
  });
  forms::keep_with(sh.window, d);
  // The first fill comes last, when the table and the window it reports errors on are in place.
  refill_categories(m, *d);
}

void install_reimburse_page(MainPageOps& ops) {
  ops.pages["reimburse"] = PageSpec{[](MainPage& m, QWidget* page) { _build_reimburse_tab(m, page); },
                                    [](MainPage& m) { load_reimburse(m); }, {}};
}

}  // namespace velso::client
