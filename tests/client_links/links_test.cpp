// The family-link dialogs against a real in-process server: the manual
// link (candidates, presets, a relation missing from the server's list, the
// reverse link, a refused write), the smart link (ticked rows with the third
// of five failing and the retry posting only the rest, all at once), the
// removal, and the card opened again after each change; the text rules as
// tables.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "client/core/theme.hpp"
#include "client/links/link_rules.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"

namespace vc = velso::client;
namespace vl = velso::client::links;
namespace vt = velso::testing;
using velso::json;

namespace {

const char* kAdmin = "admin-pass-1";

// A missing dialog or label gives an empty string rather than a crash, so QTRY checks can poll for
// a label that has not been built yet.
QString text_of_label(QDialog* d, const char* name) {
  auto* l = d ? d->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
  return l ? l->text() : QString();
}
// Keeps the order of the box, since the tests check which choice is offered first.
QStringList items_of(QComboBox* box) {
  QStringList out;
  for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
  return out;
}
// Takes all the check boxes in the dialog, in the order they were added. The tests read index 0 as
// the first suggestion and expect the size to equal the number of suggestions, so another check
// box in the dialog would break both.
std::vector<QCheckBox*> rows_of(QDialog* d) { auto l = d->findChildren<QCheckBox*>();
  return std::vector<QCheckBox*>(l.begin(), l.end()); }

}  // namespace

class LinksTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void candidate_labels_data();
  void candidate_labels();
  void relation_box_rules();
  void smart_row_and_body();
  void manual_link_presets_and_reverse();
  void manual_link_without_candidates_or_relation();
  void smart_partial_failure_then_retry();
  void smart_write_all();
  void unlink_asks_and_reopens();

 private:
  long long member(long long hid, const char* name, const char* gender, const char* relation);
  long long links_between(long long a, long long b);
  long long link_posts(long long rid);

  vt::RecordFixture fx_;
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  // Ids passed to the replaced open_resident_card, in call order. Empty means no card was opened
  // again.
  std::vector<long long> reopened_;
  // The card belongs to the page and is destroyed with it; QPointer then turns null instead of
  // dangling.
  QPointer<QDialog> card_;
  long long head_ = 0, spouse_ = 0, grandson_ = 0, lone_ = 0, smart_head_ = 0, all_head_ = 0;
};

long long LinksTest::member(long long hid, const char* name, const char* gender, const char* relation) {
  return fx_.insert("residents", {{"name", name}, {"household_id", hid}, {"gender", gender}, {"relation", relation}});
}

// Counts both directions together: 2 for a link with its reverse, 0 once both are gone.
long long LinksTest::links_between(long long a, long long b) {
  return fx_.count("resident_links", "(resident_id=%s AND related_id=%s) OR (resident_id=%s AND related_id=%s)",
                   {a, b, b, a});
}

// Counts the logged link creations that start from this resident. For id 12 the pattern is
// "12->%", and as it is anchored at the start, an entry beginning "112->" does not match. The log
// shows repeated posts that the link table alone might hide.
long long LinksTest::link_posts(long long rid) {
  return fx_.count("op_logs", "action='create' AND target_type='resident_link' AND detail LIKE %s",
                   {std::to_string(rid) + "->%"});
}

void LinksTest::initTestCase() {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // Copied before any init() replaces an entry; cleanup() puts it back after each test.
  saved_ops_ = vc::MainPage::ops();
  long long h1 = fx_.insert("households", {{"household_no", "L001"}, {"head_name", "张大山"}});
  head_ = member(h1, "张大山", "男", "户主");
  spouse_ = member(h1, "李梅", "女", "配偶");
  // 孙子 is the case of a relation that the server's list of choices does not offer, used for the
  // rule that a suggestion is still put first.
  grandson_ = member(h1, "张乐", "男", "孙子");
  long long h2 = fx_.insert("households", {{"household_no", "L002"}, {"head_name", "独居"}});
  // Alone in the household, so there is nobody to offer as a candidate.
  lone_ = member(h2, "独居", "男", "户主");
  // Two households of the same make-up, a head and five relatives, each of whom yields one
  // suggestion. Each smart link test uses up one household, because written links are not
  // suggested again.
  for (auto [hid_no, head] : {std::pair{"L003", &smart_head_}, std::pair{"L004", &all_head_}}) {
    long long h = fx_.insert("households", {{"household_no", hid_no}, {"head_name", "王一"}});
    *head = member(h, "王一", "男", "户主");
    member(h, "赵二", "女", "配偶");
    member(h, "王三", "男", "子");
    member(h, "王四", "女", "女");
    member(h, "王父", "男", "父");
    member(h, "王母", "女", "母");
  }
}

void LinksTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.answer = true;
  reopened_.clear();
  page_ = fx_.open("admin", kAdmin);
  // The lambda takes a pointer to the member vector, which outlives the page. Replacing the
  // operation records the request without opening a real card.
  auto* seen = &reopened_;
  vc::MainPage::ops().open_resident_card.replace([seen](vc::MainPage&, long long rid) { seen->push_back(rid); });
  // Stands in for the resident card from which the dialogs are opened. It has to be visible at the
  // start so that a test can tell whether it was closed.
  card_ = new QDialog(page_.get());
  card_->setWindowTitle("人员卡片 · 测试");
  card_->show();
}

// Dialogs are closed before the page that owns the card is destroyed. The shared operations table
// comes last, so the replaced entry does not reach the next test.
void LinksTest::cleanup() {
  vt::close_dialogs();
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
}

void LinksTest::cleanupTestCase() {
  // Lets the event loop finish what is still queued before the server is taken down.
  QTest::qWait(200);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

void LinksTest::candidate_labels_data() {
  QTest::addColumn<QString>("candidate");
  QTest::addColumn<QString>("label");
  QTest::newRow("suggested") << R"({"id":3,"name":"李梅","relation_to_head":"配偶","suggested_relation":"配偶"})"
                             << "#3 李梅（配偶） ·建议:配偶";
  // The candidate has a suggestion too, but the label names just the existing link.
  QTest::newRow("linked wins over suggestion")
      << R"({"id":3,"name":"李梅","relation_to_head":"配偶","already_linked":true,"suggested_relation":"配偶"})"
      << "#3 李梅（配偶） ·已关联";
  // An empty relation is shown as "-", and an empty suggestion adds nothing to the label.
  QTest::newRow("no relation, no suggestion") << R"({"id":4,"name":"某","relation_to_head":"","suggested_relation":""})"
                                              << "#4 某（-）";
}

void LinksTest::candidate_labels() {
  QFETCH(QString, candidate);
  QFETCH(QString, label);
  QCOMPARE(QString::fromStdString(vl::candidate_label(json::parse(candidate.toStdString()))), label);
}

void LinksTest::relation_box_rules() {
  const std::vector<std::string> server{"配偶", "子", "女"};
  // 孙子 is not in the server's list, so it is put in front of it and preset. The other choices keep
  // their order.
  auto b = vl::relation_box(server, "孙子");
  QCOMPARE(b.choices, (std::vector<std::string>{"孙子", "配偶", "子", "女"}));
  QCOMPARE(b.preset, std::string("孙子"));
  // A suggestion already in the list is preset where it stands, without a second entry.
  b = vl::relation_box(server, "女");
  QCOMPARE(b.choices, server);
  QCOMPARE(b.preset, std::string("女"));
  // Without a suggestion 子 is preset when the list has it, and otherwise the first choice, as the
  // next line shows with 父.
  QCOMPARE(vl::relation_box(server, "").preset, std::string("子"));
  QCOMPARE(vl::relation_box({"父", "母"}, "").preset, std::string("父"));

  // An empty list and a missing reply both fall back to the eight built-in relations. A list with
  // entries is used as it is, even a short one.
  QCOMPARE(vl::relation_options(json{{"relation_options", json::array()}}).size(), size_t(8));
  QCOMPARE(vl::relation_options(nullptr).front(), std::string("配偶"));
  QCOMPARE(vl::relation_options(json{{"relation_options", {"夫", "妻"}}}), (std::vector<std::string>{"夫", "妻"}));

  QCOMPARE(vl::relation_hint("子", true), std::string("已按与户主关系预填：子"));
  // With no suggestion, the flag decides between an empty hint and the request to choose by hand.
  QCOMPARE(vl::relation_hint("", true), std::string());
  QCOMPARE(vl::relation_hint("", false), std::string("无自动建议，请手动选择关系"));

  // The first candidate has a suggestion but is already linked, the second has none, so the third,
  // index 2, is preset. When nobody qualifies the result is index 0.
  json cands = json::parse(R"([{"id":1,"already_linked":true,"suggested_relation":"子"},{"id":2},
                               {"id":3,"suggested_relation":"女"}])");
  QCOMPARE(vl::preset_candidate(cands), size_t(2));
  QCOMPARE(vl::preset_candidate(json::parse(R"([{"id":1},{"id":2}])")), size_t(0));
}

