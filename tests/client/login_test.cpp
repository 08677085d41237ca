// The login page against a real in-process server on a free port, with the
// real connection preferences in a private data folder.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <QtTest>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/core/login_services.hpp"
#include "client/core/theme.hpp"
#include "client/ui/login_page.hpp"
#include "client/ui/segmented_switch.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "storage/prefs.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/shots.hpp"
#include "tests/support/test_server.hpp"

namespace vc = velso::client;
using velso::json;

namespace {

const char* kAdminPassword = "admin-pass-1";

// This PC's local server as the tests set it up: the test server's address.
class FakeLocalServer : public vc::LocalServer {
 public:
  std::string url;
  std::vector<std::string> lan;
  // Makes lan_api_urls() throw, so that a test can take the page down its failure path; init()
  // turns it off again.
  bool lan_fails = false;
  std::string start_local_api() override { return url; }
  std::string local_api() override { return url; }
  std::vector<std::string> lan_api_urls() override {
    if (lan_fails) throw std::runtime_error("no interfaces");
    return lan;
  }
  // Falls back to the loopback address when the list is empty, so front() is never called on an
  // empty vector.
  std::string primary_lan_api() override { return lan.empty() ? url : lan.front(); }
  std::string firewall_note() override { return "若手机连不上，请在防火墙放行 TCP 18765"; }
};

// Keeps the last copied text in a member, so a test can read what the page copied without touching
// the system clipboard.
class RecordingUi : public vc::UiServices {
 public:
  QString clipboard;
  void set_clipboard_text(const QString& text) override { clipboard = text; }
};

}  // namespace

// Qt Test runs the private slots in the order of their declaration, with initTestCase() once at
// the start, init() before each test and cleanupTestCase() once at the end. A new test must be
// declared among these slots to be run.
class LoginTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanupTestCase();
  void login_success_remembers();
  void wrong_password();
  void device_token_kept_and_sent();
  void pressed_before_ready();
  void boot_failure_keeps_button_disabled();
  void remote_address_trimmed();
  void remote_address_empty();
  void prefs_read_back();
  void remembered_flag_without_password();
  void lan_tips_and_copy();
  void lan_tips_failure();
  void card_keeps_its_place();

 private:
  std::unique_ptr<vc::LoginPage> make_page(json* user_out = nullptr);
  // Reports the boot as finished, which enables the login button; do_login() before this only
  // shows a tip.
  void ready(vc::LoginPage& p) { p.set_boot_status("本地服务已就绪", true); }

  std::unique_ptr<velso::test::TestServer> srv_;
  // Borrowed pointers: set_local_server() and set_ui() take over the objects, and the tests keep
  // these to change or read them.
  FakeLocalServer* local_ = nullptr;
  RecordingUi* ui_ = nullptr;
  QString server_url_;
};

void LoginTest::initTestCase() {
  srv_ = std::make_unique<velso::test::TestServer>(velso::test::Backend::sqlite, kAdminPassword);
  server_url_ = QString("http://127.0.0.1:%1").arg(srv_->port());
  auto local = std::make_unique<FakeLocalServer>();
  local->url = server_url_.toStdString();
  // Same port but a different host than server_url_, so a test can tell which of the two the page
  // shows. No test logs in through this address.
  local->lan = {QString("http://192.168.5.20:%1").arg(srv_->port()).toStdString()};
  local_ = local.get();
  vc::set_local_server(std::move(local));
  auto ui = std::make_unique<RecordingUi>();
  ui_ = ui.get();
  vc::set_ui(std::move(ui));
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
}

// Clears what an earlier test may have left, so each one starts with no preferences, remembered
// password, device tokens or API token.
void LoginTest::init() {
  // With the error_code overload a file that does not exist yet is no error and nothing is thrown.
  std::error_code ec;
  std::filesystem::remove(velso::storage::prefs_path(), ec);
  velso::storage::clear_remembered_login_password();
  std::filesystem::remove(std::filesystem::u8path(velso::storage::data_file("login_devices.remember")), ec);
  // An address that differs from the test server's: a later check can tell whether the page has
  // set the base or left it alone.
  vc::api.set_base("http://127.0.0.1:1");
  vc::api.set_token("");
  local_->lan_fails = false;
  ui_->clipboard.clear();
}

void LoginTest::cleanupTestCase() { srv_.reset(); }

