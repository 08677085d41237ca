// The office page shells and the loaders of the operation log and the
// accounts (see shells.hpp).
#include "client/shells/shells.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/core/code_words.hpp"
#include "client/shells/shell_kit.hpp"
#include "client/shells/shell_rules.hpp"
#include "client/ui/column_fit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/workbench/workbench_rules.hpp"

namespace velso::client::shells {

namespace {

// A control's operation: the hook as it stands when the control is used.
std::function<void()> run_op(MainPage& m, Hook<void(MainPage&)> MainPageOps::*hook) {
  // Keeps a pointer to the hook member, not the hook's present content, so an operation installed
  // after the page was built is still the one that runs. The page is held as a raw pointer and has
  // to outlive the control.
  return [mp = &m, hook] { (MainPage::ops().*hook)(*mp); };
}

QLabel* muted_note(QWidget* parent, const QString& text) { return plain_label(text, parent, _font(12), C.muted); }

// A counter's jump into the disputes: the status it passes (all without
// one; a stored status the box does not offer is added to it), no search
// and every category, so that the list holds what the counter counted.
void goto_disputes(MainPage& m, const StatFilters& filters) {
  auto& st = m.state<ShellsState>();
  // Without the status box there are no filters to set, so the jump ends here and starts no load
  // either.
  if (!st.status_disputes) return;
  auto given = filters.find("status");
  // A missing status and an empty one are treated alike: both select the "all" item.
  const QString status = given == filters.end() || given->second.empty() ? QStringLiteral("全部状态") : q(given->second);
  // setCurrentText on a box that is not editable ignores a text it does not hold, so an unknown
  // status is added first. It stays in the box, and a later jump with the same status finds it.
  if (st.status_disputes->findText(status) < 0) st.status_disputes->addItem(status);
  // Setting the boxes from code does not emit activated, so these lines start no load of their
  // own; the one load comes at the end, once all three filters are in place.
  st.status_disputes->setCurrentText(status);
  // Index 0 is the "all categories" item, as _build_disputes_tab lists it first.
  st.cat_disputes->setCurrentIndex(0);
  st.q_disputes->clear();
  MainPage::ops().load_disputes(m);
}

}  // namespace

// Builds the operation-log page. Enter in the search entry, the query button and a pick in the
// action box share one callback, which calls load_logs directly and not through a hook. The
// widgets go into ShellsState because load_logs reads its filters from there and fills the table
// there.
void _build_logs_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  QVBoxLayout* col = page_column(page);
  QHBoxLayout* bar = toolbar_row(col);
  auto run = [mp = &m] { load_logs(*mp); };
  st.q_op_logs = search_entry(page, "q_op_logs", 220, QStringLiteral("搜索用户/对象/详情"), run);
  bar->addWidget(st.q_op_logs);
  // The "all" text has to stay equal to the one load_logs passes to search_params, or the
  // unfiltered choice would be sent as an action.
  st.act_op_logs = code_choice_box(page, "act_op_logs", QStringLiteral("全部操作"), op_log_action_choices(), 120);
  bar->addWidget(st.act_op_logs);
  bar->addWidget(tool_button(page, QStringLiteral("查询"), 78, Tone::accent, run));
  bar->addStretch(1);
  // The columns follow the cell order of log_row_cells, since rows are filled by position. No
  // column is marked as stretching, so the last one, the detail, takes the spare width.
  st.tree_op_logs = table(page, "tree_op_logs",
                          {{"created_at", "时间", 140},
                           {"username", "操作人", 140},
                           {"action", "动作", 140},
                           {"target_type", "对象类型", 140},
                           {"target_id", "对象ID", 140},
                           {"detail", "详情", 280}});
  col->addWidget(st.tree_op_logs, 1);
  reload_on_choice(st.act_op_logs, run);
}

