// The household wizards against a real in-process server, reached through a
// forwarding proxy that records the bodies the client posts: a late preview
// dropped, the emptied relation entry, a change of head and a split checked
// in the database, the refusals, the suggested number, and the list's
// toolbar commands. Previews of a chosen member can be held back until the
// test releases them.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "client/core/theme.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/worker.hpp"
#include "tests/client/held_gets.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"

namespace vc = velso::client;
namespace vt = velso::testing;
using velso::json;

namespace {

const char* kAdmin = "admin-pass-1";

// Forwards every request to the server and records the bodies of the posts.
class RecordingProxy {
 public:
  // One handler serves both methods. It copies upstream because it runs long after the constructor
  // has returned, and it makes its own client for each request because the server may run requests
  // on several threads at once.
  explicit RecordingProxy(int upstream) {
    auto forward = [this, upstream](const httplib::Request& req, httplib::Response& res) {
      httplib::Client up("127.0.0.1", upstream);
      up.set_tcp_nodelay(true);
      httplib::Headers h;
      // Authorization is the only request header passed on; without it the server could not tell
      // who is logged in.
      if (req.has_header("Authorization")) h.emplace("Authorization", req.get_header_value("Authorization"));
      // target includes the query string, which the previews need, while path does not. The posts
      // are therefore sent on by target but recorded by path, so that posts() can match the end of
      // a path.
      httplib::Result r = req.method == "GET" ? up.Get(req.target, h)
                                              : up.Post(req.target, h, req.body, "application/json");
      // The body is recorded after the server has answered but before the client gets that answer.
      // Once the client has seen the result of a post, posts() is sure to contain it, even if the
      // server could not be reached.
      if (req.method == "POST") {
        std::lock_guard lk(mu_);
        // With exceptions turned off, a body that is not JSON is stored as a discarded value
        // instead of throwing inside the handler.
        posts_.emplace_back(req.path, json::parse(req.body, nullptr, false));
      }
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      res.set_content(r->body, r->get_header_value("Content-Type"));
    };
    srv_.Get(".*", forward);
    srv_.Post(".*", forward);
    srv_.set_tcp_nodelay(true);
    // The port is bound before the thread starts, so url() is right as soon as the constructor
    // returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~RecordingProxy() {
    // stop() makes listen_after_bind() return; joining first would wait forever. The join also has
    // to come before the members the handler uses are destroyed.
    srv_.stop();
    th_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Bodies posted to paths ending so, oldest first.
  std::vector<json> posts(const std::string& suffix) {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& [path, body] : posts_)
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(body);
    // Copies are handed out, so a test can inspect them without holding the lock while server
    // threads add more.
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    posts_.clear();
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  // Guards posts_, which the server's threads write and the test thread reads and clears.
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> posts_;
};

// Row ids of one household and its living members. An id stays 0 where no such member was
// inserted; lone_ fills in only hid and father.
struct Family {
  long long hid = 0, father = 0, mother = 0, son = 0, lodger = 0;
};

// These finders return null for a missing dialog or widget, so a test can poll them with
// QTRY_VERIFY while the wizard is still loading.
QComboBox* head_box(QDialog* d) { return d ? d->findChild<QComboBox*>("new_head") : nullptr; }
QLineEdit* relation_entry(QDialog* d, long long id) {
  return d ? d->findChild<QLineEdit*>(QStringLiteral("relation_%1").arg(id)) : nullptr;
}
QCheckBox* tick(QDialog* d, long long id) {
  return d ? d->findChild<QCheckBox*>(QStringLiteral("take_%1").arg(id)) : nullptr;
}
// Chooses the member of that id in the wizard's box.
bool choose(QDialog* d, long long id) {
  QComboBox* box = head_box(d);
  if (!box) return false;
  // The space after the id matters: "#1 " does not match "#12 张儿（子）", whereas "#1" would.
  for (int i = 0; i < box->count(); ++i)
    if (box->itemText(i).startsWith(QStringLiteral("#%1 ").arg(id))) {
      box->setCurrentIndex(i);
      return true;
    }
  return false;
}
// The dialog and its button must exist. Tests read the message boxes and recorded posts straight
// after this call, so they rely on the wizard finishing its work within click().
void confirm(QDialog* d) { d->findChild<QPushButton*>("confirm_btn")->click(); }

}  // namespace

class WizardsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void late_preview_dropped_then_head_changed();
  void emptied_relation_left_out();
  void refusals_data();
  void refusals();
  void split_through_the_wizard();
  void failed_reads_and_refused_change();
  void list_toolbar_commands();

