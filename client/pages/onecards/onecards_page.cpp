// The one-card page (see onecards_page.hpp).
#include "client/pages/onecards/onecards_page.hpp"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "util/files.hpp"
#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/pages/onecards/onecards_rules.hpp"
#include "client/ui/column_fit.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

namespace {

using forms::text_of;

// Builds the one-card tab, keeps its list in step with the server and runs the actions on its
// records. The build step puts the widgets into HeadCardState; a load reads the filters from them,
// fetches the list and its summary in a worker and hands both replies to paint, which refills the
// widgets and the stored records. Edit and delete start from the selected row's id, and edit looks
// the record up in that stored list. A successful save, delete or sync ends with a fresh load, so
// the table is not patched by hand. install_onecards registers these functions with the main page.
constexpr const char* kAllGroups = "全部小组";
// onecards_rules.cpp spells out both texts again and filter_params compares against them. Changing
// one side alone would send the "all" choice to the server as a real group or status.
constexpr const char* kAllStatuses = "全部状态";

// Ties a table column to the field it shows: key is the JSON name read from a record, width the
// value handed to fit_columns_to_view.
struct CardColumn {
  const char* key;
  const char* heading;
  int width;
};
// Headings, widths and cells are each produced by walking this table, so its order is the column
// order. Reordering or adding an entry here changes the three together.
constexpr CardColumn kCardColumns[] = {{"id", "编号", 50},          {"group_name", "村民小组", 110}, {"head_name", "姓名", 80},
                               {"id_card", "身份证号", 140}, {"phone", "手机号", 110},       {"card_no", "银行账号", 160},
                               {"bank_name", "开户行", 120}, {"status", "状态", 70}};

// Entries of the one-card form, in order.
constexpr std::pair<const char*, const char*> kFormEntries[] = {
    {"head_name", "姓名*"},
    {"group_name", "村民小组"},
    {"id_card", "身份证"},
    {"phone", "手机"},
    {"card_no", "银行账号（一卡通）"},
    {"bank_name", "开户行"},
    {"status", "状态(正常/未登记/挂失/注销)"},
    {"household_id", "关联户籍户ID(可空)"},
    {"resident_id", "关联居民ID(可空)"},
    {"remark", "备注"},
};

std::string stripped(const QString& s) { return text::strip(s.toStdString()); }
std::string error_text(const std::exception& e) { return Api::_zh_err(e.what()); }

// A reply of another shape yields an empty array, so callers can loop over the result without
// checking it first.
json items_in(const json& reply) {
  return reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"] : json::array();
}

// The account may sit in either of two fields. card_no wins, and bank_account counts only when
// card_no is blank: card_no "  " with bank_account "123" gives "123".
std::string account_of(const json& card) {
  std::string a = text::strip(text_of(card, "card_no"));
  return a.empty() ? text::strip(text_of(card, "bank_account")) : a;
}

// The button is also the context object of the connection, so the handler goes away with it.
QPushButton* bar_button(QWidget* parent, const char* name, const char* text, Tone tone, int width,
                        std::function<void()> run) {
  QPushButton* b = forms::tone_button(q(text), parent, tone, 34, width);
  b->setObjectName(name);
  QObject::connect(b, &QPushButton::clicked, b, std::move(run));
  return b;
}

// findText gives -1 for a text that is not offered, and the box then falls back to entry 0, which
// is the "all" choice in both filter boxes.
void choose(QComboBox* box, const QString& value) {
  int i = box->findText(value);
  box->setCurrentIndex(i < 0 ? 0 : i);
}

// Carries the two replies of one load from the worker to paint.
struct Loaded {
  json list, summary;
};

// Turns one finished load into widgets. The chosen group has to be read before the box is cleared,
// since clearing loses it.
void paint(MainPage& m, const Loaded& r) {
  auto& st = m.state<HeadCardState>();
  // Group choices: the served groups; the chosen one stays while offered.
  const QString group = st.head_card_group->currentText();
  QStringList groups{q(kAllGroups)};
  const json& filters = r.list.is_object() ? r.list.value("filters", json::object()) : json::object();
  if (filters.contains("groups") && filters["groups"].is_array())
    for (const auto& g : filters["groups"])
      if (g.is_string()) groups << q(g.get<std::string>());
  // Emptying and refilling moves the current entry several times. With signals blocked, nothing
  // connected to the box reacts to these passing states.
  st.head_card_group->blockSignals(true);
  st.head_card_group->clear();
  st.head_card_group->addItems(groups);
  // A group that is missing from the new reply drops back to 全部小组; otherwise the user's choice
  // survives the reload.
  choose(st.head_card_group, group);
  st.head_card_group->blockSignals(false);

  // The total comes from the list reply, so the label is right even when the summary could not be
  // fetched.
  st.head_card_summary_lbl->setText(QStringLiteral("共 %1 人").arg(q(text_of(r.list, "total"))));

  auto* row = fresh_layout<QHBoxLayout>(st.head_card_status_bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  // The leading stretch pushes the status buttons to the right end of the bar, next to the record
  // actions.
  row->addStretch(1);
  const json& by_status = r.summary.is_object() ? r.summary.value("by_status", json::array()) : json::array();
  for (const auto& s : by_status) {
    std::string status = text::strip(text_of(s, "status"));
    // Records without a status are shown as 正常, the same default save_card writes. A summary entry
    // with a blank status and count 3 becomes the button "正常 3".
    if (status.empty()) status = "正常";
    QPushButton* b = forms::tone_button(q(status + " " + text_of(s, "count")), st.head_card_status_bar, Tone::soft, 30, 88);
    b->setObjectName(q("head_card_status_" + status));
    // The status is copied into the handler because the loop's string no longer exists when the
    // click comes.
    QObject::connect(b, &QPushButton::clicked, &m, [mp = &m, status] { mp->_stat_goto("head_card", {{"status", status}}); });
    row->addWidget(b);
  }

  // The records behind the rows are kept, as stored_item looks them up later by id. They are
  // replaced in the same pass as the rows, so both show the same load.
  st._head_card_items = items_in(r.list);
  m._last_items["head_card"] = st._head_card_items;
  st.tree_head_card->clear();
  QList<QTreeWidgetItem*> rows;
  for (const auto& it : st._head_card_items) {
    QStringList cells;
    for (const auto& c : kCardColumns) cells << q(std::string(c.key) == "card_no" ? account_of(it) : text_of(it, c.key));
    auto* item = new QTreeWidgetItem(cells);
    // The row carries its id as hidden data in column 0, independent of the displayed text. An id
    // that cannot be read becomes 0, the value that selected_id's callers take for "nothing
    // selected".
    item->setData(0, Qt::UserRole, qlonglong(forms::parse_whole(text_of(it, "id")).value_or(0)));
    rows << item;
  }
  // The rows are collected first and inserted in one call instead of one by one.
  st.tree_head_card->addTopLevelItems(rows);
}

// The selected record id, 0 after telling the user.
long long selected_id(MainPage& m) {
  auto& st = m.state<HeadCardState>();
  // The tree pointer is null until the tab is built; that case is handled like an empty selection.
  auto sel = st.tree_head_card ? st.tree_head_card->selectedItems() : QList<QTreeWidgetItem*>{};
  if (sel.isEmpty()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择一条记录"));
    return 0;
  }
  return sel.front()->data(0, Qt::UserRole).toLongLong();
}

json stored_item(MainPage& m, long long id) {
  // Searches the records of the last load without asking the server. An id that is not among them
  // gives a JSON null, so callers test is_object before using the result as a record.
  for (const auto& it : m.state<HeadCardState>()._head_card_items)
    if (forms::parse_whole(text_of(it, "id")).value_or(0) == id) return it;
  return nullptr;
}

// An id entry: null when blank; other text than a whole number fails.
json id_value(const std::string& text, const char* label) {
  // Blank and wrong input are kept apart: "" is sent as null, "12" as the number 12, while "abc"
  // raises an error naming the field, which save_card shows.
  if (text.empty()) return nullptr;
  auto n = forms::parse_whole(text);
  if (!n) throw std::runtime_error(std::string(label) + "须为整数");
  return *n;
}

// State shared by the dialog and its save handler. id 0 means a new card, other values the record
// being edited; win turns null once the dialog is destroyed.
struct CardForm {
  QPointer<QDialog> win;
  EntryStore entries;
  long long id = 0;
};

// Checks and request sit in one try block, so a missing name, a bad id entry and a server error
// end alike: a message appears and the dialog stays open with the user's input. Only success
// closes it and reloads the list.
void save_card(MainPage& m, CardForm& f) {
  // Entries are looked up by the keys of kFormEntries. A key used here must exist there, or there
  // is no line edit to read.
  auto val = [&](const char* k) { return stripped(f.entries[QString::fromLatin1(k)]->text()); };
  try {
    const std::string name = val("head_name");
    if (name.empty()) throw std::runtime_error("请填写姓名");
    const std::string status = val("status");
    // The account is written to both card_no and bank_account, the two fields account_of reads, so
    // they cannot disagree after a save. The two id fields go out as numbers or null, not as text.
    json body = {{"head_name", name},
                 {"group_name", val("group_name")},
                 {"id_card", val("id_card")},
                 {"phone", val("phone")},
                 {"card_no", val("card_no")},
                 {"bank_account", val("card_no")},
                 {"bank_name", val("bank_name")},
                 {"status", status.empty() ? "正常" : status},
                 {"household_id", id_value(val("household_id"), "关联户籍户ID")},
                 {"resident_id", id_value(val("resident_id"), "关联居民ID")},
                 {"remark", val("remark")}};
    // An existing card is updated under its id; id 0 creates one.
    if (f.id)
      m.http().put("/api/head-cards/" + std::to_string(f.id), body);
    else
      m.http().post("/api/head-cards", body);
  } catch (const std::exception& e) {
    m.services().show_error(f.win, QStringLiteral("失败"), q(error_text(e)));
    return;
  }
  if (f.win) f.win->close();
  load_head_cards(m);
}

}  // namespace

// Creates the widgets and leaves their pointers in HeadCardState for the later loads, exports and
// jumps. Nothing is fetched here; the group box and the counter hold starting values until the
// first paint.
void _build_head_card_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<HeadCardState>();
  MainPage* mp = &m;
  style_treeview(page->window());
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 14, 16, 14);
  col->setSpacing(10);

  auto* bar = new QHBoxLayout();
  bar->setSpacing(8);
  st.q_head_card = new QLineEdit(page);
  st.q_head_card->setObjectName("q_head_card");
  st.q_head_card->setFont(_font(13));
  st.q_head_card->setPlaceholderText(QStringLiteral("姓名/身份证/银行账号"));
  st.q_head_card->setFixedSize(180, 34);
  // Enter does the same as the 查询 button. No load is connected here to the two choice boxes, so a
  // changed choice takes effect with the next query.
  QObject::connect(st.q_head_card, &QLineEdit::returnPressed, &m, [mp] { load_head_cards(*mp); });
  // Starts with the "all" entry alone, since the groups arrive with the list reply.
  st.head_card_group = forms::choice_box(page, {q(kAllGroups)}, 120, false);
  st.head_card_group->setObjectName("head_card_group");
  st.head_card_status = forms::choice_box(
      page, {q(kAllStatuses), QStringLiteral("正常"), QStringLiteral("未登记"), QStringLiteral("挂失"), QStringLiteral("注销")},
      110, false);
  st.head_card_status->setObjectName("head_card_status");
  bar->addWidget(st.q_head_card);
  bar->addWidget(st.head_card_group);
  bar->addWidget(st.head_card_status);
  bar->addWidget(bar_button(page, "head_card_query", "查询", Tone::accent, 70, [mp] { load_head_cards(*mp); }));
  bar->addWidget(bar_button(page, "head_card_export", "导出", Tone::soft, 70, [mp] { export_head_cards(*mp); }));
  // Write actions are left out, not merely disabled, for users without write permission. The flag
  // is read once, while the tab is being built.
  if (m.can_write)
    bar->addWidget(bar_button(page, "head_card_compare_import", "对比导入", Tone::soft, 90,
                              [mp] { mp->ops().compare_import_kind(*mp, "head_onecards"); }));
  bar->addStretch(1);
  col->addLayout(bar);

  // The record actions sit at the right of the summary row: beside the
  // filters they leave the fixed-width boxes no room and push them together.
  auto* info = new QHBoxLayout();
  info->setSpacing(8);
  st.head_card_summary_lbl = plain_label(QStringLiteral("共 0 人"), page, _font(13), C.ink);
  st.head_card_summary_lbl->setObjectName("head_card_summary_lbl");
  info->addWidget(st.head_card_summary_lbl);
  st.head_card_status_bar = new QWidget(page);
  st.head_card_status_bar->setObjectName("head_card_status_bar");
  // Stretch factor 1 gives the status bar the width left between the counter and the record
  // actions.
  info->addWidget(st.head_card_status_bar, 1);
  if (m.can_write) {
    info->addSpacing(16);
    info->addWidget(bar_button(page, "head_card_sync", "从居民同步", Tone::soft, 100, [mp] { sync_head_cards_from_households(*mp); }));
    info->addWidget(bar_button(page, "head_card_pick", "从居民新增", Tone::accent, 100, [mp] { head_card_pick_resident(*mp); }));
    info->addWidget(bar_button(page, "head_card_edit", "编辑", Tone::soft, 70, [mp] { edit_head_card_selected(*mp); }));
    info->addWidget(bar_button(page, "head_card_delete", "删除", Tone::danger, 70, [mp] { delete_head_card_selected(*mp); }));
  }
  col->addLayout(info);

  // The tree is created last among the stored widgets. A non-null tree_head_card therefore tells
  // the other functions that the search field and the filter boxes exist too.
  st.tree_head_card = new QTreeWidget(page);
  st.tree_head_card->setObjectName("tree_head_card");
  QStringList headings;
  for (const auto& c : kCardColumns) headings << q(c.heading);
  st.tree_head_card->setHeaderLabels(headings);
  st.tree_head_card->setRootIsDecorated(false);
  st.tree_head_card->setSelectionMode(QAbstractItemView::SingleSelection);
  use_treeview_style(st.tree_head_card);
  std::vector<int> widths;
  for (const auto& c : kCardColumns) widths.push_back(c.width);
  fit_columns_to_view(st.tree_head_card, widths);
  // Double-click opens the edit form, so it follows the same permission as the edit button.
  if (m.can_write)
    QObject::connect(st.tree_head_card, &QTreeWidget::itemDoubleClicked, &m, [mp] { edit_head_card_selected(*mp); });
  col->addWidget(st.tree_head_card, 1);
}

