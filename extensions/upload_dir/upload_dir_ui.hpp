// The attachment-folder choice on the login page (module
// upload_dir_prefs_ui): a row above the login button with the folder, 浏览
// and 默认. A new folder is saved when chosen, the stored files are moved
// into it (after the clerk agreed to their count) and this PC's server uses
// it at once, so that no attachment is left behind by the change.
#pragma once
#include <string>

#include "extensions/loaders.hpp"

class QWidget;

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

// Makes chosen the attachment folder: asks over `over` before moving the
// stored files, moves them (none over an existing file; all put back when
// one cannot be moved), saves the folder and points this process's server
// at it. False when nothing changed (refused, or a failure the clerk was told of).
bool change_folder(Loaders& loaders, QWidget* over, const std::string& chosen);

// Places the row on the page once; true when it is there.
bool place_row(Loaders& loaders, client::LoginPage& page);

// Wraps the login page's operations once; true when it did now.
bool install(Loaders& loaders);

Module upload_dir_prefs_ui_module(Loaders& loaders);

}  // namespace velso::ext::upload_dir
