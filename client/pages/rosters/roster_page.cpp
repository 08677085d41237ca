// The team-roster pages (see roster_page.hpp).
#include "client/pages/rosters/roster_page.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/record_forms.hpp"
#include "client/pages/rosters/roster_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

namespace {

using forms::text_of;
using rosters::Entries;

// Shows and edits team rosters, one page per team type, all built from the same widget and driven
// by the same functions. RostersState holds the pages by team and names the current team; the
// action functions take no team but find their page through shown_roster, so the handlers and the
// tab loader set the current team first. Lists load in a worker. Dialogs collect their fields in
// an entry map, the rosters rules turn it into a request body, and a successful save reloads the
// list.
RostersState& st_of(MainPage& m) { return m.state<RostersState>(); }

QString title_of(const std::string& team) { return q(rosters::team_title(team)); }

QStringList labels_of(const std::vector<BranchChoice>& choices) {
  QStringList out;
  for (const auto& c : choices) out << q(c.label);
  return out;
}

// Runs a handler on the page of that team type.
std::function<void()> on_team(MainPage& m, const std::string& team, void (*run)(MainPage&)) {
  // The team is set when the handler runs, not when it is made, because another team's page may
  // have been used in between.
  return [mp = &m, team, run] {
    st_of(*mp)._load_team_type = team;
    run(*mp);
  };
}

// Takes the texts as they stand at the call, without stripping, so it has to run while the
// dialog's fields still exist.
Entries values_of(const EntryStore& entries) {
  Entries out;
  for (const auto& [key, e] : entries) out[key.toStdString()] = e->text().toStdString();
  return out;
}

void add_entries(QWidget* box, EntryStore& entries, std::initializer_list<std::pair<const char*, const char*>> fields,
                 const json& row, int width) {
  // Each field is created under its key, then found again to get an object name and, when `row` is
  // an object, its current value. The add dialogs pass null and so start blank.
  for (auto [key, label] : fields) {
    _entry(box, q(label), entries, q(key), width);
    QLineEdit* e = entries[q(key)];
    e->setObjectName(QStringLiteral("roster_") + q(key));
    if (row.is_object()) e->setText(q(text_of(row, key)));
  }
}

// ISO layout, yyyy-MM-dd, the same as the term fields ask for.
std::string today_of(MainPage& m) { return m.services().now().date().toString(Qt::ISODate).toStdString(); }

// A term may not end before it starts.
void term_dates_in_order(EntryStore& entries) {
  // Both fields must already be in the store, so this comes after add_entries; operator[] would
  // otherwise insert null pointers for them.
  date_not_before(entries[QStringLiteral("term_end")], entries[QStringLiteral("term_start")]);
}

// The choices depend on the team. The box is editable by default, so a title outside the list can
// be typed.
QComboBox* role_choice(QWidget* box, const std::string& team, const QString& preset, int width) {
  return labelled_choice(box, QStringLiteral("职务*"), forms::qlist(rosters::team_role_options(team)), preset,
                         "roster_role", width);
}

// A save from a roster dialog: on success it closes, the page reloads and done shows.
void save_and_reload(MainPage& m, QDialog* win, const std::function<void()>& send, const QString& done) {
  if (!request_from_dialog(m, win, send)) return;
  // The dialog closes before the reload and the message, so the message belongs to the main page
  // and not to a closed dialog.
  win->close();
  load_committee_members(m);
  m.services().show_info(&m, QStringLiteral("完成"), done);
}

// The box holds only a label, so the id is looked up again among the choices that were offered.
// Text for which choice_id finds nothing gives null.
json grid_id_of(const std::vector<BranchChoice>& choices, const QComboBox* box) {
  auto id = rosters::choice_id(choices, text::strip(box->currentText().toStdString()));
  return id ? json(*id) : json(nullptr);
}

}  // namespace

