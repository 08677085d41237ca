// The grid and dispute pages against a real in-process server: a staff
// user's own grids and disputes (mine), the households following the grid
// selection, a grid added and staff assigned from the page, a dispute
// added and edited with its contact fields kept; the cell and body rules
// as tables.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/core/theme.hpp"
#include "client/pages/grids/grid_pages.hpp"
#include "client/pages/grids/grid_rules.hpp"
#include "client/pages/quality/quality_rules.hpp"
#include "client/workbench/workbench_rules.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"

namespace vc = velso::client;
namespace vg = velso::client::grids;
namespace vt = velso::testing;
using velso::json;

namespace {

// Passwords for the sign-ins: kAdmin goes with the account "admin", kPassword with both staff
// accounts made in initTestCase. open() picks between them by user name.
const char* kAdmin = "admin-pass-1";
const char* kPassword = "pass-1234";

// A null item gives an empty list, so a row that was not found fails the comparison instead of
// crashing.
QStringList row_texts(QTreeWidgetItem* item) {
  QStringList out;
  for (int i = 0; item && i < item->columnCount(); ++i) out << item->text(i);
  return out;
}
QStringList column(QTreeWidget* t, int col) {
  QStringList out;
  for (int i = 0; i < t->topLevelItemCount(); ++i) out << t->topLevelItem(i)->text(col);
  return out;
}
// Rows are found by the record id stored under Qt::UserRole in column 0, so the lookup does not
// depend on sort order or visible text. An id with no row gives nullptr.
QTreeWidgetItem* row_of(QTreeWidget* t, long long id) {
  for (int i = 0; i < t->topLevelItemCount(); ++i)
    if (t->topLevelItem(i)->data(0, Qt::UserRole).toLongLong() == id) return t->topLevelItem(i);
  return nullptr;
}
// Dialog fields are found by object name, "entry_" plus the key. A null dialog or a field the
// dialog lacks gives nullptr, and one test uses that to show that contact_phone is not offered.
QLineEdit* entry(QDialog* d, const char* key) {
  return d ? d->findChild<QLineEdit*>(QStringLiteral("entry_") + QString::fromLatin1(key)) : nullptr;
}
// QVERIFY here returns only from save(); the calling test runs on after a null dialog, so callers
// that need the dialog check it themselves.
void save(QDialog* d) {
  QVERIFY(d);
  d->findChild<QPushButton*>("save_btn")->click();
}
QStringList list(const std::vector<std::string>& cells) {
  QStringList out;
  for (const auto& c : cells) out << QString::fromStdString(c);
  return out;
}
// Unpacks "user_id= 12 |is_leader=1" into two entries. The split is at the first '=', and the
// blanks around a value stay, so the trimming seen in the results is the work of the body rules.
// "user_id=" gives a key with an empty value, which is not the same as leaving the key out.
vg::Entries entries_of(const QString& packed) {
  vg::Entries e;
  for (const QString& pair : packed.split('|', Qt::SkipEmptyParts)) {
    int at = pair.indexOf('=');
    e[pair.left(at).toStdString()] = pair.mid(at + 1).toStdString();
  }
  return e;
}

}  // namespace

// The tests share one server and one set of records, and Qt Test runs the slots in the order
// declared. Several tests count rows, so a test that adds records deletes them at its end.
// counters_open_filtered_disputes leaves its extra dispute behind, so it has to stay after the
// tests that expect three disputes.
class GridPagesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  // init and cleanup run around each test and around each row of a data-driven test; initTestCase
  // and cleanupTestCase run once.
  void init();
  void cleanup();
  void cleanupTestCase();

  void row_cells_data();
  void row_cells();
  void dialog_bodies_data();
  void dialog_bodies();
  void dispute_query_by_role();

  void staff_sees_own_grids_first();
  void households_follow_the_selection();
  void grid_added_and_staff_assigned();
  void disputes_mine_and_filters();
  void dispute_added_from_the_page();
  void dispute_edited_keeps_contact_fields();
  void load_failures_show_error();
  void counters_open_filtered_disputes_data();
  void counters_open_filtered_disputes();

 private:
  // The caller owns the page, so two users can be signed in side by side within one test.
  std::unique_ptr<vc::MainPage> open(const std::string& user);
  void show(vc::MainPage& m, const std::string& kind);
  // Both lookups read the stored record through the admin's own client rather than the page under
  // test. An unknown id gives a null json, whose fields then compare as null.
  json api_grid(long long gid);
  json api_dispute(long long did);

  vt::RecordFixture fx_;
  // Copy of the page's operation table taken before the first test; cleanup puts it back, so an
  // operation replaced in one test does not leak into the next.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::Api> admin_api_;
  // staff1_ leads grid_a_ only. staff2_ is a plain member of both grids and has a blank display
  // name.
  long long staff1_ = 0, staff2_ = 0;
  // One household in each of the buildings 1栋, 2栋 and 3栋, in that order.
  long long hh1_ = 0, hh2_ = 0, hh3_ = 0;
  // grid_a_ covers 1栋; grid_b_ covers 2栋 and 3栋.
  long long grid_a_ = 0, grid_b_ = 0;
  // Three disputes that reach staff1 differently: d_admin_grid_ was entered by user 1 but names
  // staff1's grid, d_admin_ has no tie to staff1, and d_staff_ was entered by staff1 and names no
  // grid.
  long long d_admin_grid_ = 0, d_admin_ = 0, d_staff_ = 0;
  // Household ids passed to open_dossier during the current test, in call order.
  std::vector<long long> dossiers_;
};

