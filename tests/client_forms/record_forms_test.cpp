// The record forms against a real in-process server: add_item's dispatch,
// the resident form's presets, recognition and save (duplicate numbers
// refused before any write, hidden register fields kept, activists with
// their branch), the household, house and pick forms, and the path of a
// clerk: add a household, add its member, open the member's card.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QTreeWidget>
#include <QWheelEvent>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "client/core/theme.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/shots.hpp"
#include "tests/client/record_fixture.hpp"

namespace vc = velso::client;
namespace vt = velso::testing;
using velso::json;

namespace {

const char* kAdmin = "admin-pass-1";
const char* kPassword = "pass-1234";
// Belongs to the resident inserted in initTestCase. The duplicate check and the pick search rely
// on exactly one resident having it.
const char* kTakenNumber = "430102198505051234";

// Finds a form's line entry by object name, at any depth in the dialog. A missing dialog or entry
// gives nullptr, so a test that goes on to use the result needs the dialog to be open.
QLineEdit* entry(QDialog* d, const char* key) {
  return d ? d->findChild<QLineEdit*>(QStringLiteral("entry_") + QString::fromLatin1(key)) : nullptr;
}
template <class W>
W* child(QDialog* d, const char* name) {
  return d ? d->findChild<W*>(QString::fromLatin1(name)) : nullptr;
}
// Looked up by object name because the button's text changes while a save is running.
QPushButton* save_button(QDialog* d) { return child<QPushButton>(d, "save_btn"); }

}  // namespace

// The server and its rows live for the whole class, while each test gets a new page. Rows written
// by one test are still there in the next, so tests compare counts with a value taken just before,
// or search for a name or household number that no other test uses.
class RecordFormsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void add_item_dispatch_data();
  void add_item_dispatch();
  void viewer_gets_only_the_warning();
  void member_presets();
  void recognition_while_typing();
  void duplicate_number_refused_without_write();
  void edit_keeps_register_fields();
  void activist_saved_with_branch();
  void number_checks_stop_before_requests();
  void enter_saves_escape_closes();
  void household_form_groups_and_checks();
  void pick_form_enters_register();
  void clerk_adds_household_member_and_opens_card();
  void veteran_dates_checked_before_saving();
  void wheel_leaves_a_closed_choice_alone();
  void new_household_confirmed_and_selected();

 private:
  vt::RecordFixture fx_;
  // The page's hooks as they were before any test changed one. They are shared by all pages, so
  // cleanup puts them back.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  // Ids of the shared rows: the group, its household, the party branch, and the resident who holds
  // kTakenNumber.
  long long group_ = 0, household_ = 0, branch_ = 0, taken_ = 0;
};

void RecordFormsTest::initTestCase() {
  // Set before the server starts. Client and server run in this one process, so both work with the
  // same today.
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  vc::install_widget_rules();
  // Has to be taken before the first test, since a copy made later could already hold a replaced
  // hook.
  saved_ops_ = vc::MainPage::ops();
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  group_ = fx_.insert("village_groups", {{"name", "1组"}, {"sort_order", 1}});
  household_ = fx_.insert("households", {{"household_no", "H001"}, {"head_name", "张大山"}, {"group_id", group_}});
  taken_ = fx_.insert("residents", {{"name", "张大山"}, {"household_id", household_}, {"relation", "户主"},
                                    {"gender", "男"}, {"id_card", kTakenNumber}});
  // Created through the server's own route and not by a direct insert as above.
  json b = fx_.srv->client().post("/api/party-branches", {{"name", "一支部"}}, fx_.srv->admin_token()).body;
  // The type of the default decides the type returned, so 0LL keeps the id a long long. A reply
  // without an id gives 0 and stops the run at the next check.
  branch_ = b.value("id", 0LL);
  QVERIFY(branch_ > 0);
}

void RecordFormsTest::init() {
  // Tests look for the first, the last or any recorded box, so one left by an earlier test could
  // satisfy them.
  fx_.ui.boxes.clear();
  page_ = fx_.open("admin", kAdmin);
}

