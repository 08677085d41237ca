// Notices, the computed to-do list and the workbench summary (module batch6).
#pragma once
#include "api/core/services.hpp"

namespace velso::api::workbench {

// The to-dos (TodoItem) in list order: households without a head, overdue
// visit follow-ups, pending disputes, disputes in progress; at most 50 of each query.
json compute_todos(db::Connection& c);
// {"total", "summary": type -> count, "items": the first `limit` to-dos}.
json todo_block(const json& todos, size_t limit);

void declare_notice_routes(http::App& app, Services& s);
void declare_todo_routes(http::App& app, Services& s);  // GET /api/todos and /api/workbench

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::workbench
