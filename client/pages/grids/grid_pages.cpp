// The grid and dispute pages' loaders and dialogs (see grid_pages.hpp).
#include "client/pages/grids/grid_pages.hpp"

#include <memory>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/forms/form_kit.hpp"
#include "client/pages/grids/grid_rules.hpp"
#include "client/shells/shell_kit.hpp"
#include "client/shells/shells.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/workbench/workbench_rules.hpp"

namespace velso::client::grids {

namespace {

using shells::reply_items;
using shells::ShellsState;

// Refills a table with one row per item, keyed by the item's id.
void refill(QTreeWidget* table, const json& items, std::vector<std::string> (*cells)(const json&)) {
  table->clear();
  QList<QTreeWidgetItem*> rows;
  // An item without an id is stored with 0, which row_id rejects, so such a row can be seen but
  // not acted on.
  for (const auto& item : items) rows << shells::row_item(shells::qt_cells(cells(item)), count_at(item, "id").value_or(0));
  table->addTopLevelItems(rows);
}

// Reads the id back from the first column's user data. No item, a value that isn't a number, or an
// id of 0 or less all give nullopt, so callers need a single test.
std::optional<long long> row_id(QTreeWidgetItem* item) {
  if (!item) return std::nullopt;
  bool ok = false;
  long long id = item->data(0, Qt::UserRole).toLongLong(&ok);
  return ok && id > 0 ? std::optional<long long>(id) : std::nullopt;
}

std::optional<long long> selected_id(QTreeWidget* table) {
  if (!table) return std::nullopt;
  // With several rows selected, only the first in Qt's list is used.
  auto picked = table->selectedItems();
  return row_id(picked.isEmpty() ? nullptr : picked.front());
}

// Empties the household table and drops a household load still running.
void empty_households(MainPage& m) {
  // Starting a new turn on the gate comes first in importance: without it, a late reply for the
  // formerly selected grid could refill the table after it was cleared.
  m.state<GridPagesState>().household_gate.begin();
  if (QTreeWidget* t = m.state<ShellsState>().tree_grid_hh) t->clear();
}

// A dialog of labelled entries (object names "entry_{key}"), preset where
// a preset is given.
struct Field {
  const char* key;
  const char* label;
  std::string preset;
};
// State shared between an open dialog and its save callback. win turns null once the dialog is
// destroyed, but entries holds plain pointers, so values() may be called only while the dialog's
// widgets exist.
struct FormState {
  QPointer<QDialog> win;
  std::map<std::string, QLineEdit*> entries;
  Entries values() const {
    Entries out;
    for (const auto& [key, e] : entries) out[key] = e->text().toStdString();
    return out;
  }
};

// Opens the form; save runs on the primary button with the form's state.
FormState* open_form(MainPage& m, const QString& title, const QString& size, const std::vector<Field>& fields,
                     const QString& button, std::function<void(MainPage&, FormState&)> save, const QString& note = {}) {
  // Shared ownership lets the state outlive this function; the local pointer is gone once it
  // returns.
  auto st = std::make_shared<FormState>();
  DialogShell sh = _dialog_shell(&m, title, size);
  st->win = sh.window;
  EntryStore store;
  QLineEdit* last = nullptr;
  for (const Field& f : fields) {
    _entry(sh.box, q(f.label), store, QString::fromLatin1(f.key));
    // _entry puts the new line edit into store under the key, from where it is fetched to be
    // named, preset and recorded. After the loop, last is the bottom field, or null for an empty
    // field list.
    last = store[QString::fromLatin1(f.key)];
    last->setObjectName(QStringLiteral("entry_") + QString::fromLatin1(f.key));
    if (!f.preset.empty()) last->setText(q(f.preset));
    st->entries[f.key] = last;
  }
  if (!note.isEmpty()) {
    QLabel* l = plain_label(note, sh.box, _font(12), C.muted);
    l->setContentsMargins(10, 8, 10, 0);
    forms::column(sh.box)->addWidget(l);
  }
  MainPage* mp = &m;
  // The click handler holds the state weakly, so it doesn't prolong its life; a click after the
  // state is gone does nothing.
  std::weak_ptr<FormState> weak = st;
  QPushButton* btn = _primary_btn(sh.card, button, [mp, weak, save = std::move(save)] {
    if (auto s = weak.lock()) save(*mp, *s);
  });
  btn->setObjectName("save_btn");
  // Enter in the bottom field acts as a click on the primary button.
  if (last) forms::submit_on_enter(last, btn);
  // From here on this is the owning reference. Without it the state would die on return, leaving
  // the returned pointer dangling and the button without effect. Callers may use the returned
  // pointer only while the window lives.
  forms::keep_with(sh.window, st);
  return st.get();
}

// Sends a form's body on the UI thread: a stopped body or a refused request
// shows "失败" over the dialog and leaves it open; else the dialog closes
// and the page reloads.
// With done, "完成" says it once the page reloads.
void send_form(MainPage& m, FormState& st, const forms::BodyResult& built, const std::function<void(const json&)>& send,
               void (*reload)(MainPage&), const QString& done = {}) {
  // The message is parented to the dialog, so the user returns to the typed values and can correct
  // them.
  auto fail = [&](const std::string& text) { m.services().show_error(st.win, QStringLiteral("失败"), q(text)); };
  // A body with an error stops here, before any request is made.
  if (!built.ok()) return fail(built.error);
  try {
    // send reports failure by throwing; the exception's text is mapped by Api::_zh_err before it
    // is shown. The call blocks the UI thread until it ends.
    send(built.body);
  } catch (const std::exception& e) {
    return fail(Api::_zh_err(e.what()));
  }
  // Close only after the request has succeeded. st is not read after this point, since its life is
  // tied to the window.
  if (st.win) st.win->close();
  reload(m);
  if (!done.isEmpty()) m.services().show_info(&m, QStringLiteral("完成"), done);
}

// Builds the success text from the body that is sent, not from the reply. Callers compute it
// before send_form checks the body, so it may be built for a rejected form, but then it is not
// shown.
QString dispute_saved(const json& body) {
  return QStringLiteral("已保存调解/诉求「%1」，状态：%2")
      .arg(q(forms::text_of(body, "title")), q(forms::text_of(body, "status")));
}

// Takes the date from the services' clock rather than from Qt directly, so the presets and the
// edit body follow the same clock.
std::string today(MainPage& m) { return m.services().now().date().toString(QStringLiteral("yyyy-MM-dd")).toStdString(); }

// Falls back to the username when the display name is empty.
std::string user_label(const MainPage& m) {
  std::string name = forms::text_of(m.user, "display_name");
  return name.empty() ? forms::text_of(m.user, "username") : name;
}

// Goes through the ops table instead of calling load_grids directly, so a save reloads with
// whichever loader is installed there.
void reload_grids(MainPage& m) { MainPage::ops().load_grids(m); }
void reload_disputes(MainPage& m) { MainPage::ops().load_disputes(m); }

}  // namespace

void load_grids(MainPage& m) {
  auto& sh = m.state<ShellsState>();
  if (!sh.tree_grids) return;
  // A missing checkbox counts as unchecked, which asks for all grids rather than the user's own.
  const bool mine = sh.grid_mine && sh.grid_mine->isChecked();
  shells::load_page(m, m.state<GridPagesState>().grid_gate, "/api/grids", {{"mine", mine ? "true" : "false"}},
                    [](MainPage& mp, const json& reply) {
                      json items = reply_items(reply);
                      refill(mp.state<ShellsState>().tree_grids, items, grid_row_cells);
                      // Refilling the grid table removes its selection, so the households shown
                      // for the old selection have to go as well.
                      empty_households(mp);
                      // Moved only now because refill above still reads items.
                      mp._last_items["grids"] = std::move(items);
                      ++mp.state<GridPagesState>().grid_loads;
                    });
}

void load_grid_households(MainPage& m) {
  // The grid is chosen by the table's selection at call time. Without one the household table is
  // emptied, so it doesn't keep rows of a grid no longer selected.
  auto gid = selected_id(m.state<ShellsState>().tree_grids);
  if (!gid) return empty_households(m);
  // Asks for a single page of 200; no later page is requested.
  shells::load_page(m, m.state<GridPagesState>().household_gate,
                    "/api/grids/" + std::to_string(*gid) + "/households", {{"page", "1"}, {"page_size", "200"}},
                    [](MainPage& mp, const json& reply) {
                      if (QTreeWidget* t = mp.state<ShellsState>().tree_grid_hh)
                        refill(t, reply_items(reply), grid_household_cells);
                      ++mp.state<GridPagesState>().household_loads;
                    });
}

void open_grid_hh_dossier(MainPage& m) {
  QTreeWidget* t = m.state<ShellsState>().tree_grid_hh;
  // Uses the current row, not the selection as the other actions do. Without a usable id nothing
  // happens.
  if (auto hid = row_id(t ? t->currentItem() : nullptr)) m.open_dossier(*hid);
}

void add_grid_dialog(MainPage& m) {
  open_form(m, QStringLiteral("新建网格"), QStringLiteral("480x420"),
            {{"name", "网格名称*", {}},
             {"code", "编号", {}},
             {"buildings", "覆盖楼栋(逗号分隔，如 1,2,3)", {}},
             {"remark", "备注", {}}},
            QStringLiteral("创建"), [](MainPage& mp, FormState& st) {
              // The typed values go to grid_body under the field keys listed above, so renaming a
              // key there changes what it receives.
              send_form(
                  mp, st, grid_body(st.values()), [&mp](const json& body) { mp.http().post("/api/grids", body); },
                  reload_grids);
            });
}

void add_grid_staff_dialog(MainPage& m) {
  auto gid = selected_id(m.state<ShellsState>().tree_grids);
  if (!gid) return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择网格"));
  // The path is fixed when the dialog opens, so choosing another grid meanwhile doesn't redirect
  // the new member.
  const std::string path = "/api/grids/" + std::to_string(*gid) + "/staff";
  open_form(
      m, QStringLiteral("分配网格员"), QStringLiteral("480x360"),
      {{"user_id", "用户ID*", {}}, {"is_leader", "是否负责人(1/0)", "0"}}, QStringLiteral("添加"),
      [path](MainPage& mp, FormState& st) {
        // The inner lambda may hold path and mp by reference because send_form calls it before
        // returning.
        send_form(
            mp, st, grid_staff_body(st.values()), [&mp, &path](const json& body) { mp.http().post(path, body); },
            reload_grids);
      },
      QStringLiteral("用户ID可在「账号权限」中查看"));
}

void load_disputes(MainPage& m) {
  auto& sh = m.state<ShellsState>();
  if (!sh.tree_disputes) return;
  // The filters are read here on the UI thread, and fetch gets its own copy of the queries, so it
  // touches no widgets. The three filter widgets are expected to exist whenever the table does.
  std::vector<Params> queries =
      dispute_queries(sh.q_disputes->text().toStdString(), sh.status_disputes->currentText().toStdString(),
                      sh.cat_disputes->currentText().toStdString(), m.is_admin);
  // One filter choice can need several requests. They run one after another and are merged into a
  // single reply; if one throws, the replies already collected are dropped.
  auto fetch = [queries](Api& api) {
    std::vector<json> replies;
    for (const Params& p : queries) replies.push_back(api.get("/api/disputes", p));
    return merge_dispute_replies(replies);
  };
  shells::load_page(m, m.state<GridPagesState>().dispute_gate, fetch,
                    [](MainPage& mp, const json& reply) {
                      json items = reply_items(reply);
                      refill(mp.state<ShellsState>().tree_disputes, items, dispute_row_cells);
                      // edit_dispute_dialog looks its record up in this list, so it must match the
                      // rows just shown.
                      mp._last_items["disputes"] = std::move(items);
                      ++mp.state<GridPagesState>().dispute_loads;
                    });
}

void add_dispute_dialog(MainPage& m) {
  if (!m.can_write) return;
  open_form(m, QStringLiteral("登记调解/诉求"), QStringLiteral("520x680"),
            {{"title", "标题*", {}},
             {"category", "类别(矛盾调解/诉求反映/其他)", "矛盾调解"},
             {"status", "状态(待处理/处理中/已办结)", "待处理"},
             {"household_id", "户籍户ID(可空)", {}},
             {"resident_id", "居民ID(可空)", {}},
             {"grid_id", "网格ID(可空)", {}},
             {"occur_date", "发生日期", today(m)},
             {"content", "内容", {}},
             {"result", "处理结果", {}},
             {"handler_name", "经办人", user_label(m)},
             {"remark", "备注", {}}},
            QStringLiteral("保存"), [](MainPage& mp, FormState& st) {
              // Kept in a variable because both the request and the success text need the body.
              const forms::BodyResult built = dispute_new_body(st.values());
              send_form(
                  mp, st, built, [&mp](const json& body) { mp.http().post("/api/disputes", body); }, reload_disputes,
                  dispute_saved(built.body));
            });
}

void edit_dispute_dialog(MainPage& m) {
  if (!m.can_write) return;
  auto did = selected_id(m.state<ShellsState>().tree_disputes);
  if (!did) return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择一条记录"));
  // Starts as JSON null, so is_object below tells whether the loop found a match. The record comes
  // from the last loaded list without a new request; with duplicate ids the last match wins.
  json record;
  auto cached = m._last_items.find("disputes");
  if (cached != m._last_items.end() && cached->second.is_array())
    for (const auto& row : cached->second)
      if (count_at(row, "id") == did) record = row;
  if (!record.is_object())
    return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("未找到记录，请刷新后再试"));
  std::vector<Field> fields = {{"title", "标题", {}},
                               {"category", "类别", {}},
                               {"status", "状态(待处理/处理中/已办结)", {}},
                               {"content", "内容", {}},
                               {"result", "处理结果", {}},
                               {"close_date", "办结日期", {}},
                               {"handler_name", "经办人", {}},
                               {"remark", "备注", {}}};
  // Presets are filled from the record in one pass, which relies on each field key being the
  // record's own key.
  for (Field& f : fields) f.preset = forms::text_of(record, f.key);
  const std::string path = "/api/disputes/" + std::to_string(*did);
  FormState* form = open_form(m, QStringLiteral("更新调解/诉求"), QStringLiteral("520x620"), fields, QStringLiteral("保存"),
            [path, record](MainPage& mp, FormState& st) {
              forms::BodyResult built{dispute_edit_body(st.values(), record, today(mp)), {}};
              // The status check runs on the finished body. Its text becomes the result's error,
              // which send_form tests before sending the PUT.
              built.error = dispute_status_error(forms::text_of(built.body, "status"));
              send_form(
                  mp, st, built, [&mp, &path](const json& body) { mp.http().put(path, body); }, reload_disputes,
                  dispute_saved(built.body));
            });
  // Links the closing date to the record's occur_date. close_date must stay in the field list
  // above: operator[] on the map would otherwise insert a null pointer and pass it on.
  date_not_before(form->entries["close_date"], QStringLiteral("发生日期"), forms::text_of(record, "occur_date"));
}

// Puts this page's functions into the shared ops table. It has to run before a dialog saves,
// because reload_grids and reload_disputes call through that table.
void install_grid_pages(MainPageOps& ops) {
  ops.load_grids.replace(load_grids);
  ops.load_grid_households.replace(load_grid_households);
  ops.open_grid_hh_dossier.replace(open_grid_hh_dossier);
  ops.add_grid_dialog.replace(add_grid_dialog);
  ops.add_grid_staff_dialog.replace(add_grid_staff_dialog);
  ops.load_disputes.replace(load_disputes);
  ops.add_dispute_dialog.replace(add_dispute_dialog);
  ops.edit_dispute_dialog.replace(edit_dispute_dialog);
}

}  // namespace velso::client::grids
