// The generic list page against a real in-process server over a small
// seeded village: loads, gap rows, paging, chunked filling, superseded loads,
// failure boxes, filters and the toolbar.
#include <atomic>
#include <chrono>
#include <thread>

#include <QtTest>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/ui_services.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/shots.hpp"
#include "tests/support/test_server.hpp"

namespace vc = velso::client;
using velso::json;

namespace {

// One message box as the page asked for it. kind holds info, warning or error, which lets a test
// tell a mild notice from a failure.
struct Box {
  QString kind, title, text;
};

// Stands in for the real boxes. A modal box would stop the test until someone closed it, so each
// call is just noted in order, and init() empties the list.
class RecordingUi : public vc::UiServices {
 public:
  std::vector<Box> boxes;
  void show_info(QWidget*, const QString& title, const QString& text) override { boxes.push_back({"info", title, text}); }
  void show_warning(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({"warning", title, text});
  }
  void show_error(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({"error", title, text});
  }
};

// Returns the mark "<absent>" for a key that was not sent, since an empty value is a valid one:
// after clearing, q is sent empty while gender is not sent.
QString param(const vc::Params& p, const std::string& key) {
  for (const auto& [k, v] : p)
    if (k == key) return QString::fromStdString(v);
  return "<absent>";
}

// Gives null when the page has no such filter or when it is not a combo box, so callers that are
// unsure check it first.
QComboBox* combo(vc::ListPage& page, const std::string& name) {
  return qobject_cast<QComboBox*>(page.filter_widget(name));
}

}  // namespace

// The server is seeded once and shared, while each test makes its own pages on a new Api. Counts
// such as 44 households or 205 members come from that seed, so a test that adds rows must remove
// them again, as the group test does.
class ListPageTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void gap_rows_and_label();
  void chunked_filling();
  void paging_holds_at_the_ends();
  void superseded_load_dropped();
  void superseded_batches_dropped();
  void failure_boxes();
  void filters_reach_the_server();
  void a_choice_in_the_filter_row_reloads();
  void stat_goto_clears_then_sets();
  void stored_filters_shown_and_cleared();
  void group_choices_refresh();
  void writer_buttons();
  void double_click_and_commands();
  void other_kinds_load();

 private:
  long long insert(const std::string& table, const json& values);
  // The page keeps using *api_, so it must be gone before init() replaces the Api. The tests hold
  // it in a local variable for that reason.
  std::unique_ptr<vc::ListPage> page(const std::string& kind);
  bool load_and_wait(vc::ListPage& p);
  void choose_group(vc::ListPage& p, long long gid);

  std::unique_ptr<velso::test::TestServer> srv_;
  // Declared after srv_, so it is destroyed before the server it talks to.
  std::unique_ptr<vc::Api> api_;
  RecordingUi ui_;
  // One admin login serves the whole run. Some tests overwrite the token in their Api, and init()
  // sets this one again.
  std::string token_;
  // Ids of 1组 and 2组. choose_group() looks the choices up by them.
  long long g1_ = 0, g2_ = 0;
  // Id of 甲一, the first member in the list of 1组, checked as row id, as first selected id and as
  // the person opened.
  long long a_head_ = 0;
};

// Columns, marks and arguments grow in one loop and so stay in step: name and sort_order give
// "(name, sort_order) VALUES (%s, %s)". Keys are pasted into the statement as they are and must be
// column names; the values are bound.
long long ListPageTest::insert(const std::string& table, const json& values) {
  std::string cols, marks;
  velso::db::Args args;
  for (const auto& [k, v] : values.items()) {
    cols += (cols.empty() ? "" : ", ") + k;
    marks += marks.empty() ? "%s" : ", %s";
    args.push_back(v);
  }
  auto c = srv_->connect();
  long long id = c->exec("INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", args).lastrowid;
  // The server reads through connections of its own and would not see the row before this commit.
  c->commit();
  return id;
}

