// The household merge wizard, installed through the household loader, against
// a real in-process server: the install and its diagnostic lines, a merge with
// a member of the merged household as head (checked in the database), a late
// preview for an earlier choice dropped and a stale preview not confirmed,
// the empty search and the unbound-relations question, the list's entry
// point; the body and text rules as tables. Previews of a chosen household
// can be held back until the test releases them.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <QtTest>

#include <QComboBox>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "client/core/theme.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/worker.hpp"
#include "client/wizards/wizard_rules.hpp"
#include "extensions/builtin_modules.hpp"
#include "extensions/merge_wizard/merge_rules.hpp"
#include "extensions/merge_wizard/merge_wizard.hpp"
#include "tests/client/held_gets.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"

namespace vc = velso::client;
namespace ve = velso::ext;
namespace vm = velso::ext::merge;
namespace vt = velso::testing;
using velso::json;

namespace {

// init() opens the page as admin with this before each test.
const char* kAdmin = "admin-pass-1";

// Gives null when the dialog or the box is not there, so tests can poll for a box that is drawn
// after a reply arrives.
QComboBox* box(QDialog* d, const QString& name) { return d ? d->findChild<QComboBox*>(name) : nullptr; }
// Relation boxes are named after the resident, such as relation_20 for id 20. Null means that
// person has no row to bind at the moment.
QComboBox* relation_box(QDialog* d, long long id) { return box(d, QStringLiteral("relation_%1").arg(id)); }
// The tests read the recorded message boxes straight after this returns, so the merge and its
// message must be finished by then.
void confirm(QDialog* d) { d->findChild<QPushButton*>("confirm_btn")->click(); }
// The hits and the preview arrive later, so callers wait with the QTRY macros before reading them.
void search(QDialog* d, const QString& text) {
  d->findChild<QLineEdit*>("merge_search")->setText(text);
  d->findChild<QPushButton*>("search_btn")->click();
}
QString q(const std::string& s) { return QString::fromStdString(s); }
// Matches the whole text of a label, not a part of it.
bool shows(QDialog* d, const QString& text) { return vt::label_texts(d).contains(text); }
// The preview line of the merged household, empty when none is drawn.
QString merged_line(QDialog* d) {
  for (const QString& t : vt::label_texts(d))
    if (t.startsWith(QStringLiteral("并入："))) return t;
  return {};
}
// Picks the first entry that starts with the prefix and reports whether there was one. Callers end
// an id with a space, so "#1 " cannot match "#12 ".
bool choose(QComboBox* b, const QString& prefix) {
  for (int i = 0; b && i < b->count(); ++i)
    if (b->itemText(i).startsWith(prefix)) {
      b->setCurrentIndex(i);
      return true;
    }
  return false;
}

// Ids of the household that stays and of its two members, as filled in by keep_household().
struct Pair {
  long long keep = 0, keep_head = 0, keep_wife = 0;
};

}  // namespace

