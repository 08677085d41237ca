/*
 * Sets up the workbench routes, notices first and then to-dos.
 */
#include "api/modules/workbench/workbench.hpp"

namespace velso::api::workbench {

void register_routes(http::App& app, Services& s) {
  declare_notice_routes(app, s);
  declare_todo_routes(app, s);
}

}  // namespace velso::api::workbench
