// Qt's own Chinese translations (file dialogs, standard buttons, context
// menus of the entries), loaded once at start.
#pragma once

namespace velso::client {

// Loads qtbase_zh_CN from Qt's translations folder, else from a
// "translations" folder beside the program, and makes Chinese the default
// locale. False when no translation file was found.
bool install_qt_translations();

}  // namespace velso::client
