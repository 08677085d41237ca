// Database sealing state machine (see db_crypto.hpp).
#include "storage/db_crypto.hpp"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/text.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "storage/prefs.hpp"
#include "storage/remember.hpp"
#include "storage/sealed.hpp"

namespace fs = std::filesystem;

namespace velso::storage {

namespace {

constexpr const char* kDbRemember = "db_crypto.remember";
constexpr const char* kBackupRemember = "backup_pass.remember";
const std::string kMinLen = "库密码至少 6 位";
const std::string kNotSealed = "不是有效的加密库文件";
const std::string kWrongPassword = "库密码错误或文件已损坏";
const std::string kGuest = "数据库正由本机另一个程序窗口使用，请在该窗口中操作";

// Process state: the held password and the ownership lock of the working copy.
struct State {
  std::recursive_mutex mu;
  std::string password;
  std::string lock_path;
  std::unique_ptr<platform::FileLock> lock;
};
State& st() {
  static State* s = new State;  // lives until the process ends (the exit seal runs late)
  return *s;
}

fs::path P(const std::string& s) { return files::to_path(s); }
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(P(p), ec);
}

// Zeroes the referenced string when the scope ends, also when it ends by an exception. Declare it
// after the string it guards, so that it is destroyed first. It covers just the buffer the string
// holds at that moment, not copies made from it.
struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

// Strips the text first and counts afterwards, so " 12345 " has length 5 and throws with the
// caller's message. The stripped form is what gets used as the password; functions that take an
// old or current password strip it too, or a trailing blank would make it fail.
std::string checked_password(const std::string& pw, const std::string& too_short) {
  std::string t = text::strip(pw);
  if (text::utf8_length(t) < 6) throw SealError(SealError::bad_password, too_short);
  return t;
}

std::string meta_path() { return data_file("db_crypto.json"); }

// A missing file, malformed JSON (parsed without exceptions), a non-object or a non-boolean
// "enabled" all read as off.
bool meta_enabled() {
  auto data = files::read_file(P(meta_path()));
  if (!data) return false;
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("enabled");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

void write_meta(bool enabled) {
  nlohmann::ordered_json j = {{"enabled", enabled}};
  files::write_atomic(P(meta_path()), j.dump(2), true);
}

std::string remember_path() { return data_file(kDbRemember); }

// The sealed copy opened in memory (its failures with the database texts).
std::string open_sealed_copy(const std::string& password) {
  auto data = files::read_file(P(sealed_db_path()));
  if (!data) throw SealError(SealError::other, "无法读取加密库文件");
  return decrypt_bytes(*data, password);
}

// A file that is missing or cannot be queried counts as older than any real one, so callers can
// compare without testing for existence.
fs::file_time_type mtime_or_min(const std::string& p) {
  std::error_code ec;
  auto t = fs::last_write_time(P(p), ec);
  return ec ? fs::file_time_type::min() : t;
}

// The working copy (with its write-ahead log) changed after the sealed copy
// was written: a run ended without sealing, and its changes must be kept.
bool working_newer_than_sealed(const std::string& work, const std::string& sealed) {
  // Commits can sit in the log while the main file keeps its old time, so the later of the two
  // counts. With the file at 10:00, its -wal at 10:05 and the sealed copy at 10:02, the working
  // copy is newer. Equal times count as not newer.
  auto w = std::max(mtime_or_min(work), mtime_or_min(work + "-wal"));
  return w > mtime_or_min(sealed);
}

void remove_quietly(const std::string& p) {
  std::error_code ec;
  fs::remove(P(p), ec);
}

// Replaces the working copy with plain content; a stale -wal or -shm of the
// old copy would otherwise be replayed onto the new one.
void write_working_copy(const std::string& work, const std::string& plain) {
  remove_quietly(work + "-wal");
  remove_quietly(work + "-shm");
  files::write_atomic(P(work), plain, true);
}

// Compares the 15 text characters of SQLite's header. An empty, short or missing file gives false,
// and callers then treat the content as plain bytes.
bool has_sqlite_header(const std::string& path) {
  std::ifstream in(P(path), std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return in.gcount() >= 15 && std::string_view(head, 15) == "SQLite format 3";
}

// SQLite can hand out a handle even when opening fails, and that one must be closed too. Closing
// in the destructor also keeps it alive while sqlite3_errmsg builds the exception text.
struct Db {
  sqlite3* p = nullptr;
  ~Db() {
    if (p) sqlite3_close_v2(p);
  }
};

// Opens the working copy once and runs a trivial query.
void check_working_copy(const std::string& work) {
  if (!has_sqlite_header(work)) return;
  Db db;
  // Without SQLITE_OPEN_CREATE a vanished file is an error here instead of becoming a new empty
  // database.
  if (sqlite3_open_v2(work.c_str(), &db.p, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw SealError(SealError::other, std::string("数据库文件无法打开：") + sqlite3_errmsg(db.p));
  sqlite3_busy_timeout(db.p, 30000);
  char* err = nullptr;
  // Opening alone reads little of the file; querying the schema table makes SQLite read and check
  // it.
  if (sqlite3_exec(db.p, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "未知错误";
    sqlite3_free(err);
    throw SealError(SealError::other, "数据库文件无法读取：" + msg);
  }
}

// A consistent image of the working copy, committed write-ahead-log content
// included. With merge_log the log is first merged into the file and must
// not be in use by any other connection.
std::string snapshot_working_copy(const std::string& work, bool merge_log) {
  // Content that is no SQLite database is sealed byte for byte as it stands.
  if (!has_sqlite_header(work)) {
    auto raw = files::read_file(P(work));
    if (!raw) throw SealError(SealError::other, "无法读取数据库文件");
    return *raw;
  }
  Db db;
  if (sqlite3_open_v2(work.c_str(), &db.p, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw SealError(SealError::other, std::string("数据库文件无法打开：") + sqlite3_errmsg(db.p));
  sqlite3_busy_timeout(db.p, 5000);
  if (merge_log) {
    int log = 0, done = 0;
    // TRUNCATE needs every other reader and writer gone. If one remains after the 5 second busy
    // timeout, this throws, and seal_database then leaves the working copy in place.
    int rc = sqlite3_wal_checkpoint_v2(db.p, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
    if (rc != SQLITE_OK) throw SealError(SealError::other, "数据库仍在使用，未能合并日志");
  }
  sqlite3_int64 size = 0;
  // The image is read through the connection, so it includes commits still in the log. SQLite
  // allocated the buffer, hence sqlite3_free.
  unsigned char* img = sqlite3_serialize(db.p, "main", &size, 0);
  if (!img) throw SealError(SealError::other, "无法读取数据库文件");
  std::string out(reinterpret_cast<char*>(img), static_cast<size_t>(size));
  sqlite3_free(img);
  return out;
}

// Writes the sealed copy of the working copy under the password.
void write_sealed_copy(const std::string& password, bool merge_log, bool verify) {
  std::string work = working_db_path();
  std::string plain = snapshot_working_copy(work, merge_log);
  Wipe w{plain};
  std::string sealed = encrypt_bytes(plain, password);
  files::write_atomic(P(sealed_db_path()), sealed, true);
  if (verify) {
    // The working copy is deleted after this: make sure the file on disk is what was sealed.
    auto back = files::read_file(P(sealed_db_path()));
    // Throwing here keeps seal_database from reaching its deletions.
    if (!back || *back != sealed) throw SealError(SealError::other, "加密库文件校验失败");
  }
}

// Takes the lock when it is free, so asking can change ownership; the caller must hold st().mu.
// The path is compared because working_db_path reads the environment on each call: after a change,
// the lock for the new path replaces the old one, and if the new one is taken, the old lock stays
// held.
bool owns_locked() {
  State& s = st();
  std::string want = working_db_path() + ".lock";
  if (s.lock && s.lock_path == want) return true;
  auto l = platform::FileLock::try_lock(want);
  if (!l) return false;
  s.lock = std::move(l);
  s.lock_path = want;
  return true;
}

// keep leaves the remembered file untouched, for calls that do not carry a user's choice about it.
enum class Remember { yes, no, keep };

void apply_remember(Remember r, const std::string& pw) {
  if (r == Remember::yes) save_remembered_password(pw);
  if (r == Remember::no) clear_remembered_password();
}

// The caller holds st().mu. Decrypting the sealed copy is what proves the password, so the held
// password, the switch and the remembered file change only after that and the check of the working
// copy have passed; a throw leaves them as they were. With just a plain working copy there is
// nothing to test against, and the given password becomes the one for the next seal.
void unlock_locked(const std::string& password, Remember remember) {
  std::string pw = checked_password(password, kMinLen);
  Wipe wp{pw};
  std::string work = working_db_path(), sealed = sealed_db_path();
  // A process that is not the owner still decrypts to check the password, but leaves the working
  // copy and the switch alone.
  bool owner = owns_locked();
  if (exists(sealed)) {
    std::string plain = open_sealed_copy(pw);
    Wipe w{plain};
    // Only the owning process writes the working copy, and never over one
    // that holds newer changes than the sealed copy.
    if (owner && !(exists(work) && working_newer_than_sealed(work, sealed))) write_working_copy(work, plain);
  } else if (!exists(work)) {
    throw SealError(SealError::other, "未找到数据库文件");
  }
  check_working_copy(work);
  st().password = pw;
  if (owner) write_meta(true);
  apply_remember(remember, pw);
}

}  // namespace

std::string working_db_path() {
  std::string p = text::strip(platform::env_or_empty("VELSO_SQLITE_PATH"));
  return p.empty() ? data_file("velso.db") : p;
}

std::string sealed_db_path() { return working_db_path() + ".enc"; }

bool is_encryption_enabled() { return meta_enabled() || exists(sealed_db_path()); }

DbCryptoStatus status() {
  std::lock_guard lk(st().mu);
  DbCryptoStatus s;
  s.plain_path = working_db_path();
  s.enc_path = sealed_db_path();
  s.has_enc_file = exists(s.enc_path);
  s.has_plain_file = exists(s.plain_path);
  s.enabled = meta_enabled() || s.has_enc_file;
  s.unlocked = !st().password.empty();
  s.remembered = exists(remember_path());
  return s;
}

bool needs_unlock() {
  std::lock_guard lk(st().mu);
  // Enabled with a plain working copy but no sealed one needs no unlock: there is nothing to
  // decrypt.
  return is_encryption_enabled() && st().password.empty() && exists(sealed_db_path());
}

bool claim_working_copy() {
  std::lock_guard lk(st().mu);
  return owns_locked();
}

void unlock_database(const std::string& password, bool remember) {
  std::lock_guard lk(st().mu);
  unlock_locked(password, remember ? Remember::yes : Remember::no);
}

bool try_unlock_with_remembered() {
  try {
    auto pw = try_load_remembered_password();
    if (!pw) return false;
    Wipe w{*pw};
    std::lock_guard lk(st().mu);
    unlock_locked(*pw, Remember::keep);
    return true;
  } catch (...) {
    return false;
  }
}

void enable_encryption(const std::string& password, bool remember) {
  std::lock_guard lk(st().mu);
  std::string pw = checked_password(password, kMinLen);
  if (!exists(working_db_path())) throw SealError(SealError::other, "当前没有可加密的数据库文件");
  if (!owns_locked()) throw SealError(SealError::other, kGuest);
  st().password = pw;
  write_meta(true);
  // The log is not merged, so other connections may stay open, and the working copy remains in
  // use, so no read-back is made.
  write_sealed_copy(pw, false, false);
  apply_remember(remember ? Remember::yes : Remember::no, pw);
}

// The old password is proved in one of three ways. With none held, a full unlock tests it; when it
// equals the held one, no decryption is needed; when it differs, it must open the sealed copy, and
// without such a copy it is refused. Only then is the held password replaced and the working copy
// sealed anew.
void change_encryption_password(const std::string& old_password, const std::string& new_password, bool remember) {
  std::lock_guard lk(st().mu);
  std::string old_pw = text::strip(old_password);
  std::string new_pw = checked_password(new_password, "新库密码至少 6 位");
  if (!owns_locked()) throw SealError(SealError::other, kGuest);
  std::string& held = st().password;
  if (held.empty()) {
    unlock_locked(old_pw, Remember::keep);
  } else if (held != old_pw) {
    if (!exists(sealed_db_path())) throw SealError(SealError::other, "原库密码不正确");
    std::string plain = open_sealed_copy(old_pw);
    OPENSSL_cleanse(plain.data(), plain.size());
  }
  held = new_pw;
  if (exists(working_db_path())) write_sealed_copy(new_pw, false, false);
  apply_remember(remember ? Remember::yes : Remember::no, new_pw);
}

void disable_encryption(const std::string& password) {
  std::lock_guard lk(st().mu);
  std::string pw = text::strip(password);
  if (!owns_locked()) throw SealError(SealError::other, kGuest);
  std::string work = working_db_path(), sealed = sealed_db_path();
  std::string& held = st().password;
  if (exists(sealed)) {
    // Decrypting proves the password and also supplies the content if the working copy is missing.
    // An existing working copy is kept as it is.
    std::string plain = open_sealed_copy(pw);
    Wipe w{plain};
    if (!exists(work)) write_working_copy(work, plain);
  } else if (!held.empty() && held != pw) {
    throw SealError(SealError::other, "库密码不正确");
  }
  // The plain copy must be in place before this, since the sealed one may have been the sole copy.
  remove_quietly(sealed);
  // clear() only resets the length, so the bytes are overwritten first.
  OPENSSL_cleanse(held.data(), held.size());
  held.clear();
  write_meta(false);
  clear_remembered_password();
}

void seal_database(bool force) {
  try {
    std::lock_guard lk(st().mu);
    const std::string& pw = st().password;
    if (pw.empty()) return;
    if (!force && !is_encryption_enabled()) return;
    std::string work = working_db_path();
    if (!exists(work) || !owns_locked()) return;
    write_sealed_copy(pw, true, true);
    // Deleted only after the sealed copy was read back and matched. Should a deletion fail
    // quietly, the leftover is older than the sealed copy, so the next unlock by the owner
    // overwrites it rather than keeping it as newer.
    remove_quietly(work);
    remove_quietly(work + "-wal");
    remove_quietly(work + "-shm");
    write_meta(true);
  } catch (...) {
    // The working copy stays; the next start opens it as the newer copy.
  }
}

std::optional<std::string> try_load_remembered_password() { return load_remembered(remember_path()); }
void save_remembered_password(const std::string& password) {
  save_remembered(remember_path(), password, "velso-db");
}
void clear_remembered_password() { clear_remembered(remember_path()); }

std::optional<std::string> try_load_remembered_backup_password() {
  return load_remembered(data_file(kBackupRemember));
}
void save_remembered_backup_password(const std::string& password) {
  save_remembered(data_file(kBackupRemember), password, "velso-backup");
}
void clear_remembered_backup_password() { clear_remembered(data_file(kBackupRemember)); }

namespace testing {
void reset_process_state() {
  std::lock_guard lk(st().mu);
  st().password.clear();
  st().lock.reset();
  st().lock_path.clear();
}
}  // namespace testing

}  // namespace velso::storage
