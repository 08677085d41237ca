// The party page against a real in-process server: branches and their
// selection, rosters, status changes and edits that keep every stored
// field, awards with the year filter, and the branch binding of a resident
// who is also in the veteran and disability registers.
#include <QtTest>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/pages/party/party_page.hpp"
#include "client/pages/party/party_rules.hpp"
#include "client/pages/record_table.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/segmented_switch.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"

namespace vc = velso::client;
using velso::json;
using velso::testing::open_dialog;

namespace {

const char* kAdminPassword = "admin-pass-1";
const char* kPassword = "pass-1234";

// Every column but the id and the stamps.
json stored(velso::testing::RecordFixture& fx, const std::string& table, long long id) {
  // A placeholder binds values only, so the table name is joined into the text and each caller
  // passes a literal; the id travels as a bound value.
  auto rows = fx.rows("SELECT * FROM " + table + " WHERE id=%s", {id});
  // A missing row comes back as JSON null instead of indexing an empty result, so a lost record
  // shows up in the caller's comparison.
  if (rows.empty()) return nullptr;
  json r = rows[0];
  // The stamps may change with any write, so comparing rows before and after needs them gone. Only
  // these two keys are erased here; the id stays in the object, which is why the binding test
  // erases it itself.
  for (const char* k : {"updated_at", "created_at"}) r.erase(k);
  return r;
}

}  // namespace

// One server and two residents serve the whole suite. The tests that depend on party rows start
// with clear_party and seed their own, so they do not rely on what an earlier test left behind.
class PartyPageTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  // Qt Test pairs each of these with its _data function by name and runs it once per row. They
  // call plain functions on values and open no page, though init and cleanup still run around each
  // row.
  void summary_text_data();
  void summary_text();
  void roster_heading_data();
  void roster_heading();
  void year_filter_data();
  void year_filter();

  void no_branch_refuses_adding();
  void branch_selection_survives_reload();
  void counter_jump_selects_branch_and_roster();
  void status_change_keeps_every_field();
  void member_edit_moves_branch_and_keeps_dates();
  void awards_and_year_filter();
  void binding_keeps_veteran_and_disability_rows();
  void viewer_sees_no_write_actions();

 private:
  std::unique_ptr<vc::MainPage> open_party(const std::string& user = "admin", const std::string& pw = kAdminPassword);
  // Handed out by reference, so a test that keeps it sees the load counters rise while the event
  // loop runs; the waits below depend on that.
  vc::PartyState& st(vc::MainPage& m) { return m.state<vc::PartyState>(); }
  void wait_roster(vc::MainPage& m, int after);
  long long add_branch(const std::string& name);
  long long add_member(long long resident, long long branch, const std::string& branch_name, const std::string& status);
  void clear_party();

  velso::testing::RecordFixture fx_;
  // The operations table is reached through a static function and shared by the pages, so what one
  // test's page puts there would otherwise carry over to the next.
  vc::MainPageOps saved_ops_;
  long long res_a_ = 0, res_b_ = 0;
  // Not owned here. Set once in initTestCase and used by later tests to seed branches and to read
  // back what the server holds, apart from the page under test.
  vc::Api* admin_ = nullptr;  // the administrator's access object
};

void PartyPageTest::initTestCase() {
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // Copied before the first page is opened, so that cleanup puts back the table as it was before
  // any page of this suite existed.
  saved_ops_ = vc::MainPage::ops();
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  // The returned page is dropped at the end of this statement; what the suite needs is the access
  // object of this session, taken from last_api() on the next line.
  fx_.open("admin", kAdminPassword);
  admin_ = &fx_.last_api();
  admin_->get("/api/party/summary");  // makes the party tables
  long long h = fx_.insert("households", {{"household_no", "H001"}, {"head_name", "李红"}});
  // The remark here, 常住, differs from the 老党员 that add_member writes to the party row. A form or a
  // save that mixed up the two records would show the wrong one.
  res_a_ = fx_.insert("residents", {{"name", "李红"}, {"household_id", h}, {"relation", "户主"}, {"life_status", "在世"},
                                    {"id_card", "430102196003011235"}, {"phone", "13800001111"}, {"gender", "男"},
                                    {"remark", "常住"}, {"birth_date", "1960-03-01"}});
  res_b_ = fx_.insert("residents", {{"name", "王芳"}, {"household_id", h}, {"relation", "妻"}, {"life_status", "在世"},
                                    {"id_card", "430102196505061244"}, {"gender", "女"}});
}

