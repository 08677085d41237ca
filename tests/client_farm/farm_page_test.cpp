// The farm-subsidy page against a real in-process server: the number
// format, the rows of plots with none, one and several plantings, the
// summary and the group the server picks, row actions and their refusals,
// an edit read back through the API, input checks that send nothing, the
// fills, clearing, export and import, and the summary windows.
#include <QtTest>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api/xlsx/reader.hpp"
#include "client/core/theme.hpp"
#include "client/pages/farm/farm_page.hpp"
#include "client/pages/farm/farm_rules.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "util/clock.hpp"

namespace vc = velso::client;
namespace vt = velso::testing;
using velso::json;

namespace {

// Drives the farm page through its widgets and checks the result in the tree, the recorded message
// boxes and the database. The server is started once, while init empties and refills the two farm
// tables, so each test begins from the same five plots. A test opens the page, selects rows by
// key, clicks buttons by object name and waits for the page's load counter to rise before it reads
// the tree again. Confirmation questions are answered from fx_.ui.answer, which cleanup sets back
// to no.
const char* kAdmin = "admin-pass-1";

// The row must exist, since topLevelItem returns null past the end; check the row count first.
// Cells without text come out as empty strings, so the list has one entry per column.
QStringList row_texts(QTreeWidget* tree, int row) {
  QStringList out;
  for (int c = 0; c < tree->columnCount(); ++c) out << tree->topLevelItem(row)->text(c);
  return out;
}

// Keys are p<plot> for a plot without plantings and p<plot>_<planting> otherwise, held in the
// first column's user data. A key that matches no row leaves nothing selected.
void select_key(QTreeWidget* tree, const QString& key) {
  tree->clearSelection();
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->data(0, Qt::UserRole).toString() == key) tree->topLevelItem(i)->setSelected(true);
}

}  // namespace

// Qt Test runs the private slots: init and cleanup go around every test and every data row, and
// number_format_data supplies the rows for number_format.
class FarmPageTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void number_format_data();
  void number_format();
  void rows_summary_and_the_group_picked();
  void row_actions_and_refusals();
  void edit_reads_back_and_checks_input();
  void fills_and_clearing();
  void export_import_and_windows();

 private:
  // Valid only between open_page and the reset of page_, because the state is reached through the
  // page.
  vc::FarmState& st() { return page_->state<vc::FarmState>(); }
  QTreeWidget* tree() { return page_->findChild<QTreeWidget*>("tree_farm_subsidy"); }
  void open_page(const std::string& user = "admin", const std::string& password = kAdmin);
  // Clicks a page button and waits for the reload it ends with.
  void click_and_reload(const char* name);
  // A failed QVERIFY returns from this helper only, which prevents the click on a null button but
  // lets the calling test go on.
  void click(const char* name) { QVERIFY(page_->findChild<QPushButton*>(name)); page_->findChild<QPushButton*>(name)->click(); }
  long long plot(const char* group, const char* household, double land, const char* id_card = "") {
    return fx_.insert("farm_plots", {{"village", "东村"}, {"group_name", group}, {"household", household},
                                     {"land_area", land}, {"id_card", id_card}});
  }
  // Crop columns not named in crops are left out of the insert. A key in crops that is already set
  // here replaces that value.
  long long planting(long long plot_id, const char* name, double area, const json& crops = json::object()) {
    json v = {{"plot_id", plot_id}, {"planter_name", name}, {"area", area}};
    for (const auto& [k, x] : crops.items()) v[k] = x;
    return fx_.insert("farm_plantings", v);
  }

  // Declared before page_, so the page is destroyed first if a test object ends with one still
  // open.
  vt::RecordFixture fx_;
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  // Ids of the seeded plots, named by how many plantings they start with, and of the single
  // planting of one_. init fills them again for each test because the inserts return new ids.
  long long none_ = 0, one_ = 0, three_ = 0, one_planting_ = 0;
  std::vector<long long> three_plantings_;
};

