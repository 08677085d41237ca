// The client's own pages that install themselves through the main page's
// operations: the workbench with the notices page, the dashboard, the
// documents page, the medical-insurance check.
#pragma once
#include "client/ui/main_page.hpp"

namespace velso::client {

void install_builtin_views(MainPageOps& ops = MainPage::ops());

}  // namespace velso::client