void PartyPageTest::init() {
  // Message boxes are recorded across tests. Without clearing them, has() and find() could match a
  // box raised by an earlier test.
  fx_.ui.boxes.clear();
  // Confirmations are declined unless a test sets this to true, as the branch deletion does, so a
  // destructive action cannot go through unnoticed.
  fx_.ui.answer = false;
}

void PartyPageTest::cleanup() {
  // A failed check returns from the test at once and can leave a dialog open. Closing them here,
  // and giving the event loop a moment, keeps the next test from finding an old dialog by its
  // title.
  velso::testing::close_dialogs();
  QTest::qWait(20);
  vc::MainPage::ops() = saved_ops_;
}

void PartyPageTest::cleanupTestCase() {
  QTest::qWait(300);  // let the last workers land
  fx_.srv.reset();
}

// Empties the party tables and the two other registers but leaves residents and households alone,
// so res_a_ and res_b_ stay valid for the whole suite.
void PartyPageTest::clear_party() {
  auto c = fx_.srv->connect();
  // Rows that point at others go first: awards carry a party_member_id and members a
  // party_branch_id, so no delete leaves a reference to a row already gone.
  for (const char* t : {"party_excellent_awards", "party_members", "party_branches", "veterans", "disabled_persons"})
    c->exec(std::string("DELETE FROM ") + t);
  // The server works on its own connections and would not see these deletes before the commit.
  c->commit();
}

// Goes through the API rather than a plain insert, so the branch is made the way the page makes
// one, and the reply supplies the id that the tests compare against.
long long PartyPageTest::add_branch(const std::string& name) {
  json reply = admin_->post("/api/party-branches", json{{"name", name}, {"secretary_name", "书记甲"}});
  return reply["id"].get<long long>();
}

// Writes the member row straight into the table with every date and text filled, whatever the
// status. Even a probationer gets a confirmation_date, so a later save that drops a field it does
// not show is caught.
long long PartyPageTest::add_member(long long resident, long long branch, const std::string& branch_name,
                                    const std::string& status) {
  // The identity columns are copied from the resident, so both records agree. The [0] requires
  // that the resident exists.
  auto r = fx_.rows("SELECT name, id_card, phone, gender FROM residents WHERE id=%s", {resident})[0];
  return fx_.insert("party_members", {{"resident_id", resident},
                                      {"name", r["name"]},
                                      {"id_card", r["id_card"]},
                                      {"phone", r["phone"]},
                                      {"gender", r["gender"]},
                                      {"party_branch", branch_name},
                                      {"party_branch_id", branch},
                                      {"party_status", status},
                                      {"join_date", "2001-07-01"},
                                      {"apply_date", "1999-03-02"},
                                      {"activist_date", "1999-09-09"},
                                      {"probation_date", "2000-07-01"},
                                      {"confirmation_date", "2001-07-01"},
                                      {"duty", "委员"},
                                      {"introducer", "张三"},
                                      {"address", "一组"},
                                      {"remark", "老党员"}});
}

// Returns a page whose party view has finished its first load, so a test can read the trees and
// titles right away. The caller owns the page, and the state reference is of no use once it is
// destroyed.
std::unique_ptr<vc::MainPage> PartyPageTest::open_party(const std::string& user, const std::string& pw) {
  auto page = fx_.open(user, pw);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)
  page->show_kind("party_members");
  // The wait below drops its result because QVERIFY does a bare return and cannot be used in a
  // function that returns a value. A timeout therefore appears as a failure in the test's own
  // first checks.
  auto& s = st(*page);
  // Built and loaded: the branches, then their roster.
  (void)QTest::qWaitFor([&] { return s.branch_loads >= 1 && s.roster_loads >= 1 && s.summary_loads >= 1; }, 10000);
  QTest::qWait(50);
  return page;
}

// The caller must read roster_loads before the action that triggers the load. With a count of 1
// taken first, the wait ends at 2; a count taken afterwards might already include the load, and
// the wait would run out its ten seconds.
void PartyPageTest::wait_roster(vc::MainPage& m, int after) {
  QVERIFY(QTest::qWaitFor([&] { return st(m).roster_loads > after; }, 10000));
}