 private:
  Family family(const std::string& no);
  // at(0) throws when no row matches, so a wrong id ends in an error rather than an empty
  // comparison.
  json row(const std::string& sql, long long id) { return fx_.rows(sql, {id}).at(0); }
  // Hands queued calls posted before now to the UI thread.
  void drain_posted() { vt::drain_posted(); }
  vt::RecordFixture fx_;
  std::unique_ptr<RecordingProxy> proxy_;
  // The hooks as they were before the first test; cleanup() puts them back after each one.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  Family lone_;
  long long empty_ = 0;

  // Previews of a held member wait until released.
  vt::HeldGets previews_{"new_head_id"};
  // What the hooks were asked.
  std::vector<long long> dossiers_, merges_;
  std::vector<std::string> loads_;
};

// Builds four living members and one deceased. 老张 is head; 张妻 and 张儿 are linked to him and to each
// other, while 外人 has no links, so his relation cannot be worked out and needs confirming.
Family WizardsTest::family(const std::string& no) {
  Family f;
  f.hid = fx_.insert("households", {{"household_no", no}, {"head_name", "老张"}});
  auto person = [&](const char* name, const char* relation, const char* gender) {
    return fx_.insert("residents", {{"name", name}, {"relation", relation}, {"gender", gender}, {"household_id", f.hid},
                                    {"life_status", "在世"}});
  };
  f.father = person("老张", "户主", "男");
  f.mother = person("张妻", "配偶", "女");
  f.son = person("张儿", "子", "男");
  f.lodger = person("外人", "家属", "男");
  // Appears in no expected list: he is there to show that the deceased are neither offered nor
  // counted.
  fx_.insert("residents", {{"name", "张爷"}, {"relation", "父"}, {"household_id", f.hid}, {"life_status", "去世"}});
  // The related person is the resident's <relation>.
  for (auto [a, b, relation] : {std::tuple{f.son, f.father, "父"}, {f.son, f.mother, "母"}, {f.father, f.son, "子"},
                                {f.mother, f.son, "子"}, {f.father, f.mother, "妻"}, {f.mother, f.father, "夫"}})
    fx_.insert("resident_links", {{"resident_id", a}, {"related_id", b}, {"relation", relation}, {"household_id", f.hid}});
  return f;
}

void WizardsTest::initTestCase() {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  // The proxy needs the port of a started server, and base must point at the proxy before init()
  // opens a page, or the client's posts would bypass the recording.
  proxy_ = std::make_unique<RecordingProxy>(fx_.srv->port());
  fx_.base = proxy_->url();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // One living member (and one who died), and none at all.
  lone_.hid = fx_.insert("households", {{"household_no", "H900"}, {"head_name", "独居"}});
  // No life_status is given, yet refusals() expects him to be offered as a living member.
  lone_.father = fx_.insert("residents", {{"name", "独居"}, {"relation", "户主"}, {"household_id", lone_.hid}});
  fx_.insert("residents", {{"name", "亡妻"}, {"relation", "配偶"}, {"household_id", lone_.hid}, {"life_status", "去世"}});
  empty_ = fx_.insert("households", {{"household_no", "H901"}, {"head_name", "无人"}});
  saved_ops_ = vc::MainPage::ops();
}

void WizardsTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.answer = true;
  proxy_->clear();
  dossiers_.clear();
  merges_.clear();
  loads_.clear();
  auto& ops = vc::MainPage::ops();
  // The dossier and merge hooks are replaced, so they only note the household id. load is wrapped
  // instead: it notes the kind and then still loads, because the list test needs real rows.
  ops.open_dossier.replace([this](vc::MainPage&, long long hid, std::optional<long long>) { dossiers_.push_back(hid); });
  ops.merge_household_dialog.replace([this](vc::MainPage&, long long hid, bool) { merges_.push_back(hid); });
  ops.load.wrap([this](auto inner) {
    return [this, inner](vc::MainPage& m, const std::string& kind, const std::optional<std::string>& q,
                         std::optional<int> p) {
      loads_.push_back(kind);
      inner(m, kind, q, p);
    };
  });
  page_ = fx_.open("admin", kAdmin);
  // Comes after open(), since the API object to wrap belongs to the page just opened.
  previews_.wrap(fx_.last_api());
}