// Load and export both take their filters from here, so an export matches the filters on screen.
// It dereferences the widgets, so callers check first that the tab is built.
Params _head_card_filter_params(MainPage& m) {
  auto& st = m.state<HeadCardState>();
  return onecards::filter_params(st.q_head_card->text().toStdString(), st.head_card_group->currentText().toStdString(),
                                 st.head_card_status->currentText().toStdString());
}

void load_head_cards(MainPage& m) {
  auto& st = m.state<HeadCardState>();
  if (!st.tree_head_card) return;
  // The filters are read from the widgets before the worker starts; the worker gets a copy and
  // touches no widget.
  Params params = _head_card_filter_params(m);
  Api* http = &m.http();
  run_in_worker(
      &m,
      [http, params] {
        Loaded r;
        r.list = http->get("/api/head-cards", params);
        // The list is essential, the summary is not. If the summary request fails, its empty
        // by_status leaves the bar without buttons while the rows still appear; a failing list
        // request fails the whole load.
        try {
          r.summary = http->get("/api/head-cards/summary");
        } catch (const std::exception&) {
          r.summary = {{"total", r.list.value("total", json(0))}, {"by_status", json::array()}};
        }
        return r;
      },
      [mp = &m](Outcome<Loaded> out) {
        auto& s = mp->state<HeadCardState>();
        // Counted before the outcome is examined, so a failed load also releases whoever waits on
        // the counter.
        ++s.loads;
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
          return;
        }
        paint(*mp, *out.value);
      },
      &st.gate);
}