void PartyPageTest::summary_text_data() {
  QTest::addColumn<QString>("reply");
  QTest::addColumn<QString>("text");
  // Each count has its own place in the text, and the values differ except where they need not: 5
  // full, 3 probationers and 1 activist add up to the 9 of the roster.
  QTest::newRow("all counts") << R"({"branches":2,"members_total":9,"full_members":5,"probationers":3,"activists":1,"awards_this_year":4})"
                              << "支部 2 · 名册 9人（正式 5 / 预备 3 / 积极分子 1） · 本年优秀评选 4";
  QTest::newRow("missing counts are 0") << R"({"branches":1})"
                                        << "支部 1 · 名册 0人（正式 0 / 预备 0 / 积极分子 0） · 本年优秀评选 0";
  // The text null parses to a JSON null, not an object. The summary must accept that without
  // throwing and print every count as 0.
  QTest::newRow("null reply") << "null" << "支部 0 · 名册 0人（正式 0 / 预备 0 / 积极分子 0） · 本年优秀评选 0";
}

void PartyPageTest::summary_text() {
  QFETCH(QString, reply);
  QFETCH(QString, text);
  QCOMPARE(QString::fromStdString(vc::party::summary_text(json::parse(reply.toStdString()))), text);
}

void PartyPageTest::roster_heading_data() {
  QTest::addColumn<bool>("has_branch");
  QTest::addColumn<int>("count");  // -1: not loaded
  QTest::addColumn<QString>("text");
  // The count of 3 must be ignored here: with no branch selected the prompt replaces both the
  // names and the number.
  QTest::newRow("no branch") << false << 3 << "请先在左侧选择党支部";
  QTest::newRow("before the load") << true << -1 << "一支部 · 预备党员";
  // Zero is a loaded count and is printed as （0人）. Only a roster that has not arrived yet leaves
  // the brackets out.
  QTest::newRow("loaded") << true << 0 << "一支部 · 预备党员（0人）";
}

void PartyPageTest::roster_heading() {
  QFETCH(bool, has_branch);
  QFETCH(int, count);
  QFETCH(QString, text);
  // Turns the table's -1 into an empty optional, while 0 stays a real value; testing for "not
  // positive" instead would merge the two cases.
  auto n = count < 0 ? std::nullopt : std::optional<long long>(count);
  QCOMPARE(QString::fromStdString(vc::party::roster_heading(has_branch, "一支部", "预备党员", n)), text);
}

void PartyPageTest::year_filter_data() {
  QTest::addColumn<QString>("entry");
  QTest::addColumn<QString>("sent");  // "-": none
  QTest::newRow("digits") << "2026" << "2026";
  QTest::newRow("trimmed") << " 2025 " << "2025";
  QTest::newRow("empty") << "" << "-";
  // One wrong character rejects the whole entry. The leading 20 must not be sent as a year of its
  // own.
  QTest::newRow("letters") << "20a6" << "-";
  QTest::newRow("sign") << "-2026" << "-";
  // These full-width characters count as digits in Unicode, and QChar::isDigit accepts them, so
  // the filter has to test for the ASCII range.
  QTest::newRow("wide digits") << "２０２６" << "-";
  QTest::newRow("year word") << "2026年" << "-";
}

void PartyPageTest::year_filter() {
  QFETCH(QString, entry);
  QFETCH(QString, sent);
  auto got = vc::party::award_year_filter(entry.toStdString());
  // An empty optional means that no year is sent at all. It is mapped to "-" to fit the text
  // column, and that cannot be confused with an accepted value, which consists of digits.
  QCOMPARE(got ? QString::fromStdString(*got) : QStringLiteral("-"), sent);
}

void PartyPageTest::no_branch_refuses_adding() {
  clear_party();
  auto page = open_party();
  auto& s = st(*page);
  QCOMPARE(s.tree_party_branch->topLevelItemCount(), 0);
  QCOMPARE(s.tree_party_member->topLevelItemCount(), 0);
  QCOMPARE(s.party_roster_title->text(), QStringLiteral("请先在左侧选择党支部"));
  QVERIFY(s.party_summary_lbl->text().startsWith(QStringLiteral("支部 0 · 名册 0人")));
  s.btn_party_add->click();
  QVERIFY(fx_.ui.has(QStringLiteral("提示"), QStringLiteral("请先在左侧选择党支部，再添加人员")));
  // The refusal has to come before the picking dialog: a person chosen there would have no branch
  // to be added to.
  QVERIFY(!open_dialog(QStringLiteral("加入"), true));
}

