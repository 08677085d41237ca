// Household flags and land area, deaths and their revocation, single and
// batch moves, batch deaths and the soft delete, against a real in-process
// server (the effect read back from the database); the text and body rules
// as tables.
#include <algorithm>

#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "client/core/theme.hpp"
#include "client/lifeops/lifeops.hpp"
#include "client/lifeops/lifeops_rules.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/worker.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"

namespace vc = velso::client;
namespace vl = velso::client::lifeops;
namespace vt = velso::testing;
using velso::json;

namespace {

const char* kAdmin = "admin-pass-1";

// A null dialog gives null instead of a crash here, but callers use the result at once, so they
// check the dialog first where it may be missing. The key "death_date" finds the line edit whose
// object name is "entry_death_date".
QLineEdit* entry(QDialog* d, const char* key) {
  return d ? d->findChild<QLineEdit*>(QStringLiteral("entry_") + QString::fromLatin1(key)) : nullptr;
}
// QVERIFY in a helper returns from the helper alone: a missing dialog or button marks the test as
// failed, but the calling test goes on. click() runs directly connected handlers before it
// returns, which is why many checks follow a press without waiting.
void press(QDialog* d, const char* name) {
  QVERIFY(d);
  auto* b = d->findChild<QPushButton*>(name);
  QVERIFY(b);
  b->click();
}

}  // namespace

// One server and database last from initTestCase() to cleanupTestCase(), while the page and the
// recorded hooks are renewed around each test. Inserted rows are not removed in between, so each
// test uses its own household numbers (F100, L100, D100 and so on). Most tests insert rows, drive
// a dialog, check the recorded boxes and then read the table itself.
class LifeOpsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void land_area_rules_data();
  void land_area_rules();
  void result_texts_data();
  void result_texts();
  void flags_saved_from_the_list();
  void land_area_from_the_dossier();
  void death_and_its_revocation();
  void batch_move_keeps_relations();
  void batch_death_names_former_heads();
  void soft_delete_reports_partial_failure();
  void single_move();

 private:
  // Dereferences page_, so it may be called only between init() and cleanup().
  vc::ListPage* shown_list(const std::string& kind) { return vt::shown_list(*page_, kind); }
  // Selects the rows of these ids (and the gap rows when asked).
  void select(vc::ListPage* lp, const std::vector<long long>& ids, bool gaps = false);
  // Reads the table by id with no filter on deleted_at, so a row in the recycle bin is still
  // found; the soft delete test needs that. at(0) throws when the id has no row.
  json resident(long long id) { return fx_.rows("SELECT * FROM residents WHERE id = %s", {id}).at(0); }
  json household(long long id) { return fx_.rows("SELECT * FROM households WHERE id = %s", {id}).at(0); }
  // Everyone is inserted as male and living, wives included. The tests here compare life_status,
  // relation and household, so a check that depends on gender would need its own insert.
  long long person(const char* name, const char* relation, long long hid) {
    return fx_.insert("residents", {{"name", name}, {"relation", relation}, {"household_id", hid}, {"gender", "男"},
                                    {"life_status", "在世"}});
  }

  // Declared before page_, and members are destroyed in reverse order, so the fixture outlives the
  // page even if cleanup() did not run.
  vt::RecordFixture fx_;
  // The untouched table of page operations. Tests replace entries in the shared one, and cleanup()
  // copies this back over it.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  vt::HookRecord hooks_;
};

// The pinned clock makes "today" 2026-06-15. The default death date, the refusal of 2026-06-16 and
// the date inside the message texts all rest on that value.
void LifeOpsTest::initTestCase() {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // Must be copied before the first init() installs the recording hooks, or cleanup() would
  // restore the hooks instead of the real operations.
  saved_ops_ = vc::MainPage::ops();
}