// Group 1组: households A (head 男 + spouse 女, and a dead member), B (head 男),
// C (head 女 + son 男), in house 甲栋. Group 2组: 41 households of 5 in 乙栋.
// One resident without a household.
void ListPageTest::initTestCase() {
  srv_ = std::make_unique<velso::test::TestServer>(velso::test::Backend::sqlite);
  token_ = srv_->admin_token();
  g1_ = insert("village_groups", {{"name", "1组"}, {"sort_order", 1}});
  g2_ = insert("village_groups", {{"name", "2组"}, {"sort_order", 2}});
  // The first house has both coordinates and the second a latitude alone. The houses list must
  // mark one as located and the other as not.
  long long h1 = insert("houses", {{"building", "甲栋"}, {"room_no", "1"}, {"lat", 28.1}, {"lng", 112.9}});
  long long h2 = insert("houses", {{"building", "乙栋"}, {"room_no", "2"}, {"lat", 28.2}});
  auto household = [&](const std::string& no, const std::string& head, long long g, long long h) {
    return insert("households", {{"household_no", no}, {"head_name", head}, {"group_id", g}, {"house_id", h}});
  };
  auto resident = [&](long long hid, const std::string& name, const std::string& gender, const std::string& rel) {
    return insert("residents", {{"household_id", hid}, {"name", name}, {"gender", gender}, {"relation", rel},
                                {"birth_date", "1980-05-05"}});
  };
  long long a = household("001", "甲一", g1_, h1);
  long long b = household("002", "乙一", g1_, h1);
  long long c = household("003", "丙一", g1_, h1);
  a_head_ = resident(a, "甲一", "男", "户主");
  resident(a, "甲妻", "女", "配偶");
  resident(b, "乙一", "男", "户主");
  resident(c, "丙一", "女", "户主");
  resident(c, "丙子", "男", "子");
  // The dead member has no current household and keeps a link to the last one. He is therefore
  // missing from the five members of 1组 and has to be found through the life status filter.
  insert("residents", {{"household_id", nullptr}, {"last_household_id", a}, {"name", "甲父"}, {"gender", "男"},
                       {"relation", "父"}, {"birth_date", "1930-01-01"}, {"life_status", "去世"},
                       {"death_date", "2024-03-01"}});
  // 41 households of 5 make 205 members, just over one page of 200. The second page then holds the
  // 5 members of a single household.
  for (int i = 0; i < 41; ++i) {
    char no[16];
    std::snprintf(no, sizeof no, "2%03d", i);
    long long hid = household(no, "户" + std::to_string(i), g2_, h2);
    for (int m = 0; m < 5; ++m)
      resident(hid, "员" + std::to_string(i) + "-" + std::to_string(m), m % 2 ? "女" : "男", m ? "子" : "户主");
  }
  // Belongs to no household and so to no group, which is what the 未分组 choice has to find.
  insert("residents", {{"name", "无户"}, {"gender", "男"}});
}

void ListPageTest::init() {
  // A new Api for each test also drops the get wrappers and bad tokens that the previous test put
  // on the old one.
  api_ = std::make_unique<vc::Api>("http://127.0.0.1:" + std::to_string(srv_->port()));
  api_->set_token(token_);
  ui_.boxes.clear();
}

void ListPageTest::cleanup() {
  // Workers of a test must not outlive its Api.
  QTest::qWait(50);
}

// Shows the page at a fixed size, since isVisible() and the geometry checks need a window that is
// really laid out. It asks for no load; the test does that.
std::unique_ptr<vc::ListPage> ListPageTest::page(const std::string& kind) {
  auto p = std::make_unique<vc::ListPage>(kind, *api_, ui_);
  p->resize(1200, 700);
  p->show();
  return p;
}

bool ListPageTest::load_and_wait(vc::ListPage& p) {
  // The spy exists before the load starts, so the signal cannot be missed. loaded also comes after
  // a failed load, so true means the load has ended, not that it succeeded.
  QSignalSpy spy(&p, &vc::ListPage::loaded);
  p.load();
  return spy.wait(10000);
}