// The callback holds the bare pointer, so the json must outlive the page; the tests declare it
// before the page for that reason. It stays null until a login succeeds, which makes it the sign
// of success.
std::unique_ptr<vc::LoginPage> LoginTest::make_page(json* user_out) {
  auto page = std::make_unique<vc::LoginPage>(nullptr, [user_out](const json& u) {
    if (user_out) *user_out = u;
  });
  page->resize(1280, 780);
  page->show();
  return page;
}

void LoginTest::login_success_remembers() {
  json user;
  auto page = make_page(&user);
  QCOMPARE(page->btn->text(), QString("启动中…"));
  QVERIFY(!page->btn->isEnabled());
  ready(*page);
  QVERIFY(page->btn->isEnabled());
  QCOMPARE(page->btn->text(), QString("进入系统"));
  // The spaces are there to be trimmed: both the server's reply and the saved name must read
  // "admin".
  page->user->setText("  admin ");
  page->pwd->setText(kAdminPassword);
  page->remember_pwd->setChecked(true);
  QTest::mouseClick(page->btn, Qt::LeftButton);
  // Checked right after the click, before the wait below runs the event loop and lets the reply
  // change the page again.
  QCOMPARE(page->btn->text(), QString("登录中…"));
  QVERIFY(!page->btn->isEnabled());
  QTRY_VERIFY(user.is_object());

  QCOMPARE(user.value("username", ""), std::string("admin"));
  QCOMPARE(user.value("role", ""), std::string("admin"));
  // On a json object that is not const, operator[] adds a null for a missing key, so an absent
  // field fails the check instead of throwing.
  QVERIFY(user["_must_change_password"].is_boolean());
  QVERIFY(user["_org"].is_object());
  QVERIFY(!vc::api.token().empty());
  QCOMPARE(QString::fromStdString(vc::api.base()), server_url_);

  auto prefs = velso::storage::load_prefs();
  QCOMPARE(prefs.mode, std::string("local"));
  QCOMPARE(prefs.remote_url, std::string(""));
  QCOMPARE(prefs.username, std::string("admin"));
  QVERIFY(prefs.remember_password);
  QCOMPARE(velso::storage::try_load_remembered_login_password(), std::optional<std::string>(kAdminPassword));
}

void LoginTest::wrong_password() {
  // Stored beforehand so that the last check proves a removal and not just that nothing was saved.
  velso::storage::save_remembered_login_password("old secret");
  json user;
  auto page = make_page(&user);
  ready(*page);
  page->user->setText("clerk");
  page->pwd->setText(" wrong ");
  page->remember_pwd->setChecked(false);
  page->do_login();
  QTRY_COMPARE(page->tip->text(), QString("账号或密码错误"));
  QVERIFY(page->btn->isEnabled());
  QCOMPARE(page->btn->text(), QString("进入系统"));
  QVERIFY(user.is_null());
  // The typed name stays the preferred one; the unticked box removed the stored password.
  QCOMPARE(velso::storage::load_prefs().username, std::string("clerk"));
  QVERIFY(!velso::storage::try_load_remembered_login_password());
}