void WizardsTest::cleanup() {
  // The order matters. A held preview must be released or in_flight() never falls to 0, and
  // results already queued for the UI thread are delivered before the page they belong to goes
  // away.
  previews_.release();
  vt::close_dialogs();
  QTRY_COMPARE(previews_.in_flight(), 0);
  drain_posted();
  page_.reset();
  // Without this, the next init() would wrap the already wrapped load, and a single load would be
  // noted twice.
  vc::MainPage::ops() = saved_ops_;
}

void WizardsTest::cleanupTestCase() {
  velso::clock::clear_fixed();
  // The proxy goes first because it forwards to the server.
  proxy_.reset();
  fx_.srv.reset();
}

void WizardsTest::late_preview_dropped_then_head_changed() {
  const Family f = family("H100");
  // The preset member (张妻, the first who is not head) answers late.
  previews_.hold(f.mother);
  // A null member list makes the wizard read the members itself. With the last argument true, the
  // dossier hook is expected once after success; emptied_relation_left_out() passes false and
  // expects none.
  vc::MainPage::ops().change_head_dialog(*page_, f.hid, nullptr, true);
  QDialog* d = vt::open_dialog("户主变更向导");
  QVERIFY(d);
  const QList<QLabel*> shown = d->findChildren<QLabel*>();  // before it is shown
  // Checked before anything runs the event loop: the QTRY below lets the members arrive, and they
  // take the place of this text.
  QVERIFY(std::any_of(shown.begin(), shown.end(), [](QLabel* l) { return l->text() == "加载成员…"; }));
  QTRY_VERIFY(head_box(d));
  QCOMPARE(head_box(d)->count(), 4);  // the deceased are not offered
  QCOMPARE(head_box(d)->currentText(), QStringLiteral("#%1 张妻（配偶）").arg(f.mother));
  // Makes sure 张妻's preview is really on its way and held before the choice changes; otherwise
  // there would be no late answer to drop.
  QTRY_COMPARE(previews_.in_flight(), 1);

  QVERIFY(choose(d, f.son));
  QTRY_VERIFY(relation_entry(d, f.father));
  QCOMPARE(relation_entry(d, f.father)->text(), QString("父"));
  previews_.release();
  // Two steps bring the late answer in: first the held request has to finish on its thread, then
  // its queued result has to reach the UI thread. Checking sooner would pass without proving
  // anything.
  QTRY_VERIFY(previews_.held_thread_done());
  drain_posted();
  // 张妻's plan (老张 as "夫") arrived after the choice moved on: not drawn.
  QCOMPARE(relation_entry(d, f.father)->text(), QString("父"));
  QCOMPARE(relation_entry(d, f.mother)->text(), QString("母"));
  // 老张 and 张妻 are linked to 张儿, which makes 2; 外人 is the 1 to confirm. The new head himself is in
  // neither count.
  QVERIFY(vt::label_texts(d).contains("关系预览：有绑定可推算 2 人，待确认 1 人（可改）"));
  QVERIFY(vt::label_texts(d).contains("外人\u3000原:家属\u3000[待确认]"));

  confirm(d);
  // Three relations change: 老张 from 户主 to 父, 张妻 from 配偶 to 母 and 张儿 from 子 to 户主. 外人 stays 家属 and
  // is not counted.
  QVERIFY2(fx_.ui.has("完成", "户主已变更为：张儿\n已更新关系 3 人"), qPrintable(fx_.ui.last_text()));
  auto posts = proxy_->posts("/change-head-recalc");
  QCOMPARE(posts.size(), size_t(1));
  QCOMPARE(posts[0]["new_head_resident_id"], json(f.son));
  // Every row's entry is posted, including the unchanged 家属 and the new head's own 户主.
  QCOMPARE(posts[0]["relation_overrides"],
           (json{{std::to_string(f.father), "父"}, {std::to_string(f.mother), "母"}, {std::to_string(f.son), "户主"},
                 {std::to_string(f.lodger), "家属"}}));
  QCOMPARE(row("SELECT head_name FROM households WHERE id = %s", f.hid)["head_name"], json("张儿"));
  for (auto [id, relation] : {std::pair{f.father, "父"}, {f.mother, "母"}, {f.son, "户主"}, {f.lodger, "家属"}})
    QCOMPARE(row("SELECT relation FROM residents WHERE id = %s", id)["relation"], json(relation));
  // The dialog may go only once the event loop runs again, hence the wait.
  QTRY_VERIFY(!vt::open_dialog("户主变更向导"));
  for (const char* kind : {"households", "residents"})  // the lists show the new head
    QCOMPARE(std::count(loads_.begin(), loads_.end(), std::string(kind)), 1L);
  QCOMPARE(dossiers_, std::vector<long long>{f.hid});
}