// Dialogs are closed while the page that opened them still exists. Restoring the hooks matters
// most after the clerk test, whose hook writes to a local vector that is gone once that test
// returns.
void RecordFormsTest::cleanup() {
  vt::close_dialogs();
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
}

void RecordFormsTest::cleanupTestCase() {
  // Gives work still in flight time to finish before the server is taken down.
  QTest::qWait(200);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

void RecordFormsTest::add_item_dispatch_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("title");
  QTest::newRow("residents") << "residents" << "新增居民";
  QTest::newRow("households") << "households" << "新增户籍户";
  QTest::newRow("houses") << "houses" << "新增房屋";
  // Registers have no blank form of their own: the clerk picks an existing resident, or for the
  // household registers an existing household, and the title names both source and target.
  QTest::newRow("veterans") << "veterans" << "从居民选择 → 军人";
  QTest::newRow("dibao") << "dibao_households" << "从户籍户选择 → 低保户";
  QTest::newRow("groups") << "groups" << "新增村民小组";
}

void RecordFormsTest::add_item_dispatch() {
  QFETCH(QString, kind);
  QFETCH(QString, title);
  // The list toolbar's command reaches the form through the list hook.
  vc::MainPage::ops().list_command(*page_, kind.toStdString(), "add_item");
  if (title.isEmpty()) {
    QCOMPARE(vt::open_dialogs(""), 0);
    return;
  }
  QVERIFY(vt::open_dialog(title));
}

void RecordFormsTest::viewer_gets_only_the_warning() {
  // A second page beside the admin's from init, logged in with the read-only role.
  auto viewer = fx_.open("viewer1", kPassword);
  viewer->add_item("residents");
  QCOMPARE(vt::open_dialogs(""), 0);
  QVERIFY(fx_.ui.has("提示", "只读账号无新增权限"));
  QCOMPARE(fx_.ui.boxes.front().kind, QString("warning"));
  viewer->edit_resident_dialog(taken_);
  // The edit form opens only after a reply from the server, so a check made at once would pass
  // even if the form were on its way.
  QTest::qWait(100);
  QCOMPARE(vt::open_dialogs(""), 0);
}

void RecordFormsTest::member_presets() {
  page_->add_member_to_household(household_);
  QDialog* d = vt::open_dialog("新增居民");
  QVERIFY(d);
  QCOMPARE(entry(d, "household_id")->text(), QString::number(household_));
  // Being opened from a household changes two presets: the relation is family member instead of
  // head, and the ethnicity is filled in. The second half of the test shows both without a
  // household.
  QCOMPARE(child<QComboBox>(d, "relation_box")->currentText(), QString("家属"));
  QCOMPARE(entry(d, "ethnicity")->text(), QString("汉族"));
  QCOMPARE(child<QComboBox>(d, "gender_box")->currentText(), QString("未知"));
  // isVisibleTo asks whether the block would show if the dialog did, so the result does not depend
  // on the dialog being on screen.
  QVERIFY(!child<QWidget>(d, "party_block")->isVisibleTo(d));
  // The next form has the same title, so this one must be gone before open_dialog searches by
  // title again.
  d->close();

  page_->_resident_form();
  d = vt::open_dialog("新增居民");
  QCOMPARE(child<QComboBox>(d, "relation_box")->currentText(), QString("户主"));
  QVERIFY(entry(d, "ethnicity")->text().isEmpty());
  QVERIFY(entry(d, "household_id")->text().isEmpty());
}