TeamRosterPage::TeamRosterPage(MainPage& m, const TabDef& d, QWidget* parent)
    : QWidget(parent), def(d), team_type(d.team_type) {
  setObjectName(q("roster_" + team_type));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  auto* bar = new QHBoxLayout();
  bar->setSpacing(8);
  q_committee = page_entry(this, "q_committee", QStringLiteral("姓名/身份证/职务"), 200);
  QObject::connect(q_committee, &QLineEdit::returnPressed, this, on_team(m, team_type, load_committee_members));
  bar->addWidget(q_committee);
  committee_current_only = new QCheckBox(QStringLiteral("仅看在任"), this);
  committee_current_only->setFont(_font(13));
  committee_current_only->setObjectName("committee_current_only");
  // No handler is attached to this box, so a change takes effect at the next load.
  committee_current_only->setChecked(true);
  bar->addWidget(committee_current_only);
  // Passed as `before` to add_page_actions, so the team is set before the button's function looks
  // up its page.
  auto to_team = [mp = &m, team = team_type] { st_of(*mp)._load_team_type = team; };
  add_page_actions(m, this, bar, {{"committee_query", "查询", Tone::accent, 70, load_committee_members}}, to_team);
  bar->addStretch(1);
  if (m.can_write) {
    // The tab definition may bring its own label; when that is empty, the label is 添加 followed by
    // the team's title.
    std::string add = d.add_label.empty() ? "添加" + rosters::team_title(team_type) : std::string(d.add_label);
    bar->addWidget(page_button(this, "committee_add", q(add), Tone::accent, 140, on_team(m, team_type, add_committee_member)));
    add_page_actions(m, this, bar,
                     {{"committee_edit", "编辑", Tone::soft, 64, edit_committee_member_selected},
                      {"committee_toggle", "卸任/复任", Tone::soft, 90, toggle_committee_member_current},
                      {"committee_delete", "删除", Tone::danger, 64, delete_committee_member_selected}},
                     to_team);
  }
  col->addLayout(bar);
  QLabel* hint = plain_label(q(d.hint), this, _font(12), C.muted);
  hint->setWordWrap(true);
  col->addWidget(hint);
  std::vector<std::string> keys;
  for (auto k : d.columns) keys.emplace_back(k);
  // Kept as a member because each later fill needs the same columns, in the same order, as the
  // table was built with.
  _committee_cols = rosters::roster_columns(keys);
  tree_committee = record_table(this, "tree_committee", _committee_cols);
  // The edit function reads the row from the table's selection, so the clicked item is not passed
  // on.
  QObject::connect(tree_committee, &QTreeWidget::itemDoubleClicked, this,
                   [run = on_team(m, team_type, edit_committee_member_selected)] { run(); });
  col->addWidget(tree_committee, 1);
}

void _build_team_roster_tab(MainPage& m, QWidget* page, const TabDef& def) {
  style_treeview(page->window());
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 14, 16, 16);
  auto* roster = new TeamRosterPage(m, def, page);
  col->addWidget(roster, 1);
  // The key must be the team type, since shown_roster looks the page up by it.
  st_of(m).pages[roster->team_type] = roster;
}

// Null when no page for the current team has been built, or when it has been destroyed since.
// Callers then return without a message.
TeamRosterPage* shown_roster(MainPage& m) {
  auto& st = st_of(m);
  auto it = st.pages.find(st._load_team_type);
  return it == st.pages.end() ? nullptr : it->second.data();
}

