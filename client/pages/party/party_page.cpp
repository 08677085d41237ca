// The party page (see party_page.hpp).
#include "client/pages/party/party_page.hpp"

#include <algorithm>

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "util/text.hpp"
#include "client/core/tab_defs.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/record_forms.hpp"
#include "client/pages/party/party_rules.hpp"
#include "client/pages/record_table.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/segmented_switch.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

namespace {

using forms::text_of;
using party::is_roster;

// Builds the party page and runs its traffic with the server. PartyState is shared by the
// functions here: it holds the widgets, the last loaded items, the selected branch and the shown
// segment. A load reads the filter fields, fetches in a worker and refills its table in the
// callback. The branch load comes first in the chain, since its reply settles the selected branch
// and then starts the roster load for it. Dialogs send their change, close and start the loads
// again, so the tables show what the server returns and are not patched locally.
const char* const kKind = "party_members";

// The widths add up to 110 + 3 × 44 = 242, which fits the 300 left in the 324-wide branch panel
// after its margins of 12 on both sides. Widening a column or adding one has to stay within that.
const std::vector<TableColumn> kBranchCols = {
    {"name", QStringLiteral("支部"), 110, true},
    {"full_count", QStringLiteral("正式"), 44},
    {"probation_count", QStringLiteral("预备"), 44},
    {"activist_count", QStringLiteral("积极分子"), 44}};
// The same list goes to record_table when the tree is made and to fill_record_table on a load.
// Both must get the same one, or values would land under the wrong headings.
const std::vector<TableColumn> kMemberCols = {
    {"id", QStringLiteral("编号"), 80},           {"name", QStringLiteral("姓名"), 110},
    {"id_card", QStringLiteral("身份证"), 110},   {"phone", QStringLiteral("手机"), 80},
    {"join_date", QStringLiteral("入党日期"), 80}, {"duty", QStringLiteral("职务"), 80},
    {"introducer", QStringLiteral("介绍人"), 80}};
const std::vector<TableColumn> kAwardCols = {
    {"id", QStringLiteral("编号"), 90},           {"award_year", QStringLiteral("年度"), 90},
    {"name", QStringLiteral("姓名"), 90},         {"party_branch", QStringLiteral("支部"), 90},
    {"award_title", QStringLiteral("称号"), 90},  {"award_level", QStringLiteral("层级"), 90},
    {"award_date", QStringLiteral("表彰日"), 90}, {"remark", QStringLiteral("备注"), 140}};

PartyState& st_of(MainPage& m) { return m.state<PartyState>(); }
// The branch tree stands for the whole page, because build_left sets it during the build. The page
// functions test this first, so a call that comes before the tab has been opened does nothing
// instead of using null widgets.
bool built(MainPage& m) { return m.find_state<PartyState>() && st_of(m).tree_party_branch; }

std::string entry_text(const QLineEdit* e) { return e ? text::strip(e->text().toStdString()) : std::string(); }

// Turns a reply of an unexpected shape into an empty array, so callers can loop over it and take
// its size without further checks. A null reply and {"items": null} both give [].
json items_of(const json& reply) {
  return reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"] : json::array();
}

void load_failed(MainPage& m, const std::string& error) {
  m.services().show_error(&m, QStringLiteral("党建"), q(Api::_zh_err(error)));
}

// Finds the row by the id kept in the first column's Qt::UserRole. The selection is cleared first,
// so an id that is not in the tree leaves nothing selected. Callers block the tree's signals
// around this, otherwise the selection change would start a roster load of its own.
void select_row_of(QTreeWidget* tree, long long id) {
  tree->clearSelection();
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* it = tree->topLevelItem(i);
    if (it->data(0, Qt::UserRole).toLongLong() == id) {
      it->setSelected(true);
      tree->setCurrentItem(it);
      return;
    }
  }
}

// Branches without a usable id are left out, because a choice made here has to lead back to an id
// when the form is saved.
std::vector<BranchChoice> loaded_branch_choices(MainPage& m) {
  std::vector<BranchChoice> out;
  for (const auto& b : st_of(m)._party_branch_items)
    if (auto id = record_id(b)) out.push_back({text_of(b, "name"), id});
  return out;
}

// Looks only at the items of the last branch load, which the search field may have narrowed. A
// false result therefore means "not in the list now", not "does not exist".
bool branch_loaded(MainPage& m, long long id) {
  for (const auto& b : st_of(m)._party_branch_items)
    if (record_id(b) == id) return true;
  return false;
}

QStringList status_choices() {
  QStringList out;
  for (const char* s : party::kStatusChoices) out << q(s);
  return out;
}

QStringList labels_of(const std::vector<BranchChoice>& choices) {
  QStringList out;
  for (const auto& c : choices) out << q(c.label);
  return out;
}

