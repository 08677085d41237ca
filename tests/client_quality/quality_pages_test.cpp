// The duplicate, check-up and big-screen pages against a real in-process
// server on the offscreen platform: scans painted and their jumps, the big
// screen's cards, bars, periodic refresh and card jump, a failed read, and a
// reply that arrives after the window closed; the texts, jumps and bar
// widths as tables.
#include <QtTest>

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/core/theme.hpp"
#include "client/pages/quality/quality_pages.hpp"
#include "client/pages/quality/quality_rules.hpp"
#include "client/pages/quality/screen_window.hpp"
#include "client/shells/shells.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"

namespace vc = velso::client;
namespace vq = velso::client::quality;
namespace vt = velso::testing;
using velso::json;

namespace {

// Signs in the "admin" account in open_admin, so it has to agree with the password that account
// holds on the fixture's server.
const char* kAdmin = "admin-pass-1";

// Turns the rules' std::string cells into a QStringList, so that QCOMPARE can name the first index
// at which a row differs.
QStringList qlist(const std::vector<std::string>& cells) {
  QStringList out;
  for (const auto& c : cells) out << QString::fromStdString(c);
  return out;
}

// A row that does not exist gives an empty list instead of a null access, so a short table shows
// up as a failed comparison.
QStringList row_texts(QTreeWidget* t, int row) {
  QStringList out;
  QTreeWidgetItem* item = t->topLevelItem(row);
  for (int i = 0; item && i < item->columnCount(); ++i) out << item->text(i);
  return out;
}

// Emits the double-click signal itself, with no mouse event. The row is made both selected and
// current, so a handler finds it whichever of the two it reads. On a missing row QVERIFY leaves
// just this helper: the test is marked failed, but its caller goes on.
void activate_row(QTreeWidget* t, int row) {
  QTreeWidgetItem* item = t->topLevelItem(row);
  QVERIFY(item);
  t->clearSelection();
  item->setSelected(true);
  t->setCurrentItem(item);
  emit t->itemDoubleClicked(item, 0);
}

// The widths of the bars and the texts of the values of a panel, in order.
std::pair<QList<int>, QStringList> bars_in(QWidget* panel) {
  // Bars and values are found by object name in two separate searches, and the widths are the
  // laid-out pixel widths. The caller pairs them by position.
  QList<int> widths;
  QStringList values;
  for (auto* f : panel->findChildren<QFrame*>("bar")) widths << f->width();
  for (auto* l : panel->findChildren<QLabel*>("bar_value")) values << l->text();
  return {widths, values};
}

// Holds the reads of /api/screen while set, until released.
struct ScreenGate {
  // Guards holding and answered, which are touched by the test and by the thread that runs the
  // read.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  // Counts reads of /api/screen whose inner call returned; one that throws is not counted.
  int answered = 0;
  // Puts the gate in front of the api's get; other paths pass straight through. The wrapper keeps
  // a pointer to this gate, so the gate has to outlive the reads made through that api.
  void wrap(vc::Api& api) {
    api.wrap_get([this](vc::Api::GetOp inner) -> vc::Api::GetOp {
      return [this, inner](const std::string& path, const vc::Params& params) -> json {
        if (path != "/api/screen") return inner(path, params);
        {
          // Waits in a scope of its own, so the mutex is free again before the request runs and
          // release() and answers() do not block on the network. The wait ends after 10 seconds at
          // the latest, so a test that fails before release() cannot leave the reading thread
          // stuck.
          std::unique_lock lk(mu);
          cv.wait_for(lk, std::chrono::seconds(10), [this] { return !holding; });
        }
        // Runs after the hold has ended, so the server is asked once the test has let go, and the
        // answer is counted when it is back.
        json r = inner(path, params);
        std::lock_guard lk(mu);
        ++answered;
        return r;
      };
    });
  }
  void release() {
    {
      // The flag changes under the mutex, so a reader cannot check it, miss the change and then
      // sleep through the wake-up.
      std::lock_guard lk(mu);
      holding = false;
    }
    // Notified after the lock is dropped, so the woken reader can take the mutex at once.
    cv.notify_all();
  }
  int answers() {
    std::lock_guard lk(mu);
    return answered;
  }
};

}  // namespace