void export_head_cards(MainPage& m) {
  auto& st = m.state<HeadCardState>();
  if (!st.tree_head_card) return;
  QString path = m.services().save_file_name(&m, QStringLiteral("导出一卡通"), QStringLiteral("一卡通.xlsx"),
                                             QStringLiteral("Excel 文件 (*.xlsx)"));
  // An empty path means that the user cancelled the file dialog.
  if (path.isEmpty()) return;
  Params params = _head_card_filter_params(m);
  // The row limit belongs to the on-screen list. Without it q, online and the chosen group and
  // status go to the export, which is then not asked to stop at 500 rows.
  params.erase(std::remove_if(params.begin(), params.end(), [](const auto& p) { return p.first == "page_size"; }),
               params.end());
  Api* http = &m.http();
  const std::string target = path.toStdString();
  run_in_worker(
      &m,
      [http, params, target] {
        // The download is an argument and thus completes before write_atomic is entered. If it
        // throws, the target file has not been touched.
        files::write_atomic(files::to_path(target), http->get_bytes("/api/head-cards/export", params));
        return true;
      },
      [mp = &m, path](Outcome<bool> out) {
        if (!out.ok()) return mp->services().show_error(mp, QStringLiteral("失败"), q(Api::_zh_err(out.error)));
        mp->services().show_info(mp, QStringLiteral("完成"), QStringLiteral("已导出：\n") + path);
      });
}