void RecordFormsTest::recognition_while_typing() {
  page_->_resident_form();
  QDialog* d = vt::open_dialog("新增居民");
  QLineEdit* id = entry(d, "id_card");
  auto* gender = child<QComboBox>(d, "gender_box");
  auto* age = child<QLabel>(d, "age_label");
  // Typed key by key, so that recognition runs on every partial number as it does for a clerk.
  QTest::keyClicks(id, "430102199003071234");
  QCOMPARE(gender->currentText(), QString("男"));
  QCOMPARE(age->text(), QString("年龄：36岁（1990-03-07）"));
  // Leaves 17 digits, which can no longer be read. The age label is reset, but the gender already
  // filled in stays, because clearing it could also wipe a choice made by hand.
  QTest::keyClick(id, Qt::Key_Backspace);
  QCOMPARE(age->text(), QString("年龄：—（证号无效或不完整）"));
  QCOMPARE(gender->currentText(), QString("男"));

  entry(d, "name")->setText("识别测试");
  const long long before = fx_.count("residents");
  save_button(d)->click();
  // The save runs through the event loop, so the result is waited for and not checked right after
  // the click.
  QTRY_VERIFY(fx_.ui.has("完成", "已保存"));
  QCOMPARE(fx_.count("residents"), before + 1);
  auto row = fx_.rows("SELECT gender, birth_date, id_card FROM residents WHERE name=%s", {"识别测试"});
  QCOMPARE(row.size(), size_t(1));
  QCOMPARE(row[0]["gender"], json("男"));
  // The saved number has 17 digits, so no birth date is stored, although one was recognised a
  // moment earlier. The date comes from the text at saving time and not from the last recognition.
  QVERIFY(row[0]["birth_date"].is_null());
  QVERIFY(!vt::open_dialog("新增居民"));
}

void RecordFormsTest::duplicate_number_refused_without_write() {
  page_->_resident_form();
  QDialog* d = vt::open_dialog("新增居民");
  entry(d, "name")->setText("重复者");
  entry(d, "id_card")->setText(kTakenNumber);
  const long long before = fx_.count("residents");
  save_button(d)->click();
  // Checked before the event loop runs again, while the request is still open. The disabled button
  // keeps a second click from sending the same record twice.
  QCOMPARE(save_button(d)->text(), QString("保存中…"));
  QVERIFY(!save_button(d)->isEnabled());
  QTRY_VERIFY(!fx_.ui.boxes.empty());
  QCOMPARE(fx_.ui.boxes.back().title, QString("失败"));
  QCOMPARE(fx_.ui.last_text(), QString("身份证号已存在：#%1 张大山").arg(taken_));
  QCOMPARE(fx_.count("residents"), before);
  // After a refusal the form stays open with the typed text and a working button, so the clerk can
  // correct the number and save again.
  QVERIFY(vt::open_dialog("新增居民"));
  QCOMPARE(save_button(d)->text(), QString("保存"));
  QVERIFY(save_button(d)->isEnabled());
  QCOMPARE(entry(d, "name")->text(), QString("重复者"));

  // Editing the holder of the number itself is no duplicate.
  d->close();
  page_->edit_resident_dialog(taken_);
  QTRY_VERIFY(vt::open_dialog("编辑居民"));
  d = vt::open_dialog("编辑居民");
  QCOMPARE(entry(d, "id_card")->text(), QString(kTakenNumber));
  // The number is found in use again, but by the record being edited, so the check has to leave
  // out that record's own id.
  save_button(d)->click();
  QTRY_VERIFY(fx_.ui.has("完成", "已保存"));
}

