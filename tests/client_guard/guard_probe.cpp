// The client's entry as the window-guard tests start it: message boxes are
// printed instead of shown, the local server is a stand-in that prints its
// start, and once the root window is up the probe prints the slot it holds
// and, a little later, whether the close question was installed. It runs
// until it is killed.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QTimer>
#include <QVariant>

#include "client/core/login_services.hpp"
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

int main(int argc, char** argv) {
  vc::set_ui(std::make_unique<PrintingUi>());
  vc::set_local_server(std::make_unique<StandInServer>());
  int code = vc::client_main(argc, argv, [](vc::App& root) {
    say("window slot=" + std::to_string(velso::ext::guard::held_slot()));
    QTimer::singleShot(900, &root, [&root] {
      say(std::string("prompt=") + (root.property(velso::ext::guard::CLOSE_MARKER).toBool() ? "1" : "0"));
    });
  });
  say("exit " + std::to_string(code));
  return code;
}