void PartyPageTest::branch_selection_survives_reload() {
  clear_party();
  long long b1 = add_branch("一支部"), b2 = add_branch("二支部");
  // The two members differ in both branch and status, so each combination of branch and segment
  // gives its own row count: the second branch has nobody among its full members and one among its
  // probationers.
  add_member(res_a_, b1, "一支部", "正式党员");
  add_member(res_b_, b2, "二支部", "预备党员");
  auto page = open_party();
  auto& s = st(*page);
  // The first branch is selected and its full members shown.
  QCOMPARE(s.tree_party_branch->topLevelItemCount(), 2);
  QCOMPARE(s._party_selected_branch_id, std::optional<long long>(b1));
  // The title gains its count only when the roster has arrived, so waiting for the full text waits
  // for the data as well.
  QVERIFY(QTest::qWaitFor([&] { return s.party_roster_title->text() == QStringLiteral("一支部 · 正式党员（1人）"); }, 5000));
  QCOMPARE(s.tree_party_branch->topLevelItem(0)->text(1), QStringLiteral("1"));

  // Picking the second branch and its probationers, then reloading, keeps both.
  int loads = s.roster_loads;
  QVERIFY(velso::testing::select_record_row(s.tree_party_branch, b2));
  wait_roster(*page, loads);
  // Read again between the two actions. Picking the branch and switching the segment each load a
  // roster, and with the old count the second wait would already be satisfied by the first load.
  loads = s.roster_loads;
  s.party_seg->click(QStringLiteral("预备党员"));
  wait_roster(*page, loads);
  QCOMPARE(s.tree_party_member->topLevelItemCount(), 1);
  QCOMPARE(s.tree_party_member->topLevelItem(0)->text(1), QStringLiteral("王芳"));
  QCOMPARE(s.btn_party_add->text(), QStringLiteral("加入预备党员"));
  int branch_loads = s.branch_loads;
  // Reloads the branches, which also refills the tree. The stored id and the row selected in the
  // tree are separate things, so both are checked after it.
  page->load_party_all();
  QVERIFY(QTest::qWaitFor([&] { return s.branch_loads > branch_loads; }, 5000));
  QCOMPARE(s._party_selected_branch_id, std::optional<long long>(b2));
  QCOMPARE(vc::selected_record_id(s.tree_party_branch), std::optional<long long>(b2));

  // A branch with members is refused; once empty it goes and no branch stays selected.
  fx_.ui.answer = true;
  // The confirmation is accepted this time, so what stops the deletion is the failure reported for
  // a branch that still has its one member.
  vc::delete_party_branch_selected(*page);
  QVERIFY(fx_.ui.find(QStringLiteral("失败")));
  auto c = fx_.srv->connect();
  // Emptied behind the page's back, so the page still shows the old roster. The second attempt
  // must go by what the database holds now.
  c->exec("DELETE FROM party_members WHERE party_branch_id=%s", {b2});
  c->commit();
  branch_loads = s.branch_loads;
  vc::delete_party_branch_selected(*page);
  QVERIFY(QTest::qWaitFor([&] { return s.branch_loads > branch_loads; }, 5000));
  QCOMPARE(s.tree_party_branch->topLevelItemCount(), 1);
  // Unlike the first opening, which picks the first branch, a deletion leaves nothing selected
  // even though one branch remains. The next action then cannot fall on a branch that nobody
  // chose.
  QVERIFY(!s._party_selected_branch_id);
  QVERIFY(s.tree_party_branch->selectedItems().isEmpty());
  QCOMPARE(s.party_roster_title->text(), QStringLiteral("请先在左侧选择党支部"));
}

void PartyPageTest::counter_jump_selects_branch_and_roster() {
  clear_party();
  add_branch("一支部");
  long long b2 = add_branch("二支部");
  add_member(res_b_, b2, "二支部", "入党积极分子");
  auto page = open_party();
  auto& s = st(*page);
  int loads = s.roster_loads;
  // The jump passes the branch id as text, along with a status. Both differ from what the page
  // opens with, the first branch and its full members, so neither check can pass by default.
  page->_stat_goto("party_members", {{"party_branch_id", std::to_string(b2)}, {"party_status", "入党积极分子"}});
  // The row count is part of the condition because the jump may load more than one roster on its
  // way. The first branch has no members, so a single row can only come from the second.
  QVERIFY(QTest::qWaitFor([&] { return s.roster_loads > loads && s.tree_party_member->topLevelItemCount() == 1; }, 5000));
  QCOMPARE(s._party_selected_branch_id, std::optional<long long>(b2));
  QCOMPARE(s.party_seg->value(), QStringLiteral("入党积极分子"));
  QCOMPARE(s.party_roster_title->text(), QStringLiteral("二支部 · 入党积极分子（1人）"));
}

