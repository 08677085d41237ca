// The person card window against a real in-process server over a small
// village: the two paints and the history, the household and family blocks,
// the member sections, the writers' buttons, the deceased and the resident
// without a household, a slow first paint, the copy chips, the column flow
// and one card per resident painted again in place after an edit. The family
// view is answered by a scripted read of the test's access object.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <QtTest>

#include <QFrame>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "client/card/person_card.hpp"
#include "client/core/theme.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/style.hpp"
#include "tests/client/layout_faults.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"

namespace vc = velso::client;
namespace vt = velso::testing;
using velso::json;

namespace {

const char* kAdmin = "admin-pass-1";
// Used both to create viewer1 in initTestCase and to log that user in, so the two uses have to
// stay the same string.
const char* kPassword = "pass-1234";

// A chip's frame by its label.
QFrame* chip(QWidget* root, const QString& label) {
  // Visibility is judged relative to root, so a chip hidden inside the card is skipped even though
  // it still exists as a child. Null means no visible chip has that label, which the tests also
  // use to check that a chip is absent.
  for (auto* f : root->findChildren<QFrame*>("copyChip"))
    if (f->property("velsoChipLabel").toString() == label && f->isVisibleTo(root)) return f;
  return nullptr;
}

// Unlike chip(), this does not look at visibility: a null result means the toast is no longer
// among root's children, not just hidden.
QWidget* toast(QWidget* root) { return root->findChild<QWidget*>(vc::card::COPY_TOAST); }

}  // namespace

// Qt Test runs init and cleanup around each test function and each data row, so every run gets a
// new main page and fresh hooks. The server and its rows are set up once and shared, and the slots
// run in the order declared here, so a row changed by one test is seen changed by the later ones.
class PersonCardTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void member_card_paints_twice_then_history();
  void viewer_sees_no_write_buttons();
  void deceased_shows_former_household();
  void resident_without_household();
  void recycled_resident_card_is_read_only();
  void party_branch_button_data();
  void party_branch_button();
  void slow_first_paint_never_wins();
  void failed_resident_read();
  void copy_chips_and_toast();
  void relatives_open_and_unlink();
  void columns_follow_the_width();
  void one_card_refreshed_in_place();
  void selected_resident_from_the_list();
  void card_grid_lays_out();

 private:
  QDialog* open_card(vc::MainPage& page, long long rid, bool wait_second = true);
  json relative(long long id, const char* name, const char* relation, bool inferred, std::optional<long long> link);

  // Declared before page_, so it is destroyed after it: members go in reverse order, and the page
  // must not outlive the fixture it was opened from.
  vt::RecordFixture fx_;
  // A copy of the hook table taken before any test touches it. cleanup puts it back, which also
  // drops lambdas that refer to a finished test's local variables.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  long long group_ = 0, household_ = 0, head_ = 0, wife_ = 0, son_ = 0, father_ = 0, alone_ = 0;
  long long activist_ = 0, member_ = 0;

  // The scripted family view and the reads the card made.
  std::mutex mu_;
  // Scripted answers by resident id. init does not clear them, so an entry added by one test
  // remains for the next; a resident without an entry gets a 404 from the hook.
  std::map<long long, json> family_;
  std::vector<std::string> paths_;
  std::atomic<int> family_delay_ms_{0};
  // While held, the light dossier's read waits until released.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool hold_dossier_ = false;
  // The flag changes under the mutex and the waiters test it as their predicate, so a release
  // cannot be missed between a reader's check and its sleep. Releasing when nothing waits is
  // harmless, which lets init and cleanup call it without conditions.
  void hold_dossier(bool on) {
    {
      std::lock_guard lk(gate_mu_);
      hold_dossier_ = on;
    }
    gate_cv_.notify_all();
  }
  // Set once the real read has returned; a read that throws leaves it false. It is atomic because
  // slow_first_paint_never_wins polls it on the UI thread while the reads run on other threads.
  std::atomic<bool> dossier_done_{false};
  // Fills and history paints seen through the hooks.
  std::vector<vc::CardFillArgs> fills_;
  std::vector<vc::HistoryTrioArgs> trios_;
};

