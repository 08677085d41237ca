// The client's start-up against the real in-process local server over a
// private data folder: the root window, the boot statuses, a start that
// fails, the unlock window on a sealed database (closed, wrong and right
// passwords), the login into the main page, a login page shown again, the
// restart, and the entry of the real executable (the web-view host switch,
// the wait of a restarted client).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QtTest>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

#include "client/core/api.hpp"
#include "client/core/login_services.hpp"
#include "client/core/theme.hpp"
#include "client/ui/app.hpp"
#include "client/ui/login_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/unlock_dialog.hpp"
#include "platform/netif.hpp"
#include "platform/process.hpp"
#include "storage/db_crypto.hpp"
#include "storage/local/local_api.hpp"
#include "storage/prefs.hpp"
#include "tests/client/qt_env.hpp"

namespace fs = std::filesystem;
namespace vc = velso::client;
namespace storage = velso::storage;

namespace {

const char* kAdminPassword = "admin-pass-1";
const char* kDbPassword = "secret1";
const QString kRemote = QStringLiteral("http://192.168.1.100:18765");

bool port_answers(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

void save_prefs(const std::string& mode, const std::string& remote_url, const std::string& backend = "sqlite",
                int mysql_port = 3306) {
  storage::PrefsUpdate u;
  u.mode = mode;
  u.remote_url = remote_url;
  u.db_backend = backend;
  u.mysql_host = "127.0.0.1";
  u.mysql_port = mysql_port;
  u.mysql_password = "nobody";
  storage::save_prefs(u);
}

class RecordingUi : public vc::UiServices {
 public:
  struct Box {
    QString title, text;
    bool over_unlock_window;
  };
  std::vector<Box> errors;
  void show_error(QWidget* parent, const QString& title, const QString& text) override {
    errors.push_back({title, text, qobject_cast<vc::UnlockDialog*>(parent) != nullptr});
  }
  void show_info(QWidget*, const QString&, const QString&) override {}
  void show_warning(QWidget*, const QString&, const QString&) override {}
  bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
};

// Records every boot status; the restart's new process is replaced.
class RecordingApp : public vc::App {
 public:
  QStringList statuses;  // "text|ready|error"
  bool restart_fails = false;
  int restarts = 0;
  void _set_boot_ui(const QString& text, bool ready, const QString& error) override {
    statuses << text + "|" + (ready ? "1" : "0") + "|" + error;
    App::_set_boot_ui(text, ready, error);
  }

 protected:
  void start_new_client() override {
    ++restarts;
    if (restart_fails) velso::platform::start_detached("/nonexistent/velso", {}, "/");
  }
};

// Acts on the unlock window while its own event loop runs: one step per
// tick whenever a visible unlock window exists.
class UnlockDriver : public QObject {
 public:
  using Step = std::function<void(vc::UnlockDialog&)>;
  explicit UnlockDriver(std::vector<Step> steps) : steps_(std::move(steps)) {
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_.start(30);
  }
  bool done() const { return next_ >= steps_.size(); }

 private:
  void tick() {
    if (done()) return timer_.stop();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<vc::UnlockDialog*>(w); d && d->isVisible()) {
        steps_[next_++](*d);
        return;
      }
  }
  std::vector<Step> steps_;
  size_t next_ = 0;
  QTimer timer_;
};

vc::MainPage* shown_main_page(vc::App& app) {
  for (auto* mp : app.container->findChildren<vc::MainPage*>(QString(), Qt::FindDirectChildrenOnly))
    if (mp->isVisible()) return mp;
  return nullptr;
}

QProcessEnvironment child_env(const QString& home, int port) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("HOME", home);
  env.insert("LOCALAPPDATA", home + "/local");
  env.insert("APPDATA", home + "/roaming");
  env.insert("XDG_CONFIG_HOME", home + "/config");
  env.insert("XDG_RUNTIME_DIR", home);
  env.insert("VELSO_LOCAL_PORT", QString::number(port));
  env.insert("VELSO_BIND_HOST", "127.0.0.1");
  env.insert("VELSO_INITIAL_ADMIN_PASSWORD", kAdminPassword);
  return env;
}

}  // namespace

class StartTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void webview_host_switch_runs_only_the_host();
  void restarted_client_waits_for_the_old_one();
  void root_window_and_boot_failure();
  void sealed_database_window_closed();
  void sealed_database_wrong_then_right_password();
  void login_ends_back_to_login();
  void remote_mode_base_after_ready();
  void restart_failure_and_success();

 private:
  RecordingUi* ui_ = nullptr;
  fs::path data_;
};