void ListPageTest::choose_group(vc::ListPage& p, long long gid) {
  QComboBox* box = combo(p, "group");
  QVERIFY(box);
  // The choices arrive from the server after the page is made. Four entries are the two fixed ones
  // and the two seeded groups.
  QTRY_VERIFY_WITH_TIMEOUT(box->count() >= 4, 5000);
  // The separator is part of the search text, so that id 1 does not match an entry for id 12.
  int i = box->findText(QString::number(gid) + " · ", Qt::MatchStartsWith);
  QVERIFY(i >= 0);
  box->setCurrentIndex(i);
}

void ListPageTest::gap_rows_and_label() {
  auto p = page("residents");
  choose_group(*p, g1_);
  QVERIFY(load_and_wait(*p));
  QTreeWidget* t = p->tree();
  QCOMPARE(t->objectName(), QString("tree_residents"));
  // Gap rows stand between households and not after the last one, so three households give two.
  QCOMPARE(t->topLevelItemCount(), 7);  // 5 members of 3 households, 2 gap rows
  QStringList names;
  for (int i = 0; i < t->topLevelItemCount(); ++i) names << t->topLevelItem(i)->text(1);
  QCOMPARE(names, (QStringList{"甲一", "甲妻", "", "乙一", "", "丙一", "丙子"}));
  // A row keeps its id in the first data role and its tag in the next. Gap rows have made-up ids
  // that cannot be mistaken for a resident's number.
  QCOMPARE(t->topLevelItem(2)->data(0, Qt::UserRole).toString(), QString("__gap__1"));
  QCOMPARE(t->topLevelItem(4)->data(0, Qt::UserRole).toString(), QString("__gap__2"));
  QCOMPARE(t->topLevelItem(2)->data(0, Qt::UserRole + 1).toString(), QString("hh_gap"));
  QVERIFY(!(t->topLevelItem(2)->flags() & Qt::ItemIsSelectable));
  QCOMPARE(t->topLevelItem(0)->data(0, Qt::UserRole).toString(), QString::number(a_head_));
  // The label, the total and last_items() count residents, so the two gap rows of the table do not
  // appear in these numbers.
  QCOMPARE(p->page_label()->text(), QString("共 5 条 · 第 1/1 页"));
  QCOMPARE(p->last_items().size(), size_t(5));
  QCOMPARE(p->total(), 5LL);

  // Gap rows are not selectable, so selecting everything gives the 5 residents and no gap id gets
  // into a batch command.
  t->selectAll();
  QCOMPARE(p->selected_ids().size(), size_t(5));
  QCOMPARE(p->selected_ids().front(), a_head_);

  // A second load numbers its gap rows from 1 again.
  QVERIFY(load_and_wait(*p));
  QCOMPARE(t->topLevelItemCount(), 7);
  QCOMPARE(t->topLevelItem(2)->data(0, Qt::UserRole).toString(), QString("__gap__1"));
}

void ListPageTest::chunked_filling() {
  auto p = page("residents");
  choose_group(*p, g2_);
  std::vector<int> batches;
  // Connected before the load so that the first batch is seen too. The model reports each batch as
  // one range, and last - first + 1 is its size.
  connect(p->tree()->model(), &QAbstractItemModel::rowsInserted, p.get(),
          [&](const QModelIndex&, int first, int last) { batches.push_back(last - first + 1); });
  QVERIFY(load_and_wait(*p));
  // 200 members of 40 households and 39 gap rows, 60 rows per tick.
  QCOMPARE(p->tree()->topLevelItemCount(), 239);
  // 239 rows make three full batches and a rest of 59. loaded comes after the last batch,
  // otherwise the list would be short here.
  QCOMPARE(batches, (std::vector<int>{60, 60, 60, 59}));
}

