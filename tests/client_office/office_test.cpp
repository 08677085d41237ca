// The office pages against a real in-process server: visits and the visit
// dialog, the building tree, the change history's action filter, restore
// and purge in the recycle bin, report downloads, attachment upload,
// preview and download; the period and preview rules as tables.
#include <QtTest>

#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "client/office/office.hpp"
#include "client/office/office_rules.hpp"
#include "client/shells/shells.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"

namespace vc = velso::client;
namespace vo = velso::client::office;
using velso::json;
using velso::testing::button_in;
using velso::testing::open_dialog;

// QVariant-based test data needs this: addColumn and QFETCH in the preview rule test carry the
// enum through Qt's meta-type system. The macro specialises a Qt template, so it has to stay
// outside the anonymous namespace.
Q_DECLARE_METATYPE(vo::PreviewWay)

namespace {

// Must match the admin account the fixture's server already has, since initTestCase() adds only
// staff1 and viewer1.
const char* kAdminPassword = "admin-pass-1";
const char* kPassword = "pass-1234";

// The temporary stream is destroyed at the end of its statement, so the bytes are flushed and the
// file closed before the path is returned. Binary mode keeps bytes such as the "\r\n" in the PNG
// sample unchanged.
std::string write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A file that cannot be read comes back as "", so a missing download fails the comparison in the
// test instead of ending the run.
std::string file_bytes(const QString& path) {
  return velso::files::read_file(velso::files::to_path(path.toStdString())).value_or("");
}

// Collects the cells of one row left to right. Comparing the result with a literal list checks the
// number of columns as well as their texts.
QStringList row_texts(QTreeWidgetItem* item) {
  QStringList out;
  for (int i = 0; i < item->columnCount(); ++i) out << item->text(i);
  return out;
}

// Clicks the visible button of that text once pending shows have run.
bool press(QWidget* root, const QString& text) {
  QCoreApplication::processEvents();
  QPushButton* b = button_in(root, text);
  // A missing button is reported as false, so the QVERIFY around the call names the failing step.
  if (!b) return false;
  b->click();
  return true;
}

// Searches direct children only, by exact text in column 0. The first match wins and nullptr means
// none; the parent itself must not be null, so callers verify it first.
QTreeWidgetItem* child_named(QTreeWidgetItem* parent, const QString& text) {
  for (int i = 0; i < parent->childCount(); ++i)
    if (parent->child(i)->text(0) == text) return parent->child(i);
  return nullptr;
}

// The same search among the top-level rows, which child_named() cannot reach because they have no
// parent item.
QTreeWidgetItem* top_named(QTreeWidget* tree, const QString& text) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->text(0) == text) return tree->topLevelItem(i);
  return nullptr;
}

}  // namespace

// Runs the office pages as users of different roles against one server and database, started once
// for the whole suite. QtTest runs the private slots in declaration order, and neither init() nor
// cleanup() removes database rows, so exact counts rely on what earlier tests left behind. Each
// test opens its own main pages, drives them through buttons or the ops table, waits on the
// counters in OfficeState, then checks the message boxes, the trees and the database.
class OfficeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  // QtTest calls init() and cleanup() around every test function, and around every row of the
  // table-driven ones.
  void init();
  void cleanup();
  void cleanupTestCase();

  // QtTest pairs a slot ending in _data with the test of the same name and runs that test once for
  // each row it adds.
  void preview_rule_data();
  void preview_rule();
  void population_rule_data();
  void population_rule();

  void visits_list_and_dialog();
  void building_tree();
  void change_history_action_filter();
  void recycle_restore_and_purge();
  void report_downloads();
  void attachment_upload_preview_download();
  void attachments_of_other_types_are_never_opened();

 private:
  std::unique_ptr<vc::MainPage> open(const std::string& user, const std::string& password);
  // Returns true when the page of that kind is registered in the window after switching to it. Its
  // data may still be loading, so callers then wait on a load counter.
  bool show(vc::MainPage& m, const std::string& kind);
  // The state belongs to the page passed in, so counters read through one window say nothing about
  // another user's window.
  vo::OfficeState& office(vc::MainPage& m) { return m.state<vo::OfficeState>(); }
  velso::client::shells::ShellsState& shells(vc::MainPage& m) { return m.state<velso::client::shells::ShellsState>(); }
  long long upload(const std::string& name, const std::string& bytes, long long hid);
  // Takes the total number of downloads since the page was opened, not how many more to expect: a
  // test's second download waits for 2. The event loop keeps running meanwhile, and after 10
  // seconds the result is false.
  bool wait_downloads(vc::MainPage& m, int n) {
    return QTest::qWaitFor([&] { return office(m).downloads >= n; }, 10000);
  }

  velso::testing::RecordFixture fx_;
  // Copy of the operations table taken before any test changes it; cleanup() puts it back.
  vc::MainPageOps saved_ops_;
  // The first directory is where the server finds stored attachments; the second holds the files
  // the tests upload from and save to.
  std::string upload_dir_, files_dir_;
  // Id of household H900, headed by 王大, which several tests attach their records to. Set in
  // initTestCase().
  long long household_ = 0;
};