// Server and records are made once in initTestCase and shared by the tests. Exact figures depend
// on them (two duplicate groups, 87 for grid coverage), so a test that adds residents, households
// or visits would shift what the others expect. Hooks and delays, in contrast, are set in init()
// and put back in cleanup() around each test.
class QualityPagesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void summaries_and_rows_data();
  void summaries_and_rows();
  void jumps_data();
  void jumps();
  void bar_widths_data();
  void bar_widths();

  void duplicate_scan_and_jumps();
  void checkup_and_jumps();
  void scan_failure_keeps_the_table();
  void big_screen_cards_bars_and_refresh();
  void big_screen_card_opens_filtered_list();
  void big_screen_failure_and_escape();
  void big_screen_reply_after_close_is_dropped();

 private:
  std::unique_ptr<vc::MainPage> open_admin();
  vq::AnalyticsScreen* open_screen(vc::MainPage& m);

  vt::RecordFixture fx_;
  vc::MainPageOps saved_ops_;
  vq::QualityDelays saved_delays_;
  // Household ids passed to the dossier hook, in call order; init() replaces that hook with one
  // that just records.
  std::vector<long long> dossiers_;
  // Page kind and filters of each jump made from a big-screen card.
  std::vector<std::pair<std::string, vc::StatFilters>> gotos_;
  long long hh1_ = 0, twin1_ = 0, twin2_ = 0, headless_ = 0;
};

// Seeds the records behind the figures used below. The ids kept in members are those that the
// expected texts and jumps are built from.
void QualityPagesTest::initTestCase() {
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // Copied before init() first replaces hooks and delays, because cleanup() restores from these
  // copies.
  saved_ops_ = vc::MainPage::ops();
  saved_delays_ = vq::quality_delays();

  long long house = fx_.insert("houses", {{"building", "1栋"}, {"address", "幸福路1号"}});
  hh1_ = fx_.insert("households", {{"house_id", house}, {"household_no", "H001"}, {"head_name", "张三"}});
  // The twins share an id card but not a name, which makes the exact-id group. 张三 has a household
  // and 张叁 has none; the group's jump follows its first member, hence the dossier of hh1_.
  twin1_ = fx_.insert("residents", {{"name", "张三"}, {"id_card", "430102199001011234"}, {"household_id", hh1_},
                                    {"relation", "户主"}});
  twin2_ = fx_.insert("residents", {{"name", "张叁"}, {"id_card", "430102199001011234"}});
  // Same name and birthday with two different id cards: the second duplicate group. Neither has a
  // household, so its jump leads to the residents page.
  fx_.insert("residents", {{"name", "李四"}, {"birth_date", "1985-05-05"}, {"id_card", "430102198505051111"}});
  fx_.insert("residents", {{"name", "李四"}, {"birth_date", "1985-05-05"}, {"id_card", "430102198505052222"}});
  // No head name, and its one resident is a child, so the check-up reports 缺户主 for this household.
  headless_ = fx_.insert("households", {{"house_id", house}, {"household_no", "H002"}, {"head_name", ""}});
  fx_.insert("residents", {{"name", "王五"}, {"household_id", headless_}, {"relation", "子"}, {"id_card", "430102200001011234"}});
  // Not tied to a resident, which gives the special_unlinked finding whose jump opens the veterans
  // page.
  fx_.insert("veterans", {{"name", "老兵"}});
  // Grid coverage: 7 of 8 households visited this month is 87.5 %.
  long long house_b = fx_.insert("houses", {{"building", "2栋"}, {"address", "幸福路2号"}});
  long long grid = fx_.insert("grids", {{"name", "二网格"}});
  // The grid reaches its households through the building, so 幸福路1号 in 1栋 stays out of its
  // coverage.
  fx_.insert("grid_buildings", {{"grid_id", grid}, {"building", "2栋"}});
  // A grid with neither name nor buildings: it appears as the second bar, with value 0 and the
  // minimum width.
  fx_.insert("grids", {{"name", ""}});
  for (int i = 0; i < 8; ++i) {
    long long h = fx_.insert("households", {{"house_id", house_b}, {"household_no", "B" + std::to_string(i)}, {"is_vacant", 1}});
    // Today's date keeps the visits in the current month whenever the suite runs; a fixed date
    // would turn the coverage to 0 later.
    const QDate today = QDate::currentDate();
    // Skips the last household (i = 7), which leaves 7 visited of 8.
    if (i < 7) fx_.insert("visit_records", {{"household_id", h}, {"visit_date", today.toString(Qt::ISODate).toStdString()}});
  }
}