// Leaves the spaces in, unlike entry_text; award_year_filter strips the text itself.
std::string std_text(const QLineEdit* e) { return e ? e->text().toStdString() : std::string(); }

// Fills the branch side and sets tree_party_branch, the pointer built() tests. From here on the
// page counts as built although the right side does not exist yet, so nothing may start a load
// until both sides are done.
void build_left(MainPage& m, QWidget* left) {
  auto& st = st_of(m);
  MainPage* mp = &m;
  auto* col = new QVBoxLayout(left);
  col->setContentsMargins(12, 12, 12, 12);
  col->setSpacing(8);
  col->addWidget(plain_label(QStringLiteral("党支部"), left, _font(14, Weight::bold), C.ink));
  auto* bar = new QHBoxLayout();
  st.q_party_branch = page_entry(left, "q_party_branch", QStringLiteral("搜索支部"), 0);
  QObject::connect(st.q_party_branch, &QLineEdit::returnPressed, &m, [mp] { load_party_branches(*mp); });
  bar->addWidget(st.q_party_branch, 1);
  add_page_actions(m, left, bar, {{"party_branch_query", "查", Tone::soft, 44, load_party_branches}});
  col->addLayout(bar);
  st.tree_party_branch = record_table(left, "tree_party_branch", kBranchCols);
  // A selection made by the user arrives here with reload left at its default of true, so the
  // roster follows the click. Selections made by code run under a QSignalBlocker and do not pass
  // this way.
  QObject::connect(st.tree_party_branch, &QTreeWidget::itemSelectionChanged, &m,
                   [mp] { _on_party_branch_select(*mp); });
  col->addWidget(st.tree_party_branch, 1);
  if (m.can_write) {
    auto* actions = new QHBoxLayout();
    add_page_actions(m, left, actions,
                     {{"party_branch_add", "新增", Tone::accent, 64, [](MainPage& p) { party_branch_form(p); }},
                      {"party_branch_edit", "编辑", Tone::soft, 64, edit_party_branch_selected},
                      {"party_branch_delete", "删除", Tone::danger, 64, delete_party_branch_selected}});
    col->addLayout(actions);
  }
}

// One panel serves the different rosters: the segment changes only the status sent with the query
// and the heading, while the table and search field stay the same.
QWidget* build_roster_panel(MainPage& m, QWidget* parent) {
  auto& st = st_of(m);
  MainPage* mp = &m;
  auto* panel = new QWidget(parent);
  QVBoxLayout* col = bare_column(panel);
  st.party_roster_title = plain_label(QStringLiteral("请选择左侧党支部"), panel, _font(14, Weight::bold), C.ink);
  st.party_roster_title->setObjectName("party_roster_title");
  col->addWidget(st.party_roster_title);
  auto* bar = new QHBoxLayout();
  st.q_party_member = page_entry(panel, "q_party_member", QStringLiteral("姓名/身份证"), 180);
  QObject::connect(st.q_party_member, &QLineEdit::returnPressed, &m, [mp] { load_party_members_roster(*mp); });
  bar->addWidget(st.q_party_member);
  add_page_actions(m, panel, bar, {{"party_member_query", "查询", Tone::accent, 70, load_party_members_roster}});
  bar->addStretch(1);
  // Users without write access get the search and the table only. These buttons are not created
  // for them, rather than being disabled.
  if (m.can_write)
    add_page_actions(m, panel, bar,
                     {{"party_member_edit", "编辑", Tone::soft, 64, edit_party_member_selected},
                      {"party_member_delete", "删除", Tone::danger, 64, delete_party_member_selected},
                      {"party_member_award", "登记优秀", Tone::soft, 84, add_party_award_from_member},
                      {"party_member_promote", "转为…", Tone::ink, 70, promote_party_member_selected}});
  col->addLayout(bar);
  st.tree_party_member = record_table(panel, "tree_party_member", kMemberCols);
  col->addWidget(st.tree_party_member, 1);
  return panel;
}

QWidget* build_award_panel(MainPage& m, QWidget* parent) {
  auto& st = st_of(m);
  MainPage* mp = &m;
  auto* panel = new QWidget(parent);
  QVBoxLayout* col = bare_column(panel);
  auto* bar = new QHBoxLayout();
  st.q_party_award = page_entry(panel, "q_party_award", QStringLiteral("姓名/称号"), 160);
  st.party_award_year = page_entry(panel, "party_award_year", QStringLiteral("年度"), 80);
  // Both filter fields start the same load, because load_party_awards reads the two together.
  for (QLineEdit* e : {st.q_party_award, st.party_award_year}) {
    QObject::connect(e, &QLineEdit::returnPressed, &m, [mp] { load_party_awards(*mp); });
    bar->addWidget(e);
  }
  add_page_actions(m, panel, bar, {{"party_award_query", "查询", Tone::accent, 70, load_party_awards}});
  bar->addStretch(1);
  if (m.can_write)
    add_page_actions(m, panel, bar,
                     {{"party_award_add", "新增评选", Tone::accent, 84, [](MainPage& p) { party_award_form(p); }},
                      {"party_award_delete", "删除", Tone::danger, 64, delete_party_award_selected}});
  col->addLayout(bar);
  st.tree_party_award = record_table(panel, "tree_party_award", kAwardCols);
  col->addWidget(st.tree_party_award, 1);
  return panel;
}