// The server and its data are shared by all tests of the class, while the page is opened anew for
// each one. Each test therefore uses household numbers of its own, and a new one must not match
// the searches for "LATE", "K300" and the like.
class MergeWizardTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void choice_rules_data();
  void choice_rules();
  void binding_rows_by_head();
  void body_and_texts();
  void installed_through_the_household_loader();
  void merge_with_incoming_member_as_head();
  void second_spouse_refused();
  void stale_and_late_previews();
  void empty_search_and_unbound_relations();
  void started_from_the_list();

 private:
  Pair keep_household(const std::string& no);
  // head_name is plain text on the household; the resident who is the head has to be added with
  // person().
  long long household(const std::string& no, const char* head) {
    return fx_.insert("households", {{"household_no", no}, {"head_name", head}});
  }
  // Everyone is stored as 男, spouses included, so the spouse checks here rest on the relation
  // word. Pass 去世 to get a member that the wizard moves but does not ask about.
  long long person(const char* name, const char* relation, long long hid, const char* life = "在世") {
    return fx_.insert("residents", {{"name", name}, {"relation", relation}, {"household_id", hid}, {"gender", "男"},
                                    {"life_status", life}});
  }
  // Reads the row afresh and without a filter on deleted_at, so a household in the recycle bin is
  // still found.
  json row(const char* table, long long id) {
    return fx_.rows(std::string("SELECT * FROM ") + table + " WHERE id = %s", {id}).at(0);
  }
  // Goes through the ops table, so it opens whichever dialog the loader installed there. The
  // result is null if no dialog with that title is open.
  QDialog* open_wizard(long long keep, bool refresh) {
    vc::MainPage::ops().merge_household_dialog(*page_, keep, refresh);
    return vt::open_dialog("合户向导");
  }
  vt::RecordFixture fx_;
  std::string program_dir_;
  // Copied after the loader has run, so putting it back removes the test's hooks but keeps the
  // wizard installed.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  vt::HookRecord hooks_;

  // Previews of a held household wait until released.
  vt::HeldGets previews_{"from_hid"};
};

// Both members are living, which is where "在世 2 人" in the preview comes from.
Pair MergeWizardTest::keep_household(const std::string& no) {
  Pair p;
  p.keep = household(no, "老张");
  p.keep_head = person("老张", "户主", p.keep);
  p.keep_wife = person("张妻", "配偶", p.keep);
  return p;
}

void MergeWizardTest::initTestCase() {
  // The clock is fixed before the server starts, so both work with the same time from the first
  // request on.
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // Program and data share one private directory. The diagnostic file written there is read back
  // by the install test.
  program_dir_ = vt::make_private_dir("merge-prog");
  ve::Places places;
  places.program_dir = program_dir_;
  places.data_dir = program_dir_;
  // The loaders get their delays from Qt: a single-shot timer bound to qApp runs the function in
  // the event loop.
  ve::set_loaders(std::make_unique<ve::Loaders>(places, ve::builtin_modules(), [](int ms, std::function<void()> f) {
    QTimer::singleShot(ms, qApp, std::move(f));
  }));
  // This is the one module loaded by name here. The install test then expects the markers and log
  // lines of the household fixes too.
  ve::loaders().load("household_merge_patch");
  saved_ops_ = vc::MainPage::ops();
}

void MergeWizardTest::init() {
  fx_.ui.boxes.clear();
  // Questions are answered with yes unless a test says otherwise. It is set anew because the
  // unbound-relations test leaves it at no.
  fx_.ui.answer = true;
  hooks_.clear();
  // The recording hooks go into the ops table before the page is opened, on top of the installed
  // wizard.
  hooks_.install(vc::MainPage::ops());
  page_ = fx_.open("admin", kAdmin);
  // Wrapping has to follow open(), since it takes the API that open() has just made.
  previews_.wrap(fx_.last_api());
}

void MergeWizardTest::cleanup() {
  // Held previews must be let go first; otherwise the count of requests in flight would not reach
  // zero and the wait below would time out.
  previews_.release();
  vt::close_dialogs();
  QTRY_COMPARE(previews_.in_flight(), 0);
  // Events already posted are handled while the page still exists, and only then is it destroyed.
  vt::drain_posted();
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
}