void OfficeTest::initTestCase() {
  upload_dir_ = velso::testing::make_private_dir("office-upload");
  // Set ahead of fx_.start() so the variable is already in the environment when the server comes
  // up. The final 1 overwrites any value inherited from the shell.
  setenv("VELSO_UPLOAD_DIR", upload_dir_.c_str(), 1);
  files_dir_ = velso::testing::make_private_dir("office-files");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  saved_ops_ = vc::MainPage::ops();
  fx_.srv->add_user("staff1", kPassword, "staff");
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  household_ = fx_.insert("households", {{"household_no", "H900"}, {"head_name", "王大"}});
}

// Empties what the fake user interface recorded and the answers it will give. A leftover message
// box could satisfy a later has() check, and a leftover save path would turn a cancelled dialog
// into a real download. The confirmation answer goes back to no.
void OfficeTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.opened.clear();
  fx_.ui.save_suggested.clear();
  fx_.ui.file_to_save.clear();
  fx_.ui.file_to_open.clear();
  fx_.ui.answer = false;
}

void OfficeTest::cleanup() {
  velso::testing::close_dialogs();
  QTest::qWait(20);
  // The table is shared by every page, so a replacement such as the open_dossier recorder in
  // building_tree() would otherwise carry over into the tests that follow.
  vc::MainPage::ops() = saved_ops_;
}

void OfficeTest::cleanupTestCase() {
  QTest::qWait(300);  // let the last workers land
  // Dropped only after the wait above, so a worker finishing late still has a server to talk to.
  fx_.srv.reset();
}

std::unique_ptr<vc::MainPage> OfficeTest::open(const std::string& user, const std::string& password) {
  return fx_.open(user, password);
}

bool OfficeTest::show(vc::MainPage& m, const std::string& kind) {
  QTest::qWait(5);  // past the start-up switch to the workbench, which this suite does not install
  m.show_kind(kind);
  QCoreApplication::processEvents();
  return m.pages.count(kind) == 1;
}

// Adds an attachment to a household through the HTTP API as the administrator, without touching
// any page, so no page's download counter moves. It logs in afresh on each call. A reply without a
// token or id makes get() throw instead of handing back a wrong id.
long long OfficeTest::upload(const std::string& name, const std::string& bytes, long long hid) {
  std::string path = write_file(files_dir_ + "/" + name, bytes);
  vc::Api api(fx_.base);
  json login = api.post("/api/login", json{{"username", "admin"}, {"password", kAdminPassword}});
  api.set_token(login["token"].get<std::string>());
  json reply = api.post_multipart("/api/attachments", {{"entity_type", "household"}, {"entity_id", std::to_string(hid)}},
                                  path);
  return reply["id"].get<long long>();
}

void OfficeTest::preview_rule_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<vo::PreviewWay>("way");
  QTest::addColumn<QString>("suffix");
  // The suffix is matched without regard to case but kept as written: "scan.JPG" is an image and
  // stays ".JPG".
  QTest::newRow("upper-case image") << "scan.JPG" << vo::PreviewWay::image << ".JPG";
  QTest::newRow("image") << "照片.webp" << vo::PreviewWay::image << ".webp";
  // A name without a suffix is planned as an image with ".jpg"; the attachment tests cover what
  // happens when the stored content is or is not one.
  QTest::newRow("no suffix") << "photo" << vo::PreviewWay::image << ".jpg";
  QTest::newRow("pdf") << "证明.pdf" << vo::PreviewWay::document << ".pdf";
  QTest::newRow("text") << "说明.txt" << vo::PreviewWay::document << ".txt";
  QTest::newRow("spreadsheet") << "名单.xlsx" << vo::PreviewWay::document << ".xlsx";
  QTest::newRow("shell script") << "run.sh" << vo::PreviewWay::save << ".sh";
  QTest::newRow("program") << "setup.exe" << vo::PreviewWay::save << ".exe";
  // Only the last suffix counts, so the ".jpg" in the middle does not make this an image.
  QTest::newRow("double suffix") << "photo.jpg.exe" << vo::PreviewWay::save << ".exe";
  QTest::newRow("web page") << "page.html" << vo::PreviewWay::save << ".html";
  QTest::newRow("macro workbook") << "book.xlsm" << vo::PreviewWay::save << ".xlsm";
  // Punctuation is dropped from the suffix, giving ".png", yet the way stays save: a suffix that
  // had to be cleaned up does not qualify as an image.
  QTest::newRow("punctuated suffix") << "a.p-n-g" << vo::PreviewWay::save << ".png";
  // The twelve letters after the dot are cut to eight, "jpegjpeg", and the file can only be saved.
  QTest::newRow("suffix over 8") << "a.jpegjpegjpeg" << vo::PreviewWay::save << ".jpegjpeg";
}

