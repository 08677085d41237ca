// Administration (module batch4): the organisation profile, the own
// password, the security status and the token signing key.
#pragma once
#include <string>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::admin {

// Settings of the installation for the signing key: the fixed prefix of a
// rotated key (9 characters) and the sample keys that may not be used.
extern const char* const kRotatedKeyPrefix;
const std::vector<std::string>& placeholder_keys();

// A new signing key: the prefix and URL-safe Base64 of 24 random bytes.
std::string make_rotated_key();

// Reads a setting: its value, or def when the row is missing or empty.
std::string read_setting(db::Connection& c, const std::string& key, const std::string& def = "");
// Inserts a setting or replaces its value.
void write_setting(db::Connection& c, const std::string& key, const std::string& value);

void declare_profile_routes(http::App& app, Services& s);   // GET/PUT /api/org, own password
void declare_security_routes(http::App& app, Services& s);  // status and signing key

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::admin