void PartyPageTest::status_change_keeps_every_field() {
  clear_party();
  long long b1 = add_branch("一支部");
  long long pm = add_member(res_a_, b1, "一支部", "预备党员");
  // Taken before the page is opened, so the comparison at the end covers everything the page does,
  // not just the dialog.
  json before = stored(fx_, "party_members", pm);
  auto page = open_party();
  auto& s = st(*page);
  int loads = s.roster_loads;
  // The page opens on the full members, where a probationer is not listed; the row can be selected
  // only after this switch has loaded its roster.
  s.party_seg->click(QStringLiteral("预备党员"));
  wait_roster(*page, loads);
  QVERIFY(velso::testing::select_record_row(s.tree_party_member, pm));
  vc::promote_party_member_selected(*page);
  QDialog* dlg = open_dialog(QStringLiteral("转换状态 · 李红"));
  QVERIFY(dlg);
  QCoreApplication::processEvents();
  QVERIFY(velso::testing::label_texts(dlg).contains(QStringLiteral("当前：预备党员")));
  auto* choice = dlg->findChild<QComboBox*>("promote_status");
  QCOMPARE(choice->currentText(), QStringLiteral("预备党员"));
  choice->setCurrentText(QStringLiteral("正式党员"));
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("确认转换")));
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已转为「正式党员」")));

  // Through the API: every date and text as before, the status changed.
  json items = admin_->get("/api/party/members", {{"status", "正式党员"}, {"branch_id", std::to_string(b1)}})["items"];
  QCOMPARE(int(items.size()), 1);
  // The key doubles as the failure message, so a field lost by the status change is named in the
  // output.
  for (const char* k : {"join_date", "apply_date", "activist_date", "probation_date", "confirmation_date", "duty",
                        "introducer", "address", "remark", "party_branch", "id_card", "phone", "gender"})
    QVERIFY2(items[0][k] == before[k], k);
  QCOMPARE(items[0]["party_branch_id"].get<long long>(), b1);
  QCOMPARE(items[0]["resident_id"].get<long long>(), res_a_);
}

void PartyPageTest::member_edit_moves_branch_and_keeps_dates() {
  clear_party();
  long long b1 = add_branch("一支部"), b2 = add_branch("二支部");
  long long pm = add_member(res_a_, b1, "一支部", "正式党员");
  auto page = open_party();
  auto& s = st(*page);
  QVERIFY(QTest::qWaitFor([&] { return s.tree_party_member->topLevelItemCount() == 1; }, 5000));
  QVERIFY(velso::testing::select_record_row(s.tree_party_member, pm));
  vc::edit_party_member_selected(*page);
  QDialog* dlg = open_dialog(QStringLiteral("编辑 · 李红"));
  QVERIFY(dlg);
  auto* branch = dlg->findChild<QComboBox*>("edit_branch");
  QCOMPARE(branch->currentText(), QStringLiteral("一支部"));
  QCOMPARE(dlg->findChild<QLineEdit*>("edit_introducer")->text(), QStringLiteral("张三"));
  branch->setCurrentText(QStringLiteral("二支部"));
  // The blanks around the text must not reach the table: "  组织委员 " is stored as "组织委员".
  dlg->findChild<QLineEdit*>("edit_duty")->setText(QStringLiteral("  组织委员 "));
  // An emptied date has to be stored as null, neither kept at its old value nor written as empty
  // text. The other four dates, which are not touched here, must survive the same save.
  dlg->findChild<QLineEdit*>("edit_join_date")->clear();
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("保存")));
  QVERIFY(!open_dialog(QStringLiteral("编辑 · 李红")));
  json after = stored(fx_, "party_members", pm);
  // The row keeps its branch twice, as an id and as a name. A move has to change both, or lists
  // built from one would disagree with those built from the other.
  QCOMPARE(after["party_branch_id"].get<long long>(), b2);
  QCOMPARE(after["party_branch"], json("二支部"));
  QCOMPARE(after["duty"], json("组织委员"));
  QVERIFY(after["join_date"].is_null());
  for (const char* k : {"apply_date", "activist_date", "probation_date", "confirmation_date"}) QVERIFY2(!after[k].is_null(), k);
  QCOMPARE(after["remark"], json("老党员"));
}

