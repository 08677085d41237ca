// The villager-group dialogs on the main page.
#include "client/groups/groups.hpp"

#include <map>
#include <memory>

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/record_forms.hpp"
#include "client/groups/group_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"

namespace velso::client::groups {

namespace {

using forms::text_of;

// Null and other non-object records give no id, which group_form reads as a new group.
std::optional<long long> id_of(const json& record) {
  if (!record.is_object()) return std::nullopt;
  return forms::parse_whole(text_of(record, "id"));
}

// The group list reloads and every list's group filter refills its choices.
void after_group_change(MainPage& m) {
  m.load("groups");
  // The filters offer groups by name, so they go stale in every list when one group changes. Kinds
  // without a list page are passed over.
  for (const auto& [kind, def] : m.defs)
    if (ListPage* lp = m.list_page(kind)) lp->_refresh_group_filter_options();
}

// The selected row's id and its record of the last load (null when absent).
struct Selected {
  std::optional<long long> id;
  json record;
};
// With several rows selected the first id counts. The id can be present while the record stays
// null, when that row is not among the items last loaded, so callers have to check both.
Selected selected_of(MainPage& m, const std::string& kind) {
  Selected s;
  ListPage* lp = m.list_page(kind);
  if (!lp) return s;
  auto ids = lp->selected_ids();
  if (ids.empty()) return s;
  s.id = ids.front();
  for (const auto& row : lp->last_items())
    if (id_of(row) == s.id) s.record = row;
  return s;
}

struct GroupFormState {
  EntryStore entries;
  QPointer<QDialog> win;
  // Empty for a new group. It picks the title of the form and decides between PUT and POST.
  std::optional<long long> gid;
};

// The request runs on the calling UI thread, so the outcome is known before the function returns.
// A rejected body or a failed request shows its error and leaves the dialog open with the typed
// texts; closing and reloading follow success only.
void save_group(MainPage& m, GroupFormState& st) {
  std::map<std::string, std::string> texts;
  for (const auto& [key, entry] : st.entries) texts[key.toStdString()] = entry->text().toStdString();
  auto fail = [&](const std::string& text) { m.services().show_error(st.win, QStringLiteral("失败"), q(text)); };
  forms::BodyResult built = group_body(texts);
  if (!built.ok()) return fail(built.error);
  try {
    if (st.gid) m.http().put("/api/groups/" + std::to_string(*st.gid), built.body);
    else m.http().post("/api/groups", built.body);
  } catch (const std::exception& e) {
    return fail(Api::_zh_err(e.what()));
  }
  st.win->close();
  after_group_change(m);
}

struct PickerState {
  // Keyed by the same id text that each table row carries in its user role, which is how a
  // selected row finds its record.
  std::map<std::string, json> rows;  // the last search, by household id
  QPointer<QDialog> win;
  QLineEdit* search = nullptr;
  QTreeWidget* table = nullptr;
};

void search_households(MainPage& m, PickerState& st) {
  forms::search_into_table(m, st.win, st.search, st.table, st.rows, "/api/households",
                           [](const json& row) { return household_row_text(row, " "); });
}

// Saves nothing: it copies the leader and phone into the open group form, and the clerk still has
// to save that form. The form is held weakly because it may be closed while the picker is open.
void leader_picker(MainPage& m, std::weak_ptr<GroupFormState> form) {
  auto st = std::make_shared<PickerState>();
  DialogShell sh = _dialog_shell(&m, QStringLiteral("选择户籍户 → 填入组长"), QStringLiteral("560x520"));
  st->win = sh.window;
  QWidget* box = sh.box;
  QLabel* hint = plain_label(QStringLiteral("搜索后选择一户，将把户主姓名写入「组长」"), box, _font(12), C.muted);
  hint->setContentsMargins(10, 8, 10, 0);
  forms::column(box)->addWidget(hint);
  st->search = new QLineEdit(box);
  st->search->setObjectName("picker_search");
  st->search->setFixedWidth(480);
  st->search->setPlaceholderText(QStringLiteral("户号 / 户主 / 地址"));
  forms::add_field_widget(box, st->search);
  st->table = new QTreeWidget(box);
  st->table->setObjectName("picker_table");
  st->table->setProperty("velsoStyle", QStringLiteral("Velso.Treeview"));
  st->table->setHeaderLabels({QStringLiteral("户籍户")});
  st->table->setRootIsDecorated(false);
  st->table->setFixedSize(500, 10 * 24 + 28);
  forms::add_field_widget(box, st->table);
  MainPage* mp = &m;
  std::weak_ptr<PickerState> weak = st;
  QPushButton* query = forms::tone_button(QStringLiteral("查询"), box, Tone::soft);
  QObject::connect(query, &QPushButton::clicked, box, [mp, weak] {
    if (auto s = weak.lock()) search_households(*mp, *s);
  });
  forms::add_field_widget(box, query);
  own_enter(st->search);  // Enter searches; it does not confirm the dialog
  // Enter clicks the query button instead of searching by itself, so both ways run the same
  // handler.
  QObject::connect(st->search, &QLineEdit::returnPressed, query, &QPushButton::click);
  _primary_btn(sh.card, QStringLiteral("用此户户主作为组长"), [mp, weak, form] {
    auto s = weak.lock();
    if (!s) return;
    QTreeWidgetItem* item = s->table->currentItem();
    if (!item) return mp->services().show_info(s->win, QStringLiteral("提示"), QStringLiteral("请先选择一户"));
    // With the group form gone there is nothing to fill, and the picker merely closes.
    auto f = form.lock();
    if (f) {
      const json& row = s->rows[item->data(0, Qt::UserRole).toString().toStdString()];
      // The phone already typed is passed in so that leader_from can weigh it against the
      // household's. Its result then replaces the text of both entries.
      LeaderFill fill = leader_from(row, f->entries["phone"]->text().toStdString());
      f->entries["leader_name"]->setText(q(fill.leader));
      f->entries["phone"]->setText(q(fill.phone));
    }
    s->win->close();
  });
  // Ties the picker state to its window; otherwise the state would be released on return and the
  // handlers would find nothing to lock.
  forms::keep_with(sh.window, st);
  // A first search with an empty box fills the table before the clerk types anything.
  search_households(m, *st);
}

}  // namespace

// A null edit_item opens an empty form. For an edit, the record supplies both the id and the
// preset texts, so no request is needed before the form opens.
void group_form(MainPage& m, const json& edit_item) {
  auto st = std::make_shared<GroupFormState>();
  st->gid = id_of(edit_item);
  DialogShell sh =
      _dialog_shell(&m, st->gid ? QStringLiteral("编辑村民小组") : QStringLiteral("新增村民小组"), QStringLiteral("520x480"));
  st->win = sh.window;
  QWidget* box = sh.box;
  // leader_picker looks up leader_name and phone by key, so both must stay in kGroupEntries.
  for (const auto& [key, label] : kGroupEntries) {
    _entry(box, q(label), st->entries, QString::fromLatin1(key), 420);
    QLineEdit* e = st->entries[QString::fromLatin1(key)];
    e->setObjectName(QStringLiteral("entry_") + QString::fromLatin1(key));
    if (edit_item.is_object()) {
      std::string v = text_of(edit_item, key);
      if (!v.empty()) e->setText(q(v));
    }
  }
  MainPage* mp = &m;
  std::weak_ptr<GroupFormState> weak = st;
  QPushButton* pick = forms::tone_button(QStringLiteral("从户籍选户填入组长"), box, Tone::soft);
  pick->setObjectName("pick_leader_btn");
  // The picker gets the weak pointer itself, not a locked one, so an open picker does not prolong
  // the life of this form's state.
  QObject::connect(pick, &QPushButton::clicked, box, [mp, weak] { leader_picker(*mp, weak); });
  forms::add_field_widget(box, pick);
  QPushButton* save = _primary_btn(sh.card, QStringLiteral("保存"), [mp, weak] {
    if (auto s = weak.lock()) save_group(*mp, *s);
  });
  save->setObjectName("save_btn");
  forms::keep_with(sh.window, st);
}

void edit_group_selected(MainPage& m) {
  Selected s = selected_of(m, "groups");
  if (!s.id) return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择村民小组"));
  // Needed because group_form takes a null record as a new group: without this check, an edit of a
  // row missing from the last load would open an empty form and create a second group.
  if (!s.record.is_object())
    return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("未找到村民小组数据，请先刷新"));
  group_form(m, s.record);
}