void QualityPagesTest::init() {
  // Message boxes of an earlier test would otherwise satisfy the wait for an error box in
  // scan_failure_keeps_the_table.
  fx_.ui.boxes.clear();
  dossiers_.clear();
  gotos_.clear();
  // Short enough to keep the suite quick, yet still a delay: duplicate_scan_and_jumps checks that
  // the dossier is not opened in the same call as the page switch.
  vq::quality_delays().dossier_ms = 10;
  auto& ops = vc::MainPage::ops();
  ops.open_dossier.replace([this](vc::MainPage&, long long hid, std::optional<long long>) { dossiers_.push_back(hid); });
  // Records the jump and still shows the page, without applying the filters to a list.
  ops.stat_goto.replace([this](vc::MainPage& m, const std::string& kind, const vc::StatFilters& f) {
    gotos_.emplace_back(kind, f);
    m.show_kind(kind);
  });
}

// The replaced hooks capture this test object and the delays are global, so both go back to the
// saved copies before the next test sets its own.
void QualityPagesTest::cleanup() {
  vt::close_dialogs();
  vc::MainPage::ops() = saved_ops_;
  vq::quality_delays() = saved_delays_;
}

// The server goes last: a read still under way on a worker thread needs it, hence the wait before
// the reset.
void QualityPagesTest::cleanupTestCase() {
  QTest::qWait(200);  // let the last workers land
  fx_.srv.reset();
}

// Without the short wait, the start-up switch could fire later and replace the page a test has
// just shown. The caller owns the page and must keep it while it uses references into its state.
std::unique_ptr<vc::MainPage> QualityPagesTest::open_admin() {
  auto m = fx_.open("admin", kAdmin);
  QTest::qWait(5);  // past the start-up switch to the workbench
  return m;
}

// Opens the big screen through the same hook as the page and returns the window kept in the page's
// state, or null. The window deletes itself on close, so callers hold the result in a QPointer.
vq::AnalyticsScreen* QualityPagesTest::open_screen(vc::MainPage& m) {
  m.show_kind("screen");
  vc::MainPage::ops().open_analytics_screen(m);
  return m.state<vq::QualityState>().screen.data();
}