void sync_head_cards_from_households(MainPage& m) {
  // The sync creates records in bulk, so it starts only after the user agrees.
  if (!m.services().ask_yes_no(&m, QStringLiteral("确认"),
                               QStringLiteral("按全部在世居民批量补建一卡通档案？\n（已有身份证/居民关联的会跳过，银行账号需自行填写）")))
    return;
  Api* http = &m.http();
  run_in_worker(
      &m, [http] { return http->post("/api/head-cards/sync-from-residents", json::object()); },
      [mp = &m](Outcome<json> out) {
        if (!out.ok()) return mp->services().show_error(mp, QStringLiteral("失败"), q(Api::_zh_err(out.error)));
        const json& r = *out.value;
        // A count missing from the reply is shown as 0.
        mp->services().show_info(mp, QStringLiteral("完成"),
                                 QStringLiteral("新建 %1 人，跳过 %2 人")
                                     .arg(r.value("created", 0LL))
                                     .arg(r.value("skipped", 0LL)));
        // Brings the newly created cards into the table.
        load_head_cards(*mp);
      });
}

// Lists residents as numbered text lines and opens the card form with the picked one's data.
// Nothing is saved in this dialog; that happens in the form that follows.
void head_card_pick_resident(MainPage& m) {
  DialogShell sh = _dialog_shell(&m, QStringLiteral("从居民新增一卡通"), QStringLiteral("580x520"));
  QWidget* box = sh.box;
  QVBoxLayout* col = forms::column(box);
  col->addWidget(plain_label(QStringLiteral("搜索并选择居民，再填写银行账号"), box, _font(12), C.muted));
  auto* row = new QHBoxLayout();
  auto* search = new QLineEdit(box);
  search->setObjectName("head_card_pick_q");
  search->setPlaceholderText(QStringLiteral("姓名/身份证/手机"));
  search->setFixedHeight(34);
  auto* lines = new QPlainTextEdit(box);
  lines->setObjectName("head_card_pick_lines");
  lines->setFixedSize(520, 220);
  lines->setReadOnly(true);
  // The search and the pick handler share this array. The number in a displayed line is an index
  // into it, so the array and the text must change together.
  auto residents = std::make_shared<json>(json::array());
  MainPage* mp = &m;
  QPointer<QDialog> win = sh.window;
  // If the request throws, the assignment does not take place, and the previous residents and
  // their lines stay as a matching pair.
  auto run_search = [mp, win, search, lines, residents] {
    try {
      *residents = items_in(mp->http().get("/api/residents", {{"q", stripped(search->text())}, {"page_size", "80"}}));
    } catch (const std::exception& e) {
      mp->services().show_error(win, QStringLiteral("失败"), q(error_text(e)));
      return;
    }
    QStringList out;
    for (size_t i = 0; i < residents->size(); ++i) out << q(onecards::picker_line(i, (*residents)[i]));
    lines->setPlainText(out.join('\n'));
  };
  QPushButton* go = forms::tone_button(QStringLiteral("查询"), box, Tone::accent, 34, 70);
  go->setObjectName("head_card_pick_search");
  QObject::connect(go, &QPushButton::clicked, box, run_search);
  own_enter(search);  // Enter searches; it does not confirm the dialog
  QObject::connect(search, &QLineEdit::returnPressed, box, run_search);
  row->addWidget(search, 1);
  row->addWidget(go);
  row->setContentsMargins(10, 4, 10, 0);
  col->addLayout(row);
  forms::add_field_widget(box, lines);
  QPushButton* take = _primary_btn(sh.card, QStringLiteral("选中并填写"), [mp, win, lines, residents] {
    // The line holding the text cursor is the selection. "[3] #17 …" gives position 3, and the
    // range check that follows keeps a number beyond the array from being used.
    auto pos = onecards::picked_position(lines->textCursor().block().text().toStdString());
    if (!pos || *pos >= residents->size())
      return mp->services().show_info(win, QStringLiteral("提示"), QStringLiteral("请先点选一行居民"));
    const json r = (*residents)[*pos];
    // The resident's and household's ids link the new card to its person. Status and bank have to
    // be given here because head_card_form fills in its own defaults only when there are no
    // prefills.
    json prefills = {{"head_name", text_of(r, "name")},       {"id_card", text_of(r, "id_card")},
                     {"phone", text_of(r, "phone")},          {"household_id", text_of(r, "household_id")},
                     {"resident_id", text_of(r, "id")},       {"group_name", text_of(r, "group_name")},
                     {"status", "正常"},                      {"bank_name", "农村信用社"}};
    if (win) win->close();
    head_card_form(*mp, nullptr, prefills);
  });
  take->setObjectName("head_card_pick_take");
  // Searches once with the empty field, so the dialog opens with up to 80 residents to choose
  // from.
  run_search();
}

