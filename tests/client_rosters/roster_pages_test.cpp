// The team-roster pages against a real in-process server: four pages that
// keep their own search, box and rows, adding residents and hand-entered
// cadres, edits, the on/off-duty switch and deletes; the team vocabulary,
// state labels and grid choices as tables.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/pages/rosters/roster_page.hpp"
#include "client/forms/form_kit.hpp"
#include "client/pages/rosters/roster_rules.hpp"
#include "client/ui/main_page.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"

namespace vc = velso::client;
namespace vr = velso::client::rosters;
using velso::json;
using velso::testing::open_dialog;

namespace {

// Signs in the "admin" account for each page opened as administrator; it has to agree with the
// password on the fixture's server.
const char* kAdminPassword = "admin-pass-1";

// Reads one column from top to bottom, so a comparison checks the row count and the order along
// with the texts.
QStringList column_texts(QTreeWidget* tree, int col) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(col);
  return out;
}

// Flattens the choices into one line of label=id, with "-" for a choice without an id, so a single
// comparison covers labels, ids and order. A grid 3 named 一网格 reads 一网格=3.
QString choices(const std::vector<velso::client::BranchChoice>& cs) {
  QStringList out;
  for (const auto& c : cs) out << QString::fromStdString(c.label) + "=" + (c.id ? QString::number(*c.id) : "-");
  return out.join(",");
}

}  // namespace

// The server, one household and one resident last for the whole suite, while the roster table is
// emptied before each test. Pages load in the background, so the tests note a page's loads
// counter, act, and wait for it to rise before they read the table.
class RosterPagesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void team_vocabulary_data();
  void team_vocabulary();
  void state_label_data();
  void state_label();
  void grid_choices_data();
  void grid_choices();
  void grid_preset_data();
  void grid_preset();

  void pages_keep_their_own_search_and_rows();
  void add_resident_cadre();
  void hand_entered_cadre_add_and_rename();
  void toggle_and_delete();
  void grid_worker_edit_keeps_grid();
  void term_dates_in_order_and_ended_term_off_duty();
  void viewer_sees_no_write_actions();

 private:
  vc::TeamRosterPage* show(vc::MainPage& m, const char* kind);
  void reload(vc::MainPage& m, vc::TeamRosterPage* p);
  // Seeds one roster row and returns its id; fields in extra override the defaults.
  long long cadre(const std::string& team, const std::string& name, bool current, const json& extra = json::object());

  velso::testing::RecordFixture fx_;
  vc::MainPageOps saved_ops_;
  // Id of the resident 赵一, whom the add, edit and grid tests put on a team.
  long long res_ = 0;
};

void RosterPagesTest::initTestCase() {
  fx_.start();
  saved_ops_ = vc::MainPage::ops();
  // The returned page is dropped at once; it is opened so that last_api() has a signed-in session
  // for the next call.
  fx_.open("admin", kAdminPassword);
  // init() deletes from this table and cadre() inserts into it directly, so it has to exist before
  // the first test.
  fx_.last_api().get("/api/committee_members");  // makes the roster table
  long long h = fx_.insert("households", {{"household_no", "H001"}, {"head_name", "赵一"}});
  res_ = fx_.insert("residents", {{"name", "赵一"}, {"household_id", h}, {"relation", "户主"}, {"life_status", "在世"},
                                  {"id_card", "430102196003011235"}, {"phone", "13900002222"}, {"gender", "男"}});
}

// Empties the roster through a connection of its own and commits, so the server sees an empty
// table. The household and the resident stay.
void RosterPagesTest::init() {
  fx_.ui.boxes.clear();
  // Confirmations are declined unless a test sets this to true, so a switch or delete does not go
  // through by accident.
  fx_.ui.answer = false;
  auto c = fx_.srv->connect();
  c->exec("DELETE FROM committee_members");
  c->commit();
}

