// The client's entry as the window-guard tests start it: message boxes are
// printed instead of shown, the local server is a stand-in that prints its
// start, and once the root window is up the probe prints the slot it holds
// and, a little later, whether the close question was installed. With
// VELSO_PROBE_LOGIN set to "user:password" the real local server starts
// instead, and the probe prints the boot's outcome and logs in. It runs
// until it is killed.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QTimer>
#include <QVariant>

#include "client/core/api.hpp"
#include "client/core/login_services.hpp"
#include "client/ui/login_page.hpp"
#include "client/ui/app.hpp"
#include "client/ui/client_main.hpp"
#include "client/ui/ui_services.hpp"
#include "extensions/window_guard/window_guard.hpp"

namespace {

namespace vc = velso::client;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintingUi : public vc::UiServices {
 public:
  void show_warning(QWidget*, const QString& title, const QString& text) override {
    say("warning " + title.toStdString() + "|" + QString(text).replace('\n', '|').toStdString());
  }
  void show_error(QWidget*, const QString& title, const QString& text) override {
    say("error " + title.toStdString() + "|" + QString(text).replace('\n', '|').toStdString());
  }
  void show_info(QWidget*, const QString& title, const QString& text) override {
    say("info " + title.toStdString() + "|" + QString(text).replace('\n', '|').toStdString());
  }
};

class StandInServer : public vc::LocalServer {
 public:
  std::string start_local_api() override {
    say("local-server");
    return "http://127.0.0.1:1";
  }
  std::string local_api() override { return "http://127.0.0.1:1"; }
  std::vector<std::string> lan_api_urls() override { return {}; }
  std::string primary_lan_api() override { return ""; }
  std::string firewall_note() override { return ""; }
};

}  // namespace

// Waits for the login page's boot, then logs in with user:password.
void log_in_when_ready(vc::App& root, const QString& login) {
  auto* poll = new QTimer(&root);
  QObject::connect(poll, &QTimer::timeout, &root, [&root, poll, login] {
    vc::LoginPage* page = root._login_page;
    if (!page) {
      poll->stop();
      say("logged-in");
      return;
    }
    const vc::App::BootStatus& boot = root.last_boot_status();
    if (!boot.reported || (!boot.ready && boot.error.isEmpty())) return;
    if (!boot.ready) {
      poll->stop();
      say("boot-failed " + boot.error.toStdString());
      return;
    }
    if (page->property("_probe_sent").toBool()) return;
    page->setProperty("_probe_sent", true);
    say("boot-ready " + velso::client::api.base());
    page->user->setText(login.section(':', 0, 0));
    page->pwd->setText(login.section(':', 1));
    page->do_login();
  });
  poll->start(50);
}

int main(int argc, char** argv) {
  vc::set_ui(std::make_unique<PrintingUi>());
  const QString login = qEnvironmentVariable("VELSO_PROBE_LOGIN");
  if (login.isEmpty()) vc::set_local_server(std::make_unique<StandInServer>());
  int code = vc::client_main(argc, argv, [login](vc::App& root) {
    say("window slot=" + std::to_string(velso::ext::guard::held_slot()));
    QTimer::singleShot(900, &root, [&root] {
      say(std::string("prompt=") + (root.property(velso::ext::guard::CLOSE_MARKER).toBool() ? "1" : "0"));
    });
    if (!login.isEmpty()) log_in_when_ready(root, login);
  });
  say("exit " + std::to_string(code));
  return code;
}