// Serves new and existing cards. Each entry starts from the prefill and is then overridden by the
// edited record's own value, unless that value is blank.
void head_card_form(MainPage& m, const json& edit_item, const json& prefills) {
  auto f = std::make_shared<CardForm>();
  f->id = edit_item.is_object() ? forms::parse_whole(text_of(edit_item, "id")).value_or(0) : 0;
  DialogShell sh = _dialog_shell(&m, f->id ? QStringLiteral("编辑一卡通") : QStringLiteral("新增一卡通"), QStringLiteral("520x600"));
  f->win = sh.window;
  for (const auto& [key, label] : kFormEntries) {
    const QString k = QString::fromLatin1(key);
    _entry(sh.box, q(label), f->entries, k, 420);
    QLineEdit* e = f->entries[k];
    e->setObjectName(QStringLiteral("entry_") + k);
    std::string v = prefills.is_object() ? text_of(prefills, key) : "";
    if (edit_item.is_object()) {
      // An older record may hold its account only in bank_account; account_of finds it there, and
      // saving then fills both fields.
      std::string own = std::string(key) == "card_no" ? account_of(edit_item) : text_of(edit_item, key);
      if (!own.empty()) v = own;
    }
    e->setText(q(v));
  }
  // Defaults are for a blank new card. An existing card with a blank status shows it blank here,
  // and save_card turns it into 正常.
  if (!f->id && !prefills.is_object()) {
    f->entries["status"]->setText(QStringLiteral("正常"));
    f->entries["bank_name"]->setText(QStringLiteral("农村信用社"));
  }
  MainPage* mp = &m;
  std::weak_ptr<CardForm> weak = f;
  // Locking gives save_card its own share of the form for the whole call, so f stays valid even
  // while that function closes the window.
  QPushButton* save = _primary_btn(sh.card, QStringLiteral("保存"), [mp, weak] {
    if (auto s = weak.lock()) save_card(*mp, *s);
  });
  save->setObjectName("save_btn");
  // The handler's weak pointer does not keep the form alive, so the window is given a share that
  // outlasts this function.
  forms::keep_with(sh.window, f);
}