// The order matters: the old records are dropped and the hooks are in place before the page opens,
// so what the page calls while opening is already recorded. Tests that count loads therefore clear
// hooks_.loads again just before the step they measure.
void LifeOpsTest::init() {
  fx_.ui.boxes.clear();
  // The reply given to confirmation questions. A test that wants a "no" sets it to false for that
  // step and then back.
  fx_.ui.answer = true;
  hooks_.clear();
  hooks_.install(vc::MainPage::ops());
  page_ = fx_.open("admin", kAdmin);
}

// Dialogs go first, since they work on the page, then the page, and last the operations table. The
// table is shared by all pages, so a replaced entry left in it would leak into the next test.
void LifeOpsTest::cleanup() {
  vt::close_dialogs();
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
}

void LifeOpsTest::cleanupTestCase() {
  // Keeps the event loop running for a moment so that work still queued by the last test can
  // finish before the clock is released and the server goes away.
  QTest::qWait(200);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

// Replaces the selection rather than adding to it. Only top-level rows are looked at, and an id
// that the list does not show is skipped without a failure, so the list must be loaded with the
// right filter first.
void LifeOpsTest::select(vc::ListPage* lp, const std::vector<long long>& ids, bool gaps) {
  QTreeWidget* t = lp->tree();
  t->clearSelection();
  for (int i = 0; i < t->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = t->topLevelItem(i);
    bool ok = false;
    const long long id = item->data(0, Qt::UserRole).toString().toLongLong(&ok);
    // A row whose stored data is not a number counts as a gap row. select(lp, {a, b}, true) thus
    // selects a, b and all the gap rows, while select(lp, {}, true) selects gap rows alone.
    if (ok ? std::find(ids.begin(), ids.end(), id) != ids.end() : gaps) item->setSelected(true);
  }
}

// Each row covers two rules: how a stored value is shown in the entry, and how typed text is
// turned into the number to send. In rows with an error the last column is a filler that is not
// compared.
void LifeOpsTest::land_area_rules_data() {
  QTest::addColumn<QString>("stored");  // JSON of the record's land_area
  QTest::addColumn<QString>("shown");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("error");
  QTest::addColumn<double>("sent");
  // The stored value is a JSON string here, and a JSON number in the next row. Both are shown
  // without trailing zeros, and blanks around the typed text are ignored.
  QTest::newRow("decimal text") << "\"2.50\"" << "2.5" << " 2.50 " << "" << 2.5;
  QTest::newRow("number") << "3.0" << "3" << "3" << "" << 3.0;
  // Stored text that is not a number is shown unchanged, so the user sees what is there, but it
  // cannot be saved again as it stands.
  QTest::newRow("not a number") << "\"约三亩\"" << "约三亩" << "约三亩" << "面积请填写数字" << 0.0;
  // Empty input is not an error: it is sent as 0.
  QTest::newRow("none, empty is 0") << "null" << "" << "" << "" << 0.0;
  QTest::newRow("negative") << "0" << "0" << "-0.5" << "面积不能为负" << 0.0;
  // C number parsing would read 0x1A as 26 and 1e3 as 1000. Both must be refused, so a plain
  // strtod-style conversion would not be enough.
  QTest::newRow("hexadecimal") << "0" << "0" << "0x1A" << "面积请填写数字" << 0.0;
  QTest::newRow("exponent") << "0" << "0" << "1e3" << "面积请填写数字" << 0.0;
  // Commas are dropped before parsing: "1,200.5" is sent as 1200.5.
  QTest::newRow("thousands commas") << "0" << "0" << "1,200.5" << "" << 1200.5;
}

void LifeOpsTest::land_area_rules() {
  QFETCH(QString, stored);
  QFETCH(QString, shown);
  QFETCH(QString, typed);
  QFETCH(QString, error);
  QFETCH(double, sent);
  QCOMPARE(QString::fromStdString(vl::land_area_entry(json{{"land_area", json::parse(stored.toStdString())}})), shown);
  auto v = vl::land_area_value(typed.toStdString());
  QCOMPARE(QString::fromStdString(v.error), error);
  // The value is dereferenced only in rows without an error, because a refused text need not carry
  // one. QCOMPARE on doubles allows for rounding.
  if (error.isEmpty()) QCOMPARE(*v.value, sent);
}

void LifeOpsTest::result_texts_data() {
  QTest::addColumn<bool>("death");
  QTest::addColumn<QString>("reply");
  QTest::addColumn<QString>("text");
  // Nine errors go in and eight lines are expected: "#9 不存在" must not appear, while the count in
  // the first line still says 9.
  json nine = json::array();
  for (int i = 1; i <= 9; ++i) nine.push_back({{"id", i}, {"error", "不存在"}});
  QString eight;
  for (int i = 1; i <= 8; ++i) eight += QStringLiteral("\n#%1 不存在").arg(i);
  QTest::newRow("move, first 8 errors")
      << false << QString::fromStdString(json{{"success", 1}, {"failed", 9}, {"errors", nine}}.dump())
      << QStringLiteral("成功 1，失败 9") + eight;
  // Former heads are joined with "、" and followed by the reminder to change the head. The error
  // lines come last, after the reminder.
  QTest::newRow("death, two former heads")
      << true
      << QString::fromStdString(json{{"success", 3},
                                     {"failed", 1},
                                     {"warn_heads", {{{"name", "老张"}, {"household_id", 7}}, {{"name", "老李"}, {"household_id", 9}}}},
                                     {"errors", {{{"id", 5}, {"error", "已登记去世"}}}}}
                                    .dump())
      << QStringLiteral("成功 3，失败 1\n原户主：老张(户#7)、老李(户#9)\n请及时做户主变更\n#5 已登记去世");
  // With an empty warn_heads both the line of names and the reminder are left out, so the text is
  // the counts alone.
  QTest::newRow("death, no heads") << true << "{\"success\":2,\"failed\":0,\"warn_heads\":[],\"errors\":[]}"
                                   << QStringLiteral("成功 2，失败 0");
}

void LifeOpsTest::result_texts() {
  QFETCH(bool, death);
  QFETCH(QString, reply);
  QFETCH(QString, text);
  // The reply travels through the table as text because the column type is QString; parsing it
  // here gives the same JSON the client would get from the server.
  const json r = json::parse(reply.toStdString());
  QCOMPARE(QString::fromStdString(death ? vl::batch_decease_result(r) : vl::batch_move_result(r)), text);
}

void LifeOpsTest::flags_saved_from_the_list() {
  const long long hid = fx_.insert("households", {{"household_no", "F100"},
                                                  {"head_name", "王五"},
                                                  {"is_separated", 1},
                                                  {"actual_address", "城里"}});
  vc::ListPage* lp = shown_list("households");
  QVERIFY(lp);
  // Clicked with nothing selected: the user gets a hint and no dialog is looked for until a row
  // has been chosen.
  lp->button("edit_household_flags_selected")->click();
  QVERIFY(fx_.ui.has("提示", "请先选中户籍户"));
  select(lp, {hid});
  lp->button("edit_household_flags_selected")->click();
  QDialog* d = vt::open_dialog("空挂户 / 人户分离");
  QVERIFY(d);
  auto* vacant = d->findChild<QCheckBox*>("is_vacant");
  auto* separated = d->findChild<QCheckBox*>("is_separated");
  // The insert set is_separated to 1 and left is_vacant out, so the two boxes must start in
  // different states. The test then flips both, which would show up a swap of the two fields.
  QVERIFY(!vacant->isChecked());
  QVERIFY(separated->isChecked());
  QCOMPARE(entry(d, "actual_address")->text(), QString("城里"));
  vacant->setChecked(true);
  separated->setChecked(false);
  entry(d, "actual_address")->setText("  外省务工  ");
  // Opening the list may have recorded loads of its own. Clearing here makes the count of 1 below
  // stand for the reload after the save.
  hooks_.loads.clear();
  press(d, "save_btn");
  QVERIFY(fx_.ui.has("完成", "已保存标记"));
  const json h = household(hid);
  QCOMPARE(h["is_vacant"].get<long long>(), 1LL);
  QCOMPARE(h["is_separated"].get<long long>(), 0LL);
  // The blanks typed around the address are trimmed before it is stored.
  QCOMPARE(h["actual_address"], json("外省务工"));
  QCOMPARE(hooks_.loads_of("households"), 1LL);
  QVERIFY(hooks_.dossiers.empty());
  // The closed dialog may need a turn of the event loop to disappear. It must be gone before the
  // next part, which looks up a dialog by the same title and would otherwise find this one.
  QTRY_VERIFY(!vt::open_dialog("空挂户 / 人户分离"));

  // A refusal keeps the dialog open with its input.
  vc::MainPage::ops().edit_household_flags_dialog(*page_, 999999, nullptr, true);
  d = vt::open_dialog("空挂户 / 人户分离");
  press(d, "save_btn");
  QVERIFY(fx_.ui.has("失败", "户籍户不存在"));
  QVERIFY(vt::open_dialog("空挂户 / 人户分离"));
  // The dialog was opened with true as its last argument, the same value that makes the land area
  // dialog reopen the dossier after a save. A refused save must not reopen it.
  QVERIFY(hooks_.dossiers.empty());
}

void LifeOpsTest::land_area_from_the_dossier() {
  const long long hid = fx_.insert("households", {{"household_no", "L100"}, {"head_name", "赵六"}, {"land_area", 2.50}});
  // The record is taken from the server's list reply, not from the table, so the dialog gets
  // land_area in the form the client really receives.
  const json record = fx_.last_api().get("/api/households", {{"q", "L100"}})["items"].at(0);
  vc::MainPage::ops().edit_household_land_dialog(*page_, hid, record, true);
  QDialog* d = vt::open_dialog("户主耕地面积");
  QVERIFY(d);
  QCOMPARE(entry(d, "land_area")->text(), QString("2.5"));
  // Polled, because the labels need not be there as soon as the dialog is found.
  QTRY_VERIFY(vt::label_texts(d).contains("户主：赵六\u3000户号：L100"));
  // Negative input ends in a failure box with the dialog still open, so the next lines can correct
  // the same entry and press save again.
  entry(d, "land_area")->setText("-1");
  press(d, "save_btn");
  QVERIFY(fx_.ui.has("失败", "面积不能为负"));
  QVERIFY(vt::open_dialog("户主耕地面积"));
  entry(d, "land_area")->setText("3.75");
  press(d, "save_btn");
  QVERIFY(fx_.ui.has("完成", "已保存户主耕地面积"));
  QCOMPARE(household(hid)["land_area"].get<double>(), 3.75);
  // The last argument of the dialog call was true, so a successful save reopens the dossier of
  // this household, exactly once. The refused attempt before it added nothing.
  QCOMPARE(hooks_.dossiers, std::vector<long long>{hid});

  // From the list, a household without a number shows "-".
  const long long bare = fx_.insert("households", {{"head_name", "钱七"}});
  vc::ListPage* lp = shown_list("households");
  select(lp, {bare});
  lp->button("edit_household_land_selected")->click();
  d = vt::open_dialog("户主耕地面积");
  QTRY_VERIFY(vt::label_texts(d).contains("户主：钱七\u3000户号：-"));
}

void LifeOpsTest::death_and_its_revocation() {
  // Two households, each with a resident, give the list separate groups. The check on gap rows
  // needs at least one separator row to select.
  const long long hid = fx_.insert("households", {{"household_no", "D100"}, {"head_name", "孙八"}});
  const long long head = person("孙八", "户主", hid);
  const long long other = fx_.insert("households", {{"household_no", "D101"}, {"head_name", "周九"}});
  person("周九", "户主", other);
  vc::ListPage* lp = shown_list("residents");
  QVERIFY(lp);
  QPushButton* register_btn = lp->button("decease_selected_resident");
  QVERIFY(register_btn);
  // Nothing selected and only gap rows selected are told apart: each has its own hint. The same
  // button is pressed in both states.
  register_btn->click();
  QVERIFY(fx_.ui.has("提示", "请先选中一名居民"));
  select(lp, {}, true);  // the gap rows alone
  QVERIFY(vl::_selected_resident_ids(*page_).empty());
  register_btn->click();
  QVERIFY(fx_.ui.has("提示", "请选中居民行（空行分隔行为分组用）"));

  select(lp, {head});
  register_btn->click();
  QDialog* d = vt::open_dialog("去世登记");
  QVERIFY(d);
  QTRY_VERIFY(vt::label_texts(d).contains(QStringLiteral("居民：#%1 孙八").arg(head)));
  // The date is filled in from the pinned clock, not from the machine's date.
  QCOMPARE(entry(d, "death_date")->text(), QString("2026-06-15"));
  entry(d, "death_date")->clear();
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("失败", "请填写去世日期"));
  // A date after today, or one that cannot be, is refused before the question.
  for (const char* bad : {"2027-06-01", "2026-13-01"}) {
    // Cleared in each round so that the size check means one box for this press. A second box
    // would be the confirmation question, which must not be asked for a bad date.
    fx_.ui.boxes.clear();
    entry(d, "death_date")->setText(bad);
    press(d, "confirm_btn");
    QCOMPARE(fx_.ui.boxes.size(), size_t(1));
    QCOMPARE(fx_.ui.boxes[0].title, QString("提示"));
    QVERIFY2(fx_.ui.boxes[0].text.startsWith("「去世日期」"), qPrintable(fx_.ui.boxes[0].text));
    QCOMPARE(entry(d, "death_date")->text(), QString(bad));  // kept as typed
  }
  // The boxes were cleared at the start of the last round, so this is the message for
  // "2026-13-01", whose month does not exist.
  QVERIFY(fx_.ui.has("提示", "「去世日期」不是有效日期，请按 YYYY-MM-DD 填写，例如 2026-03-10"));
  // One day after the pinned today, the first date that must be refused.
  entry(d, "death_date")->setText("2026-06-16");
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("提示", "「去世日期」不能晚于今天（2026-06-15）"));
  vt::box_shot(d, fx_.ui.boxes.back(), "death_date_after_today");
  // Read back from the table: none of the refused dates may have reached it.
  QCOMPARE(resident(head)["life_status"], json("在世"));
  entry(d, "death_date")->setText("2026-06-01");
  entry(d, "death_cause")->setText(" 病故 ");
  // Answering "no" must leave the resident untouched and the dialog open with its input, since the
  // same dialog is confirmed again below without typing anything.
  fx_.ui.answer = false;
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("确认", QStringLiteral("确认登记 #%1 孙八 去世？\n\n登记后将移出户籍户，进入已故人员库。").arg(head)));
  QCOMPARE(resident(head)["life_status"], json("在世"));
  fx_.ui.answer = true;
  hooks_.loads.clear();
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.find("完成"));
  json r = resident(head);
  QCOMPARE(r["life_status"], json("去世"));
  // Only the first ten characters are compared, so a time part after the date does not matter.
  QCOMPARE(r["death_date"].get<std::string>().substr(0, 10), std::string("2026-06-01"));
  QCOMPARE(r["death_cause"], json("病故"));
  // The registration also takes the resident out of the household. The revocation further down
  // therefore has to be told, or find out, where to put them back.
  QVERIFY(r["household_id"].is_null());
  QCOMPARE(hooks_.loads_of("residents"), 1LL);

  // The dead are refused before the dialog opens.
  lp->set_filters({{"life_status", "去世"}});
  // The spy is created before load() so that the signal cannot be missed. The row must be in the
  // tree before select() runs, because select() skips ids it does not find.
  QSignalSpy done(lp, &vc::ListPage::loaded);
  lp->load();
  QVERIFY(done.wait(5000));
  select(lp, {head});
  fx_.ui.boxes.clear();
  register_btn->click();
  QVERIFY(fx_.ui.has("提示", "该居民已登记去世，可在「去世」筛选中查看"));
  QVERIFY(!vt::open_dialog("去世登记"));

  // The revocation runs on a worker and brings the resident home.
  fx_.ui.boxes.clear();
  hooks_.loads.clear();
  vc::MainPage::ops().revive_resident_dialog(*page_, head, hid, nullptr);
  QVERIFY(fx_.ui.has("确认", QStringLiteral("确认撤销居民 #%1 的去世登记？\n将恢复在世，并尽量迁回原户籍户。").arg(head)));
  // The question is asked at once, but the result comes from the worker, so it has to be waited
  // for.
  QTRY_VERIFY(fx_.ui.find("完成"));
  QCOMPARE(fx_.ui.find("完成")->text, QStringLiteral("撤销去世登记；已恢复至户籍户#%1").arg(hid));
  r = resident(head);
  QCOMPARE(r["life_status"], json("在世"));
  QCOMPARE(r["household_id"].get<long long>(), hid);
  QCOMPARE(hooks_.loads_of("residents"), 1LL);
  // The household passed to the call is the one whose dossier is opened again, besides the one
  // reload of the resident list.
  QCOMPARE(hooks_.dossiers, std::vector<long long>{hid});

  // A second revocation is refused by the server.
  vc::MainPage::ops().revive_resident_dialog(*page_, head, std::nullopt, nullptr);
  // The resident is living again after the first revocation, so the server answers that they are
  // not registered as dead. This too arrives from the worker.
  QTRY_VERIFY(fx_.ui.has("失败", "该居民并非去世状态"));
}