void QualityPagesTest::summaries_and_rows_data() {
  QTest::addColumn<QString>("reply");
  QTest::addColumn<QString>("which");
  QTest::addColumn<QStringList>("expected");
  // name_birth stands before exact_id_card, against alphabetical order, so sorting the keys on the
  // way would fail this row.
  QTest::newRow("duplicate summary in the reply's order")
      << R"({"total_groups":3,"summary":{"name_birth":2,"exact_id_card":1}})" << "dup_summary"
      << QStringList{"共 3 组\u3000同名同生日 2\u3000身份证完全相同 1"};
  QTest::newRow("duplicate summary empty, total absent")
      << R"({"summary":{}})" << "dup_summary" << QStringList{"共 0 组\u3000未发现疑似重复"};
  // vacant_ok is left out although its count is 3, and a kind without a wording appears under its
  // own code. Score and total are taken from the reply.
  QTest::newRow("check-up summary without the vacant hint")
      << R"({"score":96,"total":2,"summary":{"missing_head":1,"vacant_ok":3,"odd_kind":1}})" << "checkup_summary"
      << QStringList{"健康分 96\u3000问题 2 项\u3000缺户主 1\u3000odd_kind 1"};
  // With vacant_ok left out nothing remains to list, so the text for sound data takes its place.
  QTest::newRow("check-up with only vacant households")
      << R"({"score":100,"total":0,"summary":{"vacant_ok":2}})" << "checkup_summary"
      << QStringList{"健康分 100\u3000问题 0 项\u3000数据较完整"};
  // Nine members show both limits: names stop at f, ids at 8, and the ninth member appears in
  // neither.
  QTest::newRow("duplicate row: first 6 names, first 8 ids")
      << R"({"severity":3,"type":"same_addr_name","title":"同址不同户同名：甲","items":[
             {"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"c"},{"id":4,"name":"d"},{"id":5,"name":"e"},
             {"id":6,"name":"f"},{"id":7,"name":"g"},{"id":8,"name":"h"},{"id":9,"name":"i"}]})"
      << "dup_row" << QStringList{"3", "同址不同户同名", "同址不同户同名：甲", "a、b、c、d、e、f", "1,2,3,4,5,6,7,8"};
  // The code stands in for the missing wording, and a group without members gives two empty cells,
  // so the row keeps its five columns.
  QTest::newRow("duplicate row of an unknown kind")
      << R"({"severity":1,"type":"new_rule","title":"t","items":[]})" << "dup_row"
      << QStringList{"1", "new_rule", "t", "", ""};
  QTest::newRow("check-up row")
      << R"({"severity":2,"type":"orphan_resident","title":"居民#5 甲 未挂户籍户","ref_type":"resident","ref_id":5})"
      << "checkup_row" << QStringList{"2", "未挂户", "居民#5 甲 未挂户籍户", "居民 #5"};
}

// The which column picks the function under test. A misspelt value leaves got empty, which fails
// against the expected cells.
void QualityPagesTest::summaries_and_rows() {
  QFETCH(QString, reply);
  QFETCH(QString, which);
  QFETCH(QStringList, expected);
  const json r = json::parse(reply.toStdString());
  QStringList got;
  if (which == "dup_summary") got << QString::fromStdString(vq::duplicate_summary(r));
  if (which == "checkup_summary") got << QString::fromStdString(vq::checkup_summary(r));
  if (which == "dup_row") got = qlist(vq::duplicate_row_cells(r));
  if (which == "checkup_row") got = qlist(vq::checkup_row_cells(r));
  QCOMPARE(got, expected);
}

// The duplicate column picks duplicate_jump or checkup_jump. The household is filled just for a
// dossier jump and the kind just for a show jump; elsewhere they stay 0 and empty.
void QualityPagesTest::jumps_data() {
  QTest::addColumn<QString>("entry");
  QTest::addColumn<bool>("duplicate");
  QTest::addColumn<int>("what");
  QTest::addColumn<qlonglong>("household");
  QTest::addColumn<QString>("kind");
  QTest::newRow("group with a household") << R"({"items":[{"id":1,"household_id":7},{"id":2}]})" << true
                                          << int(vq::Jump::dossier) << 7LL << "";
  // The first member alone decides: household 9 of the second member is not used.
  QTest::newRow("group whose first member has none") << R"({"items":[{"id":1,"household_id":null},{"id":2,"household_id":9}]})"
                                                     << true << int(vq::Jump::residents) << 0LL << "";
  QTest::newRow("group without members") << R"({"items":[]})" << true << int(vq::Jump::none) << 0LL << "";
  QTest::newRow("finding of a household") << R"({"goto":"households","ref_id":4})" << false << int(vq::Jump::dossier)
                                          << 4LL << "";
  // Without a ref there is no dossier to open, so the jump falls back to showing the households
  // page.
  QTest::newRow("household finding without ref") << R"({"goto":"households"})" << false << int(vq::Jump::show) << 0LL
                                                 << "households";
  QTest::newRow("finding of a resident") << R"({"goto":"residents","ref_id":4})" << false << int(vq::Jump::residents)
                                         << 0LL << "";
  QTest::newRow("finding of a register") << R"({"goto":"veterans","ref_id":4})" << false << int(vq::Jump::show) << 0LL
                                         << "veterans";
  // An empty goto means no jump, even with a ref_id present.
  QTest::newRow("finding without goto") << R"({"goto":"","ref_id":4})" << false << int(vq::Jump::none) << 0LL << "";
}

