// Root window and background boot of the local server.
#include "client/ui/app.hpp"

#include <thread>

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/core/login_services.hpp"
#include "client/ui/login_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/worker.hpp"

namespace velso::client {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

App::App() {
  setWindowTitle(QStringLiteral("岚禾系统"));
  resize(1280, 780);
  setMinimumSize(1100, 680);
  setObjectName("appRoot");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("QWidget#appRoot { background: %1; }").arg(q(C.bg)));
  style_treeview(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  container = new QWidget(this);
  layout->addWidget(container);
  auto* inner = new QVBoxLayout(container);
  inner->setContentsMargins(0, 0, 0, 0);
  ensure_ui_dispatcher();
  QTimer::singleShot(0, this, [this] { _maximize_on_start(); });
  show_login();
  QTimer::singleShot(30, this, [this] { _start_background_boot(); });
}

App::~App() = default;

void App::_maximize_on_start() { showMaximized(); }

void App::_set_boot_ui(const QString& text, bool ready, const QString& error) {
  last_boot_ = {true, text, ready, error};
  if (_login_page) _login_page->set_boot_status(text, ready, error);
}

void App::_start_background_boot() {
  if (_boot_started) return;
  _boot_started = true;
  ensure_ui_dispatcher();
  QPointer<App> self(this);
  std::thread([self] { local_server_step(self); }).detach();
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
    if (prefs.mode == "remote" && !prefs.remote_url.empty()) api.set_base(prefs.remote_url);
    status(QStringLiteral("本地服务已就绪"), true, {});
  } catch (const std::exception& e) {
    std::string msg = e.what();
    if (msg == "DB_LOCKED")
      status(QStringLiteral("启动失败"), false, QStringLiteral("数据库未解锁"));
    else
      status(QStringLiteral("启动失败"), false, QStringLiteral("本机服务未能启动：") + q(msg));
  }
}

void App::clear() {
  for (QWidget* child : container->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    child->hide();
    child->deleteLater();
  }
  _login_page = nullptr;
}

void App::show_login() {
  clear();
  auto* page = new LoginPage(container, [this](const json& user) { show_main(user); });
  container->layout()->addWidget(page);
  _login_page = page;
  if (last_boot_.reported) page->set_boot_status(last_boot_.text, last_boot_.ready, last_boot_.error);
}

void App::show_main(const json& user) {
  clear();
  QTimer::singleShot(0, this, [this] { _maximize_on_start(); });
  auto* page = new QWidget(container);
  auto* col = new QVBoxLayout(page);
  std::string name = user.value("display_name", std::string());
  if (name.empty()) name = user.value("username", std::string());
  auto* hello = new QLabel(QStringLiteral("%1，已登录岚禾系统").arg(q(name)), page);
  hello->setFont(_display(26));
  hello->setStyleSheet(QStringLiteral("color: %1;").arg(q(C.ink)));
  col->addWidget(hello, 0, Qt::AlignCenter);
  container->layout()->addWidget(page);
}

}  // namespace velso::client
