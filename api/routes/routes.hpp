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

// The release feed (no login, no database).
void declare_releases(http::App& app, Services& s);
void declare_release_routes(http::App& app);
// The feed's reading of a manifest's force: JSON true, a non-zero number or
// the texts "true", "1", "yes" (any case).
bool release_flag(const json& v);
// The media type of a release file by its name.
std::string release_media_type(const std::string& file_name);

}  // namespace velso::api::routes