void RecordFormsTest::edit_keeps_register_fields() {
  // A resident in all three registers, with remarks and dates that the form does not show. They
  // can survive the edit only if the form sends back what it loaded.
  json body = {{"name", "老党员"}, {"household_id", household_}, {"relation", "父"}, {"gender", "男"},
               {"is_veteran", true}, {"veteran_remark", "参战"}, {"is_party_member", true},
               {"party_branch_id", branch_}, {"party_status", "正式党员"}, {"party_remark", "老支书"},
               {"is_disabled", true}, {"disability_level", "二级"}, {"disability_remark", "肢体"}};
  auto reply = fx_.srv->client().post("/api/residents", body, fx_.srv->admin_token());
  QCOMPARE(reply.status, 200);
  const long long rid = reply.body["id"].get<long long>();
  {
    // The braces end the connection before the form loads the record.
    auto c = fx_.srv->connect();
    c->exec("UPDATE party_members SET apply_date='2010-01-01', probation_date='2011-01-01', "
            "confirmation_date='2012-01-01' WHERE resident_id=%s",
            {rid});
    // Without the commit, the server's own connection would not see the dates.
    c->commit();
  }
  page_->edit_resident_dialog(rid, household_);
  QTRY_VERIFY(vt::open_dialog("编辑居民"));
  QDialog* d = vt::open_dialog("编辑居民");
  QVERIFY(child<QCheckBox>(d, "check_veteran")->isChecked());
  QVERIFY(child<QCheckBox>(d, "check_party")->isChecked());
  QVERIFY(child<QWidget>(d, "party_block")->isVisibleTo(d));
  QCOMPARE(child<QComboBox>(d, "party_branch_box")->currentText(), QString("一支部"));
  QCOMPARE(child<QComboBox>(d, "relation_box")->currentText(), QString("父"));
  QCOMPARE(entry(d, "disability_level")->text(), QString("二级"));

  // One register is left while another field changes: the veteran row must go, and the party and
  // disability rows must stay whole.
  child<QCheckBox>(d, "check_veteran")->setChecked(false);
  entry(d, "phone")->setText("13900001111");
  save_button(d)->click();
  QTRY_VERIFY(fx_.ui.has("完成", "已保存"));
  QCOMPARE(fx_.count("veterans", "resident_id=%s", {rid}), 0);
  auto party = fx_.rows("SELECT * FROM party_members WHERE resident_id=%s", {rid});
  QCOMPARE(party.size(), size_t(1));
  QCOMPARE(party[0]["remark"], json("老支书"));
  // Searching the dumped value asks only that the date is in it, however the driver writes the
  // column.
  QVERIFY(party[0]["apply_date"].dump().find("2010-01-01") != std::string::npos);
  QVERIFY(party[0]["confirmation_date"].dump().find("2012-01-01") != std::string::npos);
  auto disabled = fx_.rows("SELECT remark FROM disabled_persons WHERE resident_id=%s", {rid});
  QCOMPARE(disabled.at(0)["remark"], json("肢体"));
  QCOMPARE(fx_.rows("SELECT phone FROM residents WHERE id=%s", {rid}).at(0)["phone"], json("13900001111"));
}

void RecordFormsTest::activist_saved_with_branch() {
  page_->_resident_form();
  QDialog* d = vt::open_dialog("新增居民");
  entry(d, "name")->setText("积极分子甲");
  child<QCheckBox>(d, "check_party")->setChecked(true);
  child<QComboBox>(d, "party_status_box")->setCurrentText("入党积极分子");
  // Activists are not yet members but still belong to a branch, so the choice must not be hidden
  // for this status.
  QVERIFY(child<QWidget>(d, "branch_block")->isVisibleTo(d));
  // The placeholder: the server's own refusal, shown on the form.
  save_button(d)->click();
  QTRY_VERIFY(!fx_.ui.boxes.empty());
  QCOMPARE(fx_.ui.boxes.back().title, QString("失败"));
  QCOMPARE(fx_.ui.last_text(), QString("请选择所属党支部"));
  // The refusal covers the whole record: the resident is not stored without the party entry.
  QCOMPARE(fx_.count("residents", "name=%s", {"积极分子甲"}), 0);

  // The same open form is corrected and saved again, which also shows that the refusal left it
  // usable.
  child<QComboBox>(d, "party_branch_box")->setCurrentText("一支部");
  save_button(d)->click();
  QTRY_VERIFY(fx_.ui.has("完成", "已保存"));
  auto row = fx_.rows("SELECT party_status, party_branch_id FROM party_members WHERE name=%s", {"积极分子甲"});
  QCOMPARE(row.size(), size_t(1));
  QCOMPARE(row[0]["party_status"], json("入党积极分子"));
  QCOMPARE(row[0]["party_branch_id"].get<long long>(), branch_);
}

