// The villager-group dialogs against a real in-process server: the group
// form (new, edit, checks, the leader picker), delete with the server's
// refusal, the households of a group, a household put into a group, and
// the group filters refilled after a change; the body and row rules as
// tables.
#include <QtTest>

#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "client/core/theme.hpp"
#include "client/groups/group_rules.hpp"
#include "client/groups/groups.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"

namespace vc = velso::client;
namespace vg = velso::client::groups;
namespace vt = velso::testing;
using velso::json;

namespace {

const char* kAdmin = "admin-pass-1";

// Looks a field up by its object name, so key "name" finds "entry_name". Gives null for a null
// dialog or an unknown key; the tests use the result at once, so they check the dialog first.
QLineEdit* entry(QDialog* d, const char* key) {
  return d ? d->findChild<QLineEdit*>(QStringLiteral("entry_") + QString::fromLatin1(key)) : nullptr;
}
// A button of that text, shown or about to be shown.
QPushButton* any_button(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}
// A column may come back as a JSON number or as text, so 0 and "0" both give 0. A null column fits
// neither branch and throws.
long long num(const json& v) { return v.is_number() ? v.get<long long>() : std::stoll(v.get<std::string>()); }
QPushButton* save_button(QDialog* d) { return d ? d->findChild<QPushButton*>("save_btn") : nullptr; }

}  // namespace

// One server and its seed rows serve the whole class, while each test gets a page of its own. Qt
// runs the slots in the order declared here, so a test that changes a seed row must leave it fit
// for the tests after it.
class GroupsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void group_body_rules_data();
  void group_body_rules();
  void row_and_leader_rules();
  void new_group_saved_and_filters_refilled();
  void edit_selected_group();
  void leader_picked_from_household();
  void delete_refused_then_allowed();
  void households_of_a_group_open_dossier();
  void household_into_group_and_back();

 private:
  vc::ListPage* shown_list(const std::string& kind);
  void select(vc::ListPage* lp, long long id);
  json group_row(long long gid);

  vt::RecordFixture fx_;
  // The operation table is shared by the whole process, so this copy is what undoes the
  // replacements made for a test.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  // group_ holds household_, empty_group_ holds nobody and loose_ belongs to no group.
  // empty_group_ changes when the delete test inserts that row again.
  long long group_ = 0, empty_group_ = 0, household_ = 0, loose_ = 0;
  // Household ids passed to open_dossier during the current test, in call order.
  std::vector<long long> dossiers_;
};

void GroupsTest::initTestCase() {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // Copied before init() first replaces open_dossier; a later copy would keep the recorder instead
  // of the real function.
  saved_ops_ = vc::MainPage::ops();
  group_ = fx_.insert("village_groups", {{"name", "1组"}, {"sort_order", 1}, {"leader_name", "老王"}});
  empty_group_ = fx_.insert("village_groups", {{"name", "空组"}, {"sort_order", 2}});
  household_ = fx_.insert("households", {{"household_no", "H001"}, {"head_name", "张大山"}, {"group_id", group_}});
  loose_ = fx_.insert("households", {{"household_no", "H002"}, {"head_name", "李四"}});
}

void GroupsTest::init() {
  // The box checks search everything recorded so far, so boxes left by an earlier test could
  // satisfy a later one.
  fx_.ui.boxes.clear();
  fx_.ui.answer = true;
  dossiers_.clear();
  page_ = fx_.open("admin", kAdmin);
  auto* seen = &dossiers_;
  // Dossier requests are only noted down and no dossier opens. The lambda keeps a pointer to
  // dossiers_, so cleanup() has to put the old table back before the fixture object goes.
  vc::MainPage::ops().open_dossier.replace(
      [seen](vc::MainPage&, long long hid, std::optional<long long>) { seen->push_back(hid); });
}

void GroupsTest::cleanup() {
  // Dialogs are closed first, while the page they were opened from still exists.
  vt::close_dialogs();
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
}