void GridPagesTest::initTestCase() {
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // Has to happen before the first init(), which replaces open_dossier in the live table.
  saved_ops_ = vc::MainPage::ops();
  admin_api_ = std::make_unique<vc::Api>(fx_.base);
  admin_api_->set_token(
      admin_api_->post("/api/login", json{{"username", "admin"}, {"password", kAdmin}}).value("token", std::string()));

  staff1_ = fx_.srv->add_user("staff1", kPassword, "staff");
  staff2_ = fx_.srv->add_user("staff2", kPassword, "staff");
  fx_.srv->exec("UPDATE users SET display_name=%s WHERE id=%s", {"王网格", staff1_});
  // With the display name blank, the staff column has to fall back to the username, hence "staff2"
  // in the expected rows.
  fx_.srv->exec("UPDATE users SET display_name='' WHERE id=%s", {staff2_});
  long long h1 = fx_.insert("houses", {{"building", "1栋"}, {"unit", "1"}, {"room_no", "101"}, {"address", "幸福路1号"}});
  long long h2 = fx_.insert("houses", {{"building", "2栋"}, {"unit", "2"}, {"room_no", "201"}, {"address", "幸福路2号"}});
  long long h3 = fx_.insert("houses", {{"building", "3栋"}, {"unit", "1"}, {"room_no", "301"}, {"address", "幸福路3号"}});
  hh1_ = fx_.insert("households", {{"house_id", h1}, {"household_no", "H001"}, {"head_name", "张一"}});
  hh2_ = fx_.insert("households", {{"house_id", h2}, {"household_no", "H002"}, {"head_name", "李二"}});
  hh3_ = fx_.insert("households", {{"house_id", h3}, {"household_no", "H003"}, {"head_name", "赵三"}});
  grid_a_ = fx_.insert("grids", {{"name", "一网格"}, {"buildings", "1栋"}});
  // This grid gets no grid_buildings rows, only the comma-separated text, while grid_a_ gets both.
  // Its expected row, "2栋、3栋" with 2 households, therefore checks that the text alone is enough.
  grid_b_ = fx_.insert("grids", {{"name", "二网格"}, {"buildings", "2栋,3栋"}});
  fx_.insert("grid_buildings", {{"grid_id", grid_a_}, {"building", "1栋"}});
  // The plain member goes in before the leader, so the expected "王网格*、staff2" can come only from
  // sorting leaders first, not from insertion order.
  fx_.insert("grid_staff", {{"grid_id", grid_a_}, {"user_id", staff2_}, {"is_leader", 0}});
  fx_.insert("grid_staff", {{"grid_id", grid_a_}, {"user_id", staff1_}, {"is_leader", 1}});
  fx_.insert("grid_staff", {{"grid_id", grid_b_}, {"user_id", staff2_}, {"is_leader", 0}});
  d_admin_grid_ = fx_.insert("disputes", {{"title", "漏水纠纷"}, {"status", "待处理"}, {"category", "矛盾调解"},
                                         {"household_id", hh1_}, {"grid_id", grid_a_}, {"user_id", 1},
                                         {"handler_name", "管理员"}, {"occur_date", "2026-06-01"}});
  // Names no grid and was not entered by staff1, so it is the one record that must be absent from
  // staff1's list and present in the admin's.
  d_admin_ = fx_.insert("disputes", {{"title", "噪音"}, {"status", "已办结"}, {"category", "其他"}, {"user_id", 1}});
  d_staff_ = fx_.insert("disputes", {{"title", "修路诉求"}, {"status", "处理中"}, {"category", "诉求反映"},
                                     {"user_id", staff1_}, {"result", "已上报"}});
}

// Clears what the previous test recorded and swaps the dossier opener for a recorder, so a double
// click can be checked without opening a dossier.
void GridPagesTest::init() {
  fx_.ui.boxes.clear();
  dossiers_.clear();
  // The callback keeps a pointer to the member, not a copy, so ids pushed during the test show up
  // in dossiers_.
  auto* seen = &dossiers_;
  vc::MainPage::ops().open_dossier.replace(
      [seen](vc::MainPage&, long long hid, std::optional<long long>) { seen->push_back(hid); });
}

// Dialogs are closed before the next test because open_dialog() looks them up by title, and a
// leftover one could be taken for a new one.
void GridPagesTest::cleanup() {
  vt::close_dialogs();
  vc::MainPage::ops() = saved_ops_;
}

void GridPagesTest::cleanupTestCase() {
  QTest::qWait(200);  // let the last workers land
  fx_.srv.reset();
}

std::unique_ptr<vc::MainPage> GridPagesTest::open(const std::string& user) {
  return user == "admin" ? fx_.open("admin", kAdmin) : fx_.open(user, kPassword);
}

// Switches the page but does not wait for its data. Callers wait on the load counters in
// GridPagesState before they look at rows.
void GridPagesTest::show(vc::MainPage& m, const std::string& kind) {
  QTest::qWait(5);  // past the start-up switch to the workbench
  m.show_kind(kind);
  QCoreApplication::processEvents();
}

json GridPagesTest::api_grid(long long gid) {
  json reply = admin_api_->get("/api/grids");
  for (const auto& g : reply["items"])
    if (g["id"] == gid) return g;
  return nullptr;
}

// Reads a single page of up to 200 records and does not follow further pages, so the record has to
// be among those.
json GridPagesTest::api_dispute(long long did) {
  json reply = admin_api_->get("/api/disputes", {{"page_size", "200"}});
  for (const auto& d : reply["items"])
    if (d["id"] == did) return d;
  return nullptr;
}