void MergeWizardTest::cleanupTestCase() {
  // Keeps the event loop running for a moment so that late timers and replies can finish before
  // the server is taken down.
  QTest::qWait(200);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

void MergeWizardTest::choice_rules_data() {
  QTest::addColumn<QString>("relation");  // an incoming member's, toward the incoming head
  QTest::addColumn<bool>("incoming_head");  // the incoming household's head becomes head
  QTest::addColumn<QString>("first");
  // A household has one head, so a second 户主 is offered as 家属 instead.
  QTest::newRow("a second head") << "户主" << true << "家属";
  QTest::newRow("empty") << "" << true << "家属";
  QTest::newRow("trimmed, its head stays head") << " 女婿 " << true << "女婿";
  // An unknown word is kept, so it must also be added to the values offered.
  QTest::newRow("a word outside the list") << "干儿子" << true << "干儿子";
  // The word described a tie to the incoming head. When the kept head stays, it no longer holds,
  // so the offer falls back to 家属.
  QTest::newRow("toward the old head") << "女婿" << false << "家属";
  QTest::newRow("would be a second spouse") << "配偶" << false << "家属";
}

void MergeWizardTest::choice_rules() {
  QFETCH(QString, relation);
  QFETCH(bool, incoming_head);
  QFETCH(QString, first);
  const json preview = {{"keep_members", {{{"id", 10}, {"name", "老张"}, {"relation", "户主"}}}},
                        {"from_members",
                         {{{"id", 20}, {"name", "李四"}, {"relation", "户主"}},
                          {{"id", 21}, {"name", "某人"}, {"relation", relation.toStdString()}}}},
                        {"suggested_keep_head_id", 10},
                        {"from_head_id", 20}};
  const auto choices = vm::head_choices(preview);
  // Choice 0 keeps the present head and choice 1 takes the incoming one.
  const auto rows = vm::binding_rows(preview, choices.at(incoming_head ? 1 : 0));
  // Resident 21 is head under neither choice, so a row for that person must exist in each case.
  auto it = std::find_if(rows.begin(), rows.end(), [](const vm::BindRow& r) { return r.member["id"] == 21; });
  QVERIFY(it != rows.end());
  QCOMPARE(QString::fromStdString(it->proposed), first);
  const auto values = vm::relation_values(it->proposed);
  QCOMPARE(QString::fromStdString(values.front()), first);
  // A set drops repeats, so equal sizes prove that the proposed word was moved to the front and
  // not listed twice.
  std::set<std::string> once(values.begin(), values.end());
  QCOMPARE(once.size(), values.size());
  QVERIFY(once.count("家属") && once.count("户主"));
}

void MergeWizardTest::binding_rows_by_head() {
  // Six people, one of them dead: 张母 has a relation but appears in none of the expected lists.
  const json preview = {{"keep_members",
                         {{{"id", 10}, {"name", "老张"}, {"relation", "户主"}},
                          {{"id", 11}, {"name", "张母"}, {"relation", "母"}, {"life_status", "去世"}},
                          {{"id", 12}, {"name", "张妻"}, {"relation", "配偶"}}}},
                        {"from_members",
                         {{{"id", 20}, {"name", "李四"}, {"relation", "户主"}},
                          {{"id", 21}, {"name", "李妻"}, {"relation", " 配偶 "}},
                          {{"id", 22}, {"name", "李子"}, {"relation", ""}}}},
                        {"suggested_keep_head_id", 10},
                        {"from_head_id", 20}};
  // Writes each row as text, with 保留 before kept members, so one comparison covers people,
  // proposed words and order.
  auto rows = [&](const vm::HeadChoice& head) {
    QStringList out;
    for (const auto& r : vm::binding_rows(preview, head))
      out << QString("%1%2 %3").arg(r.incoming ? "" : "保留").arg(r.member["id"].get<int>()).arg(q(r.proposed));
    return out;
  };
  // With 20 as head, that person and the dead 11 drop out, leaving four rows of six people; " 配偶 "
  // is trimmed and the empty word becomes 家属. With 12 as head the count is four again, since 20 is
  // now an ordinary member.
  const auto choices = vm::head_choices(preview);
  // The kept head stays: the incoming members, all toward their own old head.
  QCOMPARE(rows(choices[0]), (QStringList{"20 家属", "21 家属", "22 家属"}));
  // The incoming head: its members keep their words; the kept ones start at 家属.
  QCOMPARE(rows(choices[1]), (QStringList{"21 配偶", "22 家属", "保留10 家属", "保留12 家属"}));
  // A member of either side: everyone but that member, toward nobody's head.
  QCOMPARE(rows(vm::head_of(choices, "指定：#12 张妻（配偶）")),
           (QStringList{"20 家属", "21 家属", "22 家属", "保留10 家属"}));

  // The head's spouses after the merge, bound words first.
  QCOMPARE(vm::spouses_after(preview, choices[0], {{20, "家属"}, {21, "配偶"}}),
           (std::vector<std::string>{"张妻（配偶）", "李妻（配偶）"}));
  // A bound word replaces the stored one: 李妻 is stored as 配偶 but bound as 家属, so only 张妻 is left.
  QCOMPARE(vm::spouses_after(preview, choices[0], {{21, "家属"}}), (std::vector<std::string>{"张妻（配偶）"}));
  // 妻 counts as a spouse just like 配偶, and the text shows the word that was bound. 张妻 is bound as
  // 家属 and so drops out.
  QCOMPARE(vm::spouses_after(preview, choices[1], {{21, "妻"}, {10, "家属"}, {12, "家属"}}),
           (std::vector<std::string>{"李妻（妻）"}));
}

void MergeWizardTest::body_and_texts() {
  const json preview = {
      {"keep_household", {{"id", 1}, {"household_no", "K1"}, {"head_name", "老张"}, {"member_count", 2}}},
      {"from_household", {{"id", 2}, {"household_no", "F1"}, {"head_name", ""}, {"member_count", 1}}},
      {"keep_members",
       {{{"id", 10}, {"name", "老张"}, {"relation", "户主"}, {"life_status", "在世"}},
        {{"id", 11}, {"name", "张母"}, {"relation", "母"}, {"life_status", "去世"}}}},
      {"from_members", {{{"id", 20}, {"name", "李四"}, {"relation", ""}, {"life_status", ""}}}}};
  std::vector<std::string> labels;
  // Two fixed choices come first, then each member who is not dead. 张母 is left out, while 李四 with
  // an empty life status is kept. Empty names and relations are shown as a dash.
  for (const auto& c : vm::head_choices(preview)) labels.push_back(c.label);
  QCOMPARE(labels, (std::vector<std::string>{"保留现户主（老张）", "改用并入户户主（-）", "指定：#10 老张（户主）",
                                             "指定：#20 李四（-）"}));
  QCOMPARE(vm::side_line("并入：", preview["from_household"]), std::string("并入：#2 F1\u3000户主 -\u3000在世 1 人"));
  // Unlike the preview line, the question leaves an empty head name blank instead of writing a
  // dash.
  QCOMPARE(vm::confirm_question(1, preview),
           std::string("将 #2（F1 / ） 整户并入 #1，并写入关系绑定，原户入回收站。确定？"));

  const auto choices = vm::head_choices(preview);
  // Words are trimmed and blank ones dropped, so 21 disappears. The ids become text because JSON
  // object keys are strings.
  const json bound = velso::client::wizards::relation_overrides({{20, " 女婿 "}, {21, "  "}});
  QCOMPARE(bound, (json{{"20", "女婿"}}));
  // A single member as head is sent as mode "resident" together with that person's id.
  QCOMPARE(vm::merge_body(2, vm::head_of(choices, "指定：#20 李四（-）"), bound),
           (json{{"from_household_id", 2}, {"keep_head_mode", "resident"}, {"recalc_from_links", false},
                 {"soft_delete_empty", true}, {"relation_overrides", {{"20", "女婿"}}}, {"create_links_to_head", true},
                 {"keep_head_resident_id", 20}}));
  // Text that matches no choice falls back to keeping the head, and then no resident id may be
  // sent.
  const json typed = vm::merge_body(2, vm::head_of(choices, "随便打的"), json::object());
  QCOMPARE(typed["keep_head_mode"], json("keep"));
  QVERIFY(!typed.contains("keep_head_resident_id"));
  QCOMPARE(vm::merge_body(2, vm::head_of(choices, "改用并入户户主（-）"), bound)["keep_head_mode"], json("from"));

  const json reply = {{"moved_count", 3},
                      {"head_name", "老张"},
                      {"links_created", json::array({{{"from", 1}}, {{"from", 2}}})},
                      {"from_soft_deleted", true},
                      {"special_warnings", {"保留户已有低保档案，并入户低保未迁移（仍挂在原户号上）"}}};
  // The second argument is the number of relations bound, which the reply does not carry. The
  // links are counted from the array, 2 here, and warnings go on a line of their own.
  QCOMPARE(vm::done_text(reply, 2),
           std::string("已合户\n迁入 3 人\u3000户主：老张\n关系绑定 2 人\u3000亲属链接 2 条\u3000并入户已入回收站\n"
                       "保留户已有低保档案，并入户低保未迁移（仍挂在原户号上）"));
  // With no links and nothing deleted, those parts are left out, but the bound count is written
  // even at 0. The reply may also lack special_warnings.
  QCOMPARE(vm::done_text({{"moved_count", 1}, {"head_name", "李四"}, {"links_created", json::array()},
                          {"from_soft_deleted", false}},
                         0),
           std::string("已合户\n迁入 1 人\u3000户主：李四\n关系绑定 0 人"));
}

void MergeWizardTest::installed_through_the_household_loader() {
  const auto& markers = vc::MainPage::ops().markers;
  for (const char* m : {"_velso_household_merge_v4", ve::FLAGS_FIX_MARKER, ve::MERGE_CLICK_MARKER, ve::MERGE_DIALOG_MARKER})
    QVERIFY2(markers.count(m), m);
  // Cuts the first nine characters off each line so that the texts can be compared; a line no
  // longer than that is kept whole.
  auto diag_lines = [this] {
    std::ifstream in(std::filesystem::path(program_dir_) / ve::HH_DIAG);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 9 ? l.substr(9) : l);
    return out;
  };
  const auto lines = diag_lines();
  QCOMPARE(lines, (std::vector<std::string>{"flags_fix already has edit_household_flags_selected",
                                            "merge_click rebound merge_household_selected",
                                            "merge_dlg dialog overridden with relation bind step"}));
  // A second install (a poll, the entry program's own) changes nothing.
  ve::loaders().entry_install();
  // Calling install again must report that nothing was done, and the file is then read anew to
  // show that no line was added.
  for (const char* fix : {"household_flags_fix", "household_merge_click_fix", "household_merge_dialog_fix"})
    QVERIFY(!ve::loaders().load(fix)->call("install"));
  QCOMPARE(diag_lines(), lines);
}