// Builds the accounts page: refresh on the left, the account operations on the right, the table
// below. Every button runs a hook through run_op; the rows come later from load_users.
void _build_users_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  QVBoxLayout* col = page_column(page);
  QHBoxLayout* bar = toolbar_row(col);
  bar->addWidget(tool_button(page, QStringLiteral("刷新"), 78, Tone::soft, run_op(m, &MainPageOps::load_users)));
  bar->addStretch(1);
  // Describes one button as data, with the hook as a member pointer, so that the loop below can
  // create all of them the same way.
  struct Action {
    const char* text;
    int width;
    Tone tone;
    Hook<void(MainPage&)> MainPageOps::*hook;
  };
  // Placed from the right edge inward.
  const Action actions[] = {{"新建账号", 110, Tone::ink, &MainPageOps::add_user_dialog},
                            {"重置密码", 100, Tone::accent, &MainPageOps::reset_user_password},
                            {"启停切换", 100, Tone::soft, &MainPageOps::toggle_user_status},
                            {"报账权限", 100, Tone::accent, &MainPageOps::edit_user_portal_finance},
                            {"绑定村干部", 110, Tone::soft, &MainPageOps::edit_user_cadre_bind}};
  // Widgets after the stretch are laid out left to right, so the array is walked backwards to put
  // its first entry, 新建账号, at the right edge. The index is a signed int because the loop ends when
  // it reaches -1.
  for (int i = int(std::size(actions)) - 1; i >= 0; --i)
    bar->addWidget(tool_button(page, q(actions[i].text), actions[i].width, actions[i].tone, run_op(m, actions[i].hook)));
  // The nine columns match the nine cells of user_row_cells by position; a change to one needs the
  // same change in the other.
  st.tree_users = table(page, "tree_users",
                        {{"id", "编号", 100},
                         {"username", "账号", 100},
                         {"display_name", "姓名", 140},
                         {"role", "角色", 100},
                         {"cadre", "绑定村干部", 140},
                         {"clerk", "报账员", 100},
                         {"pin", "二次密码", 100},
                         {"status", "状态", 100},
                         {"created_at", "创建时间", 140}});
  col->addWidget(st.tree_users, 1);
}

// Builds the visits page. Enter in the entry and the query button run the same hook, which can
// read the search text from q_visits in the state.
void _build_visits_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  QVBoxLayout* col = page_column(page);
  QHBoxLayout* bar = toolbar_row(col);
  st.q_visits = search_entry(page, "q_visits", 220, QStringLiteral("搜索事由/结果/户主/居民"),
                             run_op(m, &MainPageOps::load_visits));
  bar->addWidget(st.q_visits);
  bar->addWidget(tool_button(page, QStringLiteral("查询"), 78, Tone::accent, run_op(m, &MainPageOps::load_visits)));
  bar->addStretch(1);
  // The flag is read once, while the page is built: without write permission the button does not
  // exist at all, and a later change of the flag does not alter a page already built.
  if (m.can_write)
    bar->addWidget(tool_button(page, QStringLiteral("登记巡查"), 110, Tone::ink, [mp = &m] {
      // This hook takes two optional arguments besides the page, so run_op does not fit. Both are
      // passed empty because the toolbar has no record to offer.
      MainPage::ops().add_visit_dialog(*mp, std::nullopt, std::nullopt);
    }));
  // The reason and the result are marked as stretching and share the spare width; the other
  // columns are not given any of it.
  st.tree_visits = table(page, "tree_visits",
                         {{"visit_date", "日期", 110},
                          {"visit_type", "类型", 110},
                          {"head_name", "户主", 110},
                          {"resident_name", "居民", 110},
                          {"reason", "事由", 160, true},
                          {"result", "结果", 160, true},
                          {"staff_name", "经办人", 110},
                          {"next_follow_date", "下次跟进", 110}});
  col->addWidget(st.tree_visits, 1);
}