// Each row holds a server item as JSON, the table whose rule formats it, and the cells expected
// from left to right.
void GridPagesTest::row_cells_data() {
  QTest::addColumn<QString>("item");
  QTest::addColumn<QString>("table");
  QTest::addColumn<QStringList>("cells");
  // The rate is cut to one decimal (33.33 gives "33.3"), a leader gets a '*', and the blank
  // display_name falls back to "li".
  QTest::newRow("grid with stats and staff")
      << R"({"name":"一网格","buildings":"1栋、2栋","stats":{"households":12,"visit_rate":33.33,"visits_month":4,
             "disputes_open":2},"staff":[{"display_name":"王网格","username":"w","is_leader":true},
             {"display_name":"","username":"li","is_leader":false}]})"
      << "grid" << QStringList{"一网格", "1栋、2栋", "12", "33.3", "4", "2", "王网格*、li"};
  // Missing stats show as zeros, the rate as "0.0", and a missing staff list as an empty cell.
  QTest::newRow("grid without stats or staff")
      << R"({"name":"空","buildings":""})" << "grid" << QStringList{"空", "", "0", "0.0", "0", "0", ""};
  // is_leader counts as set when it is the number 1 as well as true, and as unset when the key is
  // absent. A missing display_name is treated like a blank one.
  QTest::newRow("leader given as 1, no names")
      << R"({"name":"x","stats":{"visit_rate":100},"staff":[{"username":"u","is_leader":1},{"username":"v"}]})"
      << "grid" << QStringList{"x", "", "0", "100.0", "0", "0", "u*、v"};
  QTest::newRow("household")
      << R"({"id":7,"household_no":"H7","head_name":"张","building":"1栋","unit":"2","room_no":"101",
             "house_address":"路1号"})"
      << "household" << QStringList{"7", "H7", "张", "1栋", "2", "101", "路1号"};
  // Null fields become empty cells, and so does the last cell, whose key is not in the item at
  // all.
  QTest::newRow("dispute with nulls")
      << R"({"id":3,"occur_date":null,"category":"其他","status":"待处理","title":"t","head_name":null,
             "grid_name":null,"handler_name":"h"})"
      << "dispute" << QStringList{"3", "", "其他", "待处理", "t", "", "", "h", ""};
}

void GridPagesTest::row_cells() {
  QFETCH(QString, item);
  QFETCH(QString, table);
  QFETCH(QStringList, cells);
  json j = json::parse(item.toStdString());
  // Any table name other than "grid" or "household" is formatted as a dispute, so a typo in a data
  // row would pick that rule.
  auto got = table == "grid" ? vg::grid_row_cells(j) : table == "household" ? vg::grid_household_cells(j)
                                                                              : vg::dispute_row_cells(j);
  QCOMPARE(list(got), cells);
}

// Each row has either an error or a body. Where an error is expected the test stops after
// comparing it, so the body column stays empty.
void GridPagesTest::dialog_bodies_data() {
  QTest::addColumn<QString>("form");
  QTest::addColumn<QString>("entries");  // key=value|…
  QTest::addColumn<QString>("record");   // the edited dispute
  QTest::addColumn<QString>("error");
  QTest::addColumn<QString>("body");
  QTest::newRow("grid: blank name") << "grid" << "name=  |code=A" << "" << "请填写网格名称" << "";
  // Only the outer blanks are trimmed. The buildings text keeps its mixed commas and its empty
  // piece, because splitting is left to the server; grid_added_and_staff_assigned checks the split
  // list.
  QTest::newRow("grid: trimmed, buildings as typed")
      << "grid" << "name= 三网格 |code= G3 |buildings= 5栋，6栋,,7栋 |remark=" << "" << ""
      << R"({"name":"三网格","code":"G3","buildings":"5栋，6栋,,7栋","remark":""})";
  QTest::newRow("staff: 1 is a leader") << "staff" << "user_id= 12 |is_leader=1" << "" << ""
                                        << R"({"user_id":12,"is_leader":true})";
  // Only the exact text "1" makes a leader. "11" catches a test on the first character, and "2" a
  // test for any non-zero number.
  for (const char* other : {"0", "2", "", "是", "11"})
    QTest::newRow(qPrintable(QString("staff: '%1' is not").arg(other)))
        << "staff" << QString("user_id=5|is_leader=%1").arg(other) << "" << ""
        << R"({"user_id":5,"is_leader":false})";
  QTest::newRow("staff: user id not a number") << "staff" << "user_id=abc|is_leader=1" << "" << "用户ID须为整数" << "";
  QTest::newRow("staff: user id blank") << "staff" << "user_id=|is_leader=0" << "" << "用户ID须为整数" << "";
  QTest::newRow("new dispute: blank title") << "new" << "title= |category=其他" << "" << "请填写标题" << "";
  // A blank category and status take the defaults 矛盾调解 and 待处理. Blank ids and a blank date are
  // sent as null, while text fields are sent as empty strings, even those missing from the
  // entries.
  QTest::newRow("new dispute: defaults and nulls")
      << "new" << "title= 漏水 |category= |status= |household_id=|resident_id= |grid_id=|occur_date=|content= c "
      << "" << ""
      << R"({"title":"漏水","category":"矛盾调解","status":"待处理","household_id":null,"resident_id":null,
             "grid_id":null,"occur_date":null,"content":"c","result":"","handler_name":"","remark":""})";
  // Ids are trimmed and sent as numbers: " 3 " becomes 3, not "3".
  QTest::newRow("new dispute: ids and date")
      << "new" << "title=t|category=诉求反映|status=处理中|household_id= 3 |resident_id=4|grid_id=5|occur_date=2026-06-15"
      << "" << ""
      << R"({"title":"t","category":"诉求反映","status":"处理中","household_id":3,"resident_id":4,"grid_id":5,
             "occur_date":"2026-06-15","content":"","result":"","handler_name":"","remark":""})";
  // A word other than the page's three would fall out of every counter.
  QTest::newRow("new dispute: status outside the page's words")
      << "new" << "title=t|status= 调解中 " << "" << "状态请填「待处理」「处理中」或「已办结」：「调解中」不会计入未办结或已办结的统计"
      << "";
  // A number followed by other characters is refused as a whole; "3a" is not read as 3.
  QTest::newRow("new dispute: household id not a number")
      << "new" << "title=t|household_id=3a" << "" << "户籍户ID须为整数" << "";
  // A minus sign is refused with the same message as a non-number.
  QTest::newRow("new dispute: grid id negative") << "new" << "title=t|grid_id=-1" << "" << "网格ID须为整数" << "";
  // The phone here is masked. None of the expected edit bodies has contact_phone, so the masked
  // text cannot overwrite the stored number.
  const QString rec = R"({"id":9,"title":"t","status":"处理中","household_id":3,"resident_id":null,"grid_id":5,
                          "occur_date":"2026-05-01","close_date":null,"contact_phone":"138****1111"})";
  // Closing with a blank date takes the day passed in, 2026-06-15. The ids and occur_date are not
  // among the entries, so they are copied from the record.
  QTest::newRow("edit: closed without date gets today")
      << "edit" << "title=t|status=已办结|close_date=" << rec << ""
      << R"({"household_id":3,"resident_id":null,"grid_id":5,"occur_date":"2026-05-01","title":"t","category":"",
             "content":"","result":"","handler_name":"","remark":"","status":"已办结","close_date":"2026-06-15"})";
  // A blank status falls back to the record's 处理中. The typed close date is sent although the
  // dispute is not closed.
  QTest::newRow("edit: blank status keeps the record's, reopened keeps its date")
      << "edit" << "title= t2 |status= |close_date=2026-06-01" << rec << ""
      << R"({"household_id":3,"resident_id":null,"grid_id":5,"occur_date":"2026-05-01","title":"t2","category":"",
             "content":"","result":"","handler_name":"","remark":"","status":"处理中","close_date":"2026-06-01"})";
  // A blank close date is filled in only for a closed dispute. Here the status is 处理中, so null is
  // sent although the record holds 2026-06-01. Ids the record lacks are sent as null too.
  QTest::newRow("edit: cleared date is null")
      << "edit" << "title=t|status=处理中|close_date= " << R"({"id":9,"status":"已办结","close_date":"2026-06-01"})"
      << ""
      << R"({"household_id":null,"resident_id":null,"grid_id":null,"occur_date":null,"title":"t","category":"",
             "content":"","result":"","handler_name":"","remark":"","status":"处理中","close_date":null})";
}

