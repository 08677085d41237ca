// The office page shells against a real in-process server: the buttons each
// role gets, the named operations the controls run, the default report
// period from the clock, and the operation-log and account loaders.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/shells/shell_rules.hpp"
#include "client/shells/shells.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"

namespace vc = velso::client;
namespace vs = velso::client::shells;
using velso::json;
using velso::testing::button_in;

namespace {

const char* kAdminPassword = "admin-pass-1";
// The accounts this suite adds share this password, so open() can choose a login from the role
// alone.
const char* kPassword = "pass-1234";

using NoArgHook = vc::Hook<void(vc::MainPage&)> vc::MainPageOps::*;
// Pairs an operation's name with a pointer to its hook, so one loop in
// controls_run_their_operations can swap them all for recorders. A key must match the op text in
// the data rows. add_visit_dialog and export_special_report take further arguments and so cannot
// be stored under this type; that test replaces them by hand. load_grid_households has no row of
// its own, but an unexpected call to it would still be recorded and fail the comparison.
const std::map<QString, NoArgHook> kNoArgOps = {
    {"load_users", &vc::MainPageOps::load_users},
    {"add_user_dialog", &vc::MainPageOps::add_user_dialog},
    {"reset_user_password", &vc::MainPageOps::reset_user_password},
    {"toggle_user_status", &vc::MainPageOps::toggle_user_status},
    {"edit_user_portal_finance", &vc::MainPageOps::edit_user_portal_finance},
    {"edit_user_cadre_bind", &vc::MainPageOps::edit_user_cadre_bind},
    {"load_visits", &vc::MainPageOps::load_visits},
    {"load_buildings", &vc::MainPageOps::load_buildings},
    {"on_building_dbl", &vc::MainPageOps::on_building_dbl},
    {"load_changes", &vc::MainPageOps::load_changes},
    {"move_resident_dialog", &vc::MainPageOps::move_resident_dialog},
    {"open_analytics_screen", &vc::MainPageOps::open_analytics_screen},
    {"load_duplicates", &vc::MainPageOps::load_duplicates},
    {"dup_goto", &vc::MainPageOps::dup_goto},
    {"load_checkup", &vc::MainPageOps::load_checkup},
    {"checkup_goto", &vc::MainPageOps::checkup_goto},
    {"export_population_report", &vc::MainPageOps::export_population_report},
    {"load_recycle", &vc::MainPageOps::load_recycle},
    {"restore_recycle_selected", &vc::MainPageOps::restore_recycle_selected},
    {"purge_recycle_selected", &vc::MainPageOps::purge_recycle_selected},
    {"load_grids", &vc::MainPageOps::load_grids},
    {"load_grid_households", &vc::MainPageOps::load_grid_households},
    {"add_grid_dialog", &vc::MainPageOps::add_grid_dialog},
    {"add_grid_staff_dialog", &vc::MainPageOps::add_grid_staff_dialog},
    {"open_grid_hh_dossier", &vc::MainPageOps::open_grid_hh_dossier},
    {"load_disputes", &vc::MainPageOps::load_disputes},
    {"add_dispute_dialog", &vc::MainPageOps::add_dispute_dialog},
    {"edit_dispute_dialog", &vc::MainPageOps::edit_dispute_dialog},
};

// Counts the item's own columns, not the tree's, so the length of the result is part of what a
// comparison checks.
QStringList row_texts(QTreeWidgetItem* item) {
  QStringList out;
  for (int i = 0; i < item->columnCount(); ++i) out << item->text(i);
  return out;
}

}  // namespace