void OfficeTest::preview_rule() {
  QFETCH(QString, name);
  QFETCH(vo::PreviewWay, way);
  QFETCH(QString, suffix);
  const vo::PreviewPlan plan = vo::preview_plan(name.toStdString());
  // Compared as int so that a mismatch prints two numbers.
  QCOMPARE(int(plan.way), int(way));
  QCOMPARE(QString::fromStdString(plan.suffix), suffix);
}

void OfficeTest::population_rule_data() {
  QTest::addColumn<QString>("period");
  QTest::addColumn<QString>("year");
  QTest::addColumn<QString>("quarter");
  QTest::addColumn<QString>("group");
  QTest::addColumn<QString>("query");  // "" : refused
  // The expected text is the four parameter values joined by spaces, in the order period, year,
  // quarter, group. The quarter is sent for a yearly report too, hence the 3.
  QTest::newRow("yearly by building") << "年报" << "2025" << "3" << "按楼栋" << "year 2025 3 building";
  QTest::newRow("quarterly by grid") << "季报" << "2024" << "2" << "按网格" << "quarter 2024 2 grid";
  QTest::newRow("empty year is this year") << "季报" << "" << "4" << "按楼栋" << "quarter 2026 4 building";
  // Spaces around the year are trimmed, and the missing quarter becomes 1.
  QTest::newRow("empty quarter is 1") << "季报" << " 2023 " << "" << "按网格" << "quarter 2023 1 grid";
  QTest::newRow("year with letters") << "年报" << "20x5" << "1" << "按楼栋" << "";
  QTest::newRow("negative year") << "年报" << "-1" << "1" << "按楼栋" << "";
  // 99999999999 does not fit a 32-bit int and must be refused, not wrapped into some other year.
  QTest::newRow("huge year") << "年报" << "99999999999" << "1" << "按楼栋" << "";
}

void OfficeTest::population_rule() {
  QFETCH(QString, period);
  QFETCH(QString, year);
  QFETCH(QString, quarter);
  QFETCH(QString, group);
  QFETCH(QString, query);
  // The last argument stands for the current year. Passing 2026 keeps the empty-year row
  // independent of the day the test runs.
  auto r = vo::population_request(period.toStdString(), year.toStdString(), quarter.toStdString(), group.toStdString(),
                                  2026);
  // An empty query column means refusal, so a value must be present exactly when the column is
  // filled. Refused rows end here because there are no parameters to read.
  QCOMPARE(r.has_value(), !query.isEmpty());
  if (!r) return;
  QStringList got;
  for (const auto& [k, v] : r->params) got << QString::fromStdString(v);
  // The joined text holds values only, so the first and last parameter names are checked on their
  // own.
  QCOMPARE(r->params[0].first, std::string("period"));
  QCOMPARE(r->params[3].first, std::string("group_by"));
  QCOMPARE(got.join(' '), query);
}

void OfficeTest::visits_list_and_dialog() {
  auto viewer = open("viewer1", kPassword);
  // The role is checked inside the operation itself: a viewer gets the message and no dialog, even
  // when the call does not come from a button.
  vc::MainPage::ops().add_visit_dialog(*viewer, std::nullopt, std::nullopt);
  QVERIFY(fx_.ui.has("提示", "只读账号无登记权限"));
  QVERIFY(!open_dialog("登记巡查"));

  auto m = open("staff1", kPassword);
  QVERIFY(show(*m, "visits"));
  QVERIFY(QTest::qWaitFor([&] { return office(*m).visit_loads >= 1; }, 10000));
  vc::MainPage::ops().add_visit_dialog(*m, household_, std::nullopt);
  QDialog* d = open_dialog("登记巡查");
  QVERIFY(d);
  auto entry = [&](const char* key) { return d->findChild<QLineEdit*>(key); };
  QCOMPARE(entry("household_id")->text(), QString::number(household_));
  QCOMPARE(entry("visit_date")->text(), QString("2026-06-15"));
  QCOMPARE(entry("staff_name")->text(), QString("staff1"));
  // Left empty on purpose: the saved row further down still reads 巡查, so an empty type falls back
  // to that word. The spaces around the reason are there to show trimming.
  entry("visit_type")->clear();
  entry("reason")->setText("  入户走访  ");
  entry("visit_date")->clear();
  QVERIFY(press(d, "保存"));
  // A refused save leaves the dialog open with its input, which is why the same fields can be
  // corrected and saved again below.
  QVERIFY(fx_.ui.has("失败", "请填写日期"));
  entry("visit_date")->setText("2026-06-14");
  // A follow-up before its visit is refused before sending, named.
  entry("next_follow_date")->setText("2026-06-13");
  QVERIFY(press(d, "保存"));
  QVERIFY(fx_.ui.has("提示", "「下次跟进日期」不能早于「日期」"));
  velso::testing::box_shot(d, fx_.ui.boxes.back(), "visit_follow_up_refused");
  // Neither refused save reached the table. This exact count needs every earlier test to leave
  // visit_records empty.
  QCOMPARE(fx_.count("visit_records"), 0LL);
  entry("next_follow_date")->clear();
  QVERIFY(press(d, "保存"));
  QVERIFY(fx_.ui.has("完成", "已登记"));
  auto rows = fx_.rows("SELECT household_id, resident_id, visit_type, reason, staff_name, next_follow_date FROM visit_records");
  QCOMPARE(int(rows.size()), 1);
  QCOMPARE(rows[0]["household_id"].get<long long>(), household_);
  QVERIFY(rows[0]["resident_id"].is_null());
  QCOMPARE(rows[0]["visit_type"].get<std::string>(), std::string("巡查"));
  QCOMPARE(rows[0]["reason"].get<std::string>(), std::string("入户走访"));
  // The cleared follow-up date is stored as null, not as an empty string.
  QVERIFY(rows[0]["next_follow_date"].is_null());

  // The page reloads with the new visit, keyed by its id.
  QVERIFY(QTest::qWaitFor([&] { return office(*m).visit_loads >= 2; }, 10000));
  QTreeWidget* tree = shells(*m).tree_visits;
  QCOMPARE(tree->topLevelItemCount(), 1);
  QCOMPARE(row_texts(tree->topLevelItem(0)),
           (QStringList{"2026-06-14", "巡查", "王大", "", "入户走访", "", "staff1", ""}));
  // The row carries the record's id in its user data, matching the item the page keeps in
  // _last_items.
  QCOMPARE(tree->topLevelItem(0)->data(0, Qt::UserRole).toLongLong(),
           m->_last_items["visits"][0]["id"].get<long long>());
}