// Fills the form from the last load, without a new request. If the selected id is not among the
// stored records, the user is asked to refresh.
void edit_head_card_selected(MainPage& m) {
  const long long id = selected_id(m);
  if (!id) return;
  json item = stored_item(m, id);
  if (!item.is_object()) return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先刷新列表"));
  head_card_form(m, item);
}

void delete_head_card_selected(MainPage& m) {
  const long long id = selected_id(m);
  if (!id) return;
  // The question names the card holder; a record without a name is identified by its id.
  std::string name = text::strip(text_of(stored_item(m, id), "head_name"));
  if (name.empty()) name = std::to_string(id);
  // The variant with "no" as default is used, so a hasty Enter does not delete.
  if (!m.services().ask_no_default(&m, QStringLiteral("确认"), QStringLiteral("删除一卡通「%1」？").arg(q(name)))) return;
  try {
    m.http().delete_("/api/head-cards/" + std::to_string(id));
  } catch (const std::exception& e) {
    m.services().show_error(&m, QStringLiteral("失败"), q(error_text(e)));
    return;
  }
  load_head_cards(m);
}

// Puts this page's functions into the shared operations table. The page entry has three parts:
// build, load, and a jump that arrives with filters.
void install_onecards(MainPageOps& ops) {
  ops.load_head_cards.replace([](MainPage& m) { load_head_cards(m); });
  ops.add_benefit_dialog.replace(
      [](MainPage& m, long long rid, const json& person, QWidget* win) { add_benefit_dialog(m, rid, person, win); });
  ops.pages["head_card"] = PageSpec{
      [](MainPage& m, QWidget* page) { _build_head_card_tab(m, page); },
      [](MainPage& m) { m.ops().load_head_cards(m); },
      [](MainPage& m, const StatFilters& f) {
        auto& st = m.state<HeadCardState>();
        if (!st.tree_head_card) return;
        // The filter boxes must be set before the load, because the load reads its parameters from
        // them. A filter missing from the jump leaves its box as it is, and the search text also
        // stays.
        if (auto it = f.find("status"); it != f.end()) choose(st.head_card_status, q(it->second));
        if (auto it = f.find("group_name"); it != f.end()) choose(st.head_card_group, q(it->second));
        m.ops().load_head_cards(m);
      }};
}

}  // namespace velso::client