void LinksTest::smart_row_and_body() {
  QCOMPARE(vl::smart_row_text({{"name", "王三"}, {"relation", "子"}, {"relation_to_head", "子"}}),
           std::string("王三　→　子　（对方户内关系：子）"));
  QCOMPARE(vl::smart_row_text({{"name", "王三"}, {"relation", "子"}, {"relation_to_head", ""}}),
           std::string("王三　→　子　（对方户内关系：-）"));
  // The reverse link is requested by the body itself, which is why one post leads to two rows in
  // the tests below.
  QCOMPARE(vl::link_body(7, "女", "r"),
           (json{{"related_id", 7}, {"relation", "女"}, {"remark", "r"}, {"create_reverse", true}}));
}

void LinksTest::manual_link_presets_and_reverse() {
  page_->ops().family_link_dialog(*page_, head_, std::nullopt, card_);
  QDialog* d = vt::open_dialog("手动关联家人");
  QVERIFY(d);
  // The candidates are read after the dialog opens, so their box appears later and has to be
  // waited for.
  QTRY_VERIFY(d->findChild<QComboBox*>("candidate_box"));
  auto* who = d->findChild<QComboBox*>("candidate_box");
  auto* relation = d->findChild<QComboBox*>("relation_box");
  // The stored relation is 配偶, while the suggestion is 妻. The relation box and the hint must
  // follow the suggestion, not the stored word.
  QCOMPARE(who->currentText(), "#" + QString::number(spouse_) + " 李梅（配偶） ·建议:妻");
  QCOMPARE(relation->currentText(), QString("妻"));
  QCOMPARE(text_of_label(d, "relation_hint"), QString("已按与户主关系预填：妻"));

  // The grandson's suggestion is not a direct relation: offered first.
  who->setCurrentIndex(who->findText("#" + QString::number(grandson_), Qt::MatchStartsWith));
  // Takes what follows the last colon of "·建议:", so the test does not fix which word the server
  // suggests for a grandson, just that the relation box offers it first and presets it.
  const QString suggested = who->currentText().section(":", -1);
  QVERIFY(!suggested.isEmpty());
  QCOMPARE(items_of(relation).front(), suggested);
  QCOMPARE(relation->currentText(), suggested);

  who->setCurrentIndex(who->findText("#" + QString::number(spouse_), Qt::MatchStartsWith));
  d->findChild<QLineEdit*>("entry_remark")->setText("结婚登记");
  d->findChild<QPushButton*>("save_btn")->click();
  QVERIFY(fx_.ui.has("完成", "已关联（并自动写入对方反向关系）"));
  QVERIFY(!d->isVisible());
  // One save, two rows: the link and its reverse.
  QCOMPARE(links_between(head_, spouse_), 2LL);
  QCOMPARE(reopened_, std::vector<long long>{head_});
  QVERIFY(!card_->isVisible());

  // Reopened: the linked spouse carries no suggestion.
  page_->ops().family_link_dialog(*page_, head_, std::nullopt, nullptr);
  d = vt::open_dialog("手动关联家人");
  QTRY_VERIFY(d->findChild<QComboBox*>("candidate_box"));
  who = d->findChild<QComboBox*>("candidate_box");
  const QString linked = "#" + QString::number(spouse_) + " 李梅（配偶） ·已关联";
  QVERIFY(items_of(who).contains(linked));
  // A linked person stays in the list but is not preset. The choice moves on to a candidate who is
  // not linked yet.
  QVERIFY(!who->currentText().startsWith("#" + QString::number(spouse_)));
  who->setCurrentIndex(who->findText(linked));
  QCOMPARE(text_of_label(d, "relation_hint"), QString("无自动建议，请手动选择关系"));
}