void PartyPageTest::awards_and_year_filter() {
  clear_party();
  long long b1 = add_branch("一支部");
  long long pm = add_member(res_a_, b1, "一支部", "正式党员");
  auto page = open_party();
  auto& s = st(*page);
  QVERIFY(QTest::qWaitFor([&] { return s.tree_party_member->topLevelItemCount() == 1; }, 5000));

  // An award from the roster row: prefilled with the whole row, its remark
  // included; the current year and title preset.
  QVERIFY(velso::testing::select_record_row(s.tree_party_member, pm));
  vc::add_party_award_from_member(*page);
  QDialog* dlg = open_dialog(QStringLiteral("优秀党员评选"));
  QVERIFY(dlg);
  QCOMPARE(dlg->findChild<QLineEdit*>("award_name")->text(), QStringLiteral("李红"));
  QCOMPARE(dlg->findChild<QLineEdit*>("award_party_branch")->text(), QStringLiteral("一支部"));
  // This is the remark of the party row; the resident's own remark is 常住, so the form was filled
  // from the roster entry and not from the resident.
  QCOMPARE(dlg->findChild<QLineEdit*>("award_remark")->text(), QStringLiteral("老党员"));
  velso::testing::screen_shot("award_prefilled");
  QCOMPARE(dlg->findChild<QLineEdit*>("award_award_year")->text(), QStringLiteral("2026"));
  QCOMPARE(dlg->findChild<QLineEdit*>("award_award_title")->text(), QStringLiteral("优秀党员"));
  // Chinese numerals are not accepted as a year. The save must fail with a message and leave the
  // dialog open, so that the entry can be corrected in place.
  dlg->findChild<QLineEdit*>("award_award_year")->setText(QStringLiteral("二〇二六"));
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("保存")));
  QVERIFY(fx_.ui.find(QStringLiteral("失败")));
  QVERIFY(dlg->isVisible());
  dlg->findChild<QLineEdit*>("award_award_year")->setText(QStringLiteral("2025"));
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("保存")));
  auto rows = fx_.rows("SELECT * FROM party_excellent_awards");
  // Exactly one row: the refused attempt stored nothing, and the corrected one stored a single
  // award with its year as a number.
  QCOMPARE(int(rows.size()), 1);
  QCOMPARE(rows[0]["party_member_id"].get<long long>(), pm);
  QCOMPARE(rows[0]["award_year"].get<long long>(), 2025LL);
  QCOMPARE(rows[0]["remark"], json("老党员"));

  // "加入名单" on the award panel goes back to the full members first.
  int awards = s.award_loads;
  s.party_seg->click(QStringLiteral("优秀评选"));
  QVERIFY(QTest::qWaitFor([&] { return s.award_loads > awards; }, 5000));
  QCOMPARE(s.tree_party_award->topLevelItemCount(), 1);
  QCOMPARE(s.btn_party_add->text(), QStringLiteral("加入名单"));
  s.party_award_year->setText(QStringLiteral("2025年"));
  // last_award_query is checked straight after this call, without waiting, because the query is
  // put together before the reply comes. An entry that is not purely digits leaves the year out
  // and so lists all years.
  vc::load_party_awards(*page);
  for (const auto& [k, v] : s.last_award_query) QVERIFY(k != "year");
  // The only award is from 2025, so an empty list for 2024 shows that the year reaches the server
  // and narrows the result.
  s.party_award_year->setText(QStringLiteral("2024"));
  awards = s.award_loads;
  vc::load_party_awards(*page);
  QVERIFY(QTest::qWaitFor([&] { return s.award_loads > awards; }, 5000));
  QCOMPARE(s.tree_party_award->topLevelItemCount(), 0);

  s.btn_party_add->click();
  QCOMPARE(s.party_seg->value(), QStringLiteral("正式党员"));
  QVERIFY(s._party_panels["正式党员"]->isVisible());
  QDialog* pick = open_dialog(QStringLiteral("加入正式党员 → 党建"));
  QVERIFY(pick);
  // Status and branch follow from the current panel and the selected branch, so the dialog must
  // not offer them as fields where they could be given another value.
  QVERIFY(!pick->findChild<QLineEdit*>("extra_party_status"));
  QVERIFY(!pick->findChild<QLineEdit*>("extra_party_branch"));
  auto* found = pick->findChild<QTreeWidget*>("pick_table");
  // Both residents are listed, including 李红, who is a member already, so the loop below picks 王芳
  // by name and not by position.
  QVERIFY(QTest::qWaitFor([&] { return found->topLevelItemCount() == 2; }, 5000));
  for (int i = 0; i < found->topLevelItemCount(); ++i)
    if (found->topLevelItem(i)->text(0).contains(QStringLiteral("王芳"))) {
      // In Qt the selection and the current item are separate, so both are set and the dialog
      // finds the same row by either.
      found->topLevelItem(i)->setSelected(true);
      found->setCurrentItem(found->topLevelItem(i));
    }
  pick->findChild<QLineEdit*>("extra_join_date")->setText(QStringLiteral("2020-07-01"));
  int loads = s.roster_loads;
  QVERIFY(velso::testing::press_in(pick, QStringLiteral("确认加入专项")));
  auto added = fx_.rows("SELECT * FROM party_members WHERE resident_id=%s", {res_b_});
  QCOMPARE(int(added.size()), 1);
  QCOMPARE(added[0]["party_status"], json("正式党员"));
  QCOMPARE(added[0]["party_branch_id"].get<long long>(), b1);
  // Compares the first ten characters, the YYYY-MM-DD part, whatever the database appends to a
  // date.
  QCOMPARE(added[0]["join_date"].get<std::string>().substr(0, 10), std::string("2020-07-01"));
  QVERIFY(QTest::qWaitFor([&] { return s.roster_loads > loads && s.tree_party_member->topLevelItemCount() == 2; }, 5000));
}