void WizardsTest::emptied_relation_left_out() {
  const Family f = family("H200");
  // The members the dossier shows are handed over: no read of its own.
  json members = fx_.last_api().get("/api/households/" + std::to_string(f.hid) + "/dossier",
                                    {{"online", "true"}, {"lite", "true"}})["members"];
  vc::MainPage::ops().change_head_dialog(*page_, f.hid, members, false);
  QDialog* d = vt::open_dialog("户主变更向导");
  // No waiting here: with the members handed over, the box is there as soon as the dialog opens.
  // Only the preview still has to arrive.
  QVERIFY(head_box(d));
  QTRY_VERIFY(relation_entry(d, f.son));
  QCOMPARE(relation_entry(d, f.son)->text(), QString("子"));
  // Clearing the entry must remove the son's key from the post, not send an empty text that would
  // overwrite his relation.
  relation_entry(d, f.son)->clear();
  relation_entry(d, f.lodger)->setText(" 侄子 ");
  d->findChild<QLineEdit*>("entry_detail")->setText("  二老年迈  ");
  confirm(d);
  auto posts = proxy_->posts("/change-head-recalc");
  QCOMPARE(posts.size(), size_t(1));
  // 张妻 is the preset head, so the plan fills in 夫 for 老张 and 户主 for her. The lodger's typed text
  // is trimmed, and the son has no key.
  QCOMPARE(posts[0]["relation_overrides"], (json{{std::to_string(f.father), "夫"}, {std::to_string(f.mother), "户主"},
                                                 {std::to_string(f.lodger), "侄子"}}));
  QCOMPARE(posts[0]["detail"], json("二老年迈"));
  // The general relation for the old head is posted beside his own override. The database check
  // below finds 夫, so the override wins over 家属.
  QCOMPARE(posts[0]["old_head_relation"], json("家属"));
  QCOMPARE(posts[0]["recalc_from_links"], json(true));
  // The server's suggestion applies to the emptied entry.
  QCOMPARE(row("SELECT relation FROM residents WHERE id = %s", f.son)["relation"], json("子"));
  QCOMPARE(row("SELECT relation FROM residents WHERE id = %s", f.lodger)["relation"], json("侄子"));
  QCOMPARE(row("SELECT relation FROM residents WHERE id = %s", f.father)["relation"], json("夫"));
  QVERIFY(dossiers_.empty());
}

void WizardsTest::refusals_data() {
  QTest::addColumn<bool>("split");
  QTest::addColumn<bool>("lone");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("refusal");  // empty: the wizard offers the members
  QTest::newRow("change head, nobody living") << false << false << "户主变更向导" << "本户无在世成员，无法变更户主";
  // A household with one living member can still open the change wizard, with that member as the
  // only choice. A split needs two, so the same household is refused there.
  QTest::newRow("change head, the head alone") << false << true << "户主变更向导" << "";
  QTest::newRow("split, one living member") << true << true << "分户向导" << "本户在世成员不足 2 人，无法分户";
  QTest::newRow("split, nobody living") << true << false << "分户向导" << "本户在世成员不足 2 人，无法分户";
}

void WizardsTest::refusals() {
  QFETCH(bool, split);
  QFETCH(bool, lone);
  QFETCH(QString, title);
  QFETCH(QString, refusal);
  // lone_ also holds a deceased wife, so its one living member is what remains after filtering,
  // not the number of rows.
  const long long hid = lone ? lone_.hid : empty_;
  auto& ops = vc::MainPage::ops();
  if (split) ops.split_household_dialog(*page_, hid, nullptr, false);
  else ops.change_head_dialog(*page_, hid, nullptr, false);
  QDialog* d = vt::open_dialog(title);
  QVERIFY(d);
  if (refusal.isEmpty()) {
    QTRY_VERIFY(relation_entry(d, lone_.father));
    QCOMPARE(head_box(d)->count(), 1);
    QCOMPARE(relation_entry(d, lone_.father)->text(), QString("户主"));
    return;
  }
  // The wait has to come first: while the members are loading there is no box or button either, so
  // the checks below would pass too early.
  QTRY_VERIFY(vt::label_texts(d).contains(refusal));
  QVERIFY(!head_box(d));
  QVERIFY(!d->findChild<QPushButton*>("confirm_btn"));
  QVERIFY(!vt::label_texts(d).contains("加载成员…"));
}

