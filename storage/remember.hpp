// Passwords remembered on this PC for the current user: one file per
// password in the data folder, holding only the protected bytes.
#pragma once
#include <optional>
#include <string>

namespace velso::storage {

// The remembered password, or nothing when the file is missing, cannot be
// unprotected or is not UTF-8.
std::optional<std::string> load_remembered(const std::string& path);
// Protects and writes the password; failures are ignored.
void save_remembered(const std::string& path, const std::string& password, const std::string& description);
// Deletes the file when present; failures are ignored.
void clear_remembered(const std::string& path);

// True when the text is valid UTF-8.
bool is_valid_utf8(const std::string& s);

}  // namespace velso::storage