void FarmPageTest::initTestCase() {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // Kept so that cleanup can put the shared page operations back after a test has opened a page.
  saved_ops_ = vc::MainPage::ops();
  // The first request makes the farm tables.
  vc::Api api(fx_.base);
  api.set_token(api.post("/api/login", json{{"username", "admin"}, {"password", kAdmin}}).value("token", std::string()));
  // init deletes from both tables, so they have to exist before the first test runs.
  api.get("/api/farm/filters");
}

// Plantings refer to plots by plot_id and are deleted first. The commit has to come before the
// inserts, which go through the fixture and not through this connection.
void FarmPageTest::init() {
  auto c = fx_.srv->connect();
  c->exec("DELETE FROM farm_plantings");
  c->exec("DELETE FROM farm_plots");
  c->commit();
  none_ = plot("2组", "王一", 1.5, "430102196207121222");
  one_ = plot("2组", "张二", 2);
  one_planting_ = planting(one_, "张二", 2, {{"late_rice", 2}});
  // Group 2组 gets 1.5 + 2 + 3 = 6.5 of land over three households. Of the 3 here, 1 + 1 + 0.5 is
  // planted, which leaves 0.5 for the split and edit tests.
  three_ = plot("2组", "李三", 0.1 + 0.2 + 2.7);
  three_plantings_ = {planting(three_, "李三", 1, {{"early_rice", 1}}), planting(three_, "赵四", 1, {{"late_rice", 0.5}}),
                      planting(three_, "", 0.5)};
  plot("10组", "钱五", 4);
  // In binary, 0.1 + 0.2 is slightly more than 0.3; the page must still show 0.3.
  fx_.insert("farm_plots", {{"village", "西村"}, {"group_name", "3组"}, {"household", "孙六"}, {"land_area", 0.1 + 0.2}});
}

void FarmPageTest::cleanup() {
  vt::close_dialogs();
  // Lets the event loop run after the dialogs close, so pending events are handled while the page
  // still exists.
  QTest::qWait(50);
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
  fx_.ui.boxes.clear();
  fx_.ui.answer = false;
}