void ListPageTest::paging_holds_at_the_ends() {
  auto p = page("residents");
  choose_group(*p, g2_);
  QVERIFY(load_and_wait(*p));
  // 205 members at 200 to a page need 2 pages.
  QCOMPARE(p->page_label()->text(), QString("共 205 条 · 第 1/2 页"));

  QSignalSpy spy(p.get(), &vc::ListPage::loaded);
  // Clicks a button and waits for the load it causes. A press at either end must load as well, or
  // the wait would run out and the check fail.
  auto press = [&](const char* cmd) {
    p->button(cmd)->click();
    return spy.wait(10000);
  };
  QVERIFY(press("next_page"));
  QCOMPARE(p->page_no(), 2);
  QCOMPARE(p->last_items().size(), size_t(5));
  QCOMPARE(p->page_label()->text(), QString("共 205 条 · 第 2/2 页"));
  // Already on the last page, so the number must stay at 2 and the same 5 members load again.
  QVERIFY(press("next_page"));
  QCOMPARE(p->page_no(), 2);
  QCOMPARE(p->last_items().size(), size_t(5));
  QVERIFY(press("prev_page"));
  // The first press went back to page 1; this one must not go below it.
  QVERIFY(press("prev_page"));
  QCOMPARE(p->page_no(), 1);
  QCOMPARE(p->page_label()->text(), QString("共 205 条 · 第 1/2 页"));
  // "查询" starts again at page 1.
  QVERIFY(press("next_page"));
  QVERIFY(press("query"));
  QCOMPARE(p->page_no(), 1);
}

void ListPageTest::superseded_load_dropped() {
  // The older load (men) answers only after the newer one (women) has been shown.
  std::atomic<int> slow_done{0};
  api_->wrap_get([&](vc::Api::GetOp inner) {
    return [inner, &slow_done](const std::string& path, const vc::Params& params) {
      bool men = false;
      for (const auto& [k, v] : params) men = men || (k == "gender" && v == "男");
      // The answer is fetched first and held back afterwards, so the older load has real data in
      // hand when it arrives 400 ms late.
      json r = inner(path, params);
      if (men) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ++slow_done;
      }
      return r;
    };
  });
  auto p = page("residents");
  QSignalSpy spy(p.get(), &vc::ListPage::loaded);
  // Setting a choice in code does not load, so the two load() calls are the two requests under
  // test.
  combo(*p, "gender")->setCurrentText("男");
  p->load();
  combo(*p, "gender")->setCurrentText("女");
  p->load();
  QVERIFY(spy.wait(10000));
  // The test must outlast the slow request: only when it has answered, and has had 100 ms to reach
  // the page, does an unchanged list prove anything. It also keeps slow_done alive while the
  // wrapper still uses it.
  QTRY_COMPARE_WITH_TIMEOUT(slow_done.load(), 1, 5000);
  QTest::qWait(100);
  // The superseded load may neither fill the list nor report itself as loaded.
  QCOMPARE(spy.count(), 1);
  QVERIFY(!p->last_items().empty());
  for (const auto& it : p->last_items()) QCOMPARE(it.value("gender", ""), std::string("女"));
  for (int i = 0; i < p->tree()->topLevelItemCount(); ++i) {
    auto* row = p->tree()->topLevelItem(i);
    // Gap rows have no gender and are passed over.
    if (row->data(0, Qt::UserRole + 1).toString() != "hh_gap") QCOMPARE(row->text(7), QString("女"));
  }
}

void ListPageTest::superseded_batches_dropped() {
  auto p = page("residents");
  choose_group(*p, g2_);
  long long g1 = g1_;
  bool started = false, newer_began = false;
  int stale_rows = 0;  // rows of the older load inserted after the newer one began
  connect(p->tree()->model(), &QAbstractItemModel::rowsInserted, p.get(), [&, g1](const QModelIndex&, int first, int last) {
    // Members of 2组 have names that begin with 员 and those of 1组 do not, so the name column tells
    // which load a row came from.
    if (newer_began)
      for (int i = first; i <= last; ++i) stale_rows += p->tree()->topLevelItem(i)->text(1).startsWith("员") ? 1 : 0;
    // The newer load inserts rows too; without this check each insertion would start yet another
    // load.
    if (started) return;
    started = true;
    // A newer load begins while the older one still has batches to insert.
    QTimer::singleShot(0, p.get(), [&, g1] {
      QComboBox* box = combo(*p, "group");
      box->setCurrentIndex(box->findText(QString::number(g1) + " · ", Qt::MatchStartsWith));
      p->load();
      newer_began = true;
    });
  });
  QSignalSpy spy(p.get(), &vc::ListPage::loaded);
  p->load();
  QVERIFY(spy.wait(10000));
  QTest::qWait(50);
  // One signal for two loads: the older one was cut off before its end and never reported.
  QCOMPARE(spy.count(), 1);
  QCOMPARE(stale_rows, 0);
  QCOMPARE(p->tree()->topLevelItemCount(), 7);
  QCOMPARE(p->last_items().size(), size_t(5));
  QCOMPARE(p->page_label()->text(), QString("共 5 条 · 第 1/1 页"));
}

