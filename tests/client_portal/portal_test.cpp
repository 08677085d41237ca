// The second-password gate and the account handlers against a real
// in-process server, and the portal pages' label rules as tables.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/pages/ledger/ledger_page.hpp"
#include "client/pages/ledger/portal_kit.hpp"
#include "client/pages/reimburse/reimburse_page.hpp"
#include "client/pages/users/users_admin.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"
#include "tests/client_portal/portal_waits.hpp"

namespace vc = velso::client;
namespace ua = velso::client::users_admin;
using velso::json;
using velso::testing::button_in;
using velso::testing::entry_in;
using velso::testing::open_dialog;
using velso::testing::shown_dialog;
using velso::testing::when_open;

namespace {

// open_admin logs in with this text. The last test types the same text as a literal when it resets
// the admin's own password, so the two must change together or later admin logins stop matching.
const char* kAdminPassword = "admin-pass-1";
const char* kPassword = "pass-1234";

}  // namespace

// Qt Test runs the private slots in declaration order, with init and cleanup around each test. One
// server serves the whole run, so accounts and roster rows carry over; tests therefore use
// distinct usernames. The new-account test compares a complete cadre list, and the binding test
// ends with a cadre left unbound, so running those two the other way round would add an extra
// choice to that list.
class PortalTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void money_text_data();
  void money_text();
  void role_words_data();
  void role_words();
  void cadre_labels_data();
  void cadre_labels();
  void header_labels();

  void gate_first_time_then_unlock_once_per_main_page();
  void gate_refusals_keep_it_closed();
  void new_account_with_cadre_and_clerk_flag();
  void cadre_binding_and_bound_elsewhere();
  void clerk_flag_status_and_password();

 private:
  std::unique_ptr<vc::MainPage> open_admin();
  void fill_users(vc::MainPage& m);
  void select_user(vc::MainPage& m, const std::string& username);
  json user_row(const std::string& username);
  // Returns the new row's id, ready to be sent as committee_member_id. A current of 0 stores
  // someone who has left the post.
  long long add_cadre(const std::string& name, const std::string& role, const std::string& team, int current = 1);
  bool ledger_shown(vc::MainPage& m) { return m.current_kind == "ledger"; }

  velso::testing::RecordFixture fx_;
  vc::MainPageOps saved_ops_;
  // Counts reloads that go through the load_users operation. Direct calls to fill_users don't
  // touch it, so filling the table during set-up leaves it at 0.
  int user_loads_ = 0;
};

// The operations are copied here, before a test replaces load_users, so cleanup has the original
// set to put back.
void PortalTest::initTestCase() {
  fx_.start();
  vc::apply_client_look(*qApp);
  saved_ops_ = vc::MainPage::ops();
}

// The recorded message boxes are searched by has and find, so a leftover box from an earlier test
// could satisfy a check wrongly. With answer at false, a question is declined unless the test opts
// in.
void PortalTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.answer = false;
  user_loads_ = 0;
}

// Runs after a failed test too, where an early return may have left a dialog open. The short wait
// lets the event loop handle the closing before the operations are restored; without the restore,
// the counting loader from open_admin would stay in the shared table for the next test.
void PortalTest::cleanup() {
  velso::testing::close_dialogs();
  QTest::qWait(20);
  vc::MainPage::ops() = saved_ops_;
}

// The event loop gets time to finish pending work while the server still exists; only then is the
// server released.
void PortalTest::cleanupTestCase() {
  QTest::qWait(300);
  fx_.srv.reset();
}