void LinksTest::manual_link_without_candidates_or_relation() {
  page_->ops().family_link_dialog(*page_, lone_, std::nullopt, card_);
  QDialog* d = vt::open_dialog("手动关联家人");
  // The line that announced the loading is reused for the result, so the text is polled until it
  // changes.
  QTRY_COMPARE(text_of_label(d, "loading_line"), QString("本户暂无其他成员可关联。可先在户籍户中新增成员。"));
  // The save button can still be pressed without candidates and must answer with a message.
  d->findChild<QPushButton*>("save_btn")->click();
  QVERIFY(fx_.ui.has("失败", "请选择关联人"));
  vt::close_dialogs();

  // A write the server refuses keeps the dialog open and the card alone.
  fx_.ui.boxes.clear();
  card_->show();
  page_->ops().family_link_dialog(*page_, head_, std::nullopt, card_);
  d = vt::open_dialog("手动关联家人");
  QTRY_VERIFY(d->findChild<QComboBox*>("relation_box"));
  // Blanks typed over the preset. The failed write must leave the dialog and the card open and
  // must not open a new card.
  d->findChild<QComboBox*>("relation_box")->setEditText("  ");
  d->findChild<QPushButton*>("save_btn")->click();
  QVERIFY(fx_.ui.find("失败"));
  QVERIFY(d->isVisible());
  QVERIFY(reopened_.empty());
  QVERIFY(card_->isVisible());

  // A failed read shows its text in place of the loading line.
  vt::close_dialogs();
  page_->ops().family_link_dialog(*page_, 999999, std::nullopt, nullptr);
  QTRY_VERIFY(fx_.ui.find("错误"));
  // The dialog shows the same text as the error box, so the reason can still be read after the box
  // is closed.
  QCOMPARE(text_of_label(vt::open_dialog("手动关联家人"), "loading_line"), fx_.ui.find("错误")->text);
}

void LinksTest::smart_partial_failure_then_retry() {
  // Asks the server for the same suggestions the dialog will show, to learn who is third. The test
  // relies on both being in the same order.
  json offered = fx_.last_api().post("/api/residents/" + std::to_string(smart_head_) + "/family-links/smart-suggest");
  QCOMPARE(offered["suggestions"].size(), size_t(5));
  const long long third = offered["suggestions"][2]["related_id"].get<long long>();

  page_->ops().family_smart_link_dialog(*page_, smart_head_, std::nullopt, card_);
  QDialog* d = vt::open_dialog("智能关联");
  QTRY_VERIFY(vt::button_in(d, "写入勾选"));
  QCOMPARE(rows_of(d).size(), size_t(5));
  QCOMPARE(text_of_label(d, "loading_line"), QString("建议新增 5 条（已有绑定不会改动）。请勾选后写入："));
  QVERIFY(rows_of(d)[0]->text().contains("　→　"));

  // With nothing ticked the button gives a hint and posts nothing.
  for (auto* b : rows_of(d)) b->setChecked(false);
  vt::button_in(d, "写入勾选")->click();
  QVERIFY(fx_.ui.has("提示", "请至少勾选一条"));
  for (auto* b : rows_of(d)) b->setChecked(true);

  // The third resident is gone when the loop reaches it.
  auto c = fx_.srv->connect();
  c->exec("UPDATE residents SET deleted_at='2026-06-15 09:00:00' WHERE id=%s", {third});
  c->commit();
  vt::button_in(d, "写入勾选")->click();
  QTRY_VERIFY(fx_.ui.find("失败"));
  QVERIFY(d->isVisible());
  // Links are posted one by one in row order and the loop stops at the first failure: two are
  // written, the third fails, the last two are not tried.
  QCOMPARE(fx_.count("resident_links", "resident_id=%s", {smart_head_}), 2LL);
  QCOMPARE(link_posts(smart_head_), 2LL);
  QVERIFY(reopened_.empty());
  auto rows = rows_of(d);
  // Written rows are unticked and the rest stay ticked, so pressing the same button again posts
  // exactly what is missing.
  QVERIFY(!rows[0]->isChecked() && !rows[1]->isChecked());
  QVERIFY(rows[2]->isChecked() && rows[3]->isChecked() && rows[4]->isChecked());

  c->exec("UPDATE residents SET deleted_at=NULL WHERE id=%s", {third});
  c->commit();
  vt::button_in(d, "写入勾选")->click();
  QTRY_VERIFY(fx_.ui.find("完成"));
  // The message counts the links of this attempt, 3, and not the 5 that exist by now.
  QVERIFY(fx_.ui.has("完成", "已写入 3 条关联"));
  QCOMPARE(link_posts(smart_head_), 5LL);  // the first two were not posted again
  QCOMPARE(fx_.count("resident_links", "resident_id=%s", {smart_head_}), 5LL);
  // These are the reverse rows, pointing back at the head. They carry the same remark as the links
  // they belong to.
  QCOMPARE(fx_.count("resident_links", "related_id=%s AND remark=%s", {smart_head_, vl::kSmartRemark}), 5LL);
  // One entry: the card is opened again after the complete run and not after the partial one.
  QCOMPARE(reopened_, std::vector<long long>{smart_head_});
  QVERIFY(!card_->isVisible());

  // Nothing left to infer.
  page_->ops().family_smart_link_dialog(*page_, smart_head_, std::nullopt, nullptr);
  d = vt::open_dialog("智能关联");
  QTRY_VERIFY(text_of_label(d, "loading_line").startsWith("暂无新的可推断关联。\n"));
}

