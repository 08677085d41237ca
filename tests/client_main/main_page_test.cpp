// The main page frame against a real in-process server on a free port with a
// small seeded village: menus per role, the card home, page switching with
// pages built once, refused pages, the counters' jump into a list, the timers
// after login and the brand.
#include <QtTest>

#include <mutex>

#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "api/http/app.hpp"
#include "client/core/api.hpp"
#include "client/core/login_services.hpp"
#include "client/core/theme.hpp"
#include "client/ui/assistant_home.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/test_server.hpp"

namespace vc = velso::client;
using velso::json;

namespace {

// Handed to the test server as the administrator's password and used again by the logins as
// "admin", so both sides must share this constant.
const char* kAdminPassword = "admin-pass-1";
// Shared by the three seeded accounts; the weak-password test also searches the prompt text for
// it, to prove that the prompt does not show it.
const char* kPassword = "pass-1234";

// Installed for the whole process by initTestCase, which fills in both addresses. Only
// primary_lan_api can be made to fail, which is how the share test reaches its error branch.
class FakeLocalServer : public vc::LocalServer {
 public:
  std::string url, primary;
  bool fails = false;
  std::string start_local_api() override { return url; }
  std::string local_api() override { return url; }
  std::vector<std::string> lan_api_urls() override { return {primary}; }
  std::string primary_lan_api() override {
    if (fails) throw std::runtime_error("未找到局域网地址");
    return primary;
  }
  std::string firewall_note() override { return ""; }
};

// Message boxes recorded instead of shown.
class RecordingUi : public vc::UiServices {
 public:
  // The kind tells which UiServices method was called ("info", "warning", "error" or "ask"); title
  // and text are kept as passed, so tests can compare the exact wording.
  struct Box {
    QString kind, title, text;
  };
  std::vector<Box> boxes;
  // The reply to each yes/no question. It is false unless a test sets it, so a prompt that turns
  // up unasked in another test is declined and opens nothing.
  bool answer = false;
  bool clipboard_fails = false;
  QString clipboard;

  void show_info(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"info", t, x}); }
  void show_warning(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"warning", t, x}); }
  void show_error(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"error", t, x}); }
  // The question is recorded before the answer is given, so a test can count it whatever the
  // answer was.
  bool ask_yes_no(QWidget*, const QString& t, const QString& x) override {
    boxes.push_back({"ask", t, x});
    return answer;
  }
  void set_clipboard_text(const QString& text) override {
    // Throws before the assignment, so a failed copy leaves the earlier clipboard text in place.
    if (clipboard_fails) throw std::runtime_error("剪贴板不可用");
    clipboard = text;
  }
  // Matches the title exactly and ignores the kind; each comparison adds 0 or 1.
  int count(const QString& title) const {
    int n = 0;
    for (const auto& b : boxes) n += b.title == title;
    return n;
  }
};

// The access object is kept by the fixture: list loads may still be in
// flight on their workers when a test's page is gone.
struct Session {
  // Not owned here: it points into the fixture's apis_. The user record beside it is a copy, which
  // tests may edit before they open a page.
  vc::Api* api = nullptr;
  json user;
};

// Follows the caller's order, because walking the map would give key order. A kind without a
// button is skipped, so a missing tab makes the list shorter and fails the comparison instead of
// throwing.
QStringList button_texts(const std::map<std::string, QPushButton*>& buttons, const std::vector<std::string>& order) {
  QStringList out;
  for (const auto& k : order)
    if (buttons.count(k)) out << buttons.at(k)->text();
  return out;
}

// The shown child of that name (a rebuilt tab strip deletes its old buttons later).
QPushButton* shown_button(QWidget* parent, const char* name) {
  QCoreApplication::processEvents();  // new children are shown by a queued call
  // isVisible is also false while an ancestor is hidden, so this finds a button only on a page
  // that has been shown.
  for (auto* b : parent->findChildren<QPushButton*>(name))
    if (b->isVisible()) return b;
  return nullptr;
}

// A page builder that counts its calls and leaves a label in the page.
vc::PageSpec counting_page(int* builds, int* loads = nullptr) {
  // The lambdas keep the raw counter pointers, so the counters must outlive every page that can
  // still call this spec.
  vc::PageSpec s;
  s.build = [builds](vc::MainPage&, QWidget* page) {
    ++*builds;
    new QLabel(QStringLiteral("页面"), page);
  };
  // Without a load counter the spec's load member keeps its default.
  if (loads) s.load = [loads](vc::MainPage&) { ++*loads; };
  return s;
}

}  // namespace

// Qt Test runs the private slots: initTestCase once, then init and cleanup around each test or
// data row, then cleanupTestCase. Server, seeded village, message recorder and fake local server
// are shared by the whole run, while each test logs in for its own access object and opens its own
// page. A _data slot supplies the rows for the test of the same name.
class MainPageTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void sidebar_per_role_data();
  void sidebar_per_role();
  void assistant_per_user_data();
  void assistant_per_user();
  void card_home_and_back();
  void menu_reopens_last_page();
  void dialog_kinds_from_menus();
  void show_kind_builds_once();
  void refused_page_keeps_header();
  void admin_only_pages();
  void gated_pages();
  void later_route_fails_cleanly();
  void first_page_after_login();
  void stat_goto_replaces_filters();
  void weak_password_prompt_data();
  void weak_password_prompt();
  void prompts_one_at_a_time();
  void window_title_from_org();
  void copy_lan_share();
  void quiet_auto_backup();
  void card_home_reflows();

 private:
  Session login(const std::string& name, const std::string& password);
  std::unique_ptr<vc::MainPage> open(const Session& s);
  long long add(const std::string& table, const json& values);

  std::unique_ptr<velso::test::TestServer> srv_;
  std::string base_;
  // Borrowed: ownership went to set_local_server, and this pointer stays behind so that tests can
  // switch the failure flag.
  FakeLocalServer* local_ = nullptr;
  RecordingUi ui_;
  // Grows by one for each login and is not emptied between tests.
  std::vector<std::unique_ptr<vc::Api>> apis_;
  // The hooks as they stood before the first test; cleanup copies them back.
  vc::MainPageOps saved_ops_;
  // What POST /api/backups/auto received; the route is the test's own.
  struct {
    // Guards bodies and status: the route writes and reads them while serving a request, while the
    // test reads and changes them from its own thread.
    std::mutex mu;
    std::vector<json> bodies;
    int status = 200;
  } backups_;
};

