// The initial administrator password of the installation: no built-in
// value. VELSO_INITIAL_ADMIN_PASSWORD when set, else a random value made on
// first start and kept in a file of the data folder that only this user can read.
#pragma once
#include <string>

namespace velso::api {

// The file that keeps the generated password.
std::string initial_admin_password_file();
// The password, or "" when the installation has none yet.
std::string read_initial_admin_password();
// The password, generating and storing one when there is none.
std::string ensure_initial_admin_password();

}  // namespace velso::api
