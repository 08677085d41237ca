// The workbench, the notices page, the compact workbench and the dashboard
// against a real in-process server with a small village.
#include <QtTest>

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/core/nav_menus.hpp"
#include "client/core/theme.hpp"
#include "client/dashboard/dashboard_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/views/builtin_views.hpp"
#include "client/workbench/notices_page.hpp"
#include "client/workbench/workbench_page.hpp"
#include "client/ui/list_page.hpp"
#include "extensions/compact_workbench/compact_workbench.hpp"
#include "extensions/offline_cache/offline_search.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/recording_ui.hpp"
#include "tests/client/shots.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_server.hpp"

namespace vc = velso::client;
namespace ve = velso::ext;
using velso::json;

// A counter's jump as _stat_goto received it.
struct Jump {
  // The list the jump would open, such as "residents", "households" or "disputes".
  std::string kind;
  // Mostly compared as a whole map, so an extra filter fails a check just as a missing one does.
  vc::StatFilters filters;
};

namespace {

// Both in-process servers are built with this password, and the admin logins send the same one.
const char* kAdminPassword = "admin-pass-1";
const char* kPassword = "pass-1234";

// The visible rows of a frame whose object name is given.
template <class W>
QList<W*> shown(QWidget* parent, const char* name) {
  QCoreApplication::processEvents();  // widgets added to a shown page are shown by a queued call
  QList<W*> out;
  // The search covers the whole subtree, and isVisibleTo asks about visibility relative to parent,
  // so rows count even while parent itself is hidden. Rows hidden inside it are left out.
  for (W* w : parent->findChildren<W*>(name))
    if (w->isVisibleTo(parent)) out << w;
  return out;
}

// Matches the whole text exactly and returns the first hit, or null. Hidden labels match too, so a
// hit proves the text exists, not that it can be seen.
QLabel* label_with(QWidget* parent, const QString& text) {
  for (QLabel* l : parent->findChildren<QLabel*>())
    if (l->text() == text) return l;
  return nullptr;
}

// The stat row (or bar row) whose first label reads text.
QWidget* row_labelled(QWidget* parent, const char* row_name, const QString& text) {
  // Rows without any label are skipped, so front() is never called on an empty list. Null means
  // that no row starts with this text, and callers that click the result rely on the row being
  // there.
  for (QWidget* row : parent->findChildren<QWidget*>(row_name)) {
    auto labels = row->findChildren<QLabel*>();
    if (!labels.isEmpty() && labels.front()->text() == text) return row;
  }
  return nullptr;
}

}  // namespace

// QtTest runs the private slots in declaration order, with init() and cleanup() around each test.
// The tests share one server and its rows, so a test that changes data must put it back: the
// notice counts of 2 for a viewer and 3 for staff hold only while notice_form_publish_edit_delete
// removes what it added.
class WorkbenchPageTest : public QObject {
  Q_OBJECT

 private slots:
  // QtTest finds these four by name: the two TestCase slots run once for the class, the other two
  // around each test.
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void workbench_paints_every_panel();
  void numbers_open_filtered_lists();
  void need_head_todo_opens_dossier();
  void failed_read_keeps_last_paint();
  void offline_says_so_quietly();
  void compact_workbench_folds_todos();
  void compact_leaders();
  void viewer_notices_page();
  void notice_form_publish_edit_delete();
  void dashboard_paints_and_opens();
  void dashboard_edge_replies();

 private:
  // The returned Api stays owned by apis_; callers must not delete it.
  vc::Api* login(const std::string& name, const std::string& password, json* user);
  std::unique_ptr<vc::MainPage> open(const std::string& name, const std::string& password);
  long long add(const std::string& table, const json& values);
  // paints is a lower bound on the paint count, not an exact number.
  vc::WorkbenchState& wait_workbench(vc::MainPage& m, int paints = 1);
  void record_jumps();

  // Shared by all tests and alive until cleanupTestCase(). A test that needs the server to vanish
  // starts its own.
  std::unique_ptr<velso::test::TestServer> srv_;
  std::string base_;
  velso::testing::RecordingUi ui_;
  // Keeps each Api alive until the fixture dies, longer than the pages, which are local to the
  // tests and work through a reference to it.
  std::vector<std::unique_ptr<vc::Api>> apis_;
  // The hook table as it stood before any test replaced or wrapped an entry; cleanup() assigns it
  // back.
  vc::MainPageOps saved_ops_;
  std::vector<Jump> jumps_;
  // Id of the household whose recorded head, 王二, is marked 去世. It is the one behind the need_head
  // to-do.
  long long headless_household_ = 0;
  // Shared by the two compact tests, which use it as both program and data directory.
  std::string program_dir_;
};