void RosterPagesTest::cleanup() {
  velso::testing::close_dialogs();
  // Gives queued work of the closed dialogs a moment to run before the hooks are put back.
  QTest::qWait(20);
  vc::MainPage::ops() = saved_ops_;
}

void RosterPagesTest::cleanupTestCase() {
  // Background loads may still be talking to the server, so it is destroyed after this wait.
  QTest::qWait(300);
  fx_.srv.reset();
}

// Inserts the row straight into the table, past the add form and its checks, so a test can set up
// states of its choice. Extra fields are written last: a role_title of 网格长 replaces the default
// 其他.
long long RosterPagesTest::cadre(const std::string& team, const std::string& name, bool current, const json& extra) {
  json row = {{"name", name}, {"team_type", team}, {"is_current", current ? 1 : 0}, {"role_title", "其他"}};
  for (const auto& [k, v] : extra.items()) row[k] = v;
  return fx_.insert("committee_members", row);
}

// Shows a team's page and returns it once it has loaded again. Pages are stored by team type, not
// by tab kind, so the tab definition gives the key; the kind has to be a known one, since the
// definition is dereferenced. The result is null when showing made no page.
vc::TeamRosterPage* RosterPagesTest::show(vc::MainPage& m, const char* kind) {
  auto& st = m.state<vc::RostersState>();
  const vc::TabDef* def = vc::find_tab_def(kind);
  auto it = st.pages.find(std::string(def->team_type));
  // Read before the page is shown, so a quick load cannot be missed. A page not made yet counts as
  // 0.
  int before = it == st.pages.end() || !it->second ? 0 : it->second->loads;
  m.show_kind(kind);
  vc::TeamRosterPage* p = st.pages[std::string(def->team_type)];
  // A timeout after 10 seconds is ignored here; the caller's own checks on the rows then fail.
  if (p) (void)QTest::qWaitFor([&] { return p->loads > before; }, 10000);
  return p;
}

void RosterPagesTest::reload(vc::MainPage& m, vc::TeamRosterPage* p) {
  int before = p->loads;
  // Tells the load which team's page to fill; several pages exist side by side, so it has to name
  // p.
  m.state<vc::RostersState>()._load_team_type = p->team_type;
  vc::load_committee_members(m);
  // On a timeout QVERIFY leaves this helper alone: the test is marked failed, but the caller
  // carries on.
  QVERIFY(QTest::qWaitFor([&] { return p->loads > before; }, 10000));
}

void RosterPagesTest::team_vocabulary_data() {
  QTest::addColumn<QString>("team");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("default_role");
  QTest::addColumn<QString>("roles");
  QTest::newRow("committee") << "committee" << "村委成员" << "村委委员"
                             << "村党组织书记,村委会主任,村党组织副书记,村委会副主任,村委委员,监委会主任,监委会委员,村务监督员,其他";
  QTest::newRow("stationed") << "stationed" << "驻村干部" << "驻村干部" << "第一书记,驻村队长,驻村队员,驻村干部,辅警,其他";
  QTest::newRow("finance") << "finance" << "理财小组成员" << "理财小组成员" << "理财小组组长,理财小组成员,其他";
  QTest::newRow("grid") << "grid" << "网格员" << "网格员" << "网格长,网格员,兼职网格员,其他";
  // A team type without a vocabulary of its own gets the neutral title 成员 and the committee's
  // roles and default role.
  QTest::newRow("other") << "party" << "成员" << "村委委员"
                         << "村党组织书记,村委会主任,村党组织副书记,村委会副主任,村委委员,监委会主任,监委会委员,村务监督员,其他";
}

void RosterPagesTest::team_vocabulary() {
  QFETCH(QString, team);
  QFETCH(QString, title);
  QFETCH(QString, default_role);
  QFETCH(QString, roles);
  std::string t = team.toStdString();
  QCOMPARE(QString::fromStdString(vr::team_title(t)), title);
  QCOMPARE(QString::fromStdString(vr::team_default_role(t)), default_role);
  // Joined into one text, so the order of the roles in the box is checked too.
  QCOMPARE(vc::forms::qlist(vr::team_role_options(t)).join(","), roles);
}

