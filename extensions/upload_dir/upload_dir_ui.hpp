// The attachment-folder choice on the login page (module
// upload_dir_prefs_ui): a row above the login button with the folder, 浏览
// and 默认. The folder serves every user of this PC's server, so a choice
// only fills the entry; it is saved after a successful administrator login.
#pragma once
#include <string>

#include "extensions/loaders.hpp"

namespace velso::client {
class LoginPage;
}

namespace velso::ext::upload_dir {

inline constexpr const char* MARKER = "_velso_upload_dir_ui_v1";
inline constexpr const char* PROOF_FILE = "_velso_upload_dir_ui.txt";

// The entry's first text: the stored folder, else the resolved upload folder,
// else uploads in the data folder worked out without the preferences.
std::string first_folder_text();
// What a login saves for the entry's text: trimmed, and "" when it names
// the default folder.
std::string folder_to_save(const std::string& entry_text);
// Writes upload_dir (trimmed) into the preferences, keeping the stored mode,
// address, user name and remember flag; throws when they cannot be written.
void save_folder(const std::string& folder);

// Places the row on the page once; true when it is there.
bool place_row(Loaders& loaders, client::LoginPage& page);

// Wraps the login page's operations once; true when it did now.
bool install(Loaders& loaders);

Module upload_dir_prefs_ui_module(Loaders& loaders);

}  // namespace velso::ext::upload_dir