void load_committee_members(MainPage& m) {
  TeamRosterPage* page = shown_roster(m);
  if (!page) return;
  Api* api = &m.http();
  MainPage* mp = &m;
  // The inputs are read here, on the UI thread, and the worker gets a copy. One page of 200
  // entries is asked for, and nothing here requests a second.
  Params p{{"q", text::strip(page->q_committee->text().toStdString())},
           {"current_only", page->committee_current_only->isChecked() ? "true" : "false"},
           {"team_type", page->team_type},
           {"page", "1"},
           {"page_size", "200"},
           {"online", "true"}};
  // The reply goes to the page that asked for it. Looking it up through shown_roster in the
  // callback could give another page, as the current team may have changed meanwhile.
  QPointer<TeamRosterPage> target = page;
  run_in_worker(
      page, [api, p] { return api->get("/api/committee_members", p); },
      [mp, target](Outcome<json> out) {
        // Counted before the outcome is checked, so failed loads count as well.
        ++target->loads;
        if (!out.ok()) return mp->services().show_error(mp, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
        const json& reply = *out.value;
        // A reply without an items array empties the list, while a failed request has already
        // returned above and keeps the old one.
        target->_committee_items =
            reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"] : json::array();
        // Rows and items are replaced together, because _selected_committee finds the record by
        // looking up a row's id in _committee_items.
        fill_record_table(target->tree_committee, target->_committee_cols, target->_committee_items,
                          rosters::roster_cell);
      },
      &page->gate);
}

// A failed fetch does not stop the dialog: grid_choices gets null instead of a reply.
// add_committee_member takes front() of the result, so the list must hold at least one entry even
// then.
std::vector<BranchChoice> _fetch_grid_choices(MainPage& m) {
  try {
    return rosters::grid_choices(m.http().get("/api/grids", {{"mine", "false"}}));
  } catch (const std::exception&) {
    return rosters::grid_choices(nullptr);
  }
}

void add_committee_member(MainPage& m) {
  TeamRosterPage* page = shown_roster(m);
  if (!page) return;
  const std::string team = page->team_type;
  // Stationed cadres are typed in by hand and not picked from the residents, so they have a dialog
  // of their own.
  if (team == "stationed") return _add_stationed_cadre(m);
  const bool grid = team == "grid";
  DialogShell sh = _dialog_shell(&m, QStringLiteral("添加") + title_of(team), QStringLiteral("580x700"), false);
  sh.window->setMinimumSize(520, 600);
  QLabel* note = plain_label(grid ? QStringLiteral("请先选择户籍居民，再填写职务、分管分工，并可挂到具体网格")
                                  : QStringLiteral("请先选择户籍居民，再填写职务、分管分工与任期"),
                             sh.box, _font(12), C.muted);
  note->setContentsMargins(10, 8, 10, 0);
  forms::column(sh.box)->addWidget(note);
  // The search and its button on one line, above the residents found.
  auto* search_line = new QWidget(sh.box);
  auto* search_row = new QHBoxLayout(search_line);
  search_row->setContentsMargins(0, 0, 0, 0);
  search_row->setSpacing(8);
  auto* search = new QLineEdit(search_line);
  search->setObjectName("roster_search");
  search->setFixedSize(392, 34);
  search->setPlaceholderText(QStringLiteral("搜索居民后点查询"));
  search_row->addWidget(search);
  QPushButton* query = forms::tone_button(QStringLiteral("查询居民"), search_line, Tone::soft, 34, 100);
  search_row->addWidget(query);
  search_row->addStretch(1);
  forms::add_field_widget(sh.box, search_line);
  auto* table = new QTreeWidget(sh.box);
  table->setObjectName("roster_residents");
  table->setColumnCount(1);
  table->setHeaderLabels({QStringLiteral("可选居民")});
  table->setFixedSize(500, 36 * 4 + 44);  // with every field below it inside a 780 px screen
  use_treeview_style(table);
  forms::add_field_widget(sh.box, table);

  // Each search fills this map and the save handler reads it. It is shared because both run after
  // this function has returned.
  auto rows = std::make_shared<std::map<std::string, json>>();
  MainPage* mp = &m;
  QPointer<QDialog> win = sh.window;
  auto run_search = [mp, win, search, table, rows] {
    if (win)
      forms::search_into_table(*mp, win, search, table, *rows, "/api/residents",
                               [](const json& row) { return forms::pick_row_label(row, false); });
  };
  QObject::connect(query, &QPushButton::clicked, query, run_search);
  own_enter(search);  // Enter searches; it does not confirm the dialog
  QObject::connect(search, &QLineEdit::returnPressed, search, run_search);

  QComboBox* role = role_choice(sh.box, team, q(rosters::team_default_role(team)), 480);
  EntryStore entries;
  add_entries(sh.box, entries, {{"duty_desc", "分管分工"}}, nullptr, 480);
  std::vector<BranchChoice> grids;
  QComboBox* grid_box = nullptr;
  if (grid) {
    grids = _fetch_grid_choices(m);
    grid_box = labelled_choice(sh.box, QStringLiteral("负责网格"), labels_of(grids), q(grids.front().label),
                               "roster_grid", 480);
  }
  // Two to a row: the whole form stays inside a 780 px screen beside the residents' list.
  for (auto [left, right] : {std::pair{std::pair{"term_start", "任期起(YYYY-MM-DD)"}, std::pair{"term_end", "任期止(YYYY-MM-DD)"}},
                             std::pair{std::pair{"address", "地址"}, std::pair{"remark", "备注"}}}) {
    // The two fields stand side by side but land in the same store, so saving reads them like the
    // others.
    const std::vector<QWidget*> pair = forms::field_columns(sh.box, 2);
    add_entries(pair[0], entries, {left}, nullptr, 226);
    add_entries(pair[1], entries, {right}, nullptr, 226);
  }
  term_dates_in_order(entries);
  // Copying `entries` copies pointers to the fields, not their text, so the values are read at the
  // click. `grids` is copied so that the chosen label is matched against the list the box was
  // filled from.
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("确定添加"), [mp, win, team, table, rows, role, entries, grids,
                                                                      grid_box] {
    if (!win) return;
    QTreeWidgetItem* chosen = table->currentItem();
    // Qt can have a current item that is not selected, so both are checked before it counts as a
    // choice.
    if (!chosen || !chosen->isSelected()) {
      mp->services().show_warning(win, QStringLiteral("提示"), QStringLiteral("请先选择居民"));
      return;
    }
    // The user role of a row holds the text key of its resident in `rows`.
    auto row = rows->find(chosen->data(0, Qt::UserRole).toString().toStdString());
    if (row == rows->end()) {
      mp->services().show_warning(win, QStringLiteral("提示"), QStringLiteral("未找到所选居民"));
      return;
    }
    Entries e = values_of(entries);
    e["role_title"] = role->currentText().toStdString();
    // Only the grid team has a grid box; for the other teams null is passed.
    json body = rosters::add_body(team, row->second, e, grid_box ? grid_id_of(grids, grid_box) : json(nullptr));
    // Runs on the finished body just before it is sent, so a change it makes for a term that has
    // already ended goes out with the request.
    rosters::end_ended_term(body, today_of(*mp));
    save_and_reload(*mp, win, [&] { mp->http().post("/api/committee_members", body); },
                    q("已添加：" + text_of(row->second, "name")));
  });
  ok->setObjectName("save_btn");
  // A first search as soon as the widgets are ready, so the list can show residents before
  // anything is typed.
  run_search();
}