void StartTest::initTestCase() {
  auto ui = std::make_unique<RecordingUi>();
  ui_ = ui.get();
  vc::set_ui(std::move(ui));
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  data_ = storage::data_dir();

  // A sealed database without a remembered password, made on another port
  // before the process-wide starter first runs.
  const std::string port = getenv("VELSO_LOCAL_PORT");
  vc::local_server().local_api();  // the process-wide starter takes its port now
  setenv("VELSO_LOCAL_PORT", std::to_string(velso::platform::free_loopback_port()).c_str(), 1);
  {
    velso::local::LocalApi maker;
    maker.start();
    storage::enable_encryption(kDbPassword, false);
    maker.shutdown(true);
  }
  setenv("VELSO_LOCAL_PORT", port.c_str(), 1);
  storage::testing::reset_process_state();  // as in a new process
  QVERIFY(!fs::exists(data_ / "velso.db"));
  QVERIFY(fs::exists(data_ / "velso.db.enc"));
  QVERIFY(!storage::status().remembered);
}

void StartTest::init() {
  ui_->errors.clear();
  vc::api.set_base("http://127.0.0.1:1");
  vc::api.set_token("");
  save_prefs("local", "");
}

void StartTest::webview_host_switch_runs_only_the_host() {
  QTemporaryDir home;
  const int port = velso::platform::free_loopback_port();
  QProcess p;
  p.setProcessEnvironment(child_env(home.path(), port));
  p.start(VELSO_CLIENT_EXE, {"--yibao-webview-host"});
  QVERIFY(p.waitForFinished(20000));
  QCOMPARE(p.exitStatus(), QProcess::NormalExit);
  QCOMPARE(p.exitCode(), 2);  // the host's code for a start without its check page
  QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains("医保窗口缺少连接参数"));
  // No local server was started: no start log, nothing listens.
  QVERIFY(!fs::exists(fs::path(home.path().toStdString()) / "local" / "岚禾系统" / "data" / "local_api.log"));
  QVERIFY(!port_answers(port));
}

void StartTest::restarted_client_waits_for_the_old_one() {
  QTemporaryDir home;
  const int port = velso::platform::free_loopback_port();
  QProcess old_client;
  old_client.start("sleep", {"1.5"});
  QVERIFY(old_client.waitForStarted());

  QProcessEnvironment env = child_env(home.path(), port);
  env.insert(vc::RESTART_AFTER_PID_ENV, QString::number(old_client.processId()));
  QProcess client;
  client.setProcessEnvironment(env);
  client.start(VELSO_CLIENT_EXE, {});
  QVERIFY(client.waitForStarted());
  const fs::path log = fs::path(home.path().toStdString()) / "local" / "岚禾系统" / "data" / "local_api.log";
  QTest::qWait(800);
  QVERIFY(!fs::exists(log));  // still waiting for the old process
  QVERIFY(old_client.waitForFinished(5000));
  QTRY_VERIFY_WITH_TIMEOUT(port_answers(port), 30000);
  QVERIFY(fs::exists(log));
  client.kill();
  client.waitForFinished(5000);
}

void StartTest::root_window_and_boot_failure() {
  // The preferences name a MySQL server that refuses connections.
  save_prefs("local", "", "mysql", velso::platform::free_loopback_port());
  RecordingApp app;
  app.show();
  QCOMPARE(app.windowTitle(), QString("岚禾系统"));
  QCOMPARE(app.minimumSize(), QSize(1100, 680));
  QVERIFY(app._login_page);
  QCOMPARE(app._login_page->btn->text(), QString("启动中…"));
  QTRY_VERIFY(app.isMaximized());
  QTRY_VERIFY_WITH_TIMEOUT(app.statuses.size() == 2, 20000);

  QCOMPARE(app.statuses[0], QString("正在启动本地服务…|0|"));
  const QString error = app.statuses[1].section('|', 2);
  QVERIFY2(app.statuses[1].startsWith("启动失败|0|本机服务未能启动：初始化数据库失败："), qPrintable(app.statuses[1]));
  QVERIFY(!app._login_page->btn->isEnabled());
  QCOMPARE(app._login_page->btn->text(), QString("启动失败"));
  QCOMPARE(app._login_page->boot_tip->text(), error);
  QVERIFY(app.isVisible());  // stays open so that the reason can be read
  app._login_page->do_login();
  QCOMPARE(app._login_page->tip->text(), error);
  QVERIFY(vc::api.token().empty());
}

