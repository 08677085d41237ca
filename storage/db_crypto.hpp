// The single-machine database at rest: a plain working copy while the
// program runs, a sealed copy (velso.db.enc) otherwise; the switch in
// db_crypto.json; the database password held by this process; the
// remembered database and backup passwords.
#pragma once
#include <optional>
#include <string>

namespace velso::storage {

// VELSO_SQLITE_PATH (trimmed) unless blank, else velso.db in the data folder.
std::string working_db_path();
// The working copy's path with ".enc" appended.
std::string sealed_db_path();

struct DbCryptoStatus {
  bool enabled = false;         // sealing is on
  bool unlocked = false;        // a password is held in this process
  bool has_enc_file = false;
  bool has_plain_file = false;
  bool remembered = false;      // db_crypto.remember exists
  std::string plain_path;
  std::string enc_path;
};

// Sealing is on: enabled in db_crypto.json, or the sealed copy exists.
bool is_encryption_enabled();
DbCryptoStatus status();
// Sealing is on, no password is held and the sealed copy exists.
bool needs_unlock();

// Failures throw SealError (storage/sealed.hpp) with the text to show.
void unlock_database(const std::string& password, bool remember = false);
// True when the remembered password unlocked the database; never throws.
bool try_unlock_with_remembered();
void enable_encryption(const std::string& password, bool remember = false);
void change_encryption_password(const std::string& old_password, const std::string& new_password,
                                bool remember = false);
void disable_encryption(const std::string& password);
// Seals the working copy under the held password and deletes it (with its
// -wal and -shm files); does nothing when sealing is off (unless force),
// when no password is held, when the working copy is missing or another
// process owns it. Never throws. Run it only once no connection is open.
void seal_database(bool force = false);

// One process of this PC owns the working copy (a lock file beside it, held
// until the process ends); another process never overwrites or seals it.
// True when this process owns it (taking the lock when it is free).
bool claim_working_copy();

std::optional<std::string> try_load_remembered_password();
void save_remembered_password(const std::string& password);
void clear_remembered_password();

std::optional<std::string> try_load_remembered_backup_password();
void save_remembered_backup_password(const std::string& password);
void clear_remembered_backup_password();

namespace testing {
// Drops the held password and the ownership lock of this process.
void reset_process_state();
}

}  // namespace velso::storage
