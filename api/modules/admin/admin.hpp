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

// The signing key after a restore, written on the restore's connection
// (the caller installs it once committed): VELSO_JWT_SECRET when it is
// set, the stored key then removed so that it stays so after a restart;
// otherwise a new random key stored as jwt_secret. Never one a restored
// file or an earlier token could know.
std::string fresh_signing_key(db::Connection& c, const Services& s);
// Makes every token issued before refused on every server of the database
// once the caller's unit of work commits, whatever the key: raises the
// database's generation and returns it (the stamp kTokensValidAfterSetting
// is still written for older backups).
long long refuse_earlier_tokens(db::Connection& c);

// Reads a setting: its value, or def when the row is missing or empty.
std::string read_setting(db::Connection& c, const std::string& key, const std::string& def = "");
// Inserts a setting or replaces its value.
void write_setting(db::Connection& c, const std::string& key, const std::string& value);

void declare_profile_routes(http::App& app, Services& s);   // GET/PUT /api/org, own password
void declare_security_routes(http::App& app, Services& s);  // status and signing key

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::admin
