// The medical-insurance check page against a real in-process server, with a
// fake embedded client: the roster and its statuses, runs (a batch that
// runs out of waiting persons, a capture that belongs to the person
// queried, stop during a household re-check, a household whose dossier
// cannot be read), the host window on page switches, the detail window,
// the filter and export, a viewer's roster; and the page's rules and the
// bridge's checks as tables.
#include <QtTest>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeView>

#include <filesystem>
#include <mutex>

#include "api/xlsx/reader.hpp"
#include "client/core/theme.hpp"
#include "client/pages/yibao/bridge_rules.hpp"
#include "client/pages/yibao/roster_model.hpp"
#include "client/pages/yibao/yibao_page.hpp"
#include "client/ui/style.hpp"
#include "client/views/builtin_views.hpp"
#include "platform/private_temp.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"
#include "tests/client_yibao/fake_client.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "api/yibao/page_specs.hpp"
#include "platform/netif.hpp"
#include "extensions/offline_cache/offline_search.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_server.hpp"

namespace vc = velso::client;
namespace vy = velso::client::yibao_check;
namespace vt = velso::testing;
using velso::json;

namespace {

// The default password of open_check(), also used by the logins in init() and the tests, and by
// the second server that unreachable_server_says_so_in_chinese() starts.
const char* kAdmin = "admin-pass-1";
// Each resident is known to the tests by this number. Row ids are given out by the database, so
// rid_of() and status_of() turn a number into a roster row or a stored status.
const char* kCardA = "430102195001011234";
const char* kCardB = "430102198507153326";
const char* kCardC = "430102201003040011";
const char* kCardD = "430102196611118888";

// One enrolment row and one fee row, with no national page. A save of it therefore reports 1, 1
// and 0 rows, which capture_belongs_to_the_person_queried() checks word for word. Each page is an
// array of row objects, hence the extra pair of braces.
json normal_insure() {
  return {{"insure", {{{"险种名称", "城乡居民医保"}, {"人员类型", "普通居民"}, {"人员参保状态", "正常参保"}, {"参保地", "长沙市"}}}},
          {"resident_fee", {{{"费款所属期", "2026"}, {"个人实缴金额", "400"}}}}};
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Qt Test runs the private slots in the order declared here, with init() and cleanup() around each
// test and around each row of a _data table. The server and its four residents are set up once and
// shared. The page, the fake client's log and the stored captures start anew each time. A test
// opens the page with open_check(), drives it through the yibao_check functions, answers as the
// site through log_, then checks the page's state, the boxes shown and the database.
class YibaoPageTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void batch_sizes_data();
  void batch_sizes();
  void filter_rule_data();
  void filter_rule();
  void household_order();
  void run_endings_and_tails();
  void bridge_checks_data();
  void bridge_checks();

  void roster_statuses();
  void batch_ends_when_no_one_waits();
  void capture_belongs_to_the_person_queried();
  void stop_during_household_recheck();
  void household_without_dossier_uses_the_roster();
  void host_window_follows_the_page();
  void detail_window();
  void filter_and_export();
  void viewer_roster_pairs_by_resident();
  void roster_of_many_reads_pages();
  void preferences_read_anew_and_not_overwritten();
  void query_address_field_and_no_address();
  void unreachable_server_says_so_in_chinese();
  void page_errors_in_chinese();

 private:
  void open_check(const std::string& user = "admin", const std::string& password = kAdmin);
  // Dereferences page_, so it may be called only while a page is open, that is after open_check()
  // or after page_ was set from fx_.open().
  vy::YibaoState& st() { return page_->state<vy::YibaoState>(); }
  std::string rid_of(const char* card);
  QString status_of(const char* card);
  std::string tail() const;

  // Declared before page_, so that the page is destroyed before the fixture it was opened from,
  // even if cleanup() had not already reset it.
  vt::RecordFixture fx_;
  // Taken once at the end of the set-up and put back by cleanup(), so that an operation replaced
  // during one test does not reach the next.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  std::shared_ptr<vt::FakeClientLog> log_;
  long long hh1_ = 0, hh2_ = 0;
};

// The order counts: the clock is fixed before the server starts, the server must run before rows
// can be inserted, and the operations are saved after the built-in views are installed. The
// residents stay for the whole suite, so the tests expect a roster of four.
void YibaoPageTest::initTestCase() {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  ::setenv("VELSO_YIBAO_HOST", "hsa.example.test", 1);
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  vc::install_builtin_views();
  long long group = fx_.insert("village_groups", {{"name", "1组"}});
  hh1_ = fx_.insert("households", {{"household_no", "H1"}, {"head_name", "王大"}, {"group_id", group}});
  hh2_ = fx_.insert("households", {{"household_no", "H2"}, {"head_name", "赵四"}, {"group_id", group}});
  // Inserted out of their household order: the re-check puts the head first.
  fx_.insert("residents", {{"name", "李二"}, {"household_id", hh1_}, {"relation", "妻"}, {"id_card", kCardB}});
  fx_.insert("residents", {{"name", "王大"}, {"household_id", hh1_}, {"relation", "户主"}, {"id_card", kCardA}});
  fx_.insert("residents", {{"name", "王三"}, {"household_id", hh1_}, {"relation", "子"}, {"id_card", kCardC}});
  // The only member of the second household, so that a re-check of that household is a run of one.
  fx_.insert("residents", {{"name", "赵四"}, {"household_id", hh2_}, {"relation", "户主"}, {"id_card", kCardD},
                           {"phone", "13900001111"}});
  saved_ops_ = vc::MainPage::ops();
  auto& t = vy::timings();
  // With no pauses the page's timed steps follow each other at once. These timings are shared by
  // all tests, so a test that needs a pause sets it and puts it back to 0.
  t.load_after_ensure_ms = t.query_after_open_ms = t.next_person_ms = t.maximise_filter_ms = 0;
}

void YibaoPageTest::init() {
  // A fresh log for each test makes counts such as starts and queried() begin at zero.
  log_ = std::make_shared<vt::FakeClientLog>();
  // The factory captures this local copy, not the test object. Each fake client holds the same
  // shared log, so the log lives as long as a client or the factory still uses it.
  auto log = log_;
  vy::embed_factory() = [log] { return std::unique_ptr<velso::yibao::EmbedClient>(new vt::FakeClient(log)); };
  // A login of its own, apart from any page. Captures and preferences are reset before the test
  // opens its page, so the page's first load already reads the empty store, and tests do not
  // depend on what an earlier one left behind.
  vc::Api clear_api(fx_.base);
  json login = clear_api.post("/api/login", json{{"username", "admin"}, {"password", kAdmin}});
  clear_api.set_token(login["token"].get<std::string>());
  clear_api.post("/api/yibao/clear", json{{"mode", "all"}});
  clear_api.put("/api/yibao/prefs", json{{"query_url", ""}, {"auto_batch", 1}});
}

// Runs after a failed test too, so whatever a test leaves open or set is undone here: open
// dialogs, recorded boxes and a standing yes to questions.
void YibaoPageTest::cleanup() {
  vt::close_dialogs();
  // Lets the event loop handle what closing the dialogs has queued while the page still exists;
  // the page is destroyed on the next line.
  QTest::qWait(30);
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
  fx_.ui.boxes.clear();
  fx_.ui.opened.clear();
  fx_.ui.answer = false;
}

void YibaoPageTest::cleanupTestCase() {
  QTest::qWait(200);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

// Returns once the first roster load has finished. The state belongs to the new page, so loads
// counts from zero, and a test that causes another load waits for 2.
void YibaoPageTest::open_check(const std::string& user, const std::string& password) {
  page_ = fx_.open(user, password);
  QTRY_VERIFY(page_->shown_page());  // the workbench shown after login comes first
  page_->show_kind("yibao_check");
  QTRY_VERIFY_WITH_TIMEOUT(st().loads == 1, 10000);
}

// Searches the loaded roster, not the database, and gives an empty string when no row has the
// number. A viewer's rows hold masked numbers, so the viewer test finds its row by the resident's
// id instead.
std::string YibaoPageTest::rid_of(const char* card) {
  for (const auto& r : st()._yibao_rows.rows())
    if (r.id_card == card) return r.id;
  return "";
}

// Reads the stored status past the page. An empty result means that no person row exists, which
// differs from 查无, a stored capture without results. Tests use isEmpty() to prove that nothing was
// saved.
QString YibaoPageTest::status_of(const char* card) {
  auto rows = fx_.rows("SELECT status FROM yibao_person WHERE id_card=%s", {card});
  return rows.empty() ? QString() : qs(rows[0]["status"].get<std::string>());
}

// The part of the status line after the first ｜, or an empty string without one: "名单 3/3｜新" gives
// "新". The separator takes several bytes in UTF-8, so its whole length is skipped, not one
// character. It reads the state directly because st() is not const.
std::string YibaoPageTest::tail() const {
  const std::string line = page_->state<vy::YibaoState>().yibao_summary->text().toStdString();
  const size_t at = line.find("｜");
  return at == std::string::npos ? "" : line.substr(at + std::string("｜").size());
}

// ---- rules -------------------------------------------------------------------

void YibaoPageTest::batch_sizes_data() {
  QTest::addColumn<QString>("choice");
  QTest::addColumn<int>("stored");
  QTest::addColumn<int>("size");
  // A choice that is not blank wins over the stored size and is held between 1 and 100: "0" gives
  // 1 and "500" gives 100. Blank falls back to the stored 7, but "abc" does not: it gives 1.
  QTest::newRow("choice") << "5" << 1 << 5;
  QTest::newRow("typed 0") << "0" << 3 << 1;
  QTest::newRow("typed 500") << "500" << 3 << 100;
  QTest::newRow("blank: stored") << " " << 7 << 7;
  QTest::newRow("not a number") << "abc" << 7 << 1;
}

void YibaoPageTest::batch_sizes() {
  QFETCH(QString, choice);
  QFETCH(int, stored);
  QFETCH(int, size);
  QCOMPARE(vy::batch_size(choice.toStdString(), json(stored)), size);
  QCOMPARE(vy::batch_choices(7).back(), std::string("7"));
  QCOMPARE(vy::batch_choices(10).size(), size_t(6));
}

void YibaoPageTest::filter_rule_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("include");
  QTest::addColumn<QString>("exclude");
  QTest::addColumn<bool>("kept");
  // The value must contain the include text and must not contain the exclude text. 正常暂停 contains
  // both and is dropped, so exclusion wins. Conditions are trimmed and compared without regard to
  // case, as " abc " matching ABC参保 shows, and an empty condition restricts nothing.
  QTest::newRow("normal") << "正常参保" << "正常" << "暂停" << true;
  QTest::newRow("suspended") << "正常暂停" << "正常" << "暂停" << false;
  QTest::newRow("missing") << "终止" << "正常" << "" << false;
  QTest::newRow("latin case") << "ABC参保" << " abc " << "" << true;
  QTest::newRow("no condition") << "" << "" << "" << true;
}

void YibaoPageTest::filter_rule() {
  QFETCH(QString, value);
  QFETCH(QString, include);
  QFETCH(QString, exclude);
  QFETCH(bool, kept);
  vy::RosterRow row;
  // The condition below names insure_status while the value is written to slot 0, so this test
  // also holds the order of the results: moving that column breaks it.
  row.results[0] = value.toStdString();
  QCOMPARE(vy::filter_match(row, {{"insure_status", include.toStdString(), exclude.toStdString()}}), kept);
}

void YibaoPageTest::household_order() {
  std::vector<vy::Member> members = {{"12", "乙", "", "", "子", ""},   {"3", "甲", "", "", "户主", ""},
                                     {"7", "丙", "", "", "妻", "2"},   {"12", "乙", "", "", "子", ""},
                                     {"9", "丁", "", "", "女", "x"}};
  // Five entries come out as four, because 12 is given twice and kept once. The head 甲 comes first
  // without an order number, then 丙 with order 2. 乙 has a blank order and 丁 has "x", which is not
  // a number; they follow in the order given, although 丁 has the smaller id.
  auto ordered = vy::order_members(members);
  std::vector<std::string> names;
  for (const auto& m : ordered) names.push_back(m.name);
  QCOMPARE(names, (std::vector<std::string>{"甲", "丙", "乙", "丁"}));
  // Ten names show the cut: the first eight are listed and the total of 10 follows, so the
  // question put to the clerk stays short for a large household.
  std::vector<vy::Member> many(10, vy::Member{});
  for (int i = 0; i < 10; ++i) many[size_t(i)].name = "人" + std::to_string(i);
  QCOMPARE(vy::member_names(many), std::string("人0、人1、人2、人3、人4、人5、人6、人7 等10人"));
}

void YibaoPageTest::run_endings_and_tails() {
  // The flags are set step by step to show which one wins: stopped beats a finished total, and a
  // retry beats household mode. With no flag set, the run has merely come to rest.
  vy::RunEnd e;
  QCOMPARE(vy::run_ending(e), std::string("（停住）"));
  e.has_total = true;
  QCOMPARE(vy::run_ending(e), std::string("（本批完成）"));
  e.stopped = true;
  QCOMPARE(vy::run_ending(e), std::string("（已停止）"));
  e = {};
  e.has_total = e.all_done = e.household_mode = true;
  QCOMPARE(vy::run_ending(e), std::string("（本户覆盖完成）"));
  e.retry_mode = true;
  QCOMPARE(vy::run_ending(e), std::string("（重查本批完成）"));
  QCOMPARE(vy::progress_tail("done", "王大", 3, 2), std::string("「王大」收录完成（3页） · 本批还剩2人"));
  // A phase without wording of its own gets the general progress text, not an empty line.
  QCOMPARE(vy::progress_tail("other", "", 0, 0), std::string("自动收录进行中…"));
  // with_tail() replaces everything from the first ｜ on, so tails never pile up: "名单 3/3｜a｜b"
  // keeps only the part before it. When that part is blank, the third argument takes its place.
  QCOMPARE(vy::with_tail("  ｜旧", "新", "医保核对"), std::string("医保核对｜新"));
  QCOMPARE(vy::with_tail("名单 3/3｜a｜b", "新"), std::string("名单 3/3｜新"));
  // An unknown screen width of 0 gives 1280. For 2560 the result is 88 percent rounded down, 2252.
  // At 1300 the window is kept 40 below the screen width, 1260, because 1280 would leave hardly
  // any margin.
  QCOMPARE(vy::detail_width(0), 1280);
  QCOMPARE(vy::detail_width(2560), 2252);
  QCOMPARE(vy::detail_width(1300), 1260);
}

void YibaoPageTest::bridge_checks_data() {
  QTest::addColumn<QByteArray>("message");
  QTest::addColumn<QByteArray>("passed");  // "" when refused
  QTest::addColumn<bool>("too_large");
  // Expected messages list their keys alphabetically because QJsonObject keeps its keys sorted,
  // whatever their order in the input. The unknown key x is removed and the message still passes.
  QTest::newRow("ready") << QByteArray(R"({"type":"yibao_capture_ready","x":1})") << QByteArray(R"({"type":"yibao_capture_ready"})") << false;
  QTest::newRow("phase") << QByteArray(R"({"type":"yibao_auto_status","phase":"done","tabs":3})")
                         << QByteArray(R"({"phase":"done","tabs":3,"type":"yibao_auto_status"})") << false;
  // An unknown phase, type or page name refuses the whole message. That is stricter than an
  // unknown extra key, which is merely left out.
  QTest::newRow("unknown phase") << QByteArray(R"({"type":"yibao_auto_status","phase":"steal"})") << QByteArray() << false;
  QTest::newRow("unknown type") << QByteArray(R"({"type":"open_url","url":"file:///"})") << QByteArray() << false;
  QTest::newRow("unknown page") << QByteArray(R"({"type":"yibao_capture_bundle","pages":{"other":[]}})") << QByteArray() << false;
  // A cell holding an object refuses the whole message; it is neither dropped nor turned into
  // text.
  QTest::newRow("cell not text") << QByteArray(R"({"type":"yibao_capture_bundle","pages":{"insure":[{"参保地":{}}]}})")
                                 << QByteArray() << false;
  // The number is trimmed and the unknown column x is removed from the row, while the known column
  // beside it is kept.
  QTest::newRow("extra key dropped")
      << QByteArray(R"({"type":"yibao_capture_bundle","id_card":" 4301 ","pages":{"insure":[{"参保地":"甲","x":"y"}]}})")
      << QByteArray(R"({"id_card":"4301","pages":{"insure":[{"参保地":"甲"}]},"type":"yibao_capture_bundle"})") << false;
  QTest::newRow("not json") << QByteArray("{") << QByteArray() << false;
  QByteArray rows = R"({"type":"yibao_capture_bundle","pages":{"insure":[)";
  // Each row is an empty object on a known page, so nothing but their number can cause the
  // refusal.
  for (int i = 0; i < 501; ++i) rows += QByteArray(i ? "," : "") + "{}";
  QTest::newRow("501 rows") << rows + "]}}" << QByteArray() << true;
  // The padding alone is 2 * 1024 * 1024 = 2097152 bytes. The type is one that passes in the first
  // row, so the size must be what refuses it.
  QTest::newRow("over 2 MB") << QByteArray(R"({"type":"yibao_capture_ready","pad":")") + QByteArray(2 << 20, 'x') + "\"}"
                             << QByteArray() << true;
}

void YibaoPageTest::bridge_checks() {
  QFETCH(QByteArray, message);
  QFETCH(QByteArray, passed);
  QFETCH(bool, too_large);
  vy::Checked c = vy::check_bridge_message(message);
  QCOMPARE(c.too_large, too_large);
  // A message refused for its content and one refused for its size both come back empty; too_large
  // is what tells them apart. The next line compares the text only when there is a message to
  // read.
  QCOMPARE(c.message.has_value(), !passed.isEmpty());
  if (c.message) QCOMPARE(QJsonDocument(*c.message).toJson(QJsonDocument::Compact), passed);
}

// ---- the page ------------------------------------------------------------------

void YibaoPageTest::roster_statuses() {
  // The comma operator opens the page first and then takes the API of that login. Swapped,
  // last_api() would not belong to this page.
  vc::Api& api = (page_ = fx_.open("admin", kAdmin), fx_.last_api());
  api.post("/api/yibao/capture", json{{"id_card", kCardA}, {"name", "王大"}, {"pages", normal_insure()}});
  // Written straight to the table, since it needs a state without result rows: a person marked 已收录
  // for whom no page was kept. The roster must show 查无 for it.
  fx_.insert("yibao_person", {{"id_card", kCardB}, {"name", "李二"}, {"status", "已收录"}, {"note", ""}});
  api.put("/api/yibao/prefs", json{{"auto_batch", 7}});
  // The captures and the batch size were stored after this page was opened. A new page is built so
  // that its first load reads them.
  page_.reset();
  open_check();
  QCOMPARE(qulonglong(st()._yibao_rows.size()), qulonglong(4));
  QCOMPARE(st().yibao_summary->text(), QStringLiteral("名单 4/4"));
  const vy::RosterRow* a = st()._yibao_rows.find(rid_of(kCardA));
  QCOMPARE(a->status, std::string("已收录"));
  QCOMPARE(a->result("insure_status"), std::string("正常参保"));
  QCOMPARE(a->result("fee_periods"), std::string("2026"));
  QVERIFY(a->db_person_id.has_value());
  // The note must begin with this text, not merely contain it.
  QVERIFY(a->note.find("参保：正常参保") == 0);
  QCOMPARE(st()._yibao_rows.find(rid_of(kCardB))->status, std::string("查无"));  // 已收录 without results
  QCOMPARE(st()._yibao_rows.find(rid_of(kCardC))->status, std::string("待查"));
  // The stored batch size is offered as an extra choice.
  QCOMPARE(st().yibao_auto_batch->currentText(), QStringLiteral("7"));
  QVERIFY(st().yibao_auto_batch->findText("7") >= 0);
  // Filling the table adds the counts to the line. Of the four, 王三 and 赵四 wait, 王大 has results and
  // 李二 has none, which gives 2, 1 and 1.
  vy::_yibao_fill_tree(*page_);
  QCOMPARE(st().yibao_summary->text(), QStringLiteral("名单 4/4 · 待查 2 · 已收录 1 · 查无 1"));
  QCOMPARE(st().model->rowCount(), 4);
  QVERIFY(fx_.ui.boxes.empty());
}

void YibaoPageTest::batch_ends_when_no_one_waits() {
  open_check();
  // Two of the four are already stored: a batch of 3 finds only two waiting.
  auto& rows = st()._yibao_rows.rows();
  // Changed in the page's own list alone, not in the database. The run picks its people from this
  // list, so rows 1 and 2 are the two left waiting.
  rows[0].status = "已收录";
  rows[3].status = "查无";
  st().yibao_auto_batch->setCurrentText("3");
  vy::_yibao_start_auto_batch(*page_);
  QCOMPARE(log_->starts, 1);
  for (const char* card : {rows[1].id_card.c_str(), rows[2].id_card.c_str()}) {
    const std::string number = card;
    // The log must hold a query before back() may be read. Waiting for this number also proves
    // that people are taken in list order, one at a time.
    QTRY_VERIFY(!log_->queried().empty() && log_->queried().back() == number);
    // Read before the answer is delivered, so that the wait below sees exactly this save.
    const int saves = st().saves;
    log_->bundle(number, normal_insure());
    QTRY_COMPARE(st().saves, saves + 1);
  }
  QTRY_COMPARE(qs(tail()), QStringLiteral("待查已空，本批实际完成 2 人"));
  // The batch asked for three, but two queries went out: people already stored are not queried
  // again to fill it up.
  QCOMPARE(log_->queried().size(), size_t(2));
  QCOMPARE(status_of(rows[1].id_card.c_str()), QStringLiteral("已收录"));
  // The page's own preferences were written when the batch started.
  QCOMPARE(fx_.rows("SELECT auto_batch FROM yibao_prefs WHERE id=1")[0]["auto_batch"].get<int>(), 3);
}

void YibaoPageTest::capture_belongs_to_the_person_queried() {
  open_check();
  const std::string a = rid_of(kCardA), b = rid_of(kCardB);
  QVERIFY(vy::select_row(*page_, a));
  vy::_yibao_ensure_webview(*page_);
  // The id is fixed when the query starts. What comes back is matched by the card number in the
  // answer, so the later selection plays no part.
  vy::_yibao_start_query_capture(*page_, a);
  // The site is opened first; the query follows it.
  QTRY_COMPARE(log_->queried(), std::vector<std::string>{kCardA});
  QVERIFY(tail().find("等待查询结果") != std::string::npos);
  // The clerk selects someone else while the answer is on its way.
  QVERIFY(vy::select_row(*page_, b));
  log_->bundle(kCardA, normal_insure());
  QTRY_COMPARE(st().saves, 1);
  QCOMPARE(status_of(kCardA), QStringLiteral("已收录"));
  QVERIFY(status_of(kCardB).isEmpty());
  QCOMPARE(st()._yibao_rows.find(a)->status, std::string("已收录"));
  QCOMPARE(st()._yibao_rows.find(b)->status, std::string("待查"));
  // Saving moves the selection back to the person whose result was stored, away from the one the
  // clerk clicked meanwhile.
  QCOMPARE(vy::_yibao_selected_ids(*page_), std::vector<std::string>{a});
  QCOMPARE(qs(tail()), QStringLiteral("已收录「王大」参保1行·缴费1行·全国0行（停住）"));

  // A capture of nothing stores 查无.
  log_->bundle(kCardA, json::object());
  // The empty capture replaces the status stored a moment ago: 王大 goes from 已收录 to 查无.
  QTRY_COMPARE(st().saves, 2);
  QCOMPARE(status_of(kCardA), QStringLiteral("查无"));
  QVERIFY(tail().find("查无「王大」参保0行") == 0);

  // A number on no roster row is not stored.
  log_->bundle("430102199912319999", normal_insure());
  // saves counts handled captures, not stored rows: it rises to 3 although this one is refused
  // with a box and nothing reaches the database.
  QTRY_COMPARE(st().saves, 3);
  QVERIFY(fx_.ui.has("提示", "收录结果的身份证号不在名单中，未保存"));
  QVERIFY(status_of("430102199912319999").isEmpty());

  // Messages that are not mappings or of another type change nothing.
  log_->deliver(json::array({1, 2}));
  log_->deliver({{"type", "yibao_capture_ready"}});
  // Nothing is expected to happen, so there is no condition to wait for. The event loop gets a
  // moment in which a wrong save would show.
  QTest::qWait(20);
  QCOMPARE(st().saves, 3);
}

void YibaoPageTest::stop_during_household_recheck() {
  open_check();
  fx_.ui.answer = true;
  // The child is selected, yet the run covers the whole household and starts with the head, as the
  // question and the first query show.
  QVERIFY(vy::select_row(*page_, rid_of(kCardC)));
  vy::_yibao_query_household_overwrite(*page_);
  const auto* ask = fx_.ui.find("确认覆盖");
  QVERIFY(ask);
  QCOMPARE(ask->kind, QString("ask_no_default"));  // collected results are overwritten
  QVERIFY(ask->text.startsWith(QStringLiteral("将从「王大」起，对本户共 3 人")));
  QVERIFY(ask->text.contains(QStringLiteral("王大、李二、王三")));
  // The site is opened first; the query follows it.
  QTRY_COMPARE(log_->queried(), std::vector<std::string>{kCardA});
  // A pause before the next member, so that the line can be read before it starts.
  vy::timings().next_person_ms = 1000;
  log_->bundle(kCardA, normal_insure());
  QTRY_COMPARE(st().saves, 1);
  // One of three is done and two remain. The pause of a second keeps this line in place long
  // enough to be compared, and the next check proves that no second query has started.
  QCOMPARE(qs(tail()), QStringLiteral("已覆盖「王大」 · 本批 1/3，本户剩余 2 人…"));
  QCOMPARE(log_->queried().size(), size_t(1));
  vy::timings().next_person_ms = 0;
  // The pause may already be running with its old length of a second. QTRY_VERIFY waits up to five
  // seconds by default, so that is covered.
  QTRY_VERIFY(log_->queried().size() == 2);
  // Stop while the second member is being queried: it is still stored, no third starts.
  vy::_yibao_stop_auto_batch(*page_);
  log_->bundle(kCardB, normal_insure());
  QTRY_COMPARE(st().saves, 2);
  // With no pause between members, a third query would go out almost at once; this wait gives it
  // time to show.
  QTest::qWait(30);
  QCOMPARE(log_->queried().size(), size_t(2));
  QCOMPARE(status_of(kCardB), QStringLiteral("已收录"));
  QVERIFY(status_of(kCardC).isEmpty());
  QVERIFY(qs(tail()).contains(QStringLiteral("（已停止）")));
}

void YibaoPageTest::household_without_dossier_uses_the_roster() {
  open_check();
  fx_.ui.answer = true;
  // A household that cannot be read: its members come from the loaded roster.
  for (auto& r : st()._yibao_rows.rows())
    if (r.id_card == kCardD) r.household_id = "987654";
  // The household id is kept twice, as text in the rows and as a number in the items. Both are
  // changed, so that the two agree on a household the server does not have.
  for (auto& it : st()._yibao_items)
    if (it["id_card"] == kCardD) it["household_id"] = 987654;
  QVERIFY(vy::select_row(*page_, rid_of(kCardD)));
  vy::_yibao_query_household_overwrite(*page_);
  QVERIFY(fx_.ui.find("确认覆盖"));
  // The site is opened first; the query follows it.
  QTRY_COMPARE(log_->queried(), std::vector<std::string>{kCardD});
  // One member, because 赵四 is now the only roster row with this household id. The count comes from
  // the loaded list, not from the server.
  QCOMPARE(st().yibao_summary->text().startsWith(QStringLiteral("本户覆盖查询 0/1")), true);
  log_->bundle(kCardD, normal_insure());
  QTRY_COMPARE(st().saves, 1);
  QVERIFY(qs(tail()).contains(QStringLiteral("（本户覆盖完成）")));
}

void YibaoPageTest::host_window_follows_the_page() {
  open_check();
  QVERIFY(vy::_yibao_ensure_webview(*page_));
  page_->show_kind("workbench");
  page_->show_kind("yibao_check");
  // The log's lists are read directly here, so its mutex is held. It stays locked to the end of
  // the test, so no page call may be added below without releasing it first.
  std::lock_guard lk(log_->mu);
  QVERIFY(log_->visible.size() >= 2);
  // The last two entries are the two page switches: leaving hides the window, returning shows it
  // again. Earlier entries from creating the window are not fixed by this test.
  QCOMPARE(log_->visible[log_->visible.size() - 2], false);
  QCOMPARE(log_->visible.back(), true);
  QVERIFY(log_->urls.empty());  // ensuring the window loads nothing
}

void YibaoPageTest::detail_window() {
  open_check();
  // Captured, but nothing kept (suspended enrolments only reach the store as nothing).
  fx_.last_api().post("/api/yibao/capture", json{{"id_card", kCardC}, {"name", "王三"}, {"pages", json::object()}});
  // Goes through the page's operations, the way other pages open this window with nothing but a
  // number and a name. A person with a stored capture gets a window even when it has no rows; the
  // note label then appears and the tables are empty.
  page_->ops().yibao_show_detail_by_id_card(*page_, kCardC, "王三");
  QDialog* d = vt::open_dialog(QStringLiteral("医保收录明细 · 王三 ") + kCardC);
  QVERIFY(d);
  QVERIFY(d->width() >= 1100 && d->height() >= 520);
  auto* tabs = d->findChild<QTabWidget*>("yibao_detail_tabs");
  QCOMPARE(tabs->count(), 3);
  QCOMPARE(tabs->tabText(0), QStringLiteral("人员参保信息"));
  QCOMPARE(d->findChild<QTableWidget*>("yibao_detail_insure")->rowCount(), 0);
  QVERIFY(d->findChild<QLabel*>("yibao_detail_note"));
  QVERIFY(d->findChild<QLabel*>("yibao_detail_head")->text().contains(QStringLiteral("状态：查无")));
  d->close();

  fx_.last_api().post("/api/yibao/capture", json{{"id_card", kCardA}, {"name", "王大"}, {"pages", normal_insure()}});
  // The name is left empty, so the 王大 in the title must come from the stored person.
  page_->ops().yibao_show_detail_by_id_card(*page_, kCardA, "");
  d = vt::open_dialog(QStringLiteral("医保收录明细 · 王大 ") + kCardA);
  QVERIFY(d);
  auto* insure = d->findChild<QTableWidget*>("yibao_detail_insure");
  QCOMPARE(insure->rowCount(), 1);
  // Cells are counted from zero: column 2 is the enrolment state and column 3 the place, whose
  // width is checked next.
  QCOMPARE(insure->item(0, 2)->text(), QStringLiteral("正常参保"));
  QCOMPARE(insure->columnWidth(3), 220);  // 参保地
  QVERIFY(!d->findChild<QLabel*>("yibao_detail_note"));
  d->close();

  // Never captured, so a message takes the place of the window. A blank number, as in the next
  // call, is turned away with a message of its own.
  page_->ops().yibao_show_detail_by_id_card(*page_, kCardD, "赵四");
  QVERIFY(fx_.ui.has("医保结果", "赵四 尚未收录医保查询结果。\n请到「湘医保核对」加载名单后查询收录。"));
  page_->ops().yibao_show_detail_by_id_card(*page_, " ", "");
  QVERIFY(fx_.ui.has("提示", "无身份证号，无法查看医保结果"));
}

void YibaoPageTest::filter_and_export() {
  open_check();
  fx_.last_api().post("/api/yibao/capture", json{{"id_card", kCardA}, {"name", "王大"}, {"pages", normal_insure()}});
  json suspended = {{"insure", {{{"人员参保状态", "暂停参保"}, {"参保地", "株洲市"}}}}};
  fx_.last_api().post("/api/yibao/capture", json{{"id_card", kCardB}, {"name", "李二"}, {"pages", suspended}});
  // Both captures were stored after the page's first load. Without this second load the filter
  // would still work on four people without results.
  vy::load_yibao_check(*page_);
  QTRY_COMPARE(st().loads, 2);
  vy::_yibao_open_filter_page(*page_);
  QDialog* w = vt::open_dialog(QStringLiteral("湘医保 · 筛选与导出"));
  QVERIFY(w);
  auto* result = w->findChild<QLabel*>("yibao_filter_result");
  QCOMPARE(result->text(), QStringLiteral("当前显示 4 / 共 4 人（可导出）"));
  // A status typed into any entry shows whole: the text does not scroll.
  const auto entries = w->findChildren<QLineEdit*>(QRegularExpression("^yibao_(inc|exc)_"));
  QVERIFY(!entries.isEmpty());
  // home(false) moves the cursor to the start without selecting, so any text too long for the
  // field would run out at the right. The position under the right edge equals the text length
  // only when all of it fits. Each field is cleared again so that it does not act as a condition
  // later.
  for (QLineEdit* e : entries) {
    e->setText(QStringLiteral("已收录"));
    e->home(false);
    const QPoint last(e->contentsRect().right() - 1, e->height() / 2);
    QVERIFY2(e->cursorPositionAt(last) == e->text().size(), qPrintable(e->objectName()));
    if (e == entries.front()) vt::shot(w, "yibao_filter_window");
    e->clear();
  }
  // Of four people one is left. 王大 has 正常参保. 李二 was captured with 暂停参保, which the exclusion rules
  // out, and the other two have no state that could contain 参保.
  w->findChild<QLineEdit*>("yibao_inc_insure_status")->setText(QStringLiteral("参保"));
  w->findChild<QLineEdit*>("yibao_exc_insure_status")->setText(QStringLiteral("暂停"));
  QTest::keyClick(w->findChild<QLineEdit*>("yibao_exc_insure_status"), Qt::Key_Return);
  QCOMPARE(result->text(), QStringLiteral("当前显示 1 / 共 4 人（可导出）"));
  QVERIFY(w->isVisible());  // Enter applies, it does not close

  // The filtered person was captured: the component's sheets follow the list.
  const QString out = QString::fromStdString(vt::make_private_dir("yibao-export")) + "/a.xlsx";
  // The fake user interface answers the save dialog with this path. The second export below writes
  // to the same path, so the book has to be read again afterwards.
  fx_.ui.file_to_save = out;
  vt::press_in(w, QStringLiteral("导出当前筛选"));
  QVERIFY(fx_.ui.has("完成", "已导出 1 人：\n" + out));
  auto bytes = velso::files::read_file(out.toStdString());
  QVERIFY(bytes);
  auto book = velso::xlsx::read_book(*bytes);
  QCOMPARE(book.sheets.size(), size_t(5));
  QCOMPARE(QString::fromStdString(book.sheets[0].name), QStringLiteral("筛选名单"));
  // Row 0 holds the headings, so row 1 is the first person.
  QCOMPARE(QString::fromStdString(book.sheets[0].text(1, 3)), QStringLiteral("正常参保"));
  QCOMPARE(QString::fromStdString(book.sheets[1].name), QStringLiteral("人员总览"));
  // The temporary workbook used to gather the captured people's sheets must be gone once the
  // export is finished.
  QVERIFY(!std::filesystem::exists(velso::platform::private_temp_dir() / "_yibao_filter_export_tmp.xlsx"));

  // Rows never captured give the list alone; nothing selected is refused.
  vt::press_in(w, QStringLiteral("清空条件"));
  w->findChild<QLineEdit*>("yibao_inc_name")->setText(QStringLiteral("王三"));
  vt::press_in(w, QStringLiteral("应用筛选"));
  vt::press_in(w, QStringLiteral("导出当前筛选"));
  book = velso::xlsx::read_book(*velso::files::read_file(out.toStdString()));
  QCOMPARE(book.sheets.size(), size_t(1));
  // The heading row and 王三. Without a capture there is nothing for further sheets.
  QCOMPARE(book.sheets[0].rows.size(), size_t(2));
  vt::press_in(w, QStringLiteral("导出选中行"));
  QVERIFY(fx_.ui.has("提示", "请先在表格中选中行，或改用「导出当前筛选」"));

  // Opening again raises the same window.
  vy::_yibao_open_filter_page(*page_);
  QCOMPARE(vt::open_dialogs(QStringLiteral("湘医保 · 筛选与导出")), 1);
}

void YibaoPageTest::viewer_roster_pairs_by_resident() {
  fx_.srv->add_user("viewer1", "viewer-pass", "viewer");
  vc::Api& api = (page_ = fx_.open("admin", kAdmin), fx_.last_api());
  json residents = api.get("/api/residents", {{"q", "王大"}});
  // The id is needed as text, and dump() turns the JSON number into its digits. The capture
  // carries it, so the stored person is tied to the resident and not just to the card number.
  const std::string rid = residents["items"][0]["id"].dump();
  api.post("/api/yibao/capture", json{{"resident_id", rid}, {"id_card", kCardA}, {"name", "王大"}, {"pages", normal_insure()}});
  page_.reset();
  open_check("viewer1", "viewer-pass");
  const vy::RosterRow* a = st()._yibao_rows.find(rid);
  QVERIFY(a);
  // Four digits, ten stars, four digits. Several people could share such a masked number, so the
  // roster cannot pair by it and uses the resident's id.
  QCOMPARE(a->id_card, std::string("4301**********1234"));
  QCOMPARE(a->status, std::string("已收录"));
  QCOMPARE(a->result("insure_place"), std::string("长沙市"));
  // A viewer has no run buttons; the detail opens by the stored id.
  QVERIFY(!vt::button_in(page_->pages["yibao_check"], QStringLiteral("开始自动查询")));
  QVERIFY(vy::select_row(*page_, rid));
  vy::_yibao_view_detail(*page_);
  QVERIFY(vt::open_dialog(QStringLiteral("医保收录明细 · 王大 4301**********1234")));
  // The person card's look-up of a masked number finds the person by name and number.
  vt::close_dialogs();
  page_->ops().yibao_show_detail_by_id_card(*page_, "4301**********1234", "王大");
  QVERIFY(vt::open_dialog(QStringLiteral("医保收录明细 · 王大 4301**********1234")));
}

// A roster of more residents and stored persons than one page holds: the
// store is read in pages of 500, never whole, the residents' pages (asked
// several at a time) keep their order, and a person of the store's last
// page is paired with its resident. Runs last: its residents are removed.
void YibaoPageTest::roster_of_many_reads_pages() {
  // 1100 people at 500 a page make pages of 500, 500 and 100, so there is a full middle page and a
  // short last one.
  constexpr int kMany = 1100;
  long long hh = fx_.insert("households", {{"household_no", "H9"}, {"head_name", "批量0000"}});
  {
    auto c = fx_.srv->connect();
    std::vector<velso::db::Args> residents, persons;
    for (int i = 0; i < kMany; ++i) {
      // 10000 + i without its first digit gives four digits with leading zeros: 0 becomes 0000 and
      // 1099 stays 1099. With the 14 digits before it, each number has 18 digits and is unique.
      const std::string n = std::to_string(10000 + i), card = "43010219900101" + n.substr(1);
      residents.push_back({"批量" + n, hh, i ? "子" : "户主", card});
      persons.push_back({"批量" + n, card});
    }
    c->run_many("INSERT INTO residents (name, household_id, relation, id_card) VALUES (%s,%s,%s,%s)", residents);
    // Everyone is stored as 已收录 but without result rows, so the roster shows 查无 for them. The
    // capture below gives results to the last person alone, who must be found through the third
    // page.
    c->run_many("INSERT INTO yibao_person (name, id_card, status, group_name, phone, note) VALUES (%s,%s,'已收录','','','')",
                persons);
    c->commit();
  }
  const std::string last_card = "43010219900101" + std::to_string(10000 + kMany - 1).substr(1);
  page_ = fx_.open("admin", kAdmin);
  vc::Api& api = fx_.last_api();
  api.post("/api/yibao/capture", json{{"id_card", last_card}, {"name", "批量"}, {"pages", normal_insure()}});
  std::mutex mu;
  std::vector<vc::Params> store_reads;
  int resident_reads = 0;
  // Wrapped before the page is shown, so that the first load is counted as well. The residents'
  // pages are asked for in parallel, so the counters need the lock. It is released before the
  // request itself, or the requests would wait for one another.
  api.wrap_get([&](vc::Api::GetOp inner) {
    return [inner, &mu, &store_reads, &resident_reads](const std::string& path, const vc::Params& params) {
      {
        std::lock_guard lk(mu);
        if (path == "/api/yibao/persons") store_reads.push_back(params);
        if (path == "/api/residents") ++resident_reads;
      }
      return inner(path, params);
    };
  });
  page_->show_kind("yibao_check");
  QTRY_VERIFY_WITH_TIMEOUT(st().loads == 1, 20000);
  // The search leaves out the four residents of the set-up, so the list holds exactly the 1100
  // inserted here.
  st().q_yibao_check->setText(QStringLiteral("批量"));
  vy::load_yibao_check(*page_);
  QTRY_VERIFY_WITH_TIMEOUT(st().loads == 2, 20000);

  QCOMPARE(qulonglong(st()._yibao_rows.size()), qulonglong(kMany));
  std::vector<std::string> expected;
  for (int p = 1; p <= 3; ++p) {
    // The same search, page size and conditions as the page uses, asked one page after another.
    // This gives the order the page must reach even when its parallel answers arrive out of turn.
    json one = api.get("/api/residents", {{"q", "批量"}, {"page", std::to_string(p)}, {"page_size", "500"},
                                          {"online", "true"}, {"life_status", "在世"}});
    for (const auto& r : one["items"]) expected.push_back(vy::field(r, "id"));
  }
  std::vector<std::string> shown;
  for (const auto& r : st()._yibao_rows.rows()) shown.push_back(r.id);
  QCOMPARE(shown, expected);
  const vy::RosterRow* last = nullptr;
  for (const auto& r : st()._yibao_rows.rows())
    if (r.id_card == last_card) last = &r;
  QVERIFY(last);
  QCOMPARE(last->status, std::string("已收录"));
  QCOMPARE(last->result("insure_status"), std::string("正常参保"));
  QCOMPARE(st()._yibao_rows.rows().front().status, std::string("查无"));  // stored without results
  {
    std::lock_guard lk(mu);
    QCOMPARE(int(store_reads.size()), 6);  // two loads of three pages
    for (const auto& params : store_reads) {
      bool windowed = false;
      for (const auto& [k, v] : params) windowed = windowed || (k == "page_size" && v == "500");
      QVERIFY(windowed);
    }
    // The first load covers 1104 residents and the search 1100, which is three pages each. The
    // test's own three reads went through the same wrapped call.
    QCOMPARE(resident_reads, 3 + 3 + 3);  // the first load, the search, the test's own
  }

  // The wrapper refers to local variables of this test, so the page that uses it must go before
  // they do.
  page_.reset();
  auto c = fx_.srv->connect();
  // init() clears the captures but not the residents, so these are removed here for the roster to
  // hold four again. The members go before the household they refer to.
  c->exec("DELETE FROM residents WHERE household_id=%s", {hh});
  c->exec("DELETE FROM households WHERE id=%s", {hh});
  c->commit();
}

void YibaoPageTest::preferences_read_anew_and_not_overwritten() {
  open_check();
  vc::Api other(fx_.base);  // another PC of the office
  other.set_token(other.post("/api/login", json{{"username", "admin"}, {"password", kAdmin}})["token"].get<std::string>());
  // Reads the database itself, so a value that is merely shown on the page cannot pass for a
  // stored one.
  auto stored = [this] { return fx_.rows("SELECT query_url, auto_batch FROM yibao_prefs WHERE id=1")[0]; };

  // Stored meanwhile: the page shows it when it is shown again, and its
  // roster load writes nothing back.
  other.put("/api/yibao/prefs", json{{"query_url", "https://other.example.test/q"}, {"auto_batch", 5}});
  page_->show_kind("workbench");
  page_->show_kind("yibao_check");
  QTRY_VERIFY_WITH_TIMEOUT(st().loads == 2, 10000);
  QCOMPARE(st().yibao_query_url->text(), QStringLiteral("https://other.example.test/q"));
  QCOMPARE(st().yibao_auto_batch->currentText(), QStringLiteral("5"));
  // From here the stored values differ from those on the page. Any write of the page's own values
  // during the fill or the save would show as the old address or the size 5.
  other.put("/api/yibao/prefs", json{{"query_url", "https://third.example.test/q"}, {"auto_batch", 7}});
  vy::_yibao_fill_tree(*page_);
  QVERIFY(vy::select_row(*page_, rid_of(kCardA)));
  vy::_yibao_save_bundle(*page_, normal_insure(), kCardA);  // a capture saves no preference
  QCOMPARE(stored()["query_url"], json("https://third.example.test/q"));
  QCOMPARE(stored()["auto_batch"], json(7));

  // The clerk's change of the batch size writes that alone: the address
  // another PC stored stays.
  st().yibao_auto_batch->setCurrentText("3");
  // Setting the text from code does not emit activated, which Qt sends for a user's choice, so the
  // test emits it to stand for the clerk's click.
  emit st().yibao_auto_batch->activated(st().yibao_auto_batch->currentIndex());
  QCOMPARE(stored()["auto_batch"], json(3));
  QCOMPARE(stored()["query_url"], json("https://third.example.test/q"));
  QCOMPARE(st().yibao_query_url->text(), QStringLiteral("https://third.example.test/q"));

  // A run reads them first: the batch is the size stored a moment ago.
  other.put("/api/yibao/prefs", json{{"query_url", "https://third.example.test/q"}, {"auto_batch", 2}});
  vy::_yibao_start_auto_batch(*page_);
  // The page still showed 3 when the run started, so a total of 2 can only come from a fresh read.
  QCOMPARE(st()._yibao_batch_total, 2);
  QCOMPARE(st().yibao_auto_batch->currentText(), QStringLiteral("2"));
  vy::_yibao_stop_auto_batch(*page_);
  QCOMPARE(stored()["auto_batch"], json(2));
}

void YibaoPageTest::query_address_field_and_no_address() {
  open_check();
  auto stored_url = [this] { return fx_.rows("SELECT query_url FROM yibao_prefs WHERE id=1")[0]["query_url"]; };
  // The address field shows the default while none is stored, and saves the clerk's.
  QCOMPARE(st().yibao_query_url->text().toStdString(), velso::yibao::default_query_url());
  st().yibao_query_url->setText(QStringLiteral(" https://hsa.example.test/hsa-gw/#/q "));
  // setText() does not emit editingFinished, so it is sent by hand. The spaces around the address
  // are gone in the stored value.
  emit st().yibao_query_url->editingFinished();
  QCOMPARE(stored_url(), json("https://hsa.example.test/hsa-gw/#/q"));
  QCOMPARE(vy::_yibao_query_url(*page_), std::string("https://hsa.example.test/hsa-gw/#/q"));
  st().yibao_query_url->setText(QStringLiteral("ftp://hsa.example.test/"));
  emit st().yibao_query_url->editingFinished();
  QVERIFY(fx_.ui.has("查询网址未保存", "查询网址须为 http:// 或 https:// 网址"));
  // The refused address changed nothing: the one stored before remains.
  QCOMPARE(stored_url(), json("https://hsa.example.test/hsa-gw/#/q"));

  vt::shot(page_.get(), "yibao_query_address");

  // No address anywhere: one box says so and where to set it.
  ::unsetenv("VELSO_YIBAO_HOST");
  // The default address depends on the variable removed just above, so an empty field now leaves
  // neither a stored nor a default address.
  st().yibao_query_url->setText(QString());
  emit st().yibao_query_url->editingFinished();
  // The box about the refused address is still recorded. It is removed so that the count of one
  // below covers the opening attempt alone.
  fx_.ui.boxes.clear();
  vy::_yibao_open_site_only(*page_);
  ::setenv("VELSO_YIBAO_HOST", "hsa.example.test", 1);
  QCOMPARE(fx_.ui.boxes.size(), size_t(1));
  QVERIFY(fx_.ui.boxes[0].text.startsWith(QStringLiteral("未设置查询网址。")));
  QVERIFY(fx_.ui.boxes[0].text.contains(QStringLiteral("「查询网址」")));
  // The check for an address comes before anything is started: neither the embedded client nor an
  // outside browser was opened.
  QCOMPARE(log_->starts, 0);
  QVERIFY(fx_.ui.opened.empty());

  // The page's messages name only buttons it has.
  QStringList buttons;
  for (auto* b : page_->findChildren<QPushButton*>()) buttons << b->text();
  const QString hint = st()._yibao_web_hint->text();
  for (const QString& word : {QStringLiteral("外开"), QStringLiteral("快捷回填"), QStringLiteral("打开下一位")})
    QVERIFY2(!page_->hint_lbl->text().contains(word), qPrintable(page_->hint_lbl->text()));
  // Every name in 「」 in the hint and in the box must be the text of a button on the page, or the
  // name of the address field, which is not a button. Renaming a button without changing these
  // texts fails here.
  for (const QString& said : {hint, fx_.ui.boxes[0].text}) {
    QRegularExpression quoted(QStringLiteral("「([^」]+)」"));
    for (auto it = quoted.globalMatch(said); it.hasNext();) {
      const QString name = it.next().captured(1);
      QVERIFY2(buttons.contains(name) || name == QStringLiteral("查询网址"), qPrintable(name));
    }
  }
}

// The data host gone while the offline copy answers the resident list, as
// in the program: the page opens and its failure is told in Chinese.
void YibaoPageTest::unreachable_server_says_so_in_chinese() {
  // A server of its own, because it is destroyed in the middle of the test while the shared one
  // must stay up.
  auto host = std::make_unique<velso::test::TestServer>(velso::test::Backend::sqlite, kAdmin);
  {
    auto c = host->connect();
    long long hh = velso::test::insert_row(*c, "households", {{"household_no", "L1"}, {"head_name", "离线甲"}});
    velso::test::insert_row(*c, "residents", {{"name", "离线甲"}, {"household_id", hh}, {"relation", "户主"},
                                              {"id_card", kCardA}, {"life_status", "在世"}});
    c->commit();
  }
  vc::Api api("http://127.0.0.1:" + std::to_string(host->port()));
  json reply = api.post("/api/login", json{{"username", "admin"}, {"password", kAdmin}});
  api.set_token(reply.value("token", std::string()));
  const std::string dir = velso::testing::make_private_dir("yibao-offline");
  auto engine = velso::ext::offline::OfflineSearch::create(api, {dir + "/cache.db", dir + "/cache.key", {}});
  engine->set_role("admin");
  // The order matters: the copy must be installed before the list is read, and the list read
  // before the server goes, or there would be nothing to answer from.
  QVERIFY(engine->install());
  api.get("/api/residents", {{"page", "1"}, {"page_size", "50"}});  // into the copy
  host.reset();
  // Opened twice with the same API and the same copy, so that a second opening after a failed one
  // must give the same clear message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    fx_.ui.boxes.clear();
    vc::MainPage page(nullptr, reply["user"], api, &fx_.ui);
    page.resize(1280, 780);
    page.show();
    page.show_kind("yibao_check");
    // This page is a local one, so its state is read here; st() would look at page_, which is
    // empty in this test.
    auto& s = page.state<vy::YibaoState>();
    QTRY_VERIFY_WITH_TIMEOUT(s.loads == 1, 15000);
    // These words would betray a library's own error text passed through to the clerk.
    for (const auto& b : fx_.ui.boxes)
      QVERIFY2(!b.text.contains("json") && !b.text.contains("exception"), qPrintable(b.text));
    const auto* box = fx_.ui.find("加载失败");
    QVERIFY(box);
    QVERIFY2(box->text.contains(QStringLiteral("无法连接服务器")), qPrintable(box->text));
    // The resident list could come from the copy, but the load as a whole failed, so no
    // half-filled roster without statuses is shown.
    QCOMPARE(s.tree_yibao_check->model()->rowCount(), 0);
  }
  // Stopped while the API it was created with still exists.
  engine->stop();
}

void YibaoPageTest::page_errors_in_chinese() {
  // The host's page in place of the browser's English one: the reason and
  // the address escaped, and no way offered past a bad certificate.
  const QString html = vy::error_page_html(QStringLiteral("https://hsa.example.test/?q=<b>"), vy::certificate_problem(-202));
  QVERIFY(html.contains(QStringLiteral("网站的安全证书不是受信任的机构签发的")));
  QVERIFY(html.contains(QStringLiteral("?q=&lt;b&gt;")) && !html.contains(QStringLiteral("<b>")));
  QVERIFY(vy::certificate_problem(-201).contains(QStringLiteral("过期")));
  QVERIFY(vy::load_problem(-105).startsWith(QStringLiteral("找不到")));
  // A code without wording of its own falls back to a general sentence that keeps the number, so
  // that the clerk can report it.
  QCOMPARE(vy::load_problem(-999), QStringLiteral("医保网站打开失败（错误 -999），请检查网址和网络后重试"));

  // The page's status line tells it, and a run under way stops.
  open_check();
  // Set by hand to stand for a batch with two people left. The error message must bring it to 0,
  // or the run would go on to query against a page that did not open.
  st()._yibao_batch_remaining = 2;
  vy::_yibao_on_web_message(*page_, json{{"type", "yibao_page_error"}, {"message", "网站的安全证书已被吊销"}});
  QCOMPARE(qs(tail()), QStringLiteral("网站的安全证书已被吊销（已停止）"));
  QCOMPARE(st()._yibao_batch_remaining, 0);
}

// The class is declared in a .cpp file, so the generated .moc has to be included after it for the
// slots and signals to link.
VELSO_QTEST_MAIN(YibaoPageTest)
#include "yibao_page_test.moc"