void MainPageTest::initTestCase() {
  srv_ = std::make_unique<velso::test::TestServer>(velso::test::Backend::sqlite, kAdminPassword);
  base_ = "http://127.0.0.1:" + std::to_string(srv_->port());
  // Declared before any request is served.
  srv_->server().app().post("/api/backups/auto", [this](velso::http::Request& req) {
    std::lock_guard lk(backups_.mu);
    // With exceptions turned off, a body that is not JSON is stored as a discarded value instead
    // of throwing inside the route.
    backups_.bodies.push_back(json::parse(req.body, nullptr, false));
    // The reply body is the same for every status; a test turns the route into a failing one by
    // changing the status alone.
    return velso::http::Response::json_reply(json{{"detail", "备份失败"}}, backups_.status);
  });
  auto local = std::make_unique<FakeLocalServer>();
  local->url = base_;
  local->primary = "http://192.168.5.20:18765";
  // Taken before the move on the next line, which leaves the unique_ptr empty.
  local_ = local.get();
  vc::set_local_server(std::move(local));
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // Must be copied before any test replaces or wraps a hook, otherwise cleanup would restore a
  // changed set.
  saved_ops_ = vc::MainPage::ops();

  srv_->add_user("viewer1", kPassword, "viewer");
  srv_->add_user("staff1", kPassword, "staff");
  // Created with the same role as staff1; the clerk right is a separate column, set by the update
  // below, so the id is needed.
  long long clerk = srv_->add_user("clerk1", kPassword, "staff");
  {
    auto c = srv_->connect();
    c->exec("UPDATE users SET is_reimburse_clerk=1 WHERE id=%s", {clerk});
    // The commit makes the flag visible to the server's other connections, and so to later logins
    // of clerk1.
    c->commit();
  }
  // A small village: one group, two households, six residents, two deceased.
  long long g = add("village_groups", {{"name", "1组"}, {"sort_order", 1}});
  // Households refer to the group, and residents to the households, by the ids that add returns,
  // so the rows are created in this order.
  long long h1 = add("households", {{"household_no", "H001"}, {"head_name", "张大山"}, {"group_id", g}});
  long long h2 = add("households", {{"household_no", "H002"}, {"head_name", "王二"}, {"group_id", g}});
  auto person = [&](const char* name, long long hh, const char* gender, const char* birth, const char* relation,
                    const char* status, const char* death) {
    json r{{"name", name}, {"household_id", hh}, {"gender", gender}, {"birth_date", birth},
           {"relation", relation}, {"life_status", status}};
    // A null death date leaves the key out, so the INSERT does not name that column at all.
    if (death) r["death_date"] = death;
    add("residents", r);
  };
  // The filter tests rest on these rows. Four people are living. Of the two deceased, the one born
  // in 1930 meets a lower age bound of 80 and the one born in 1975 does not. Of the living, those
  // born in 1960 and 1962 meet a bound of 50, while those born in 1985 and 2010 do not.
  person("张大山", h1, "男", "1960-03-01", "户主", "在世", nullptr);
  person("李秀英", h1, "女", "1962-07-12", "配偶", "在世", nullptr);
  person("张小明", h1, "男", "2010-09-01", "子", "在世", nullptr);
  person("王二", h2, "男", "1985-02-02", "户主", "在世", nullptr);
  person("王老汉", h2, "男", "1930-01-01", "父亲", "去世", "2020-05-01");
  person("赵中年", h2, "女", "1975-01-01", "母亲", "去世", "2023-03-03");
}

// The recorder and the fake local server outlive a single test, so boxes, answers and failure
// switches are put back before each one.
void MainPageTest::init() {
  ui_.boxes.clear();
  ui_.answer = false;
  ui_.clipboard_fails = false;
  ui_.clipboard.clear();
  local_->fails = false;
}

void MainPageTest::cleanup() {
  // Replaced hooks capture local variables of the test by reference and must not survive it.
  // cleanup also runs when a check failed and the test returned early.
  vc::MainPage::ops() = saved_ops_;
  // Some tests set this variable for the whole process; left in place, it would change the menus
  // of the tests that follow.
  unsetenv("VELSO_WIN7");
}

void MainPageTest::cleanupTestCase() {
  QTest::qWait(300);  // let the last list loads land
  srv_.reset();
}

// Builds the statement from the JSON keys and binds the values: {"name": "1组", "sort_order": 1}
// for village_groups becomes INSERT INTO village_groups (name, sort_order) VALUES (%s, %s). Table
// and column names go into the SQL as text, so pass literals only. Returns the id of the new row.
long long MainPageTest::add(const std::string& table, const json& values) {
  std::string cols, marks;
  velso::db::Args args;
  // Column, mark and argument are added in the same pass, so the n-th mark belongs to the n-th
  // column.
  for (const auto& [k, v] : values.items()) {
    cols += (cols.empty() ? "" : ", ") + k;
    marks += marks.empty() ? "%s" : ", %s";
    args.push_back(v);
  }
  auto c = srv_->connect();
  long long id = c->exec("INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", args).lastrowid;
  c->commit();
  return id;
}

// The user record as the login page hands it over.
Session MainPageTest::login(const std::string& name, const std::string& password) {
  Session s;
  apis_.push_back(std::make_unique<vc::Api>(base_));
  s.api = apis_.back().get();
  json reply = s.api->post("/api/login", json{{"username", name}, {"password", password}});
  // Set at once, so that the page's requests through this access object carry the login.
  s.api->set_token(reply.value("token", std::string()));
  s.user = reply["user"];
  // The reply holds this flag and the organisation beside the user; the page looks for them inside
  // the user record, under keys with a leading underscore.
  s.user["_must_change_password"] = reply.value("must_change_password", false);
  // A missing organisation, or one that is not an object, becomes an empty object.
  s.user["_org"] = reply.contains("org") && reply["org"].is_object() ? reply["org"] : json::object();
  return s;
}