void _add_stationed_cadre(MainPage& m) {
  DialogShell sh = _dialog_shell(&m, QStringLiteral("添加驻村干部"), QStringLiteral("520x520"), false);
  sh.window->setMinimumSize(480, 460);
  QLabel* note = plain_label(QStringLiteral("驻村干部一般非本村户籍，请直接填写姓名；职务可选辅警等。"), sh.box,
                             _font(12), C.muted);
  note->setContentsMargins(10, 8, 10, 0);
  forms::column(sh.box)->addWidget(note);
  EntryStore entries;
  add_entries(sh.box, entries, {{"name", "姓名*"}}, nullptr, 440);
  QComboBox* gender = labelled_choice(sh.box, QStringLiteral("性别"),
                                      {QStringLiteral("男"), QStringLiteral("女"), QStringLiteral("未知")},
                                      QStringLiteral("未知"), "roster_gender", 440);
  add_entries(sh.box, entries, {{"phone", "手机（选填）"}}, nullptr, 440);
  QComboBox* role = role_choice(sh.box, "stationed", QStringLiteral("驻村干部"), 440);
  add_entries(sh.box, entries,
              {{"duty_desc", "分管分工"},
               {"term_start", "任期起(YYYY-MM-DD)"},
               {"term_end", "任期止(YYYY-MM-DD)"},
               {"address", "单位/住址（选填）"},
               {"remark", "备注"}},
              nullptr, 440);
  term_dates_in_order(entries);
  MainPage* mp = &m;
  QPointer<QDialog> win = sh.window;
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("确定添加"), [mp, win, entries, gender, role] {
    if (!win) return;
    Entries e = values_of(entries);
    e["gender"] = gender->currentText().toStdString();
    e["role_title"] = role->currentText().toStdString();
    json body = rosters::stationed_body(e);
    rosters::end_ended_term(body, today_of(*mp));
    // The name is taken from the body, so the check applies to what would be sent and not to the
    // raw field. It has to be a string there, or get throws.
    std::string name = body["name"].get<std::string>();
    if (name.empty()) {
      mp->services().show_warning(win, QStringLiteral("提示"), QStringLiteral("请填写姓名"));
      return;
    }
    save_and_reload(*mp, win, [&] { mp->http().post("/api/committee_members", body); }, q("已添加驻村干部：" + name));
  });
  ok->setObjectName("save_btn");
}