void StartTest::sealed_database_window_closed() {
  struct Seen {
    QString title;
    QSize size;
    bool parentless = false, fixed = false, remember_ticked = false, password_echo = false, focused = false;
    QStringList labels;
    QString button, typed;
  } seen;
  UnlockDriver driver({[&](vc::UnlockDialog& d) {
    seen.title = d.windowTitle();
    seen.size = d.size();
    seen.parentless = d.parentWidget() == nullptr;
    seen.fixed = d.minimumSize() == d.maximumSize();
    seen.remember_ticked = d.remember->isChecked() && d.remember->text() == "记住本机（仅此电脑）";
    seen.password_echo = d.password->echoMode() == QLineEdit::Password;
    seen.focused = d.focusWidget() == d.password;
    for (auto* l : d.findChildren<QLabel*>()) seen.labels << l->text();
    seen.button = d.button->text();
    d.password->setText("abc");
    seen.typed = d.password->displayText();
    d.close();
  }});
  RecordingApp app;
  app.show();
  QTRY_VERIFY_WITH_TIMEOUT(app.statuses.size() == 2, 20000);
  QVERIFY(driver.done());

  QCOMPARE(seen.title, QString("解锁数据库"));
  QCOMPARE(seen.size, QSize(420, 220));
  QVERIFY(seen.parentless && seen.fixed && seen.remember_ticked && seen.password_echo && seen.focused);
  QCOMPARE(seen.labels, (QStringList{"数据库已加密", "请输入库密码后继续（与登录密码可以不同）"}));
  QCOMPARE(seen.button, QString("解锁并启动"));
  QCOMPARE(seen.typed, QString("***"));

  QCOMPARE(app.statuses, (QStringList{"正在启动本地服务…|0|", "启动失败|0|数据库未解锁"}));
  QVERIFY(!app._login_page->btn->isEnabled());
  QCOMPARE(app._login_page->btn->text(), QString("启动失败"));
  QCOMPARE(app._login_page->boot_tip->text(), QString("数据库未解锁"));
  QVERIFY(ui_->errors.empty());
  QVERIFY(!fs::exists(data_ / "velso.db"));  // nothing created beside the sealed copy
}

void StartTest::sealed_database_wrong_then_right_password() {
  bool open_after_failures = false;
  UnlockDriver driver({
      [](vc::UnlockDialog& d) {
        d.password->setText("  abc  ");
        d.button->click();
      },
      [](vc::UnlockDialog& d) {
        d.password->setText("wrong-pass");
        QTest::keyClick(d.password, Qt::Key_Return);  // Enter submits too
      },
      [&](vc::UnlockDialog& d) {
        open_after_failures = d.isVisible();
        d.password->setText(kDbPassword);
        d.button->click();
      },
  });
  RecordingApp app;
  app.show();
  QTRY_VERIFY_WITH_TIMEOUT(app.statuses.size() == 3, 30000);
  QVERIFY(driver.done());
  QVERIFY(open_after_failures);
  QCOMPARE(ui_->errors.size(), size_t(2));
  QCOMPARE(ui_->errors[0].title, QString("解锁失败"));
  QCOMPARE(ui_->errors[0].text, QString("库密码至少 6 位"));
  QCOMPARE(ui_->errors[1].text, QString("库密码错误或文件已损坏"));
  QVERIFY(ui_->errors[0].over_unlock_window && ui_->errors[1].over_unlock_window);

  // The retry ran on a new worker from its first status.
  QCOMPARE(app.statuses,
           (QStringList{"正在启动本地服务…|0|", "正在启动本地服务…|0|", "本地服务已就绪|1|"}));
  QVERIFY(app._login_page->btn->isEnabled());
  QCOMPARE(app._login_page->btn->text(), QString("进入系统"));
  QCOMPARE(QString::fromStdString(vc::api.base()), QString::fromStdString(vc::local_server().local_api()));
  QVERIFY(storage::status().remembered);  // the box was ticked

  // A second boot call does nothing.
  app._start_background_boot();
  QTest::qWait(200);
  QCOMPARE(app.statuses.size(), 3);

  // Log in as the first administrator: the main page replaces the login page.
  app._login_page->pwd->setText(kAdminPassword);
  app._login_page->do_login();
  QTRY_VERIFY_WITH_TIMEOUT(shown_main_page(app), 20000);
  QPointer<vc::MainPage> main_page = shown_main_page(app);
  QVERIFY(!app._login_page);
  QCOMPARE(main_page->role, std::string("admin"));
  QCOMPARE(main_page->menus.size(), size_t(8));
  QVERIFY(!vc::api.token().empty());
  QTRY_VERIFY(app.isMaximized());

  // Back to the login page (after a restore): the running server enables it at once.
  vc::api.set_token("");
  app.show_login();
  QVERIFY(app._login_page);
  QVERIFY(app._login_page->btn->isEnabled());
  QCOMPARE(app._login_page->btn->text(), QString("进入系统"));
  QTRY_VERIFY(main_page.isNull());
  QCOMPARE(app.statuses.size(), 3);
  QVERIFY(app.styleSheet().contains(vc::TREEVIEW_STYLE));  // the table style outlives page changes
}