void LifeOpsTest::batch_move_keeps_relations() {
  const long long from = fx_.insert("households", {{"household_no", "M100"}, {"head_name", "吴一"}});
  const long long to = fx_.insert("households", {{"household_no", "M200"}, {"head_name", "郑二"}});
  const long long a = person("吴一", "户主", from), b = person("吴妻", "配偶", from);
  const long long c = person("郑二", "户主", to);
  vc::ListPage* lp = shown_list("residents");
  lp->button("batch_move_selected")->click();
  QVERIFY(fx_.ui.has("提示", "请先多选居民（Ctrl/Shift）"));
  select(lp, {}, true);
  // Gap rows alone give the same hint as no selection. Without clearing the boxes, the hint from
  // the first click would satisfy the check.
  fx_.ui.boxes.clear();
  lp->button("batch_move_selected")->click();
  QVERIFY(fx_.ui.has("提示", "请先多选居民（Ctrl/Shift）"));

  select(lp, {a, b}, true);  // gap rows selected too are left out
  lp->button("batch_move_selected")->click();
  QDialog* d = vt::open_dialog("批量迁入 / 迁出");
  QVERIFY(d);
  QTRY_VERIFY(vt::label_texts(d).contains("已选 2 人"));
  auto* relation = d->findChild<QComboBox*>("relation");
  // The first choice is blank and preselected. Left like that, the move changes the household and
  // keeps each person's relation.
  QCOMPARE(relation->currentText(), QString());
  QCOMPARE(relation->itemText(1), QString("户主"));
  // The field takes the household's id, not its number. "M200" is refused before the question is
  // asked, so nothing is sent.
  entry(d, "household_id")->setText("M200");
  fx_.ui.boxes.clear();
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("失败", "户籍户ID请填写整数"));
  QVERIFY(!fx_.ui.find("确认"));

  entry(d, "household_id")->setText(QString::number(to));
  hooks_.loads.clear();
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("确认", "确认批量迁入 2 人？"));
  QCOMPARE(fx_.ui.find("确认")->kind, QString("ask_no_default"));  // "否" is the default
  vt::box_shot(page_.get(), *fx_.ui.find("确认"), "batch_move_asks");
  QVERIFY(fx_.ui.has("完成", "成功 2，失败 0"));
  // Relations are carried over unchanged: 吴一 is still 户主 and 吴妻 still 配偶, now in the target
  // household.
  for (auto [id, rel] : {std::pair{a, "户主"}, {b, "配偶"}}) {
    const json r = resident(id);
    QCOMPARE(r["household_id"].get<long long>(), to);
    QCOMPARE(r["relation"], json(rel));
  }
  QCOMPARE(hooks_.loads_of("residents"), 1LL);

  // Out of any household with one relation for all.
  lp = shown_list("residents");
  select(lp, {b, c});
  lp->button("batch_move_selected")->click();
  d = vt::open_dialog("批量迁入 / 迁出");
  // A chosen relation is written to all the selected people, whatever they had before: b was 配偶
  // and c was 户主.
  d->findChild<QComboBox*>("relation")->setCurrentText("家属");
  fx_.ui.boxes.clear();
  // The household field is left empty this time, which turns the move in into a move out. The
  // question changes its wording to match.
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("确认", "确认批量迁出 2 人？"));
  for (long long id : {b, c}) {
    const json r = resident(id);
    // Moving out clears the household rather than pointing to another one.
    QVERIFY(r["household_id"].is_null());
    QCOMPARE(r["relation"], json("家属"));
  }
}