void QualityPagesTest::jumps() {
  QFETCH(QString, entry);
  QFETCH(bool, duplicate);
  QFETCH(int, what);
  QFETCH(qlonglong, household);
  QFETCH(QString, kind);
  const json e = json::parse(entry.toStdString());
  const vq::Jump j = duplicate ? vq::duplicate_jump(e) : vq::checkup_jump(e);
  QCOMPARE(int(j.what), what);
  QCOMPARE(qlonglong(j.household_id), household);
  QCOMPARE(QString::fromStdString(j.kind), kind);
}

// Widths are in pixels: the largest value gets 240, the others their share of it rounded down, and
// no bar is narrower than 6.
void QualityPagesTest::bar_widths_data() {
  QTest::addColumn<QString>("screen");
  QTest::addColumn<QString>("panel");
  QTest::addColumn<QStringList>("labels");
  QTest::addColumn<QList<int>>("widths");
  // A largest value of 0 must not end in a division by zero.
  QTest::newRow("all zero: every bar at the minimum")
      << R"({"age_groups":[{"label":"0-17","count":0},{"label":"未知","count":0}]})" << "age"
      << QStringList{"0-17=0", "未知=0"} << QList<int>{6, 6};
  // With 3 as the largest, 1 gives 240 * 1 / 3 = 80 and 2 gives 160. The entry without a count
  // reads as 0.
  QTest::newRow("scaled to the largest, rounded down")
      << R"({"specials":[{"label":"军人","count":3},{"label":"党员","count":1},{"label":"低保户","count":2},
             {"label":"残疾人"}]})"
      << "specials" << QStringList{"军人=3", "党员=1", "低保户=2", "残疾人=0"} << QList<int>{240, 80, 160, 6};
  // 240 * 20 / 1000 is 4.8, which is raised to 6.
  QTest::newRow("a small share keeps the minimum")
      << R"({"trends":[{"month":"2026-05","visits":1000},{"month":"2026-06","visits":20}]})" << "trends"
      << QStringList{"2026-05=1000", "2026-06=20"} << QList<int>{240, 6};
  // The rates are cut to whole numbers before scaling: 43.75 becomes 43 and 87.5 becomes 87, so
  // the width is 240 * 43 / 87 = 118. Scaling the raw rates would give 120.
  QTest::newRow("grid coverage: whole part, name else 网格 and id")
      << R"({"grid_heat":[{"id":1,"name":"一网格","visit_rate":87.5},{"id":2,"name":"","visit_rate":43.75},
             {"id":3,"visit_rate":0.0}]})"
      << "grids" << QStringList{"一网格=87", "网格2=43", "网格3=0"} << QList<int>{240, 118, 6};
}