// Null stands for no page, no selection or a row whose record is no longer in the items. Only a
// missing selection shows the hint, and callers simply return.
json _selected_committee(MainPage& m) {
  TeamRosterPage* page = shown_roster(m);
  if (!page) return nullptr;
  return selected_or_hint(m, page->tree_committee, page->_committee_items,
                          QStringLiteral("请先选择") + title_of(page->team_type));
}

void edit_committee_member_selected(MainPage& m) {
  TeamRosterPage* page = shown_roster(m);
  if (!page) return;
  json row = _selected_committee(m);
  if (row.is_null()) return;
  const std::string team = page->team_type;
  // Hand-entered members get fields for name, gender and phone; for the others the form leaves
  // these out.
  const bool hand = rosters::is_hand_entered(team, row), grid = team == "grid";
  DialogShell sh = _dialog_shell(&m, QStringLiteral("编辑") + title_of(team) + q(" · " + text_of(row, "name")),
                                 hand || grid ? QStringLiteral("500x560") : QStringLiteral("480x500"), false);
  sh.window->setMinimumSize(440, 420);
  EntryStore entries;
  QComboBox* gender = nullptr;
  if (hand) {
    add_entries(sh.box, entries, {{"name", "姓名*"}}, row, 420);
    std::string g = text::strip(text_of(row, "gender"));
    // Anything other than 男 or 女, blank included, is preset as 未知.
    if (g != "男" && g != "女") g = "未知";
    gender = labelled_choice(sh.box, QStringLiteral("性别"),
                             {QStringLiteral("男"), QStringLiteral("女"), QStringLiteral("未知")}, q(g), "roster_gender",
                             420);
    add_entries(sh.box, entries, {{"phone", "手机"}}, row, 420);
  }
  QComboBox* role = labelled_choice(sh.box, QStringLiteral("职务"), forms::qlist(rosters::team_role_options(team)),
                                    q(rosters::role_preset(team, row)), "roster_role", 420);
  add_entries(sh.box, entries, {{"duty_desc", "分管分工"}}, row, 420);
  std::vector<BranchChoice> grids;
  QComboBox* grid_box = nullptr;
  if (grid) {
    grids = _fetch_grid_choices(m);
    QString preset = q(rosters::grid_preset(grids, row));
    grid_box = labelled_choice(sh.box, QStringLiteral("负责网格"), labels_of(grids), preset, "roster_grid", 420);
  }
  add_entries(sh.box, entries,
              {{"term_start", "任期起(YYYY-MM-DD)"}, {"term_end", "任期止(YYYY-MM-DD)"}, {"address", "地址"}, {"remark", "备注"}},
              row, 420);
  term_dates_in_order(entries);
  MainPage* mp = &m;
  QPointer<QDialog> win = sh.window;
  // Always has a value: selected_record returns an item only when its record_id equals the
  // selected id. The toggle and delete functions rely on the same rule when they dereference it.
  auto mid = record_id(row);
  // The row is captured as a copy, so a reload while the dialog is open does not change the record
  // the edit starts from.
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("确定保存"), [mp, win, team, row, mid, hand, entries, gender,
                                                                      role, grids, grid_box] {
    if (!win) return;
    Entries e = values_of(entries);
    e["role_title"] = role->currentText().toStdString();
    // Without the gender box the key is left out of the entries; edit_body is told the same
    // through `hand`.
    if (gender) e["gender"] = gender->currentText().toStdString();
    json body = rosters::edit_body(team, row, e, grid_box ? grid_id_of(grids, grid_box) : json(nullptr), hand);
    rosters::end_ended_term(body, today_of(*mp));
    save_and_reload(*mp, win, [&] { mp->http().put("/api/committee_members/" + std::to_string(*mid), body); },
                    QStringLiteral("已保存"));
  });
  ok->setObjectName("save_btn");
}