// The id alone is enough to delete. The record only supplies the name for the question, so group 7
// without a loaded name is asked about as 7.
void delete_group_selected(MainPage& m) {
  Selected s = selected_of(m, "groups");
  if (!s.id) return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择村民小组"));
  std::string name = text::strip(text_of(s.record, "name"));
  if (name.empty()) name = std::to_string(*s.id);
  if (!m.services().ask_no_default(&m, QStringLiteral("确认"),
                                   QStringLiteral("删除村民小组「%1」？\n（仍有户籍户挂靠时不可删）").arg(q(name))))
    return;
  // A refusal by the server, such as for a group that still has households, arrives here as an
  // exception. It is shown and the lists are not reloaded.
  try {
    m.http().delete_("/api/groups/" + std::to_string(*s.id));
  } catch (const std::exception& e) {
    m.services().show_error(&m, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
    return;
  }
  after_group_change(m);
}

// The dialog is built after the reply has arrived, so a failed request shows an error box and no
// empty window. With nothing selected it returns without a message.
void open_group_households(MainPage& m) {
  Selected s = selected_of(m, "groups");
  if (!s.id) return;
  // The id and name are copied before the worker starts, so changing the selection during the
  // request cannot mix two groups.
  const long long gid = *s.id;
  std::string name = text::strip(text_of(s.record, "name"));
  if (name.empty()) name = "村民小组#" + std::to_string(gid);
  Api* api = &m.http();
  MainPage* mp = &m;
  run_in_worker(
      &m, [api, gid] { return api->get("/api/groups/" + std::to_string(gid) + "/households", {{"page_size", "200"}}); },
      [mp, name](Outcome<json> out) {
        if (!out.ok()) return mp->services().show_error(mp, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
        const json& reply = *out.value;
        // A reply of any other shape counts as an empty list and leads to the notice below.
        json items = reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"]
                                                                                                 : json::array();
        // The total comes from the server and can exceed the rows shown: a group of 350 households
        // has 350 in the title, while one page of 200 was requested. Without a total the row count
        // stands in.
        std::string total = text_of(reply, "total");
        if (total.empty()) total = std::to_string(items.size());
        DialogShell sh = _dialog_shell(mp, q(name + " · 户籍户（" + total + "）"), QStringLiteral("720x480"));
        QPointer<QDialog> win(sh.window);
        QVBoxLayout* col = forms::column(sh.box);
        if (items.empty()) {
          QLabel* l = plain_label(QStringLiteral("暂无户籍户归属该村民小组"), sh.box, _font(12), C.muted);
          l->setContentsMargins(10, 8, 10, 0);
          col->addWidget(l);
          return;
        }
        for (const auto& row : items) {
          auto hid = id_of(row);
          auto* f = new QFrame(sh.box);
          style_panel(f, C.stat, 10);
          auto* line = new QHBoxLayout(f);
          line->setContentsMargins(12, 8, 12, 8);
          line->addWidget(plain_label(q(household_row_text(row, "  ")), f, _font(12), C.ink), 1);
          QPushButton* open = forms::tone_button(QStringLiteral("一户一档"), f, Tone::soft, 28);
          // The list closes before the dossier opens. A row without a readable id only closes it.
          QObject::connect(open, &QPushButton::clicked, f, [mp, win, hid] {
            if (win) win->close();
            if (hid) mp->open_dossier(*hid);
          });
          line->addWidget(open);
          col->addWidget(f);
          col->addSpacing(6);
        }
      });
}

// The record may be null here; the dialog then shows the id without a name and presets no group.
// The false means that no dossier opens after the save, since the command came from the list.
void set_household_group_selected(MainPage& m) {
  Selected s = selected_of(m, "households");
  if (!s.id) return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择户籍户"));
  set_household_group_dialog(m, *s.id, s.record, false);
}

namespace {
struct HouseholdGroupState {
  std::map<std::string, long long> groups;  // label → group id
  QPointer<QDialog> win;
  QComboBox* box = nullptr;
};
}  // namespace

// The window opens at once with the no-group choice, and the other choices arrive from a worker.
// refresh says whether the household's dossier is opened again after a save.
void set_household_group_dialog(MainPage& m, long long hid, const json& household, bool refresh) {
  auto st = std::make_shared<HouseholdGroupState>();
  DialogShell sh = _dialog_shell(&m, QStringLiteral("设置村民小组"), QStringLiteral("420x280"));
  st->win = sh.window;
  std::string head = household.is_object() ? text_of(household, "head_name") : std::string();
  QLabel* line = plain_label(q("户籍户 #" + std::to_string(hid) + "  " + head), sh.box, _font(13), C.ink);
  line->setContentsMargins(10, 10, 10, 0);
  forms::column(sh.box)->addWidget(line);
  st->box = forms::choice_box(sh.box, {q(forms::NO_GROUP)}, 300);
  st->box->setObjectName("group_box");
  forms::add_field_widget(sh.box, st->box);
  // Empty when the household has no group or no record was given, which leaves the no-group choice
  // selected.
  std::optional<long long> current = household.is_object() ? forms::parse_whole(text_of(household, "group_id"))
                                                           : std::nullopt;
  Api* api = &m.http();
  MainPage* mp = &m;
  std::weak_ptr<HouseholdGroupState> weak = st;
  run_in_worker(
      sh.window, [api] { return api->get("/api/groups/options"); },
      [mp, weak, current](Outcome<json> out) {
        // Fails once the dialog is closed and its state released, so a late reply is dropped
        // before any widget is touched.
        auto s = weak.lock();
        if (!s) return;
        if (!out.ok()) return mp->services().show_error(s->win, QStringLiteral("失败"), q(Api::_zh_err(out.error)));
        // The no-group label is listed again because clear() below also removes the one put in
        // when the box was created.
        QStringList labels{q(forms::NO_GROUP)};
        QString chosen = q(forms::NO_GROUP);
        const json& reply = *out.value;
        if (reply.is_object() && reply.contains("items") && reply["items"].is_array())
          for (const auto& g : reply["items"]) {
            auto id = id_of(g);
            // Two empty optionals compare equal, so without this skip a group lacking an id would
            // be preselected for a household that has no group.
            if (!id) continue;
            std::string label = forms::group_label(g);
            s->groups[label] = *id;
            labels << q(label);
            if (current == id) chosen = q(label);
          }
        s->box->clear();
        s->box->addItems(labels);
        // Has to come after addItems, since the label must be in the box before it can be
        // selected.
        s->box->setCurrentText(chosen);
      });
  QPushButton* save = _primary_btn(sh.card, QStringLiteral("保存"), [mp, weak, hid, refresh] {
    auto s = weak.lock();
    if (!s) return;
    // The label is turned back into an id through the map filled with the choices. No id becomes
    // JSON null, so the body is {"group_id": 3} for group 3 and {"group_id": null} for none.
    auto gid = forms::group_id_for(s->box->currentText().toStdString(), s->groups);
    try {
      mp->http().put("/api/households/" + std::to_string(hid) + "/group",
                     json{{"group_id", gid ? json(*gid) : json(nullptr)}});
    } catch (const std::exception& e) {
      mp->services().show_error(s->win, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
      return;
    }
    // Reached after the server accepted the change. The household list reloads in either case, the
    // dossier only for a caller that passed refresh.
    s->win->close();
    mp->load("households");
    if (refresh) mp->open_dossier(hid);
  });
  save->setObjectName("save_btn");
  forms::keep_with(sh.window, st);
}

// The installed group form passes a null record and therefore adds; editing is reached through the
// list command below.
void install_groups(MainPageOps& ops) {
  ops.group_form.replace([](MainPage& m) { group_form(m, nullptr); });
  ops.set_household_group_dialog.replace(
      [](MainPage& m, long long hid, const json& household, bool refresh) {
        set_household_group_dialog(m, hid, household, refresh);
      });
  using ListCommand = decltype(ops.list_command)::Op;
  // Four commands are answered here and the rest go to the handler that was there before, so this
  // layer can sit on top of the one from install_record_forms, or under it, without hiding its
  // command.
  ops.list_command.wrap([](ListCommand inner) -> ListCommand {
    return [inner](MainPage& m, const std::string& kind, const std::string& command) {
      if (command == "edit_group_selected") return edit_group_selected(m);
      if (command == "delete_group_selected") return delete_group_selected(m);
      if (command == "open_group_households") return open_group_households(m);
      if (command == "set_household_group_selected") return set_household_group_selected(m);
      inner(m, kind, command);
    };
  });
}

}  // namespace velso::client::groups