void MergeWizardTest::merge_with_incoming_member_as_head() {
  const Pair k = keep_household("K100");
  const long long from = household("F100", "李四");
  const long long lisi = person("李四", "户主", from);
  // A dead member: not counted in "在世 1 人" and given no relation box, but moved along with the
  // household.
  person("李父", "父", from, "去世");
  QDialog* d = open_wizard(k.keep, true);
  QVERIFY(d);
  QTRY_VERIFY(shows(d, QStringLiteral("保留户 #%1\u3000搜索并入户后，手动为每人选择与户主关系，再确认合户").arg(k.keep)));
  // Nothing has been searched yet, so confirming has to be refused with a message.
  confirm(d);
  QVERIFY(fx_.ui.has("失败", "请先搜索并选择并入户"));

  search(d, "F100");
  // The box appears once both the search and the preview have been answered; the first hit is
  // selected without a click.
  QTRY_VERIFY(relation_box(d, lisi));
  QCOMPARE(box(d, "merge_pick")->currentText(), QStringLiteral("#%1 F100\u3000李四\u30001人").arg(from));
  QTRY_VERIFY(shows(d, QStringLiteral("保留：#%1 K100\u3000户主 老张\u3000在世 2 人").arg(k.keep)));
  QVERIFY(shows(d, QStringLiteral("并入：#%1 F100\u3000户主 李四\u3000在世 1 人").arg(from)));
  QVERIFY(shows(d, QStringLiteral("#%1 李四（原：户主）").arg(lisi)));
  // The merged household's only living member is its head: "家属" first.
  QCOMPARE(relation_box(d, lisi)->currentText(), QString("家属"));
  QComboBox* head = box(d, "merge_head");
  QCOMPARE(head->currentText(), QString("保留现户主（老张）"));
  // 李父 is missing from the choices because he is dead.
  QCOMPARE(head->count(), 5);  // keep, from, 老张, 张妻, 李四
  QVERIFY(choose(head, QStringLiteral("指定：#%1 ").arg(lisi)));
  // The head comes from elsewhere: the kept members are bound again, from 家属.
  QTRY_VERIFY(!relation_box(d, lisi));
  // The kept members had no boxes while their own head stayed; they get them because their
  // relation must now be stated toward 李四.
  QVERIFY(relation_box(d, k.keep_head) && relation_box(d, k.keep_wife));
  QCOMPARE(relation_box(d, k.keep_head)->currentText(), QString("家属"));
  QCOMPARE(relation_box(d, k.keep_wife)->currentText(), QString("家属"));

  // Clears the earlier refusal so that the checks below see just the boxes of this attempt.
  fx_.ui.boxes.clear();
  confirm(d);
  QVERIFY(!fx_.ui.find("未绑定关系"));
  QVERIFY(fx_.ui.has("确认合户",
                     QStringLiteral("将 #%1（F100 / 李四） 整户并入 #%2，并写入关系绑定，原户入回收站。确定？").arg(from).arg(k.keep)));
  // Two moved are 李四 and the dead 李父; two bound are the kept members, whose boxes held 家属.
  QVERIFY2(fx_.ui.has("完成", "已合户\n迁入 2 人\u3000户主：李四\n关系绑定 2 人\u3000亲属链接 2 条\u3000并入户已入回收站"),
           qPrintable(fx_.ui.last_text()));
  QCOMPARE(row("households", k.keep)["head_name"], json("李四"));
  // The merged household is marked as deleted, not removed, so its row can still be read.
  QVERIFY(!row("households", from)["deleted_at"].is_null());
  const json moved = row("residents", lisi);
  QCOMPARE(moved["household_id"].get<long long>(), k.keep);
  // The new head gets 户主 without a relation having been bound for him.
  QCOMPARE(moved["relation"], json("户主"));
  QCOMPARE(row("residents", k.keep_head)["relation"], json("家属"));
  QCOMPARE(row("residents", k.keep_wife)["relation"], json("家属"));
  QTRY_VERIFY(!vt::open_dialog("合户向导"));
  // The wizard was opened with refresh on: each list is loaded once, and the dossier shown is that
  // of the kept household.
  QCOMPARE(hooks_.loads_of("households"), 1LL);
  QCOMPARE(hooks_.loads_of("residents"), 1LL);  // the merged-away household's rows go
  QCOMPARE(hooks_.dossiers, std::vector<long long>{k.keep});
}