void QualityPagesTest::bar_widths() {
  QFETCH(QString, screen);
  QFETCH(QString, panel);
  QFETCH(QStringList, labels);
  QFETCH(QList<int>, widths);
  const json s = json::parse(screen.toStdString());
  // A panel name other than the first three falls through to the grid bars.
  const std::vector<vq::Bar> bars = panel == "age"        ? vq::age_bars(s)
                                    : panel == "specials" ? vq::special_bars(s)
                                    : panel == "trends"   ? vq::trend_bars(s)
                                                          : vq::grid_bars(s);
  QStringList got;
  QList<int> got_widths;
  for (const auto& b : bars) {
    got << QString::fromStdString(b.label) + "=" + QString::number(b.value);
    got_widths << vq::bar_width(b.value, vq::bar_scale(bars));
  }
  QCOMPARE(got, labels);
  QCOMPARE(got_widths, widths);
}

void QualityPagesTest::duplicate_scan_and_jumps() {
  auto m = open_admin();
  m->show_kind("duplicates");
  QCoreApplication::processEvents();  // the new page's widgets are shown
  auto& sh = m->state<vc::shells::ShellsState>();
  QVERIFY(sh.tree_duplicates);
  QCOMPARE(sh.tree_duplicates->topLevelItemCount(), 0);  // loads on request only
  vt::button_in(m.get(), QStringLiteral("开始扫描"))->click();
  // The load counter rises once the reply has been handled, so the table and summary can be read
  // after it.
  QTRY_COMPARE(m->state<vq::QualityState>().duplicate_loads, 1);
  QCOMPARE(sh.dup_summary->text(), QStringLiteral("共 2 组\u3000身份证完全相同 1\u3000同名同生日 1"));
  const QString ids = QString::number(twin1_) + "," + QString::number(twin2_);
  QCOMPARE(row_texts(sh.tree_duplicates, 0),
           (QStringList{"1", "身份证完全相同", "身份证完全相同（2人）", "张三、张叁", ids}));
  // Just severity and kind are compared, since the ids of the two 李四 records are not kept by the
  // set-up.
  QCOMPARE(row_texts(sh.tree_duplicates, 1).mid(0, 2), (QStringList{"2", "同名同生日"}));

  // The first member has a household: its dossier after the households page.
  activate_row(sh.tree_duplicates, 0);
  QCOMPARE(m->current_kind, std::string("households"));
  // The page switch happens at once and the dossier follows after the delay, so nothing may be
  // recorded yet.
  QVERIFY(dossiers_.empty());
  QTRY_COMPARE(dossiers_, std::vector<long long>{hh1_});
  // Without a household: the residents page, no dossier.
  activate_row(sh.tree_duplicates, 1);
  QCOMPARE(m->current_kind, std::string("residents"));
  // Three times the 10 ms dossier delay, so a dossier opened by mistake would have been recorded
  // by now.
  QTest::qWait(30);
  QCOMPARE(dossiers_.size(), size_t(1));
  // Nothing selected: nothing happens.
  m->show_kind("duplicates");
  sh.tree_duplicates->clearSelection();
  sh.tree_duplicates->setCurrentItem(nullptr);
  // Called directly, because there is no row to double-click.
  vc::MainPage::ops().dup_goto(*m);
  QCOMPARE(m->current_kind, std::string("duplicates"));
}