void OfficeTest::building_tree() {
  // Both households below live in this room, which gives the tree one room with two children; room
  // 102 stays without any.
  long long house1 = fx_.insert("houses", {{"building", "1"}, {"unit", "2"}, {"room_no", "101"}});
  fx_.insert("houses", {{"building", "1"}, {"unit", "2"}, {"room_no", "102"}});
  fx_.insert("houses", {{"building", ""}, {"unit", ""}, {"room_no", "9"}});
  // Buildings and units that carry their own word keep it alone.
  fx_.insert("houses", {{"building", "一片区"}, {"unit", "东梯"}, {"room_no", "1"}});
  fx_.insert("houses", {{"building", "甲"}, {"unit", "3单元"}, {"room_no", "2"}});
  long long h1 = fx_.insert("households", {{"household_no", "B001"}, {"head_name", "张一"}, {"house_id", house1}});
  long long h2 = fx_.insert("households", {{"household_no", "B002"}, {"head_name", "李二"}, {"house_id", house1}});
  // Shared with the recorder by value, because the recorder stays in the operations table until
  // cleanup() runs, after this function's locals are gone.
  auto opened = std::make_shared<std::vector<long long>>();
  vc::MainPage::ops().open_dossier.replace(
      [opened](vc::MainPage&, long long hid, std::optional<long long>) { opened->push_back(hid); });

  auto m = open("viewer1", kPassword);
  QVERIFY(show(*m, "buildings"));
  QVERIFY(QTest::qWaitFor([&] { return office(*m).building_loads >= 1; }, 10000));
  QTreeWidget* tree = shells(*m).tree_buildings;
  QTreeWidgetItem* b1 = top_named(tree, "1栋");
  QVERIFY(b1);
  // Buildings start expanded and units collapsed.
  QVERIFY(b1->isExpanded());
  QTreeWidgetItem* unit = child_named(b1, "2单元");
  QVERIFY(unit);
  QVERIFY(!unit->isExpanded());
  QTreeWidgetItem* r101 = child_named(unit, "室 101");
  QTreeWidgetItem* r102 = child_named(unit, "室 102");
  QVERIFY(r101 && r102);
  // A room lists its households in one cell, joined by a full-width semicolon; an empty room reads
  // 空置 and has no children.
  QCOMPARE(r101->text(1), QString("#%1 B001 张一；#%2 B002 李二").arg(h1).arg(h2));
  QCOMPARE(r102->text(1), QString("空置"));
  QCOMPARE(r102->childCount(), 0);
  QCOMPARE(r101->childCount(), 2);
  QCOMPARE(row_texts(r101->child(1)), (QStringList{QString("户 #%1 李二").arg(h2), "B002"}));
  // A house without building or unit stands under the server's labels, not doubled.
  QTreeWidgetItem* loose = top_named(tree, "未分楼栋");
  QVERIFY(loose);
  QVERIFY(child_named(loose, "未分单元"));
  QTreeWidgetItem* area = top_named(tree, "一片区");
  QVERIFY(area && child_named(area, "东梯"));
  QTreeWidgetItem* stem = top_named(tree, "甲栋");
  QVERIFY(stem && child_named(stem, "3单元"));
  QVERIFY(!top_named(tree, "一片区栋"));
  velso::testing::shot(m.get(), "building_tree");

  // Emits the signal directly instead of simulating mouse events. The item is made current first,
  // as a real double click would do, so a handler reading the current item sees the same one.
  auto dbl = [&](QTreeWidgetItem* item) {
    tree->setCurrentItem(item);
    emit tree->itemDoubleClicked(item, 0);
  };
  // An empty room and a building have no household behind them, so neither opens a dossier.
  dbl(r102);
  dbl(b1);
  QVERIFY(opened->empty());
  // Double-clicking a room with several households opens the first, h1; double-clicking a
  // household row opens that one, here h2.
  dbl(r101);
  dbl(r101->child(1));
  QCOMPARE(*opened, (std::vector<long long>{h1, h2}));
}