// Builds the buildings page around a tree of levels instead of a flat table.
void _build_buildings_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  QVBoxLayout* col = page_column(page);
  QHBoxLayout* bar = toolbar_row(col);
  bar->addWidget(tool_button(page, QStringLiteral("刷新"), 78, Tone::soft, run_op(m, &MainPageOps::load_buildings)));
  bar->addWidget(muted_note(page, QStringLiteral("双击户籍户节点打开一户一档")));
  bar->addStretch(1);
  // The closing false asks table for a tree, which turns on the expanders and the 20 px indent
  // that the nested nodes need.
  st.tree_buildings =
      table(page, "tree_buildings", {{"tree", "楼栋 / 单元 / 室号", 280}, {"info", "户籍户", 360}}, false);
  // The hook receives the page but not the clicked item. With m as context, the connection ends
  // when either the tree or the main page is destroyed.
  QObject::connect(st.tree_buildings, &QTreeWidget::itemDoubleClicked, &m,
                   [mp = &m](QTreeWidgetItem*, int) { MainPage::ops().on_building_dbl(*mp); });
  // The new tree has no nodes yet, so entries left from an earlier build of the page are dropped
  // with it.
  st._building_hh_map.clear();
  col->addWidget(st.tree_buildings, 1);
}

// Builds the change-log page. Enter, the query button and a pick in the action box all lead to the
// load_changes hook, with the filters kept in the state.
void _build_changes_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  QVBoxLayout* col = page_column(page);
  QHBoxLayout* bar = toolbar_row(col);
  st.q_changes =
      search_entry(page, "q_changes", 180, QStringLiteral("搜索详情/操作人"), run_op(m, &MainPageOps::load_changes));
  bar->addWidget(st.q_changes);
  // The items show words and carry codes as data, the form in which search_params prefers the code
  // to the text.
  st.act_changes = code_choice_box(page, "act_changes", QStringLiteral("全部动作"), change_action_choices(), 140);
  bar->addWidget(st.act_changes);
  bar->addWidget(tool_button(page, QStringLiteral("查询"), 78, Tone::accent, run_op(m, &MainPageOps::load_changes)));
  bar->addStretch(1);
  // The move dialog is offered only to users who may write; the search and the table are there for
  // everyone who gets the page.
  if (m.can_write)
    bar->addWidget(
        tool_button(page, QStringLiteral("迁入迁出"), 100, Tone::ink, run_op(m, &MainPageOps::move_resident_dialog)));
  st.tree_change_logs = table(page, "tree_change_logs",
                              {{"created_at", "时间", 100},
                               {"entity_type", "对象", 100},
                               {"entity_id", "ID", 100},
                               {"action", "动作", 100},
                               {"field_label", "字段", 100},
                               {"old_value", "旧值", 140},
                               {"new_value", "新值", 140},
                               {"detail", "说明", 140},
                               {"display_name", "操作人", 100}});
  col->addWidget(st.tree_change_logs, 1);
  reload_on_choice(st.act_changes, run_op(m, &MainPageOps::load_changes));
}

// Builds the entry page for the full-screen statistics. It has no toolbar or table, so it sets up
// its own column with wider margins instead of calling page_column.
void _build_screen_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(12);
  col->addWidget(plain_label(QStringLiteral("统计分析大屏"), page, _display(28), C.ink));
  col->addWidget(plain_label(QStringLiteral("全屏展示人口结构、专项、网格热力与近六月趋势，适合会议室投屏。"), page,
                             _font(13), C.muted));
  // Height 44 and radius 12 replace tool_button's defaults of 36 and 10. The left alignment keeps
  // the fixed-width button at the left edge of the column.
  col->addWidget(tool_button(page, QStringLiteral("打开全屏大屏"), 160, Tone::ink,
                             run_op(m, &MainPageOps::open_analytics_screen), 44, 12),
                 0, Qt::AlignLeft);
  // The hint starts empty; its text is set by the load function that install_shells registers for
  // this page.
  st.screen_hint = muted_note(page, QString());
  st.screen_hint->setObjectName("screen_hint");
  col->addWidget(st.screen_hint);
  // The stretch takes the remaining height, which holds the labels and the button together at the
  // top.
  col->addStretch(1);
}