// The stat counters' jump: a branch to select and a roster to show.
void party_goto(MainPage& m, const StatFilters& f) {
  if (!built(m)) return;
  auto& st = st_of(m);
  std::optional<long long> bid;
  // The filter value is text, so an id that does not parse as a whole number leaves bid empty and
  // the branch selection as it was.
  if (auto it = f.find("party_branch_id"); it != f.end()) bid = forms::parse_whole(it->second);
  if (bid) {
    st._party_selected_branch_id = bid;
    // The name is cleared before the lookup so that the old branch's name cannot stand beside the
    // new id. If the branch is not loaded, the name stays empty until the branch reply fills it in
    // through _on_party_branch_select.
    st._party_selected_branch_name.clear();
    for (const auto& b : st._party_branch_items)
      if (record_id(b) == bid) st._party_selected_branch_name = text_of(b, "name");
    if (branch_loaded(m, *bid)) {
      // Without the blocker, selecting the row would start a roster load here and the code below
      // would start another.
      QSignalBlocker block(st.tree_party_branch);
      select_row_of(st.tree_party_branch, *bid);
    } else {
      load_party_branches(m);
    }
  }
  auto status = f.find("party_status");
  // A jump with a roster status goes through the segment change, which also loads the roster. A
  // jump with only a branch keeps the segment and refreshes the title and roster directly, and one
  // with neither changes nothing.
  if (status != f.end() && is_roster(status->second)) {
    st.party_seg->set_value(q(status->second));
    _party_seg_changed(m, status->second);
  } else if (bid) {
    _update_party_roster_title(m);
    load_party_members_roster(m);
  }
}

}  // namespace

// Builds the tab from top to bottom and starts the first load at the end. The order matters: the
// callbacks and loads reach widgets through PartyState, so the pointers have to be set before
// anything is fetched.
void _build_party_tab(MainPage& m, QWidget* page) {
  auto& st = st_of(m);
  MainPage* mp = &m;
  style_treeview(page->window());
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 14, 16, 16);
  col->setSpacing(10);

  auto* top = new QHBoxLayout();
  st.party_summary_lbl = plain_label(QString(), page, _font(13), C.ink2);
  st.party_summary_lbl->setObjectName("party_summary_lbl");
  top->addWidget(st.party_summary_lbl);
  top->addStretch(1);
  if (m.can_write) {
    top->addWidget(page_button(page, "party_compare_import", QStringLiteral("对比导入"), Tone::soft, 90,
                               [mp] { mp->ops().compare_import_kind(*mp, kKind); }));
    // Stays null without write access, so code that changes the button's text has to test the
    // pointer first.
    st.btn_party_add = page_button(page, "btn_party_add", QStringLiteral("加入正式党员"), Tone::accent, 120,
                                   [mp] { add_party_to_current_list(*mp); });
    top->addWidget(st.btn_party_add);
  }
  col->addLayout(top);

  QStringList segments;
  for (const char* r : party::kRosters) segments << q(r);
  segments << q(party::kAwardSegment);
  st.party_seg = new SegmentedSwitch(segments, page);
  st.party_seg->setObjectName("party_seg");
  // Matches the defaults of segment and _party_roster_status in PartyState. It is set before the
  // signal is connected, so the initial choice does not run the segment handler.
  st.party_seg->set_value(QStringLiteral("正式党员"));
  QObject::connect(st.party_seg, &SegmentedSwitch::chosen, &m,
                   [mp](const QString& s) { _party_seg_changed(*mp, s.toStdString()); });
  col->addWidget(st.party_seg, 0, Qt::AlignLeft);

  auto* body = new QHBoxLayout();
  body->setSpacing(12);
  auto* left = new QFrame(page);
  left->setObjectName("party_branch_panel");
  left->setFixedWidth(324);  // the counts and their headings show whole beside a branch name
  style_panel(left, C.panel, 12, C.line);
  build_left(m, left);
  body->addWidget(left);
  auto* right = new QWidget(page);
  auto* rcol = new QVBoxLayout(right);
  rcol->setContentsMargins(0, 0, 0, 0);
  QWidget* roster = build_roster_panel(m, right);
  QWidget* awards = build_award_panel(m, right);
  rcol->addWidget(roster, 1);
  rcol->addWidget(awards, 1);
  // The default segment is a roster, so the awards start hidden and are first loaded when their
  // segment is chosen.
  awards->hide();
  // Several roster names map to the same widget. Code that walks this map meets that panel more
  // than once.
  for (const char* r : party::kRosters) st._party_panels[r] = roster;
  st._party_panels[party::kAwardSegment] = awards;
  body->addWidget(right, 1);
  col->addLayout(body, 1);

  // Runs last because the reply handler needs the roster widgets as well as the branch tree. It
  // also brings in the first roster, once a branch has been picked from the reply.
  load_party_branches(m);
  _update_party_roster_title(m);
}