// The column names and types must match the QFETCH lines in money_text, because Qt looks them up
// by name at run time.
void PortalTest::money_text_data() {
  QTest::addColumn<double>("value");
  QTest::addColumn<QString>("text");
  QTest::newRow("thousands") << 12345.5 << "12,345.50";
  QTest::newRow("zero") << 0.0 << "0.00";
  QTest::newRow("under a thousand") << 999.0 << "999.00";
  QTest::newRow("exactly a thousand") << 1000.0 << "1,000.00";
  QTest::newRow("millions, negative") << -1234567.891 << "-1,234,567.89";
  QTest::newRow("rounds to cents") << 0.126 << "0.13";
  // Rounding gives zero, and the sign must go with it: the result is 0.00, not -0.00.
  QTest::newRow("negative that rounds to zero") << -0.001 << "0.00";
  // A value that is not finite gives empty text, not a word such as inf.
  QTest::newRow("not finite") << std::numeric_limits<double>::infinity() << "";
}

void PortalTest::money_text() {
  QFETCH(double, value);
  QFETCH(QString, text);
  // A locale with a decimal comma must not change the text.
  QLocale::setDefault(QLocale(QLocale::German));
  // The C locale is set apart from Qt's default, since printf-style formatting follows this one
  // and QLocale follows the other. Both are put back after the comparison so the later tests
  // format under plain rules.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  QCOMPARE(QString::fromStdString(vc::portal::money_text(value)), text);
  std::setlocale(LC_NUMERIC, "C");
  QLocale::setDefault(QLocale::c());
}

void PortalTest::role_words_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("code");
  QTest::newRow("admin label") << "管理员" << "admin";
  // Blanks around the label are dropped before it is matched.
  QTest::newRow("staff label, padded") << "  录入员 " << "staff";
  QTest::newRow("viewer label") << "只读" << "viewer";
  QTest::newRow("code passes") << "viewer" << "viewer";
  // A label matches as a prefix: 只读账号 starts with 只读, so it maps to viewer.
  QTest::newRow("begins with a label") << "只读账号" << "viewer";
  // Text that matches nothing falls back to staff, as empty text does; it never passes through as
  // a code.
  QTest::newRow("unknown") << "superuser" << "staff";
  QTest::newRow("empty") << "" << "staff";
}

void PortalTest::role_words() {
  QFETCH(QString, text);
  QFETCH(QString, code);
  QCOMPARE(QString::fromStdString(ua::_role_cn_to_en(text.toStdString())), code);
}

// The label is the team word, then a dot and the role title if there is one, then a space and the
// name. The rows take these parts away one at a time to fix each fallback.
void PortalTest::cadre_labels_data() {
  QTest::addColumn<QString>("member");
  QTest::addColumn<QString>("label");
  QTest::newRow("role title") << R"({"id":3,"name":"王芳","role_title":"主任","team_type":"committee"})"
                              << "村委·主任 王芳";
  // An empty role title drops the dot as well, leaving the team word and the name.
  QTest::newRow("no role title") << R"({"id":4,"name":"李强","role_title":"","team_type":"grid"})"
                                 << "网格员 李强";
  // A name made of blanks counts as missing, and the id stands in for it as #5.
  QTest::newRow("blank name") << R"({"id":5,"name":"  ","role_title":"队员","team_type":"stationed"})"
                              << "驻村·队员 #5";
  QTest::newRow("finance") << R"({"id":6,"name":"赵六","role_title":"组长","team_type":"finance"})"
                           << "理财·组长 赵六";
  // An unknown team and a missing one differ: youth gives the general word 村干部, while the next
  // row, with no team_type at all, is treated as committee and gives 村委.
  QTest::newRow("other team") << R"({"id":7,"name":"钱七","team_type":"youth"})" << "村干部 钱七";
  QTest::newRow("missing team") << R"({"id":8,"name":"孙八","role_title":"委员"})" << "村委·委员 孙八";
}

void PortalTest::cadre_labels() {
  QFETCH(QString, member);
  QFETCH(QString, label);
  QCOMPARE(QString::fromStdString(ua::cadre_label(json::parse(member.toStdString()))), label);
}