// Builds the duplicates page. Opening it does not scan, as install_shells gives it an empty load;
// the scan starts from the button, and the label beside it tells the user so until then.
void _build_duplicates_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  QVBoxLayout* col = page_column(page);
  QHBoxLayout* bar = toolbar_row(col);
  bar->addWidget(tool_button(page, QStringLiteral("开始扫描"), 100, Tone::accent, run_op(m, &MainPageOps::load_duplicates)));
  // Kept in the state so that its text can be replaced later; the opening text asks for the scan.
  st.dup_summary = muted_note(page, QStringLiteral("点击「开始扫描」查找疑似同一人"));
  st.dup_summary->setObjectName("dup_summary");
  bar->addWidget(st.dup_summary);
  bar->addStretch(1);
  st.tree_duplicates = table(page, "tree_duplicates",
                             {{"severity", "级别", 50},
                              {"type", "类型", 120},
                              {"title", "说明", 280},
                              {"names", "涉及姓名", 200},
                              {"ids", "居民ID", 160}});
  // Double-clicking passes only the page on, so the hook has to find the row through the table in
  // the state.
  QObject::connect(st.tree_duplicates, &QTreeWidget::itemDoubleClicked, &m,
                   [mp = &m](QTreeWidgetItem*, int) { MainPage::ops().dup_goto(*mp); });
  // Starts as an empty array to match the empty table, so no group from an earlier build is left
  // behind the new rows.
  st._dup_groups = json::array();
  col->addWidget(st.tree_duplicates, 1);
}

// Builds the data check page on the same pattern as the duplicates page: nothing runs on opening,
// the button starts the check, and a double click goes through checkup_goto.
void _build_checkup_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  QVBoxLayout* col = page_column(page);
  QHBoxLayout* bar = toolbar_row(col);
  bar->addWidget(tool_button(page, QStringLiteral("开始体检"), 100, Tone::accent, run_op(m, &MainPageOps::load_checkup)));
  st.checkup_summary = muted_note(page, QStringLiteral("点击「开始体检」检查数据完整性"));
  st.checkup_summary->setObjectName("checkup_summary");
  bar->addWidget(st.checkup_summary);
  bar->addStretch(1);
  // The problem text gets the widest column; the reference, being last with none marked as
  // stretching, takes the spare width.
  st.tree_checkup = table(page, "tree_checkup",
                          {{"severity", "级别", 50}, {"type", "类型", 140}, {"title", "问题", 520}, {"ref", "关联", 100}});
  QObject::connect(st.tree_checkup, &QTreeWidget::itemDoubleClicked, &m,
                   [mp = &m](QTreeWidgetItem*, int) { MainPage::ops().checkup_goto(*mp); });
  // Reset together with the new table, so that the stored items and the rows both start empty.
  st._checkup_items = json::array();
  col->addWidget(st.tree_checkup, 1);
}