void WorkbenchPageTest::initTestCase() {
  srv_ = std::make_unique<velso::test::TestServer>(velso::test::Backend::sqlite, kAdminPassword);
  // The port is known only once the server object exists, so the address is built after it.
  base_ = "http://127.0.0.1:" + std::to_string(srv_->port());
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  vc::install_builtin_views();
  // Taken after the built-in views are installed, so anything they set in the table is part of
  // what cleanup() restores.
  saved_ops_ = vc::MainPage::ops();
  program_dir_ = velso::testing::make_private_dir("wb-program");

  srv_->add_user("viewer1", kPassword, "viewer");
  srv_->add_user("staff1", kPassword, "staff");
  // One group with a leader and one without, so the leader column has both a filled and a muted
  // row to paint.
  long long g1 = add("village_groups", {{"name", "1组"}, {"leader_name", "组长甲"}, {"sort_order", 1}});
  add("village_groups", {{"name", "2组"}, {"sort_order", 2}});
  long long h1 = add("households", {{"household_no", "H001"}, {"head_name", "张大山"}, {"group_id", g1}});
  // The head_name is filled in, but the matching resident below is 去世. The household is thus
  // without a living head although its own row looks complete.
  headless_household_ = add("households", {{"household_no", "H002"}, {"head_name", "王二"}, {"group_id", g1}});
  // Goes through add(), so each person is committed separately and the household id must already
  // exist.
  auto person = [&](const char* name, long long hh, const char* gender, const char* birth, const char* relation,
                    const char* status) {
    add("residents", {{"name", name}, {"household_id", hh}, {"gender", gender}, {"birth_date", birth},
                      {"relation", relation}, {"life_status", status}});
  };
  // Of these four, three are 在世 and 王二 is 去世, which gives the "3" expected beside 在世居民.
  person("张大山", h1, "男", "1960-03-01", "户主", "在世");
  person("李秀英", h1, "女", "1962-07-12", "配偶", "在世");
  person("王二", headless_household_, "男", "1985-02-02", "户主", "去世");
  person("王小", headless_household_, "女", "2012-02-02", "女", "在世");

  // Notices through the route: one pinned, one plain, one draft.
  json user;
  // The session must be an authenticated one, so login() runs first and leaves its token in the
  // Api used for the three posts.
  vc::Api* admin = login("admin", kAdminPassword, &user);
  admin->post("/api/notices", json{{"title", "置顶通知"}, {"content", "请按时参会"}, {"is_pinned", true}});
  admin->post("/api/notices", json{{"title", "普通通知"}, {"content", ""}});
  admin->post("/api/notices", json{{"title", "草稿通知"}, {"status", 0}});
}

// Clears what the previous test recorded, as several tests count boxes or jumps from zero. The
// answer goes back to "no", so a confirmation is declined unless a test asks otherwise.
void WorkbenchPageTest::init() {
  ui_.boxes.clear();
  ui_.answer = false;
  // A fixed day keeps date filters predictable: the expected year start is 2026-01-01, the month
  // start 2026-03-01 and the end 2026-03-05.
  ui_.fixed_now = QDateTime(QDate(2026, 3, 5), QTime(9, 0));
  jumps_.clear();
}

// A failed QVERIFY or QCOMPARE returns from the test at once, so its dialogs may still be open
// here. They are closed before the next test, which looks for dialogs among the top-level and
// active modal widgets.
void WorkbenchPageTest::cleanup() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QDialog*>(w)) w->close();
  // Runs the event loop briefly so that work queued by the closing dialogs is done before the next
  // test.
  QTest::qWait(50);
  // Needed after each test: some hooks capture local variables of the test by reference, and those
  // are gone once it has returned.
  vc::MainPage::ops() = saved_ops_;
}

void WorkbenchPageTest::cleanupTestCase() {
  QTest::qWait(500);  // let the last reads land
  srv_.reset();
}

// Writes straight to the database over a connection of its own, past the HTTP routes. The commit
// makes the row visible to the server's other connections. Returns the new row's id for use as a
// foreign key.
long long WorkbenchPageTest::add(const std::string& table, const json& values) {
  auto c = srv_->connect();
  long long id = velso::test::insert_row(*c, table, values);
  c->commit();
  return id;
}

// Logs in over HTTP and fills *user from the reply, adding the reply's org under "_org", or an
// empty object when org is missing or not an object. user must not be null.
vc::Api* WorkbenchPageTest::login(const std::string& name, const std::string& password, json* user) {
  apis_.push_back(std::make_unique<vc::Api>(base_));
  // The vector holds pointers, so this address stays valid when a later login makes the vector
  // grow.
  vc::Api* api = apis_.back().get();
  json reply = api->post("/api/login", json{{"username", name}, {"password", password}});
  api->set_token(reply.value("token", std::string()));
  *user = reply["user"];
  (*user)["_org"] = reply.contains("org") && reply["org"].is_object() ? reply["org"] : json::object();
  return api;
}

// Opens a shown main page for a fresh login. It has no Qt parent, so the unique_ptr is its sole
// owner and the page goes away at the end of the test.
std::unique_ptr<vc::MainPage> WorkbenchPageTest::open(const std::string& name, const std::string& password) {
  json user;
  vc::Api* api = login(name, password, &user);
  auto page = std::make_unique<vc::MainPage>(nullptr, user, *api, &ui_);
  page->resize(1400, 900);
  page->show();
  return page;
}

// Runs the event loop for up to 10 s until the workbench has painted at least paints times.
// find_state is asked first, so state is not read in the loop before it exists. The state is
// returned after a timeout as well.
vc::WorkbenchState& WorkbenchPageTest::wait_workbench(vc::MainPage& m, int paints) {
  // A page that never paints fails the checks that follow.
  (void)QTest::qWaitFor([&] { return m.find_state<vc::WorkbenchState>() && m.state<vc::WorkbenchState>().paints >= paints; },
                  10000);
  return m.state<vc::WorkbenchState>();
}