// The page has no parent, so the returned pointer owns it and it is gone when the test ends. It is
// really shown, because helpers such as shown_button depend on visibility.
std::unique_ptr<vc::MainPage> MainPageTest::open(const Session& s) {
  auto page = std::make_unique<vc::MainPage>(nullptr, s.user, *s.api, &ui_);
  page->resize(1400, 900);
  page->show();
  return page;
}

// ---- menus -------------------------------------------------------------------

void MainPageTest::sidebar_per_role_data() {
  QTest::addColumn<QString>("user");
  QTest::addColumn<QStringList>("menus");
  QTest::addColumn<bool>("password_button");
  const QStringList seven{"日常办公", "户籍信息", "村情管理", "民政救助", "岚禾助手", "分析质检", "个人设置"};
  QStringList eight = seven;
  // Index 6 is the place of 个人设置, so the administrators' extra menu comes just before it and
  // personal settings stay last.
  eight.insert(6, "系统管理");
  QTest::newRow("viewer") << "viewer1" << seven << false;
  QTest::newRow("staff") << "staff1" << seven << false;
  QTest::newRow("admin") << "admin" << eight << true;
}

void MainPageTest::sidebar_per_role() {
  QFETCH(QString, user);
  QFETCH(QStringList, menus);
  QFETCH(bool, password_button);
  Session s = login(user.toStdString(), user == "admin" ? kAdminPassword : kPassword);
  auto page = open(s);
  QStringList shown;
  // Walks the menus for their order and looks each button up by id; a menu without a button would
  // throw here.
  for (const auto& m : page->menus) shown << page->nav_btns.at(m.id)->text();
  QCOMPARE(shown, menus);
  // Catches the opposite case, a button that belongs to none of the menus.
  QCOMPARE(qsizetype(page->nav_btns.size()), menus.size());
  // The member pointer and the widget tree are both checked, so a button that was created but not
  // stored, or stored under another object name, fails too.
  QCOMPARE(page->side_password_btn != nullptr, password_button);
  QCOMPARE(page->findChild<QPushButton*>("side_password") != nullptr, password_button);
  QVERIFY(page->side_share_btn);
  QCOMPARE(page->can_write, user != "viewer1");
  QCOMPARE(page->is_admin, user == "admin");
  // Menu and title are already set when the constructor returns; the first page itself is built
  // later, from the event loop.
  QCOMPARE(QString::fromStdString(page->current_menu), QString("office"));
  QCOMPARE(page->title_lbl->text(), QString("工作台"));
}

void MainPageTest::assistant_per_user_data() {
  QTest::addColumn<QString>("user");
  QTest::addColumn<bool>("win7");
  // Cards and tabs have different orders: 文书 is the second card for staff but comes after 一卡通 and
  // 湘医保核对 in the tabs. A clerk gets two more entries, and Windows 7 drops 湘医保核对 from both lists.
  QTest::addColumn<QStringList>("cards");
  QTest::addColumn<QStringList>("tabs");  // after opening 种田补贴助手
  QTest::newRow("staff") << "staff1" << false
                         << QStringList{"种田补贴助手", "文书", "一卡通", "湘医保核对", "证件归档"}
                         << QStringList{"种田补贴助手", "一卡通", "湘医保核对", "文书", "证件归档"};
  QTest::newRow("clerk") << "clerk1" << false
                         << QStringList{"种田补贴助手", "岚禾账本", "村账报账登记", "文书", "一卡通", "湘医保核对",
                                        "证件归档"}
                         << QStringList{"种田补贴助手", "岚禾账本", "村账报账登记", "一卡通", "湘医保核对", "文书",
                                        "证件归档"};
  QTest::newRow("clerk on windows 7")
      << "clerk1" << true << QStringList{"种田补贴助手", "岚禾账本", "村账报账登记", "文书", "一卡通", "证件归档"}
      << QStringList{"种田补贴助手", "岚禾账本", "村账报账登记", "一卡通", "文书", "证件归档"};
}

void MainPageTest::assistant_per_user() {
  QFETCH(QString, user);
  QFETCH(bool, win7);
  QFETCH(QStringList, cards);
  QFETCH(QStringList, tabs);
  // Set before the page is opened, so that its menus and cards are made with it in force.
  if (win7) setenv("VELSO_WIN7", "1", 1);
  int builds = 0;
  // show_kind refuses a kind that has no page, so one is registered to make the tab strip appear
  // below.
  vc::MainPage::register_page("farm_subsidy", counting_page(&builds));
  Session s = login(user.toStdString(), kPassword);
  auto page = open(s);
  page->select_menu("assistant");
  auto* home = page->pages.at("assistant_home")->findChild<vc::AssistantHome*>();
  QVERIFY(home);
  QStringList titles;
  // findChild returns the first label it meets in the card, which here has to be the title.
  for (QFrame* card : home->cards()) titles << card->findChild<QLabel*>()->text();
  QCOMPARE(titles, cards);

  page->show_kind("farm_subsidy");
  QStringList strip;
  // Asks for one kind at a time, in menu order; items that have no button add nothing, so the
  // result is the strip as the user sees it.
  for (const auto& m : page->menu("assistant")->items) strip << button_texts(page->top_tab_btns, {m.kind});
  QCOMPARE(strip, tabs);
  QVERIFY(!page->top_tab_btns.count("assistant_home"));
}