// Builds one entry of the family view. Without a link the entry carries link_id null, and an
// inferred one also gets "via". So the wife's son becomes link_id null plus via, while her husband
// has link_id 501 and no via; the unlink test relies on that difference.
json PersonCardTest::relative(long long id, const char* name, const char* relation, bool inferred,
                              std::optional<long long> link) {
  json r = {{"id", id},          {"name", name},         {"id_card", ""},        {"gender", "未知"},
            {"life_status", "在世"}, {"link_relation", relation}, {"inferred", inferred},
            {"link_id", link ? json(*link) : json(nullptr)}};
  if (inferred) r["via"] = "与户主关系";
  return r;
}

void PersonCardTest::initTestCase() {
  // Ages are computed against this date. The wife's ID number holds the birth date 1962-07-12, so
  // on 2026-06-15 her 64th birthday is still ahead and the card must read 63. Moving the clock
  // past 12 July breaks that label.
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  group_ = fx_.insert("village_groups", {{"name", "1组"}, {"sort_order", 1}});
  long long house = fx_.insert("houses", {{"building", "甲栋"}, {"unit", "2"}, {"room_no", "301"}, {"address", "幸福路1号"}});
  household_ = fx_.insert("households", {{"household_no", "H100"}, {"head_name", "张大山"}, {"group_id", group_},
                                         {"house_id", house}, {"land_area", 12.5}});
  fx_.insert("dibao_households", {{"household_id", household_}, {"head_name", "张大山"}, {"category", "A类"},
                                  {"monthly_amount", 300}});
  // Inserts a resident and returns the new id. Without a household the household_id column is left
  // out instead of being sent as zero, and keys in extra are applied last, so they would override
  // the basic ones.
  auto person = [&](const char* name, std::optional<long long> hh, const char* relation, const char* gender,
                    const char* id_card, json extra = json::object()) {
    json r = {{"name", name}, {"relation", relation}, {"gender", gender}, {"id_card", id_card}};
    if (hh) r["household_id"] = *hh;
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return fx_.insert("residents", r);
  };
  head_ = person("张大山", household_, "户主", "男", "430102196003011234", {{"phone", "13800001111"}});
  wife_ = person("李秀英", household_, "配偶", "女", "430102196207121222", {{"ethnicity", "汉族"}, {"work_info", "本地务农"}});
  son_ = person("张小明", household_, "子", "男", "430102201009011232");
  // Belongs to no household now, but last_household_id still points to H100. That is how he is
  // counted as the one deceased member there, and how his own card can show a former household.
  father_ = person("张老汉", std::nullopt, "父", "男", "", {{"last_household_id", household_}, {"life_status", "去世"},
                                                       {"death_date", "2020-05-01"}, {"birth_date", "1930-01-01"}});
  alone_ = person("无户人", std::nullopt, "", "男", "");
  // These two bring H100 to five living members: head, wife, son and this pair. The wife's card
  // therefore announces 4 others out of 5, and another resident added to the household here would
  // change that label.
  activist_ = person("积极分子", household_, "孙子", "男", "");
  member_ = person("老党员", household_, "孙女", "女", "");
  fx_.insert("party_members", {{"resident_id", activist_}, {"name", "积极分子"}, {"party_status", "入党积极分子"}});
  fx_.insert("party_members", {{"resident_id", member_}, {"name", "老党员"}, {"party_status", "正式党员"}});

  // nlohmann turns a braced list of string-and-value pairs into an object, so groups is keyed by
  // the group name and each value is an array of relatives. total_linked is what the card prints
  // in the family heading, here 2.
  family_[wife_] = {{"groups", {{"配偶", json::array({relative(head_, "张大山", "夫", false, 501)})},
                                {"子女", json::array({relative(son_, "张小明", "子", true, std::nullopt)})}}},
                    {"total_linked", 2}};
  // Has to come before the first init, which wraps and replaces entries of this same table.
  saved_ops_ = vc::MainPage::ops();
}

void PersonCardTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.clipboard.clear();
  fx_.ui.clipboard_fails = false;
  family_delay_ms_ = 0;
  hold_dossier(false);
  dossier_done_ = false;
  {
    std::lock_guard lk(mu_);
    paths_.clear();
  }
  fills_.clear();
  trios_.clear();
  // The wrapper records the arguments and then runs the real painter, so a test can check both
  // what was handed over and the widgets that came of it. The length of fills_ is the number of
  // paints since init.
  vc::MainPage::ops().fill_resident_card.wrap([this](auto inner) {
    return [this, inner](vc::MainPage& m, const vc::CardFillArgs& a) {
      fills_.push_back(a);
      inner(m, a);
    };
  });
  // Replaced, not wrapped: the history blocks are not drawn at all in these tests, and their
  // arguments are the only thing to check.
  vc::MainPage::ops().paint_history_trio.replace(
      [this](vc::MainPage&, QWidget*, const vc::HistoryTrioArgs& a) { trios_.push_back(a); });
  // The page must be open before the next step, since last_api() is then the access object of this
  // page; a page opened later needs its own hook.
  page_ = fx_.open("admin", kAdmin);
  // The family view comes from the script; every read is recorded.
  fx_.last_api().wrap_get([this](vc::Api::GetOp inner) -> vc::Api::GetOp {
    return [this, inner](const std::string& path, const vc::Params& params) -> json {
      {
        // Held just for the append. Several reads can run at once, and keeping the lock through a
        // slow one would make the others queue behind it.
        std::lock_guard lk(mu_);
        paths_.push_back(path);
      }
      const std::string suffix = "/family";
      if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        // Sleeps before taking mu_ again. Otherwise the parallel dossier read could not record its
        // path during the delay and would be held up as well, and the test of a late family view
        // would lose its point.
        if (int ms = family_delay_ms_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // The prefix is cut off and stoll stops at the next slash, so "/api/residents/2/family"
        // gives "2/family" and then 2.
        long long rid = std::stoll(path.substr(std::string("/api/residents/").size()));
        std::lock_guard lk(mu_);
        auto it = family_.find(rid);
        if (it == family_.end()) throw vc::ApiError(404, "Not Found");
        return it->second;
      }
      // The extras route "/dossier-extras" also contains "/dossier", so it has to be excluded by
      // name; holding it too would mix up the second paint with the later history read.
      const bool dossier = path.find("/dossier") != std::string::npos && path.find("extras") == std::string::npos;
      if (dossier) {
        std::unique_lock lk(gate_mu_);
        // The limit keeps a failed test from blocking a reader for ever: after ten seconds the
        // read goes on even if it was never released. The lock ends with this block, so the server
        // is not called while the gate's mutex is held.
        gate_cv_.wait_for(lk, std::chrono::seconds(10), [this] { return !hold_dossier_; });
      }
      json r = inner(path, params);
      if (dossier) dossier_done_ = true;
      return r;
    };
  });
}

// The order matters. Held reads are released first so they can finish, the dialogs close and the
// event loop gets time for pending work, then the page goes, and the hooks it was using are
// restored last.
void PersonCardTest::cleanup() {
  hold_dossier(false);
  vt::close_dialogs();
  QTest::qWait(50);
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
}

