// Recycle bin and reports (module batch7): the soft-deleted residents and
// households, their restore and purge, the special-group report and the
// population structure report.
#pragma once
#include "api/core/services.hpp"

namespace velso::api::recycle {

void register_routes(http::App& app, Services& s);

// GET /api/reports/special and /api/reports/population (reports.cpp).
void declare_reports(http::App& app, Services& s);

}  // namespace velso::api::recycle