void GroupsTest::cleanupTestCase() {
  // Lets the event loop run on for 200 ms, so that pending events are handled before the server is
  // taken down.
  QTest::qWait(200);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

vc::ListPage* GroupsTest::shown_list(const std::string& kind) { return vt::shown_list(*page_, kind); }

// Makes each top-level row current in turn until the page itself reports exactly this one id.
// Going through selected_ids() means the row is chosen the way the commands will read it.
void GroupsTest::select(vc::ListPage* lp, long long id) {
  QTreeWidget* t = lp->tree();
  for (int i = 0; i < t->topLevelItemCount(); ++i) {
    t->setCurrentItem(t->topLevelItem(i));
    if (lp->selected_ids() == std::vector<long long>{id}) return;
  }
  QFAIL("row not found");
}

// Gives the row as an object, or a null JSON value when it is gone; the delete test tells the two
// apart with is_object() and is_null().
json GroupsTest::group_row(long long gid) {
  auto r = fx_.rows("SELECT * FROM village_groups WHERE id=%s", {gid});
  return r.empty() ? json() : json(r[0]);
}

void GroupsTest::group_body_rules_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("order");
  QTest::addColumn<QString>("error");
  QTest::addColumn<int>("sort_order");
  // Covers two rules at once: the name is sent as "3组" without its spaces, and an empty order
  // becomes 0.
  QTest::newRow("empty order is 0") << " 3组 " << "" << "" << 0;
  QTest::newRow("order trimmed") << "3组" << " 7 " << "" << 7;
  QTest::newRow("blank name") << "  " << "1" << "请填写小组名称" << 0;
  QTest::newRow("order not whole") << "3组" << "1.5" << "排序请填写整数" << 0;
}

void GroupsTest::group_body_rules() {
  QFETCH(QString, name);
  QFETCH(QString, order);
  QFETCH(QString, error);
  QFETCH(int, sort_order);
  // No code is passed, yet the body must still carry one as an empty string. The phone is the same
  // in every row and loses its spaces.
  auto r = vg::group_body({{"name", name.toStdString()}, {"sort_order", order.toStdString()}, {"phone", " 139 "}});
  QCOMPARE(QString::fromStdString(r.error), error);
  // For a refused input only the message counts; the sort_order column of such a row is never
  // compared.
  if (!error.isEmpty()) return;
  QCOMPARE(r.body["name"].get<std::string>(), name.trimmed().toStdString());
  QCOMPARE(r.body["sort_order"].get<int>(), sort_order);
  QCOMPARE(r.body["phone"].get<std::string>(), std::string("139"));
  QCOMPARE(r.body["code"].get<std::string>(), std::string());
}

void GroupsTest::row_and_leader_rules() {
  json row{{"id", 5}, {"household_no", "H9"}, {"head_name", "王五"}, {"house_address", ""}, {"address", "东街1号"}};
  // With house_address empty the text falls back to address, and the parts are joined by the
  // separator passed in.
  QCOMPARE(vg::household_row_text(row, " "), std::string("#5 H9 王五 东街1号"));
  row["house_address"] = "1组 王五 3口";
  // A filled house_address wins over address. The wider separator goes between the parts only, so
  // the single spaces inside the address stay.
  QCOMPARE(vg::household_row_text(row, "  "), std::string("#5  H9  王五  1组 王五 3口"));

  row["phone"] = "13800000000";
  QCOMPARE(vg::leader_from(row, "13900000000").phone, std::string("13900000000"));  // typed number kept
  // A typed number of blanks counts as none, so the household's own phone is taken.
  QCOMPARE(vg::leader_from(row, " ").phone, std::string("13800000000"));
  QCOMPARE(vg::leader_from(row, "").leader, std::string("王五"));
  // A row without head_name gives an empty leader rather than an error.
  QCOMPARE(vg::leader_from(json{{"id", 6}}, "").leader, std::string());
}

void GroupsTest::new_group_saved_and_filters_refilled() {
  vc::ListPage* households = shown_list("households");
  QVERIFY(households);
  // This combo box belongs to the households list and is fetched before the group exists, so
  // finding the new label in it later shows that a save refills the filters of other lists too.
  auto* filter = qobject_cast<QComboBox*>(households->filter_widget("group"));
  QVERIFY(filter);

  vc::MainPage::ops().list_command(*page_, "groups", "add_item");
  QDialog* d = vt::open_dialog("新增村民小组");
  QVERIFY(d);
  // The first save has no name and must leave the form open, because the same dialog is filled in
  // and saved next.
  save_button(d)->click();
  QVERIFY(fx_.ui.has("失败", "请填写小组名称"));
  entry(d, "name")->setText(" 新建组 ");
  entry(d, "code")->setText("G9");
  save_button(d)->click();
  QVERIFY(!d->isVisible());
  auto rows = fx_.rows("SELECT * FROM village_groups WHERE name=%s", {"新建组"});
  QCOMPARE(rows.size(), size_t(1));
  QCOMPARE(num(rows[0]["sort_order"]), 0LL);
  const QString label = QString::number(rows[0]["id"].get<long long>()) + QStringLiteral(" · 新建组");
  // The refill may come after the click has returned, hence the retry. A group with id 3 would
  // show as "3 · 新建组".
  QTRY_VERIFY(filter->findText(label) >= 0);
  auto c = fx_.srv->connect();
  // Deleted straight in the database, so the tests that follow find only the seed groups; the
  // commit makes the deletion visible to other connections.
  c->exec("DELETE FROM village_groups WHERE id=%s", {rows[0]["id"]});
  c->commit();
}

