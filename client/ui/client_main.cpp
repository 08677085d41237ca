// Client start-up.
#include "client/ui/client_main.hpp"

#include <QApplication>

#include "client/core/api.hpp"
#include "client/core/login_services.hpp"
#include "client/core/theme.hpp"
#include "client/ui/app.hpp"
#include "client/ui/style.hpp"
#include "client/ui/translations.hpp"
#include "client/views/builtin_views.hpp"
#include "extensions/builtin_modules.hpp"

namespace velso::client {

// Start-up runs straight down, and control stays in app.exec() until the event loop ends; its code
// is the return value, while a refusal by run_client_loaders() returns 0 with no base address set.
int client_main(int argc, char** argv, const std::function<void(App&)>& started) {
  apply_theme_to(C, get_theme_id());
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velso"));
  apply_client_look(app);
  install_qt_translations();
  install_builtin_views();
  // A third client window is refused before any window or local server.
  if (!ext::run_client_loaders()) return 0;
  api.set_base(local_server().local_api());
  LoginPrefs prefs = prefs_store().load_prefs();
  // Remote mode with an empty URL keeps the local address set above.
  if (prefs.mode == "remote" && !prefs.remote_url.empty()) api.set_base(prefs.remote_url);
  int code = 0;
  {
    // The inner scope destroys the root window before the local server shuts down.
    App root;
    root.show();
    if (started) started(root);
    code = app.exec();
  }
  local_server().shutdown();
  return code;
}

}  // namespace velso::client