void LifeOpsTest::batch_death_names_former_heads() {
  const long long h1 = fx_.insert("households", {{"household_no", "B100"}, {"head_name", "冯甲"}});
  const long long h2 = fx_.insert("households", {{"household_no", "B200"}, {"head_name", "陈乙"}});
  // The child shares a household with one of the two heads but is not selected. The last check
  // shows that a batch registration touches just the selected people.
  const long long a = person("冯甲", "户主", h1), b = person("陈乙", "户主", h2), kid = person("陈丙", "子", h2);
  vc::ListPage* lp = shown_list("residents");
  select(lp, {a, b});
  lp->button("batch_decease_selected")->click();
  QDialog* d = vt::open_dialog("批量去世登记");
  QVERIFY(d);
  QTRY_VERIFY(vt::label_texts(d).contains("已选 2 人\n登记后将移出户籍户，进入已故库"));
  QCOMPARE(entry(d, "death_date")->text(), QString("2026-06-15"));
  // A single blank counts as no date at all.
  entry(d, "death_date")->setText(" ");
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("失败", "请填写去世日期"));
  entry(d, "death_date")->setText("2026-07-01");
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("提示", "「去世日期」不能晚于今天（2026-06-15）"));
  // The boxes are not cleared in this test, so this covers both refused attempts: neither got as
  // far as the question.
  QVERIFY(!fx_.ui.find("确认"));
  entry(d, "death_date")->setText("2026-06-10");
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("确认", "确认批量登记 2 人去世？"));
  QCOMPARE(fx_.ui.find("确认")->kind, QString("ask_no_default"));
  // The household ids in the text are those the two had before the registration, which took them
  // out. The reply has to carry them, as the residents' own rows no longer do.
  QVERIFY2(fx_.ui.has("完成", QStringLiteral("成功 2，失败 0\n原户主：冯甲(户#%1)、陈乙(户#%2)\n请及时做户主变更").arg(h1).arg(h2)),
           qPrintable(fx_.ui.last_text()));
  for (long long id : {a, b}) QCOMPARE(resident(id)["life_status"], json("去世"));
  QCOMPARE(resident(kid)["life_status"], json("在世"));
}