// Switches the right side to the given segment and loads what it shows. It works on the panels and
// the state but does not move the switch itself, so callers in code set party_seg first and then
// call this.
void _party_seg_changed(MainPage& m, const std::string& segment) {
  if (!built(m)) return;
  auto& st = st_of(m);
  // Hiding has to finish before anything is shown. The rosters share one panel, so a show inside
  // this loop would be undone when the loop met the same widget under its next name.
  for (auto& [name, panel] : st._party_panels) panel->hide();
  st.segment = segment;
  if (is_roster(segment)) {
    // Changes only for rosters, so while the awards are shown it still holds the roster last
    // looked at.
    st._party_roster_status = segment;
    st._party_panels[segment]->show();
    if (st.btn_party_add) st.btn_party_add->setText(q("加入" + segment));
    _update_party_roster_title(m);
    load_party_members_roster(m);
  } else {
    st._party_panels[party::kAwardSegment]->show();
    load_party_awards(m);
    if (st.btn_party_add) st.btn_party_add->setText(QStringLiteral("加入名单"));
  }
  load_party_summary(m);
}

// Called without a count when the branch or roster has changed but its members are not in yet; the
// roster load calls again with the number. The heading thus never carries the count of the
// previous branch.
void _update_party_roster_title(MainPage& m, std::optional<long long> count) {
  if (!built(m)) return;
  auto& st = st_of(m);
  st.party_roster_title->setText(q(party::roster_heading(st._party_selected_branch_id.has_value(),
                                                         st._party_selected_branch_name, st._party_roster_status,
                                                         count)));
}

// Fetches the counters for the line at the top. A failed load leaves the old text standing and
// opens no message, unlike the table loads.
void load_party_summary(MainPage& m) {
  if (!built(m)) return;
  Api* api = &m.http();
  MainPage* mp = &m;
  run_in_worker(
      &m, [api] { return api->get("/api/party/summary"); },
      [mp](Outcome<json> out) {
        auto& st = st_of(*mp);
        // Counted before the result is checked, so a waiter is released by a failed load too. The
        // other loads do the same.
        ++st.summary_loads;
        if (out.ok()) st.party_summary_lbl->setText(q(party::summary_text(*out.value)));
      },
      &st_of(m).summary_gate);
}

// Reloads the branch list, restores the selection and then refreshes the roster. Functions that
// change branches or members can call this alone and get the roster with it, as long as a roster
// segment is shown.
void load_party_branches(MainPage& m) {
  if (!built(m)) return;
  Api* api = &m.http();
  MainPage* mp = &m;
  // The search text is read here and copied into the worker's lambda, so the worker does not touch
  // a widget.
  std::string kw = entry_text(st_of(m).q_party_branch);
  run_in_worker(
      &m, [api, kw] { return api->get("/api/party-branches", {{"q", kw}}); },
      [mp](Outcome<json> out) {
        auto& st = st_of(*mp);
        ++st.branch_loads;
        if (!out.ok()) return load_failed(*mp, out.error);
        st._party_branch_items = items_of(*out.value);
        QTreeWidget* tree = st.tree_party_branch;
        {
          // Filling the tree and selecting a row would both fire itemSelectionChanged. The signals
          // are held back until the tree is complete, and the selection is then handled once,
          // below.
          QSignalBlocker block(tree);
          fill_record_table(tree, kBranchCols, st._party_branch_items);
          if (tree->topLevelItemCount() == 0) {
            st._party_selected_branch_id.reset();
            // An empty list drops the id and the name together, so the title and roster cannot
            // refer to a branch that is no longer listed.
            st._party_selected_branch_name.clear();
          } else if (!st._party_selected_branch_id) {
            // With no branch chosen, the first row is taken. An existing choice is kept across
            // reloads: if id 7 was selected and is still in the reply, row 7 is selected again,
            // wherever it now stands.
            st._party_selected_branch_id = tree->topLevelItem(0)->data(0, Qt::UserRole).toLongLong();
            select_row_of(tree, *st._party_selected_branch_id);
          } else {
            // When a search has filtered the chosen branch out, this selects nothing, and
            // _on_party_branch_select then gets no record and drops the id. The next load starts
            // again from the first row.
            select_row_of(tree, *st._party_selected_branch_id);
          }
        }
        // Copies id and name from the selected row without loading, because the next line loads
        // the roster itself. That load must run even with no branch selected, since it is what
        // empties the member table.
        _on_party_branch_select(*mp, false);
        if (is_roster(st.segment)) load_party_members_roster(*mp);
        _update_party_roster_title(*mp);
      },
      &st_of(m).branch_gate);
}