void ListPageTest::failure_boxes() {
  // A civil register whose route the server does not serve (an older server).
  api_->wrap_get([](vc::Api::GetOp inner) {
    return [inner](const std::string& path, const vc::Params& params) -> json {
      // Fails the register's route as a server without it would, while other paths pass through,
      // so the residents part below still loads.
      if (path.find("only") != std::string::npos) throw vc::ApiError(404, "Not Found");
      return inner(path, params);
    };
  });
  auto civil = page("only_children");
  QVERIFY(load_and_wait(*civil));
  // A register the server does not know gives a notice of kind info under the register's own
  // title, not an error.
  QCOMPARE(ui_.boxes.size(), size_t(1));
  QCOMPARE(ui_.boxes[0].kind, QString("info"));
  QCOMPARE(ui_.boxes[0].title, QString("独生子女"));
  QVERIFY2(ui_.boxes[0].text.startsWith("「独生子女」暂时无法加载。\n"), qPrintable(ui_.boxes[0].text));
  QVERIFY(ui_.boxes[0].text.endsWith("\n\n若列表本应为空，可忽略；若持续失败请更新服务器端。"));
  QVERIFY(civil->last_items().empty());

  // Any other list: an error box, an emptied table and "共 0 条".
  ui_.boxes.clear();
  auto p = page("residents");
  QVERIFY(load_and_wait(*p));
  QVERIFY(p->tree()->topLevelItemCount() > 0);
  // The list is filled first and the token spoiled afterwards, so the emptied table below shows
  // that a failed load removes old rows.
  api_->set_token("not-a-token");
  QVERIFY(load_and_wait(*p));
  QCOMPARE(ui_.boxes.size(), size_t(1));
  QCOMPARE(ui_.boxes[0].kind, QString("error"));
  QCOMPARE(ui_.boxes[0].title, QString("错误"));
  QVERIFY(!ui_.boxes[0].text.isEmpty());
  QCOMPARE(p->tree()->topLevelItemCount(), 0);
  QVERIFY(p->last_items().empty());
  QCOMPARE(p->total(), 0LL);
  QCOMPARE(p->page_label()->text(), QString("共 0 条"));
}

void ListPageTest::filters_reach_the_server() {
  auto p = page("residents");
  auto names = [&] {
    QStringList out;
    for (const auto& it : p->last_items()) out << QString::fromStdString(it.value("name", ""));
    return out;
  };
  // The blanks around 甲 must not reach the search. The house 甲栋 holds the households of 1组, where
  // two women live.
  qobject_cast<QLineEdit*>(p->filter_widget("building"))->setText(" 甲 ");
  combo(*p, "gender")->setCurrentText("女");
  QVERIFY(load_and_wait(*p));
  QCOMPARE(names(), (QStringList{"甲妻", "丙一"}));

  combo(*p, "gender")->setCurrentIndex(0);
  // The building filter is still set. 2组 has 164 residents with the relation 子, so a single result
  // shows that both filters were applied together.
  combo(*p, "relation")->setCurrentText("子");
  QVERIFY(load_and_wait(*p));
  QCOMPARE(names(), (QStringList{"丙子"}));

  combo(*p, "relation")->setCurrentIndex(0);
  combo(*p, "life_status")->setCurrentText("去世");
  // The building has to be cleared, because the dead member no longer belongs to a household with
  // a house.
  qobject_cast<QLineEdit*>(p->filter_widget("building"))->clear();
  QVERIFY(load_and_wait(*p));
  QCOMPARE(names(), (QStringList{"甲父"}));

  combo(*p, "life_status")->setCurrentText("在世");
  combo(*p, "group")->setCurrentText("未分组");
  // Three filters at once: living, without a group, and a name containing 无. The index 0 entries
  // used above mean no restriction.
  p->q_entry()->setText("无");
  QVERIFY(load_and_wait(*p));
  QCOMPARE(names(), (QStringList{"无户"}));
}