void OfficeTest::change_history_action_filter() {
  // The log rows refer to the user by id, and the page is expected to show the name staff1 in its
  // place.
  long long staff = fx_.rows("SELECT id FROM users WHERE username='staff1'")[0]["id"].get<long long>();
  // The only row with the action "update", so the filter below must leave exactly this one.
  fx_.insert("change_logs", {{"entity_type", "resident"}, {"entity_id", 7}, {"action", "update"},
                             {"field_name", "phone"}, {"old_value", "甲"}, {"new_value", "乙"},
                             {"detail", "改字段"}, {"user_id", staff}, {"created_at", "2026-06-01 08:00:00"}});
  fx_.insert("change_logs", {{"entity_type", "resident"}, {"entity_id", 8}, {"action", "move_in"},
                             {"detail", "迁入"}, {"user_id", staff}, {"created_at", "2026-06-02 08:00:00"}});
  fx_.insert("change_logs", {{"entity_type", "household"}, {"entity_id", 9}, {"action", "relation_change"},
                             {"field_name", "relation"}, {"user_id", staff}, {"created_at", "2026-06-03 08:00:00"}});
  fx_.insert("change_logs", {{"entity_type", "household"}, {"entity_id", 10}, {"action", "create"},
                             {"field_name", "member"}, {"user_id", staff}, {"created_at", "2026-06-04 08:00:00"}});
  fx_.insert("change_logs", {{"entity_type", "resident"}, {"entity_id", 11}, {"action", "decease"},
                             {"field_name", "life_status"}, {"user_id", staff}, {"created_at", "2026-06-05 08:00:00"}});
  auto m = open("viewer1", kPassword);
  auto& st = shells(*m);
  QVERIFY(show(*m, "change_logs"));
  QVERIFY(QTest::qWaitFor([&] { return office(*m).change_loads >= 1; }, 10000));
  // Counts all five rows inserted above, so a test that writes change_logs must not be placed
  // earlier in the class.
  QCOMPARE(st.tree_change_logs->topLevelItemCount(), 5);  // "全部动作" sends no action
  // The extra wait is spent only when screenshots are being taken; without a shot path the block
  // is skipped.
  if (!velso::testing::shot_path("x").isEmpty()) {
    QTest::qWait(200);  // the columns fit the rows drawn
    velso::testing::shot(m.get(), "change_history_words");
  }
  // Kinds, actions and fields read as words, never as the stored codes.
  const QRegularExpression code("^[a-z_]+$");
  for (int i = 0; i < 5; ++i) {
    const QStringList cells = row_texts(st.tree_change_logs->topLevelItem(i));
    // Columns 1, 3 and 4 hold the kind, the action and the field. An empty cell passes, since the
    // pattern needs at least one letter: the move_in row has no field name.
    for (int c : {1, 3, 4}) QVERIFY2(!code.match(cells[c]).hasMatch(), qPrintable(cells.join('|')));
  }

  // The filter shows words and sends the code.
  QVERIFY(st.act_changes->findText("update") < 0);
  st.act_changes->setCurrentText("修改");
  QVERIFY(press(m->pages["change_logs"], "查询"));
  // The old rows may still be on screen after the click, so the count is read only once the second
  // load has finished.
  QVERIFY(QTest::qWaitFor([&] { return office(*m).change_loads >= 2; }, 10000));
  QCOMPARE(st.tree_change_logs->topLevelItemCount(), 1);
  QStringList cells = row_texts(st.tree_change_logs->topLevelItem(0));
  // Starts at cell 1, leaving the first cell out of the comparison.
  QCOMPARE(cells.mid(1, 4), (QStringList{"居民", "7", "修改", "手机号"}));  // the served label
  QCOMPARE(cells.mid(5), (QStringList{"甲", "乙", "改字段", "staff1"}));
}

