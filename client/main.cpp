// The desktop client's entry.
#include <QApplication>

#include "client/core/api.hpp"
#include "client/core/login_services.hpp"
#include "client/core/theme.hpp"
#include "client/ui/app.hpp"
#include "client/ui/style.hpp"

int main(int argc, char** argv) {
  using namespace velso::client;
  apply_theme_to(C, get_theme_id());
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velso"));
  apply_client_look(app);
  api.set_base(local_server().local_api());
  LoginPrefs prefs = prefs_store().load_prefs();
  if (prefs.mode == "remote" && !prefs.remote_url.empty()) api.set_base(prefs.remote_url);
  App root;
  root.show();
  return app.exec();
}