// Swaps the jump hook for one that just records. No list is opened, so the current page stays put
// and a test can click several numbers in a row. cleanup() undoes it.
void WorkbenchPageTest::record_jumps() {
  vc::MainPage::ops().stat_goto.replace([this](vc::MainPage&, const std::string& kind, const vc::StatFilters& f) {
    jumps_.push_back({kind, f});
  });
}

// ---- workbench ---------------------------------------------------------------

void WorkbenchPageTest::workbench_paints_every_panel() {
  auto page = open("admin", kAdminPassword);
  auto& st = wait_workbench(*page);
  QCOMPARE(QString::fromStdString(page->current_kind), QString("workbench"));
  QVERIFY(!st.wb_slogan_lbl->text().isEmpty());
  const QString motto = st.wb_slogan_lbl->text();
  // The next button must show another motto at once; no wait stands between the click and the
  // check.
  QTest::mouseClick(page->findChild<QPushButton*>("wb_slogan_next"), Qt::LeftButton);
  QVERIFY(st.wb_slogan_lbl->text() != motto);

  // The placeholder text must have been replaced by the time of the first paint.
  QVERIFY(st.wb_intro_body->text() != QStringLiteral("加载中…"));
  QVERIFY(st.wb_asof->text().endsWith(QStringLiteral(" · 点数字进入列表")));
  QCOMPARE(shown<QFrame>(st.wb_groups, "wb_group_card").size(), 10);
  QWidget* living = row_labelled(st.wb_groups, "wb_stat_row", QStringLiteral("在世居民"));
  QVERIFY(living);
  QCOMPARE(living->findChild<QLabel*>("wb_stat_value")->text(), QString("3"));
  // No party branch: the three statuses.
  QVERIFY(row_labelled(st.wb_groups, "wb_stat_row", QStringLiteral("入党积极分子")));

  // The full leader column: two groups, one without a leader (muted).
  QLabel* unfilled = label_with(st.wb_roster_hosts.at("group_leaders"), QStringLiteral("2组  （未填）"));
  QVERIFY(unfilled);
  QVERIFY(unfilled->styleSheet().contains(QString::fromStdString(vc::C.muted)));
  // No committee members were added in initTestCase(), so that column falls back to its empty
  // text.
  QVERIFY(label_with(st.wb_roster_hosts.at("committee"), QStringLiteral("暂无")));

  // Notices: published only, the pinned first.
  auto notices = shown<QPushButton>(st.wb_notices, "wb_notice_row");
  // Three notices exist, but the draft must not appear here, even for the admin.
  QCOMPARE(notices.size(), 2);
  QVERIFY(notices[0]->text().startsWith(QStringLiteral("★ 置顶通知　")));
  // The second row is the plain notice, whose content was posted as an empty string, so the viewer
  // has to show its placeholder for a missing body.
  QTest::mouseClick(notices[1], Qt::LeftButton);
  auto* viewer = qobject_cast<QDialog*>(QApplication::activeModalWidget());
  // The macro evaluates its expression repeatedly, and the assignment inside it leaves the dialog
  // in viewer once it is up.
  QTRY_VERIFY(viewer = qobject_cast<QDialog*>(QApplication::activeModalWidget()));
  QCOMPARE(viewer->windowTitle(), QString("普通通知"));
  QCOMPARE(viewer->findChild<QPlainTextEdit*>("notice_content")->toPlainText(), QString("（无正文）"));
  // Closed before going on, since a modal dialog blocks input to the page.
  viewer->close();

  // The to-do panel: the household without a living head.
  QTRY_VERIFY(label_with(st.wb_todos, QStringLiteral("待办中心（1）")));
  QCOMPARE(st._todo_items.size(), size_t(1));
  QCOMPARE(QString::fromStdString(st._todo_items[0].value("type", "")), QString("need_head"));
  // A normal load must finish without a single message box.
  QVERIFY(ui_.boxes.empty());
}

void WorkbenchPageTest::numbers_open_filtered_lists() {
  auto page = open("staff1", kPassword);
  auto& st = wait_workbench(*page);
  // Installed once the page has painted; from here each click adds one entry to jumps_, in the
  // order of the labels below.
  record_jumps();
  for (const char* label : {"今年去世", "本月去世", "60岁及以上", "空挂户"}) {
    QWidget* row = row_labelled(st.wb_groups, "wb_stat_row", QString::fromUtf8(label));
    QVERIFY2(row, label);
    QTest::mouseClick(row, Qt::LeftButton);
  }
  QCOMPARE(jumps_.size(), size_t(4));
  QCOMPARE(QString::fromStdString(jumps_[0].kind), QString("residents"));
  // "This year" means the year to date: from 1 January to the fixed day, not to 31 December.
  QCOMPARE(jumps_[0].filters, (vc::StatFilters{{"life_status", "去世"}, {"death_from", "2026-01-01"},
                                               {"death_to", "2026-03-05"}}));
  QCOMPARE(jumps_[1].filters.at("death_from"), std::string("2026-03-01"));
  // The age row also carries 在世, so the list it opens leaves out the dead who would have reached
  // 60.
  QCOMPARE(jumps_[2].filters, (vc::StatFilters{{"life_status", "在世"}, {"age_min", "60"}}));
  QCOMPARE(QString::fromStdString(jumps_[3].kind), QString("households"));
  QCOMPARE(jumps_[3].filters, (vc::StatFilters{{"flag", "空挂户"}}));
}