// Brings the selected branch in the state into line with the tree. The name is taken from the
// loaded record along with the id, so a renamed branch gets its new name after a reload.
void _on_party_branch_select(MainPage& m, bool reload) {
  if (!built(m)) return;
  auto& st = st_of(m);
  json row = selected_record(st.tree_party_branch, st._party_branch_items);
  if (row.is_null()) {
    st._party_selected_branch_id.reset();
    st._party_selected_branch_name.clear();
    _update_party_roster_title(m);
    return;
  }
  st._party_selected_branch_id = record_id(row);
  st._party_selected_branch_name = text_of(row, "name");
  _update_party_roster_title(m);
  // On the awards segment the choice is only remembered; the awards query does not use the branch.
  // The roster is loaded when a roster segment is chosen again.
  if (reload && is_roster(st.segment)) load_party_members_roster(m);
}

// Loads the members of the selected branch that have the current roster status. Without a branch
// it sends nothing and empties the table at once.
void load_party_members_roster(MainPage& m) {
  if (!built(m)) return;
  auto& st = st_of(m);
  MainPage* mp = &m;
  if (!st._party_selected_branch_id) {
    st.roster_gate.begin();  // an older load must not refill the emptied table
    st._party_member_items = json::array();
    st.tree_party_member->clear();
    // No request is made on this path, but the counter still moves, so a waiter sees the emptied
    // roster as a finished load. The 0 passed below is not shown, because the heading asks for a
    // branch when none is selected.
    ++st.roster_loads;
    _update_party_roster_title(m, 0);
    return;
  }
  Api* api = &m.http();
  std::string status = st._party_roster_status.empty() ? std::string("正式党员") : st._party_roster_status;
  Params p{{"q", entry_text(st.q_party_member)}, {"page", "1"},      {"page_size", "200"},
           {"online", "true"},                 {"status", status}, {"branch_id", std::to_string(*st._party_selected_branch_id)}};
  run_in_worker(
      &m, [api, p] { return api->get("/api/party/members", p); },
      [mp](Outcome<json> out) {
        auto& s = st_of(*mp);
        ++s.roster_loads;
        if (!out.ok()) return load_failed(*mp, out.error);
        s._party_member_items = items_of(*out.value);
        fill_record_table(s.tree_party_member, kMemberCols, s._party_member_items);
        // The count is the number of rows in this reply, so a search by name or ID card number
        // lowers it.
        _update_party_roster_title(*mp, static_cast<long long>(s._party_member_items.size()));
      },
      &st.roster_gate);
}

void load_party_awards(MainPage& m) {
  if (!built(m)) return;
  auto& st = st_of(m);
  MainPage* mp = &m;
  Api* api = &m.http();
  Params p{{"q", entry_text(st.q_party_award)}, {"page", "1"}, {"page_size", "200"}};
  // The year is sent only when the field holds plain digits. "2024" adds year=2024, while "2024年"
  // leaves the parameter out and the list is not narrowed by year.
  if (auto year = party::award_year_filter(std_text(st.party_award_year))) p.emplace_back("year", *year);
  st.last_award_query = p;
  run_in_worker(
      &m, [api, p] { return api->get("/api/party-awards", p); },
      [mp](Outcome<json> out) {
        auto& s = st_of(*mp);
        ++s.award_loads;
        if (!out.ok()) return load_failed(*mp, out.error);
        s._party_award_items = items_of(*out.value);
        fill_record_table(s.tree_party_award, kAwardCols, s._party_award_items);
      },
      &st.award_gate);
}

// Starts adding a person to the roster on screen. Awards are not a roster, so from there it first
// goes to the full members, and the segment change also sets the status that is passed on below.
void add_party_to_current_list(MainPage& m) {
  if (!built(m)) return;
  auto& st = st_of(m);
  if (!is_roster(st.segment)) {
    st.party_seg->set_value(QStringLiteral("正式党员"));
    _party_seg_changed(m, "正式党员");
  }
  if (!st._party_selected_branch_id) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先在左侧选择党支部，再添加人员"));
    return;
  }
  _pick_party_member(m, st._party_roster_status);
}