// Goes from the card home to a page and back by both routes, the sidebar entry and the back
// button. The card home itself has neither tabs nor a back button.
void MainPageTest::card_home_and_back() {
  int builds = 0;
  vc::MainPage::register_page("farm_subsidy", counting_page(&builds));
  Session s = login("staff1", kPassword);
  auto page = open(s);

  page->nav_btns.at("assistant")->click();
  QCOMPARE(QString::fromStdString(page->current_kind), QString("assistant_home"));
  QCOMPARE(QString::fromStdString(page->current_menu), QString("assistant"));
  QCOMPARE(page->title_lbl->text(), QString("岚禾助手"));
  QCOMPARE(page->hint_lbl->text(), QString("点选下方功能卡片进入对应业务"));
  QCOMPARE(page->shown_page(), page->pages.at("assistant_home"));
  QVERIFY(page->top_tab_btns.empty());
  QVERIFY(!shown_button(page->top_tabs, "tab_back_home"));

  // A card opens its page: the back button and the other assistant tabs appear.
  auto* home = page->pages.at("assistant_home")->findChild<vc::AssistantHome*>();
  // The first card is 种田补贴助手, the kind registered above.
  home->cards().front()->findChild<QPushButton*>("featureCardEnter")->click();
  QCOMPARE(QString::fromStdString(page->current_kind), QString("farm_subsidy"));
  QCOMPARE(builds, 1);
  auto* back = shown_button(page->top_tabs, "tab_back_home");
  QVERIFY(back);
  QCOMPARE(back->text(), QString("← 功能中心"));
  QVERIFY(page->top_tab_btns.count("docs"));

  // A card whose page comes later leaves the page shown.
  page->top_tab_btns.at("docs")->click();
  QCOMPARE(QString::fromStdString(page->current_kind), QString("farm_subsidy"));
  QCOMPARE(page->title_lbl->text(), QString("种田补贴助手"));

  // The sidebar entry always goes back to the card home, even after a card.
  page->nav_btns.at("office")->click();
  page->nav_btns.at("assistant")->click();
  QCOMPARE(QString::fromStdString(page->current_kind), QString("assistant_home"));
  QVERIFY(page->top_tab_btns.empty());
  page->show_kind("farm_subsidy");
  shown_button(page->top_tabs, "tab_back_home")->click();
  QCOMPARE(QString::fromStdString(page->current_kind), QString("assistant_home"));
  // The page was opened twice, once by its card and once by show_kind, yet built once.
  QCOMPARE(builds, 1);
}

void MainPageTest::menu_reopens_last_page() {
  int theme = 0, autostart = 0;
  vc::MainPage::register_page("theme", counting_page(&theme));
  vc::MainPage::register_page("autostart", counting_page(&autostart));
  Session s = login("viewer1", kPassword);
  auto page = open(s);

  // On the first visit a menu opens its first item, here theme.
  page->select_menu("personal");
  QCOMPARE(QString::fromStdString(page->current_kind), QString("theme"));
  QCOMPARE(page->title_lbl->text(), QString("界面风格"));
  QCOMPARE(button_texts(page->top_tab_btns, {"theme", "autostart", "_check_update", "_password", "_logout"}),
           (QStringList{"界面风格", "开机启动", "检查更新", "修改密码", "退出登录"}));
  QVERIFY(page->top_tab_btns.at("theme")->font().bold());
  QVERIFY(!page->top_tab_btns.at("autostart")->font().bold());

  page->top_tab_btns.at("autostart")->click();
  QCOMPARE(QString::fromStdString(page->current_kind), QString("autostart"));
  page->select_menu("hukou");
  QCOMPARE(QString::fromStdString(page->current_kind), QString("residents"));
  page->select_menu("personal");
  // The second visit returns to the tab used last, not to the first one; the page is shown again
  // without another build.
  QCOMPARE(QString::fromStdString(page->current_kind), QString("autostart"));
  QCOMPARE(theme, 1);
  QCOMPARE(autostart, 1);

  // Menus the user does not see, and unknown ones, do nothing.
  page->select_menu("system");
  page->select_menu("nowhere");
  QCOMPARE(QString::fromStdString(page->current_kind), QString("autostart"));
  QCOMPARE(QString::fromStdString(page->current_menu), QString("personal"));
}

void MainPageTest::dialog_kinds_from_menus() {
  int password = 0, quiet_checks = 0, asked_checks = 0;
  // The hooks are replaced before the page is opened, so no real dialog or update check can start
  // from it.
  vc::MainPage::ops().change_password_dialog.replace([&](vc::MainPage&) { ++password; });
  // The conditional yields the counter itself, so quiet checks and those the user asked for are
  // counted apart.
  vc::MainPage::ops().check_for_updates.replace([&](vc::MainPage&, bool quiet) { ++(quiet ? quiet_checks : asked_checks); });
  Session s = login("admin", kAdminPassword);
  auto page = open(s);

  page->side_password_btn->click();
  QCOMPARE(password, 1);
  // The tab handler runs the dialog action, and so does the sidebar button above: together two
  // password dialogs.
  page->_top_tab_click("_password");
  page->_top_tab_click("_check_update");
  QCOMPARE(password, 2);
  QCOMPARE(asked_checks, 1);
  // Dialog kinds have no page.
  page->show_kind("_password");
  QVERIFY(!page->pages.count("_password"));
  // Still two: show_kind neither builds a page for a dialog kind nor runs its action.
  QCOMPARE(password, 2);

  // A menu whose first item opens a dialog: the menu becomes current with that tab active.
  for (auto& m : page->menus)
    if (m.id == "personal") std::swap(m.items[0], m.items[2]);
  page->select_menu("personal");
  QCOMPARE(asked_checks, 2);
  QCOMPARE(QString::fromStdString(page->current_menu), QString("personal"));
  QVERIFY(page->top_tab_btns.at("_check_update")->font().bold());
  // Only menu and tab have moved; the page kind is still the one from before, since a dialog
  // replaces no page.
  QCOMPARE(QString::fromStdString(page->current_kind), QString("workbench"));
  QCOMPARE(quiet_checks, 0);  // the quiet check waits 20 s
}

// ---- page switching ------------------------------------------------------------