void GridPagesTest::dialog_bodies() {
  QFETCH(QString, form);
  QFETCH(QString, entries);
  QFETCH(QString, record);
  QFETCH(QString, error);
  QFETCH(QString, body);
  vg::Entries e = entries_of(entries);
  // The edit rule returns only a body and no error, so its rows leave r.error empty. It gets a
  // fixed date as today, which keeps the expected close_date independent of the clock.
  velso::client::forms::BodyResult r;
  if (form == "grid") r = vg::grid_body(e);
  else if (form == "staff") r = vg::grid_staff_body(e);
  else if (form == "new") r = vg::dispute_new_body(e);
  else r.body = vg::dispute_edit_body(e, json::parse(record.toStdString()), "2026-06-15");
  QCOMPARE(QString::fromStdString(r.error), error);
  if (!error.isEmpty()) return;
  // Compared with sorted keys.
  QCOMPARE(QString::fromStdString(nlohmann::json::parse(r.body.dump()).dump()),
           QString::fromStdString(nlohmann::json::parse(body.toStdString()).dump()));
}

void GridPagesTest::dispute_query_by_role() {
  using P = velso::client::Params;
  // The two "all" choices add no parameter and the search text is trimmed. The last argument is
  // true for a user who sees everything; false adds mine=true, as the next check shows.
  QCOMPARE(vg::dispute_query(" 漏水 ", "全部状态", "全部类别", true),
           (P{{"q", "漏水"}, {"page", "1"}, {"page_size", "100"}}));
  QCOMPARE(vg::dispute_query("", "处理中", "其他", false),
           (P{{"q", ""}, {"page", "1"}, {"page_size", "100"}, {"status", "处理中"}, {"category", "其他"}, {"mine", "true"}}));
  // The open disputes: one query per open status, merged newest first.
  const auto open = vg::dispute_queries("", "未办结", "全部类别", true);
  // 未办结 is not a stored status but stands for two of them, so it needs two requests.
  QCOMPARE(open.size(), size_t(2));
  QCOMPARE(open[1], (P{{"q", ""}, {"page", "1"}, {"page_size", "100"}, {"status", "处理中"}}));
  // Totals add up (2 + 1 = 3) and the items are ordered by id from high to low across both
  // replies: 3, 9 and 5 become 9, 5, 3.
  json merged = vg::merge_dispute_replies({json{{"total", 2}, {"items", {{{"id", 3}}, {{"id", 9}}}}},
                                           json{{"total", 1}, {"items", {{{"id", 5}}}}}});
  QCOMPARE(merged, (json{{"total", 3}, {"items", {{{"id", 9}}, {{"id", 5}}, {{"id", 3}}}}}));
}

// staff2 belongs to both grids and staff1 to one, so the same ticked filter has to give two rows
// for the first and one for the second.
void GridPagesTest::staff_sees_own_grids_first() {
  auto m = open("staff2");
  auto& st = m->state<vg::GridPagesState>();
  show(*m, "grids");
  auto* grids = m->findChild<QTreeWidget*>("tree_grids");
  auto* mine = m->findChild<QCheckBox*>("grid_mine");
  QVERIFY(grids && mine && mine->isChecked());
  // Waiting on the load counter, not on the rows, tells a finished load with too few rows from one
  // still under way.
  QTRY_COMPARE_WITH_TIMEOUT(st.grid_loads, 1, 10000);
  QCOMPARE(column(grids, 0), (QStringList{"一网格", "二网格"}));

  auto m1 = open("staff1");
  auto& st1 = m1->state<vg::GridPagesState>();
  show(*m1, "grids");
  auto* grids1 = m1->findChild<QTreeWidget*>("tree_grids");
  QTRY_COMPARE_WITH_TIMEOUT(st1.grid_loads, 1, 10000);
  QCOMPARE(grids1->topLevelItemCount(), 1);
  QCOMPARE(grids1->topLevelItem(0)->data(0, Qt::UserRole).toLongLong(), grid_a_);
  // Leaders first; the open dispute of a household in 1栋 counts.
  QCOMPARE(row_texts(grids1->topLevelItem(0)), (QStringList{"一网格", "1栋", "1", "0.0", "0", "1", "王网格*、staff2"}));
  // The loaded items are also kept by page kind in _last_items; the dispute edit dialog looks its
  // record up there.
  QCOMPARE(int(m1->_last_items["grids"].size()), 1);

  // Unticking the box has to reload by itself; the test makes no load call of its own here.
  m1->findChild<QCheckBox*>("grid_mine")->setChecked(false);
  QTRY_COMPARE_WITH_TIMEOUT(st1.grid_loads, 2, 10000);
  QCOMPARE(column(grids1, 0), (QStringList{"一网格", "二网格"}));
  QCOMPARE(row_texts(grids1->topLevelItem(1)), (QStringList{"二网格", "2栋、3栋", "2", "0.0", "0", "0", "staff2"}));
}

