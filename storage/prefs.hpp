// Connection preferences of this PC (conn_prefs.json), the data folder that
// holds every per-PC file, their export into the VELSO_* environment, and the
// remembered login password.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velso::storage {

// The data folder: LOCALAPPDATA, else APPDATA, else the home folder, then
// "岚禾系统/data". Created (with its parents) on every call.
std::string data_dir();
// A file of the data folder.
std::string data_file(const std::string& name);
// Appends one line (trailing white space removed) to the start log
// local_api.log of the data folder; a failure to write is ignored.
void append_start_log(const std::string& line);

// Installation settings without a built-in value: the default MySQL host and
// password (VELSO_DEFAULT_DB_HOST, VELSO_DEFAULT_DB_PASSWORD; "" when unset).
std::string default_mysql_host();
std::string default_mysql_password();

struct ConnPrefs {
  std::string mode = "local";       // "local" or "remote"
  std::string db_backend = "sqlite";  // "sqlite" or "mysql"
  std::string mysql_host;           // the default host setting when not stored
  int mysql_port = 3306;
  std::string mysql_user = "velso";
  std::string mysql_password;       // the default password setting when not stored
  std::string mysql_database = "velso";
  std::string remote_url;
  std::string username = "admin";
  bool remember_password = false;
  std::string upload_dir;           // "" = the data folder's uploads

  static ConnPrefs defaults();  // with the installation's default host and password
  bool operator==(const ConnPrefs&) const = default;
};

std::string normalize_mode(const std::string& v);
std::string normalize_backend(const std::string& v);
// A port given as text: its integer value; 3306 when blank, 0, out of range or not a number.
int normalize_port(const std::string& v);

std::string prefs_path();
// The normalised preferences; the defaults when the file is missing, is not
// a JSON object, or a value cannot be normalised.
ConnPrefs load_prefs();
// The same rules applied to a file's text.
ConnPrefs parse_prefs(const std::string& text);
// The back end the file names (normalised), or nothing when it names none.
std::optional<std::string> stored_db_backend();

// A port argument: a number or the text of an entry box.
struct PortArg {
  std::string text;
  PortArg(int p) : text(std::to_string(p)) {}
  PortArg(std::string t) : text(std::move(t)) {}
  PortArg(const char* t) : text(t) {}
};

// Arguments of save_prefs: mode and remote_url always replace the stored
// values; every other key only when given.
struct PrefsUpdate {
  std::string mode;
  std::string remote_url;
  std::optional<std::string> username;
  std::optional<bool> remember_password;
  std::optional<std::string> db_backend;
  std::optional<std::string> mysql_host;
  std::optional<PortArg> mysql_port;
  std::optional<std::string> mysql_user;
  std::optional<std::string> mysql_password;
  std::optional<std::string> mysql_database;
  std::optional<std::string> upload_dir;
};
// Read-modify-write of conn_prefs.json (all eleven keys, written atomically;
// the MySQL password protected for the current user). Throws
// std::runtime_error when the file cannot be written.
void save_prefs(const PrefsUpdate& u);

// The data folder's uploads (not created).
std::string default_upload_dir();
// The preferences' upload_dir when not blank, else default_upload_dir().
std::string resolve_upload_dir(const std::optional<ConnPrefs>& prefs = std::nullopt);
// The upload folder in use: VELSO_UPLOAD_DIR when set and not blank, else resolve_upload_dir().
std::string current_upload_dir();
// Whether the files below an upload folder are the attachments' alone, so
// that they may be swept (deleted or moved) as a whole: false for the root,
// the home folder, and a folder that holds the data folder or one of kept.
bool upload_folder_may_be_swept(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& kept = {});

// Exports the preferences into the environment (VELSO_UPLOAD_DIR, and in
// local mode the database variables); returns "remote", "mysql" or "sqlite".
std::string apply_db_environ_from_prefs();

// Remembered login password (login_pass.remember).
std::optional<std::string> try_load_remembered_login_password();
void save_remembered_login_password(const std::string& password);
void clear_remembered_login_password();
// Device tokens the servers handed out at login, per user name (case
// folded): one file of the data folder (login_devices.remember) protected
// as remembered passwords are; the newest 20 names are kept.
std::string load_device_token(const std::string& username);                     // "" when none
void save_device_token(const std::string& username, const std::string& token);  // failures ignored
// After a password change: remembers the trimmed new password when the
// remember flag is on and it is not blank.
void update_remembered_login_if_enabled(const std::string& new_password);

}  // namespace velso::storage