void RosterPagesTest::state_label_data() {
  QTest::addColumn<QString>("item");
  QTest::addColumn<QString>("label");
  // The reply's own label is used when there is one; the rows below leave it out and derive the
  // label from is_current.
  QTest::newRow("reply's label") << R"({"is_current":1,"is_current_label":"在任"})" << "在任";
  QTest::newRow("current flag") << R"({"is_current":true})" << "在任";
  // The flag may arrive as a number, a boolean or a text, and "1" counts as in office.
  QTest::newRow("current text") << R"({"is_current":"1"})" << "在任";
  QTest::newRow("former") << R"({"is_current":0})" << "卸任";
  QTest::newRow("absent") << R"({})" << "卸任";
}

void RosterPagesTest::state_label() {
  QFETCH(QString, item);
  QFETCH(QString, label);
  // Asks for the label column even where the item lacks that key, which is the case the fallback
  // serves.
  QCOMPARE(QString::fromStdString(vr::roster_cell(json::parse(item.toStdString()), "is_current_label")), label);
}

void RosterPagesTest::grid_choices_data() {
  QTest::addColumn<QString>("reply");
  QTest::addColumn<QString>("expected");
  // The label is name, else grid_name, else 网格# and the id. 无号 has no id to store and is dropped.
  // The choice without a grid comes first.
  QTest::newRow("items") << R"({"items":[{"id":3,"name":"一网格"},{"id":4,"grid_name":"二网格"},{"id":5},{"name":"无号"}]})"
                         << "（不挂网格）=-,一网格=3,二网格=4,网格#5=5";
  // An empty items array makes way for list, and the id given as text "7" becomes the number 7.
  QTest::newRow("list when items empty") << R"({"items":[],"list":[{"id":"7","name":"七网格"}]})"
                                         << "（不挂网格）=-,七网格=7";
  // A failed read is passed on as null and still leaves the choice of no grid, so the box is not
  // empty.
  QTest::newRow("failure") << "null" << "（不挂网格）=-";
}

void RosterPagesTest::grid_choices() {
  QFETCH(QString, reply);
  QFETCH(QString, expected);
  QCOMPARE(choices(vr::grid_choices(json::parse(reply.toStdString()))), expected);
}

void RosterPagesTest::grid_preset_data() {
  QTest::addColumn<QString>("row");
  QTest::addColumn<QString>("preset");
  QTest::addColumn<QString>("after");
  const QString base = "（不挂网格）=-,一网格=3";
  // The id decides: grid 3 is now called 一网格, so the 旧名 stored in the row is not shown.
  QTest::newRow("grid of the row") << R"({"grid_id":3,"grid_name":"旧名"})" << "一网格" << base;
  // Grid 9 is not among the choices, so it is appended under the row's name. Without it the form
  // could not show the row's grid, and saving could lose the link.
  QTest::newRow("deleted grid keeps its name") << R"({"grid_id":9,"grid_name":"九网格"})" << "九网格"
                                               << base + ",九网格=9";
  QTest::newRow("no grid") << R"({"grid_id":null})" << "（不挂网格）" << base;
}

void RosterPagesTest::grid_preset() {
  QFETCH(QString, row);
  QFETCH(QString, preset);
  QFETCH(QString, after);
  auto cs = vr::grid_choices(json::parse(R"({"items":[{"id":3,"name":"一网格"}]})"));
  // Has to run before the next comparison, because grid_preset may append to cs.
  QCOMPARE(QString::fromStdString(vr::grid_preset(cs, json::parse(row.toStdString()))), preset);
  QCOMPARE(choices(cs), after);
}

