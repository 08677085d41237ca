// The short add form and the veteran view installed through the loaders,
// against a real in-process server offscreen: resident mode keeps head and
// group across saves and finds the household by head and group, member mode
// takes the household from the dossier and opens the new card, editing still
// opens the full form; the 优抚对象 filter, the workbench card against the
// statistic, the double-click editor; and the resident list's note while its
// rows come from the local copy.
#include <QtTest>

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/core/theme.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/style.hpp"
#include "client/views/builtin_views.hpp"
#include "extensions/builtin_modules.hpp"
#include "extensions/simple_add/simple_add_rules.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "util/clock.hpp"

namespace vc = velso::client;
namespace ve = velso::ext;
namespace vt = velso::testing;
using velso::json;

namespace {

// Drives the client's pages through the add-on forms and views while an in-process server stores
// the data. One server, one set of households and veterans and one set of installed add-ons serve
// the whole run; a new admin page is opened for each test and torn down after it. Tests press
// buttons and fill fields by object name, then check the recorded message boxes, the reload hooks
// and the database rows. Saves and loads finish later through the event loop, so their effects are
// awaited, while local refusals are checked at once. Rows written by one test stay for the next.
const char* kAdmin = "admin-pass-1";
const char* kPassword = "pass-1234";

// Looks a child up by type and object name; the result is null for a null root or when nothing
// matches, so callers verify the dialog before they use its fields.
template <class W>
W* named(QWidget* root, const char* name) {
  return root ? root->findChild<W*>(QString::fromLatin1(name)) : nullptr;
}

// A null box gives an empty list, so a failed cast shows up as a failed comparison instead of a
// crash.
QStringList items_of(QComboBox* box) {
  QStringList out;
  for (int i = 0; box && i < box->count(); ++i) out << box->itemText(i);
  return out;
}

// The click goes to the viewport, whose coordinates visualItemRect uses. Without an item it lands
// 5 pixels above the bottom edge, which is empty as long as the rows do not reach that far.
void double_click_row(QTreeWidget* tree, QTreeWidgetItem* item) {
  const QRect r = item ? tree->visualItemRect(item) : QRect(5, tree->viewport()->height() - 5, 1, 1);
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
}

// The record id is kept in the user role of column 0. Null means that the loaded page has no such
// row.
QTreeWidgetItem* row_of(QTreeWidget* tree, long long id) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->data(0, Qt::UserRole).toLongLong() == id) return tree->topLevelItem(i);
  return nullptr;
}

}  // namespace

class AddonPagesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void resident_mode_keeps_head_and_group();
  void resident_mode_refusals();
  void member_mode_opens_the_new_card();
  void editing_keeps_the_full_form();
  // Has to run before the double-click test, which turns the 36-year-old veteran into an active
  // one; Qt Test runs the slots in the order of declaration, and this test still expects him among
  // the retired.
  void youfu_filter_and_workbench_card();
  void veteran_double_click_editor();
  void offline_note_beside_the_page_label();

 private:
  QDialog* open_resident_form();
  // Sets just the name and ID number, so a test can combine it with a head, group or relation
  // chosen earlier.
  void fill(QDialog* d, const char* name, const char* id_card) {
    named<QLineEdit>(d, "simple_name")->setText(QString::fromUtf8(name));
    named<QLineEdit>(d, "simple_id_card")->setText(QString::fromUtf8(id_card));
  }
  // Takes the first row without an ordering, so a test should use a name that occurs once. For an
  // unknown name the result is a null json; indexing it gives null, and the comparison fails
  // without a throw.
  json resident_named(const char* name) {
    auto r = fx_.rows("SELECT * FROM residents WHERE name = %s", {name});
    return r.empty() ? json() : r[0];
  }

  vt::RecordFixture fx_;
  // The page hooks as they stand after the add-ons were installed, put back after each test.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  vt::HookRecord hooks_;
  // Households of three heads with the same name: h_grouped_ is in group 1, h_other_ in group 2
  // and h_bare_ in none.
  long long g1_ = 0, g2_ = 0, h_grouped_ = 0, h_bare_ = 0, h_other_ = 0;
  long long vet_old_ = 0, vet_young_ = 0, vet_active_ = 0, vet_unlinked_ = 0;
};