void RecordFormsTest::number_checks_stop_before_requests() {
  page_->_resident_form();
  QDialog* d = vt::open_dialog("新增居民");
  entry(d, "name")->setText("数字检查");
  entry(d, "household_id")->setText("第3户");
  // This check needs no server, so the box is there as soon as click() returns.
  save_button(d)->click();
  QCOMPARE(fx_.ui.last_text(), QString("户籍户ID请填写整数"));
  child<QComboBox>(d, "gender_box")->setEditText("不详");
  // The first problem is removed so that the box can only be about the gender.
  entry(d, "household_id")->clear();
  save_button(d)->click();
  QCOMPARE(fx_.ui.last_text(), QString("性别请填写：男 / 女 / 未知"));
  QVERIFY(save_button(d)->isEnabled());
  QCOMPARE(fx_.count("residents", "name=%s", {"数字检查"}), 0);
}

void RecordFormsTest::enter_saves_escape_closes() {
  const long long before = fx_.count("houses");
  page_->_house_form();
  QDialog* d = vt::open_dialog("新增房屋");
  QVERIFY(d);
  entry(d, "building")->setText("甲栋");
  QTest::keyClick(entry(d, "building"), Qt::Key_Return);  // not the last entry
  QCOMPARE(fx_.count("houses"), before);
  // Return saves only from the form's last entry. In the one above it did not, so the count was
  // still unchanged.
  QTest::keyClick(entry(d, "remark"), Qt::Key_Return);
  QCOMPARE(fx_.count("houses"), before + 1);
  QTRY_VERIFY(!vt::open_dialog("新增房屋"));

  page_->_house_form();
  d = vt::open_dialog("新增房屋");
  entry(d, "building")->setText("乙栋");
  QTest::keyClick(entry(d, "building"), Qt::Key_Escape);
  QTRY_VERIFY(!vt::open_dialog("新增房屋"));
  // Still one more than at the start: that is the house saved with Return, and Escape added none.
  QCOMPARE(fx_.count("houses"), before + 1);
}

void RecordFormsTest::household_form_groups_and_checks() {
  page_->_household_form();
  QDialog* d = vt::open_dialog("新增户籍户");
  auto* group = child<QComboBox>(d, "group_box");
  const QString label = QString("%1 · 1组").arg(group_);
  // The groups arrive after the form has opened, so the box is waited for: the choice for no group
  // plus the one group.
  QTRY_COMPARE(group->count(), 2);
  QCOMPARE(group->itemText(0), QString("未分组"));
  QCOMPARE(group->itemText(1), label);
  QCOMPARE(group->currentText(), QString("未分组"));

  entry(d, "household_no")->setText("H001");
  save_button(d)->click();
  // The message names the household that holds the number by id and head, so the clerk can find
  // it.
  QCOMPARE(fx_.ui.last_text(), QString("户号已存在：#%1 张大山").arg(household_));
  QVERIFY(vt::open_dialog("新增户籍户"));

  entry(d, "household_no")->setText("H900");
  entry(d, "head_name")->setText("钱多多");
  // Typed text that is in no list. The digits before the dot are the group's id, so the household
  // is still stored in that group.
  group->setEditText(QString("%1·手写").arg(group_));
  child<QCheckBox>(d, "check_dibao")->setChecked(true);
  entry(d, "dibao_category")->setText("A类");
  save_button(d)->click();
  QTRY_VERIFY(!vt::open_dialog("新增户籍户"));
  auto hh = fx_.rows("SELECT id, group_id FROM households WHERE household_no='H900'");
  QCOMPARE(hh.size(), size_t(1));
  QCOMPARE(hh[0]["group_id"].get<long long>(), group_);
  auto dibao = fx_.rows("SELECT member_count, category, head_name FROM dibao_households WHERE household_id=%s",
                        {hh[0]["id"]});
  QCOMPARE(dibao.size(), size_t(1));
  // The count was left blank, and blank means 1. The head's name on the register row comes from
  // the household, as the form was not asked for it twice.
  QCOMPARE(dibao[0]["member_count"].get<long long>(), 1LL);
  QCOMPARE(dibao[0]["head_name"], json("钱多多"));
  QVERIFY(fx_.ui.has("完成", "已保存户籍户「H900 钱多多」"));
}