void RosterPagesTest::pages_keep_their_own_search_and_rows() {
  cadre("committee", "村委甲", true);
  cadre("committee", "村委乙", false);
  cadre("stationed", "驻村丙", true);
  cadre("finance", "理财丁", true);
  auto page = fx_.open("admin", kAdminPassword);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)

  vc::TeamRosterPage* committee = show(*page, "committee_members");
  QVERIFY(committee);
  // The current-only box starts out checked, so the former member 村委乙 is not listed yet.
  QCOMPARE(column_texts(committee->tree_committee, 1), QStringList{"村委甲"});
  committee->committee_current_only->setChecked(false);
  reload(*page, committee);
  QCOMPARE(column_texts(committee->tree_committee, 1).size(), 2);
  QVERIFY(column_texts(committee->tree_committee, 8).contains(QStringLiteral("卸任")));

  vc::TeamRosterPage* stationed = show(*page, "stationed_cadres");
  // Each team has a page object of its own; a shared one would carry the committee's unchecked box
  // and its rows over to this page.
  QVERIFY(stationed && stationed != committee);
  QVERIFY(stationed->committee_current_only->isChecked());
  QVERIFY(stationed->q_committee->text().isEmpty());
  QCOMPARE(column_texts(stationed->tree_committee, 1), QStringList{"驻村丙"});
  stationed->q_committee->setText(QStringLiteral("无此人"));
  reload(*page, stationed);
  QCOMPARE(stationed->tree_committee->topLevelItemCount(), 0);

  // Back on the committee page: its own box and rows; the stationed search stays where it was.
  committee = show(*page, "committee_members");
  QVERIFY(!committee->committee_current_only->isChecked());
  QCOMPARE(column_texts(committee->tree_committee, 1).size(), 2);
  // Read through the pointer taken earlier: the hidden page still exists, with its search text and
  // its empty result.
  QCOMPARE(stationed->q_committee->text(), QStringLiteral("无此人"));
  QCOMPARE(stationed->tree_committee->topLevelItemCount(), 0);

  vc::TeamRosterPage* finance = show(*page, "finance_team");
  QCOMPARE(column_texts(finance->tree_committee, 1), QStringList{"理财丁"});
  vc::TeamRosterPage* grid = show(*page, "grid_workers");
  // No grid worker was seeded, so a row here would have leaked in from another team.
  QCOMPARE(grid->tree_committee->topLevelItemCount(), 0);
  // The columns differ by team: the grid page has the grid in column 6, while the committee page
  // has the address in column 9.
  QCOMPARE(grid->tree_committee->headerItem()->text(6), QStringLiteral("负责网格"));
  QCOMPARE(committee->tree_committee->headerItem()->text(9), QStringLiteral("地址"));
}