void LinksTest::smart_write_all() {
  page_->ops().family_smart_link_dialog(*page_, all_head_, std::nullopt, card_);
  QDialog* d = vt::open_dialog("智能关联");
  QTRY_VERIFY(vt::button_in(d, "全部写入"));
  QCOMPARE(rows_of(d).size(), size_t(5));
  vt::button_in(d, "全部写入")->click();
  QTRY_VERIFY(fx_.ui.find("完成"));
  // Writes all five without regard to ticks, and reports it with its own wording, which has no
  // spaces around the number.
  QVERIFY(fx_.ui.has("完成", "已写入5条关联"));
  QCOMPARE(fx_.count("resident_links", "resident_id=%s", {all_head_}), 5LL);
  QCOMPARE(reopened_, std::vector<long long>{all_head_});
}

void LinksTest::unlink_asks_and_reopens() {
  json made = fx_.last_api().post("/api/residents/" + std::to_string(grandson_) + "/family-links",
                                  vl::link_body(spouse_, "祖母", ""));
  // The id in the reply is the link starting from the grandson. Removing by this one id must take
  // the reverse row with it.
  const long long link = made["id"].get<long long>();
  QCOMPARE(links_between(grandson_, spouse_), 2LL);

  fx_.ui.answer = false;
  page_->ops().family_unlink(*page_, link, grandson_, card_);
  QVERIFY(fx_.ui.has("确认", "取消该亲属关联？（对方反向关联一并取消）"));
  // Answering "no" leaves both rows in place and opens no card.
  QCOMPARE(links_between(grandson_, spouse_), 2LL);
  QVERIFY(reopened_.empty());

  fx_.ui.answer = true;
  page_->ops().family_unlink(*page_, link, grandson_, card_);
  QCOMPARE(links_between(grandson_, spouse_), 0LL);
  QCOMPARE(reopened_, std::vector<long long>{grandson_});
  QVERIFY(!card_->isVisible());

  // The link no longer exists, so the server refuses. The count of reopened cards stays at the one
  // from the successful removal.
  page_->ops().family_unlink(*page_, link, grandson_, nullptr);
  QVERIFY(fx_.ui.find("失败"));
  QCOMPARE(reopened_.size(), size_t(1));
}

// The .moc include below supplies the meta object of the test class, which lives in this .cpp and
// not in a header.
VELSO_QTEST_MAIN(LinksTest)
#include "links_test.moc"