void GroupsTest::edit_selected_group() {
  vc::ListPage* lp = shown_list("groups");
  QVERIFY(lp);
  lp->tree()->clearSelection();
  // The current item is dropped along with the selection, so the command finds no group and can
  // only show its hint.
  lp->tree()->setCurrentItem(nullptr);
  vc::MainPage::ops().list_command(*page_, "groups", "edit_group_selected");
  QVERIFY(fx_.ui.has("提示", "请先选择村民小组"));

  select(lp, group_);
  vc::MainPage::ops().list_command(*page_, "groups", "edit_group_selected");
  QDialog* d = vt::open_dialog("编辑村民小组");
  QVERIFY(d);
  QCOMPARE(entry(d, "name")->text(), QString("1组"));
  QCOMPARE(entry(d, "leader_name")->text(), QString("老王"));
  // Only the remark is changed; the name and order read back below show that saving leaves the
  // untouched fields as they were.
  entry(d, "remark")->setText("东片");
  save_button(d)->click();
  QVERIFY(!d->isVisible());
  json g = group_row(group_);
  QCOMPARE(velso::db::text_of(g, "remark"), std::string("东片"));
  QCOMPARE(velso::db::text_of(g, "name"), std::string("1组"));
  QCOMPARE(num(g["sort_order"]), 1LL);
}

void GroupsTest::leader_picked_from_household() {
  page_->_group_form();
  QDialog* form = vt::open_dialog("新增村民小组");
  QVERIFY(form);
  // Typed before the picker opens, to prove at the end that picking a leader fills in the name but
  // keeps a phone already entered.
  entry(form, "phone")->setText("13900000000");
  form->findChild<QPushButton*>("pick_leader_btn")->click();
  QDialog* picker = vt::open_dialog("选择户籍户 → 填入组长");
  QVERIFY(picker);
  QPushButton* use = any_button(picker, "用此户户主作为组长");
  // Pressed with no row chosen: the hint appears and the picker stays open for the search.
  use->click();
  QVERIFY(fx_.ui.has("提示", "请先选择一户"));
  picker->findChild<QLineEdit*>("picker_search")->setText("H002");
  any_button(picker, "查询")->click();
  auto* table = picker->findChild<QTreeWidget*>("picker_table");
  // Compared without a retry, so the search must have filled the table by the time click()
  // returns.
  QCOMPARE(table->topLevelItemCount(), 1);
  QVERIFY(table->topLevelItem(0)->text(0).startsWith("#" + QString::number(loose_) + " H002 李四"));
  table->setCurrentItem(table->topLevelItem(0));
  use->click();
  QVERIFY(!picker->isVisible());
  QCOMPARE(entry(form, "leader_name")->text(), QString("李四"));
  QCOMPARE(entry(form, "phone")->text(), QString("13900000000"));
}

void GroupsTest::delete_refused_then_allowed() {
  vc::ListPage* lp = shown_list("groups");
  QVERIFY(lp);
  // This group still has household H001, so the question is answered yes and the refusal comes
  // from the server.
  select(lp, group_);
  vc::MainPage::ops().list_command(*page_, "groups", "delete_group_selected");
  QVERIFY(fx_.ui.has("确认", "删除村民小组「1组」？\n（仍有户籍户挂靠时不可删）"));
  const auto* fail = fx_.ui.find("失败");
  // The wording of the refusal is left open; it only has to say something.
  QVERIFY(fail && !fail->text.isEmpty());
  QVERIFY(group_row(group_).is_object());

  // Removes the refusal just recorded, or the check for no failure box further down would find it.
  fx_.ui.boxes.clear();
  fx_.ui.answer = false;
  select(lp, empty_group_);
  vc::MainPage::ops().list_command(*page_, "groups", "delete_group_selected");
  QVERIFY(group_row(empty_group_).is_object());

  fx_.ui.answer = true;
  // The row is still selected from the declined attempt, so the same command now goes through on a
  // yes.
  vc::MainPage::ops().list_command(*page_, "groups", "delete_group_selected");
  QVERIFY(!fx_.ui.find("失败"));
  QVERIFY(group_row(empty_group_).is_null());
  // Later tests open this group and assign a household to it, so it is inserted again and its new
  // id kept.
  empty_group_ = fx_.insert("village_groups", {{"name", "空组"}, {"sort_order", 2}});
}