// Builds the reports page in a scroll area: a row of one-click special reports, then a row of
// choices for the population report. The choices stay in the state, and export_population_report
// gets only the page.
void _build_reports_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  // scroll_page sets this to the widget inside the scroll area. The controls take it as their
  // parent instead of page, so that they scroll with the content.
  QWidget* inner = nullptr;
  QVBoxLayout* col = scroll_page(page, 16, 14, &inner);
  col->addWidget(plain_label(QStringLiteral("专项报表一键导出"), inner, _font(16, Weight::bold), C.ink));
  auto* specials = new QHBoxLayout();
  specials->setSpacing(8);
  // The first text is the button label, the second the kind handed to export_special_report.
  const std::pair<const char*, const char*> reports[] = {{"全部专项", "all"},
                                                         {"军人", "veterans"},
                                                         {"党建", "party_members"},
                                                         {"低保户", "dibao_households"},
                                                         {"特困户", "tekun_households"},
                                                         {"残疾人", "disabled_persons"}};
  // Each callback owns its kind as a string, so clicking 军人 after this function has returned still
  // passes "veterans".
  for (const auto& [text, key] : reports)
    specials->addWidget(tool_button(inner, q(text), 100, Tone::accent, [mp = &m, kind = std::string(key)] {
      MainPage::ops().export_special_report(*mp, kind);
    }));
  specials->addStretch(1);
  col->addLayout(specials);

  col->addWidget(plain_label(QStringLiteral("人口结构季报 / 年报"), inner, _font(16, Weight::bold), C.ink));
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  // The date comes from the page's services, not straight from the system clock, and one reading
  // serves both the year and the quarter, so the two defaults agree.
  const QDate today = m.services().now().date();
  st.rep_period = choice_box(inner, "rep_period", {QStringLiteral("年报"), QStringLiteral("季报")}, 100, 34);
  row->addWidget(st.rep_period);
  st.rep_year = new QLineEdit(QString::number(today.year()), inner);
  st.rep_year->setObjectName("rep_year");
  st.rep_year->setPlaceholderText(QStringLiteral("年份"));
  st.rep_year->setFixedSize(90, 34);
  st.rep_year->setStyleSheet(
      QStringLiteral("QLineEdit { background: #FFFFFF; border: 1px solid %1; border-radius: 8px; padding: 0 8px; }")
          .arg(css(C.line)));
  row->addWidget(st.rep_year);
  st.rep_quarter = choice_box(inner, "rep_quarter", {"1", "2", "3", "4"}, 80, 34);
  // Quarters count from 1 and box items from 0. November gives quarter (11 - 1) / 3 + 1 = 4, so
  // index 3, the item "4".
  st.rep_quarter->setCurrentIndex(quarter_of_month(today.month()) - 1);
  row->addWidget(st.rep_quarter);
  st.rep_group = choice_box(inner, "rep_group", {QStringLiteral("按楼栋"), QStringLiteral("按网格")}, 110, 34);
  row->addWidget(st.rep_group);
  // The button takes the height 34 of the boxes and the entry beside it, in place of the default
  // 36.
  row->addWidget(tool_button(inner, QStringLiteral("导出人口结构表"), 140, Tone::ink,
                             run_op(m, &MainPageOps::export_population_report), 34));
  row->addStretch(1);
  col->addLayout(row);
  col->addWidget(muted_note(
      inner, QStringLiteral("季报按季度末日统计年龄；年报按当年年底（当年未结束则按今天）。仅含在世且未删除居民。")));
  col->addStretch(1);
}

// Builds the recycle bin page. Purging is tied to is_admin and restoring to can_write; the two
// flags are tested separately, so a user may see either button, both or none.
void _build_recycle_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  QVBoxLayout* col = page_column(page);
  QHBoxLayout* bar = toolbar_row(col);
  bar->addWidget(tool_button(page, QStringLiteral("刷新"), 78, Tone::soft, run_op(m, &MainPageOps::load_recycle)));
  st.recycle_type =
      choice_box(page, "recycle_type", {QStringLiteral("全部"), QStringLiteral("居民"), QStringLiteral("户籍户")}, 100);
  // Unlike reload_on_choice, this listens to currentIndexChanged, which also fires when code
  // changes the choice. It is connected after the items are in, because adding the first item
  // moves the index from -1 to 0 and would start a load during the build.
  QObject::connect(st.recycle_type, &QComboBox::currentIndexChanged, &m,
                   [mp = &m](int) { MainPage::ops().load_recycle(*mp); });
  bar->addWidget(st.recycle_type);
  bar->addStretch(1);
  if (m.is_admin)
    bar->addWidget(tool_button(page, QStringLiteral("彻底删除"), 100, Tone::danger,
                               run_op(m, &MainPageOps::purge_recycle_selected)));
  if (m.can_write)
    bar->addWidget(tool_button(page, QStringLiteral("恢复选中"), 100, Tone::accent,
                               run_op(m, &MainPageOps::restore_recycle_selected)));
  st.tree_recycle = table(page, "tree_recycle",
                          {{"entity_type", "类型", 80}, {"id", "编号", 70}, {"title", "名称/户号", 360},
                           {"deleted_at", "删除时间", 160}});
  // Lets the user mark several rows with Ctrl or Shift, so purge and restore can apply to more
  // than one record.
  st.tree_recycle->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Emptied with the new table, so no record from an earlier build stands behind a row that is no
  // longer there.
  st._recycle_items = json::array();
  col->addWidget(st.tree_recycle, 1);
}