void WorkbenchPageTest::need_head_todo_opens_dossier() {
  // Declared before the page and filled by reference from the hook. A missing focus is stored as
  // 0.
  std::vector<std::pair<long long, long long>> opened;
  vc::MainPage::ops().open_dossier.replace(
      [&opened](vc::MainPage&, long long hid, std::optional<long long> focus) {
        opened.push_back({hid, focus.value_or(0)});
      });
  auto page = open("staff1", kPassword);
  auto& st = wait_workbench(*page);
  // The to-dos can arrive after the first workbench paint, so the row is waited for before front()
  // is called on the list.
  QTRY_VERIFY(!shown<QPushButton>(st.wb_todos, "wb_todo_title").isEmpty());
  QPushButton* todo = shown<QPushButton>(st.wb_todos, "wb_todo_title").front();
  QTest::mouseClick(todo, Qt::LeftButton);
  QCOMPARE(QString::fromStdString(page->current_kind), QString("households"));
  // The click switches to the households page at once, but the dossier opens later from the event
  // loop. Checking for empty first and then waiting pins down that order.
  QVERIFY(opened.empty());
  QTRY_COMPARE(opened.size(), size_t(1));
  QCOMPARE(opened[0].first, headless_household_);
}

void WorkbenchPageTest::failed_read_keeps_last_paint() {
  auto page = open("staff1", kPassword);
  auto& st = wait_workbench(*page);
  // Counted before the failure, so the check at the end does not depend on how many cards a
  // workbench has.
  const int cards = shown<QFrame>(st.wb_groups, "wb_group_card").size();
  page->http().set_base(page->http().base() + "/gone");  // every route answers 404
  vc::load_workbench(*page);
  QTRY_VERIFY(ui_.find("错误"));
  // Leaves time for a late repaint, which would otherwise slip past the two checks that follow.
  QTest::qWait(100);
  QCOMPARE(st.paints, 1);
  QCOMPARE(shown<QFrame>(st.wb_groups, "wb_group_card").size(), cards);
}

// The server gone while the offline copy serves the resident list: no box
// at any visit; the workbench and a filtered list each say on a quiet line
// that the program is offline and what needs the server.
void WorkbenchPageTest::offline_says_so_quietly() {
  // A server of its own, because the test destroys it halfway through and the shared one must live
  // on for later tests.
  auto host = std::make_unique<velso::test::TestServer>(velso::test::Backend::sqlite, kAdminPassword);
  {
    // The inner block closes this connection before the server is used over HTTP and later
    // destroyed.
    auto c = host->connect();
    long long hh = velso::test::insert_row(*c, "households", {{"household_no", "L1"}, {"head_name", "离线甲"}});
    velso::test::insert_row(*c, "residents", {{"name", "离线甲"}, {"household_id", hh}, {"relation", "户主"},
                                              {"gender", "男"}, {"life_status", "在世"}});
    c->commit();
  }
  // login() always goes to the shared server, so the same steps are repeated here against this
  // one.
  apis_.push_back(std::make_unique<vc::Api>("http://127.0.0.1:" + std::to_string(host->port())));
  vc::Api& api = *apis_.back();
  json reply = api.post("/api/login", json{{"username", "admin"}, {"password", kAdminPassword}});
  api.set_token(reply.value("token", std::string()));
  const std::string dir = velso::testing::make_private_dir("wb-offline");
  // The cache gets a private directory, so no copy from another run can answer in place of the one
  // filled below.
  auto engine = velso::ext::offline::OfflineSearch::create(api, {dir + "/cache.db", dir + "/cache.key", {}});
  engine->set_role("admin");
  QVERIFY(engine->install());
  // Declared after the engine, so it is destroyed first when the test ends.
  vc::MainPage page(nullptr, reply["user"], api, &ui_);
  page.resize(1280, 780);
  page.show();
  auto& st = wait_workbench(page);
  // While the server answers, the offline line must stay hidden.
  QVERIFY(!st.wb_offline->isVisible());
  page.show_kind("residents");
  vc::ListPage* lp = page.list_page("residents");
  QVERIFY(lp);
  QTRY_COMPARE(lp->last_items().size(), size_t(1));  // and into the copy

  host.reset();  // the data host goes away
  // Two rounds, because a box might be held back on the first offline visit and still appear on
  // the next one. The list must keep its one row both times.
  for (int visit = 0; visit < 2; ++visit) {
    page.show_kind("workbench");
    QTRY_VERIFY(st.wb_offline->isVisible());
    // Gives the remaining reads of the workbench time to fail, so that any box they raise is
    // caught by the check at the end.
    QTest::qWait(100);
    page.show_kind("residents");
    QTRY_VERIFY(lp->source_label()->isVisible());
    QVERIFY2(lp->source_label()->text().startsWith("离线缓存"), qPrintable(lp->source_label()->text()));
    QCOMPARE(lp->last_items().size(), size_t(1));
  }
  QVERIFY(st.wb_offline->text().contains("需要连接服务器"));
  page.show_kind("workbench");
  QTest::qWait(100);
  velso::testing::shot(&page, "workbench_offline");
  page.show_kind("residents");
  // An unfiltered list is served from the copy, but this filter cannot be, and the source line
  // must say so instead of showing a box.
  lp->set_filters({{"gender", "男"}});
  // The spy must exist before load() is called, or a signal sent early would be missed.
  QSignalSpy loaded(lp, &vc::ListPage::loaded);
  lp->load();
  QVERIFY(loaded.wait(10000));
  QCOMPARE(lp->source_label()->text(), QString("已离网 · 筛选需连接服务器"));
  velso::testing::shot(&page, "residents_offline_filter");
  QVERIFY(lp->source_label()->isVisible());
  // Covers the whole test, both visits and the filtered load. On failure the text of the last box
  // is printed.
  QVERIFY2(ui_.boxes.empty(), qPrintable(ui_.last_text()));
  engine->stop();
}