void RecordFormsTest::pick_form_enters_register() {
  page_->add_item("veterans");
  QDialog* d = vt::open_dialog("从居民选择 → 军人");
  QVERIFY(d);
  auto* table = child<QTreeWidget>(d, "pick_table");
  QVERIFY(table->topLevelItemCount() >= 1);
  child<QLineEdit>(d, "pick_search")->setText(kTakenNumber);
  child<QPushButton>(d, "pick_query")->click();
  // The query narrows the list to the one holder of the number and leaves nothing selected, which
  // the next save depends on.
  QCOMPARE(table->topLevelItemCount(), 1);
  // The row's text ends in a blank after the number, and the comparison includes it.
  QCOMPARE(table->topLevelItem(0)->text(0), QString("#%1 张大山 %2 ").arg(taken_).arg(kTakenNumber));

  save_button(d)->click();
  QVERIFY(fx_.ui.has("提示", "请先选择一条户籍记录"));
  table->setCurrentItem(table->topLevelItem(0));
  // The box can be edited, so any word can be typed. One that is not a known status is stored as
  // 退役军人, as checked below.
  child<QComboBox>(d, "extra_service_status")->setEditText("预备役");
  child<QLineEdit>(d, "extra_merit_info")->setText("三等功");
  save_button(d)->click();
  QTRY_VERIFY(!vt::open_dialog("从居民选择 → 军人"));
  auto row = fx_.rows("SELECT service_status, merit_info FROM veterans WHERE resident_id=%s", {taken_});
  QCOMPARE(row.size(), size_t(1));
  QCOMPARE(row[0]["service_status"], json("退役军人"));
  QCOMPARE(row[0]["merit_info"], json("三等功"));
}

void RecordFormsTest::clerk_adds_household_member_and_opens_card() {
  std::vector<long long> dossiers;
  // Records the household id instead of opening the dossier. The lambda holds a reference to the
  // local vector, so it must not be called after this test ends.
  vc::MainPage::ops().open_dossier.replace(
      [&dossiers](vc::MainPage&, long long hid, std::optional<long long>) { dossiers.push_back(hid); });

  page_->add_item("households");
  QDialog* d = vt::open_dialog("新增户籍户");
  entry(d, "household_no")->setText("H777");
  entry(d, "head_name")->setText("孙有田");
  entry(d, "land_area")->setText("3.5");
  save_button(d)->click();
  QTRY_VERIFY(!vt::open_dialog("新增户籍户"));
  auto hh = fx_.rows("SELECT id FROM households WHERE household_no='H777'");
  QCOMPARE(hh.size(), size_t(1));
  const long long hid = hh[0]["id"].get<long long>();

  page_->add_member_to_household(hid);
  d = vt::open_dialog("新增居民");
  entry(d, "name")->setText("孙有田");
  child<QComboBox>(d, "relation_box")->setCurrentText("户主");
  entry(d, "id_card")->setText("430102197001011235");
  save_button(d)->click();
  QTRY_VERIFY(fx_.ui.has("完成", "已保存"));
  QCOMPARE(dossiers, std::vector<long long>{hid});  // the dossier of refresh_hid opens after the save
  auto person = fx_.rows("SELECT id, household_id, ethnicity, birth_date FROM residents WHERE name='孙有田'");
  QCOMPARE(person.size(), size_t(1));
  QCOMPARE(person[0]["household_id"].get<long long>(), hid);
  QCOMPARE(person[0]["ethnicity"], json("汉族"));
  const long long rid = person[0]["id"].get<long long>();

  // Both tests below depend on this: the old form has the same title as the next one, and the box
  // of the first save would satisfy the wait for the second.
  vt::close_dialogs();
  fx_.ui.boxes.clear();
  page_->add_member_to_household(hid);
  d = vt::open_dialog("新增居民");
  entry(d, "name")->setText("周桂芝");
  QCOMPARE(child<QComboBox>(d, "relation_box")->currentText(), QString("家属"));
  child<QComboBox>(d, "relation_box")->setCurrentText("配偶");
  entry(d, "id_card")->setText("430102197203041241");
  save_button(d)->click();
  QTRY_VERIFY(fx_.ui.has("完成", "已保存"));

  // The card reads the server's family view: the spouse comes inferred from
  // the relation to head.
  page_->open_resident_card(rid);
  QTRY_VERIFY(vt::open_dialog("人员卡片 · 孙有田"));
  QDialog* card = vt::open_dialog("人员卡片 · 孙有田");
  // The card opens before its contents are loaded, so the first label is waited for and the rest
  // are read after it.
  QTRY_VERIFY(vt::label_texts(card).contains("户号：H777"));
  QStringList labels = vt::label_texts(card);
  QVERIFY(labels.contains("户主：孙有田"));
  QVERIFY(labels.contains("3.5 亩"));
  // The household has two members and the card leaves out its own person, hence 1 of 2.
  QVERIFY(labels.contains("本户其他成员（1 / 共 2 人）"));
  QVERIFY(labels.contains("全家人信息（1）"));
  // The two filters run one after the other, so a single label must hold both the spouse's name
  // and the mark for an inferred relation.
  QVERIFY(!labels.filter("周桂芝").filter("推断").isEmpty());
}