void MainPageTest::show_kind_builds_once() {
  int builds = 0, loads = 0;
  // wrap hands over the current hook and installs what the lambda returns. inner is captured by
  // value because the parameter is gone once the factory returns, while the counters are captured
  // by reference. Calling inner keeps the real behaviour.
  vc::MainPage::ops().build_list_tab.wrap([&](auto inner) {
    return [&, inner](vc::MainPage& m, QWidget* p, const vc::TabDef& row) {
      ++builds;
      inner(m, p, row);
    };
  });
  vc::MainPage::ops().load.wrap([&](auto inner) {
    return [&, inner](vc::MainPage& m, const std::string& kind, const std::optional<std::string>& q,
                      std::optional<int> pg) {
      // Counts residents alone, so loads of other kinds, such as households, do not change the
      // number.
      if (kind == "residents") ++loads;
      inner(m, kind, q, pg);
    };
  });
  Session s = login("staff1", kPassword);
  auto page = open(s);

  page->nav_btns.at("hukou")->click();
  QCOMPARE(QString::fromStdString(page->current_kind), QString("residents"));
  QCOMPARE(QString::fromStdString(page->current_menu), QString("hukou"));
  QCOMPARE(page->title_lbl->text(), QString("居民"));
  QVERIFY(page->hint_lbl->text().startsWith("按生产组排序"));
  QWidget* first = page->pages.at("residents");
  QCOMPARE(page->shown_page(), first);
  vc::ListPage* list = page->list_page("residents");
  QVERIFY(list && list->can_write());
  // The list is filled by a worker, so the check polls. Four of the six seeded residents are
  // living, and the page shows only those by default.
  QTRY_COMPARE(list->last_items().size(), size_t(4));  // the living residents

  page->show_kind("households");
  QCOMPARE(page->title_lbl->text(), QString("户籍户"));
  page->top_tab_btns.at("residents")->click();
  // The same widget comes back after the detour over households, and it still holds a single list.
  QCOMPARE(page->pages.at("residents"), first);
  QCOMPARE(page->shown_page(), first);
  QCOMPARE(first->findChildren<vc::ListPage*>().size(), qsizetype(1));
  QCOMPARE(builds, 2);  // residents once, households once
  QCOMPARE(loads, 2);   // a load on every show
  QVERIFY(page->top_tab_btns.at("residents")->font().bold());
  QCOMPARE(page->nav_btns.at("hukou")->styleSheet().contains("#FFFFFF"), true);
}

void MainPageTest::refused_page_keeps_header() {
  Session s = login("staff1", kPassword);
  auto page = open(s);
  // A page other than the first is opened, so that a wrong fall back to the start page would show
  // in title, hint and menu.
  page->show_kind("houses");
  QWidget* shown = page->shown_page();
  const QString hint = page->hint_lbl->text();
  // Kinds whose pages come later, unknown kinds and dialog kinds are refused.
  for (const char* kind : {"notices", "nonsense", "_check_update"}) {
    page->show_kind(kind);
    QCOMPARE(QString::fromStdString(page->current_kind), QString("houses"));
    QCOMPARE(page->title_lbl->text(), QString("房屋"));
    QCOMPARE(page->hint_lbl->text(), hint);
    QCOMPARE(page->shown_page(), shown);
    QCOMPARE(QString::fromStdString(page->current_menu), QString("hukou"));
    QVERIFY(!page->pages.count(kind));
  }
  // These refusals are silent; the failing builder below is the case that does raise a box.
  QVERIFY(ui_.boxes.empty());

  // A builder that fails is reported and its page is not kept.
  vc::PageSpec broken;
  broken.build = [](vc::MainPage&, QWidget*) { throw std::runtime_error("页面组件缺失"); };
  vc::MainPage::register_page("reports", broken);
  page->show_kind("reports");
  QCOMPARE(page->title_lbl->text(), QString("房屋"));
  // With the half-built page not stored, a later show_kind can try to build it again.
  QVERIFY(!page->pages.count("reports"));
  QCOMPARE(ui_.boxes.size(), size_t(1));
  QCOMPARE(ui_.boxes[0].title, QString("错误"));
  QCOMPARE(ui_.boxes[0].text, QString("页面组件缺失"));
}

void MainPageTest::admin_only_pages() {
  int builds = 0;
  vc::MainPage::register_page("op_logs", counting_page(&builds));
  Session staff = login("staff1", kPassword);
  auto page = open(staff);
  page->show_kind("op_logs");
  QVERIFY(!page->pages.count("op_logs"));
  // The role is checked before the builder is called, although the kind is registered.
  QCOMPARE(builds, 0);
  QCOMPARE(page->title_lbl->text(), QString("工作台"));

  Session admin = login("admin", kAdminPassword);
  auto admin_page = open(admin);
  admin_page->show_kind("op_logs");
  QCOMPARE(builds, 1);
  QCOMPARE(admin_page->title_lbl->text(), QString("操作日志"));
  QCOMPARE(QString::fromStdString(admin_page->current_menu), QString("system"));
  // The strip lists every item of the menu, also the kinds for which this test registered no page.
  QCOMPARE(button_texts(admin_page->top_tab_btns, {"op_logs", "update_log", "users", "village", "security"}),
           (QStringList{"操作日志", "更新记录", "账号权限", "村名设置", "安全备份"}));
}

void MainPageTest::gated_pages() {
  int ledger = 0, gate_asks = 0;
  // Captured by reference in the hook below, so changing it later changes the gate's answer
  // without replacing the hook.
  bool unlocked = false;
  vc::MainPage::register_page("ledger", counting_page(&ledger));
  vc::MainPage::ops().ensure_portal_unlocked.replace([&](vc::MainPage&) {
    ++gate_asks;
    return unlocked;
  });

  Session staff = login("staff1", kPassword);
  auto page = open(staff);
  page->show_kind("reimburse");
  QCOMPARE(ui_.boxes.size(), size_t(1));
  QCOMPARE(ui_.boxes[0].title, QString("提示"));
  QCOMPARE(ui_.boxes[0].text, QString("仅报账员可进入岚禾账本 / 村账报账登记"));
  // The clerk check comes first: a user without that right is refused before the unlock question
  // is asked.
  QCOMPARE(gate_asks, 0);

  ui_.boxes.clear();
  Session clerk = login("clerk1", kPassword);
  auto clerk_page = open(clerk);
  clerk_page->show_kind("ledger");
  QCOMPARE(gate_asks, 1);
  QCOMPARE(ledger, 0);
  // A gate that stays locked leaves kind and page as they were, with no box from show_kind.
  QCOMPARE(QString::fromStdString(clerk_page->current_kind), QString("workbench"));
  unlocked = true;
  clerk_page->show_kind("ledger");
  QCOMPARE(ledger, 1);
  QCOMPARE(clerk_page->title_lbl->text(), QString("岚禾账本"));
  QCOMPARE(QString::fromStdString(clerk_page->current_menu), QString("assistant"));
  QVERIFY(ui_.boxes.empty());

  // The medical-insurance page on a Windows 7 client.
  bool embed_shown = true;
  // Starts as true, so that only a call with false can change the outcome.
  vc::MainPage::ops().yibao_set_embed_visible.replace([&](vc::MainPage&, bool v) { embed_shown = v; });
  // Set after the clerk's page was opened, with its menus already made: show_kind has to check for
  // itself and cannot rely on the entry being absent.
  setenv("VELSO_WIN7", "1", 1);
  clerk_page->show_kind("yibao_check");
  QCOMPARE(ui_.boxes.size(), size_t(1));
  QCOMPARE(ui_.boxes[0].text, QString("Win7 版不含湘医保核对"));
  QCOMPARE(clerk_page->title_lbl->text(), QString("岚禾账本"));
  QVERIFY(embed_shown);  // untouched by a refused kind
  clerk_page->show_kind("residents");
  QVERIFY(!embed_shown);
}