void PersonCardTest::cleanupTestCase() {
  // Gives reads still under way time to end before the server they talk to is destroyed.
  QTest::qWait(300);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

// Opens a card and waits for a paint newer than those already recorded; null means none came
// within five seconds. With wait_second the newest paint must carry a dossier, so pass false for a
// resident without a household, where no such paint follows, or while the dossier is held.
QDialog* PersonCardTest::open_card(vc::MainPage& page, long long rid, bool wait_second) {
  const size_t before = fills_.size();
  page.open_resident_card(rid);
  if (wait_second) {
    bool painted = QTest::qWaitFor([&] { return fills_.size() > before && fills_.back().dossier.is_object(); }, 5000);
    if (!painted) return nullptr;
  } else if (!QTest::qWaitFor([&] { return fills_.size() > before; }, 5000)) {
    return nullptr;
  }
  QDialog* card = vt::open_dialog("人员卡片", true);
  // The column flow runs shortly after the paint.
  (void)QTest::qWaitFor([&] { return card && !vt::label_texts(card).filter("本户信息").isEmpty(); }, 3000);
  // The result of the wait above is not checked, so a card that never shows the household heading
  // is still returned, after three seconds, and the caller's own checks have to report it.
  return card;
}

void PersonCardTest::member_card_paints_twice_then_history() {
  // A late household: the first paint shows it loading.
  hold_dossier(true);
  // The gate keeps the dossier from arriving, so waiting for the second paint here would just time
  // out and return null.
  QDialog* first = open_card(*page_, wife_, false);
  QVERIFY(first);
  QVERIFY(fills_[0].dossier.is_null());
  // The bare paint has to say that the household is still loading, otherwise a member would look
  // like someone without a household. The family count is already right at this point, because
  // that read is not held.
  QVERIFY(fills_[0].hh_loading);
  QStringList loading = vt::label_texts(first);
  QVERIFY(loading.contains("本户信息加载中…"));
  QVERIFY(loading.contains("本户其他成员"));
  QVERIFY(loading.contains("成员列表加载中…"));
  QVERIFY(loading.contains("全家人信息（2）"));
  QVERIFY(first->findChild<QWidget*>(vc::card::HISTORY_HOST));
  QCOMPARE(fills_.size(), size_t(1));
  hold_dossier(false);
  QTRY_VERIFY(fills_.size() == 2);
  QVERIFY(fills_[1].pending_extras);
  QCOMPARE(fills_[1].family["total_linked"], json(2));
  QDialog* card = first;
  // Retried because the labels are arranged shortly after the paint that brings them, so the
  // recorded fill alone does not mean the text is on the card.
  QTRY_VERIFY(vt::label_texts(card).contains("户号：H100"));
  QCOMPARE(card->windowTitle(), QString("人员卡片 · 李秀英"));

  QStringList labels = vt::label_texts(card);
  for (const char* text : {"本人卡片", "本户 · 全家人", "本户信息", "户号：H100", "户主：张大山", "村民小组：1组",
                           "专项：低保户", "标记：无", "房屋：甲栋 2单元 301\u3000幸福路1号", "全家人信息（2）",
                           "丈夫\u3000张大山", "儿子\u3000张小明\u3000推断", "本户其他成员（4 / 共 5 人）",
                           "已故成员（1）", "张老汉\u3000父", "【当前】人员信息", "本地务农", "身份与待遇",
                           "低保：A类\u3000300 元/月", "63岁"})
    QVERIFY2(labels.contains(QString::fromUtf8(text)), text);
  for (const char* label : {"姓名", "身份证", "电话", "户主关系", "性别", "年龄", "编号", "民族", "学历", "身份", "务工信息"})
    QVERIFY2(chip(card, QString::fromUtf8(label)), label);
  QVERIFY(!chip(card, "户主耕地"));  // not the head
  QVERIFY(!chip(card, "银行账号"));  // no one-card route yet
  for (const char* b : {"打开一户一档", "编辑本人", "登记待遇", "医保结果", "关闭", "手动关联", "智能关联", "看卡片", "取消",
                        "编辑", "查看"})
    QVERIFY2(vt::button_in(card, QString::fromUtf8(b)), b);
  QVERIFY(!vt::button_in(card, "撤销去世"));
  QVERIFY(card->findChild<QWidget*>(vc::card::CARD_ACTIONS));

  // History: the loading state with each paint, then the extras alone.
  QTRY_VERIFY(!trios_.empty() && !trios_.back().loading);
  // The reference stays valid because nothing below runs the event loop: another paint would
  // append to trios_ and could move its elements.
  const vc::HistoryTrioArgs& h = trios_.back();
  QCOMPARE(h.attach_label, QString("附件 / 证件"));
  QCOMPARE(h.visit_limit, 10);
  QCOMPARE(h.attach_limit.value_or(-1), 12);
  QCOMPARE(h.change_limit, 12);
  QVERIFY(h.filter_attach_to_focus);
  QCOMPARE(h.focus_rid.value_or(0), wife_);
  QVERIFY(trios_.front().loading);
  std::lock_guard lk(mu_);
  for (const char* route : {"/benefits", "/api/head-cards", "/dossier-extras"})
    QVERIFY2(std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) { return p.find(route) != std::string::npos; }),
             route);
}

void PersonCardTest::viewer_sees_no_write_buttons() {
  // A second page beside the admin's. The hook set in init belongs to the other access object, so
  // the family answer has to be scripted again here; other reads go to the server, which knows
  // this user as a viewer.
  auto viewer = fx_.open("viewer1", kPassword);
  fx_.last_api().wrap_get([this](vc::Api::GetOp inner) -> vc::Api::GetOp {
    return [this, inner](const std::string& path, const vc::Params& params) -> json {
      if (path == "/api/residents/" + std::to_string(wife_) + "/family") return family_.at(wife_);
      return inner(path, params);
    };
  });
  QDialog* card = open_card(*viewer, wife_);
  QVERIFY(card);
  for (const char* b : {"手动关联", "智能关联", "打开一户一档", "编辑本人", "登记待遇", "编辑", "撤销去世", "取消"})
    QVERIFY2(!vt::button_in(card, QString::fromUtf8(b)), b);
  for (const char* b : {"关闭", "看卡片", "查看"}) QVERIFY2(vt::button_in(card, QString::fromUtf8(b)), b);
  // Numbers come masked for a viewer.
  QVERIFY(vt::label_texts(card).contains("4301**********1222"));
}