// ---- compact workbench ---------------------------------------------------------

void WorkbenchPageTest::compact_workbench_folds_todos() {
  ve::Places places;
  places.program_dir = program_dir_;
  places.data_dir = program_dir_;
  // The extension schedules its delayed work through this function. Tying the timer to qApp runs
  // the callback in the application's event loop, which the waits below keep turning.
  ve::Loaders loaders(places, {}, [](int ms, std::function<void()> f) { QTimer::singleShot(ms, qApp, std::move(f)); });
  QVERIFY(ve::install_workbench_roster_compact(loaders));
  QVERIFY(!ve::install_workbench_roster_compact(loaders));  // the second install changes nothing
  auto& ops = vc::MainPage::ops();
  for (const char* m : {"_velso_wb_leader_compact_v5", "_velso_wb_cards_onerow_v1", "_velso_wb_todos_embed_v2"})
    QVERIFY2(ops.markers.count(m), m);
  int todo_paints = 0;
  std::vector<json> painted;
  // Wrapped after the install, so inner already includes what the extension put there, and before
  // the page opens, so the first paint is counted. The items are copied after inner returns and
  // thus show the result of that paint.
  ops.wb_paint_todos.wrap([&](auto inner) {
    return [&, inner](vc::MainPage& m, const json& reply) {
      ++todo_paints;
      inner(m, reply);
      painted.push_back(m.state<vc::WorkbenchState>()._todo_items);
    };
  });

  auto page = open("admin", kAdminPassword);
  wait_workbench(*page);
  QTRY_VERIFY_WITH_TIMEOUT(todo_paints >= 3, 5000);  // the load, its full read, the refresh 350 ms later
  // Repeated paints of the same data must leave the same items, with none added twice or lost.
  for (const auto& p : painted) QCOMPARE(p, painted.front());

  // The to-dos have no page of their own here: asking for them must land on the workbench, with
  // its title, its menu and no separate tab.
  page->show_kind("todos");
  QCOMPARE(QString::fromStdString(page->current_kind), QString("workbench"));
  QCOMPARE(page->title_lbl->text(), QString("工作台"));
  QCOMPARE(QString::fromStdString(page->current_menu), QString("office"));
  QVERIFY(!page->top_tab_btns.count("todos"));
  QVERIFY(page->top_tab_btns.count("workbench"));

  // Priority 1 in dark red; no priority in the normal colours (once the
  // reload of the shown workbench and its to-do reads have landed).
  auto& st = wait_workbench(*page, 2);
  // Three paints for each load, so two loads make six. The made-up reply below must come after
  // them, or a late real paint would overwrite it.
  QTRY_VERIFY_WITH_TIMEOUT(todo_paints >= 6, 5000);
  vc::_wb_paint_todos(*page, json{{"items", json::array({{{"type", "need_head"}, {"title", "甲"}, {"priority", 1}},
                                                          {{"type", "dispute"}, {"title", "乙"}}})}});
  auto titles = shown<QPushButton>(st.wb_todos, "wb_todo_title");
  QCOMPARE(titles.size(), 2);
  // The first item has priority 1 and gets the colour; the second has no priority key at all, so a
  // missing value must not count as urgent.
  QVERIFY(titles[0]->styleSheet().contains("#8B3A3A"));
  QVERIFY(!titles[1]->styleSheet().contains("#8B3A3A"));
  QVERIFY(label_with(st.wb_todos, QStringLiteral("待办中心（2）")));

  // The proof file names the hooks once.
  QFile proof(QString::fromStdString(program_dir_ + "/_velso_wb_proof.txt"));
  QVERIFY(proof.open(QIODevice::ReadOnly));
  QCOMPARE(QString::fromUtf8(proof.readAll()).count(QStringLiteral("workbench_ui todos embed hooked")), 2);  // listed twice
}