void QualityPagesTest::checkup_and_jumps() {
  auto m = open_admin();
  m->show_kind("checkup");
  QCoreApplication::processEvents();
  auto& sh = m->state<vc::shells::ShellsState>();
  vt::button_in(m.get(), QStringLiteral("开始体检"))->click();
  QTRY_COMPARE(m->state<vq::QualityState>().checkup_loads, 1);
  // Asks the same route again and uses the reply as the expectation; this works because no record
  // changes between the two reads.
  const json reply = fx_.last_api().get("/api/quality/checkup");
  QCOMPARE(sh.checkup_summary->text(), QString::fromStdString(vq::checkup_summary(reply)));
  QVERIFY(sh.checkup_summary->text().startsWith(QStringLiteral("健康分 ")));
  QCOMPARE(sh.tree_checkup->topLevelItemCount(), int(reply["items"].size()));
  // Uses the position in the reply as the table row, so the table has to keep the reply's order.
  // An absent type gives -1, which activate_row reports as a missing row.
  auto row_of = [&](const std::string& type) {
    for (size_t i = 0; i < reply["items"].size(); ++i)
      if (reply["items"][i]["type"] == type) return int(i);
    return -1;
  };
  QCOMPARE(row_texts(sh.tree_checkup, row_of("missing_head")),
           (QStringList{"1", "缺户主", "户籍户#" + QString::number(headless_) + " 缺少在世户主关系",
                        "户籍户 #" + QString::number(headless_)}));
  // No finding shows a stored code for its kind or the record it points at.
  const QRegularExpression code("^[a-z_]+\\b");
  for (int i = 0; i < sh.tree_checkup->topLevelItemCount(); ++i) {
    const QStringList cells = row_texts(sh.tree_checkup, i);
    // Cell 1 is the kind and cell 3 the record. A raw code such as missing_head would match the
    // pattern; 缺户主 does not.
    QVERIFY2(!code.match(cells[1]).hasMatch() && !code.match(cells[3]).hasMatch(), qPrintable(cells.join('|')));
  }
  velso::testing::shot(m.get(), "checkup_words");

  activate_row(sh.tree_checkup, row_of("missing_head"));
  QCOMPARE(m->current_kind, std::string("households"));
  QTRY_COMPARE(dossiers_, std::vector<long long>{headless_});
  activate_row(sh.tree_checkup, row_of("orphan_resident"));
  QCOMPARE(m->current_kind, std::string("residents"));
  activate_row(sh.tree_checkup, row_of("special_unlinked"));
  QCOMPARE(m->current_kind, std::string("veterans"));
}

void QualityPagesTest::scan_failure_keeps_the_table() {
  auto m = open_admin();
  m->show_kind("duplicates");
  auto& sh = m->state<vc::shells::ShellsState>();
  vc::MainPage::ops().load_duplicates(*m);
  QTRY_COMPARE(m->state<vq::QualityState>().duplicate_loads, 1);
  const QString summary = sh.dup_summary->text();
  // Changed after one good load, so there is a table and a summary that the failure could wipe.
  fx_.last_api().set_base(fx_.last_api().base() + "/gone");  // every route answers 404
  vc::MainPage::ops().load_duplicates(*m);
  QTRY_VERIFY(!fx_.ui.boxes.empty());
  QCOMPARE(fx_.ui.boxes.back().title, QStringLiteral("错误"));
  QCOMPARE(sh.tree_duplicates->topLevelItemCount(), 2);
  QCOMPARE(sh.dup_summary->text(), summary);
}

void QualityPagesTest::big_screen_cards_bars_and_refresh() {
  // Set before the window opens, because its timer already has the interval when open_screen
  // returns.
  vq::quality_delays().screen_refresh_ms = 60;
  auto m = open_admin();
  QPointer<vq::AnalyticsScreen> w = open_screen(*m);
  QVERIFY(w);
  QVERIFY(w->isVisible());
  QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
  QCOMPARE(w->windowTitle(), QStringLiteral("岚禾系统 · 统计分析大屏"));
  QCOMPARE(w->timer()->interval(), 60);
  QTRY_VERIFY(w->refreshes_painted() >= 1);

  const json screen = fx_.last_api().get("/api/screen");
  for (size_t i = 0; i < vq::SCREEN_CARDS.size(); ++i)
    QCOMPARE(w->card_value(i)->text(), QString::number(screen["totals"][vq::SCREEN_CARDS[i].key].get<long long>()));
  // The same label starts with 加载失败： after a failed read, so this prefix also shows that the read
  // succeeded.
  QVERIFY(w->refresh_label()->text().startsWith(QStringLiteral("刷新 20")));
  auto [grid_widths, grid_values] = bars_in(w->panel(3));
  // The seeded 87.5 % shows as 87 and fills the bar; the nameless grid shows 0 at the minimum
  // width.
  QCOMPARE(grid_values, (QStringList{"87", "0"}));
  QCOMPARE(grid_widths, (QList<int>{240, 6}));
  QCOMPARE(bars_in(w->panel(0)).second.size(), 5);
  QCOMPARE(bars_in(w->panel(2)).second.size(), 6);

  // Read again while open; a second press raises the same window.
  QTRY_VERIFY(w->refreshes_painted() >= 3);
  vc::MainPage::ops().open_analytics_screen(*m);
  QCOMPARE(m->state<vq::QualityState>().screen.data(), w.data());
  w->close();
  // The QPointer turns null when the window is destroyed, so this waits for the deletion and not
  // just for the hiding.
  QTRY_VERIFY(!w);
}