void PortalTest::header_labels() {
  json summary = json::parse(R"({"total":{"balance":-2500.5},"month":{"income":1200,"expense":3700.5}})");
  // The minus sign comes after the currency sign, and the thousands are still grouped: -2500.5
  // becomes ¥-2,500.50.
  QCOMPARE(QString::fromStdString(vc::portal::balance_text(summary)), QStringLiteral("资金结余 ¥-2,500.50"));
  QVERIFY(vc::portal::balance_negative(summary));
  // The entry count is passed in by the caller; the summary holds just the two amounts.
  QCOMPARE(QString::fromStdString(vc::portal::month_text(summary, 3)),
           QStringLiteral("本月收入 ¥1,200.00 · 支出 ¥3,700.50 · 3 笔"));
  QCOMPARE(QString::fromStdString(vc::portal::kpi_text(json::parse(R"({"count":2,"amount":1234.5})"))),
           QStringLiteral("2 笔 · ¥1,234.50"));
  // A null value reads as zero for both count and amount, so the label is complete before data has
  // arrived.
  QCOMPARE(QString::fromStdString(vc::portal::kpi_text(json())), QStringLiteral("0 笔 · ¥0.00"));
  // Choices: the unbound entry first, each id once, bound ones left out on request.
  std::vector<json> members = {json::parse(R"({"id":1,"name":"甲","role_title":"主任"})"),
                               json::parse(R"({"name":"无编号"})"),
                               json::parse(R"({"id":1,"name":"甲又","team_type":"grid"})"),
                               json::parse(R"({"id":2,"name":"乙","role_title":"","team_type":"grid"})")};
  // Four members give three choices: the unbound entry, id 1 and id 2. The member without an id is
  // dropped, and so is the second one with id 1, so the first label for an id wins.
  auto all = ua::cadre_choices(members, {2}, false);
  QCOMPARE(int(all.size()), 3);
  QCOMPARE(QString::fromStdString(all[0].label), QStringLiteral("（不绑定）"));
  // The unbound entry carries no id, which tells it apart from a real cadre.
  QVERIFY(!all[0].id);
  QCOMPARE(QString::fromStdString(all[1].label), QStringLiteral("村委·主任 甲"));
  // With the last argument true, id 2 is left out because it is in the bound set, leaving the
  // unbound entry and id 1.
  auto unbound = ua::cadre_choices(members, {2}, true);
  QCOMPARE(int(unbound.size()), 2);
  QCOMPARE(QString::fromStdString(ua::last_word("村委·主任 王芳")), QStringLiteral("王芳"));
}