void RecordFormsTest::veteran_dates_checked_before_saving() {
  page_->_resident_form();
  QDialog* d = vt::open_dialog("新增居民");
  QTest::qWait(50);  // shown and laid out, as the clerk sees it
  entry(d, "name")->setText("老兵甲");
  child<QCheckBox>(d, "check_veteran")->setChecked(true);
  // Discharge a year before enlistment: both dates are valid on their own, and only the order rule
  // can refuse them.
  entry(d, "veteran_enlist_date")->setText("2002-12-01");
  entry(d, "veteran_discharge_date")->setText("2001-12-01");
  save_button(d)->click();
  // On failure, the text of the last box is printed to show what was said instead.
  QVERIFY2(fx_.ui.has("提示", "「退伍时间」不能早于「入伍时间」"), qPrintable(fx_.ui.last_text()));
  {
    // The refused field, in the block just ticked open, is scrolled into sight and has the focus.
    QLineEdit* later = entry(d, "veteran_discharge_date");
    QCOMPARE(d->focusWidget(), later);
    QScrollArea* area = nullptr;
    // Climbs from the entry to the nearest scroll area, which is the one that has to bring it into
    // view.
    for (QWidget* p = later->parentWidget(); p && !area; p = p->parentWidget()) area = qobject_cast<QScrollArea*>(p);
    QVERIFY(area);
    QTest::qWait(50);  // laid out as the clerk sees it
    // The entry's rectangle is moved into the viewport's coordinates and must lie in it
    // completely, so an entry cut off at the edge fails.
    QVERIFY(area->viewport()->rect().contains(QRect(later->mapTo(area->viewport(), QPoint(0, 0)), later->size())));
  }
  vt::box_shot(d, fx_.ui.boxes.back(), "veteran_dates_refused");
  // Month 13 is reported as an invalid date. The order rule has no say here, as it can compare
  // only two readable dates.
  entry(d, "veteran_enlist_date")->setText("2026-13-01");
  save_button(d)->click();
  QVERIFY(fx_.ui.has("提示", "「入伍时间」不是有效日期，请按 YYYY-MM-DD 填写，例如 2026-03-10"));
  // A request sent in spite of the refusal would have time to reach the server before the rows are
  // counted.
  QTest::qWait(50);
  QCOMPARE(fx_.count("residents", "name=%s", {"老兵甲"}), 0);
  QCOMPARE(entry(d, "veteran_enlist_date")->text(), QString("2026-13-01"));

  // 1998 is before 2001, so the discharge date that was refused at first is now accepted
  // unchanged.
  entry(d, "veteran_enlist_date")->setText("1998-12-01");
  save_button(d)->click();
  QTRY_VERIFY(fx_.ui.has("完成", "已保存"));
  auto row = fx_.rows("SELECT enlist_date, discharge_date FROM veterans WHERE name=%s", {"老兵甲"});
  QCOMPARE(row.size(), size_t(1));
  QVERIFY(row[0]["discharge_date"].dump().find("2001-12-01") != std::string::npos);
}

