// Spreadsheet export of the registry lists, the import templates and the
// plain import of houses, households and residents (core routes).
#pragma once
#include "api/core/services.hpp"

namespace velso::api::sheets {

// GET /api/export/{kind}
void declare_export(http::App& app, Services& s);
// GET /api/import/template/{kind}, POST /api/import/{kind}
void declare_import(http::App& app, Services& s);

inline void declare_routes(http::App& app, Services& s) {
  declare_export(app, s);
  declare_import(app, s);
}

}  // namespace velso::api::sheets