void MergeWizardTest::second_spouse_refused() {
  const Pair k = keep_household("K150");
  const long long from = household("F150", "李四");
  const long long lisi = person("李四", "户主", from);
  const long long wife = person("李妻", "配偶", from);
  QDialog* d = open_wizard(k.keep, false);
  search(d, "F150");
  QTRY_VERIFY(relation_box(d, wife));
  // Toward the kept head the incoming spouse is shown as 家属, never as a second 配偶.
  QCOMPARE(relation_box(d, lisi)->currentText(), QString("家属"));
  QCOMPARE(relation_box(d, wife)->currentText(), QString("家属"));
  // The kept head stays, so his wife keeps her relation and has no box.
  QVERIFY(!relation_box(d, k.keep_wife));

  // Chosen as 配偶 all the same: refused before anything is sent.
  relation_box(d, wife)->setCurrentText("配偶");
  fx_.ui.answer = true;
  fx_.ui.boxes.clear();
  confirm(d);
  const auto* refused = fx_.ui.find("关系冲突");
  QVERIFY(refused);
  QCOMPARE(refused->kind, QString("warning"));
  // The count joins both sources: 张妻 by her stored relation and 李妻 by the word just chosen.
  QVERIFY2(refused->text.startsWith("合户后户主将有 2 位配偶：张妻（配偶）、李妻（配偶）。"), qPrintable(refused->text));
  vt::box_shot(d, *refused, "merge_second_spouse_refused");
  QVERIFY(!fx_.ui.find("确认合户"));
  // The database is read to prove that the refusal came before any change.
  QCOMPARE(row("residents", wife)["household_id"].get<long long>(), from);

  // With the incoming head as head its spouse stays 配偶 and the kept ones start at 家属.
  QVERIFY(choose(box(d, "merge_head"), QStringLiteral("改用并入户户主")));
  // The kept wife gets a box only after the rows are redrawn for the new head, so this waits for
  // the change to take effect.
  QTRY_VERIFY(relation_box(d, k.keep_wife));
  QCOMPARE(relation_box(d, wife)->currentText(), QString("配偶"));
  QCOMPARE(relation_box(d, k.keep_wife)->currentText(), QString("家属"));
  QCOMPARE(relation_box(d, k.keep_head)->currentText(), QString("家属"));
  QTest::qWait(100);
  vt::shot(d, "merge_relations_incoming_head");
  fx_.ui.boxes.clear();
  confirm(d);
  QVERIFY2(fx_.ui.find("完成"), qPrintable(fx_.ui.last_text()));
  QCOMPARE(row("residents", lisi)["relation"], json("户主"));
  QCOMPARE(row("residents", wife)["relation"], json("配偶"));
  // The kept wife was stored as 配偶; the merge overwrites that with the bound 家属.
  QCOMPARE(row("residents", k.keep_wife)["relation"], json("家属"));
  QCOMPARE(row("residents", k.keep_head)["relation"], json("家属"));
}