// Opens the resident picker for the selected branch. The branch must be in the loaded list as well
// as selected, since its name and id are both written into the new record.
void _pick_party_member(MainPage& m, const std::string& status) {
  auto& st = st_of(m);
  if (!st._party_selected_branch_id || !branch_loaded(m, *st._party_selected_branch_id)) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先在左侧选择有效的党支部"));
    return;
  }
  const TabDef* def = find_tab_def(kKind);
  std::vector<std::pair<std::string, std::string>> extras;
  for (const Field& f : def->extra_fields)
    if (f.key != "party_status" && f.key != "party_branch") extras.emplace_back(std::string(f.key), std::string(f.label));
  // Copied now and captured by value, so a change of branch or roster while the picker is open
  // does not alter where the person goes.
  json force = {{"party_status", status},
                {"party_branch", st._party_selected_branch_name},
                {"party_branch_id", *st._party_selected_branch_id}};
  forms::pick_and_fill(
      m, q("加入" + status) + QStringLiteral(" → ") + q(def->title), "/api/residents",
      [](const json& row) { return forms::pick_row_label(row, false); }, kKind, extras,
      [force](const json& row, const forms::ExtraValues& values) {
        return forms::pick_resident_body(row, values, kKind, force);
      });
}

// Changes a member's status through a small dialog. The row is copied into the save handler, so a
// roster reload while the dialog is open does not change what is sent.
void promote_party_member_selected(MainPage& m) {
  if (!built(m)) return;
  auto& st = st_of(m);
  json row = selected_or_hint(m, st.tree_party_member, st._party_member_items, QStringLiteral("请先选择人员"));
  if (row.is_null()) return;
  auto rid = record_id(row);
  std::string current = text::strip(text_of(row, "party_status"));
  DialogShell sh = _dialog_shell(&m, q("转换状态 · " + text_of(row, "name")), QStringLiteral("420x280"), false);
  // A record without a status of its own is shown with that of the roster it was listed in.
  QLabel* now = plain_label(q("当前：" + (current.empty() ? st._party_roster_status : current)), sh.box, _font(13), C.ink);
  now->setContentsMargins(10, 10, 10, 0);
  forms::column(sh.box)->addWidget(now);
  QComboBox* choice = labelled_choice(sh.box, QStringLiteral("转为"), status_choices(),
                                 q(party::status_preset(row, "正式党员")), "promote_status", 360, false);
  MainPage* mp = &m;
  QPointer<QDialog> win = sh.window;
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("确认转换"), [mp, win, row, rid, choice] {
    // The QPointer turns null when the dialog is destroyed. The check comes before choice is read,
    // because that raw pointer belongs to the same dialog.
    if (!win) return;
    std::string status = choice->currentText().toStdString();
    // The body is rebuilt from the whole row and only the status is replaced, so name, branch,
    // duty and dates go back with their present values.
    json body = party::member_body(row);
    body["party_status"] = status;
    if (!request_from_dialog(*mp, win, [&] { mp->http().put("/api/party_members/" + std::to_string(*rid), body); })) return;
    win->close();
    load_party_members_roster(*mp);
    load_party_summary(*mp);
    mp->services().show_info(mp, QStringLiteral("完成"), q("已转为「" + status + "」"));
  });
  ok->setObjectName("save_btn");
}

// Opens the member's record for editing, with the branch as a choice from the loaded list. The
// list of choices is kept for the save handler, which turns the chosen name back into an id.
void edit_party_member_selected(MainPage& m) {
  if (!built(m)) return;
  auto& st = st_of(m);
  json row = selected_or_hint(m, st.tree_party_member, st._party_member_items, QStringLiteral("请先选择党员"));
  if (row.is_null()) return;
  auto rid = record_id(row);
  std::vector<BranchChoice> branches = loaded_branch_choices(m);
  QStringList names = labels_of(branches);
  QString own = q(text::strip(text_of(row, "party_branch")));
  // The choice needs at least one entry, because names.front() below must not be called on an
  // empty list.
  if (names.isEmpty()) names << own;
  // Prefers the member's own branch, then the branch selected on the left, then the first in the
  // list. The preset is therefore an entry the combo box really has.
  QString preset = names.contains(own) ? own
                   : names.contains(q(st._party_selected_branch_name)) ? q(st._party_selected_branch_name)
                                                                       : names.front();
  DialogShell sh = _dialog_shell(&m, q("编辑 · " + text_of(row, "name")), QStringLiteral("520x520"));
  QComboBox* branch = labelled_choice(sh.box, QStringLiteral("党支部"), names, preset, "edit_branch", 460);
  EntryStore entries;
  const std::pair<const char*, const char*> fields[] = {{"party_status", "状态(正式党员/预备党员/入党积极分子)"},
                                                        {"join_date", "入党日期(YYYY-MM-DD)"},
                                                        {"duty", "党内职务"},
                                                        {"introducer", "介绍人"},
                                                        {"address", "地址"},
                                                        {"remark", "备注"}};
  for (auto [key, label] : fields) {
    _entry(sh.box, q(label), entries, q(key), 460);
    entries[q(key)]->setObjectName(QStringLiteral("edit_") + q(key));
    entries[q(key)]->setText(q(text_of(row, key)));
  }
  MainPage* mp = &m;
  QPointer<QDialog> win = sh.window;
  // The handler gets copies of the row, the field map and the branches. The map holds plain
  // pointers to the dialog's fields, so win has to be tested before they are read.
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("保存"), [mp, win, row, rid, branch, entries, branches] {
    if (!win) return;
    std::map<std::string, std::string> values;
    for (const auto& [key, e] : entries) values[key.toStdString()] = e->text().toStdString();
    json body = party::member_edit_body(row, values, branch->currentText().toStdString(), branches);
    if (!request_from_dialog(*mp, win, [&] { mp->http().put("/api/party_members/" + std::to_string(*rid), body); })) return;
    win->close();
    // A member may have moved to another branch or status, which changes the branch counts. The
    // roster is not loaded here because the branch reply does that.
    load_party_branches(*mp);
    load_party_summary(*mp);
  });
  ok->setObjectName("save_btn");
}