// Picking 去世 (or any choice of the filter row) reloads the list at once
// from its first page; setting a choice in code does not.
void ListPageTest::a_choice_in_the_filter_row_reloads() {
  auto p = page("residents");
  QVERIFY(load_and_wait(*p));
  QComboBox* life = combo(*p, "life_status");
  QVERIFY(life);
  const int dead = life->findText("去世");
  // There must be an entry above 去世, because the test starts from that one and moves down by one
  // key press.
  QVERIFY(dead > 0);
  QSignalSpy loaded(p.get(), &vc::ListPage::loaded);
  // A choice set in code must not load, since stored filters are set that way. The wait gives a
  // wrong load time to appear.
  life->setCurrentIndex(dead - 1);
  QTest::qWait(50);
  QCOMPARE(loaded.count(), 0);
  life->setFocus();
  QTest::keyClick(life, Qt::Key_Down);  // the clerk's choice
  QCOMPARE(life->currentIndex(), dead);
  QVERIFY(loaded.wait(10000));
  QVERIFY(!p->last_items().empty());
  for (const auto& it : p->last_items()) QCOMPARE(it.value("life_status", ""), std::string("去世"));
}

void ListPageTest::stat_goto_clears_then_sets() {
  auto p = page("residents");
  // Leaves a gender, a death date and a search text behind, so that the counter's filters can be
  // shown to replace them.
  combo(*p, "gender")->setCurrentText("男");
  p->set_filters({{"death_from", "2020-01-01"}});
  p->q_entry()->setText("甲");
  QVERIFY(load_and_wait(*p));

  // A counter: "去世" aged 80 or more, whatever the page showed before.
  p->clear_filters();
  p->set_filters({{"life_status", "去世"}, {"age_min", "80"}});
  vc::Params params = p->_filter_params();
  QCOMPARE(param(params, "life_status"), QString("去世"));
  QCOMPARE(param(params, "age_min"), QString("80"));
  QCOMPARE(param(params, "gender"), QString("<absent>"));
  QCOMPARE(param(params, "death_from"), QString("<absent>"));
  QCOMPARE(param(params, "q"), QString(""));
  QCOMPARE(param(params, "page"), QString("1"));
  QVERIFY(load_and_wait(*p));
  // 甲父, born in 1930 and dead in 2024, is the one resident who is both dead and over 80.
  QCOMPARE(p->last_items().size(), size_t(1));
  QCOMPARE(p->last_items()[0].value("name", ""), std::string("甲父"));

  // Residents drop stored bounds the counter does not give; other genders mean all.
  p->set_filters({{"gender", "其他"}, {"age_max", " 90 "}});
  params = p->_filter_params();
  QCOMPARE(param(params, "age_min"), QString("<absent>"));
  QCOMPARE(param(params, "age_max"), QString("90"));
  QCOMPARE(combo(*p, "gender")->currentText(), QString("全部性别"));
  // A bound that is no number is left out of the request and not passed on for the server to
  // refuse.
  p->set_filters({{"age_min", "八十"}});
  QCOMPARE(param(p->_filter_params(), "age_min"), QString("<absent>"));

  auto v = page("veterans");
  // A list takes the filters it has. Veterans have a service status but no gender filter, so that
  // key is dropped.
  v->set_filters({{"service_status", "优抚对象"}, {"gender", "男"}});
  QCOMPARE(param(v->_filter_params(), "service_status"), QString("优抚对象"));
  QCOMPARE(param(v->_filter_params(), "gender"), QString("<absent>"));
  auto h = page("households");
  h->set_filters({{"flag", "人户分离"}});
  // The choice shown to the clerk and the value sent differ: 人户分离 goes to the server as separated.
  QCOMPARE(param(h->_filter_params(), "flag"), QString("separated"));
  h->clear_filters();
  QCOMPARE(param(h->_filter_params(), "flag"), QString("<absent>"));
}