void MainPageTest::later_route_fails_cleanly() {
  Session s = login("staff1", kPassword);
  auto page = open(s);
  page->nav_btns.at("civil")->click();
  QCOMPARE(QString::fromStdString(page->current_kind), QString("dibao_households"));
  // Its register is not served by an older server.
  s.api->wrap_get([](vc::Api::GetOp inner) {
    return [inner](const std::string& path, const vc::Params& params) -> json {
      if (path.find("only") != std::string::npos) throw vc::ApiError(404, "Not Found");
      return inner(path, params);
    };
  });
  page->show_kind("only_children");
  QTRY_COMPARE(ui_.count("独生子女"), 1);
  QVERIFY(ui_.boxes.back().text.startsWith("「独生子女」暂时无法加载。"));
  // A failed load differs from a failed build: the page is kept and shown, with an empty list and
  // a message.
  QCOMPARE(page->shown_page(), page->pages.at("only_children"));
  QVERIFY(page->list_page("only_children")->last_items().empty());
}

void MainPageTest::first_page_after_login() {
  int builds = 0, loads = 0, built_hooks = 0;
  vc::MainPage::register_page("workbench", counting_page(&builds, &loads));
  // Added before the page is opened, because the hook runs inside the constructor; the count is
  // already 1 when open returns.
  vc::MainPage::ops().on_built.push_back([&](vc::MainPage& m) {
    ++built_hooks;
    QVERIFY(m.body);  // the frame exists when the hook runs
  });
  Session s = login("viewer1", kPassword);
  auto page = open(s);
  QCOMPARE(built_hooks, 1);
  // Polled because the first page is built after the constructor has returned.
  QTRY_COMPARE(builds, 1);
  QCOMPARE(loads, 1);
  QCOMPARE(page->shown_page(), page->pages.at("workbench"));
  QCOMPARE(QString::fromStdString(page->current_menu), QString("office"));
  QVERIFY(page->top_tab_btns.at("workbench")->font().bold());
  QCOMPARE(page->top_tab_btns.size(), size_t(7));

  page->show_kind("residents");
  page->show_kind("todos");
  QCOMPARE(QString::fromStdString(page->current_kind), QString("workbench"));
  QCOMPARE(page->title_lbl->text(), QString("工作台"));
  QCOMPARE(QString::fromStdString(page->current_menu), QString("office"));
  QCOMPARE(builds, 1);
  QCOMPARE(loads, 2);
  QVERIFY(!page->pages.count("todos"));
}

void MainPageTest::stat_goto_replaces_filters() {
  Session s = login("staff1", kPassword);
  auto page = open(s);
  // Sorted, so that the comparisons do not depend on the order in which the server returns the
  // rows.
  auto names = [&] {
    QStringList out;
    for (const auto& it : page->list_page("residents")->last_items()) out << QString::fromStdString(it.value("name", ""));
    out.sort();
    return out;
  };

  // Status and age act together: of the two deceased, only the one born in 1930 passes the bound
  // of 80.
  page->_stat_goto("residents", {{"life_status", "去世"}, {"age_min", "80"}});
  QCOMPARE(QString::fromStdString(page->current_kind), QString("residents"));
  QTRY_COMPARE(names(), QStringList{"王老汉"});
  const auto& stored = page->list_page("residents")->stored_filters();
  QCOMPARE(QString::fromStdString(stored.at("age_min")), QString("80"));

  // A second counter gives no age: the earlier bound is gone.
  page->_stat_goto("residents", {{"life_status", "去世"}});
  QTRY_COMPARE(names(), (QStringList{"王老汉", "赵中年"}));
  QVERIFY(!page->list_page("residents")->stored_filters().count("age_min"));

  // Filters the page had set by hand are cleared as well.
  auto* gender = qobject_cast<QComboBox*>(page->list_page("residents")->filter_widget("gender"));
  QVERIFY(gender);
  // Set through the widget, as a user would, to show that the next jump resets widgets as well as
  // stored values.
  gender->setCurrentText("女");
  // Without a status the list goes back to the living: those born in 1960 and 1962 pass, and the
  // deceased man born in 1930 does not appear.
  page->_stat_goto("residents", {{"age_min", "50"}});
  QTRY_COMPARE(names(), (QStringList{"张大山", "李秀英"}));
  QCOMPARE(gender->currentText(), QString("全部性别"));

  // One living woman is left; the other woman in the seed is deceased, and the age bound from the
  // jump before no longer applies.
  page->_stat_goto("residents", {{"gender", "女"}});
  QTRY_COMPARE(names(), QStringList{"李秀英"});

  // A page refused by show_kind gets no filters and shows nothing.
  page->_stat_goto("op_logs", {{"status", "已办结"}});  // administrators only
  // Nothing is expected to happen, so there is nothing to poll for; the wait gives a wrongly
  // started load or box time to show up.
  QTest::qWait(300);
  QCOMPARE(QString::fromStdString(page->current_kind), QString("residents"));
  QVERIFY(ui_.boxes.empty());
}

// ---- timers, brand, sidebar actions --------------------------------------------------

