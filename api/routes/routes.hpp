// Declarations of the core route groups.
#pragma once
#include "api/core/services.hpp"

namespace velso::api::routes {

void declare_health(http::App& app, Services& s);
void declare_auth(http::App& app, Services& s);  // login and own user
void declare_houses(http::App& app, Services& s);
void declare_special(http::App& app, Services& s);  // the special registers
void declare_households(http::App& app, Services& s);
void declare_residents(http::App& app, Services& s);

void declare_stats(http::App& app, Services& s);   // GET /api/stats
void declare_checks(http::App& app, Services& s);  // ID-card and household-number checks

}  // namespace velso::api::routes