void GridPagesTest::households_follow_the_selection() {
  auto m = open("admin");
  auto& st = m->state<vg::GridPagesState>();
  show(*m, "grids");
  // The box starts unticked for the admin and ticked for staff, as staff_sees_own_grids_first
  // checks.
  QVERIFY(!m->findChild<QCheckBox*>("grid_mine")->isChecked());
  auto* grids = m->findChild<QTreeWidget*>("tree_grids");
  auto* hh = m->findChild<QTreeWidget*>("tree_grid_hh");
  QTRY_COMPARE_WITH_TIMEOUT(st.grid_loads, 1, 10000);

  // Choosing a row is enough to load its households; household_loads counts each load that
  // arrives.
  grids->setCurrentItem(row_of(grids, grid_a_));
  QTRY_COMPARE_WITH_TIMEOUT(st.household_loads, 1, 10000);
  QCOMPARE(hh->topLevelItemCount(), 1);
  QCOMPARE(row_texts(hh->topLevelItem(0)),
           (QStringList{QString::number(hh1_), "H001", "张一", "1栋", "1", "101", "幸福路1号"}));

  grids->setCurrentItem(row_of(grids, grid_b_));
  QTRY_COMPARE_WITH_TIMEOUT(st.household_loads, 2, 10000);
  QCOMPARE(column(hh, 2), (QStringList{"李二", "赵三"}));
  // The second row is used so that an opener which took the first household would be caught.
  QTreeWidgetItem* second = row_of(hh, hh3_);
  QVERIFY(second);
  hh->setCurrentItem(second);
  // The signal is emitted directly, so the check needs no mouse position or visible window.
  emit hh->itemDoubleClicked(second, 0);
  QCOMPARE(dossiers_, std::vector<long long>{hh3_});

  // A reload empties the households until a grid is chosen again.
  vc::MainPage::ops().load_grids(*m);
  QTRY_COMPARE_WITH_TIMEOUT(st.grid_loads, 2, 10000);
  QCOMPARE(hh->topLevelItemCount(), 0);
  // Gives a late household reply time to arrive; the second check then shows that nothing has
  // refilled the table.
  QTest::qWait(50);
  QCOMPARE(hh->topLevelItemCount(), 0);
}

void GridPagesTest::grid_added_and_staff_assigned() {
  auto m = open("admin");
  auto& st = m->state<vg::GridPagesState>();
  show(*m, "grids");
  auto* grids = m->findChild<QTreeWidget*>("tree_grids");
  QTRY_COMPARE_WITH_TIMEOUT(st.grid_loads, 1, 10000);

  // The call returns with the dialog still open, so the test can fill in its fields and press save
  // itself.
  vc::MainPage::ops().add_grid_dialog(*m);
  QDialog* d = vt::open_dialog("新建网格");
  QVERIFY(d);
  save(d);
  QVERIFY(fx_.ui.has("失败", "请填写网格名称"));
  // A refused save leaves the dialog open, so d stays valid and the same dialog is filled in and
  // saved again.
  QVERIFY(vt::open_dialog("新建网格"));
  entry(d, "name")->setText(" 三网格 ");
  entry(d, "code")->setText("G3");
  // Mixes a full-width comma, ASCII commas and a blank piece; the server must return three
  // buildings with the blank one dropped.
  entry(d, "buildings")->setText("5栋，6栋, ,7栋");
  save(d);
  QTRY_VERIFY(!vt::open_dialog("新建网格"));
  QTRY_COMPARE_WITH_TIMEOUT(st.grid_loads, 2, 10000);
  QCOMPARE(grids->topLevelItemCount(), 3);
  // The new grid is listed after the two from the setup. Its id is read from the row, since the
  // page reports it nowhere else in this test.
  const long long gid = grids->topLevelItem(2)->data(0, Qt::UserRole).toLongLong();
  json g = api_grid(gid);
  QCOMPARE(g["name"], json("三网格"));
  QCOMPARE(g["code"], json("G3"));
  QCOMPARE(g["building_list"], json::parse(R"(["5栋","6栋","7栋"])"));
  QCOMPARE(grids->topLevelItem(2)->text(1), QString("5栋、6栋、7栋"));

  // Staff needs a selected grid, a whole user id, and "1" for a leader.
  grids->clearSelection();
  // With no grid selected the request stops at a hint and no dialog opens.
  vc::MainPage::ops().add_grid_staff_dialog(*m);
  QVERIFY(fx_.ui.has("提示", "请先选择网格"));
  QVERIFY(!vt::open_dialog("分配网格员"));
  grids->setCurrentItem(grids->topLevelItem(2));
  vc::MainPage::ops().add_grid_staff_dialog(*m);
  d = vt::open_dialog("分配网格员");
  QVERIFY(d);
  QCOMPARE(entry(d, "is_leader")->text(), QString("0"));
  entry(d, "user_id")->setText("abc");
  save(d);
  QCOMPARE(fx_.ui.boxes.back().title, QString("失败"));
  QVERIFY(vt::open_dialog("分配网格员"));
  // A corrected id in the same dialog must go through after the refusal.
  entry(d, "user_id")->setText(QString::number(staff2_));
  entry(d, "is_leader")->setText("1");
  save(d);
  QTRY_VERIFY(!vt::open_dialog("分配网格员"));
  QTRY_COMPARE_WITH_TIMEOUT(st.grid_loads, 3, 10000);
  QCOMPARE(row_of(grids, gid)->text(6), QString("staff2*"));

  // Selected again because the reload after the last save dropped the selection; without it the
  // dialog would not open.
  grids->setCurrentItem(row_of(grids, gid));
  vc::MainPage::ops().add_grid_staff_dialog(*m);
  d = vt::open_dialog("分配网格员");
  entry(d, "user_id")->setText(QString::number(staff1_));
  // "2" is accepted but does not make a leader: the name shows no '*', and leader_user_id below is
  // still staff2.
  entry(d, "is_leader")->setText("2");
  save(d);
  QTRY_COMPARE_WITH_TIMEOUT(st.grid_loads, 4, 10000);
  QCOMPARE(row_of(grids, gid)->text(6), QString("staff2*、王网格"));
  g = api_grid(gid);
  QCOMPARE(g["leader_user_id"], json(staff2_));
  QCOMPARE(g["staff"].size(), size_t(2));
  QCOMPARE(g["staff"][1]["user_id"], json(staff1_));
  QCOMPARE(g["staff"][1]["is_leader"], json(false));

  // An unknown user is the server's refusal, shown over the dialog.
  grids->setCurrentItem(row_of(grids, gid));
  vc::MainPage::ops().add_grid_staff_dialog(*m);
  d = vt::open_dialog("分配网格员");
  entry(d, "user_id")->setText("99999");
  save(d);
  // No waiting here, so the server's answer has to be handled before save() returns.
  QVERIFY(fx_.ui.has("失败", "用户不存在"));
  QVERIFY(vt::open_dialog("分配网格员"));
  // Removes the rows that name the grid and then the grid itself, so the later tests find the two
  // setup grids again.
  fx_.srv->exec("DELETE FROM grid_buildings WHERE grid_id=%s", {gid});
  fx_.srv->exec("DELETE FROM grid_staff WHERE grid_id=%s", {gid});
  fx_.srv->exec("DELETE FROM grids WHERE id=%s", {gid});
}