// A token the server refuses, on whichever page asked and however many
// requests it refused, returns to the login page once, with the notice and
// the account kept; 退出登录 does the same without a notice.
// The window as drawn, to NAME.png under VELSO_UX_SHOTS when set.
static void shot(QWidget& w, const char* name) {
  const QByteArray dir = qgetenv("VELSO_UX_SHOTS");
  if (dir.isEmpty()) return;
  QTest::qWait(500);  // the page is laid out and painted
  w.grab().save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
}

void StartTest::login_ends_back_to_login() {
  RecordingApp app;
  app.show();
  QTRY_VERIFY_WITH_TIMEOUT(app.statuses.size() == 2, 20000);
  auto log_in = [&]() -> QPointer<vc::MainPage> {
    app._login_page->user->setText("admin");
    app._login_page->pwd->setText(kAdminPassword);
    app._login_page->do_login();
    QTest::qWaitFor([&] { return shown_main_page(app) != nullptr; }, 20000);
    return QPointer<vc::MainPage>(shown_main_page(app));
  };
  QPointer<vc::MainPage> page = log_in();
  QVERIFY(page);
  page->show_kind("residents");
  vc::api.set_token("expired.token.value");  // as after a key rotation or a restore elsewhere
  page->load("residents");
  page->show_kind("households");
  page->show_kind("change_logs");
  QTRY_VERIFY_WITH_TIMEOUT(app._login_page && page.isNull(), 20000);
  QCOMPARE(app._login_page->tip->text(), QString("登录已失效，请重新登录"));
  QCOMPARE(app._login_page->user->text(), QString("admin"));
  shot(app, "login-expired");
  QVERIFY(vc::api.token().empty());
  QTest::qWait(300);  // the other refused requests land on no page and open no box
  QVERIFY(ui_->errors.empty());
  QVERIFY(app._login_page);

  page = log_in();
  QVERIFY(page);
  QVERIFY(app._login_page == nullptr);
  page->select_menu("personal");
  QPushButton* logout = nullptr;
  QTRY_VERIFY((logout = page->top_tab_btns.count("_logout") ? page->top_tab_btns.at("_logout") : nullptr));
  QCOMPARE(logout->text(), QString("退出登录"));
  shot(app, "personal-menu-logout");
  logout->click();
  QTRY_VERIFY_WITH_TIMEOUT(app._login_page && page.isNull(), 20000);
  QCOMPARE(app._login_page->tip->text(), QString());
  QCOMPARE(app._login_page->user->text(), QString("admin"));
  QVERIFY(app._login_page->btn->isEnabled());
  QVERIFY(vc::api.token().empty());
}

void StartTest::remote_mode_base_after_ready() {
  save_prefs("remote", kRemote.toStdString());
  RecordingApp app;
  app.show();
  QTRY_VERIFY_WITH_TIMEOUT(app.statuses.size() == 2, 20000);
  QCOMPARE(app.statuses[1], QString("本地服务已就绪|1|"));
  QCOMPARE(QString::fromStdString(vc::api.base()), kRemote);
}

// Last: the successful restart stops the application's event loops.
void StartTest::restart_failure_and_success() {
  RecordingApp app;
  app.show();
  QTRY_VERIFY_WITH_TIMEOUT(app.statuses.size() == 2, 20000);

  app.restart_fails = true;
  app.restart_app();
  QCOMPARE(ui_->errors.size(), size_t(1));
  QCOMPARE(ui_->errors[0].title, QString("重启失败"));
  QCOMPARE(ui_->errors[0].text,
           QString("风格已保存，请手动重启。\n无法启动 /nonexistent/velso：No such file or directory"));
  QTest::qWait(400);
  QVERIFY(app.isVisible());

  app.restart_fails = false;
  app.restart_app();
  QCOMPARE(app.restarts, 2);
  QVERIFY(app.isVisible());
  QTRY_VERIFY(!app.isVisible());
  QCOMPARE(ui_->errors.size(), size_t(1));
}

static int run_start_test(int argc, char** argv) {
  velso::testing::prepare_client_env();
  setenv("VELSO_LOCAL_PORT", std::to_string(velso::platform::free_loopback_port()).c_str(), 1);
  setenv("VELSO_BIND_HOST", "127.0.0.1", 1);
  setenv("VELSO_INITIAL_ADMIN_PASSWORD", kAdminPassword, 1);
  QApplication app(argc, argv);
  StartTest tc;
  return QTest::qExec(&tc, argc, argv);
}
VELSO_QTEST_SUITE(run_start_test)

#include "start_test.moc"