void OfficeTest::recycle_restore_and_purge() {
  // A filled deleted_at is what puts a row in the bin; rows without it are live.
  const char* stamp = "2026-06-10 10:00:00";
  long long r1 = fx_.insert("residents", {{"name", "甲一"}, {"household_id", household_}, {"id_card", "430102199001011234"},
                                          {"deleted_at", stamp}});
  long long r2 = fx_.insert("residents", {{"name", "乙二"}, {"household_id", household_}, {"deleted_at", stamp}});
  // This household and its resident r3 are deleted with the same stamp. Only the household is
  // selected for restoring later, and r3 has to come back with it.
  long long h3 = fx_.insert("households", {{"household_no", "D003"}, {"head_name", "丙三"}, {"deleted_at", stamp}});
  long long r3 = fx_.insert("residents", {{"name", "丙三"}, {"household_id", h3}, {"deleted_at", stamp}});
  // 丁四's number was taken while it was in the bin: it stays there, named with the holder.
  long long r4 = fx_.insert("residents", {{"name", "丁四"}, {"id_card", "430102199001015678"}, {"deleted_at", stamp}});
  long long holder = fx_.insert("residents", {{"name", "戊五"}, {"id_card", "430102199001015678"}});

  // The bin's route is for writers: a viewer's load fails with the mapped text.
  auto viewer = open("viewer1", kPassword);
  QVERIFY(show(*viewer, "recycle"));
  QVERIFY(QTest::qWaitFor([&] { return fx_.ui.find("错误") != nullptr; }, 10000));
  QCOMPARE(shells(*viewer).tree_recycle->topLevelItemCount(), 0);

  auto m = open("staff1", kPassword);
  auto& st = shells(*m);
  QVERIFY(show(*m, "recycle"));
  QVERIFY(QTest::qWaitFor([&] { return office(*m).recycle_loads >= 1; }, 10000));
  QCOMPARE(st.tree_recycle->topLevelItemCount(), 5);
  // The page's item list has to match the tree row for row in number.
  QCOMPARE(int(st._recycle_items.size()), 5);
  QTreeWidgetItem* first = nullptr;
  for (int i = 0; i < st.tree_recycle->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = st.tree_recycle->topLevelItem(i);
    // Ids come from separate tables, so a resident and a household may share a number; the kind
    // has to be compared along with the id.
    if (row->text(1) == QString::number(r1) && row->text(0) == "居民") first = row;
  }
  QVERIFY(first);
  QCOMPARE(first->text(2), QString("甲一　430102199001011234"));

  QVERIFY(press(m->pages["recycle"], "恢复选中"));
  QVERIFY(fx_.ui.has("提示", "请先选择要恢复的记录"));
  for (int i = 0; i < st.tree_recycle->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = st.tree_recycle->topLevelItem(i);
    const bool pick = (row->text(0) == "居民" && (row->text(1) == QString::number(r1) || row->text(1) == QString::number(r2) ||
                                                 row->text(1) == QString::number(r4))) ||
                      (row->text(0) == "户籍户" && row->text(1) == QString::number(h3));
    row->setSelected(pick);
  }
  QVERIFY(press(m->pages["recycle"], "恢复选中"));
  // One press restores several kinds and reports each on its own line. The two free residents and
  // the household succeed, while r4 is refused without holding back the others.
  QVERIFY(fx_.ui.has("完成", QString("居民 恢复 2\n居民 #%1 未恢复（身份证号已存在：#%2 戊五）\n户籍户 恢复 1")
                                 .arg(r4)
                                 .arg(holder)));
  QVERIFY(QTest::qWaitFor([&] { return office(*m).recycle_loads >= 2; }, 10000));
  QCOMPARE(st.tree_recycle->topLevelItemCount(), 1);
  // Asks the server as well, so that the single remaining row is not just what the page happens to
  // show.
  json bin = fx_.last_api().get("/api/recycle", {{"entity_type", "all"}});
  QCOMPARE(bin["total"].get<long long>(), 1LL);
  // Removes the refused resident outright, so the purge steps below start from an empty bin.
  fx_.srv->exec("DELETE FROM residents WHERE id=%s", {r4});
  // Three live rows although only r1 and r2 were selected as residents: r3 returned with its
  // household.
  QCOMPARE(fx_.count("residents", "deleted_at IS NULL AND id IN (%s,%s,%s)", {r1, r2, r3}), 3LL);

  // Purge is the administrator's: staff's call does nothing.
  fx_.srv->exec("UPDATE residents SET deleted_at=%s WHERE id=%s", {stamp, r2});
  vc::MainPage::ops().load_recycle(*m);
  QVERIFY(QTest::qWaitFor([&] { return office(*m).recycle_loads >= 3; }, 10000));
  st.tree_recycle->topLevelItem(0)->setSelected(true);
  vc::MainPage::ops().purge_recycle_selected(*m);
  QCOMPARE(fx_.count("residents", "id=%s", {r2}), 1LL);

  auto admin = open("admin", kAdminPassword);
  auto& ast = shells(*admin);
  QVERIFY(show(*admin, "recycle"));
  QVERIFY(QTest::qWaitFor([&] { return office(*admin).recycle_loads >= 1; }, 10000));
  QCOMPARE(ast.tree_recycle->topLevelItemCount(), 1);
  QVERIFY(press(admin->pages["recycle"], "彻底删除"));
  QVERIFY(fx_.ui.has("提示", "请先选择要彻底删除的记录"));
  ast.tree_recycle->topLevelItem(0)->setSelected(true);
  // The selection survives the declined confirmation, so the next press purges the same row
  // without selecting it again.
  QVERIFY(press(admin->pages["recycle"], "彻底删除"));  // answered no
  QVERIFY(fx_.ui.has("危险操作", "彻底删除后不可恢复，确认？"));
  QCOMPARE(fx_.count("residents", "id=%s", {r2}), 1LL);
  fx_.ui.answer = true;
  QVERIFY(press(admin->pages["recycle"], "彻底删除"));
  QVERIFY(fx_.ui.has("完成", "居民 清除 1"));
  QCOMPARE(fx_.count("residents", "id=%s", {r2}), 0LL);
}