void PersonCardTest::deceased_shows_former_household() {
  QDialog* card = open_card(*page_, father_);
  QVERIFY(card);
  QStringList labels = vt::label_texts(card);
  QVERIFY(labels.contains("【当前】人员信息\u3000已故"));
  QVERIFY(labels.contains("户号：H100"));
  QVERIFY(labels.contains("去世日 2020-05-01\u3000原因 -"));
  // The script has no entry for this resident, so the family read ends in a 404 and the card must
  // show an empty family instead of an error. As the admin may link relatives, the text names the
  // two ways to do so.
  QVERIFY(labels.contains("暂无关联亲属。可点「手动关联」或「按户主关系生成」。"));
  QVERIFY(vt::button_in(card, "撤销去世"));
  QVERIFY(!vt::button_in(card, "编辑"));
  for (auto* l : card->findChildren<QLabel*>("cardHeader"))
    QVERIFY(l->styleSheet().contains(QString::fromStdString(vc::C.danger)));
  for (auto* f : card->findChildren<QFrame*>("personCard"))
    QVERIFY(f->styleSheet().contains(QString::fromStdString(vc::C.card_deceased)));
}

void PersonCardTest::recycled_resident_card_is_read_only() {
  fx_.srv->exec("UPDATE residents SET deleted_at = %s WHERE id = %s", {"2026-06-01 09:30:00", alone_});
  QDialog* card = open_card(*page_, alone_, false);
  // Restored before the first check, because a failing QVERIFY leaves the function at once and the
  // resident would stay deleted for later tests, such as the one that looks for this name in the
  // list. The card is already painted by now.
  fx_.srv->exec("UPDATE residents SET deleted_at = NULL WHERE id = %s", {alone_});
  QVERIFY(card);
  QVERIFY(vt::label_texts(card).contains(
      "此人已在回收站（删除于 2026-06-01 09:30），卡片仅供查看；如需修改，请先到「回收站」恢复。"));
  for (const char* b : {"编辑本人", "登记待遇", "编辑", "手动关联", "智能关联", "撤销去世", "打开一户一档"})
    QVERIFY2(!vt::button_in(card, QString::fromUtf8(b)), b);
  QVERIFY(vt::button_in(card, "关闭"));
  QVERIFY(!vc::card::card_writable(*page_, card));
  QVERIFY(vt::label_texts(card).contains("暂无关联亲属。"));  // no invitation to link
  vt::shot(card, "card_recycled");
}

void PersonCardTest::resident_without_household() {
  QDialog* card = open_card(*page_, alone_, false);
  QVERIFY(card);
  // Leaves time for an unwanted second paint to arrive; without the pause the count of one would
  // prove nothing.
  QTest::qWait(150);
  QCOMPARE(fills_.size(), size_t(1));
  QStringList labels = vt::label_texts(card);
  QVERIFY(labels.contains("暂未归属户籍户。"));
  QVERIFY(!std::any_of(labels.begin(), labels.end(), [](const QString& t) { return t.startsWith("本户其他成员"); }));
  QVERIFY(!vt::button_in(card, "打开一户一档"));
  QVERIFY(!vt::button_in(card, "编辑本人"));
  QVERIFY(vt::button_in(card, "登记待遇"));
  QVERIFY(!card->findChild<QWidget*>(vc::card::HISTORY_HOST));
  std::lock_guard lk(mu_);
  // A prefix match on the recorded paths: with no household there must be no household read at
  // all, not merely none shown.
  QVERIFY(std::none_of(paths_.begin(), paths_.end(), [](const std::string& p) { return p.find("/api/households/") == 0; }));
}

void PersonCardTest::party_branch_button_data() {
  QTest::addColumn<bool>("full_member");
  QTest::newRow("activist: no branch button") << false;
  QTest::newRow("full member: branch button") << true;
}

void PersonCardTest::party_branch_button() {
  QFETCH(bool, full_member);
  std::vector<long long> bound;
  // Stands in for the real dialog. A failing QVERIFY in here leaves just the lambda, but the
  // failure is still recorded for the test, and the comparison of bound then shows that the id was
  // not added.
  vc::MainPage::ops().bind_party_branch_dialog.replace(
      [&bound](vc::MainPage&, long long rid, const json&, const json& specials, QWidget* win) {
        QVERIFY(specials.contains("party_member"));
        QVERIFY(win);
        bound.push_back(rid);
      });
  QDialog* card = open_card(*page_, full_member ? member_ : activist_);
  QVERIFY(card);
  QPushButton* b = vt::button_in(card, "党支部");
  QCOMPARE(b != nullptr, full_member);
  if (!b) return;
  b->click();
  QCOMPARE(bound, std::vector<long long>{member_});
}

