// Root window, background boot of the local server, unlock and restart.
#include "client/ui/app.hpp"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/core/login_services.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/login_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/unlock_dialog.hpp"
#include "client/ui/worker.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/thread_name.hpp"

namespace velso::client {

// Hosts one page at a time in container and gets the local server running behind it. The
// constructor shows the login page and, 30 ms into the event loop, starts a detached boot worker.
// The worker touches no widget: it posts each status to the UI thread, where it is kept in
// last_boot_ and passed to the login page if one is shown. A sealed database ends the worker and
// leads to the password question, whose success starts a new worker. Restarting hands this
// process's id to the new client, which waits for that process to end.
App::App() {
  setWindowTitle(QStringLiteral("岚禾系统"));
  resize(1280, 780);
  setMinimumSize(1100, 680);
  setObjectName("appRoot");
  style_treeview(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  container = new QWidget(this);
  container->setObjectName("appContainer");
  container->setAttribute(Qt::WA_StyledBackground, true);
  layout->addWidget(container);
  auto* inner = new QVBoxLayout(container);
  inner->setContentsMargins(0, 0, 0, 0);
  ensure_ui_dispatcher();
  install_widget_rules();
  QTimer::singleShot(0, this, [this] { _maximize_on_start(); });
  show_login();
  QTimer::singleShot(30, this, [this] { _start_background_boot(); });
}

App::~App() = default;

// The current palette's bg; the root's own style sheet holds the table style.
void App::paint_background() {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, qcolor(C.bg));
  setPalette(pal);
  setAutoFillBackground(true);
  container->setStyleSheet(QStringLiteral("QWidget#appContainer { background: %1; }").arg(css(C.bg)));
}

void App::_maximize_on_start() { showMaximized(); }

void App::_set_boot_ui(const QString& text, bool ready, const QString& error) {
  // Kept even when no login page is shown, so that show_login can replay it on a page built later.
  last_boot_ = {true, text, ready, error};
  if (_login_page) _login_page->set_boot_status(text, ready, error);
}

void App::_start_background_boot() {
  // The flag is not reset here, so a second boot after an unlock has to call start_boot_worker
  // directly.
  if (_boot_started) return;
  _boot_started = true;
  start_boot_worker(QPointer<App>(this));
}

void App::start_boot_worker(QPointer<App> self) {
  ensure_ui_dispatcher();
  // The detached thread can outlive the window, so it carries a QPointer, which is tested only
  // inside the callbacks that run on the UI thread.
  std::thread([self] {
    platform::set_thread_name("velso-boot");
    local_server_step(self);
  }).detach();
}

// On the boot worker: every status goes to the UI thread.
void App::local_server_step(QPointer<App> self) {
  auto status = [self](QString text, bool ready, QString error) {
    post_to_ui([self, text, ready, error] {
      if (self) self->_set_boot_ui(text, ready, error);
    });
  };
  status(QStringLiteral("正在启动本地服务…"), false, {});
  try {
    std::string base = local_server().start_local_api();
    api.set_base(base.empty() ? local_server().local_api() : base);
    LoginPrefs prefs = prefs_store().load_prefs();
    // A remote address replaces the local one only after the local server has started; remote mode
    // with an empty address stays on the local server.
    if (prefs.mode == "remote" && !prefs.remote_url.empty()) api.set_base(prefs.remote_url);
    status(QStringLiteral("本地服务已就绪"), true, {});
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // The exact message text is the signal for a sealed database. Returning here reports no
    // failure, so the starting status stays up while the password is asked.
    if (msg == "DB_LOCKED") {
      post_to_ui([self] {
        if (self) self->unlock_step();
      });
      return;
    }
    status(QStringLiteral("启动失败"), false, QStringLiteral("本机服务未能启动：") + QString::fromUtf8(msg.c_str()));
  }
}

// On the UI thread, after the boot worker ended on a sealed database.
void App::unlock_step() {
  QPointer<App> self(this);
  bool unlocked = prompt_db_unlock();
  // The window may be destroyed while the question is open, so no member is touched before this
  // check.
  if (!self) return;
  if (!unlocked) {
    _set_boot_ui(QStringLiteral("启动失败"), false, QStringLiteral("数据库未解锁"));
    return;
  }
  start_boot_worker(self);
}

bool App::prompt_db_unlock() { return _prompt_db_unlock(); }

void App::clear() {
  for (QWidget* child : container->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // A page can be removed from within its own callback, as when a login calls show_main, so it
    // is hidden now and deleted once control is back in the event loop.
    child->hide();
    child->deleteLater();
  }
  // Without this, a later boot status would be sent to a deleted page.
  _login_page = nullptr;
}

void App::show_login() {
  clear();
  paint_background();
  auto* page = new LoginPage(container, [this](const json& user) { show_main(user); });
  container->layout()->addWidget(page);
  _login_page = page;
  // Shown again after a restore or a clear: the server may already be running.
  if (last_boot_.reported) page->set_boot_status(last_boot_.text, last_boot_.ready, last_boot_.error);
}

void App::return_to_login(const QString& user_name, const QString& notice) {
  show_login();
  if (!_login_page) return;
  if (!user_name.trimmed().isEmpty()) _login_page->user->setText(user_name.trimmed());
  if (!notice.isEmpty()) _login_page->show_notice(notice);
}

void App::show_main(const json& user) {
  clear();
  paint_background();
  QTimer::singleShot(0, this, [this] { _maximize_on_start(); });
  auto* page = new MainPage(container, user);
  container->layout()->addWidget(page);
}

void App::start_new_client() {
  std::string exe = platform::own_executable_path();
  if (exe.empty()) throw std::runtime_error("找不到本程序的位置");
  std::vector<std::string> args;
  const QStringList given = QCoreApplication::arguments();
  // Index 0 is the program itself, which is passed separately as exe.
  for (qsizetype i = 1; i < given.size(); ++i) args.push_back(given[i].toStdString());
  std::string folder = std::filesystem::path(exe).parent_path().string();
  // Builds one NAME=value entry, for example VELSO_RESTART_AFTER_PID=4120 for process 4120.
  std::string after = RESTART_AFTER_PID_ENV;
  after += '=';
  after += std::to_string(platform::current_process_id());
  platform::start_detached(exe, args, folder, {after});
}

void App::restart_app() {
  try {
    start_new_client();
  } catch (const std::exception& e) {
    ui().show_error(this, QStringLiteral("重启失败"),
                    QStringLiteral("风格已保存，请手动重启。\n") + QString::fromUtf8(e.what()));
    return;
  }
  // Destroying the root window ends this process: the event loop stops
  // without the close request (no prompt).
  QTimer::singleShot(200, this, [this] {
    hide();
    QCoreApplication::exit(0);
  });
}

void wait_for_restarting_client() {
  std::string pid = platform::env_or_empty(RESTART_AFTER_PID_ENV);
  if (pid.empty()) return;
  // Removed before parsing, so even an unreadable value does not stay in the environment for
  // processes started later.
  platform::unset_env(RESTART_AFTER_PID_ENV);
  long long value = 0;
  try {
    value = std::stoll(pid);
  } catch (const std::exception&) {
    // Text that is not a number, or one too large for long long, means starting without a wait.
    return;
  }
  // The old client stops its server and seals the database before it ends.
  platform::wait_for_process_exit(value, std::chrono::seconds(30));
}

}  // namespace velso::client