// One server serves the whole suite, so accounts and log rows added by one test are still there
// for the tests after it. Hooks and the clock are process state as well, and init and cleanup put
// them back between rows.
class ShellsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  // Qt Test calls a slot ending in _data first to build the rows, then runs the test of the same
  // name once per row, with init and cleanup around each run.
  void shells_by_role_data();
  void shells_by_role();
  void controls_run_their_operations_data();
  void controls_run_their_operations();
  void report_period_from_the_clock_data();
  void report_period_from_the_clock();
  void operation_log_rows();
  void account_rows();

 private:
  // Logs in as the account that stands for the role; the caller owns the page and ends it by
  // letting the pointer go.
  std::unique_ptr<vc::MainPage> open(const QString& role);
  // Shows the page of a kind and waits until it is built.
  bool show(vc::MainPage& m, const std::string& kind);

  velso::testing::RecordFixture fx_;
  // Copy of the hook table from before any test touched it; cleanup assigns it back.
  vc::MainPageOps saved_ops_;
  // Id of staff1, needed as the user_id of the log rows that operation_log_rows inserts.
  long long staff_id_ = 0;
};

void ShellsTest::initTestCase() {
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // Must be taken before the first test replaces a hook, or cleanup would restore a recorder
  // instead of the real operation.
  saved_ops_ = vc::MainPage::ops();
  staff_id_ = fx_.srv->add_user("staff1", kPassword, "staff");
  fx_.srv->add_user("viewer1", kPassword, "viewer");
}

void ShellsTest::init() {
  fx_.ui.boxes.clear();
  // Set again for each row because report_period_from_the_clock moves the clock and nothing else
  // would move it back.
  fx_.ui.fixed_now = QDateTime(QDate(2026, 6, 15), QTime(10, 0));
}

void ShellsTest::cleanup() {
  velso::testing::close_dialogs();
  // Gives the event loop a short turn to finish closing the dialogs while the test's hooks are
  // still in place.
  QTest::qWait(20);
  // Without this, recorders left by controls_run_their_operations would swallow the real loads
  // that operation_log_rows and account_rows wait for.
  vc::MainPage::ops() = saved_ops_;
}

void ShellsTest::cleanupTestCase() {
  QTest::qWait(300);  // let the last workers land
  fx_.srv.reset();
}

std::unique_ptr<vc::MainPage> ShellsTest::open(const QString& role) {
  if (role == "admin") return fx_.open("admin", kAdminPassword);
  // A role other than admin or staff falls through to viewer1, so a misspelt role in a data row
  // would run as a viewer.
  return fx_.open(role == "staff" ? "staff1" : "viewer1", kPassword);
}

bool ShellsTest::show(vc::MainPage& m, const std::string& kind) {
  QTest::qWait(5);  // past the start-up switch to the workbench, which this suite does not install
  m.show_kind(kind);
  QCoreApplication::processEvents();  // widgets added to a shown page appear on the next turn
  // The count is tested first so that, for a kind the role may not open, the short circuit keeps
  // operator[] from inserting an empty entry into pages. Such a kind gives false, which
  // shells_by_role expects where built is false.
  return m.pages.count(kind) == 1 && m.shown_page() == m.pages[kind];
}