void OfficeTest::report_downloads() {
  auto m = open("viewer1", kPassword);
  auto& st = shells(*m);
  QVERIFY(show(*m, "reports"));
  // Cancelled save dialog: nothing is fetched.
  QVERIFY(press(m->pages["reports"], "军人"));
  // The suggested name is recorded even though the dialog is cancelled: init() left file_to_save
  // empty.
  QCOMPARE(fx_.ui.save_suggested, (std::vector<QString>{"special_veterans.xlsx"}));
  QTest::qWait(20);
  QCOMPARE(office(*m).downloads, 0);

  fx_.ui.file_to_save = QString::fromStdString(files_dir_ + "/special.xlsx");
  QVERIFY(press(m->pages["reports"], "全部专项"));
  QVERIFY(wait_downloads(*m, 1));
  QVERIFY(fx_.ui.has("完成", "已导出\n" + fx_.ui.file_to_save));
  // An .xlsx file is a ZIP archive, and those begin with "PK". An error reply saved under the
  // chosen name would fail here.
  QCOMPARE(file_bytes(fx_.ui.file_to_save).substr(0, 2), std::string("PK"));

  // A year in Chinese numerals is not accepted as a number, and the export ends with a message
  // instead of a download.
  st.rep_year->setText("二〇二五");
  QVERIFY(press(m->pages["reports"], "导出人口结构表"));
  QVERIFY(fx_.ui.has("失败", "年份无效"));
  st.rep_year->setText("2025");
  st.rep_period->setCurrentText("季报");
  st.rep_group->setCurrentText("按网格");
  fx_.ui.file_to_save = QString::fromStdString(files_dir_ + "/population.xlsx");
  QVERIFY(press(m->pages["reports"], "导出人口结构表"));
  // The total is 2, not 3: the refused year added nothing to the counter.
  QVERIFY(wait_downloads(*m, 2));
  // The suggestion takes its year from the field, while the file goes to the path chosen in the
  // dialog.
  QCOMPARE(fx_.ui.save_suggested.back(), QString("population_2025.xlsx"));
  QVERIFY(fx_.ui.has("完成", "已导出\n" + fx_.ui.file_to_save));
  QCOMPARE(file_bytes(fx_.ui.file_to_save).substr(0, 2), std::string("PK"));
}