void ListPageTest::stored_filters_shown_and_cleared() {
  auto p = page("residents");
  QPushButton* age = p->stored_filter_chip("age");
  QPushButton* death = p->stored_filter_chip("death");
  QVERIFY(age && death);
  QVERIFY(age->isHidden() && death->isHidden());

  // A counter's bounds show beside the other filters, in words.
  p->set_filters({{"life_status", "去世"}, {"age_min", "80"}});
  QVERIFY(age->isVisible() && death->isHidden());
  QCOMPARE(age->text(), QString("年龄 80岁及以上  ✕"));
  // Same parent and same vertical centre mean that the chip sits in the filter row itself and not
  // on a line of its own.
  QCOMPARE(age->parentWidget(), p->filter_widget("life_status")->parentWidget());
  QCOMPARE(age->geometry().center().y(), p->filter_widget("life_status")->geometry().center().y());
  // The death dates replace the age bounds, so one chip appears as the other goes.
  p->set_filters({{"death_from", "2020-01-01"}, {"death_to", "2020-12-31"}});
  QVERIFY(age->isHidden() && death->isVisible());
  QCOMPARE(death->text(), QString("去世 2020-01-01 至 2020-12-31  ✕"));

  // Its own click drops that group and loads the first page without it.
  p->set_filters({{"age_min", "60"}, {"age_max", "70"}, {"death_to", "2020-12-31"}});
  QCOMPARE(age->text(), QString("年龄 60~70岁  ✕"));
  QCOMPARE(death->text(), QString("去世 2020-12-31 及以前  ✕"));
  velso::testing::shot(p.get(), "residents_counter_filters");
  QSignalSpy spy(p.get(), &vc::ListPage::loaded);
  // The click must remove both age bounds and leave the death date, which is checked in the
  // parameters as well as on the chips.
  age->click();
  QVERIFY(spy.wait(10000));
  QVERIFY(age->isHidden() && death->isVisible());
  vc::Params params = p->_filter_params();
  QCOMPARE(param(params, "age_min"), QString("<absent>"));
  QCOMPARE(param(params, "age_max"), QString("<absent>"));
  QCOMPARE(param(params, "death_to"), QString("2020-12-31"));

  // Clearing the filters clears them with the rest; a bound that is no number shows nothing.
  p->clear_filters();
  QVERIFY(age->isHidden() && death->isHidden());
  p->set_filters({{"age_min", "八十"}});
  QVERIFY(age->isHidden());
}

void ListPageTest::group_choices_refresh() {
  auto p = page("residents");
  choose_group(*p, g1_);
  QComboBox* box = combo(*p, "group");
  // The two fixed entries come first and the groups follow by sort order, so 3组, added below,
  // lands at index 4.
  QCOMPARE(box->itemText(0), QString("全部小组"));
  QCOMPARE(box->itemText(1), QString("未分组"));
  QCOMPARE(box->itemText(2), QString::number(g1_) + " · 1组");
  QString chosen = box->currentText();

  long long g3 = insert("village_groups", {{"name", "3组"}, {"sort_order", 3}});
  p->_refresh_group_filter_options();
  // The refresh answers later, so the test waits for the count: two fixed entries and three
  // groups. The clerk's choice must survive it.
  QTRY_COMPARE_WITH_TIMEOUT(box->count(), 5, 5000);
  QCOMPARE(box->currentText(), chosen);

  // Chooses the group that is about to be deleted. After the refresh its entry is gone and the
  // choice falls back to all groups.
  box->setCurrentIndex(4);
  auto c = srv_->connect();
  c->exec("DELETE FROM village_groups WHERE id=%s", {g3});
  c->commit();
  p->_refresh_group_filter_options();
  QTRY_COMPARE_WITH_TIMEOUT(box->count(), 4, 5000);
  QCOMPARE(box->currentText(), QString("全部小组"));

  // Options that cannot be loaded leave the choices as they are.
  api_->set_token("bad");
  p->_refresh_group_filter_options();
  // Nothing signals a failed refresh here, so the test waits a while and then checks that the four
  // choices are still there.
  QTest::qWait(300);
  QCOMPARE(box->count(), 4);
}