void WorkbenchPageTest::compact_leaders() {
  ve::Places places;
  places.program_dir = program_dir_;
  places.data_dir = program_dir_;
  ve::Loaders loaders(places, {}, {});
  // cleanup() has put back the hook table without the extension's hooks, so they have to be
  // installed again for this test.
  ve::install_workbench_roster_compact(loaders);
  auto page = open("staff1", kPassword);
  auto& st = wait_workbench(*page);
  QTest::qWait(900);  // the timed leader repaints after the load

  json leaders = json::array();
  // 23 is odd on purpose for the two-column check, and number 7 has an empty leader to produce one
  // unfilled cell.
  for (int i = 1; i <= 23; ++i)
    leaders.push_back({{"group", std::to_string(i) + "组"}, {"leader", i == 7 ? "" : "组长" + std::to_string(i)}});
  json roster{{"stationed", json::array({{{"name", "王五"}, {"role_title", "驻村干部"}}})}, {"group_leaders", leaders}};
  vc::_format_wb_roster(*page, roster);
  QWidget* host = st.wb_roster_hosts.at("group_leaders");
  auto* grid = qobject_cast<QGridLayout*>(host->layout());
  QVERIFY(grid);
  QCOMPARE(shown<QLabel>(host, "wb_leader").size(), 23);
  // 23 leaders in two columns take 12 rows: 11 full ones and a last one with a single name.
  QCOMPARE(grid->rowCount(), 12);
  QCOMPARE(grid->columnCount(), 2);
  QLabel* unfilled = label_with(host, QStringLiteral("7组  （未填）"));
  QVERIFY(unfilled && unfilled->styleSheet().contains(QString::fromStdString(vc::C.muted)));
  // The single label kept for this column refers to the first leader, not to the last one painted.
  QCOMPARE(st.wb_roster_labels.at("group_leaders")->text(), QString("1组  组长1"));
  QCOMPARE(st.wb_roster_grid->columnStretch(4), 1);
  QCOMPARE(st.wb_roster_grid->columnMinimumWidth(4), 118);
  // label_with compares the whole text, so this also shows that the name stands alone, without the
  // role title in the same label.
  QVERIFY(label_with(st.wb_roster_hosts.at("stationed"), QStringLiteral("王五")));
  QCOMPARE(st._wb_roster, roster);

  // The same host widget is painted a second time: all 23 old labels must be gone, and an empty
  // list shows a hint on where to enter leaders.
  vc::_format_wb_roster(*page, json{{"group_leaders", json::array()}});
  QCOMPARE(shown<QLabel>(host, "wb_leader").size(), 0);
  QVERIFY(label_with(host, QStringLiteral("（无；请在「户籍信息 → 村民小组」填写组长）")));
}

// ---- notices -------------------------------------------------------------------

void WorkbenchPageTest::viewer_notices_page() {
  auto page = open("viewer1", kPassword);
  wait_workbench(*page);
  page->show_kind("notices");
  auto& ns = page->state<vc::NoticesState>();
  // loads counts finished reads of the notice list; the tests wait on it instead of sleeping for a
  // fixed time.
  QTRY_COMPARE(ns.loads, 1);
  QCOMPARE(ns.tree_notices->topLevelItemCount(), 2);  // no draft for a viewer
  // Column 1 holds the pinned mark and column 2 the title.
  QCOMPARE(ns.tree_notices->topLevelItem(0)->text(1), QString("是"));
  QCOMPARE(ns.tree_notices->topLevelItem(0)->text(2), QString("置顶通知"));
  // For a viewer the editing buttons are not merely disabled, they do not exist.
  for (const char* b : {"notices_add", "notices_edit", "notices_delete"}) QVERIFY2(!page->findChild<QPushButton*>(b), b);

  // view_notice_selected works on the tree's current item, so one has to be chosen first.
  ns.tree_notices->setCurrentItem(ns.tree_notices->topLevelItem(0));
  vc::view_notice_selected(*page);
  QDialog* viewer = nullptr;
  QTRY_VERIFY(viewer = qobject_cast<QDialog*>(QApplication::activeModalWidget()));
  QCOMPARE(viewer->windowTitle(), QString("置顶通知"));
  QCOMPARE(viewer->findChild<QPlainTextEdit*>("notice_content")->height(), 260);
  viewer->close();

  // Setting the text starts no check of its own here; the query button is clicked, and the second
  // load must leave one of the two notices.
  ns.q_notices->setText(QStringLiteral("普通"));
  QTest::mouseClick(page->findChild<QPushButton*>("notices_query"), Qt::LeftButton);
  QTRY_COMPARE(ns.loads, 2);
  QCOMPARE(ns.tree_notices->topLevelItemCount(), 1);
}