void RecordFormsTest::wheel_leaves_a_closed_choice_alone() {
  page_->add_item("veterans");  // the pick form: the service box sits among entries
  QDialog* d = vt::open_dialog("从居民选择 → 军人");
  QVERIFY(d);
  d->activateWindow();
  // Keyboard focus is given only in the active window, so without this the focus checks below
  // would prove nothing.
  QVERIFY(QTest::qWaitForWindowActive(d));
  auto* box = child<QComboBox>(d, "extra_service_status");
  // Qt's usual policy for a combo box also takes focus from the wheel. Then scrolling past the box
  // would be enough to change it.
  QCOMPARE(box->focusPolicy(), Qt::StrongFocus);  // a wheel gives it no focus
  auto wheel = [box] {
    // One notch downwards, at a point inside the box. sendEvent delivers it directly, so the
    // effect can be checked on the next line.
    QWheelEvent ev(QPointF(20, 17), box->mapToGlobal(QPointF(20, 17)), QPoint(), QPoint(0, -120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(box, &ev);
  };
  child<QLineEdit>(d, "extra_merit_info")->setFocus();
  wheel();
  QCOMPARE(box->currentText(), QString("退役军人"));
  vt::screen_shot("wheel_leaves_choice");
  // Once the clerk gives it the focus (a click, Tab), the wheel chooses.
  box->setFocus(Qt::TabFocusReason);
  QVERIFY(box->hasFocus());
  wheel();
  // One notch moves one choice down, which shows that the same event does work and was held back
  // before only for want of focus.
  QCOMPARE(box->currentText(), QString("现役军人"));
}

void RecordFormsTest::new_household_confirmed_and_selected() {
  page_->show_kind("households");
  vc::ListPage* list = page_->list_page("households");
  QVERIFY(list);
  // Waits for the first load, so that the selection checked at the end comes from the save and not
  // from the list filling up.
  QTRY_VERIFY(list->tree()->topLevelItemCount() > 0);
  page_->add_item("households");
  QDialog* d = vt::open_dialog("新增户籍户");
  entry(d, "household_no")->setText("H555");
  entry(d, "head_name")->setText("郑新户");
  child<QCheckBox>(d, "check_dibao")->setChecked(true);
  // Exponents are refused although a plain conversion would read this as 1000. The comma form
  // below is accepted and stored as exactly that amount.
  entry(d, "dibao_monthly_amount")->setText("1e3");
  save_button(d)->click();
  QVERIFY(fx_.ui.has("失败", "月保障金请填写数字"));
  QCOMPARE(fx_.count("households", "household_no='H555'"), 0);

  entry(d, "dibao_monthly_amount")->setText("1,000");
  save_button(d)->click();
  QVERIFY(fx_.ui.has("完成", "已保存户籍户「H555 郑新户」"));
  // Copied by value, because the list of boxes may change while the event loop runs below.
  const vt::RecordingUi::Box saved = fx_.ui.boxes.back();
  auto hh = fx_.rows("SELECT id FROM households WHERE household_no='H555'");
  QCOMPARE(hh.size(), size_t(1));
  const long long id = hh[0]["id"].get<long long>();
  QTRY_COMPARE(list->selected_ids(), std::vector<long long>{id});
  // The list is searched by the new number, so the household is shown and selected wherever it
  // would stand in the full list.
  QCOMPARE(list->q_entry()->text(), QString("H555"));
  auto dibao = fx_.rows("SELECT monthly_amount FROM dibao_households WHERE household_id=%s", {id});
  QCOMPARE(dibao.size(), size_t(1));
  const json amount = dibao[0]["monthly_amount"];
  // The amount may come back as a decimal string or as a number, and both are brought to a double
  // before comparing.
  QCOMPARE(amount.is_string() ? std::stod(amount.get<std::string>()) : amount.get<double>(), 1000.0);
  vt::box_shot(page_.get(), saved, "household_saved_and_selected");
}

VELSO_QTEST_MAIN(RecordFormsTest)
#include "record_forms_test.moc"