void PortalTest::gate_first_time_then_unlock_once_per_main_page() {
  // The empty last argument creates the clerk without a second password, which is what leads to
  // the first-time path.
  velso::testing::add_clerk(fx_, "clerk_new", kPassword, "staff", "");
  auto page = fx_.open("clerk_new", kPassword);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)

  // Declining the question keeps the ledger shut.
  page->show_kind("ledger");
  QVERIFY(fx_.ui.find(QStringLiteral("二次密码")));
  QVERIFY(!ledger_shown(*page));

  // Accepting: a first second password, then the unlock; a wrong one is refused and the dialog stays.
  fx_.ui.answer = true;
  // Both handlers are registered before show_kind, because that call runs through the two dialogs
  // and returns after they close. The seen flags can therefore be checked straight afterwards.
  auto set_seen = when_open(QStringLiteral("设置二次密码"), [](QDialog* d) {
    entry_in(d, "pin")->setText(QStringLiteral(" 2468"));
    entry_in(d, "pin2")->setText(QStringLiteral(" 2468"));
    button_in(d, QStringLiteral("保存"))->click();
  });
  auto unlock_seen = when_open(QStringLiteral("二次密码登录"), [this](QDialog* d) {
    entry_in(d, "portal_unlock_pin")->setText(QStringLiteral("2468"));  // not the one set: the blank counts
    button_in(d, QStringLiteral("进入"))->click();
    QVERIFY(fx_.ui.has(QStringLiteral("失败"), QStringLiteral("二次密码错误")));
    QVERIFY(d->isVisible());
    entry_in(d, "portal_unlock_pin")->setText(QStringLiteral(" 2468"));
    button_in(d, QStringLiteral("进入"))->click();
  });
  page->show_kind("ledger");
  QVERIFY(set_seen->seen);
  QVERIFY(unlock_seen->seen);
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("二次密码已保存")));
  QVERIFY(page->has_portal_pin);
  QVERIFY(ledger_shown(*page));
  QVERIFY(page->_portal_unlocked);
  QVERIFY(!fx_.last_api().portal_unlock().empty());

  // Later visits on the same main page ask nothing.
  page->show_kind("workbench");
  // The empty handler just records whether the dialog appears. The wait below gives a late dialog
  // time to show, and the watcher is stopped so it can't catch the expected dialog of the same
  // title further down.
  auto again = when_open(QStringLiteral("二次密码登录"), [](QDialog*) {});
  // This is a different page from the one unlocked earlier, so it shows that one unlock covers
  // both.
  page->show_kind("reimburse");
  QVERIFY(page->current_kind == "reimburse");
  QTest::qWait(50);
  QVERIFY(!again->seen);
  again->stop();

  // A new login builds a new main page, which asks again.
  page.reset();
  auto fresh = fx_.open("clerk_new", kPassword);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)
  // There is no set-up dialog this time: the second password was saved under the account, so the
  // new page goes straight to the unlock.
  auto asked = when_open(QStringLiteral("二次密码登录"), [](QDialog* d) {
    entry_in(d, "portal_unlock_pin")->setText(QStringLiteral(" 2468"));
    button_in(d, QStringLiteral("进入"))->click();
  });
  fresh->show_kind("ledger");
  QVERIFY(asked->seen);
  QVERIFY(ledger_shown(*fresh));
}

void PortalTest::gate_refusals_keep_it_closed() {
  // This account starts with a second password, so the unlock dialog comes up without the
  // first-time question.
  velso::testing::add_clerk(fx_, "clerk_many", kPassword, "staff", "1357");
  auto page = fx_.open("clerk_many", kPassword);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)
  auto seen = when_open(QStringLiteral("二次密码登录"), [this](QDialog* d) {
    // An empty field gets its own prompt. The wrong-password attempts start after it, with 0000
    // entered once and submitted six times.
    button_in(d, QStringLiteral("进入"))->click();
    QCOMPARE(fx_.ui.last_text(), QStringLiteral("请输入二次密码"));
    entry_in(d, "portal_unlock_pin")->setText(QStringLiteral("0000"));
    for (int i = 0; i < 6; ++i) button_in(d, QStringLiteral("进入"))->click();
    // Past the free tries the route answers 429, shown as its sentence.
    QVERIFY2(fx_.ui.last_text().startsWith(QStringLiteral("二次密码错误次数过多")), qPrintable(fx_.ui.last_text()));
    // The dialog stays open after refusals, so it has to be closed here for show_kind to return
    // and the closed gate to be checked.
    d->close();
  });
  page->show_kind("ledger");
  QVERIFY(seen->seen);
  QVERIFY(!ledger_shown(*page));
  QVERIFY(!page->_portal_unlocked);
}

// Opens the admin's main page and gives the account handlers what they need: a table found by its
// object name and a loader that counts its calls. The page owns the tree as its parent. The loader
// captures this test object and remains installed until cleanup.
std::unique_ptr<vc::MainPage> PortalTest::open_admin() {
  auto page = fx_.open("admin", kAdminPassword);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)
  // A stand-in for the accounts shell: its table and its loader.
  auto* tree = new QTreeWidget(page.get());
  tree->setObjectName("tree_users");
  vc::MainPage::ops().load_users.replace([this](vc::MainPage& m) {
    ++user_loads_;
    fill_users(m);
  });
  fill_users(*page);
  return page;
}