// Takes the id from the tree and the record only for the name in the question. A record without a
// name is shown by its id, so the question still says what is being deleted.
void delete_party_member_selected(MainPage& m) {
  if (!built(m)) return;
  auto& st = st_of(m);
  auto id = selected_record_id(st.tree_party_member);
  if (!id) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择记录"));
    return;
  }
  json row = selected_record(st.tree_party_member, st._party_member_items);
  std::string name = text::strip(text_of(row, "name"));
  if (name.empty()) name = std::to_string(*id);
  if (!confirm_and_delete(m, QStringLiteral("确认"), q("删除「" + name + "」的党员档案？"), "/api/party_members/" + std::to_string(*id))) return;
  load_party_members_roster(m);
  load_party_summary(m);
}

// Serves both new and existing branches. A record with an id means edit: the fields are filled and
// a PUT goes to that id's path. The default null has no id and leads to an empty form and a POST.
void party_branch_form(MainPage& m, const json& edit_item) {
  const bool edit = record_id(edit_item).has_value();
  DialogShell sh = _dialog_shell(&m, edit ? QStringLiteral("编辑党支部") : QStringLiteral("新增党支部"),
                                 QStringLiteral("460x420"));
  EntryStore entries;
  const std::pair<const char*, const char*> fields[] = {{"name", "支部名称"}, {"code", "编号"},
                                                        {"secretary_name", "书记"}, {"phone", "电话"},
                                                        {"address", "地址"}, {"remark", "备注"}};
  for (auto [key, label] : fields) {
    _entry(sh.box, q(label), entries, q(key), 400);
    entries[q(key)]->setObjectName(QStringLiteral("branch_") + q(key));
    if (edit) entries[q(key)]->setText(q(text_of(edit_item, key)));
  }
  MainPage* mp = &m;
  QPointer<QDialog> win = sh.window;
  // Worked out once, so that the path and the edit flag captured with it cannot disagree.
  std::string path = edit ? "/api/party-branches/" + std::to_string(*record_id(edit_item)) : "/api/party-branches";
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("保存"), [mp, win, entries, edit, path] {
    if (!win) return;
    json body = json::object();
    for (const auto& [key, e] : entries) body[key.toStdString()] = text::strip(e->text().toStdString());
    // The name is checked after stripping, so one made of spaces counts as empty. The dialog stays
    // open with its input, and nothing is sent.
    if (body["name"].get<std::string>().empty()) {
      mp->services().show_warning(win, QStringLiteral("提示"), QStringLiteral("请填写支部名称"));
      return;
    }
    if (!request_from_dialog(*mp, win, [&] { edit ? mp->http().put(path, body) : mp->http().post(path, body); })) return;
    win->close();
    load_party_branches(*mp);
    load_party_summary(*mp);
  });
  ok->setObjectName("save_btn");
}

void edit_party_branch_selected(MainPage& m) {
  if (!built(m)) return;
  auto& st = st_of(m);
  json row = selected_or_hint(m, st.tree_party_branch, st._party_branch_items, QStringLiteral("请先选择支部"));
  if (row.is_null()) return;
  party_branch_form(m, row);
}

// The branch reload settles the selection afterwards: the deleted id is no longer listed, so it is
// dropped from the state and the roster is emptied.
void delete_party_branch_selected(MainPage& m) {
  if (!built(m)) return;
  auto& st = st_of(m);
  json row = selected_or_hint(m, st.tree_party_branch, st._party_branch_items, QStringLiteral("请先选择支部"));
  if (row.is_null()) return;
  if (!confirm_and_delete(m, QStringLiteral("确认"), q("删除党支部「" + text_of(row, "name") + "」？"),
                      "/api/party-branches/" + std::to_string(*record_id(row))))
    return;
  load_party_branches(m);
  load_party_summary(m);
}