// Builds the grids page with two tables side by side: selecting a grid on the left runs
// load_grid_households for the right one, and a double click there opens the household's dossier.
void _build_grids_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  QVBoxLayout* col = page_column(page);
  QHBoxLayout* bar = toolbar_row(col);
  bar->addWidget(tool_button(page, QStringLiteral("刷新"), 78, Tone::soft, run_op(m, &MainPageOps::load_grids)));
  st.grid_mine = new QCheckBox(QStringLiteral("只看我的网格"), page);
  st.grid_mine->setObjectName("grid_mine");
  // Set before the signal is connected, so the starting value does not trigger a load.
  // Administrators start with all grids, other users with their own.
  st.grid_mine->setChecked(!m.is_admin);
  QObject::connect(st.grid_mine, &QCheckBox::toggled, &m, [mp = &m](bool) { MainPage::ops().load_grids(*mp); });
  bar->addWidget(st.grid_mine);
  bar->addStretch(1);
  // Staff assignment and new grids are for administrators; can_write plays no part on this page.
  if (m.is_admin) {
    bar->addWidget(
        tool_button(page, QStringLiteral("分配网格员"), 110, Tone::accent, run_op(m, &MainPageOps::add_grid_staff_dialog)));
    bar->addWidget(tool_button(page, QStringLiteral("新建网格"), 100, Tone::ink, run_op(m, &MainPageOps::add_grid_dialog)));
  }
  auto* tables = new QHBoxLayout();
  tables->setSpacing(12);
  st.tree_grids = table(page, "tree_grids",
                        {{"name", "网格", 90},
                         {"buildings", "楼栋", 90},
                         {"hh", "户籍户", 60},
                         {"rate", "巡查覆盖%", 80},
                         {"visits", "本月巡查", 70},
                         {"disputes", "未办结", 60},
                         {"staff", "网格员", 120}});
  // The signal comes for any change of the selection, including its removal, so the hook can be
  // called with no grid selected.
  QObject::connect(st.tree_grids, &QTreeWidget::itemSelectionChanged, &m,
                   [mp = &m] { MainPage::ops().load_grid_households(*mp); });
  st.tree_grid_hh = table(page, "tree_grid_hh",
                          {{"id", "编号", 90},
                           {"household_no", "户号", 90},
                           {"head_name", "户主", 90},
                           {"building", "楼栋", 90},
                           {"unit", "单元", 90},
                           {"room_no", "门牌", 90},
                           {"house_address", "地址", 160}});
  // Only the page is passed on, so the household has to be taken from the table in the state.
  QObject::connect(st.tree_grid_hh, &QTreeWidget::itemDoubleClicked, &m,
                   [mp = &m](QTreeWidgetItem*, int) { MainPage::ops().open_grid_hh_dossier(*mp); });
  // The grids' figures and workers whole; their households take what is left.
  keep_columns_whole(st.tree_grids, 640);
  // Stretch 0 against 1 sends the spare width of the row to the household table.
  tables->addWidget(st.tree_grids, 0);
  tables->addWidget(st.tree_grid_hh, 1);
  col->addLayout(tables, 1);
}

