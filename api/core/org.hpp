// The village's organisation profile: read by the login reply, the public
// profile route and its update.
#pragma once
#include "api/db/db.hpp"

namespace velso::api {

// village_name, village_code, village_intro, display_title, subtitle,
// office_lat, office_lng (numbers when both are stored, parse and lie in
// range, else both null) and office_label.
json read_org_profile(db::Connection& c);
// The starting values, as served when the settings cannot be read.
json default_org_profile();

}  // namespace velso::api