// Makes four rows for the admin-only pages, then ten pages for each of three roles, 34 in all.
void ShellsTest::shells_by_role_data() {
  QTest::addColumn<QString>("role");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<bool>("built");
  QTest::addColumn<QStringList>("present");
  QTest::addColumn<QStringList>("absent");
  const QStringList accounts{"刷新", "新建账号", "重置密码", "启停切换", "报账权限", "绑定村干部"};
  QTest::newRow("admin op_logs") << "admin" << "op_logs" << true << QStringList{"查询"} << QStringList{};
  // Where built is false the button lists stay empty, since the test returns before it reads them.
  QTest::newRow("staff op_logs") << "staff" << "op_logs" << false << QStringList{} << QStringList{};
  QTest::newRow("admin users") << "admin" << "users" << true << accounts << QStringList{};
  QTest::newRow("viewer users") << "viewer" << "users" << false << QStringList{} << QStringList{};
  for (const QString role : {"admin", "staff", "viewer"}) {
    // Staff may write but not administer, so a button falls into one of three classes: shown to
    // all, to writers, or to the admin alone.
    const bool writer = role != "viewer", admin = role == "admin";
    // Picks the button texts whose flag equals present; called twice, it divides one table into
    // the present and absent columns. For the viewer on recycle, present is 刷新 and absent is 恢复选中
    // and 彻底删除; for staff 恢复选中 moves over to present.
    auto split = [](const std::vector<std::pair<QString, bool>>& buttons, bool present) {
      QStringList out;
      for (const auto& [text, shown] : buttons)
        if (shown == present) out << text;
      return out;
    };
    // Built anew for each role because the flags beside the button texts are computed from writer
    // and admin.
    const std::vector<std::pair<QString, std::vector<std::pair<QString, bool>>>> pages = {
        {"visits", {{"查询", true}, {"登记巡查", writer}}},
        {"buildings", {{"刷新", true}}},
        {"change_logs", {{"查询", true}, {"迁入迁出", writer}}},
        {"screen", {{"打开全屏大屏", true}}},
        {"duplicates", {{"开始扫描", true}}},
        {"checkup", {{"开始体检", true}}},
        {"reports", {{"全部专项", true}, {"残疾人", true}, {"导出人口结构表", true}}},
        {"recycle", {{"刷新", true}, {"恢复选中", writer}, {"彻底删除", admin}}},
        {"grids", {{"刷新", true}, {"新建网格", admin}, {"分配网格员", admin}}},
        {"disputes", {{"查询", true}, {"登记", writer}, {"更新状态", writer}}},
    };
    for (const auto& [kind, buttons] : pages)
      QTest::newRow(qPrintable(role + " " + kind))
          << role << kind << true << split(buttons, true) << split(buttons, false);
  }
}

void ShellsTest::shells_by_role() {
  QFETCH(QString, role);
  QFETCH(QString, kind);
  QFETCH(bool, built);
  QFETCH(QStringList, present);
  QFETCH(QStringList, absent);
  auto m = open(role);
  QCOMPARE(show(*m, kind.toStdString()), built);
  // Has to come before the lookup below, which would add a null page for a kind that was never
  // built.
  if (!built) return;
  QWidget* page = m->pages[kind.toStdString()];
  for (const QString& text : present) QVERIFY2(button_in(page, text), qPrintable(text));
  // A button the role may not use has to be missing from the page altogether; a disabled one would
  // still be found and fail here.
  for (const QString& text : absent) QVERIFY2(!button_in(page, text), qPrintable(text));
  if (kind == "grids") {
    auto* mine = m->findChild<QCheckBox*>("grid_mine");
    QVERIFY(mine);
    // The box starts ticked for staff and viewer and clear for the admin.
    QCOMPARE(mine->isChecked(), role != "admin");
  }
}