// Lists the names of the loaded branches that have an id, in the order they were loaded.
std::vector<std::string> _party_branch_names(MainPage& m) {
  std::vector<std::string> out;
  for (const auto& b : loaded_branch_choices(m)) out.push_back(b.label);
  return out;
}

// Opens the form for a new award. Keys of prefill that match a field are filled in, so a member's
// name, ID card number and branch need not be typed; with the default null the form starts blank.
void party_award_form(MainPage& m, const json& prefill) {
  DialogShell sh = _dialog_shell(&m, QStringLiteral("优秀党员评选"), QStringLiteral("480x480"));
  EntryStore entries;
  const std::pair<const char*, const char*> fields[] = {
      {"name", "姓名"},           {"id_card", "身份证"},       {"party_branch", "党支部"},
      {"award_year", "评选年度"}, {"award_title", "荣誉称号"}, {"award_level", "表彰层级(村/镇/县)"},
      {"award_date", "表彰日期"}, {"remark", "备注"}};
  // Read once when the dialog opens and used twice: as the year shown, and in award_body if the
  // user empties the field.
  const int year = m.services().now().date().year();
  for (auto [key, label] : fields) {
    _entry(sh.box, q(label), entries, q(key), 420);
    QLineEdit* e = entries[q(key)];
    e->setObjectName(QStringLiteral("award_") + q(key));
    e->setText(q(text_of(prefill, key)));
  }
  // The defaults go in only where prefill left the field blank, so they do not overwrite a value
  // that came with the record.
  if (entries[QStringLiteral("award_year")]->text().trimmed().isEmpty())
    entries[QStringLiteral("award_year")]->setText(QString::number(year));
  if (entries[QStringLiteral("award_title")]->text().trimmed().isEmpty())
    entries[QStringLiteral("award_title")]->setText(QStringLiteral("优秀党员"));
  MainPage* mp = &m;
  QPointer<QDialog> win = sh.window;
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("保存"), [mp, win, entries, prefill, year] {
    if (!win) return;
    std::map<std::string, std::string> values;
    for (const auto& [key, e] : entries) values[key.toStdString()] = e->text().toStdString();
    // Checks the input before any request. A year that is not a number comes back as an error and
    // is shown over the open dialog, so the user can correct it.
    forms::BodyResult built = party::award_body(prefill, values, year);
    if (!built.ok()) {
      mp->services().show_error(win, QStringLiteral("失败"), q(built.error));
      return;
    }
    if (!request_from_dialog(*mp, win, [&] { mp->http().post("/api/party-awards", built.body); })) return;
    win->close();
    load_party_awards(*mp);
    load_party_summary(*mp);
  });
  ok->setObjectName("save_btn");
}

// Opens the award form for the selected member. The row's own id is stored as party_member_id, the
// key award_body reads to tie the award to the register entry.
void add_party_award_from_member(MainPage& m) {
  if (!built(m)) return;
  auto& st = st_of(m);
  json row = selected_or_hint(m, st.tree_party_member, st._party_member_items, QStringLiteral("请先在名册中选择人员"));
  if (row.is_null()) return;
  json prefill = row;
  prefill["party_member_id"] = row["id"];
  party_award_form(m, prefill);
}

void delete_party_award_selected(MainPage& m) {
  if (!built(m)) return;
  auto& st = st_of(m);
  auto id = selected_record_id(st.tree_party_award);
  if (!id) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择记录"));
    return;
  }
  // Needed only for the name in the question; the path uses the id taken from the tree.
  json row = selected_record(st.tree_party_award, st._party_award_items);
  if (!confirm_and_delete(m, QStringLiteral("确认"), q("删除「" + text_of(row, "name") + "」的优秀评选记录？"),
                      "/api/party-awards/" + std::to_string(*id)))
    return;
  load_party_awards(m);
  load_party_summary(m);
}

// Registers the page under its kind with its builder, its loader and the jump from the counters,
// and puts this page's functions into the shared operations.
void install_party_page(MainPageOps& ops) {
  ops.pages[kKind] = PageSpec{[](MainPage& m, QWidget* page) { _build_party_tab(m, page); },
                              [](MainPage& m) { m.load_party_all(); }, party_goto};
  ops.load_party_all.replace([](MainPage& m) {
    if (!built(m)) return;
    load_party_summary(m);
    // Branch counts follow every change; a roster segment reloads its roster after them.
    load_party_branches(m);
    // A shown roster is already reloaded by the branch reply. The awards do not depend on a
    // branch, so they need their own load here.
    if (!is_roster(st_of(m).segment)) load_party_awards(m);
  });
  ops.bind_party_branch_dialog.replace(
      [](MainPage& m, long long rid, const json& person, const json& specials, QWidget* win) {
        bind_party_branch_dialog(m, rid, person, specials, win);
      });
}

}  // namespace velso::client