// Binding a branch changes the party row of a resident who is in three registers at once. The test
// checks that the save leaves the other two registers and the resident's own record with the same
// contents.
void PartyPageTest::binding_keeps_veteran_and_disability_rows() {
  clear_party();
  long long b1 = add_branch("一支部"), b2 = add_branch("二支部");
  long long pm = add_member(res_a_, b1, "一支部", "预备党员");
  // The two registers hold different values under the same column names, such as 六级 here and 三级
  // below for disability_level, so a save that copied one register into the other would not go
  // unnoticed.
  long long vet = fx_.insert("veterans", {{"resident_id", res_a_}, {"name", "李红"}, {"id_card", "430102196003011235"},
                                          {"phone", "13800001111"}, {"gender", "男"}, {"service_status", "退役军人"},
                                          {"enlist_date", "1980-12-01"}, {"discharge_date", "1985-10-01"},
                                          {"military_type", "陆军"}, {"rank_title", "班长"}, {"disability_level", "六级"},
                                          {"merit_info", "三等功"}, {"address", "一组"}, {"remark", "参战"}});
  long long dis = fx_.insert("disabled_persons", {{"resident_id", res_a_}, {"name", "李红"},
                                                  {"id_card", "430102196003011235"}, {"phone", "13800001111"},
                                                  {"gender", "男"}, {"disability_type", "肢体"}, {"disability_level", "三级"},
                                                  {"certificate_no", "C-001"}, {"nursing_amount", 90},
                                                  {"living_amount", 80}, {"address", "一组"}, {"remark", "轮椅"}});
  json vet_before = stored(fx_, "veterans", vet), dis_before = stored(fx_, "disabled_persons", dis);
  json party_before = stored(fx_, "party_members", pm);
  json resident_before = stored(fx_, "residents", res_a_);
  json reply = admin_->get("/api/residents/" + std::to_string(res_a_));

  // The page is opened without showing the party view: the dialog is reached through the
  // operations table, as from another page, and must work without branches loaded beforehand.
  auto page = fx_.open("admin", kAdminPassword);
  page->ops().bind_party_branch_dialog(*page, res_a_, reply["item"], reply["specials"], nullptr);
  QDialog* dlg = open_dialog(QStringLiteral("绑定党支部"));
  QVERIFY(dlg);
  QCoreApplication::processEvents();
  QVERIFY(velso::testing::label_texts(dlg).contains(QStringLiteral("为「李红」选择所属党支部")));
  auto* branch = dlg->findChild<QComboBox*>("bind_branch");
  QCOMPARE(branch->currentText(), QStringLiteral("一支部"));
  QCOMPARE(dlg->findChild<QComboBox*>("bind_status")->currentText(), QStringLiteral("预备党员"));
  QCOMPARE(dlg->findChild<QLineEdit*>("bind_join_date")->text(), QStringLiteral("2001-07-01"));

  // The placeholder and a typed name of no branch are refused.
  for (const QString& text : {QStringLiteral("（请选择党支部）"), QStringLiteral("三支部")}) {
    branch->setCurrentText(text);
    QVERIFY(velso::testing::press_in(dlg, QStringLiteral("保存绑定")));
    QVERIFY(fx_.ui.has(QStringLiteral("提示"), QStringLiteral("请选择党支部")));
    // Both rounds expect the same message, so the first must be removed or the second would pass
    // on it.
    fx_.ui.boxes.clear();
  }
  branch->setCurrentText(QStringLiteral("二支部"));
  dlg->findChild<QComboBox*>("bind_status")->setCurrentText(QStringLiteral("正式党员"));
  dlg->findChild<QLineEdit*>("bind_duty")->setText(QStringLiteral("书记"));
  auto& s = st(*page);
  // The binding finishes on a later turn of the event loop, so its counter is read before the
  // press and waited on afterwards; the message and the tables are checked only then.
  int done = s.bindings;
  QVERIFY(velso::testing::press_in(dlg, QStringLiteral("保存绑定")));
  QVERIFY(QTest::qWaitFor([&] { return s.bindings > done; }, 10000));
  QVERIFY2(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已绑定党支部：二支部")), qPrintable(fx_.ui.last_text()));
  QVERIFY(QTest::qWaitFor([&] { return !open_dialog(QStringLiteral("绑定党支部")); }, 2000));

  // Both other registers as they were; the party row moved, its dates kept.
  auto vet_rows = fx_.rows("SELECT id FROM veterans WHERE resident_id=%s", {res_a_});
  auto dis_rows = fx_.rows("SELECT id FROM disabled_persons WHERE resident_id=%s", {res_a_});
  QCOMPARE(int(vet_rows.size()), 1);
  QCOMPARE(int(dis_rows.size()), 1);
  json vet_after = stored(fx_, "veterans", vet_rows[0]["id"].get<long long>());
  json dis_after = stored(fx_, "disabled_persons", dis_rows[0]["id"].get<long long>());
  vet_after.erase("id"), vet_before.erase("id"), dis_after.erase("id"), dis_before.erase("id");
  QCOMPARE(QString::fromStdString(vet_after.dump()), QString::fromStdString(vet_before.dump()));
  QCOMPARE(QString::fromStdString(dis_after.dump()), QString::fromStdString(dis_before.dump()));
  auto party_rows = fx_.rows("SELECT * FROM party_members WHERE resident_id=%s", {res_a_});
  QCOMPARE(int(party_rows.size()), 1);
  json party_after = party_rows[0];
  QCOMPARE(party_after["party_branch_id"].get<long long>(), b2);
  QCOMPARE(party_after["party_status"], json("正式党员"));
  QCOMPARE(party_after["duty"], json("书记"));
  // None of these was edited in the dialog. The join date was shown and must come back unchanged,
  // and the others must not be blanked.
  for (const char* k : {"join_date", "apply_date", "activist_date", "probation_date", "confirmation_date", "introducer",
                        "address", "remark"})
    QVERIFY2(party_after[k] == party_before[k], k);
  json resident_after = stored(fx_, "residents", res_a_);
  for (const char* k : {"name", "id_card", "phone", "gender", "birth_date", "relation", "household_id", "remark"})
    QVERIFY2(resident_after[k] == resident_before[k], k);
}

void PartyPageTest::viewer_sees_no_write_actions() {
  auto page = open_party("viewer1", kPassword);
  auto& s = st(*page);
  // The button is not created for a viewer, rather than hidden or disabled, so code that touches
  // it has to allow for a null pointer.
  QVERIFY(!s.btn_party_add);
  for (const char* name : {"party_compare_import", "party_branch_add", "party_branch_edit", "party_branch_delete",
                           "party_member_edit", "party_member_delete", "party_member_award", "party_member_promote",
                           "party_award_add", "party_award_delete"})
    QVERIFY2(!page->findChild<QPushButton*>(name), name);
  // Calling the operation directly must open nothing either: leaving out the buttons does not
  // cover callers that reach the dialog through the table.
  page->ops().bind_party_branch_dialog(*page, res_a_, json::object(), json::object(), nullptr);
  QVERIFY(!open_dialog(QStringLiteral("绑定党支部")));
}

VELSO_QTEST_MAIN(PartyPageTest)
#include "party_page_test.moc"