void ShellsTest::controls_run_their_operations_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("control");  // a button's text, "dbl:" a table, "choice:" or "check:" a widget
  QTest::addColumn<QString>("op");
  // The third entry is the exact text the recorder writes. For the special reports it also carries
  // the code the button passes, so 军人 must send veterans and 全部专项 must send all.
  const std::vector<std::array<const char*, 3>> rows = {
      {"users", "刷新", "load_users"},
      {"users", "新建账号", "add_user_dialog"},
      {"users", "重置密码", "reset_user_password"},
      {"users", "启停切换", "toggle_user_status"},
      {"users", "报账权限", "edit_user_portal_finance"},
      {"users", "绑定村干部", "edit_user_cadre_bind"},
      {"visits", "查询", "load_visits"},
      {"visits", "登记巡查", "add_visit_dialog"},
      {"buildings", "刷新", "load_buildings"},
      {"buildings", "dbl:tree_buildings", "on_building_dbl"},
      {"change_logs", "查询", "load_changes"},
      {"change_logs", "迁入迁出", "move_resident_dialog"},
      {"screen", "打开全屏大屏", "open_analytics_screen"},
      {"duplicates", "开始扫描", "load_duplicates"},
      {"duplicates", "dbl:tree_duplicates", "dup_goto"},
      {"checkup", "开始体检", "load_checkup"},
      {"checkup", "dbl:tree_checkup", "checkup_goto"},
      {"reports", "军人", "export_special_report:veterans"},
      {"reports", "全部专项", "export_special_report:all"},
      {"reports", "导出人口结构表", "export_population_report"},
      {"recycle", "刷新", "load_recycle"},
      {"recycle", "choice:recycle_type", "load_recycle"},
      {"recycle", "恢复选中", "restore_recycle_selected"},
      {"recycle", "彻底删除", "purge_recycle_selected"},
      {"grids", "刷新", "load_grids"},
      {"grids", "check:grid_mine", "load_grids"},
      {"grids", "新建网格", "add_grid_dialog"},
      {"grids", "分配网格员", "add_grid_staff_dialog"},
      {"grids", "dbl:tree_grid_hh", "open_grid_hh_dossier"},
      {"disputes", "查询", "load_disputes"},
      {"disputes", "登记", "add_dispute_dialog"},
      {"disputes", "更新状态", "edit_dispute_dialog"},
  };
  for (const auto& [kind, control, op] : rows)
    QTest::newRow(qPrintable(QString("%1 %2").arg(kind, control))) << kind << control << op;
}

void ShellsTest::controls_run_their_operations() {
  QFETCH(QString, kind);
  QFETCH(QString, control);
  QFETCH(QString, op);
  // Shared with the recorders by value, because they stay in the hook table until cleanup runs,
  // after this function's locals are gone.
  auto calls = std::make_shared<QStringList>();
  vc::MainPageOps& ops = vc::MainPage::ops();
  // Hooks are replaced before the page opens, so the load a page starts when shown reaches a
  // recorder and not the server. The name = name capture gives the recorder its own copy of the
  // key.
  for (const auto& [name, hook] : kNoArgOps)
    (ops.*hook).replace([calls, name = name](vc::MainPage&) { *calls << name; });
  ops.add_visit_dialog.replace([calls](vc::MainPage&, std::optional<long long>, std::optional<long long>) {
    *calls << "add_visit_dialog";
  });
  // Keeps the argument in the recorded text, so a button wired to the right operation with the
  // wrong report code still fails.
  ops.export_special_report.replace(
      [calls](vc::MainPage&, const std::string& k) { *calls << "export_special_report:" + QString::fromStdString(k); });

  // The admin is used because, by the table in shells_by_role_data, that role has all the buttons
  // the rows name.
  auto m = open("admin");
  QVERIFY(show(*m, kind.toStdString()));
  calls->clear();  // the page's own load on show
  QWidget* page = m->pages[kind.toStdString()];
  if (control.startsWith("dbl:")) {
    // Cuts the prefix off to leave the object name: "dbl:tree_grid_hh" gives "tree_grid_hh". The
    // cuts of 7 and 6 below do the same for "choice:" and "check:".
    auto* tree = m->findChild<QTreeWidget*>(control.mid(4));
    QVERIFY(tree);
    // The recorders load nothing, so the table needs a row made here for the signal to carry; the
    // tree owns it.
    auto* item = new QTreeWidgetItem(tree, QStringList{"x"});
    emit tree->itemDoubleClicked(item, 0);
  } else if (control.startsWith("choice:")) {
    auto* box = m->findChild<QComboBox*>(control.mid(7));
    QVERIFY(box);
    // Qt signals a change only when the index differs, so this relies on the box having a second
    // entry and not already standing on it.
    box->setCurrentIndex(1);
  } else if (control.startsWith("check:")) {
    auto* box = m->findChild<QCheckBox*>(control.mid(6));
    QVERIFY(box);
    // toggle() emits toggled but not clicked, so the page has to listen to the state change for
    // this row to pass.
    box->toggle();
  } else {
    QPushButton* b = button_in(page, control);
    QVERIFY(b);
    b->click();
  }
  // Compares the whole list, so a control that runs nothing, runs its operation twice or sets off
  // another one fails. Nothing is waited for: the operation has to run within the signal itself.
  QCOMPARE(*calls, QStringList{op});
}