void RosterPagesTest::add_resident_cadre() {
  auto page = fx_.open("admin", kAdminPassword);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)
  vc::TeamRosterPage* p = show(*page, "finance_team");
  // Takes the team from the page on show, which is why the dialog's title speaks of the finance
  // group.
  vc::add_committee_member(*page);
  QDialog* dlg = open_dialog(QStringLiteral("添加理财小组成员"));
  QVERIFY(dlg);
  auto* residents = dlg->findChild<QTreeWidget*>("roster_residents");
  // The resident list fills after the dialog has opened, so the test waits before touching row 0.
  QVERIFY(QTest::qWaitFor([&] { return residents->topLevelItemCount() > 0; }, 5000));
  QVERIFY(residents->topLevelItem(0)->text(0).startsWith(QStringLiteral("#%1 赵一 ").arg(res_)));
  QCOMPARE(dlg->findChild<QComboBox*>("roster_role")->currentText(), QStringLiteral("理财小组成员"));
  // Pressed with no resident chosen: a prompt appears and the dialog stays open, so its widgets
  // are used again below.
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("确定添加")));
  QVERIFY(fx_.ui.has(QStringLiteral("提示"), QStringLiteral("请先选择居民")));
  residents->topLevelItem(0)->setSelected(true);
  residents->setCurrentItem(residents->topLevelItem(0));
  dlg->findChild<QLineEdit*>("roster_duty_desc")->setText(QStringLiteral("审核账目"));
  dlg->findChild<QLineEdit*>("roster_term_start")->setText(QStringLiteral("2024-01-01"));
  // Noted before the press, so the reload that follows the save is recognised however fast it
  // comes.
  int loads = p->loads;
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("确定添加")));
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已添加：赵一")));
  QVERIFY(QTest::qWaitFor([&] { return p->loads > loads; }, 5000));
  QCOMPARE(column_texts(p->tree_committee, 1), QStringList{"赵一"});
  auto rows = fx_.rows("SELECT * FROM committee_members");
  QCOMPARE(rows[0]["team_type"], json("finance"));
  QCOMPARE(rows[0]["resident_id"].get<long long>(), res_);
  QCOMPARE(rows[0]["role_title"], json("理财小组成员"));
  // A term end left blank is stored as null, not as an empty text.
  QVERIFY(rows[0]["term_end"].is_null());

  // The same resident again: the server's refusal over the dialog, which stays open.
  vc::add_committee_member(*page);
  dlg = open_dialog(QStringLiteral("添加理财小组成员"));
  residents = dlg->findChild<QTreeWidget*>("roster_residents");
  QVERIFY(QTest::qWaitFor([&] { return residents->topLevelItemCount() > 0; }, 5000));
  residents->topLevelItem(0)->setSelected(true);
  residents->setCurrentItem(residents->topLevelItem(0));
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("确定添加")));
  // The earlier boxes are still recorded, but none of them had this title, so a match comes from
  // the second attempt.
  QVERIFY(fx_.ui.find(QStringLiteral("失败")));
  QVERIFY(dlg->isVisible());
}

void RosterPagesTest::hand_entered_cadre_add_and_rename() {
  // A cadre linked to a resident, set beside the hand-entered one to compare the two edit forms.
  long long resident_cadre = cadre("stationed", "赵一", true, {{"resident_id", res_}, {"gender", "男"}});
  auto page = fx_.open("admin", kAdminPassword);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)
  vc::TeamRosterPage* p = show(*page, "stationed_cadres");
  vc::add_committee_member(*page);
  QDialog* dlg = open_dialog(QStringLiteral("添加驻村干部"));
  QVERIFY(dlg);
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("确定添加")));
  QVERIFY(fx_.ui.has(QStringLiteral("提示"), QStringLiteral("请填写姓名")));
  // The surrounding spaces are trimmed: the message and the stored row both hold 钱队员 without them.
  dlg->findChild<QLineEdit*>("roster_name")->setText(QStringLiteral(" 钱队员 "));
  dlg->findChild<QComboBox*>("roster_role")->setCurrentText(QStringLiteral("辅警"));
  int loads = p->loads;
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("确定添加")));
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已添加驻村干部：钱队员")));
  // Waits for the row count as well as the counter: the seeded resident cadre and the new one make
  // two.
  QVERIFY(QTest::qWaitFor([&] { return p->loads > loads && p->tree_committee->topLevelItemCount() == 2; }, 5000));
  auto rows = fx_.rows("SELECT * FROM committee_members WHERE name=%s", {"钱队员"});
  QCOMPARE(int(rows.size()), 1);
  QVERIFY(rows[0]["resident_id"].is_null());
  // The form's gender was left untouched, and that is stored as 未知.
  QCOMPARE(rows[0]["gender"], json("未知"));
  QCOMPARE(rows[0]["role_title"], json("辅警"));
  long long hand = rows[0]["id"].get<long long>();

  // The hand-entered cadre's name can change; a resident cadre's cannot.
  QVERIFY(velso::testing::select_record_row(p->tree_committee, hand));
  vc::edit_committee_member_selected(*page);
  dlg = open_dialog(QStringLiteral("编辑驻村干部 · 钱队员"));
  QVERIFY(dlg);
  QCOMPARE(dlg->findChild<QComboBox*>("roster_role")->currentText(), QStringLiteral("辅警"));
  dlg->findChild<QLineEdit*>("roster_name")->setText(QStringLiteral("钱队长"));
  dlg->findChild<QComboBox*>("roster_gender")->setCurrentText(QStringLiteral("女"));
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("确定保存")));
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已保存")));
  auto renamed = fx_.rows("SELECT name, gender FROM committee_members WHERE id=%s", {hand});
  QCOMPARE(renamed[0]["name"], json("钱队长"));
  QCOMPARE(renamed[0]["gender"], json("女"));

  // Waits until the new name is in the table, so that the next row is selected among the reloaded
  // rows.
  QVERIFY(QTest::qWaitFor([&] { return column_texts(p->tree_committee, 1).contains(QStringLiteral("钱队长")); }, 5000));
  QVERIFY(velso::testing::select_record_row(p->tree_committee, resident_cadre));
  vc::edit_committee_member_selected(*page);
  dlg = open_dialog(QStringLiteral("编辑驻村干部 · 赵一"));
  QVERIFY(dlg);
  // For a resident cadre the name and gender fields are not built at all, rather than being shown
  // locked.
  QVERIFY(!dlg->findChild<QLineEdit*>("roster_name"));
  QVERIFY(!dlg->findChild<QComboBox*>("roster_gender"));
  QCOMPARE(dlg->findChild<QComboBox*>("roster_role")->currentText(), QStringLiteral("其他"));
}