void GridPagesTest::disputes_mine_and_filters() {
  auto m = open("staff1");
  auto& st = m->state<vg::GridPagesState>();
  show(*m, "disputes");
  auto* tree = m->findChild<QTreeWidget*>("tree_disputes");
  // Staff get the mine filter without choosing it, so d_admin_ must be missing from the first
  // load.
  QTRY_COMPARE_WITH_TIMEOUT(st.dispute_loads, 1, 10000);
  // Their own record and the one naming their grid, newest first.
  QCOMPARE(column(tree, 0), (QStringList{QString::number(d_staff_), QString::number(d_admin_grid_)}));
  QCOMPARE(row_texts(row_of(tree, d_admin_grid_)),
           (QStringList{QString::number(d_admin_grid_), "2026-06-01", "矛盾调解", "待处理", "漏水纠纷", "张一", "一网格",
                        "管理员", ""}));
  QCOMPARE(int(m->_last_items["disputes"].size()), 2);

  auto a = open("admin");
  auto& sa = a->state<vg::GridPagesState>();
  show(*a, "disputes");
  auto* all = a->findChild<QTreeWidget*>("tree_disputes");
  QTRY_COMPARE_WITH_TIMEOUT(sa.dispute_loads, 1, 10000);
  QCOMPARE(all->topLevelItemCount(), 3);
  // The filter is set first and then read by one explicit load, which is why the counter is
  // expected to rise by exactly one.
  a->findChild<QComboBox*>("status_disputes")->setCurrentText("已办结");
  vc::MainPage::ops().load_disputes(*a);
  QTRY_COMPARE_WITH_TIMEOUT(sa.dispute_loads, 2, 10000);
  QCOMPARE(column(all, 4), QStringList{"噪音"});
  // All three filters are set before the one load, so it has to combine them. The search text is
  // trimmed and matches part of the title.
  a->findChild<QComboBox*>("status_disputes")->setCurrentText("全部状态");
  a->findChild<QComboBox*>("cat_disputes")->setCurrentText("诉求反映");
  a->findChild<QLineEdit*>("q_disputes")->setText(" 修路 ");
  vc::MainPage::ops().load_disputes(*a);
  QTRY_COMPARE_WITH_TIMEOUT(sa.dispute_loads, 3, 10000);
  QCOMPARE(column(all, 4), QStringList{"修路诉求"});
}

void GridPagesTest::dispute_added_from_the_page() {
  auto m = open("staff1");
  auto& st = m->state<vg::GridPagesState>();
  show(*m, "disputes");
  QTRY_COMPARE_WITH_TIMEOUT(st.dispute_loads, 1, 10000);
  vc::MainPage::ops().add_dispute_dialog(*m);
  QDialog* d = vt::open_dialog("登记调解/诉求");
  QVERIFY(d);
  // The presets come from the signed-in user and the day: the handler is staff1's display name,
  // and the date holds only while the page takes 2026-06-15 as today.
  const std::vector<std::pair<const char*, QString>> presets = {
      {"category", "矛盾调解"}, {"status", "待处理"}, {"occur_date", "2026-06-15"}, {"handler_name", "王网格"},
      {"title", ""},          {"household_id", ""}};
  for (const auto& [key, text] : presets) QCOMPARE(entry(d, key)->text(), text);
  save(d);
  QVERIFY(fx_.ui.has("失败", "请填写标题"));
  entry(d, "title")->setText(" 邻里纠纷 ");
  entry(d, "household_id")->setText("x1");
  save(d);
  QVERIFY(fx_.ui.has("失败", "户籍户ID须为整数"));
  entry(d, "household_id")->setText(QString::number(hh2_));
  entry(d, "grid_id")->setText(QString::number(grid_b_));
  // Clears the preset on purpose; the stored record must still get 矛盾调解 from the body rule.
  entry(d, "category")->setText("");
  entry(d, "content")->setText("吵架");
  save(d);
  QTRY_VERIFY(!vt::open_dialog("登记调解/诉求"));
  QTRY_COMPARE_WITH_TIMEOUT(st.dispute_loads, 2, 10000);
  QVERIFY(fx_.ui.has("完成", "已保存调解/诉求「邻里纠纷」，状态：待处理"));
  vt::box_shot(m.get(), fx_.ui.boxes.back(), "dispute_saved");
  auto* tree = m->findChild<QTreeWidget*>("tree_disputes");
  // The list is newest first, so the record just added is the top row.
  const long long did = tree->topLevelItem(0)->data(0, Qt::UserRole).toLongLong();
  QCOMPARE(tree->topLevelItem(0)->text(4), QString("邻里纠纷"));
  json rec = api_dispute(did);
  // The new-dispute body carries no user_id, so the owner is set from the signed-in account.
  QCOMPARE(rec["user_id"], json(staff1_));
  QCOMPARE(rec["household_id"], json(hh2_));
  QCOMPARE(rec["grid_id"], json(grid_b_));
  QCOMPARE(rec["resident_id"], json(nullptr));
  QCOMPARE(rec["category"], json("矛盾调解"));
  QCOMPARE(rec["occur_date"], json("2026-06-15"));
  QCOMPARE(rec["handler_name"], json("王网格"));
  QCOMPARE(rec["content"], json("吵架"));
  // load_failures_show_error and the counter tests count on the three setup disputes, so this one
  // has to go.
  fx_.srv->exec("DELETE FROM disputes WHERE id=%s", {did});
}