void WizardsTest::split_through_the_wizard() {
  const Family f = family("H300");
  vc::MainPage::ops().split_household_dialog(*page_, f.hid, nullptr, true);
  QDialog* d = vt::open_dialog("分户向导");
  QVERIFY(d);
  // 张妻 preset: she takes her husband (the old head) and her son along.
  QTRY_VERIFY(tick(d, f.mother));
  QLineEdit* number = d->findChild<QLineEdit*>("entry_household_no");
  QCOMPARE(number->text(), QString("H300-张妻"));
  // The preview ticks those linked to the new head, 老张 and 张儿, as well as 张妻 herself. 外人 has no
  // link and stays unticked.
  for (auto [id, on] : {std::pair{f.father, true}, {f.mother, true}, {f.son, true}, {f.lodger, false}})
    QCOMPARE(tick(d, id)->isChecked(), on);
  QCOMPARE(tick(d, f.mother)->text(), QString("张妻（配偶）\u3000·新户主"));
  QTRY_VERIFY(vt::label_texts(d).contains("注意：原户主在带走名单中，留下的人将自动指定新户主"));

  // A typed number stays when the next preview suggests another.
  number->setText("H300-新");
  QVERIFY(choose(d, f.son));
  QTRY_VERIFY(tick(d, f.son) && tick(d, f.son)->isChecked());
  // With 张儿 as the new head, 老张 is no longer ticked. The old household keeps its head, so the
  // warning has to go as well.
  QVERIFY(!tick(d, f.father)->isChecked());
  QVERIFY(!vt::label_texts(d).contains("注意：原户主在带走名单中，留下的人将自动指定新户主"));
  QCOMPARE(number->text(), QString("H300-新"));

  // 张儿 is ticked already, so these three make it four of four living members. The wizard refuses
  // by itself and nothing is posted.
  for (long long id : {f.father, f.mother, f.lodger}) tick(d, id)->setChecked(true);
  confirm(d);
  QVERIFY(fx_.ui.has("失败", "请至少留一人在原户"));
  QVERIFY(proxy_->posts("/split").empty());

  // Even the new head is unticked, yet he is still taken: the question below speaks of 1 person
  // and the post carries his id alone.
  for (long long id : {f.father, f.mother, f.lodger, f.son}) tick(d, id)->setChecked(false);
  fx_.ui.boxes.clear();
  confirm(d);
  QVERIFY(fx_.ui.has("确认分户", "将带走 1 人建立新户，原户保留其余成员。确定？"));
  auto posts = proxy_->posts("/split");
  QCOMPARE(posts.size(), size_t(1));
  QCOMPARE(posts[0]["take_resident_ids"], json::array({f.son}));
  QCOMPARE(posts[0]["household_no"], json("H300-新"));
  // Looks the new household up by the typed number, which shows that this number, not a suggested
  // one, was stored.
  auto made = fx_.rows("SELECT id, head_name FROM households WHERE household_no = %s", {"H300-新"});
  QCOMPARE(made.size(), size_t(1));
  const long long new_hid = made[0]["id"].get<long long>();
  QCOMPARE(made[0]["head_name"], json("张儿"));
  const json son = row("SELECT household_id, relation FROM residents WHERE id = %s", f.son);
  QCOMPARE(son["household_id"], json(new_hid));
  QCOMPARE(son["relation"], json("户主"));
  // Those not taken keep their household, and because 老张 is among them the old household's head
  // stays the same.
  QCOMPARE(row("SELECT household_id FROM residents WHERE id = %s", f.mother)["household_id"], json(f.hid));
  QCOMPARE(row("SELECT head_name FROM households WHERE id = %s", f.hid)["head_name"], json("老张"));
  QVERIFY(fx_.ui.has("完成", QStringLiteral("已分户\n新户 #%1\u3000户号 H300-新\n户主：张儿").arg(new_hid)));
  QVERIFY(fx_.ui.has("打开新户", "是否打开新户一户一档？"));
  // The old household's dossier again, then the new one on yes.
  QCOMPARE(dossiers_, (std::vector<long long>{f.hid, new_hid}));
  for (const char* kind : {"households", "residents"})  // the lists show the new head
    QCOMPARE(std::count(loads_.begin(), loads_.end(), std::string(kind)), 1L);
}