void RosterPagesTest::toggle_and_delete() {
  long long id = cadre("committee", "孙二", true, {{"term_start", "2021-01-01"}, {"remark", "连任"}, {"duty_desc", "文书"}});
  auto page = fx_.open("admin", kAdminPassword);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)
  vc::TeamRosterPage* p = show(*page, "committee_members");
  // Called with no row selected: it asks for a selection and changes nothing.
  vc::toggle_committee_member_current(*page);
  QVERIFY(fx_.ui.has(QStringLiteral("提示"), QStringLiteral("请先选择村委成员")));
  QVERIFY(velso::testing::select_record_row(p->tree_committee, id));
  // Accepts the confirmation of the switch and, further down, that of the delete.
  fx_.ui.answer = true;
  int loads = p->loads;
  vc::toggle_committee_member_current(*page);
  QVERIFY(fx_.ui.has(QStringLiteral("确认"), QStringLiteral("确定将「孙二」设为卸任？")));
  QVERIFY(QTest::qWaitFor([&] { return p->loads > loads; }, 5000));
  QCOMPARE(p->tree_committee->topLevelItemCount(), 0);  // off duty leaves the current-only list
  auto row = fx_.rows("SELECT * FROM committee_members WHERE id=%s", {id})[0];
  QCOMPARE(row["is_current"].get<long long>(), 0LL);
  // Remark, duty and term start must survive: a switch that sent just the flag and blanked the
  // other fields would fail here.
  QCOMPARE(row["remark"], json("连任"));
  QCOMPARE(row["duty_desc"], json("文书"));
  // Compares the date part alone, the first 10 characters, so a time after it does not matter.
  QCOMPARE(row["term_start"].get<std::string>().substr(0, 10), std::string("2021-01-01"));

  // The member is now off duty, so the box has to be cleared before the row can be selected again.
  p->committee_current_only->setChecked(false);
  reload(*page, p);
  QCOMPARE(column_texts(p->tree_committee, 8), QStringList{"卸任"});
  QVERIFY(velso::testing::select_record_row(p->tree_committee, id));
  loads = p->loads;
  vc::delete_committee_member_selected(*page);
  QVERIFY(fx_.ui.has(QStringLiteral("确认删除"), QStringLiteral("确定删除村委成员「孙二」？")));
  QVERIFY(QTest::qWaitFor([&] { return p->loads > loads; }, 5000));
  QCOMPARE(fx_.count("committee_members"), 0LL);
}