void ListPageTest::writer_buttons() {
  auto r = page("residents");
  // A new page starts without write access. The writing buttons exist but are hidden, and
  // set_can_write(true) brings them out.
  for (const char* cmd : {"compare_import_kind", "add_item", "soft_delete_selected", "batch_decease_selected",
                          "batch_move_selected", "decease_selected_resident"})
    QVERIFY2(r->button(cmd) && r->button(cmd)->isHidden(), cmd);
  for (const char* cmd : {"export_kind", "print_kind", "open_selected_resident_card", "query", "next_page"})
    QVERIFY2(r->button(cmd) && !r->button(cmd)->isHidden(), cmd);
  r->set_can_write(true);
  QVERIFY(!r->button("compare_import_kind")->isHidden());
  QCOMPARE(r->button("add_item")->text(), QString("新增居民"));

  auto g = page("groups");
  g->set_can_write(true);
  // Groups have no import button at all, so null is expected here, not a hidden button.
  QVERIFY(!g->button("compare_import_kind"));
  QVERIFY(!g->button("add_item")->isHidden());
  QVERIFY(g->page_label());
  QVERIFY(!page("veterans")->page_label());
}

void ListPageTest::double_click_and_commands() {
  auto p = page("residents");
  choose_group(*p, g1_);
  QVERIFY(load_and_wait(*p));
  QSignalSpy person(p.get(), &vc::ListPage::open_person);
  QSignalSpy cmds(p.get(), &vc::ListPage::command);
  // The signal is emitted directly, since the test needs the row and not the mouse position. A gap
  // row has no resident to open and must stay silent.
  emit p->tree()->itemDoubleClicked(p->tree()->topLevelItem(2), 0);  // a gap row
  QCOMPARE(person.count(), 0);
  emit p->tree()->itemDoubleClicked(p->tree()->topLevelItem(0), 0);
  QCOMPARE(person.count(), 1);
  QCOMPARE(person.at(0).at(0).toLongLong(), a_head_);
  // The button does nothing but name its command; whoever owns the page carries it out.
  p->button("export_kind")->click();
  QCOMPARE(cmds.count(), 1);
  QCOMPARE(cmds.at(0).at(0).toString(), QString("export_kind"));

  auto h = page("households");
  QVERIFY(load_and_wait(*h));
  QSignalSpy dossier(h.get(), &vc::ListPage::open_household);
  emit h->tree()->itemDoubleClicked(h->tree()->topLevelItem(0), 0);
  QCOMPARE(dossier.count(), 1);
}

void ListPageTest::other_kinds_load() {
  auto houses = page("houses");
  QVERIFY(load_and_wait(*houses));
  QCOMPARE(houses->tree()->topLevelItemCount(), 2);
  QStringList marks;
  for (int i = 0; i < 2; ++i) marks << houses->tree()->topLevelItem(i)->text(5);
  // Sorted, because the order of the two houses does not matter here.
  marks.sort();
  QCOMPARE(marks, (QStringList{"已标注", "未标注"}));

  auto groups = page("groups");
  QVERIFY(load_and_wait(*groups));
  QVERIFY(groups->total() >= 2);
  QCOMPARE(groups->tree()->headerItem()->text(5), QString("户籍户数"));

  auto households = page("households");
  QVERIFY(load_and_wait(*households));
  // 3 households in 1组 and 41 in 2组. They fit on one page, as the label shows.
  QCOMPARE(households->total(), 44LL);
  QCOMPARE(households->page_label()->text(), QString("共 44 条 · 第 1/1 页"));

  // Nothing was seeded for these registers. An empty list must load like any other, and the last
  // check makes sure that no box came up for any page of this test.
  for (const char* kind : {"veterans", "dibao_households", "tekun_households", "disabled_persons"}) {
    auto p = page(kind);
    QVERIFY2(load_and_wait(*p), kind);
    QVERIFY2(p->last_items().empty(), kind);
  }
  QVERIFY2(ui_.boxes.empty(), ui_.boxes.empty() ? "" : qPrintable(ui_.boxes[0].text));
}

VELSO_QTEST_MAIN(ListPageTest)
#include "list_page_test.moc"