void WizardsTest::failed_reads_and_refused_change() {
  // No household has this id, so the read fails. The error is shown, but the dialog stays open.
  vc::MainPage::ops().change_head_dialog(*page_, 999999, nullptr, false);
  QTRY_VERIFY(fx_.ui.has("错误", "户籍户不存在"));
  QVERIFY(vt::open_dialog("户主变更向导"));
  // Closes the first wizard so that the lookups by title below can only find the second.
  vt::close_dialogs();

  // A member handed over who is not in the household: the preview and the
  // change are refused, and the wizard stays open.
  json members = json::array({{{"id", 424242}, {"name", "路人"}, {"relation", "子"}, {"life_status", "在世"}}});
  vc::MainPage::ops().change_head_dialog(*page_, lone_.hid, members, true);
  QDialog* d = vt::open_dialog("户主变更向导");
  QVERIFY(d);
  QTRY_VERIFY(fx_.ui.has("预览失败", "新户主必须是本户在世成员"));
  // The failed preview does not stop the change from being sent; its refusal arrives as a separate
  // message, titled 失败 instead of 预览失败.
  confirm(d);
  QVERIFY(fx_.ui.has("失败", "新户主必须是本户在世成员"));
  QVERIFY(vt::open_dialog("户主变更向导"));
  QVERIFY(dossiers_.empty());
  // The refused change must leave the stored head as it was.
  QCOMPARE(row("SELECT head_name FROM households WHERE id = %s", lone_.hid)["head_name"], json("独居"));
}

void WizardsTest::list_toolbar_commands() {
  // The household is inserted before the list is shown, so that the list's load can find it.
  const Family f = family("H400");
  page_->show_kind("households");
  vc::ListPage* list = page_->list_page("households");
  QVERIFY(list);
  for (auto [button, hint] : {std::pair{"change_head_selected", "请先选中户籍户"}, {"split_household_selected", "请先选中户籍户"},
                              {"merge_household_selected", "请先选中要保留的户籍户"}}) {
    // Cleared for each button, so a hint left by the previous one cannot satisfy the check.
    // Nothing is selected yet, so each command should only show its hint.
    fx_.ui.boxes.clear();
    QVERIFY2(list->button(button), button);
    list->button(button)->click();
    QVERIFY2(fx_.ui.has("提示", QString::fromUtf8(hint)), button);
  }
  // Searches every column, so the test does not depend on where the household number stands. It
  // returns null until the rows have loaded, which is why the first call is polled.
  auto row_of = [list](const QString& no) -> QTreeWidgetItem* {
    for (int i = 0; i < list->tree()->topLevelItemCount(); ++i)
      for (int c = 0; c < list->tree()->columnCount(); ++c)
        if (list->tree()->topLevelItem(i)->text(c) == no) return list->tree()->topLevelItem(i);
    return nullptr;
  };
  QTRY_VERIFY(row_of("H400"));
  QTreeWidgetItem* pick = row_of("H400");
  pick->setSelected(true);
  // The selection has to give the household's database id, not the number shown in the row,
  // because the commands pass this id on.
  QCOMPARE(list->selected_ids(), std::vector<long long>{f.hid});
  list->button("merge_household_selected")->click();
  // Merging ends in the recording hook, so only the id is checked. The split and change commands
  // open their real wizards and wait for the rows of this household's members.
  QCOMPARE(merges_, std::vector<long long>{f.hid});
  list->button("split_household_selected")->click();
  QDialog* d = vt::open_dialog("分户向导");
  QVERIFY(d);
  QTRY_VERIFY(tick(d, f.mother));
  // The split wizard is closed before the next command, and the selected row stays as it is for
  // the change of head.
  vt::close_dialogs();
  list->button("change_head_selected")->click();
  d = vt::open_dialog("户主变更向导");
  QVERIFY(d);
  QTRY_VERIFY(relation_entry(d, f.father));
}

VELSO_QTEST_MAIN(WizardsTest)
#include "wizards_test.moc"