void LifeOpsTest::soft_delete_reports_partial_failure() {
  std::vector<long long> ids;
  for (const char* no : {"S100", "S200", "S300"})
    ids.push_back(fx_.insert("households", {{"household_no", no}, {"head_name", "户主"}}));
  vc::ListPage* lp = shown_list("households");
  lp->button("soft_delete_selected")->click();
  QVERIFY(fx_.ui.has("提示", "请先选中要删除的记录"));
  select(lp, ids);
  // One of them goes to the recycle bin behind the list's back.
  {
    // Changes the table on a connection of its own, past the page, so the list still shows three
    // selectable rows. The commit is needed for the server's own connections to see the change.
    auto c = fx_.srv->connect();
    c->exec("UPDATE households SET deleted_at = '2026-06-14 09:00:00' WHERE id = %s", {ids[1]});
    c->commit();
  }
  hooks_.loads.clear();
  lp->button("soft_delete_selected")->click();
  // The question counts what is selected in the list, so it says 3 although one row is already in
  // the recycle bin.
  QVERIFY(fx_.ui.has("确认软删除", "将 3 条户籍户移入回收站？\n可在「回收站」恢复。"));
  QTRY_VERIFY(fx_.ui.find("部分失败"));
  // Only the failed household is named. The failure does not stop the others: ids[2], which comes
  // after it, is deleted as well.
  QCOMPARE(fx_.ui.find("部分失败")->text, QStringLiteral("#%1 户籍户不存在或已在回收站").arg(ids[1]));
  // The list is reloaded once after the whole batch, even though a part of it failed.
  QCOMPARE(hooks_.loads_of("households"), 1LL);
  for (long long id : {ids[0], ids[2]}) QVERIFY(!household(id)["deleted_at"].is_null());

  // Residents: the gap rows are not counted, and all go through.
  const long long hid = fx_.insert("households", {{"household_no", "S400"}, {"head_name", "褚丁"}});
  const long long a = person("褚丁", "户主", hid), b = person("褚妻", "配偶", hid);
  vc::ListPage* people = shown_list("residents");
  select(people, {a, b}, true);
  fx_.ui.boxes.clear();
  vc::MainPage::ops().soft_delete_selected(*page_, "houses");  // not a kind it deletes
  // An unknown kind ends without a question or a message, although two residents are selected at
  // that moment.
  QVERIFY(fx_.ui.boxes.empty());
  people->button("soft_delete_selected")->click();
  QVERIFY(fx_.ui.has("确认软删除", "将 2 条居民移入回收站？\n可在「回收站」恢复。"));
  QTRY_VERIFY(fx_.ui.has("完成", "已移入回收站"));
  // The rows remain in the table with deleted_at set, which is what lets the recycle bin restore
  // them.
  for (long long id : {a, b}) QVERIFY(!resident(id)["deleted_at"].is_null());
}