// Builds the disputes page. Besides its own toolbar, goto_disputes sets these filters from
// outside, so the widgets in the state are shared between the two.
void _build_disputes_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ShellsState>();
  QVBoxLayout* col = page_column(page);
  QHBoxLayout* bar = toolbar_row(col);
  st.q_disputes = search_entry(page, "q_disputes", 180, QStringLiteral("搜索标题/内容/户主"),
                               run_op(m, &MainPageOps::load_disputes));
  bar->addWidget(st.q_disputes);
  // The items carry no codes, so the shown text is the value. goto_disputes looks a status up by
  // this text and uses the first item's exact wording as its default.
  st.status_disputes = choice_box(page, "status_disputes",
                                  {QStringLiteral("全部状态"), QStringLiteral("未办结"), QStringLiteral("待处理"),
                                   QStringLiteral("处理中"), QStringLiteral("已办结")},
                                  110);
  bar->addWidget(st.status_disputes);
  // The "all" item has to stay first, because goto_disputes resets this box by index 0.
  st.cat_disputes = choice_box(page, "cat_disputes",
                               {QStringLiteral("全部类别"), QStringLiteral("矛盾调解"), QStringLiteral("诉求反映"),
                                QStringLiteral("其他")},
                               110);
  bar->addWidget(st.cat_disputes);
  bar->addWidget(tool_button(page, QStringLiteral("查询"), 70, Tone::accent, run_op(m, &MainPageOps::load_disputes)));
  bar->addStretch(1);
  // Changing a status and registering a dispute both need write permission, so the two buttons
  // appear together or not at all.
  if (m.can_write) {
    bar->addWidget(tool_button(page, QStringLiteral("更新状态"), 90, Tone::soft, run_op(m, &MainPageOps::edit_dispute_dialog)));
    bar->addWidget(tool_button(page, QStringLiteral("登记"), 80, Tone::ink, run_op(m, &MainPageOps::add_dispute_dialog)));
  }
  st.tree_disputes = table(page, "tree_disputes",
                           {{"id", "编号", 90},
                            {"occur_date", "发生日", 90},
                            {"category", "类别", 90},
                            {"status", "状态", 90},
                            {"title", "标题", 150},
                            {"head_name", "关联户主", 90},
                            {"grid_name", "网格", 90},
                            {"handler_name", "经办人", 90},
                            {"result", "处理结果", 150}});
  col->addWidget(st.tree_disputes, 1);
  // Both boxes reload through activated, so a pick by the user loads at once, while goto_disputes
  // can set them and start a single load itself.
  for (QComboBox* choice : {st.status_disputes, st.cat_disputes}) reload_on_choice(choice, run_op(m, &MainPageOps::load_disputes));
}

// Reads the filters on the calling thread, fetches the log on a worker and repaints the table. The
// gate drops the reply of an older search, so a slow first request cannot overwrite the result of
// a later one.
void load_logs(MainPage& m) {
  auto& st = m.state<ShellsState>();
  // No table means there is nowhere to paint, so no request is sent.
  if (!st.tree_op_logs) return;
  load_page(m, st.logs_gate, "/api/op_logs", search_params(st.q_op_logs, st.act_op_logs, QStringLiteral("全部操作")), [](MainPage& page, const json& reply) {
    // The state is fetched again from the page passed in; nothing from the outer call is captured,
    // as that call has returned long before the reply arrives.
    auto& s = page.state<ShellsState>();
    // The old rows are deleted only now that the reply is in, so they stay visible while the
    // request runs and after a failed one.
    s.tree_op_logs->clear();
    QList<QTreeWidgetItem*> rows;
    for (const auto& item : reply_items(reply)) rows << row_item(qt_cells(log_row_cells(item)));
    // The rows are collected first and added in one call, which spares the view an update per row;
    // the tree owns them from here.
    s.tree_op_logs->addTopLevelItems(rows);
    // Counts painted loads only: a failed request or one overtaken by a newer load does not get
    // this far.
    ++s.log_loads;
  });
}