void OfficeTest::attachment_upload_preview_download() {
  // The eight PNG signature bytes plus ten letters make 18, so the terminating null is left out.
  // It is no complete image; the checks compare bytes and never decode it.
  const std::string png("\x89PNG\r\n\x1a\nnot-really", 18);
  auto m = open("staff1", kPassword);
  // Answers the file dialog that the upload operation opens.
  fx_.ui.file_to_open = QString::fromStdString(write_file(files_dir_ + "/scan.JPG", png));
  vc::MainPage::ops().upload_attachment_dialog(*m, "household", household_, std::nullopt);
  QDialog* d = open_dialog("上传附件");
  QVERIFY(d);
  QCOMPARE(d->findChild<QLineEdit*>("category")->text(), QString("其他"));
  d->findChild<QLineEdit*>("category")->setText("户口页");
  QVERIFY(press(d, "上传"));
  QVERIFY(fx_.ui.has("完成", "附件已上传"));
  auto rows = fx_.rows("SELECT id, category, file_name FROM attachments WHERE file_name='scan.JPG'");
  QCOMPARE(int(rows.size()), 1);
  QCOMPARE(rows[0]["category"].get<std::string>(), std::string("户口页"));
  const long long aid = rows[0]["id"].get<long long>();

  // Preview: written into the private folder under the attachment's suffix, then opened.
  vc::MainPage::ops().preview_attachment(*m, aid, "scan.JPG");
  QVERIFY(wait_downloads(*m, 1));
  QCOMPARE(int(fx_.ui.opened.size()), 1);
  const QString local = QUrl(fx_.ui.opened[0]).toLocalFile();
  // The local name is built from the attachment's id, and only the suffix comes from the stored
  // name, with its case kept.
  QCOMPARE(QFileInfo(local).fileName(), QString("velso_preview_%1.JPG").arg(aid));
  QCOMPARE(file_bytes(local), png);
  struct stat info {};
  QCOMPARE(stat(QFileInfo(local).absolutePath().toUtf8().constData(), &info), 0);
  // The folder must be open to its owner alone. The mask drops the file type bits that st_mode
  // also carries.
  QCOMPARE(int(info.st_mode & 0777), 0700);

  // A name without suffix whose stored type is an image opens as ".jpg".
  const std::string stored = "20260615_nosuffix";
  // The file and its row are created by hand so that the name has no suffix while the stored type
  // says image/png. The stored_name column ties the two together.
  write_file(upload_dir_ + "/" + stored, png);
  long long bare = fx_.insert("attachments", {{"entity_type", "household"}, {"entity_id", household_},
                                              {"file_name", "photo"}, {"stored_name", stored},
                                              {"mime_type", "image/png"}, {"file_size", int(png.size())}});
  vc::MainPage::ops().preview_attachment(*m, bare, "photo");
  QVERIFY(wait_downloads(*m, 2));
  QCOMPARE(int(fx_.ui.opened.size()), 2);
  QCOMPARE(QFileInfo(QUrl(fx_.ui.opened[1]).toLocalFile()).fileName(), QString("velso_preview_%1.jpg").arg(bare));

  // A document has no preview route: its download opens under its own suffix.
  long long pdf = upload("证明.pdf", "%PDF-1.4 test", household_);
  vc::MainPage::ops().preview_attachment(*m, pdf, "证明.pdf");
  QVERIFY(wait_downloads(*m, 3));
  QCOMPARE(int(fx_.ui.opened.size()), 3);
  // The prefix tells the two routes apart: velso_preview_ for images, velso_file_ for documents
  // that were downloaded and then opened.
  QCOMPARE(QFileInfo(QUrl(fx_.ui.opened[2]).toLocalFile()).fileName(), QString("velso_file_%1.pdf").arg(pdf));

  // Download into the chosen file.
  fx_.ui.file_to_save = QString::fromStdString(files_dir_ + "/saved.jpg");
  vc::MainPage::ops().download_attachment(*m, aid, "scan.JPG");
  QVERIFY(wait_downloads(*m, 4));
  QCOMPARE(fx_.ui.save_suggested.back(), QString("scan.JPG"));
  QVERIFY(fx_.ui.has("完成", "已保存\n" + fx_.ui.file_to_save));
  QCOMPARE(file_bytes(fx_.ui.file_to_save), png);

  // The viewer gets no upload dialog.
  auto viewer = open("viewer1", kPassword);
  // init() does not clear this record, so it is emptied here; otherwise the upload dialog earlier
  // in this test could count against the viewer.
  fx_.ui.file_dialogs.clear();
  vc::MainPage::ops().upload_attachment_dialog(*viewer, "household", household_, std::nullopt);
  QVERIFY(fx_.ui.file_dialogs.empty());
}

// Asks for a preview of files that may only be saved. Each must land in the chosen file byte for
// byte, and the list of opened files must still be empty at the end.
void OfficeTest::attachments_of_other_types_are_never_opened() {
  auto m = open("staff1", kPassword);
  int done = 0;
  for (const std::string name : {"run.sh", "setup.exe", "photo.jpg.exe"}) {
    const std::string bytes = "#!/bin/sh\necho " + name + "\n";
    long long aid = upload(name, bytes, household_);
    fx_.ui.file_to_save = QString::fromStdString(files_dir_ + "/saved_" + name);
    vc::MainPage::ops().preview_attachment(*m, aid, name);
    // The counter runs on across the loop because the page stays the same, so the target rises
    // from 1 to 3.
    QVERIFY(wait_downloads(*m, ++done));
    QCOMPARE(fx_.ui.save_suggested.back(), QString::fromStdString(name));
    QCOMPARE(file_bytes(fx_.ui.file_to_save), bytes);
  }
  // An attachment without suffix that is no image is saved, not opened either.
  long long plain = upload("notes", "plain words", household_);
  fx_.ui.file_to_save = QString::fromStdString(files_dir_ + "/saved_notes");
  vc::MainPage::ops().preview_attachment(*m, plain, "notes");
  QVERIFY(wait_downloads(*m, done + 2));  // the refused preview, then the download
  QCOMPARE(file_bytes(fx_.ui.file_to_save), std::string("plain words"));
  QVERIFY(fx_.ui.opened.empty());
}

// The moc include after this line is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class has no meta-object code and the program does not link.
VELSO_QTEST_MAIN(OfficeTest)
#include "office_test.moc"
