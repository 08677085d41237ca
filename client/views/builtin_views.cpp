// Installs the client's own pages (see builtin_views.hpp).
#include "client/views/builtin_views.hpp"

#include "client/dashboard/dashboard_page.hpp"
#include "client/pages/documents/docs_page.hpp"
#include "client/pages/yibao/yibao_page.hpp"
#include "client/workbench/workbench_page.hpp"

namespace velso::client {

// Passes the one operations object to the installers of the workbench, the dashboard, the
// documents page and the insurance check, in that order.
void install_builtin_views(MainPageOps& ops) {
  install_workbench(ops);
  install_dashboard(ops);
  install_docs_page(ops);
  yibao_check::install_yibao_check(ops);
}

}  // namespace velso::client