// Loads the account list in the same way as the log, but without a query, and also keeps the raw
// records for other code of the page.
void load_users(MainPage& m) {
  auto& st = m.state<ShellsState>();
  if (!st.tree_users) return;
  load_page(m, st.users_gate, "/api/users", {}, [](MainPage& page, const json& reply) {
    auto& s = page.state<ShellsState>();
    // A copy of the list that is not const, so that it can be moved into the page's store once the
    // rows are made.
    json items = reply_items(reply);
    s.tree_users->clear();
    QList<QTreeWidgetItem*> rows;
    // The id goes in the row's user data as well as in the first cell; a record without a readable
    // id gets 0.
    for (const auto& item : items) rows << row_item(qt_cells(user_row_cells(item)), count_at(item, "id").value_or(0));
    s.tree_users->addTopLevelItems(rows);
    // Moved only after the loop, since items is unusable afterwards. The stored records and the
    // rows come from the same reply and have the same order.
    page._last_items["users"] = std::move(items);
    ++s.user_loads;
  });
}

// Registers the shells with the main page: for each page kind a builder that makes the widgets and
// a load that fills them. The loads of most pages go through hooks, so their content can be
// supplied elsewhere; the log and the accounts are loaded by the functions above.
void install_shells(MainPageOps& ops) {
  using Build = void (*)(MainPage&, QWidget*);
  auto page = [&ops](const char* kind, Build build, std::function<void(MainPage&)> load) {
    // Assigns a whole PageSpec, so an earlier entry of the same kind is replaced, including any
    // field set on it separately.
    ops.pages[kind] = PageSpec{[build](MainPage& m, QWidget* p) { build(m, p); }, std::move(load), {}};
  };
  // The counterpart of run_op for page loads: it also looks the hook up at the time of the call,
  // but takes the page as an argument instead of capturing it.
  auto via = [](Hook<void(MainPage&)> MainPageOps::*hook) {
    return [hook](MainPage& m) { (MainPage::ops().*hook)(m); };
  };
  // For pages that should do nothing on opening: the two scans wait for their button, and the
  // reports page has no list to load.
  auto none = [](MainPage&) {};
  page("op_logs", _build_logs_tab, [](MainPage& m) { load_logs(m); });
  page("users", _build_users_tab, via(&MainPageOps::load_users));
  page("visits", _build_visits_tab, via(&MainPageOps::load_visits));
  page("buildings", _build_buildings_tab, via(&MainPageOps::load_buildings));
  page("change_logs", _build_changes_tab, via(&MainPageOps::load_changes));
  // There is nothing to fetch here; loading only writes the hint, and only if the label has been
  // built.
  page("screen", _build_screen_tab, [](MainPage& m) {
    if (QLabel* hint = m.state<ShellsState>().screen_hint)
      hint->setText(QStringLiteral("点「打开全屏大屏」进入投屏模式（Esc 退出）"));
  });
  page("duplicates", _build_duplicates_tab, none);
  page("checkup", _build_checkup_tab, none);
  page("reports", _build_reports_tab, none);
  page("recycle", _build_recycle_tab, via(&MainPageOps::load_recycle));
  page("grids", _build_grids_tab, via(&MainPageOps::load_grids));
  page("disputes", _build_disputes_tab, via(&MainPageOps::load_disputes));
  // Has to come after the disputes page is registered, because that call assigns a fresh PageSpec
  // and would wipe this field.
  ops.pages["disputes"].goto_filters = goto_disputes;
  // Points the hook at load_users above, so the refresh button and the page's own load, which both
  // go through the hook, end up in the same function.
  ops.load_users.replace([](MainPage& m) { load_users(m); });
}

}  // namespace velso::client::shells