void GridPagesTest::dispute_edited_keeps_contact_fields() {
  // Inserted directly because the dialog has no contact fields; the stored phone is the full
  // number, which the edits below must not change.
  const long long did = fx_.insert(
      "disputes", {{"title", "占道"}, {"status", "待处理"}, {"category", "矛盾调解"}, {"household_id", hh2_},
                   {"grid_id", grid_b_}, {"user_id", staff1_}, {"contact_name", "赵六"},
                   {"contact_phone", "13800001111"}, {"occur_date", "2026-05-01"}, {"handler_name", "王网格"}});
  auto m = open("staff1");
  auto& st = m->state<vg::GridPagesState>();
  show(*m, "disputes");
  auto* tree = m->findChild<QTreeWidget*>("tree_disputes");
  QTRY_COMPARE_WITH_TIMEOUT(st.dispute_loads, 1, 10000);

  tree->clearSelection();
  vc::MainPage::ops().edit_dispute_dialog(*m);
  QVERIFY(fx_.ui.has("提示", "请先选择一条记录"));
  tree->setCurrentItem(row_of(tree, did));
  // The dialog takes its record from _last_items, not from the tree. Emptying that list while the
  // row stays selected produces the "not found" hint, and the saved copy is put back afterwards.
  json cached = m->_last_items["disputes"];
  m->_last_items["disputes"] = json::array();
  vc::MainPage::ops().edit_dispute_dialog(*m);
  QVERIFY(fx_.ui.has("提示", "未找到记录，请刷新后再试"));
  QVERIFY(!vt::open_dialog("更新调解/诉求"));
  m->_last_items["disputes"] = cached;

  // Closed without a date: today; everything not shown stays.
  vc::MainPage::ops().edit_dispute_dialog(*m);
  QDialog* d = vt::open_dialog("更新调解/诉求");
  QVERIFY(d);
  QCOMPARE(entry(d, "title")->text(), QString("占道"));
  QCOMPARE(entry(d, "handler_name")->text(), QString("王网格"));
  QCOMPARE(entry(d, "close_date")->text(), QString());
  QVERIFY(!entry(d, "contact_phone"));
  entry(d, "status")->setText("调解中");
  save(d);
  QVERIFY(fx_.ui.has("失败", "状态请填「待处理」「处理中」或「已办结」：「调解中」不会计入未办结或已办结的统计"));
  // Read back from the server, which shows that the refused save changed nothing there.
  QCOMPARE(api_dispute(did)["status"], json("待处理"));
  vt::box_shot(d, fx_.ui.boxes.back(), "dispute_status_refused");
  entry(d, "status")->setText("已办结");
  entry(d, "result")->setText(" 已调解 ");
  // Closed before it happened: refused naming both dates, nothing sent.
  entry(d, "close_date")->setText("2026-04-30");
  // 2026-04-30 is one day before the record's occur_date, a date the dialog does not have to be
  // given again.
  save(d);
  QVERIFY2(fx_.ui.has("提示", "「办结日期」不能早于「发生日期」"), qPrintable(fx_.ui.last_text()));
  QCOMPARE(api_dispute(did)["status"], json("待处理"));
  // Blank together with 已办结 means today, so the stored date below is 2026-06-15.
  entry(d, "close_date")->setText("");
  save(d);
  QTRY_VERIFY(!vt::open_dialog("更新调解/诉求"));
  QTRY_COMPARE_WITH_TIMEOUT(st.dispute_loads, 2, 10000);
  QVERIFY(fx_.ui.has("完成", "已保存调解/诉求「占道」，状态：已办结"));
  json rec = api_dispute(did);
  QCOMPARE(rec["status"], json("已办结"));
  QCOMPARE(rec["close_date"], json("2026-06-15"));
  QCOMPARE(rec["result"], json("已调解"));
  // Fields the edit must leave alone. Passing the key as the message names the field that failed.
  for (const auto& [key, value] : std::vector<std::pair<const char*, json>>{{"contact_name", "赵六"},
                                                                             {"contact_phone", "13800001111"},
                                                                             {"occur_date", "2026-05-01"},
                                                                             {"household_id", hh2_},
                                                                             {"grid_id", grid_b_},
                                                                             {"resident_id", nullptr},
                                                                             {"user_id", staff1_}})
    QVERIFY2(rec[key] == value, key);
  QCOMPARE(row_of(tree, did)->text(3), QString("已办结"));

  // Reopened: the stored close date stays unless the field is cleared.
  tree->setCurrentItem(row_of(tree, did));
  vc::MainPage::ops().edit_dispute_dialog(*m);
  d = vt::open_dialog("更新调解/诉求");
  QCOMPARE(entry(d, "close_date")->text(), QString("2026-06-15"));
  // The close date is still in its field, so it is sent along with the new status and stays
  // stored.
  entry(d, "status")->setText("处理中");
  save(d);
  QTRY_COMPARE_WITH_TIMEOUT(st.dispute_loads, 3, 10000);
  QCOMPARE(api_dispute(did)["close_date"], json("2026-06-15"));

  tree->setCurrentItem(row_of(tree, did));
  vc::MainPage::ops().edit_dispute_dialog(*m);
  d = vt::open_dialog("更新调解/诉求");
  // This works only because the dispute was reopened first: with 已办结 a blank date would be filled
  // with today again. The blank status keeps 处理中.
  entry(d, "close_date")->setText("");
  entry(d, "status")->setText("");
  save(d);
  QTRY_COMPARE_WITH_TIMEOUT(st.dispute_loads, 4, 10000);
  rec = api_dispute(did);
  QCOMPARE(rec["close_date"], json(nullptr));
  QCOMPARE(rec["status"], json("处理中"));
  QCOMPARE(rec["contact_phone"], json("13800001111"));
  fx_.srv->exec("DELETE FROM disputes WHERE id=%s", {did});
}