// The dates sit mostly on quarter edges: 31 March still gives 1 and 1 April already gives 2. The
// years differ too, so a fixed year in the page would be noticed.
void ShellsTest::report_period_from_the_clock_data() {
  QTest::addColumn<QDate>("today");
  QTest::addColumn<QString>("quarter");
  QTest::newRow("1 January") << QDate(2025, 1, 1) << "1";
  QTest::newRow("31 March") << QDate(2026, 3, 31) << "1";
  QTest::newRow("1 April") << QDate(2026, 4, 1) << "2";
  QTest::newRow("May") << QDate(2026, 5, 20) << "2";
  QTest::newRow("30 September") << QDate(2026, 9, 30) << "3";
  QTest::newRow("31 December") << QDate(2027, 12, 31) << "4";
}

void ShellsTest::report_period_from_the_clock() {
  QFETCH(QDate, today);
  QFETCH(QString, quarter);
  // Replaces the time from init, and must precede open() so that the page is built with this date.
  fx_.ui.fixed_now = QDateTime(today, QTime(9, 0));
  auto m = open("viewer");
  QVERIFY(show(*m, "reports"));
  QCOMPARE(m->findChild<QLineEdit*>("rep_year")->text(), QString::number(today.year()));
  QCOMPARE(m->findChild<QComboBox*>("rep_quarter")->currentText(), quarter);
  QCOMPARE(m->findChild<QComboBox*>("rep_period")->currentText(), QString("年报"));
  QCOMPARE(m->findChild<QComboBox*>("rep_group")->currentText(), QString("按楼栋"));
  // Checks the rule function directly against the same row; month 5 gives 2, as the box shows.
  QCOMPARE(vs::quarter_of_month(today.month()), quarter.toInt());
}