void RosterPagesTest::grid_worker_edit_keeps_grid() {
  // Created through the api of the last session opened, before this test opens a page of its own.
  json g = fx_.last_api().post("/api/grids", json{{"name", "东片网格"}});
  long long gid = g["id"].get<long long>();
  long long id = cadre("grid", "赵一", true, {{"resident_id", res_}, {"grid_id", gid}, {"role_title", "网格长"}});
  auto page = fx_.open("admin", kAdminPassword);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)
  vc::TeamRosterPage* p = show(*page, "grid_workers");
  QCOMPARE(column_texts(p->tree_committee, 6), QStringList{"东片网格"});
  QVERIFY(velso::testing::select_record_row(p->tree_committee, id));
  vc::edit_committee_member_selected(*page);
  QDialog* dlg = open_dialog(QStringLiteral("编辑网格员 · 赵一"));
  QVERIFY(dlg);
  // The edit form has to start on the row's grid; if it started on no grid, saving another field
  // would clear the link.
  QCOMPARE(dlg->findChild<QComboBox*>("roster_grid")->currentText(), QStringLiteral("东片网格"));
  QCOMPARE(dlg->findChild<QComboBox*>("roster_role")->currentText(), QStringLiteral("网格长"));
  dlg->findChild<QLineEdit*>("roster_duty_desc")->setText(QStringLiteral("巡查"));
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("确定保存")));
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已保存")));
  auto row = fx_.rows("SELECT * FROM committee_members WHERE id=%s", {id})[0];
  // Just the duty was changed in the form, so the grid and the in-office flag must come back as
  // they were.
  QCOMPARE(row["grid_id"].get<long long>(), gid);
  QCOMPARE(row["duty_desc"], json("巡查"));
  QCOMPARE(row["is_current"].get<long long>(), 1LL);

  // Off duty once the grid is gone: the dead grid link does not block the switch.
  auto c = fx_.srv->connect();
  // Deleted directly in the database, so the roster row keeps pointing at a grid that no longer
  // exists.
  c->exec("DELETE FROM grids WHERE id=%s", {gid});
  c->commit();
  reload(*page, p);
  // The name comes from the grid and is not kept in the roster row, so the cell is now empty.
  QCOMPARE(column_texts(p->tree_committee, 6), QStringList{""});
  QVERIFY(velso::testing::select_record_row(p->tree_committee, id));
  fx_.ui.answer = true;
  int loads = p->loads;
  vc::toggle_committee_member_current(*page);
  // Prints the last message on failure, which would carry the server's reason for refusing.
  QVERIFY2(!fx_.ui.find(QStringLiteral("失败")), qPrintable(fx_.ui.last_text()));
  QVERIFY(QTest::qWaitFor([&] { return p->loads > loads; }, 5000));
  row = fx_.rows("SELECT * FROM committee_members WHERE id=%s", {id})[0];
  QCOMPARE(row["is_current"].get<long long>(), 0LL);
  // Saving the switch also clears the link to the deleted grid.
  QVERIFY(row["grid_id"].is_null());
}