void WorkbenchPageTest::notice_form_publish_edit_delete() {
  auto page = open("staff1", kPassword);
  wait_workbench(*page);
  page->show_kind("notices");
  auto& ns = page->state<vc::NoticesState>();
  QTRY_COMPARE(ns.loads, 1);
  QCOMPARE(ns.tree_notices->topLevelItemCount(), 3);  // staff see the draft

  // Returns the visible notice form or null, so the same helper serves to check that the form is
  // open and that it has closed.
  auto form = [] {
    QDialog* d = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "notice_form" && w->isVisible()) d = qobject_cast<QDialog*>(w);
    return d;
  };
  // Clicks the button by its caption, which must match exactly.
  auto save = [](QDialog* d) {
    for (QPushButton* b : d->findChildren<QPushButton*>())
      if (b->text() == QStringLiteral("保存")) QTest::mouseClick(b, Qt::LeftButton);
  };

  // Edit and delete need a selection.
  vc::edit_notice_selected(*page);
  vc::delete_notice_selected(*page);
  QCOMPARE(ui_.boxes.size(), size_t(2));
  QCOMPARE(ui_.boxes[0].text, QString("请先选择通知"));
  QCOMPARE(ui_.boxes[1].text, QString("请先选择通知"));
  ui_.boxes.clear();

  QTest::mouseClick(page->findChild<QPushButton*>("notices_add"), Qt::LeftButton);
  // The form is found right after the click returns, so opening it does not block the caller.
  QDialog* d = form();
  QVERIFY(d);
  QCOMPARE(d->windowTitle(), QString("发布通知"));
  save(d);
  QVERIFY(ui_.find("失败") && ui_.find("失败")->text == QStringLiteral("请填写标题"));
  // A refused save leaves the form open, so what was typed is not lost.
  QVERIFY(form());
  // The spaces here and the spaces and line break in the content are there to be trimmed: the
  // title is later found by exact match and the content compared without them.
  d->findChild<QLineEdit*>()->setText(QStringLiteral("  防汛通知 "));
  d->findChild<QPlainTextEdit*>("notice_content")->setPlainText(QStringLiteral("  注意安全\n"));
  d->findChild<QCheckBox*>("notice_pinned")->setChecked(true);
  save(d);
  // The form must close before the new list is checked, and exactly one reload follows the save,
  // giving 3 + 1 = 4 rows.
  QTRY_VERIFY(!form());
  QTRY_COMPARE(ns.loads, 2);
  QCOMPARE(ns.tree_notices->topLevelItemCount(), 4);
  // Searches the title column; value(0) gives null instead of failing when nothing matches.
  QTreeWidgetItem* added = ns.tree_notices->findItems(QStringLiteral("防汛通知"), Qt::MatchExactly, 2).value(0);
  QVERIFY(added);
  QCOMPARE(added->text(1), QString("是"));
  // The new notice is expected at index 0 of the loaded items, which hold the content that the
  // tree check does not look at.
  QCOMPARE(QString::fromStdString(ns._notice_items[0].value("content", "")), QString("注意安全"));

  ns.tree_notices->setCurrentItem(added);
  vc::edit_notice_selected(*page);
  d = form();
  QVERIFY(d);
  QCOMPARE(d->windowTitle(), QString("编辑通知"));
  QCOMPARE(d->findChild<QLineEdit*>()->text(), QString("防汛通知"));
  d->findChild<QLineEdit*>()->setText(QStringLiteral("防汛通知（更新）"));
  d->findChild<QCheckBox*>("notice_pinned")->setChecked(false);
  save(d);
  QTRY_COMPARE(ns.loads, 3);
  // Looked up again by its new title, as the pointer from before the reload may no longer be
  // valid.
  added = ns.tree_notices->findItems(QStringLiteral("防汛通知（更新）"), Qt::MatchExactly, 2).value(0);
  QVERIFY(added);
  // An unpinned notice shows an empty cell, not a word for "no".
  QCOMPARE(added->text(1), QString());

  // A row no longer among the loaded ones asks for a refresh.
  ns.tree_notices->setCurrentItem(added);
  // Empties the loaded items while the tree still shows the row, which imitates a selection that
  // has gone stale. They are put back because the delete below needs them.
  json kept = ns._notice_items;
  ns._notice_items = json::array();
  vc::edit_notice_selected(*page);
  QCOMPARE(ui_.boxes.back().text, QString("请刷新后重试"));
  ns._notice_items = kept;

  // First the user declines: the question is asked, but no reload follows, so the count stays at
  // 3.
  ui_.answer = false;
  vc::delete_notice_selected(*page);
  QCOMPARE(ui_.boxes.back().text, QString("删除该通知？"));
  QTest::qWait(50);
  QCOMPARE(ns.loads, 3);
  // Now the user agrees. The row count returns to the 3 from the start, which also leaves the
  // shared data as the test found it.
  ui_.answer = true;
  vc::delete_notice_selected(*page);
  QTRY_COMPARE(ns.loads, 4);
  QCOMPARE(ns.tree_notices->topLevelItemCount(), 3);
}

// ---- dashboard -----------------------------------------------------------------