// Fills the cached items and the table from the same response so the two agree, with each
// account's id stored under Qt::UserRole. Clearing the tree also drops the selection, which is why
// the tests select the account again after an action that may reload the list.
void PortalTest::fill_users(vc::MainPage& m) {
  json items = m.http().get("/api/users")["items"];
  m._last_items["users"] = items;
  auto* tree = m.findChild<QTreeWidget*>("tree_users");
  tree->clear();
  for (const auto& u : items) {
    auto* item = new QTreeWidgetItem(tree, QStringList{QString::fromStdString(u["username"].get<std::string>())});
    item->setData(0, Qt::UserRole, qlonglong(u["id"].get<long long>()));
  }
}

// Leaves nothing selected if the name is not in the table, so an account added on the server needs
// a fill_users first.
void PortalTest::select_user(vc::MainPage& m, const std::string& username) {
  auto* tree = m.findChild<QTreeWidget*>("tree_users");
  tree->clearSelection();
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->text(0) == QString::fromStdString(username)) tree->topLevelItem(i)->setSelected(true);
}

// Uses the client of the most recently opened page, so a page must be open and logged in before
// this is called.
long long PortalTest::add_cadre(const std::string& name, const std::string& role, const std::string& team,
                               int current) {
  fx_.last_api().get("/api/committee_members");  // the roster table is made on first use
  return fx_.insert("committee_members",
                    {{"name", name}, {"role_title", role}, {"team_type", team}, {"is_current", current}});
}

// Reads the database directly, so a check sees what was stored and not what the page shows. An
// unknown username gives a null value.
json PortalTest::user_row(const std::string& username) {
  auto r = fx_.rows("SELECT * FROM users WHERE username=%s", {username});
  return r.empty() ? json() : r[0];
}

