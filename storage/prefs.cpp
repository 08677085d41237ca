// Connection preferences (see prefs.hpp).
#include "storage/prefs.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/text.hpp"
#include "platform/data_protection.hpp"
#include "platform/env.hpp"
#include "storage/remember.hpp"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace velso::storage {

namespace {

// A protected MySQL password is stored as this mark and the Base64 text of
// the protected bytes; any other text is a clear value of an older file.
constexpr std::string_view kProtectedMark = "protected:";
constexpr const char* kLoginRemember = "login_pass.remember";
constexpr const char* kDeviceTokens = "login_devices.remember";
constexpr size_t kDeviceTokensKept = 20;

// EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 5 input bytes need 4 * 2 + 1 =
// 9, and the resize to n leaves the 8 characters of text.
std::string base64_encode(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock counts the padding as decoded zero bytes, so they are cut off here: "TQ=="
// decodes to n = 3 with pad = 2, leaving one byte. Bad length or bad characters give nullopt.
std::optional<std::string> base64_decode(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// An empty password stays empty and carries no mark. When protection fails this throws instead of
// falling back to clear text, which stops the save before the file is written.
std::string protect_password(const std::string& pw) {
  if (pw.empty()) return pw;
  auto blob = platform::protect_for_user(pw, "velso-mysql");
  if (!blob) throw std::runtime_error("无法保护数据库密码，连接设置未保存");
  return std::string(kProtectedMark) + base64_encode(*blob);
}

std::string unprotect_password(const std::string& stored) {
  if (!text::starts_with(stored, kProtectedMark)) return stored;
  auto blob = base64_decode(stored.substr(kProtectedMark.size()));
  // Text that has the mark but is not valid Base64 is taken as a clear value, the same as text
  // without the mark.
  if (!blob) return stored;
  auto plain = platform::unprotect_for_user(*blob);
  return plain ? *plain : std::string();  // protected for another user or PC: unknown
}

struct Unusable {};  // a value that cannot be normalised: the whole file reads as the defaults

// Text value: missing or null → nothing; a text → itself; anything else is unusable.
std::optional<std::string> text_of(const ojson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Unusable{};
  return it->get<std::string>();
}

// Accepts loosely typed values: a non-zero number, a non-empty text and a non-empty array or
// object count as true. The test on text is for emptiness alone, so "0" reads as true.
bool truth_of(const ojson& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

// Whatever the JSON type, the result lies in 1 to 65535, with 3306 for anything unusable.
// Fractions are cut, so 3307.9 gives 3307, and the bound d < 65536 lets 65535.5 become 65535.
int port_of(const ojson& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    long long p = v.get<long long>();
    return p >= 1 && p <= 65535 ? static_cast<int>(p) : 3306;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && d >= 1 && d < 65536 ? static_cast<int>(d) : 3306;
  }
  if (v.is_string()) return normalize_port(v.get<std::string>());
  return 3306;
}

std::string or_default(const std::string& v, const std::string& def) { return v.empty() ? def : v; }

// The keys appear in the file in the order they are set here, because ordered_json keeps insertion
// order. The password passes through protect_password, so this can throw.
ojson to_file_json(const ConnPrefs& p) {
  ojson o = ojson::object();
  o["mode"] = p.mode;
  o["db_backend"] = p.db_backend;
  o["mysql_host"] = p.mysql_host;
  o["mysql_port"] = p.mysql_port == 0 ? 3306 : p.mysql_port;
  o["mysql_user"] = p.mysql_user;
  o["mysql_password"] = protect_password(p.mysql_password);
  o["mysql_database"] = p.mysql_database;
  o["remote_url"] = p.remote_url;
  o["username"] = p.username;
  o["remember_password"] = p.remember_password;
  o["upload_dir"] = p.upload_dir;
  return o;
}

}  // namespace

// Falls from LOCALAPPDATA to APPDATA to the home directory, skipping blank values. The folder is
// created on each call; a failure to create it is ignored here and shows up when a file in it is
// opened.
std::string data_dir() {
  std::string base = text::strip(platform::env_or_empty("LOCALAPPDATA"));
  if (base.empty()) base = text::strip(platform::env_or_empty("APPDATA"));
  if (base.empty()) base = platform::home_dir();
  fs::path dir = files::to_path(base) / files::to_path("岚禾系统") / "data";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return files::to_utf8(dir);
}

std::string data_file(const std::string& name) { return files::to_utf8(files::to_path(data_dir()) / files::to_path(name)); }

// The mutex keeps lines from different threads whole. The file is opened and closed per line, and
// errors are swallowed so that a log that cannot be written does not stop the caller.
void append_start_log(const std::string& line) {
  static std::mutex log_mu;
  try {
    std::lock_guard lk(log_mu);
    std::ofstream out(files::to_path(data_file("local_api.log")), std::ios::app | std::ios::binary);
    out << text::rstrip(line) << '\n';
  } catch (...) {
  }
}

std::string default_mysql_host() { return text::strip(platform::env_or_empty("VELSO_DEFAULT_DB_HOST")); }
// Unlike the host, the password is not trimmed, since blanks may belong to it.
std::string default_mysql_password() { return platform::env_or_empty("VELSO_DEFAULT_DB_PASSWORD"); }

ConnPrefs ConnPrefs::defaults() {
  ConnPrefs p;
  p.mysql_host = default_mysql_host();
  p.mysql_password = default_mysql_password();
  return p;
}

// Anything but "remote", after trimming and lowering, means local, so an unknown or empty value
// falls back to local.
std::string normalize_mode(const std::string& v) {
  std::string m = text::to_lower_ascii(text::strip(v));
  return m == "remote" ? "remote" : "local";
}

std::string normalize_backend(const std::string& v) {
  std::string b = text::to_lower_ascii(text::strip(v));
  if (b == "feiniu" || b == "server" || b == "remote_db" || b == "mysql") return "mysql";
  return "sqlite";
}

// One leading plus sign is accepted, so " +3307 " gives 3307. The limit of six digits keeps
// std::stoi within int range; a longer text such as "0008080" gives 3306 even though its value
// would fit.
int normalize_port(const std::string& v) {
  std::string s = text::strip(v);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (!text::is_ascii_digits(s) || s.size() > 6) return 3306;
  int p = std::stoi(s);
  return p >= 1 && p <= 65535 ? p : 3306;
}

std::string prefs_path() { return data_file("conn_prefs.json"); }

ConnPrefs parse_prefs(const std::string& file_text) {
  const ConnPrefs def = ConnPrefs::defaults();
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
  // turns into the defaults.
  ojson o = ojson::parse(file_text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return def;
  try {
    // Fields are laid over a copy of the defaults, so a missing key keeps its default. A wrongly
    // typed text field throws Unusable, and then def is returned whole, not the half-filled p.
    ConnPrefs p = def;
    if (auto v = text_of(o, "mode")) p.mode = normalize_mode(*v);
    if (auto v = text_of(o, "db_backend")) p.db_backend = normalize_backend(*v);
    if (auto v = text_of(o, "mysql_host")) p.mysql_host = or_default(text::strip(*v), def.mysql_host);
    if (auto it = o.find("mysql_port"); it != o.end()) p.mysql_port = port_of(*it);
    if (auto v = text_of(o, "mysql_user")) p.mysql_user = or_default(text::strip(*v), "velso");
    if (auto it = o.find("mysql_password"); it != o.end() && !it->is_null())
      p.mysql_password = unprotect_password(it->is_string() ? it->get<std::string>() : it->dump());
    if (auto v = text_of(o, "mysql_database")) p.mysql_database = or_default(text::strip(*v), "velso");
    if (auto v = text_of(o, "remote_url")) p.remote_url = text::strip(*v);
    if (auto v = text_of(o, "username")) p.username = or_default(text::strip(*v), "admin");
    if (auto it = o.find("remember_password"); it != o.end()) p.remember_password = truth_of(*it);
    if (auto v = text_of(o, "upload_dir")) p.upload_dir = text::strip(*v);
    return p;
  } catch (const Unusable&) {
    return def;
  }
}

ConnPrefs load_prefs() {
  auto data = files::read_file(files::to_path(prefs_path()));
  if (!data) return ConnPrefs::defaults();
  return parse_prefs(*data);
}

// Tells a backend that was really written in the file from one that load_prefs would fill in by
// default: no file, broken JSON, or a missing, non-text or blank entry gives nullopt. The value
// itself comes from load_prefs, so it is already normalised.
std::optional<std::string> stored_db_backend() {
  auto data = files::read_file(files::to_path(prefs_path()));
  if (!data) return std::nullopt;
  ojson o = ojson::parse(*data, nullptr, false);
  if (!o.is_object()) return std::nullopt;
  auto it = o.find("db_backend");
  if (it == o.end() || !it->is_string() || text::strip(it->get<std::string>()).empty()) return std::nullopt;
  return load_prefs().db_backend;
}

// Starts from the stored preferences, so optional fields left unset in the update keep their saved
// values; mode and remote_url are overwritten on each save. Text is normalised as in parse_prefs,
// so a blank user name becomes "admin".
void save_prefs(const PrefsUpdate& u) {
  ConnPrefs p = load_prefs();
  p.mode = normalize_mode(u.mode);
  p.remote_url = text::strip(u.remote_url);
  if (u.username) p.username = or_default(text::strip(*u.username), "admin");
  if (u.remember_password) p.remember_password = *u.remember_password;
  if (u.db_backend) p.db_backend = normalize_backend(*u.db_backend);
  if (u.mysql_host) p.mysql_host = or_default(text::strip(*u.mysql_host), default_mysql_host());
  if (u.mysql_port) p.mysql_port = normalize_port(u.mysql_port->text);
  if (u.mysql_user) p.mysql_user = or_default(text::strip(*u.mysql_user), "velso");
  if (u.mysql_password) p.mysql_password = *u.mysql_password;
  if (u.mysql_database) p.mysql_database = or_default(text::strip(*u.mysql_database), "velso");
  if (u.upload_dir) p.upload_dir = text::strip(*u.upload_dir);
  // The whole text is built before the file is touched, so an exception from protect_password
  // leaves the old file as it was. The replace handler swaps invalid UTF-8 for a substitute
  // character, where the default handler would throw.
  std::string out = to_file_json(p).dump(2, ' ', false, ojson::error_handler_t::replace);
  files::write_atomic(files::to_path(prefs_path()), out, true);
}

std::string default_upload_dir() { return files::to_utf8(files::to_path(data_dir()) / "uploads"); }

std::string resolve_upload_dir(const std::optional<ConnPrefs>& prefs) {
  ConnPrefs p = prefs ? *prefs : load_prefs();
  std::string dir = text::strip(p.upload_dir);
  return dir.empty() ? default_upload_dir() : dir;
}

// The environment value, set by apply_db_environ_from_prefs, wins over the preferences file.
std::string current_upload_dir() {
  std::string dir = text::strip(platform::env_or_empty("VELSO_UPLOAD_DIR"));
  return dir.empty() ? resolve_upload_dir() : dir;
}

namespace {

// Compares whole path components, not text prefixes: /a/bc relative to /a/b is ../bc and so lies
// outside. Equal paths give "." and count as within; paths with different roots give an empty
// result and do not.
bool within(const fs::path& inner, const fs::path& outer) {
  auto rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

// Resolves links and dots so that two spellings of one folder compare equal, also when the tail of
// the path does not exist yet. On an error it tidies the text of the path alone.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

// Refuses a root, the home directory, and any folder that equals or contains the data directory or
// a kept path. The test runs in that direction on purpose: the default uploads folder lies inside
// the data directory and may still be swept, unless a kept path lies in it.
bool upload_folder_may_be_swept(const fs::path& folder_in, const std::vector<fs::path>& kept) {
  const fs::path folder = canonical_or_self(folder_in);
  if (folder.empty() || folder == folder.root_path() || folder.relative_path().empty()) return false;
  const std::string home = platform::home_dir();
  if (!home.empty() && folder == canonical_or_self(files::to_path(home))) return false;
  if (within(canonical_or_self(files::to_path(data_dir())), folder)) return false;
  for (const auto& k : kept)
    if (within(canonical_or_self(k), folder)) return false;
  return true;
}

std::string apply_db_environ_from_prefs() {
  ConnPrefs p = load_prefs();
  // Runs before the mode is looked at, so the upload directory is set for remote mode too. If it
  // cannot be created the variable stays unchanged and the start goes on.
  try {
    std::string up = resolve_upload_dir(p);
    fs::create_directories(files::to_path(up));
    platform::set_env("VELSO_UPLOAD_DIR", up);
  } catch (...) {
  }
  // Remote mode returns before any of the database variables are touched.
  if (p.mode == "remote") return "remote";
  if (p.db_backend == "mysql") {
    platform::set_env("VELSO_DB_MODE", "mysql");
    // Needed because is_standalone also accepts the flag: a leftover "1" from an earlier SQLite
    // setup would make it answer true in spite of the mysql mode.
    platform::unset_env("VELSO_STANDALONE");
    platform::set_env("VELSO_DB_HOST", or_default(text::strip(p.mysql_host), default_mysql_host()));
    platform::set_env("VELSO_DB_PORT", std::to_string(p.mysql_port ? p.mysql_port : 3306));
    platform::set_env("VELSO_DB_USER", or_default(text::strip(p.mysql_user), "velso"));
    platform::set_env("VELSO_DB_PASSWORD", p.mysql_password);
    platform::set_env("VELSO_DB_NAME", or_default(text::strip(p.mysql_database), "velso"));
    return "mysql";
  }
  platform::set_env("VELSO_DB_MODE", "sqlite");
  platform::set_env("VELSO_STANDALONE", "1");
  platform::set_env("VELSO_SQLITE_PATH", data_file("velso.db"));
  return "sqlite";
}

std::optional<std::string> try_load_remembered_login_password() {
  return load_remembered(data_file(kLoginRemember));
}

void save_remembered_login_password(const std::string& password) {
  save_remembered(data_file(kLoginRemember), password, "velso-login");
}

void clear_remembered_login_password() { clear_remembered(data_file(kLoginRemember)); }

namespace {

// The stored tokens as [{"u": name, "t": token}, ...], newest last.
nlohmann::json load_device_tokens() {
  // A missing or unreadable blob and one that is not a JSON array both read as an empty list, so
  // callers can loop without checks.
  auto blob = load_remembered(data_file(kDeviceTokens));
  if (!blob) return nlohmann::json::array();
  nlohmann::json list = nlohmann::json::parse(*blob, nullptr, false);
  return list.is_array() ? list : nlohmann::json::array();
}

// Both saving and loading go through this key, so " Admin " and "admin" share one token.
std::string device_key(const std::string& username) { return text::to_lower_ascii(text::strip(username)); }

}  // namespace

std::string load_device_token(const std::string& username) {
  const std::string key = device_key(username);
  for (const auto& e : load_device_tokens())
    if (e.is_object() && e.value("u", nlohmann::json()) == key && e.value("t", nlohmann::json()).is_string())
      return e["t"].get<std::string>();
  return "";
}

// The old entry for the name is left out and the new one appended, so a name saved again moves to
// the newest end. Past 20 entries the front ones go: with 20 other names stored, a new one makes
// 21 and the oldest is dropped. Errors are swallowed, so a failed save does not reach the caller.
void save_device_token(const std::string& username, const std::string& token) {
  try {
    const std::string key = device_key(username);
    if (key.empty() || token.empty()) return;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& e : load_device_tokens())
      if (e.is_object() && e.value("u", nlohmann::json()) != key) kept.push_back(e);
    kept.push_back({{"u", key}, {"t", token}});
    while (kept.size() > kDeviceTokensKept) kept.erase(kept.begin());
    save_remembered(data_file(kDeviceTokens), kept.dump(), "velso-login-device");
  } catch (...) {
  }
}

// Replaces the remembered password after a change, provided the user has remembering switched on.
// A blank password is ignored, so it cannot overwrite the stored one, and a storage error does not
// reach the caller.
void update_remembered_login_if_enabled(const std::string& new_password) {
  try {
    std::string pw = text::strip(new_password);
    if (pw.empty() || !load_prefs().remember_password) return;
    save_remembered_login_password(pw);
  } catch (...) {
  }
}

}  // namespace velso::storage