// The device token of a login is kept for its user name, protected, and
// sent at the next login: with the account held by guesses from elsewhere
// she gets in with it, and with a token the server does not know she is held.
void LoginTest::device_token_kept_and_sent() {
  QString tip;
  auto login = [&](json* user) {
    auto page = make_page(user);
    ready(*page);
    page->user->setText("admin");
    page->pwd->setText(kAdminPassword);
    page->do_login();
    // Ends on either outcome: a refusal enables the button again, a success fills the json. The
    // caller must therefore pass a json that is null, or the wait is over at once.
    QTRY_VERIFY(page->btn->isEnabled() || !user->is_null());
    tip = page->tip->text();
  };
  json user;
  login(&user);
  QVERIFY(user.is_object());
  // Saved under "admin" and found under " ADMIN ", so the look-up ignores case and outer spaces.
  const std::string device = velso::storage::load_device_token(" ADMIN ");
  QCOMPARE(device.size(), size_t(64));
  QCOMPARE(velso::storage::load_device_token("clerk"), std::string());
  std::ifstream in(std::filesystem::u8path(velso::storage::data_file("login_devices.remember")), std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  QVERIFY(!stored.empty());
  // The file must not hold the token as plain text.
  QVERIFY(stored.find(device) == std::string::npos);

  // Opens twelve attempts directly on the server's counter, without going through the page, so
  // that the account is held for a login with no known device token.
  for (int i = 0; i < 12; ++i) srv_->services().account_attempts().begin("admin");  // guesses from elsewhere
  user = nullptr;
  login(&user);
  QVERIFY(user.is_object());
  // Overwrites the good token with one of the same length that the server never issued.
  velso::storage::save_device_token("admin", std::string(64, 'a'));
  user = nullptr;
  login(&user);
  QVERIFY2(tip.contains("登录失败次数过多"), qPrintable(tip));
  QVERIFY(user.is_null());
  // The server is shared by the suite, so the account has to be released or later logins as admin
  // would be held too.
  for (int i = 0; i < 12; ++i) srv_->services().account_attempts().forget("admin");
}

void LoginTest::pressed_before_ready() {
  auto page = make_page();
  page->pwd->setText(kAdminPassword);
  // Called directly, since a click on the disabled button would do nothing.
  page->do_login();
  QCOMPARE(page->tip->text(), QString("本地服务尚未就绪，请稍候"));
  // Nothing was saved or sent.
  QVERIFY(!std::filesystem::exists(velso::storage::prefs_path()));
  // Gives a request sent by mistake time to come back and set a token before the checks.
  QTest::qWait(50);
  QVERIFY(vc::api.token().empty());
  QCOMPARE(vc::api.base(), std::string("http://127.0.0.1:1"));
}

void LoginTest::boot_failure_keeps_button_disabled() {
  auto page = make_page();
  page->set_boot_status("正在启动本地服务…");
  QCOMPARE(page->btn->text(), QString("启动中…"));
  // The third argument is the longer text: it appears under boot_tip and again as the tip when a
  // login is tried.
  page->set_boot_status("启动失败", false, "本机服务未能启动：端口被占用");
  QVERIFY(!page->btn->isEnabled());
  QCOMPARE(page->btn->text(), QString("启动失败"));
  QCOMPARE(page->boot_tip->text(), QString("本机服务未能启动：端口被占用"));
  page->do_login();
  QCOMPARE(page->tip->text(), QString("本机服务未能启动：端口被占用"));
  QVERIFY(!std::filesystem::exists(velso::storage::prefs_path()));
}

void LoginTest::remote_address_trimmed() {
  json user;
  auto page = make_page(&user);
  ready(*page);
  QVERIFY(page->api_url->isReadOnly());
  QCOMPARE(page->api_url->text(), server_url_);
  page->conn_mode->click("连接其他电脑");
  QCOMPARE(page->_conn_mode, QString("remote"));
  QVERIFY(!page->api_url->isReadOnly());
  QVERIFY(page->lan_box()->isHidden());
  // The loopback address gives way to this PC's LAN address.
  QCOMPARE(page->api_url->text(), QString::fromStdString(local_->lan.front()));

  page->api_url->setText("  " + server_url_ + "/// ");
  page->pwd->setText(kAdminPassword);
  page->do_login();
  QTRY_VERIFY(user.is_object());
  QCOMPARE(QString::fromStdString(vc::api.base()), server_url_);
  auto prefs = velso::storage::load_prefs();
  QCOMPARE(prefs.mode, std::string("remote"));
  QCOMPARE(QString::fromStdString(prefs.remote_url), server_url_);

  page->conn_mode->click("本机当服务器");
  QCOMPARE(page->api_url->text(), server_url_);
  QVERIFY(page->api_url->isReadOnly());
  QVERIFY(!page->lan_box()->isHidden());
}

void LoginTest::remote_address_empty() {
  auto page = make_page();
  ready(*page);
  page->conn_mode->click("连接其他电脑");
  // Nothing remains of this once the spaces and the slash are stripped, so it counts as empty and
  // no preferences are saved.
  page->api_url->setText("  / ");
  page->do_login();
  QCOMPARE(page->tip->text(), QString("请填写服务地址，例如 http://192.168.1.100:18765"));
  QVERIFY(!std::filesystem::exists(velso::storage::prefs_path()));
}

void LoginTest::prefs_read_back() {
  velso::storage::PrefsUpdate u;
  u.mode = "remote";
  u.remote_url = "http://192.168.9.9:18765";
  u.username = "clerk";
  u.remember_password = true;
  velso::storage::save_prefs(u);
  velso::storage::save_remembered_login_password("村务密码1");

  auto page = make_page();
  QCOMPARE(page->_conn_mode, QString("remote"));
  QCOMPARE(page->conn_mode->value(), QString("连接其他电脑"));
  QCOMPARE(page->api_url->text(), QString("http://192.168.9.9:18765"));
  QVERIFY(!page->api_url->isReadOnly());
  QCOMPARE(page->user->text(), QString("clerk"));
  QCOMPARE(page->pwd->text(), QString("村务密码1"));
  QVERIFY(page->remember_pwd->isChecked());
  QCOMPARE(page->pwd->echoMode(), QLineEdit::Password);
  // Switching to local and back brings the saved remote address again.
  page->conn_mode->click("本机当服务器");
  page->conn_mode->click("连接其他电脑");
  QCOMPARE(page->api_url->text(), QString("http://192.168.9.9:18765"));
}

// The flag alone does not tick the box: init() has removed the password, so the page shows an
// unticked box and an empty field. No user name is saved either, which gives the default "admin".
void LoginTest::remembered_flag_without_password() {
  velso::storage::PrefsUpdate u;
  u.mode = "local";
  u.remember_password = true;
  velso::storage::save_prefs(u);
  auto page = make_page();
  QVERIFY(!page->remember_pwd->isChecked());
  QVERIFY(page->pwd->text().isEmpty());
  QCOMPARE(page->user->text(), QString("admin"));
  QCOMPARE(page->api_url->text(), server_url_);
}

void LoginTest::lan_tips_and_copy() {
  auto page = make_page();
  ready(*page);
  QCOMPARE(page->_lan_api, QString::fromStdString(local_->lan.front()));
  QTest::qWait(10);  // the lines of earlier builds are gone
  QStringList texts;
  for (auto* l : page->lan_box()->findChildren<QLabel*>()) texts << l->text();
  QVERIFY(texts.contains(page->_lan_api));
  QVERIFY(texts.contains("若手机连不上，请在防火墙放行 TCP 18765"));
  // Found by its object name, so the test does not depend on the button's text.
  auto* copy = page->lan_box()->findChild<QPushButton*>("copyLanApi");
  QVERIFY(copy);
  copy->click();
  QCOMPARE(ui_->clipboard, page->_lan_api);
  QCOMPARE(page->tip->text(), "已复制：" + page->_lan_api);
}

void LoginTest::lan_tips_failure() {
  // Set before the page is built, because the address lines are already made then.
  local_->lan_fails = true;
  auto page = make_page();
  QTest::qWait(10);  // the lines of earlier builds are gone
  QStringList texts;
  for (auto* l : page->lan_box()->findChildren<QLabel*>()) texts << l->text();
  // Compares the whole list, so the fallback text must be the only label in the box.
  QCOMPARE(texts, QStringList{"本机服务已启动；手机可填本机局域网地址"});
}

// The card sits where it sits at first start: after a switch of the
// connection mode either way and on a login page shown again (as after a
// restore, here with the remote mode saved), and always wholly on the page.
void LoginTest::card_keeps_its_place() {
  QWidget root;  // the root window's container
  auto* col = new QVBoxLayout(&root);
  col->setContentsMargins(0, 0, 0, 0);
  root.resize(1280, 780);
  root.show();
  auto* first = new vc::LoginPage(&root, {});
  col->addWidget(first);
  ready(*first);
  QTest::qWait(100);
  const QRect at = first->card()->geometry();
  QVERIFY2(first->rect().contains(at), qPrintable(QString("%1 %2").arg(at.top()).arg(at.height())));
  // Gives (-1, -1) for a card that is not wholly on the page. This can never equal at.topLeft(),
  // which was checked to lie inside the page, so one comparison covers both position and
  // visibility.
  auto place = [&](vc::LoginPage* p) {
    QTest::qWait(100);
    const QRect r = p->card()->geometry();
    return p->rect().contains(r) ? r.topLeft() : QPoint(-1, -1);
  };
  first->conn_mode->click("连接其他电脑");
  QCOMPARE(place(first), at.topLeft());
  first->conn_mode->click("本机当服务器");
  QCOMPARE(place(first), at.topLeft());
  QCOMPARE(first->card()->height(), at.height());

  velso::storage::PrefsUpdate u;
  u.mode = "remote";
  u.remote_url = "http://192.168.1.100:18765";
  // Must come before the second page is built, which is to open in remote mode.
  velso::storage::save_prefs(u);
  delete first;
  auto* again = new vc::LoginPage(&root, {});
  ready(*again);  // the last boot status, at once
  col->addWidget(again);
  QCOMPARE(again->_conn_mode, QString("remote"));
  QCOMPARE(place(again), at.topLeft());
  velso::testing::shot(&root, "login_again_remote");
  again->conn_mode->click("本机当服务器");
  QCOMPARE(place(again), at.topLeft());
  velso::testing::shot(&root, "login_again_local");
}

// Registers the suite during static initialisation, under the name the build gives this source.
// Its entry sets the private folders before it creates the QApplication, so no test sees the
// user's own settings.
VELSO_QTEST_MAIN(LoginTest)
#include "login_test.moc"