void PersonCardTest::slow_first_paint_never_wins() {
  family_delay_ms_ = 300;  // the first paint waits for the family view, the dossier is in long before
  page_->open_resident_card(wife_);
  // Keep the UI thread away until both paints are queued.
  auto t0 = std::chrono::steady_clock::now();
  // Sleeping in a plain loop keeps the event loop from running, so paints posted by the readers
  // pile up undelivered. QTest::qWait would deliver them and the two would no longer compete.
  while (!dossier_done_ && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  QVERIFY(dossier_done_);
  // Longer than the 300 ms family delay, so the late answer is in as well before the event loop
  // runs again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  QTRY_VERIFY(!fills_.empty());
  // Time for a stale paint to show itself. Exactly one fill, already with the dossier, means the
  // bare paint was dropped and did not overwrite the full one.
  QTest::qWait(100);
  QCOMPARE(fills_.size(), size_t(1));
  QVERIFY(fills_[0].dossier.is_object());
  QDialog* card = vt::open_dialog("人员卡片", true);
  QTRY_VERIFY(vt::label_texts(card).contains("户号：H100"));
}

void PersonCardTest::failed_resident_read() {
  // No resident has this id. The failure must show in two places, an error box and the card
  // itself, which stays open with the same text, and the fill hook must not be reached.
  page_->open_resident_card(999999);
  QTRY_VERIFY(!fx_.ui.boxes.empty());
  QCOMPARE(fx_.ui.boxes.back().title, QString("错误"));
  QCOMPARE(fx_.ui.last_text(), QString("居民不存在"));
  QDialog* card = vt::open_dialog("人员卡片");
  QVERIFY(card);
  QVERIFY(vt::label_texts(card).contains("居民不存在"));
  QVERIFY(fills_.empty());
}

void PersonCardTest::copy_chips_and_toast() {
  QDialog* card = open_card(*page_, wife_);
  QVERIFY(card);
  QTest::mouseClick(chip(card, "姓名"), Qt::LeftButton);
  QCOMPARE(fx_.ui.clipboard, QString("李秀英"));
  QWidget* t = toast(card);
  QVERIFY(t);
  QCOMPARE(static_cast<QLabel*>(t)->text(), QString("已复制姓名：李秀英"));
  // The toast has to vanish by itself before the next steps, as they take its absence as proof
  // that nothing was copied.
  QTRY_VERIFY_WITH_TIMEOUT(!toast(card), 3000);

  fx_.ui.clipboard.clear();
  QTest::mouseClick(chip(card, "电话"), Qt::LeftButton);  // empty: nothing happens
  QVERIFY(fx_.ui.clipboard.isEmpty());
  QVERIFY(!toast(card));

  // Makes the fixture's clipboard refuse the copy; init resets it. The user must then get an error
  // box and no toast claiming success.
  fx_.ui.clipboard_fails = true;
  QTest::mouseClick(chip(card, "身份证"), Qt::LeftButton);
  QCOMPARE(fx_.ui.boxes.back().title, QString("复制失败"));
  QVERIFY(!toast(card));
}

void PersonCardTest::relatives_open_and_unlink() {
  std::vector<long long> unlinked;
  vc::MainPage::ops().family_unlink.replace(
      [&unlinked](vc::MainPage&, long long link, long long, QWidget*) { unlinked.push_back(link); });
  QDialog* card = open_card(*page_, wife_);
  QVERIFY(card);
  QList<QPushButton*> cancels;
  for (auto* b : card->findChildren<QPushButton*>())
    if (b->text() == "取消" && b->isVisibleTo(card)) cancels << b;
  QCOMPARE(cancels.size(), 1);  // the inferred son has none
  cancels.front()->click();
  QCOMPARE(unlinked, std::vector<long long>{501});

  vt::button_in(card, "看卡片")->click();
  QTRY_VERIFY(!card->isVisible());
  QTRY_VERIFY(vt::open_dialog("人员卡片 · 张大山"));
  QDialog* head = vt::open_dialog("人员卡片 · 张大山");
  // The head's land area comes with the household, in the second paint.
  auto land = [&] {
    // Looked up again on every try, since the second paint may replace the chip. Until it exists
    // the text is empty, which simply makes the comparison retry.
    QFrame* c = chip(head, "户主耕地");
    return c ? c->findChild<QLabel*>("chipValue")->text() : QString();
  };
  QTRY_COMPARE(land(), QString("12.5 亩"));
}

void PersonCardTest::columns_follow_the_width() {
  json many = json::array();
  // Enough entries to fill three columns, so the number of columns is decided by the width and not
  // by a lack of content.
  for (int i = 0; i < 40; ++i) many.push_back(relative(head_, "亲属", "其他", false, std::nullopt));
  {
    std::lock_guard lk(mu_);
    family_[son_] = {{"groups", {{"其他", many}}}, {"total_linked", 40}};
  }
  QDialog* card = open_card(*page_, son_);
  QVERIFY(card);
  auto* panel = card->findChild<QFrame*>("familyPanel");
  QVERIFY(panel);
  // Counts the panel's direct children that are visible and have a layout, which are the columns
  // in use. Hidden columns and the widgets nested inside a column do not count.
  auto used_columns = [&] {
    int n = 0;
    for (auto* w : panel->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (w->isVisibleTo(panel) && w->layout()) ++n;
    return n;
  };
  card->resize(1700, 900);
  QTRY_COMPARE(used_columns(), 3);
  card->resize(1100, 900);
  QTRY_COMPARE(used_columns(), 2);
  card->resize(720, 900);
  QTRY_COMPARE(used_columns(), 1);
}

// One card per resident, painted again in place: opened twice, after an
// edit through "编辑本人" or the own card's "编辑" saved with Enter, after a
// death revoked from it; no dossier opens on top.
void PersonCardTest::one_card_refreshed_in_place() {
  QDialog* card = open_card(*page_, wife_);
  QVERIFY(card);
  // Becomes null if the dialog is destroyed, so a card that was closed and rebuilt under the same
  // title is told apart from one painted again in place.
  QPointer<QDialog> same(card);
  auto alone = [&] { return same && vt::open_dialogs("人员卡片") == 1 && vt::open_dialogs("一户一档") == 0; };
  // Take the count before the action that triggers the paint; taken afterwards, it could already
  // include that paint and the wait would run out.
  auto repainted = [&](size_t before) {
    return QTest::qWaitFor([&] { return fills_.size() > before && fills_.back().dossier.is_object(); }, 5000);
  };
  size_t before = fills_.size();
  page_->open_resident_card(wife_);
  QVERIFY(repainted(before));
  QVERIFY(alone());

  for (const auto& [button, education] : {std::pair{"编辑本人", "大学本科（函授）"}, std::pair{"编辑", "大专"}}) {
    QPushButton* edit = nullptr;
    // Fetched anew in each round, because a repaint may have replaced the button found earlier.
    QTRY_VERIFY2((edit = vt::button_in(card, button)), button);
    edit->click();
    QTRY_VERIFY(vt::open_dialog("编辑居民"));
    QDialog* form = vt::open_dialog("编辑居民");
    auto* entry = form->findChild<QLineEdit*>("entry_education");
    entry->setText(education);
    before = fills_.size();
    fx_.ui.boxes.clear();
    QTRY_VERIFY(form->findChild<QPushButton*>("save_btn")->isVisible());
    QTest::keyClick(entry, Qt::Key_Return);
    QTRY_VERIFY2(fx_.ui.has("完成", "已保存"), qPrintable(fx_.ui.last_text()));
    // Over the card the clerk came from, not the main window behind it.
    const QWidget* over = fx_.ui.find("完成")->parent;
    QVERIFY2(over && over->window() == card, button);
    if (QString(button) == "编辑本人") vt::box_shot(const_cast<QWidget*>(over), *fx_.ui.find("完成"), "card_saved_box");
    QVERIFY2(repainted(before), button);
    QTRY_VERIFY2(vt::label_texts(card).contains(education), button);
    QTest::qWait(150);  // past the form's delayed reopening
    QVERIFY2(alone(), button);
    vt::shot(card, QStringLiteral("card_refreshed_after_") + button);
    // A wider chip took another line of the flow: the card grew, nothing lies over anything.
    QStringList faults;
    QTRY_VERIFY2((faults = vt::layout_faults(card)).isEmpty(), qPrintable(QString(button) + ": " + faults.join("; ")));
  }

  // The last household gives this card a dossier, so open_card can wait for the second paint. The
  // row stays in the shared database for the tests declared after this one.
  const long long gone = fx_.insert("residents", {{"name", "撤销者"}, {"relation", "子"}, {"life_status", "去世"},
                                                  {"last_household_id", household_}, {"death_date", "2025-01-02"}});
  QVERIFY(open_card(*page_, gone));
  QDialog* dead = vt::open_dialog("人员卡片 · 撤销者", true);  // the wife's card is still open beside it
  QVERIFY(dead);
  QPointer<QDialog> dead_same(dead);
  before = fills_.size();
  // The answer to the confirmation has to be in place before the click that asks for it.
  fx_.ui.answer = true;
  QPushButton* revoke = nullptr;
  QTRY_VERIFY((revoke = vt::button_in(dead, "撤销去世")));
  revoke->click();
  QVERIFY(repainted(before));
  QTRY_VERIFY(vt::label_texts(dead).contains("出生 -\u3000\u3000状态 在世"));
  QVERIFY(dead_same);
  QCOMPARE(vt::open_dialogs("一户一档"), 0);
  QCOMPARE(vt::open_dialogs("人员卡片 · 撤销者"), 1);
}

void PersonCardTest::selected_resident_from_the_list() {
  page_->show_kind("residents");
  vc::ListPage* list = page_->list_page("residents");
  QVERIFY(list);
  QTRY_VERIFY(list->tree()->topLevelItemCount() > 0);
  // Run first with nothing selected: the command must ask for a selection instead of opening some
  // card.
  vc::MainPage::ops().list_command(*page_, "residents", "open_selected_resident_card");
  QVERIFY(fx_.ui.has("提示", "请先选中一名居民，或双击打开人员卡片"));
  QTreeWidgetItem* row = nullptr;
  for (int i = 0; i < list->tree()->topLevelItemCount(); ++i)
    if (list->tree()->topLevelItem(i)->text(1) == "无户人") row = list->tree()->topLevelItem(i);
  QVERIFY(row);
  row->setSelected(true);
  vc::MainPage::ops().list_command(*page_, "residents", "open_selected_resident_card");
  QTRY_VERIFY(vt::open_dialog("人员卡片 · 无户人"));
}

void PersonCardTest::card_grid_lays_out() {
  QWidget host;
  auto* col = new QVBoxLayout(&host);
  col->setContentsMargins(0, 0, 0, 0);
  host.resize(1216, 900);
  host.show();
  // An empty list yields no grid at all, so callers have to expect null.
  QVERIFY(!page_->_render_person_card_grid(&host, json::array()));
  json people = json::array();
  // Seven entries for five residents: the head and the wife come twice, and the grid must draw
  // repeats as separate cards. That is why the focus is counted twice and five cards offer the
  // open button.
  for (long long id : {head_, wife_, son_, activist_, member_, head_, wife_})
    people.push_back({{"id", id}, {"name", "成员"}, {"relation", id == head_ ? "户主" : "子"}});
  vc::CardGridArgs a;
  a.focus_rid = wife_;
  a.hid = household_;
  QFrame* grid = page_->_render_person_card_grid(&host, people, a);
  QVERIFY(grid);
  auto widths = [&] {
    QList<int> w;
    for (auto* c : grid->findChildren<QFrame*>("personCard", Qt::FindDirectChildrenOnly))
      if (c->isVisibleTo(&host)) w << c->width();
    return w;
  };
  QTRY_COMPARE(widths(), QList<int>(7, 294));  // 4 columns in 1216 px, built 5 per tick
  int focus = 0, open_buttons = 0;
  for (auto* l : grid->findChildren<QLabel*>("cardHeader")) focus += l->text().startsWith("【当前】");
  for (auto* b : grid->findChildren<QPushButton*>()) open_buttons += b->text() == "查看卡片";
  QCOMPARE(focus, 2);          // the focus resident appears twice in this list
  QCOMPARE(open_buttons, 5);   // every card but the focus ones
  // Narrowing must lay out the existing cards again: two of 338 px take 676 of the 700, where four
  // of 294 px took 1176 of the 1216.
  host.resize(700, 900);
  QTRY_COMPARE(widths(), QList<int>(7, 338));
}

VELSO_QTEST_MAIN(PersonCardTest)
#include "person_card_test.moc"