void PortalTest::new_account_with_cadre_and_clerk_flag() {
  auto page = open_admin();
  vc::Api& api = fx_.last_api();
  // Three cadres cover the filter: one bound to another account, one free, and one no longer
  // current. The free one alone should be offered beside the unbound entry.
  long long bound = add_cadre("周已绑", "主任", "committee");
  add_cadre("吴自由", "", "grid");
  add_cadre("冯卸任", "委员", "committee", 0);
  long long taken_by = fx_.srv->add_user("bound_acct", kPassword, "staff");
  api.put("/api/users/" + std::to_string(taken_by), json{{"committee_member_id", bound}});

  // Unlike the unlock dialog, this one does not block: the call returns with the dialog open, and
  // the test then drives it step by step.
  ua::add_user_dialog(*page);
  QDialog* d = shown_dialog(QStringLiteral("新建账号"));
  QVERIFY(d);
  auto* cadre = d->findChild<QComboBox*>("user_cadre");
  QStringList choices;
  for (int i = 0; i < cadre->count(); ++i) choices << cadre->itemText(i);
  QCOMPARE(choices, (QStringList{QStringLiteral("（不绑定）"), QStringLiteral("网格员 吴自由")}));
  QCOMPARE(d->findChild<QComboBox*>("user_role")->currentText(), QStringLiteral("录入员"));

  // Choosing a cadre fills an empty display name only.
  cadre->setCurrentIndex(1);
  QCOMPARE(entry_in(d, "display_name")->text(), QStringLiteral("吴自由"));
  // A name typed by hand must survive. Going to the unbound entry and back triggers the choice
  // again, and 小吴 must not be overwritten with 吴自由.
  entry_in(d, "display_name")->setText(QStringLiteral("小吴"));
  cadre->setCurrentIndex(0);
  cadre->setCurrentIndex(1);
  QCOMPARE(entry_in(d, "display_name")->text(), QStringLiteral("小吴"));

  // The username is trimmed, so " wu01 " is stored as wu01, while the password keeps its blanks;
  // the login at the end of the test depends on both.
  entry_in(d, "username")->setText(QStringLiteral(" wu01 "));
  entry_in(d, "password")->setText(QStringLiteral(" secret1 "));
  d->findChild<QCheckBox*>("user_clerk")->setChecked(true);
  // Two characters are below the minimum of four for a clerk. The refusal must keep the dialog
  // open with its entries, since the next attempt changes just this field.
  entry_in(d, "portal_pin")->setText(QStringLiteral("12"));
  button_in(d, QStringLiteral("创建"))->click();
  QVERIFY(fx_.ui.has(QStringLiteral("失败"), QStringLiteral("报账员必须设置二次密码（至少4位）")));
  QVERIFY(d->isVisible());
  entry_in(d, "portal_pin")->setText(QStringLiteral("4321"));
  button_in(d, QStringLiteral("创建"))->click();
  QVERIFY(!open_dialog(QStringLiteral("新建账号")));
  // One reload in total: the refused attempt must not refresh the list, and the successful one
  // does so once.
  QCOMPARE(user_loads_, 1);
  QVERIFY2(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已创建账号 wu01（录入员）")), qPrintable(fx_.ui.last_text()));
  velso::testing::box_shot(page.get(), *fx_.ui.find(QStringLiteral("完成")), "account_created");
  json row = user_row("wu01");
  QCOMPARE(QString::fromStdString(row["display_name"].get<std::string>()), QStringLiteral("小吴"));
  QCOMPARE(row["is_reimburse_clerk"].get<long long>(), 1);
  QVERIFY(!row["committee_member_id"].is_null());
  // The password went as typed, blanks included.
  vc::Api probe(fx_.base);
  // A separate client has no session of its own, so a token in the reply proves the stored
  // password matches.
  QVERIFY(probe.post("/api/login", json{{"username", "wu01"}, {"password", " secret1 "}}).contains("token"));
}

void PortalTest::cadre_binding_and_bound_elsewhere() {
  auto page = open_admin();
  vc::Api& api = fx_.last_api();
  long long member = add_cadre("郑有主", "委员", "finance");
  long long owner = fx_.srv->add_user("owner_acct", kPassword, "staff");
  api.put("/api/users/" + std::to_string(owner), json{{"committee_member_id", member}});
  fx_.srv->add_user("free_acct", kPassword, "staff");
  // open_admin filled the table before these accounts existed, so it is filled again to make them
  // selectable.
  fill_users(*page);

  ua::edit_user_cadre_bind(*page);
  QVERIFY(fx_.ui.has(QStringLiteral("提示"), QStringLiteral("请先选择账号")));
  QVERIFY(!open_dialog(QStringLiteral("绑定村干部 · "), true));

  // The bound cadre is offered, and the server refuses it.
  select_user(*page, "free_acct");
  ua::edit_user_cadre_bind(*page);
  QDialog* d = shown_dialog(QStringLiteral("绑定村干部 · free_acct"));
  QVERIFY(d);
  auto* box = d->findChild<QComboBox*>("user_cadre_bind");
  QCOMPARE(box->currentText(), QStringLiteral("（不绑定）"));
  // On a combo box that is not editable, this picks the entry with that exact text and changes
  // nothing if there is none. The refusal below therefore also proves the bound cadre was listed.
  box->setCurrentText(QStringLiteral("理财·委员 郑有主"));
  button_in(d, QStringLiteral("保存"))->click();
  QVERIFY(fx_.ui.has(QStringLiteral("失败"), QStringLiteral("该村干部已绑定账号「owner_acct」")));
  QVERIFY(d->isVisible());
  d->close();

  // The owner's dialog presets its cadre; "（不绑定）" unbinds.
  select_user(*page, "owner_acct");
  ua::edit_user_cadre_bind(*page);
  d = shown_dialog(QStringLiteral("绑定村干部 · owner_acct"));
  box = d->findChild<QComboBox*>("user_cadre_bind");
  QCOMPARE(box->currentText(), QStringLiteral("理财·委员 郑有主"));
  box->setCurrentIndex(0);
  button_in(d, QStringLiteral("保存"))->click();
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("绑定已保存")));
  // Unbinding stores a null in the column, so the cadre becomes free for another account.
  QVERIFY(user_row("owner_acct")["committee_member_id"].is_null());
}