void WorkbenchPageTest::dashboard_paints_and_opens() {
  auto page = open("staff1", kPassword);
  wait_workbench(*page);
  page->show_kind("dashboard");
  QCOMPARE(page->title_lbl->text(), QString("数据看板"));
  auto& ds = page->state<vc::DashboardState>();
  // Recording and clicking start after the first paint, since the rows to click do not exist
  // before it.
  QTRY_COMPARE_WITH_TIMEOUT(ds.paints, 1, 10000);
  record_jumps();
  QVERIFY(ds.dash_asof->text().startsWith(QStringLiteral("统计日 ")));
  QVERIFY(ds.dash_asof->text().endsWith(QStringLiteral("　点数字查看明细")));
  QCOMPARE(shown<QFrame>(ds.dash_totals, "dash_card").size(), 5);
  QCOMPARE(shown<QFrame>(ds.dash_month, "dash_card").size(), 6);
  // No register rows: every special bar has the minimum width.
  auto bars = shown<QFrame>(ds.dash_special, "dash_bar");
  // The bars are still drawn when their counts are zero, and 8 is the width they must not fall
  // below.
  QCOMPARE(bars.size(), 5);
  for (QFrame* b : bars) QCOMPARE(b->maximumWidth(), 8);
  // The grid heat is absent without grids; the gender panel is there.
  QVERIFY(!ds.dash_misc->findChild<QFrame*>("dash_grid_heat"));
  QVERIFY(ds.dash_misc->findChild<QFrame*>("dash_bars"));

  // An unknown age cannot be turned into bounds, so this jump carries just 在世 and no age_min.
  QTest::mouseClick(row_labelled(ds.dash_age, "dash_bar_row", QStringLiteral("未知")), Qt::LeftButton);
  QTest::mouseClick(shown<QFrame>(ds.dash_totals, "dash_card").front(), Qt::LeftButton);
  QTest::mouseClick(row_labelled(ds.dash_special, "dash_bar_row", QStringLiteral("党员")), Qt::LeftButton);
  QCOMPARE(jumps_.size(), size_t(3));
  QCOMPARE(jumps_[0].filters, (vc::StatFilters{{"life_status", "在世"}}));
  QCOMPARE(QString::fromStdString(jumps_[1].kind), QString("residents"));
  QCOMPARE(QString::fromStdString(jumps_[2].kind), QString("party_members"));

  // A failed read keeps the last paint.
  page->http().set_base(page->http().base() + "/gone");  // every route answers 404
  vc::load_dashboard(*page);
  QTRY_VERIFY(ui_.find("错误"));
  // The failed load must not count as a paint, and the five cards from the first one stay on
  // screen.
  QCOMPARE(ds.paints, 1);
  QCOMPARE(shown<QFrame>(ds.dash_totals, "dash_card").size(), 5);
}

void WorkbenchPageTest::dashboard_edge_replies() {
  auto page = open("staff1", kPassword);
  wait_workbench(*page);
  page->show_kind("dashboard");
  auto& ds = page->state<vc::DashboardState>();
  // Waits for the real reply to be painted first, so that it cannot overwrite the made-up replies
  // below.
  QTRY_COMPARE_WITH_TIMEOUT(ds.paints, 1, 10000);
  record_jumps();

  // Nobody, no disputes: no misc panel; empty lists show their "暂无" lines.
  vc::paint_dashboard(*page, json{{"as_of", "2026-03-05"}, {"gender", json::array()}, {"disputes", json::object()},
                                  {"elderly_stats", json::array()}, {"specials", json::array()},
                                  {"age_groups", json::array()}, {"grid_heat", json::array()}});
  QVERIFY(!ds.dash_misc->findChild<QFrame*>("dash_bars"));
  QVERIFY(label_with(ds.dash_special, QStringLiteral("专项占比：暂无")));
  QVERIFY(label_with(ds.dash_elderly, QStringLiteral("暂无数据")));

  // Grid heat: rates as whole numbers, widths against the largest.
  vc::paint_dashboard(*page, json{{"grid_heat", json::array({{{"id", 1}, {"name", "东区"}, {"visit_rate", 50.6}, {"disputes_open", 2}},
                                                              {{"id", 2}, {"name", ""}, {"visit_rate", 25}, {"disputes_open", 0}}})},
                                  {"elderly_stats", json::array({{{"label", "80岁及以上"}, {"count", 3}}})},
                                  {"disputes", json{{"待处理", 2}}}});
  auto* heat = ds.dash_misc->findChild<QFrame*>("dash_grid_heat");
  QVERIFY(heat);
  auto heat_bars = shown<QFrame>(heat, "dash_bar");
  QCOMPARE(heat_bars.size(), 2);
  QCOMPARE(heat_bars[0]->maximumWidth(), 220);
  // The rate 50.6 is cut to 50 and is the largest, so it gets the full 220. The other bar gets 220
  // * 25 / 50 = 110.
  QCOMPARE(heat_bars[1]->maximumWidth(), 220 * 25 / 50);
  // A grid with an empty name is shown by its id instead, here 2.
  QVERIFY(label_with(heat, QStringLiteral("网格2")));
  // The fraction is dropped, not rounded: 50.6 gives 50%, where rounding would give 51%.
  QVERIFY(label_with(heat, QStringLiteral("50% / 未办结 2")));
  QTest::mouseClick(shown<QFrame>(ds.dash_elderly, "dash_card").front(), Qt::LeftButton);
  QTest::mouseClick(row_labelled(ds.dash_misc, "dash_bar_row", QStringLiteral("诉求·待处理")), Qt::LeftButton);
  QCOMPARE(jumps_.size(), size_t(2));
  // The card labelled 80岁及以上 must lead to age_min 80, again together with 在世.
  QCOMPARE(jumps_[0].filters, (vc::StatFilters{{"life_status", "在世"}, {"age_min", "80"}}));
  QCOMPARE(jumps_[1].kind, std::string("disputes"));
  // The row label has a prefix, 诉求·, but the filter must carry the bare status.
  QCOMPARE(jumps_[1].filters, (vc::StatFilters{{"status", "待处理"}}));
}

// The class with Q_OBJECT is defined in this .cpp, so its generated moc code has to be included
// here as well.
VELSO_QTEST_MAIN(WorkbenchPageTest)
#include "workbench_page_test.moc"