void MainPageTest::weak_password_prompt_data() {
  QTest::addColumn<bool>("must_change");
  QTest::addColumn<bool>("answer");
  QTest::addColumn<int>("dialogs");
  QTest::newRow("initial password, yes") << true << true << 1;
  QTest::newRow("initial password, no") << true << false << 0;
  QTest::newRow("changed password") << false << true << 0;
}

void MainPageTest::weak_password_prompt() {
  QFETCH(bool, must_change);
  QFETCH(bool, answer);
  QFETCH(int, dialogs);
  int opened = 0;
  vc::MainPage::ops().change_password_dialog.replace([&](vc::MainPage&) { ++opened; });
  ui_.answer = answer;
  Session s = login("staff1", kPassword);
  // Overrides what the server reported, so the data row alone decides whether the prompt is due.
  s.user["_must_change_password"] = must_change;
  QElapsedTimer clock;
  // Started before the page exists, so the measured time includes the whole delay of the prompt
  // and cannot come out shorter than it.
  clock.start();
  auto page = open(s);
  if (must_change) {
    QTRY_COMPARE(ui_.count("安全提示"), 1);
    QVERIFY(clock.elapsed() >= 590);
    const QString text = ui_.boxes.back().text;
    QVERIFY(text.contains("是否立即修改？"));
    QVERIFY(!text.contains(kPassword));
  } else {
    // Absence cannot be polled, so the test waits clearly longer than the delay checked in the
    // other branch.
    QTest::qWait(800);
    QCOMPARE(ui_.count("安全提示"), 0);
  }
  QCOMPARE(opened, dialogs);
}

// Prompts queue behind one another and behind any dialog the user has open. The test first holds
// back the weak-password prompt with a dialog of its own, then queues three callbacks that end in
// different ways.
void MainPageTest::prompts_one_at_a_time() {
  Session s = login("staff1", kPassword);
  s.user["_must_change_password"] = true;
  auto page = open(s);
  page->resize(1280, 780);
  page->show();
  // The clerk's own box is open when the weak-password prompt is due: it waits.
  QDialog own(page.get());
  own.setModal(true);
  // show returns at once where exec would block, so the test can go on while the modal dialog is
  // open.
  own.show();
  QTest::qWait(900);
  QCOMPARE(ui_.count("安全提示"), 0);
  own.close();
  QTRY_COMPARE(ui_.count("安全提示"), 1);

  // A prompt whose box runs its own loop, one that leaves a window open, and a third:
  // each opens after the one before it has gone.
  std::vector<std::string> seen;
  // Becomes null by itself when the dialog is deleted on close, so it shows below whether the
  // window still exists.
  QPointer<QDialog> left;
  page->_after_login_prompt([&]() -> QWidget* {
    seen.push_back("a");
    // The event loop runs during this wait, so a queue that did not notice the running prompt
    // would start "b" here, before "a done".
    QTest::qWait(400);  // as a box's loop would
    seen.push_back("a done");
    return nullptr;
  });
  page->_after_login_prompt([&]() -> QWidget* {
    seen.push_back("b");
    left = new QDialog(page.get());
    left->setAttribute(Qt::WA_DeleteOnClose);
    left->show();
    return nullptr;  // found among the page's dialogs all the same
  });
  page->_after_login_prompt([&]() -> QWidget* {
    seen.push_back("c");
    return nullptr;
  });
  QTRY_COMPARE(seen.size(), size_t(3));
  QCOMPARE(seen, (std::vector<std::string>{"a", "a done", "b"}));
  QTest::qWait(600);
  // Three entries, not four: "c" is held back for as long as the dialog left by "b" is open.
  QCOMPARE(seen.size(), size_t(3));
  QVERIFY(left);
  left->close();
  QTRY_COMPARE(seen.size(), size_t(4));
  QCOMPARE(seen.back(), std::string("c"));
}

void MainPageTest::window_title_from_org() {
  Session s = login("staff1", kPassword);
  // Both names are given: display_title wins over village_name, and the blanks around it are
  // trimmed.
  s.user["_org"] = json{{"display_title", " 青山村 "}, {"village_name", "别名"}};
  auto page = open(s);
  QCOMPARE(page->windowTitle(), QString("青山村 · 岚禾系统"));
  QCOMPARE(page->side_brand->text(), QString("青山村"));
  QCOMPARE(page->side_sub->text(), QString("数字乡村 · 智治"));

  // Without a display_title the village name is used, and a subtitle replaces the default one.
  page->_apply_org_brand(json{{"village_name", "绿水村"}, {"subtitle", "一村一档"}});
  QCOMPARE(page->windowTitle(), QString("绿水村 · 岚禾系统"));
  QCOMPARE(page->side_sub->text(), QString("一村一档"));
  QCOMPARE(QString::fromStdString(page->org.value("village_name", "")), QString("绿水村"));
  page->_apply_org_brand();  // no record: the stored one stays
  QCOMPARE(page->side_brand->text(), QString("绿水村"));

  s.user["_org"] = json::object();
  auto plain = open(s);
  QCOMPARE(plain->windowTitle(), QString("岚禾系统"));
  QCOMPARE(plain->side_brand->text(), QString("岚禾系统"));
  // A record with no _org key at all must behave like one with an empty object.
  s.user.erase("_org");
  auto missing = open(s);
  QCOMPARE(missing->windowTitle(), QString("岚禾系统"));
  QVERIFY(missing->org.is_object());

  // Inside a root window, the root window carries the title.
  QWidget root;
  // Declared after root and so destroyed before it, which takes it off root's child list in time.
  // The user record holds just a role and an organisation, and the page must cope with that.
  vc::MainPage inner(&root, json{{"role", "staff"}, {"_org", {{"display_title", "东村"}}}}, *s.api, &ui_);
  QCOMPARE(root.windowTitle(), QString("东村 · 岚禾系统"));
}