// Fixes the clock before the server starts, then fills the database, then installs the add-ons,
// and saves the page hooks last. With the date held at 15 June 2026, a birth on 1950-01-01 gives
// 76 years and one on 1990-01-01 gives 36, whatever day the test runs.
void AddonPagesTest::initTestCase() {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  vc::install_builtin_views();
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  g1_ = fx_.insert("village_groups", {{"name", "1组"}, {"sort_order", 1}});
  g2_ = fx_.insert("village_groups", {{"name", "2组"}, {"sort_order", 2}});
  // The household without a group goes in first, so a lookup by head name that simply took the
  // first row would pick it and fail the later checks.
  h_bare_ = fx_.insert("households", {{"household_no", "H1"}, {"head_name", "王建国"}});
  h_grouped_ = fx_.insert("households", {{"household_no", "H2"}, {"head_name", "王建国"}, {"group_id", g1_}});
  h_other_ = fx_.insert("households", {{"household_no", "H3"}, {"head_name", "王建国"}, {"group_id", g2_}});
  fx_.insert("residents", {{"name", "王建国"}, {"relation", "户主"}, {"household_id", h_grouped_}, {"gender", "男"}});

  // Veterans: retired and 76, retired and 36, active and 76, and a retired
  // row without a linked resident, which the statistic skips.
  auto vet = [&](const char* name, const char* status, const char* id_card, bool linked) {
    std::optional<long long> rid;
    if (linked) rid = fx_.insert("residents", {{"name", name}, {"id_card", id_card}, {"gender", "男"}, {"life_status", "在世"}});
    json row = {{"name", name}, {"service_status", status}, {"id_card", id_card}, {"gender", "男"}};
    // The key is left out for the unlinked veteran, so that row is stored without a resident.
    if (rid) row["resident_id"] = *rid;
    return fx_.insert("veterans", row);
  };
  vet_old_ = vet("老兵甲", "退役军人", "430102195001011234", true);
  vet_young_ = vet("新兵乙", "退役军人", "430102199001011234", true);
  vet_active_ = vet("现役丙", "现役军人", "430102195002021234", true);
  vet_unlinked_ = vet("老兵丁", "退役军人", "430102195003031234", false);

  ve::Places places;
  places.program_dir = vt::make_private_dir("addon-pages");
  places.data_dir = places.program_dir;
  // Delayed work of the loaders is handed to a Qt timer with the application as context, so it
  // runs in the application's thread and needs the event loop.
  ve::set_loaders(std::make_unique<ve::Loaders>(places, ve::builtin_modules(), [](int ms, std::function<void()> f) {
    QTimer::singleShot(ms, qApp, std::move(f));
  }));
  QVERIFY(ve::loaders().load("resident_add_simple"));
  const ve::Module* youfu = ve::loaders().load("youfu_veteran_patch");
  // Loading this module is not enough here: its install function is called as well, and must
  // report success.
  QVERIFY(youfu && youfu->call("install_youfu_veteran_patch"));
  // Saved after the add-ons have installed themselves; an earlier copy would take their hooks away
  // again at the first cleanup.
  saved_ops_ = vc::MainPage::ops();
}

void AddonPagesTest::init() {
  fx_.ui.boxes.clear();
  hooks_.clear();
  // The recorder goes in before the page opens, so loads started by the new page are counted too.
  hooks_.install(vc::MainPage::ops());
  page_ = fx_.open("admin", kAdmin);
}

// The order matters: dialogs close first, then waiting and posted work is run off, and the page is
// destroyed after that, so late callbacks still find it. The hooks are restored last, when no page
// of this test uses them.
void AddonPagesTest::cleanup() {
  vt::close_dialogs();
  QTest::qWait(50);
  vt::drain_posted();
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
}