void QualityPagesTest::big_screen_card_opens_filtered_list() {
  auto m = open_admin();
  QPointer<vq::AnalyticsScreen> w = open_screen(*m);
  QTRY_VERIFY(w->refreshes_painted() >= 1);
  QWidget* deceased = w->card(5);
  QCOMPARE(deceased->cursor().shape(), Qt::PointingHandCursor);
  // A click on the caption reaches the card.
  QLabel* caption = deceased->findChildren<QLabel*>().front();
  QCOMPARE(caption->text(), QStringLiteral("已故档案"));
  QTest::mouseClick(caption, Qt::LeftButton);
  // A card click closes the big screen as well as making the jump.
  QTRY_VERIFY(!w);
  QCOMPARE(gotos_.size(), size_t(1));
  QCOMPARE(gotos_[0].first, std::string("residents"));
  QCOMPARE(gotos_[0].second, (vc::StatFilters{{"life_status", "去世"}}));

  w = open_screen(*m);
  QTest::mouseClick(w->card(3), Qt::LeftButton);
  QTRY_VERIFY(!w);
  // This card carries no filter, so the list opens with an empty set.
  QCOMPARE(gotos_.back(), (std::pair<std::string, vc::StatFilters>{"visits", {}}));
}

void QualityPagesTest::big_screen_failure_and_escape() {
  auto m = open_admin();
  // Set before the window opens, so that its very first read fails.
  fx_.last_api().set_base(fx_.last_api().base() + "/gone");  // every route answers 404
  QPointer<vq::AnalyticsScreen> w = open_screen(*m);
  // The counter also rises for a failed read, which makes it usable as the wait here too.
  QTRY_VERIFY(w->refreshes_painted() >= 1);
  QVERIFY(w->refresh_label()->text().startsWith(QStringLiteral("加载失败：")));
  QCOMPARE(w->card_value(0)->text(), QStringLiteral("-"));
  QTest::keyClick(w.data(), Qt::Key_Escape);
  // Deletion may still be pending when the key press returns; then the window must at least count
  // itself as closed.
  QVERIFY(!w || w->closed());
  QTRY_VERIFY(!w);
}

// Closes the window while its first read is held, then lets the reply arrive. The gate has to be
// in place before the window opens, or that read would slip past it.
void QualityPagesTest::big_screen_reply_after_close_is_dropped() {
  auto m = open_admin();
  ScreenGate gate;
  gate.holding = true;
  gate.wrap(fx_.last_api());
  QPointer<vq::AnalyticsScreen> w = open_screen(*m);
  QVERIFY(w);
  w->close();
  QTRY_VERIFY(!w);  // deleted while its read is held
  gate.release();
  QTRY_COMPARE(gate.answers(), 1);
  // Runs what the worker posted to the GUI thread, so a reply that still reached for the deleted
  // window would do so inside this test.
  vt::drain_posted();
  QCoreApplication::processEvents();
  QVERIFY(!m->state<vq::QualityState>().screen);
}

VELSO_QTEST_MAIN(QualityPagesTest)
#include "quality_pages_test.moc"