void GroupsTest::households_of_a_group_open_dossier() {
  vc::ListPage* lp = shown_list("groups");
  QVERIFY(lp);
  select(lp, empty_group_);
  vc::MainPage::ops().list_command(*page_, "groups", "open_group_households");
  // The title carries the household count, and the retry allows for it arriving after the command
  // has returned.
  QTRY_VERIFY(vt::open_dialog("空组 · 户籍户（0）"));
  QTRY_VERIFY(vt::label_texts(vt::open_dialog("空组 · 户籍户（0）")).contains("暂无户籍户归属该村民小组"));
  vt::close_dialogs();

  select(lp, group_);
  vc::MainPage::ops().list_command(*page_, "groups", "open_group_households");
  QTRY_VERIFY(vt::open_dialog("1组 · 户籍户（1）"));
  QDialog* d = vt::open_dialog("1组 · 户籍户（1）");
  QTRY_VERIFY(vt::label_texts(d).join("|").contains("#" + QString::number(household_) + "  H001  张大山"));
  // The group has a single household, so the first button with this text is the one for
  // household_. It must close the dialog and ask for that dossier.
  any_button(d, "一户一档")->click();
  QVERIFY(!d->isVisible());
  QCOMPARE(dossiers_, std::vector<long long>{household_});
}

void GroupsTest::household_into_group_and_back() {
  vc::ListPage* lp = shown_list("households");
  QVERIFY(lp);
  select(lp, loose_);
  vc::MainPage::ops().list_command(*page_, "households", "set_household_group_selected");
  QDialog* d = vt::open_dialog("设置村民小组");
  QVERIFY(d);
  QTRY_VERIFY(vt::label_texts(d).contains("户籍户 #" + QString::number(loose_) + "  李四"));
  auto* box = d->findChild<QComboBox*>("group_box");
  const QString label = QString::number(group_) + QStringLiteral(" · 1组");
  // The group choices may arrive after the dialog opens, so the test waits for the wanted one
  // before setting it.
  QTRY_VERIFY(box->findText(label) >= 0);
  QCOMPARE(box->currentText(), QString("未分组"));
  box->setCurrentText(label);
  save_button(d)->click();
  QVERIFY(!d->isVisible());
  QCOMPARE(num(fx_.rows("SELECT group_id FROM households WHERE id=%s", {loose_})[0]["group_id"]),
           group_);
  // A save started from the list opens no dossier, unlike the call with true as its last argument
  // below.
  QVERIFY(dossiers_.empty());

  // From the dossier: the current group preselected, a typed "{id}·" label
  // understood, the dossier opened again.
  json record{{"id", loose_}, {"head_name", "李四"}, {"group_id", group_}};
  page_->ops().set_household_group_dialog(*page_, loose_, record, true);
  d = vt::open_dialog("设置村民小组");
  box = d->findChild<QComboBox*>("group_box");
  QTRY_COMPARE(box->currentText(), label);
  // No entry of the box has this text; the number before the dot decides. With id 2, "2·别名" saves
  // group 2 whatever follows the dot.
  box->setEditText(QString::number(empty_group_) + QStringLiteral("·别名"));
  save_button(d)->click();
  QCOMPARE(num(fx_.rows("SELECT group_id FROM households WHERE id=%s", {loose_})[0]["group_id"]),
           empty_group_);
  QCOMPARE(dossiers_, std::vector<long long>{loose_});

  // Unchanged "未分组" sends a null group.
  page_->ops().set_household_group_dialog(*page_, loose_, json{{"id", loose_}}, false);
  d = vt::open_dialog("设置村民小组");
  box = d->findChild<QComboBox*>("group_box");
  QTRY_VERIFY(box->count() > 1);
  QCOMPARE(box->currentText(), QString("未分组"));
  save_button(d)->click();
  QVERIFY(fx_.rows("SELECT group_id FROM households WHERE id=%s", {loose_})[0]["group_id"].is_null());
}

VELSO_QTEST_MAIN(GroupsTest)
#include "groups_test.moc"