void FarmPageTest::cleanupTestCase() {
  QTest::qWait(300);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

// Waits for the first load, so the combo boxes and the tree are filled when a test starts to read
// them.
void FarmPageTest::open_page(const std::string& user, const std::string& password) {
  page_ = fx_.open(user, password);
  page_->show_kind("farm_subsidy");
  QTRY_VERIFY(st().loads >= 1);
}

void FarmPageTest::click_and_reload(const char* name) {
  // Read before the click, so a load that completes during the click is counted too.
  const int before = st().loads;
  click(name);
  QTRY_VERIFY(st().loads > before);
}

// Values are JSON text, so that numbers, strings and null can all be rows of one table.
void FarmPageTest::number_format_data() {
  QTest::addColumn<QString>("value");  // JSON
  QTest::addColumn<QString>("shown");
  QTest::newRow("12.50") << "12.50" << "12.5";
  QTest::newRow("3.0") << "3.0" << "3";
  // 17 significant digits carry the double over exactly, as 0.30000000000000004, so the rounding
  // under test happens in the formatter.
  QTest::newRow("0.1+0.2") << QString::number(0.1 + 0.2, 'g', 17) << "0.3";
  QTest::newRow("third") << QString::number(1.0 / 3, 'g', 17) << "0.333333";
  QTest::newRow("negative") << "-1.25" << "-1.25";
  // Rounding to six decimals gives zero here, and the minus sign must go with it.
  QTest::newRow("tiny negative") << "-0.0000001" << "0";
  QTest::newRow("below 1e-12") << "1e-13" << "0";
  QTest::newRow("text number") << "\"2.5\"" << "2.5";
  QTest::newRow("text") << "\"abc\"" << "0";
  QTest::newRow("null") << "null" << "0";
}

void FarmPageTest::number_format() {
  QFETCH(QString, value);
  QFETCH(QString, shown);
  QCOMPARE(QString::fromStdString(vc::farm::_farm_fmt(json::parse(value.toStdString()))), shown);
}

void FarmPageTest::rows_summary_and_the_group_picked() {
  open_page();
  // No group chosen: the server's first group is selected.
  QCOMPARE(st().farm_group->currentText(), QStringLiteral("2组"));
  QCOMPARE(st().farm_group->count(), 3);
  QCOMPARE(st().farm_village->itemText(0), QStringLiteral("全部村"));
  // The land figure is the total of the chosen group, 1.5 + 2 + 3, not of the five plots.
  QCOMPARE(st().farm_summary_lbl->text(),
           QStringLiteral("2组 · 3 户 · 耕地 6.5 亩\u3000｜\u3000双击编辑；+拆分耕地；表头全种按组一键填稻作"));
  QTreeWidget* t = tree();
  // One row per planting and one for a plot with none: 张二 1, 李三 3, 王一 1.
  QCOMPARE(t->topLevelItemCount(), 5);
  auto key = [&](int row) { return t->topLevelItem(row)->data(0, Qt::UserRole).toString(); };
  // Household names in text order: 张二, 李三, 王一.
  QCOMPARE(key(0), QStringLiteral("p%1_%2").arg(one_).arg(one_planting_));
  QCOMPARE(row_texts(t, 0), (QStringList{QString::number(one_), "2组", "张二", "", "2", "2", "0", "张二", "2", "0", "0", "2", "0"}));
  // The first row of a split plot carries the plot's own figures: land 3, this row's area 1, and 3
  // - 2.5 = 0.5 still undivided.
  QCOMPARE(row_texts(t, 1), (QStringList{QString::number(three_), "2组", "李三", "", "3", "1", "0.5", "李三", "1", "1", "0", "0", "0"}));
  // Further rows of the same plot leave the id empty, show 〃 for the repeated cells and — for the
  // undivided area, so the plot's figures appear once.
  QCOMPARE(row_texts(t, 2), (QStringList{"", "〃", "李三 拆", "〃", "〃", "1", "—", "赵四", "1", "0", "0", "0.5", "0"}));
  QCOMPARE(row_texts(t, 3)[2], QStringLiteral("李三 拆"));
  QCOMPARE(key(3), QStringLiteral("p%1_%2").arg(three_).arg(three_plantings_[2]));
  QCOMPARE(key(4), QStringLiteral("p%1").arg(none_));
  QCOMPARE(row_texts(t, 4),
           (QStringList{QString::number(none_), "2组", "王一", "430102196207121222", "1.5", "0", "1.5", "", "", "0", "0", "0", "0"}));
  // The row key leads back to the plot and planting ids, which the visible cells of a continuation
  // row do not show.
  auto meta = st()._farm_row_meta.at(key(2).toStdString());
  QCOMPARE(meta.plot_id, three_);
  QVERIFY(meta.several);
  QCOMPARE(*meta.planting_id, three_plantings_[1]);

  // Picking another village opens on its first group; then a search in the chosen group.
  auto pick_village = [&](const QString& v) {
    st().farm_village->setCurrentText(v);
    emit st().farm_village->activated(st().farm_village->currentIndex());
  };
  pick_village(QStringLiteral("西村"));
  click_and_reload("farm_query");
  QCOMPARE(st().farm_group->currentText(), QStringLiteral("3组"));
  QCOMPARE(row_texts(tree(), 0)[4], QStringLiteral("0.3"));
  pick_village(QStringLiteral("全部村"));
  click_and_reload("farm_query");
  QCOMPARE(st().farm_group->currentText(), QStringLiteral("2组"));
  st().q_farm->setText(QStringLiteral("赵"));
  click_and_reload("farm_query");
  // Only one planting matches 赵, but the plot it belongs to is listed with all three of its rows.
  QCOMPARE(tree()->topLevelItemCount(), 3);
  QVERIFY(fx_.ui.boxes.empty());
}

void FarmPageTest::row_actions_and_refusals() {
  open_page();
  QTreeWidget* t = tree();
  t->clearSelection();
  for (const char* name : {"farm_edit", "farm_same_household", "farm_split_add"}) {
    click(name);
    QVERIFY2(fx_.ui.has("提示", "请先选择一行"), name);
    // Cleared for each button; otherwise the first refusal would satisfy the check for the next
    // two.
    fx_.ui.boxes.clear();
  }
  // This row stands for a plot without plantings, so it counts as a selection but has nothing to
  // delete.
  select_key(t, QStringLiteral("p%1").arg(none_));
  click("farm_split_del");
  QVERIFY(fx_.ui.has("提示", "请选择要删除的种植行"));
  select_key(t, QStringLiteral("p%1_%2").arg(three_).arg(three_plantings_[0]));
  click("farm_same_household");
  QVERIFY(fx_.ui.has("提示", "该户已拆分多行，请双击各行分别填写种植人"));

  // Same as the household on an unsplit plot, then a split and a delete.
  select_key(t, QStringLiteral("p%1").arg(none_));
  click_and_reload("farm_same_household");
  QCOMPARE(fx_.count("farm_plantings", "plot_id=%s AND planter_name='王一'", {none_}), 1LL);
  select_key(tree(), QStringLiteral("p%1_%2").arg(one_).arg(one_planting_));
  // The plot has one planting that already takes 2 of 2, and the split still adds a second row.
  // The refusal at zero further down is for a plot that is already split.
  click_and_reload("farm_split_add");
  QCOMPARE(fx_.count("farm_plantings", "plot_id=%s", {one_}), 2LL);
  QCOMPARE(row_texts(tree(), 1)[2], QStringLiteral("张二 拆"));

  // A refused delete asks first and sends nothing.
  select_key(tree(), QStringLiteral("p%1_%2").arg(one_).arg(one_planting_));
  // The recorded answer is still no, so the question appears and both rows stay.
  click("farm_split_del");
  QVERIFY(fx_.ui.has("确认", "删除本行种植记录？"));
  QCOMPARE(fx_.count("farm_plantings", "plot_id=%s", {one_}), 2LL);
  fx_.ui.answer = true;
  click_and_reload("farm_split_del");
  QCOMPARE(fx_.count("farm_plantings", "plot_id=%s", {one_}), 1LL);
  // A split fills what is left; the next one is refused and the server's text shows.
  select_key(tree(), QStringLiteral("p%1_%2").arg(three_).arg(three_plantings_[0]));
  // Takes the 0.5 that was left, 3 - 2.5, as a fourth row. After that nothing is left and the same
  // action is refused.
  click_and_reload("farm_split_add");
  QCOMPARE(fx_.count("farm_plantings", "plot_id=%s", {three_}), 4LL);
  select_key(tree(), QStringLiteral("p%1_%2").arg(three_).arg(three_plantings_[0]));
  click("farm_split_add");
  QCOMPARE(fx_.ui.find("失败")->text, QStringLiteral("未分解为 0，请先减小某行「已分解」面积后再加行（户耕地总数不变）"));
}

void FarmPageTest::edit_reads_back_and_checks_input() {
  open_page();
  select_key(tree(), QStringLiteral("p%1_%2").arg(three_).arg(three_plantings_[1]));
  click("farm_edit");
  // The title names the plot's household, although the row being edited belongs to the planter 赵四.
  const QString title = QStringLiteral("编辑 · 李三");
  QTRY_VERIFY(vt::open_dialog(title));
  QDialog* d = vt::open_dialog(title);
  QCoreApplication::processEvents();  // shows the widgets added to the open dialog
  QVERIFY(vt::label_texts(d).contains(QStringLiteral("本行分解面积*")));
  auto entry = [&](const char* key) { return d->findChild<QLineEdit*>(QStringLiteral("entry_") + key); };
  QCOMPARE(entry("planter_name")->text(), QStringLiteral("赵四"));
  QCOMPARE(entry("area")->text(), QStringLiteral("1"));
  QCOMPARE(entry("late_rice")->text(), QStringLiteral("0.5"));

  // A number that is not one stops the save; nothing is sent.
  for (const char* bad : {"一亩", "0x1A", "1e3"}) {
    fx_.ui.boxes.clear();
    entry("early_rice")->setText(QString::fromUtf8(bad));
    d->findChild<QPushButton*>("save_btn")->click();
    QVERIFY2(fx_.ui.has("失败", "早稻请填写数字"), bad);
  }
  entry("early_rice")->setText(QStringLiteral("-1"));
  d->findChild<QPushButton*>("save_btn")->click();
  QVERIFY(fx_.ui.has("失败", "早稻不能为负"));
  QVERIFY(vt::open_dialog(title));
  // Reads the table directly: early_rice still has its seeded 0, so none of the refused values was
  // stored.
  QVERIFY(fx_.rows("SELECT early_rice FROM farm_plantings WHERE id=%s", {three_plantings_[1]})[0]["early_rice"] == 0);
  // The server's refusal keeps the dialog open.
  entry("early_rice")->setText(QString());
  // The other two rows hold 1 + 0.5 of the 3, so at most 1.5 is free for this one. The client lets
  // 5 through and the server refuses it.
  entry("area")->setText(QStringLiteral("5"));
  d->findChild<QPushButton*>("save_btn")->click();
  QVERIFY(fx_.ui.has("失败", "分解合计将超过耕地（剩余 1.5，户耕地总数不变）"));
  QVERIFY(vt::open_dialog(title));

  // Exactly the remaining 1.5 is accepted. The emptied late rice is saved as 0, and the remark
  // loses its outer spaces.
  entry("area")->setText(QStringLiteral("1.5"));
  entry("late_rice")->setText(QStringLiteral(""));
  entry("ratoon_rice")->setText(QStringLiteral("1.5"));
  entry("remark")->setText(QStringLiteral(" 自种 "));
  const int loads = st().loads;
  QTest::keyClick(entry("remark"), Qt::Key_Return);  // Enter saves
  QTRY_VERIFY(!vt::open_dialog(title));
  QTRY_VERIFY(st().loads > loads);
  json back = fx_.last_api().get("/api/farm/plots/" + std::to_string(three_) + "/plantings");
  // Index 1 is 赵四's planting, the second one seeded for this plot.
  const json& saved = back["plantings"][1];
  QVERIFY2(saved["area"] == 1.5 && saved["late_rice"] == 0 && saved["ratoon_rice_text"] == "1.5" && saved["remark"] == "自种",
           saved.dump().c_str());

  // A plot row without a planting adds one, preset with the land and the household.
  select_key(tree(), QStringLiteral("p%1").arg(none_));
  click("farm_edit");
  QTRY_VERIFY(vt::open_dialog(QStringLiteral("编辑 · 王一")));
  d = vt::open_dialog(QStringLiteral("编辑 · 王一"));
  QCoreApplication::processEvents();
  // The area label differs from the one on a split row, where it names the row's share of the
  // plot.
  QVERIFY(vt::label_texts(d).contains(QStringLiteral("种植面积*")));
  QCOMPARE(d->findChild<QLineEdit*>("entry_area")->text(), QStringLiteral("1.5"));
  QCOMPARE(d->findChild<QLineEdit*>("entry_planter_name")->text(), QStringLiteral("王一"));
  d->findChild<QLineEdit*>("entry_middle_rice")->setText(QStringLiteral("1.5"));
  d->findChild<QPushButton*>("save_btn")->click();
  QTRY_VERIFY(!vt::open_dialog(QStringLiteral("编辑 · 王一")));
  QCOMPARE(fx_.count("farm_plantings", "plot_id=%s AND middle_rice=1.5", {none_}), 1LL);
}

void FarmPageTest::fills_and_clearing() {
  open_page();
  fx_.ui.answer = true;
  click_and_reload("farm_fill_household");
  // Only 王一 had no planting. The fill adds one, which makes five plantings in the group for the
  // next step.
  QVERIFY(fx_.ui.has("完成", "已填 1 户，跳过 2 户"));
  click_and_reload("farm_fill_middle");
  QVERIFY(fx_.ui.has("确认", "将本组所有行「中稻」设为各行面积？"));
  QVERIFY(fx_.ui.has("完成", "本组「中稻」全种：已更新 5 条"));
  // The whole table can be counted, because the plots outside this group have no plantings. The
  // other crops are set to zero, not kept beside the middle rice.
  QCOMPARE(fx_.count("farm_plantings", "middle_rice=area AND late_rice=0 AND early_rice=0"), 5LL);

  click("farm_fill_big");
  QTRY_VERIFY(vt::open_dialog("种田大户批量填"));
  QDialog* d = vt::open_dialog("种田大户批量填");
  d->findChild<QPushButton*>("save_btn")->click();
  QVERIFY(fx_.ui.has("提示", "请填写大户姓名"));
  d->findChild<QLineEdit*>("entry_planter_name")->setText(QStringLiteral("大户甲"));
  d->findChild<QPushButton*>("save_btn")->click();
  // 2 filled and 1 skipped add up to the group's three households, and two rows carry the new
  // name.
  QTRY_VERIFY(fx_.ui.has("完成", "已填 2 户，跳过 1 户"));
  QCOMPARE(fx_.count("farm_plantings", "planter_name='大户甲'"), 2LL);

  // Clearing needs the word; any other text sends nothing.
  click("farm_clear");
  QTRY_VERIFY(vt::open_dialog("清空种田数据"));
  d = vt::open_dialog("清空种田数据");
  // The milder choice is preset: it clears plantings and keeps the plots.
  QVERIFY(d->findChild<QRadioButton*>("farm_clear_plantings")->isChecked());
  // A near miss, 清除 for 清空, to show that the word has to match exactly.
  d->findChild<QLineEdit*>("entry_confirm_text")->setText(QStringLiteral("清除"));
  d->findChild<QPushButton*>("save_btn")->click();
  QVERIFY(fx_.ui.has("提示", "请输入「清空」二字确认"));
  QCOMPARE(fx_.count("farm_plantings"), 5LL);
  d->findChild<QLineEdit*>("entry_confirm_text")->setText(QStringLiteral("清空"));
  const int loads = st().loads;
  d->findChild<QPushButton*>("save_btn")->click();
  QTRY_VERIFY(st().loads > loads);
  QVERIFY(fx_.ui.has("完成", "已清空种植与稻作 5 条，户耕地仍保留 5 户"));
  QCOMPARE(fx_.count("farm_plots"), 5LL);
  // The five rows shrink to three, one for each plot left in the chosen group.
  QCOMPARE(tree()->topLevelItemCount(), 3);
}

void FarmPageTest::export_import_and_windows() {
  open_page();
  const std::string dir = vt::make_private_dir("farm");
  fx_.ui.file_to_save = QString::fromStdString(dir + "/all.xlsx");
  click("farm_export_all");
  QTRY_VERIFY(fx_.ui.find("完成"));
  QCOMPARE(fx_.ui.find("完成")->text, QStringLiteral("已导出：\n") + fx_.ui.file_to_save);
  QCOMPARE(fx_.ui.save_titles.back(), QStringLiteral("导出种田补贴"));
  QCOMPARE(fx_.ui.save_suggested.back(), QStringLiteral("种田补贴明细.xlsx"));
  std::ifstream in(dir + "/all.xlsx", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A header plus the rows of all groups: five from 2组 and one each from 10组 and 3组, although the
  // page shows only 2组.
  QCOMPARE(int(velso::xlsx::read_book(bytes).sheets[0].rows.size()), 1 + 7);

  // Import from a text table; the reply's message, then the page reloads.
  fx_.ui.boxes.clear();
  {
    std::ofstream csv(dir + "/plots.csv", std::ios::binary);
    // 周七 is new, while 王一 matches the seeded plot by village, group and household and has its land
    // changed from 1.5 to 2.
    csv << "村,组,户,耕地数量\n东村,2组,周七,3\n东村,2组,王一,2\n";
  }
  fx_.ui.file_to_open = QString::fromStdString(dir + "/plots.csv");
  const int loads = st().loads;
  click("farm_import");
  // The counter also rises for a failed import, which is why the missing file below can be awaited
  // in the same way.
  QTRY_VERIFY(st().imports >= 1);
  QVERIFY(fx_.ui.has("完成", "新增 1 户，更新 1 户"));
  QCOMPARE(fx_.ui.file_dialogs.back(), QStringLiteral("导入耕地（村/组/户/耕地数量）"));
  QTRY_VERIFY(st().loads > loads);
  // The five rows from before and one for 周七, who has no planting yet.
  QCOMPARE(tree()->topLevelItemCount(), 6);
  fx_.ui.file_to_open = QString::fromStdString(dir + "/missing.csv");
  click("farm_import");
  QTRY_VERIFY(st().imports >= 2);
  QVERIFY(fx_.ui.find("失败"));

  click("farm_dashboard");
  QTRY_VERIFY(vt::open_dialog("种田数据分析"));
  QCoreApplication::processEvents();
  QStringList lines = vt::label_texts(vt::open_dialog("种田数据分析"));
  QVERIFY2(lines.contains(QStringLiteral("户数：6")), qPrintable(lines.join('|')));
  // 2 + 2 + 3 + 3 + 4 + 0.3, with the imported land included. Late rice below is 2 + 0.5.
  QVERIFY(lines.contains(QStringLiteral("耕地：14.3 亩")));
  QVERIFY(lines.contains(QStringLiteral("晚稻：2.5\u3000再生稻：0")));
  vt::close_dialogs();

  click("farm_village_summary");
  QTRY_VERIFY(vt::open_dialog("村组汇总"));
  QDialog* w = vt::open_dialog("村组汇总");
  QCOMPARE(w->findChild<QTreeWidget*>("farm_summary_table")->topLevelItemCount(), 3);
  QCOMPARE(w->findChild<QLabel*>("farm_summary_total")->text(), QStringLiteral("合计：3 组 · 6 户 · 耕地 14.3 亩"));
  vt::close_dialogs();
  click("farm_planter_summary");
  QTRY_VERIFY(vt::open_dialog("种植人汇总"));
  w = vt::open_dialog("种植人汇总");
  QCOMPARE(row_texts(w->findChild<QTreeWidget*>("farm_summary_table"), 0)[0], QStringLiteral("张二"));
  // 张二 2, 李三 1 and 赵四 1. The planting of 0.5 without a planter name counts neither as a person nor
  // towards the area.
  QCOMPARE(w->findChild<QLabel*>("farm_summary_total")->text(), QStringLiteral("合计：3 人 · 面积 4 亩"));
  vt::close_dialogs();

  // Viewers see the page without its writing buttons.
  page_.reset();
  fx_.srv->add_user("viewer1", "viewer-pass-1", "viewer");
  open_page("viewer1", "viewer-pass-1");
  QVERIFY(!page_->findChild<QPushButton*>("farm_import"));
  QVERIFY(!page_->findChild<QPushButton*>("farm_edit"));
  QVERIFY(page_->findChild<QPushButton*>("farm_export"));
  std::filesystem::remove_all(dir);
}

VELSO_QTEST_MAIN(FarmPageTest)
#include "farm_page_test.moc"
