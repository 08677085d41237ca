// Protection of small secrets (remembered passwords) for the current user.
// Windows: CryptProtectData / CryptUnprotectData. Elsewhere: AES-256-GCM
// under a random per-user key in a file only this user can read. Never
// falls back to clear text.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velso::platform {

// The protected bytes, or nothing when protection is not possible.
std::optional<std::string> protect_for_user(std::string_view plain, std::string_view description);
// The plain bytes, or nothing for damaged, foreign or unreadable input.
std::optional<std::string> unprotect_for_user(std::string_view blob);

#ifndef _WIN32
// Where the per-user key is kept: $XDG_CONFIG_HOME (else ~/.config), folder
// "岚禾系统", file "user.key".
std::string user_key_path();
#endif

}  // namespace velso::platform