// Leaves time for work still under way before the real clock returns and the server goes.
void AddonPagesTest::cleanupTestCase() {
  QTest::qWait(200);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

QDialog* AddonPagesTest::open_resident_form() {
  page_->_resident_form();
  return vt::open_dialog("新增居民");
}

// Saves two people from one open form. The first goes to group 1 with changed relation and
// ethnicity, the second to group 2 without retyping the head, which shows what the form keeps and
// what it resets.
void AddonPagesTest::resident_mode_keeps_head_and_group() {
  QDialog* d = open_resident_form();
  QVERIFY(d);
  QCOMPARE(d->size(), QSize(480, 620));
  auto* group = named<QComboBox>(d, "simple_group");
  QCOMPARE(items_of(group), QStringList({"1组", "2组"}));
  QCOMPARE(named<QComboBox>(d, "simple_relation")->currentText(), QString("子"));
  QCOMPARE(named<QComboBox>(d, "simple_ethnicity")->currentText(), QString("汉族"));
  QCOMPARE(d->focusWidget(), named<QLineEdit>(d, "simple_head"));
  group->setCurrentText("1组");
  named<QLineEdit>(d, "simple_head")->setText("王建国");
  // The number splits into 430102, 19900101, 123 and x: the birth date is 1990-01-01, and the 17th
  // digit, 3, is odd, hence 男. The small x is stored as a capital one.
  fill(d, "王小一", "43010219900101123x");
  QCOMPARE(named<QLabel>(d, "simple_reading")->text(), QString("性别 / 出生：男  /  1990-01-01"));
  named<QLineEdit>(d, "simple_phone")->setText("13700001111");
  named<QComboBox>(d, "simple_relation")->setCurrentText("孙子");
  named<QComboBox>(d, "simple_ethnicity")->setCurrentText("苗族");
  QVERIFY(vt::press_in(d, "保存并新建下一位"));
  QTRY_VERIFY(fx_.ui.has("完成", "「王小一」已保存，可继续录入下一位。"));

  json r = resident_named("王小一");
  QCOMPARE(r["household_id"], json(h_grouped_));  // the one in the chosen group, not the group-less namesake
  QCOMPARE(r["gender"], json("男"));
  QCOMPARE(r["birth_date"], json("1990-01-01"));
  QCOMPARE(r["relation"], json("孙子"));
  QCOMPARE(r["ethnicity"], json("苗族"));
  QCOMPARE(r["id_card"], json("43010219900101123X"));
  // The short form adds a resident and leaves the veteran register alone.
  QCOMPARE(fx_.count("veterans", "resident_id = %s", {r["id"]}), 0LL);
  // The form stays for the next person: head and group kept, the rest reset.
  QVERIFY(d->isVisible());
  QCOMPARE(group->currentText(), QString("1组"));
  QCOMPARE(named<QLineEdit>(d, "simple_head")->text(), QString("王建国"));
  QVERIFY(named<QLineEdit>(d, "simple_name")->text().isEmpty());
  QVERIFY(named<QLineEdit>(d, "simple_phone")->text().isEmpty());
  QCOMPARE(named<QComboBox>(d, "simple_relation")->currentText(), QString("子"));
  QCOMPARE(named<QComboBox>(d, "simple_ethnicity")->currentText(), QString("汉族"));
  QCOMPARE(named<QLabel>(d, "simple_reading")->text(), QString::fromUtf8(ve::simple_add::UNREAD));
  QCOMPARE(d->focusWidget(), named<QLineEdit>(d, "simple_name"));
  QVERIFY(hooks_.loads_of("residents") >= 1);
  QCOMPARE(named<QPushButton>(d, "simple_save")->text(), QString("保存并新建下一位"));

  group->setCurrentText("2组");
  fill(d, "王小二", "4301021990010212");  // 16 digits: no reading
  QVERIFY(vt::press_in(d, "保存并新建下一位"));
  QTRY_VERIFY(fx_.ui.has("完成", "「王小二」已保存，可继续录入下一位。"));
  // The head was kept from the first save, so changing the group alone moves the second person to
  // H3. An unreadable number does not stop the save; the gender is stored as 未知.
  QCOMPARE(resident_named("王小二")["household_id"], json(h_other_));
  QCOMPARE(resident_named("王小二")["gender"], json("未知"));
}

// Goes through three refusals on one form: an empty head, a head without a household and an ID
// number already in use. The first is answered on the spot, the other two after a reply, hence the
// retrying checks.
void AddonPagesTest::resident_mode_refusals() {
  QDialog* d = open_resident_form();
  QVERIFY(d);
  fill(d, "某人", "430102199001013333");
  QVERIFY(vt::press_in(d, "保存并新建下一位"));
  QVERIFY(fx_.ui.has("提示", "请填写户主姓名"));

  named<QLineEdit>(d, "simple_head")->setText("无此人");
  QVERIFY(vt::press_in(d, "保存并新建下一位"));
  QTRY_VERIFY(fx_.ui.find("失败"));
  // No group was chosen in this test, so the 1组 in the message is the one the form had
  // preselected.
  QCOMPARE(fx_.ui.find("失败")->text,
           QString("未找到户主「无此人」（组别：1组） 的户籍户，请核对后重试或先到「户籍户」建户。"));
  // After a failed save the button has to come back and the typed name has to stay, so the clerk
  // can correct the head and try again.
  QTRY_VERIFY(named<QPushButton>(d, "simple_save")->isEnabled());
  QCOMPARE(named<QLineEdit>(d, "simple_name")->text(), QString("某人"));

  // A number already registered stops the save before anything is created.
  const long long known = fx_.insert("residents", {{"name", "已登记"}, {"id_card", "430102199001014444"}});
  // The lookup by title returns the first match, so without clearing, the 失败 box of the unknown
  // head would be found again and the wrong text compared.
  fx_.ui.boxes.clear();
  named<QLineEdit>(d, "simple_head")->setText("王建国");
  fill(d, "重复者", "430102199001014444");
  QVERIFY(vt::press_in(d, "保存并新建下一位"));
  QTRY_VERIFY(fx_.ui.find("失败"));
  QCOMPARE(fx_.ui.find("失败")->text, QString("身份证号已存在：#%1 已登记").arg(known));
  QCOMPARE(fx_.count("residents", "name = %s", {"重复者"}), 0LL);
}

// The household is known from its id, so head and group appear as labels, there is no head field,
// and the focus starts on the name.
void AddonPagesTest::member_mode_opens_the_new_card() {
  page_->add_member_to_household(h_grouped_);
  QDialog* d = vt::open_dialog("新增成员");
  QVERIFY(d);
  QCOMPARE(d->size(), QSize(480, 560));
  QCOMPARE(named<QLabel>(d, "known_group")->text(), QString("1组"));
  QCOMPARE(named<QLabel>(d, "known_head")->text(), QString("王建国"));
  QVERIFY(!named<QLineEdit>(d, "simple_head"));
  QCOMPARE(d->focusWidget(), named<QLineEdit>(d, "simple_name"));
  // The 17th digit is 2, an even one, so the gender saved further down is 女.
  fill(d, "王新成员", "430102201501012225");
  // The dialog may be deleted once it closes; the guarded pointer turns null then, where the plain
  // one would dangle.
  QPointer<QDialog> form(d);
  QVERIFY(vt::press_in(d, "保存"));
  QTRY_VERIFY(fx_.ui.has("完成", "成员已新增"));
  QTRY_VERIFY(!form || !form->isVisible());
  QCOMPARE(resident_named("王新成员")["household_id"], json(h_grouped_));
  QCOMPARE(resident_named("王新成员")["gender"], json("女"));
  QTRY_VERIFY(vt::open_dialog("人员卡片", true));
  // A new member changes both lists, so both have to be reloaded.
  QVERIFY(hooks_.loads_of("residents") >= 1 && hooks_.loads_of("households") >= 1);
}

// Passing a record to edit must lead past the short form: the edit dialog opens and no add dialog
// does.
void AddonPagesTest::editing_keeps_the_full_form() {
  vc::ResidentFormArgs a;
  a.edit_item = {{"id", 1}, {"name", "王建国"}};
  page_->_resident_form(a);
  QVERIFY(vt::open_dialog("编辑居民"));
  QVERIFY(!vt::open_dialog("新增居民"));
}

void AddonPagesTest::youfu_filter_and_workbench_card() {
  vc::ListPage* lp = vt::shown_list(*page_, "veterans");
  QVERIFY(lp);
  auto* status = qobject_cast<QComboBox*>(lp->filter_widget("service_status"));
  QCOMPARE(items_of(status), QStringList({"全部类型", "退役军人", "优抚对象", "现役军人"}));
  status->setCurrentText("优抚对象");
  // The spy is connected before the load starts, so the signal cannot slip by.
  QSignalSpy loaded(lp, &vc::ListPage::loaded);
  lp->load();
  QVERIFY(loaded.wait(5000));
  std::set<long long> ids;
  for (const auto& it : lp->last_items()) ids.insert(it["id"].get<long long>());
  QVERIFY(ids.count(vet_old_));
  // One is retired but 36, the other is 76 but still active: each fails one half of the condition.
  QVERIFY(!ids.count(vet_young_) && !ids.count(vet_active_));
  // The plain type still lists both retired men. It also leaves the filter on another value, so
  // the last check of this test shows that the card's click really changed it.
  status->setCurrentText("退役军人");
  lp->load();
  QVERIFY(loaded.wait(5000));
  ids.clear();
  for (const auto& it : lp->last_items()) ids.insert(it["id"].get<long long>());
  QVERIFY(ids.count(vet_old_) && ids.count(vet_young_) && !ids.count(vet_active_));

  // The workbench card shows the statistic and opens the filtered list.
  const long long youfu = fx_.last_api().get("/api/stats")["youfu_objects"].get<long long>();
  // Of the four veterans just the linked, retired 76-year-old counts.
  QCOMPARE(youfu, 1LL);
  page_->show_kind("workbench");
  QFrame* card = nullptr;
  // The card is looked up again on each retry, because it may not exist yet when the workbench is
  // first shown.
  QTRY_VERIFY((card = page_->findChild<QFrame*>("youfuCard")));
  QCOMPARE(named<QLabel>(card, "youfuNumber")->text(), QString::number(youfu));
  QVERIFY(vt::label_texts(card).contains("退役军人满60周岁"));
  QTest::mouseClick(card, Qt::LeftButton);
  QTRY_COMPARE(page_->current_kind, std::string("veterans"));
  QTRY_COMPARE(status->currentText(), QString("优抚对象"));
}

void AddonPagesTest::veteran_double_click_editor() {
  vc::ListPage* lp = vt::shown_list(*page_, "veterans");
  QVERIFY(lp);
  QTreeWidget* tree = lp->tree();
  // The property marks that the add-on has attached its double-click handler; a click before that
  // would do nothing.
  QTRY_VERIFY(tree->property("_velso_vet_dbl_bound_v3").toBool());
  // Selection and current row are both cleared, so the click on the empty area has no record to
  // fall back on.
  tree->clearSelection();
  tree->setCurrentItem(nullptr);
  double_click_row(tree, nullptr);  // an empty area, nothing selected
  QVERIFY(fx_.ui.has("提示", "请先选择一条军人记录"));

  QTreeWidgetItem* row = row_of(tree, vet_young_);
  QVERIFY(row);
  double_click_row(tree, row);
  QDialog* d = vt::open_dialog("编辑 · 新兵乙");
  QVERIFY(d);
  auto* status = named<QComboBox>(d, "vet_service_status");
  // 优抚对象 is a choice of the list filter and not a stored type, so the editor must not offer it.
  QCOMPARE(items_of(status), QStringList({"退役军人", "现役军人"}));
  QCOMPARE(status->currentText(), QString("退役军人"));
  QCOMPARE(named<QLineEdit>(d, "vet_id_card")->text(), QString("430102199001011234"));
  status->setCurrentText("现役军人");
  named<QLineEdit>(d, "vet_merit_info")->setText("三等功");
  // 退伍 before 入伍 is refused before anything is sent.
  named<QLineEdit>(d, "vet_enlist_date")->setText("2010-09-01");
  named<QLineEdit>(d, "vet_discharge_date")->setText("2008-09-01");
  QVERIFY(vt::press_in(d, "保存"));
  QVERIFY(fx_.ui.has("提示", "「退伍时间」不能早于「入伍时间」"));
  QVERIFY(d->isVisible());
  // The refusal must leave the row as it was, although the merit text had already been typed.
  QVERIFY(fx_.rows("SELECT merit_info FROM veterans WHERE id = %s", {vet_young_}).at(0)["merit_info"] != json("三等功"));
  named<QLineEdit>(d, "vet_discharge_date")->setText("2012-09-01");
  QSignalSpy loaded(lp, &vc::ListPage::loaded);
  QVERIFY(vt::press_in(d, "保存"));
  QTRY_VERIFY(!d->isVisible());
  QVERIFY(loaded.wait(5000));
  json v = fx_.rows("SELECT * FROM veterans WHERE id = %s", {vet_young_}).at(0);
  QCOMPARE(v["service_status"], json("现役军人"));
  QCOMPARE(v["merit_info"], json("三等功"));
  // Saving from the editor must not cut the link to the resident.
  QVERIFY(v["resident_id"].is_number());
  // The list was reloaded, so the row is looked up afresh by id; the item found before the save
  // may be gone.
  QTreeWidgetItem* shown = row_of(tree, vet_young_);
  QVERIFY(shown);
  bool active = false;
  // Searches the columns for the new type, so the check does not depend on their order.
  for (int c = 0; c < shown->columnCount(); ++c) active = active || shown->text(c) == "现役军人";
  QVERIFY(active);

  // A second page for a read-only account, open beside the admin's. The handler is attached there
  // as well, but the double click ends in a notice and no editor opens.
  auto viewer = fx_.open("viewer1", kPassword);
  vc::ListPage* vlp = vt::shown_list(*viewer, "veterans");
  QTRY_VERIFY(vlp->tree()->property("_velso_vet_dbl_bound_v3").toBool());
  double_click_row(vlp->tree(), row_of(vlp->tree(), vet_old_));
  QVERIFY(fx_.ui.has("提示", "只读账号无法修改"));
  QVERIFY(!vt::open_dialog("编辑 · 老兵甲"));
}

// Wraps the page's GET call so that the resident list gets a made-up cached reply while the flag
// is set; other paths go through to the server.
void AddonPagesTest::offline_note_beside_the_page_label() {
  bool offline = true;
  fx_.last_api().wrap_get([&offline](vc::Api::GetOp inner) -> vc::Api::GetOp {
    return [&offline, inner](const std::string& path, const vc::Params& q) -> json {
      if (path != "/api/residents" || !offline) return inner(path, q);
      return {{"total", 1},
              {"items", {{{"id", 1}, {"name", "王建国"}, {"_offline_cache", true}}}},
              {"online", true},
              {"offline_cache", true},
              {"cache_total", 1},
              {"cache_updated_at", "2026-06-15 09:30:12"}};
    };
  });
  vc::ListPage* lp = vt::shown_list(*page_, "residents");
  QVERIFY(lp);
  // Visibility is asked relative to the list page, so the answer does not depend on the windows
  // above it.
  QTRY_VERIFY(lp->source_label()->isVisibleTo(lp));
  // The time is shown to the minute: 09:30:12 becomes 09:30.
  QCOMPARE(lp->source_label()->text(), QString("离线缓存 · 更新于 2026-06-15 09:30"));
  QCOMPARE(lp->page_label()->text(), QString("共 1 条 · 第 1/1 页"));
  // The next load gets the server's own reply, which has to hide the note again.
  offline = false;
  QSignalSpy loaded(lp, &vc::ListPage::loaded);
  lp->load();
  QVERIFY(loaded.wait(5000));
  QVERIFY(!lp->source_label()->isVisibleTo(lp));
}

VELSO_QTEST_MAIN(AddonPagesTest)
#include "addon_pages_test.moc"