void MergeWizardTest::stale_and_late_previews() {
  const Pair k = keep_household("K200");
  const long long a = household("LATE-1", "甲");
  const long long a_head = person("甲", "户主", a);
  const long long b = household("LATE-2", "乙");
  person("乙", "户主", b);
  QDialog* d = open_wizard(k.keep, false);
  search(d, "LATE");
  // Both households match "LATE", and the first one is selected and previewed at once.
  QTRY_COMPARE(box(d, "merge_pick")->count(), 2);
  QTRY_VERIFY(merged_line(d).startsWith(QStringLiteral("并入：#%1 ").arg(a)));

  // B's preview is held: A's stays drawn, and may not be confirmed for B.
  previews_.hold(b);
  QVERIFY(choose(box(d, "merge_pick"), QStringLiteral("#%1 ").arg(b)));
  QTRY_COMPARE(previews_.in_flight(), 1);
  confirm(d);
  // A preview that belongs to another choice is treated as if no household had been chosen.
  QVERIFY(fx_.ui.has("失败", "请先搜索并选择并入户"));
  QVERIFY(!fx_.ui.find("确认合户"));

  // Back to A: its preview is drawn; B's, arriving late, is dropped.
  const int answered = previews_.answered();
  QVERIFY(choose(box(d, "merge_pick"), QStringLiteral("#%1 ").arg(a)));
  QTRY_COMPARE(previews_.answered(), answered + 1);
  vt::drain_posted();
  previews_.release();
  QTRY_COMPARE(previews_.in_flight(), 0);
  // B's answer is handled here. Without this step the next check could pass merely because the
  // answer had not reached the dialog yet.
  vt::drain_posted();
  QVERIFY(merged_line(d).startsWith(QStringLiteral("并入：#%1 ").arg(a)));
  QTRY_VERIFY(relation_box(d, a_head));
  relation_box(d, a_head)->setCurrentText("兄");
  confirm(d);
  QVERIFY2(fx_.ui.find("完成"), qPrintable(fx_.ui.last_text()));
  QVERIFY(!row("households", a)["deleted_at"].is_null());
  // B stays untouched, which shows that the merge went by the current choice and not by the last
  // answer to arrive.
  QVERIFY(row("households", b)["deleted_at"].is_null());
  const json moved = row("residents", a_head);
  QCOMPARE(moved["household_id"].get<long long>(), k.keep);
  QCOMPARE(moved["relation"], json("兄"));
  // The binding also links the head and the incoming member both ways.
  QCOMPARE(fx_.count("resident_links", "resident_id = %s AND related_id = %s", {k.keep_head, a_head}), 1LL);
  QCOMPARE(fx_.count("resident_links", "resident_id = %s AND related_id = %s", {a_head, k.keep_head}), 1LL);
}