void ShellsTest::operation_log_rows() {
  fx_.srv->exec("UPDATE users SET display_name=%s WHERE id=%s", {"录入小王", staff_id_});
  // An empty display name makes the log fall back to the username, which the second expected row
  // shows as viewer1.
  fx_.srv->exec("UPDATE users SET display_name='' WHERE username='viewer1'");
  long long viewer_id = fx_.rows("SELECT id FROM users WHERE username='viewer1'")[0]["id"].get<long long>();
  // A target_id of 0 must appear as an empty cell, while the 42 in the next row is printed.
  fx_.insert("op_logs", {{"user_id", staff_id_}, {"action", "export"}, {"target_type", "residents"},
                         {"target_id", 0}, {"detail", "导出居民"}, {"created_at", "2026-06-01 08:00:00"}});
  fx_.insert("op_logs", {{"user_id", viewer_id}, {"action", "update"}, {"target_type", "resident"},
                         {"target_id", 42}, {"detail", "改名"}, {"created_at", "2026-06-02 09:30:00"}});
  // This row has no target_id at all, and its detail is in the raw key=value form that the page
  // turns into words.
  fx_.insert("op_logs", {{"user_id", staff_id_}, {"action", "backup"}, {"target_type", "system"},
                         {"detail", "velso_20260603_100000.vbak;links=3;conn=-"},
                         {"created_at", "2026-06-03 10:00:00"}});

  auto m = open("admin");
  // The state lives in the page, so this reference is good only while m exists.
  auto& st = m->state<vs::ShellsState>();
  QVERIFY(show(*m, "op_logs"));
  // Loads finish later than the call that starts them, so each step waits for the counter to pass
  // the next number before it reads the tree.
  QVERIFY(QTest::qWaitFor([&] { return st.log_loads >= 1; }, 10000));
  QVERIFY(st.act_op_logs->findText("export") < 0);  // the filter shows words and sends codes
  // The word 导出 must reach the server as the code export; of the three inserted rows that leaves
  // the first.
  st.act_op_logs->setCurrentText("导出");
  button_in(m->pages["op_logs"], "查询")->click();
  QVERIFY(QTest::qWaitFor([&] { return st.log_loads >= 2; }, 10000));
  QCOMPARE(st.tree_op_logs->topLevelItemCount(), 1);
  QCOMPARE(row_texts(st.tree_op_logs->topLevelItem(0)),
           (QStringList{"2026-06-01 08:00:00", "录入小王", "导出", "居民", "", "导出居民"}));

  // The action filter has to be widened again first, or the export choice would still hide the
  // update row that the text search is after.
  st.act_op_logs->setCurrentText("全部操作");
  st.q_op_logs->setText("改名");
  emit st.q_op_logs->returnPressed();
  QVERIFY(QTest::qWaitFor([&] { return st.log_loads >= 3; }, 10000));
  QCOMPARE(st.tree_op_logs->topLevelItemCount(), 1);
  QCOMPARE(row_texts(st.tree_op_logs->topLevelItem(0)),
           (QStringList{"2026-06-02 09:30:00", "viewer1", "修改", "居民", "42", "改名"}));

  st.q_op_logs->setText("vbak");
  emit st.q_op_logs->returnPressed();
  QVERIFY(QTest::qWaitFor([&] { return st.log_loads >= 4; }, 10000));
  QCOMPARE(st.tree_op_logs->topLevelItemCount(), 1);
  // Drops the time and user cells, already covered above. In the detail, links=3 becomes 附件链路 3
  // and conn=- becomes 连接设置 无.
  QCOMPARE(row_texts(st.tree_op_logs->topLevelItem(0)).mid(2),
           (QStringList{"备份", "系统", "", "备份文件 velso_20260603_100000.vbak；附件链路 3；连接设置 无"}));
  velso::testing::shot(m.get(), "op_log_words");
}

void ShellsTest::account_rows() {
  // The final 0 creates the account switched off, which its row must show as 停用.
  long long off = fx_.srv->add_user("retired1", kPassword, "viewer", 0);
  auto m = open("admin");
  auto& st = m->state<vs::ShellsState>();
  QVERIFY(show(*m, "users"));
  QVERIFY(QTest::qWaitFor([&] { return st.user_loads >= 1; }, 10000));
  const json& items = m->_last_items["users"];
  QCOMPARE(int(items.size()), st.tree_users->topLevelItemCount());
  QTreeWidgetItem* row = nullptr;
  // Searches by the username in column 1, so the test does not depend on the order of accounts or
  // on how many other tests have added.
  for (int i = 0; i < st.tree_users->topLevelItemCount(); ++i)
    if (st.tree_users->topLevelItem(i)->text(1) == "retired1") row = st.tree_users->topLevelItem(i);
  QVERIFY(row);
  // The id is also kept as item data on column 0, as a number apart from the displayed text.
  QCOMPARE(row->data(0, Qt::UserRole).toLongLong(), off);
  QStringList cells = row_texts(row);
  // Compares the first eight cells exactly; the ninth has only to be filled, as checked next.
  QCOMPARE(cells.mid(0, 8), (QStringList{QString::number(off), "retired1", "retired1", "只读", "—", "否", "未设", "停用"}));
  QVERIFY(!cells[8].isEmpty());

  // Another page's account handler reloads through the hook.
  vc::MainPage::ops().load_users(*m);
  // The counter reaching 2 shows that the hook ran a real second load, beyond the one made when
  // the page was shown.
  QVERIFY(QTest::qWaitFor([&] { return st.user_loads >= 2; }, 10000));
}

VELSO_QTEST_MAIN(ShellsTest)
#include "shells_test.moc"