void PortalTest::clerk_flag_status_and_password() {
  auto page = open_admin();
  fx_.srv->add_user("plain_acct", kPassword, "staff");
  fill_users(*page);
  select_user(*page, "plain_acct");

  ua::edit_user_portal_finance(*page);
  QDialog* d = shown_dialog(QStringLiteral("报账权限 · plain_acct"));
  QVERIFY(d);
  QVERIFY(velso::testing::label_texts(d).contains(QStringLiteral("尚未设置二次密码")));
  // Setting the flag on an account without a second password requires one: empty and
  // three-character entries get different messages, and 9876 is accepted in the same open dialog.
  d->findChild<QCheckBox*>("user_clerk_flag")->setChecked(true);
  button_in(d, QStringLiteral("保存"))->click();
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("设为报账员时请填写二次密码"));
  entry_in(d, "portal_pin")->setText(QStringLiteral("123"));
  button_in(d, QStringLiteral("保存"))->click();
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("二次密码至少4位"));
  entry_in(d, "portal_pin")->setText(QStringLiteral("9876"));
  button_in(d, QStringLiteral("保存"))->click();
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("报账权限已保存")));
  QCOMPARE(user_row("plain_acct")["is_reimburse_clerk"].get<long long>(), 1);

  // One button disables and enables.
  select_user(*page, "plain_acct");
  // The action flips the stored status, 1 to 0 and then 0 to 1, with 1 meaning enabled.
  ua::toggle_user_status(*page);
  QCOMPARE(user_row("plain_acct")["status"].get<long long>(), 0);
  select_user(*page, "plain_acct");
  ua::toggle_user_status(*page);
  QCOMPARE(user_row("plain_acct")["status"].get<long long>(), 1);
  // The own account is refused over the main window.
  select_user(*page, "admin");
  ua::toggle_user_status(*page);
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("不能停用当前登录账号"));

  select_user(*page, "plain_acct");
  // Earlier steps may already have reloaded the list, so the count is compared with its value here
  // and not with a fixed number. A password reset changes nothing in the table and must not reload
  // it.
  int loads = user_loads_;
  ua::reset_user_password(*page);
  d = shown_dialog(QStringLiteral("重置密码"));
  entry_in(d, "password")->setText(QStringLiteral("12345"));
  button_in(d, QStringLiteral("保存"))->click();
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("密码至少6位"));
  entry_in(d, "password")->setText(QStringLiteral("new-pass-9"));
  button_in(d, QStringLiteral("保存"))->click();
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("密码已重置")));
  QCOMPARE(user_loads_, loads);
  vc::Api probe(fx_.base);
  QVERIFY(probe.post("/api/login", json{{"username", "plain_acct"}, {"password", "new-pass-9"}}).contains("token"));

  // The own password (set to the same text): the older tokens end, the session goes on with the new one.
  select_user(*page, "admin");
  ua::reset_user_password(*page);
  d = shown_dialog(QStringLiteral("重置密码"));
  entry_in(d, "password")->setText(QStringLiteral("admin-pass-1"));
  button_in(d, QStringLiteral("保存"))->click();
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("密码已重置")));
  // The page's own client makes this call. It would fail if the client still held a token ended by
  // the reset, so it shows that the new token was taken over.
  QCOMPARE(page->http().get("/api/me")["user"]["username"].get<std::string>(), std::string("admin"));
}

// The class is declared in a .cpp file, so its generated meta-object code has to be included here,
// after the declaration, for the slots to be found and linked.
VELSO_QTEST_MAIN(PortalTest)
#include "portal_test.moc"