void MainPageTest::copy_lan_share() {
  Session s = login("viewer1", kPassword);
  auto page = open(s);
  page->side_share_btn->click();
  QCOMPARE(ui_.clipboard, QString("http://192.168.5.20:18765"));
  QCOMPARE(ui_.boxes.size(), size_t(1));
  QCOMPARE(ui_.boxes[0].title, QString("分享地址"));
  QCOMPARE(ui_.boxes[0].text, QString("已复制：\nhttp://192.168.5.20:18765\n\n"
                                      "手机或其他电脑连同一 WiFi，服务地址填此地址即可共用本机数据。"));

  ui_.boxes.clear();
  // No address can be found, so the exception's own text becomes the error box and nothing is
  // reported as copied.
  local_->fails = true;
  page->_copy_lan_share();
  QCOMPARE(ui_.boxes.size(), size_t(1));
  QCOMPARE(ui_.boxes[0].kind, QString("error"));
  QCOMPARE(ui_.boxes[0].title, QString("失败"));
  QCOMPARE(ui_.boxes[0].text, QString("未找到局域网地址"));

  ui_.boxes.clear();
  local_->fails = false;
  // Now the address is found and the copy fails; this ends in the same error title with the
  // clipboard's message.
  ui_.clipboard_fails = true;
  page->_copy_lan_share();
  QCOMPARE(ui_.boxes.size(), size_t(1));
  QCOMPARE(ui_.boxes[0].title, QString("失败"));
  QCOMPARE(ui_.boxes[0].text, QString("剪贴板不可用"));
}

void MainPageTest::quiet_auto_backup() {
  auto& cap = backups_;
  // Takes the lock itself and returns a plain number, so it can be polled while the server is
  // writing. The mutex is not recursive: do not call this while holding it.
  auto received = [&] {
    std::lock_guard lk(cap.mu);
    return cap.bodies.size();
  };
  std::optional<std::string> remembered;
  json prefs = json::object();
  vc::MainPage::ops().remembered_backup_password.replace([&] { return remembered; });
  vc::MainPage::ops().conn_prefs_for_backup.replace([&]() -> json {
    // A null value is the test's signal for preferences that cannot be read.
    if (prefs.is_null()) throw std::runtime_error("prefs unreadable");
    return prefs;
  });
  Session s = login("admin", kAdminPassword);
  auto page = open(s);
  ui_.boxes.clear();

  // No remembered password: nothing is sent.
  page->_quiet_auto_backup();
  // Gives a request sent by mistake the time to arrive before the count is checked.
  QTest::qWait(300);
  QCOMPARE(received(), size_t(0));

  remembered = "backup-secret";
  // The preferences are still an empty object here, and the first body checked below shows that
  // they are then left out.
  page->_quiet_auto_backup();
  QTRY_COMPARE(received(), size_t(1));
  prefs = json{{"db_backend", "sqlite"}};
  {
    std::lock_guard lk(cap.mu);
    cap.status = 500;  // a failure shows nothing either
  }
  page->_quiet_auto_backup();
  QTRY_COMPARE(received(), size_t(2));
  prefs = nullptr;  // unreadable preferences are left out
  page->_quiet_auto_backup();
  QTRY_COMPARE(received(), size_t(3));
  // The reply to the last request may still be on its way; a box raised by it has to be there
  // before the final check.
  QTest::qWait(200);

  std::lock_guard lk(cap.mu);
  const auto& bodies = cap.bodies;
  // Compared as text, so the order of the keys counts as well as their values.
  QCOMPARE(QString::fromStdString(bodies[0].dump()), QString(R"({"password":"backup-secret"})"));
  QCOMPARE(QString::fromStdString(bodies[1].dump()),
           QString(R"({"password":"backup-secret","conn_prefs":{"db_backend":"sqlite"}})"));
  QCOMPARE(QString::fromStdString(bodies[2].dump()), QString(R"({"password":"backup-secret"})"));
  // The weak-password prompt may fall into this test by its own timer, so boxes with that title
  // are tolerated and any other box fails.
  QVERIFY(ui_.boxes.empty() || ui_.count("安全提示") == int(ui_.boxes.size()));
}

// Tests the card grid by itself, without page or login. It takes the cards straight from the menu
// table, so no filtering by user applies.
void MainPageTest::card_home_reflows() {
  std::vector<std::string> opened;
  std::vector<vc::FeatureCard> cards = vc::find_menu(vc::NAV_MENUS, "assistant")->cards;
  vc::AssistantHome home(cards, [&](const std::string& k) { opened.push_back(k); });
  home.resize(1000, 2000);  // tall enough for no scroll bar: the grid is as wide as the page
  home.show();
  // Polled because the grid is laid out after the resize, not within it.
  QTRY_COMPARE(home.columns(), 4);
  QCOMPARE(home.card_width(), 232);
  QCOMPARE(home.cards()[0]->size(), QSize(232, 148));
  // With 232 px cards and 14 px gaps the fourth card starts at 3 * 246 = 738 in the first row; the
  // fifth opens the second row at 148 + 14 = 162.
  QCOMPARE(home.cards()[3]->pos(), QPoint(3 * (232 + 14), 0));
  QCOMPARE(home.cards()[4]->pos(), QPoint(0, 148 + 14));

  // Less than 6 px more with the same columns: nothing moves.
  home.resize(1004, 2000);
  QTest::qWait(250);
  QCOMPARE(home.grid()->width(), 1004);
  // The grid has taken the new width, 4 px more, but the cards keep theirs.
  QCOMPARE(home.card_width(), 232);
  // Ten px above the width of the last layout, enough for the cards to grow.
  home.resize(1010, 2000);
  QTRY_COMPARE(home.card_width(), 235);

  home.resize(470, 2000);
  QTRY_COMPARE(home.columns(), 2);
  QCOMPARE(home.card_width(), 220);
  // In two columns, the card with index 6 is first in the fourth row: 6 / 2 = 3, so y is 3 * 162 =
  // 486.
  QCOMPARE(home.cards()[6]->pos(), QPoint(0, 3 * (148 + 14)));

  home.cards()[1]->findChild<QPushButton*>("featureCardEnter")->click();
  // After the reflows the second card still reports its own kind, and does so exactly once.
  QCOMPARE(opened, std::vector<std::string>{"ledger"});
}

// The .moc include that follows is needed because a Q_OBJECT class is defined in a source file
// instead of a header.
VELSO_QTEST_MAIN(MainPageTest)
#include "main_page_test.moc"