void toggle_committee_member_current(MainPage& m) {
  TeamRosterPage* page = shown_roster(m);
  if (!page) return;
  json row = _selected_committee(m);
  if (row.is_null()) return;
  // This is the state to move to, not the present one: true means the member returns to office.
  const bool now_current = !rosters::is_current(row);
  // Only a return to office is held back by an ended term; leaving office needs no date check. The
  // message sends the user to the edit form to extend the term first.
  if (now_current && rosters::term_ended(row, today_of(m)))
    return m.services().show_info(&m, QStringLiteral("提示"),
                                  q("「" + text_of(row, "name") + "」的任期止（" + text_of(row, "term_end") +
                                    "）已过，不能设为在任。\n如已连任，请先点「编辑」改任期止。"));
  QString question = q("确定将「" + text_of(row, "name") + "」设为" + (now_current ? "复任" : "卸任") + "？");
  if (!m.services().ask_yes_no(&m, QStringLiteral("确认"), question)) return;
  // A failed request returns after the message, so the list is reloaded only when the change went
  // through.
  try {
    m.http().put("/api/committee_members/" + std::to_string(*record_id(row)),
                 rosters::toggle_body(page->team_type, row, now_current));
  } catch (const std::exception& e) {
    m.services().show_error(&m, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
    return;
  }
  load_committee_members(m);
}

void delete_committee_member_selected(MainPage& m) {
  TeamRosterPage* page = shown_roster(m);
  if (!page) return;
  json row = _selected_committee(m);
  if (row.is_null()) return;
  // False means the user declined or the request failed, and a failure has already been shown;
  // either way the list stays as it is.
  if (!confirm_and_delete(m, QStringLiteral("确认删除"),
                          QStringLiteral("确定删除") + title_of(page->team_type) + q("「" + text_of(row, "name") + "」？"),
                          "/api/committee_members/" + std::to_string(*record_id(row))))
    return;
  load_committee_members(m);
}

void install_team_rosters(MainPageOps& ops) {
  for (const char* kind : {"committee_members", "stationed_cadres", "finance_team", "grid_workers"}) {
    // The result is used at once without a test, so each kind in the list must have a tab
    // definition. The builder keeps this pointer, so the definition has to live as long as the
    // registered page.
    const TabDef* def = find_tab_def(kind);
    const std::string team(def->team_type);
    ops.pages[kind] = PageSpec{[def](MainPage& m, QWidget* page) { _build_team_roster_tab(m, page, *def); },
                               [team](MainPage& m) {
                                 // Opening a tab makes its team the current one; without this the
                                 // load would go to the team used last.
                                 st_of(m)._load_team_type = team;
                                 load_committee_members(m);
                               },
                               {}};
  }
}

}  // namespace velso::client