void GridPagesTest::load_failures_show_error() {
  auto m = open("admin");
  show(*m, "grids");
  show(*m, "disputes");
  auto& st = m->state<vg::GridPagesState>();
  // Both first loads must be in before the address changes; otherwise one of them could fail as
  // well and add a third box.
  QTRY_VERIFY(st.grid_loads >= 1 && st.dispute_loads >= 1);
  // Every route answers 404 (a refused login would end the session instead).
  m->http().set_base(m->http().base() + "/gone");
  // Drops earlier messages so that the count below covers only the two failed loads, one box each.
  fx_.ui.boxes.clear();
  vc::MainPage::ops().load_grids(*m);
  vc::MainPage::ops().load_disputes(*m);
  QTRY_COMPARE(int(fx_.ui.boxes.size()), 2);
  for (const auto& box : fx_.ui.boxes) {
    QCOMPARE(box.title, QString("错误"));
    QVERIFY(!box.text.isEmpty());
  }
  // Three is the number of setup disputes, so this also relies on the earlier tests having removed
  // theirs.
  QCOMPARE(m->findChild<QTreeWidget*>("tree_disputes")->topLevelItemCount(), 3);  // the last rows stay
}

namespace {

// Takes the filters from the workbench's own rules instead of repeating them, so a changed counter
// is tested with its new filters. A label that is not found gives a "missing" filter, which cannot
// pass for an empty set.
vc::StatFilters workbench_filters(const char* label) {
  for (const auto& g : vc::workbench_stat_groups(json::object(), json::object(), velso::Date{2026, 6, 15}))
    for (const auto& e : g.items)
      if (g.title == "矛盾调解" && e.label == label) return e.target.filters;
  return {{"missing", label}};
}

// Same lookup for the big-screen cards, by key, with the same marker when the key is unknown.
vc::StatFilters screen_filters(const char* key) {
  for (const auto& c : velso::client::quality::SCREEN_CARDS)
    if (std::string(c.key) == key) return vc::StatFilters(c.filters.begin(), c.filters.end());
  return {{"missing", key}};
}

}  // namespace

// Titles are listed newest first. The choice is the text the status box must show after the jump.
void GridPagesTest::counters_open_filtered_disputes_data() {
  QTest::addColumn<vc::StatFilters>("filters");
  QTest::addColumn<QStringList>("titles");
  QTest::addColumn<QString>("choice");
  QTest::newRow("工作台 已办结") << workbench_filters("已办结") << QStringList{"噪音"} << "已办结";
  QTest::newRow("工作台 未办结") << workbench_filters("未办结") << QStringList{"修路诉求", "漏水纠纷"} << "未办结";
  QTest::newRow("大屏 未办结诉求") << screen_filters("disputes_open") << QStringList{"修路诉求", "漏水纠纷"} << "未办结";
  QTest::newRow("看板 诉求·处理中") << vc::StatFilters{{"status", "处理中"}} << QStringList{"修路诉求"} << "处理中";
  // The status box does not offer this word, yet the jump must show it and filter by it rather
  // than fall back to all records.
  QTest::newRow("看板 诉求·已调解 (not offered)") << vc::StatFilters{{"status", "已调解"}} << QStringList{"调解成功"}
                                             << "已调解";
  QTest::newRow("工作台 全部调解") << workbench_filters("全部调解")
                               << QStringList{"调解成功", "修路诉求", "噪音", "漏水纠纷"} << "全部状态";
}

// Each jump lands on the list of what its counter counted, whatever the
// page's search and filters held before.
void GridPagesTest::counters_open_filtered_disputes() {
  QFETCH(vc::StatFilters, filters);
  QFETCH(QStringList, titles);
  QFETCH(QString, choice);
  // Runs once per data row, so the dispute left by the previous row is removed first. There are
  // then always four disputes, with this one newest and at the top.
  fx_.srv->exec("DELETE FROM disputes WHERE title='调解成功'");
  fx_.insert("disputes", {{"title", "调解成功"}, {"status", "已调解"}, {"user_id", 1}});
  auto a = open("admin");
  show(*a, "disputes");
  auto* tree = a->findChild<QTreeWidget*>("tree_disputes");
  QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 4, 10000);
  // Leaves filters behind that would spoil the result: 噪音 has category 其他 and no 漏水 in its title,
  // so the 已办结 jump would list nothing if either one survived.
  a->findChild<QComboBox*>("cat_disputes")->setCurrentText("矛盾调解");
  a->findChild<QLineEdit*>("q_disputes")->setText("漏水");
  // Leaves the dispute page, so the jump also has to switch back to it; current_kind is checked
  // below.
  a->show_kind("workbench");
  a->_stat_goto("disputes", filters);
  // The jump's filter step has run (no search, every category) before the
  // list is looked at: the list before the step may already hold the rows.
  QTRY_VERIFY_WITH_TIMEOUT(a->findChild<QLineEdit*>("q_disputes")->text().isEmpty(), 10000);
  QCOMPARE(a->findChild<QComboBox*>("cat_disputes")->currentIndex(), 0);
  // Polled because the list is refilled by a load that may finish after the filters have been set.
  QTRY_COMPARE_WITH_TIMEOUT(column(tree, 4), titles, 10000);
  QCOMPARE(a->current_kind, std::string("disputes"));
  QCOMPARE(a->findChild<QComboBox*>("status_disputes")->currentText(), choice);
  // The data row's name is part of the picture's name, so each jump gets its own.
  velso::testing::shot(a.get(), QStringLiteral("disputes-") + QTest::currentDataTag());
}

VELSO_QTEST_MAIN(GridPagesTest)
#include "grid_pages_test.moc"