void LifeOpsTest::single_move() {
  const long long from = fx_.insert("households", {{"household_no", "O100"}, {"head_name", "卫戊"}});
  const long long to = fx_.insert("households", {{"household_no", "O200"}, {"head_name", "蒋己"}});
  const long long a = person("卫戊", "户主", from);
  // Opened directly and not from a selected row, so the resident's id starts empty and must be
  // typed.
  vc::MainPage::ops().move_resident_dialog(*page_);
  QDialog* d = vt::open_dialog("迁入 / 迁出");
  QVERIFY(d);
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("失败", "请填写居民ID"));
  entry(d, "resident_id")->setText(QString::number(a));
  // A household that does not exist is refused and the dialog stays open, so only the wrong field
  // has to be replaced for the next attempt.
  entry(d, "household_id")->setText("999999");
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("失败", "目标户籍户不存在"));
  QVERIFY(vt::open_dialog("迁入 / 迁出"));
  entry(d, "household_id")->setText(QString::number(to));
  entry(d, "detail")->setText("投靠亲属");
  d->findChild<QComboBox*>("relation")->setCurrentText("女婿");
  hooks_.loads.clear();
  int history_loads = 0;
  // Counts reloads of the change history in place of the real loader. The entry sits in the shared
  // table until cleanup() restores the saved operations.
  vc::MainPage::ops().load_changes.replace([&history_loads](vc::MainPage&) { ++history_loads; });
  press(d, "confirm_btn");
  QVERIFY(fx_.ui.has("完成", "已登记迁入/迁出"));
  QCOMPARE(history_loads, 1);
  const json r = resident(a);
  QCOMPARE(r["household_id"].get<long long>(), to);
  QCOMPARE(r["relation"], json("女婿"));
  // Compares order and number at once: the residents are reloaded first, then the households, each
  // one time.
  QCOMPARE(hooks_.loads, (std::vector<std::string>{"residents", "households"}));
}

VELSO_QTEST_MAIN(LifeOpsTest)
#include "lifeops_test.moc"