// 任期止 before 任期起 is refused naming both, in the add and edit forms; a
// term that has already ended is saved as off duty and cannot be switched
// back on.
void RosterPagesTest::term_dates_in_order_and_ended_term_off_duty() {
  long long hand = cadre("stationed", "钱队员", true, {{"term_start", "2024-01-01"}});
  auto page = fx_.open("admin", kAdminPassword);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)
  vc::TeamRosterPage* p = show(*page, "stationed_cadres");
  struct Form {
    const char* title;
    const char* button;
    std::function<void()> open;
  };
  // The order matters: the add form runs first and leaves 钱队员 in office, so the edit form still
  // finds that row in the current-only list. The lambdas capture locals by reference and are used
  // just within this test.
  const std::vector<Form> forms = {
      {"添加驻村干部", "确定添加", [&] { vc::add_committee_member(*page); }},
      {"编辑驻村干部 · 钱队员", "确定保存",
       [&] {
         // A failure here leaves just the lambda; the missing dialog then stops the test below.
         QVERIFY(velso::testing::select_record_row(p->tree_committee, hand));
         vc::edit_committee_member_selected(*page);
       }},
  };
  for (const Form& f : forms) {
    fx_.ui.boxes.clear();
    // Rows with a term end before this form is used: 0 for the add form, and 1 for the edit form,
    // because the added cadre has one by then.
    const long long ending = fx_.count("committee_members", "term_end IS NOT NULL");
    f.open();
    QDialog* dlg = open_dialog(QString::fromUtf8(f.title));
    QVERIFY2(dlg, f.title);
    // Applies to the add form, whose name is blank; the edit form opens with 钱队员 filled in and
    // keeps it.
    if (auto* name = dlg->findChild<QLineEdit*>("roster_name"); name && name->text().isEmpty())
      name->setText(QStringLiteral("孙队员"));
    dlg->findChild<QLineEdit*>("roster_term_start")->setText("2024-01-01");
    // One day before the start, the closest pair that is out of order.
    dlg->findChild<QLineEdit*>("roster_term_end")->setText("2023-12-31");
    QVERIFY(velso::testing::press_in(dlg, QString::fromUtf8(f.button)));
    QVERIFY2(fx_.ui.has("提示", "「任期止」不能早于「任期起」"), qPrintable(fx_.ui.last_text()));
    QVERIFY(dlg->isVisible());
    // The count is unchanged, so the refused dates did not reach the table.
    QCOMPARE(fx_.count("committee_members", "term_end IS NOT NULL"), ending);

    // Drops the refusal, so the check for 完成 and its failure text refer to the second press.
    fx_.ui.boxes.clear();
    dlg->findChild<QLineEdit*>("roster_term_end")->setText("2025-01-31");  // already over
    int loads = p->loads;
    QVERIFY(velso::testing::press_in(dlg, QString::fromUtf8(f.button)));
    QVERIFY2(fx_.ui.find("完成"), qPrintable(fx_.ui.last_text()));
    QVERIFY(QTest::qWaitFor([&] { return p->loads > loads; }, 5000));
  }
  // The added 孙队员 and the edited 钱队员 were both put off duty by the save, though neither form was
  // told to do so.
  QCOMPARE(fx_.count("committee_members", "term_end IS NOT NULL AND is_current=0"), 2LL);
  QCOMPARE(p->tree_committee->topLevelItemCount(), 0);  // the current-only list

  p->committee_current_only->setChecked(false);
  reload(*page, p);
  QCOMPARE(column_texts(p->tree_committee, 8), (QStringList{"卸任", "卸任"}));
  QVERIFY(velso::testing::select_record_row(p->tree_committee, hand));
  fx_.ui.boxes.clear();
  // The answer is yes, so the switch fails because of the ended term and not because a
  // confirmation was declined.
  fx_.ui.answer = true;
  vc::toggle_committee_member_current(*page);
  QVERIFY2(fx_.ui.has("提示", "「钱队员」的任期止（2025-01-31）已过，不能设为在任。\n如已连任，请先点「编辑」改任期止。"),
           qPrintable(fx_.ui.last_text()));
  // Confirms in the table that the refused switch left both cadres off duty.
  QCOMPARE(fx_.count("committee_members", "is_current=1"), 0LL);
}

// A viewer still reads the roster: the row is listed, while the add, edit, switch and delete
// buttons are not built at all, rather than merely disabled.
void RosterPagesTest::viewer_sees_no_write_actions() {
  fx_.srv->add_user("viewer1", "pass-1234", "viewer");
  cadre("committee", "村委甲", true);
  auto page = fx_.open("viewer1", "pass-1234");
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)
  vc::TeamRosterPage* p = show(*page, "committee_members");
  QCOMPARE(p->tree_committee->topLevelItemCount(), 1);
  for (const char* name : {"committee_add", "committee_edit", "committee_toggle", "committee_delete"})
    QVERIFY2(!p->findChild<QPushButton*>(name), name);
}

VELSO_QTEST_MAIN(RosterPagesTest)
#include "roster_pages_test.moc"