void MergeWizardTest::empty_search_and_unbound_relations() {
  const Pair k = keep_household("K300");
  const long long from = household("U100", "钱");
  const long long qian = person("钱", "户主", from);
  QDialog* d = open_wizard(k.keep, false);
  search(d, "U100");
  QTRY_VERIFY(relation_box(d, qian));
  // Only the kept household matches: the chooser says so, the preview goes.
  search(d, "K300");
  QTRY_COMPARE(box(d, "merge_pick")->currentText(), QString("无匹配户籍"));
  // The single entry is the notice itself, and confirming with it selected must be refused.
  QCOMPARE(box(d, "merge_pick")->count(), 1);
  QTRY_VERIFY(merged_line(d).isEmpty());
  confirm(d);
  QVERIFY(fx_.ui.has("失败", "请先搜索并选择并入户"));

  search(d, "U100");
  // A box for this person existed before the empty search, so being found is not enough; it has to
  // be shown again too.
  QTRY_VERIFY(relation_box(d, qian) && relation_box(d, qian)->isVisibleTo(d));
  relation_box(d, qian)->setCurrentText("");
  // Answers no to the question about unbound relations, so the second question must not follow and
  // nothing may be moved.
  fx_.ui.answer = false;
  fx_.ui.boxes.clear();
  confirm(d);
  QVERIFY(fx_.ui.has("未绑定关系", "尚未为并入人员指定与户主关系，仍要继续合户吗？"));
  QVERIFY(!fx_.ui.find("确认合户"));
  QCOMPARE(row("residents", qian)["household_id"].get<long long>(), from);
  // Saying no leaves the wizard open, so the missing relation can still be filled in.
  QVERIFY(vt::open_dialog("合户向导"));
}

void MergeWizardTest::started_from_the_list() {
  const Pair k = keep_household("K400");
  vc::ListPage* lp = vt::shown_list(*page_, "households");
  QVERIFY(lp);
  // With no row selected the button gives a hint instead of opening the wizard.
  lp->button("merge_household_selected")->click();
  QVERIFY(fx_.ui.has("提示", "请先选中要保留的户籍户"));
  // Each row carries its household id in the first column's user data; it is compared as text to
  // find the kept household.
  for (int i = 0; i < lp->tree()->topLevelItemCount(); ++i)
    if (lp->tree()->topLevelItem(i)->data(0, Qt::UserRole).toString() == QString::number(k.keep))
      lp->tree()->topLevelItem(i)->setSelected(true);
  lp->button("merge_household_selected")->click();
  QDialog* d = vt::open_dialog("合户向导");
  QVERIFY(d);
  // The id in the hint shows that the selected row, and not some other household, reached the
  // wizard.
  QTRY_VERIFY(shows(d, QStringLiteral("保留户 #%1\u3000搜索并入户后，手动为每人选择与户主关系，再确认合户").arg(k.keep)));
}

VELSO_QTEST_MAIN(MergeWizardTest)
#include "merge_wizard_test.moc"
