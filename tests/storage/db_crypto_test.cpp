// The database at rest: enabling, sealing, unlocking, changing and disabling,
// the remembered passwords, and the crash and second-process rules.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "util/files.hpp"
#include "platform/file_lock.hpp"
#include "storage/db_crypto.hpp"
#include "storage/sealed.hpp"
#include "temp_home.hpp"

namespace fs = std::filesystem;
using namespace velso;
namespace st = velso::storage;

namespace {

// Drives the storage layer through the life of one database: a plain working copy, velso.db, and a
// sealed copy beside it, velso.db.enc. Enabling writes the sealed copy and holds the password in
// the process, sealing removes the plain file, and unlocking brings it back. restart() clears the
// process state, so what follows depends on the files. The helpers here go to SQLite directly,
// bypassing that layer, to write rows as the program would or to count what survived; the row
// count tells which copy won.
void exec(const fs::path& db, const std::string& sql, bool wal = true) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  if (wal) sqlite3_exec(c, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  char* err = nullptr;
  int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(c);
}

// Opened read-only so that a missing file gives -1 and is not created; -1 means failure, 0 an
// empty table.
long long count_rows(const fs::path& db) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* s = nullptr;
  long long n = -1;
  if (sqlite3_prepare_v2(c, "SELECT COUNT(*) FROM residents", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(c);
  return n;
}

// Empty text means that f did not throw, so comparing with a message checks both the refusal and
// its reason.
std::string crypto_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Moves the modification time back, which makes one copy clearly older than the other without
// waiting.
void age_file(const fs::path& p, std::chrono::seconds by) {
  fs::last_write_time(p, fs::last_write_time(p) - by);
}

class DbCrypto : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(data());
    work = data() / "velso.db";
    enc = data() / "velso.db.enc";
    exec(work, "CREATE TABLE residents(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO residents(name) VALUES('张三');");
  }
  // A new process of the same user: nothing held in memory.
  void restart() { st::testing::reset_process_state(); }
  std::string sealed_bytes() { return files::read_file(enc).value_or(""); }

  fs::path work, enc;
};

TEST_F(DbCrypto, EnableSealRestartUnlock) {
  EXPECT_FALSE(st::is_encryption_enabled());
  st::enable_encryption("  secret1 ");
  // Both files exist from enabling until the first seal. The blanks around the password were
  // dropped, since the unlock further down passes secret1 without them.
  auto s = st::status();
  EXPECT_TRUE(s.enabled && s.unlocked && s.has_enc_file && s.has_plain_file);
  EXPECT_FALSE(s.remembered);
  EXPECT_EQ(s.plain_path, work.string());
  EXPECT_EQ(s.enc_path, enc.string());
  EXPECT_EQ(files::read_file(data() / "db_crypto.json"), "{\n  \"enabled\": true\n}");
  EXPECT_FALSE(st::needs_unlock());  // held in this process

  st::seal_database();
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::exists(enc));
  restart();
  EXPECT_TRUE(st::needs_unlock());
  EXPECT_EQ(crypto_error_of([] { st::unlock_database("wrong-pass"); }), "库密码错误或文件已损坏");
  st::unlock_database("secret1");
  EXPECT_FALSE(st::needs_unlock());
  EXPECT_EQ(count_rows(work), 1);
}

TEST_F(DbCrypto, RefusalTexts) {
  // Nine characters, but five after trimming, one short of the six required. The first three calls
  // are refused for length although encryption is not on yet.
  EXPECT_EQ(crypto_error_of([] { st::unlock_database("  12345  "); }), "库密码至少 6 位");
  EXPECT_EQ(crypto_error_of([] { st::enable_encryption("12345"); }), "库密码至少 6 位");
  EXPECT_EQ(crypto_error_of([] { st::change_encryption_password("secret1", " 12345 "); }), "新库密码至少 6 位");
  st::enable_encryption("secret1");
  fs::remove(enc);  // held password, no sealed copy
  EXPECT_EQ(crypto_error_of([] { st::change_encryption_password("other-pw", "secret2"); }), "原库密码不正确");
  EXPECT_EQ(crypto_error_of([] { st::disable_encryption("other-pw"); }), "库密码不正确");
  restart();
  // These 68 bytes are refused as no valid sealed file, a different text from the one for a wrong
  // password.
  files::write_atomic(enc, "VELSOBK1" + std::string(60, 'x'));
  EXPECT_EQ(crypto_error_of([] { st::unlock_database("secret1"); }), "不是有效的加密库文件");
  // Both copies have to go: with the plain file still there unlock would accept it, as
  // SealOnlyWhenOnUnlessForced shows.
  fs::remove(enc);
  fs::remove(work);
  EXPECT_EQ(crypto_error_of([] { st::unlock_database("secret1"); }), "未找到数据库文件");
  EXPECT_EQ(crypto_error_of([] { st::enable_encryption("secret1"); }), "当前没有可加密的数据库文件");
}

TEST_F(DbCrypto, UnlockOfAWorkingCopyThatIsNotADatabaseFails) {
  st::enable_encryption("secret1");
  st::seal_database();
  restart();
  // The password fits and the bytes decrypt, but the content has a z where the SQLite header ends
  // in a zero byte. Unlocking must therefore look at the content too; the message is left open.
  files::write_atomic(enc, st::encrypt_bytes("SQLite format 3" + std::string(200, 'z'), "secret1"));
  EXPECT_NE(crypto_error_of([] { st::unlock_database("secret1"); }), "");
}

TEST_F(DbCrypto, ChangePasswordAndRemember) {
  st::enable_encryption("secret1", true);
  EXPECT_EQ(st::try_load_remembered_password(), "secret1");
  restart();
  st::change_encryption_password("secret1", "secret2", false);  // unlocks with the old one first
  EXPECT_FALSE(st::status().remembered);
  // The change itself re-encrypts the sealed file, with no seal in between: the old password fails
  // on it and the new one opens it.
  EXPECT_EQ(crypto_error_of([&] { st::decrypt_bytes(sealed_bytes(), "secret1"); }), "库密码错误或文件已损坏");
  EXPECT_NE(st::decrypt_bytes(sealed_bytes(), "secret2").size(), 0u);
  st::change_encryption_password("secret2", "secret3", true);
  EXPECT_EQ(st::try_load_remembered_password(), "secret3");
  st::seal_database();
  restart();
  EXPECT_TRUE(st::try_unlock_with_remembered());
  EXPECT_EQ(count_rows(work), 1);
}

TEST_F(DbCrypto, TryUnlockWithRememberedNeverThrowsAndTouchesNothing) {
  st::enable_encryption("secret1");
  st::seal_database();
  restart();
  std::string before = sealed_bytes();
  EXPECT_FALSE(st::try_unlock_with_remembered());  // nothing remembered
  st::save_remembered_password("wrong-one");
  EXPECT_FALSE(st::try_unlock_with_remembered());
  // A failed automatic unlock leaves the sealed bytes as they were and writes no plain file, so an
  // unlock by hand still has its input.
  EXPECT_EQ(sealed_bytes(), before);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(st::try_load_remembered_password(), "wrong-one");  // left in place
  EXPECT_TRUE(st::needs_unlock());
}

TEST_F(DbCrypto, DisableWithOnlyTheSealedCopyLeavesAReadablePlainFile) {
  st::enable_encryption("secret1", true);
  st::seal_database();
  restart();
  // Nothing is held after the restart, so this password has to open the sealed copy before that
  // copy is deleted. The flag, the remembered password and the held one go with it.
  st::disable_encryption(" secret1 ");
  EXPECT_EQ(count_rows(work), 1);
  EXPECT_FALSE(fs::exists(enc));
  EXPECT_FALSE(st::is_encryption_enabled());
  EXPECT_FALSE(st::status().remembered);
  EXPECT_FALSE(st::status().unlocked);
}

// Sealing needs a held password, plus either the flag on or force. Forced without a password it
// leaves the plain file alone; forced with one while the flag is off, it seals and turns the flag
// on.
TEST_F(DbCrypto, SealOnlyWhenOnUnlessForced) {
  st::seal_database();  // off: nothing
  EXPECT_TRUE(fs::exists(work));
  st::enable_encryption("secret1");
  st::disable_encryption("secret1");
  st::seal_database(true);  // nothing held any more
  EXPECT_TRUE(fs::exists(work));
  restart();
  st::unlock_database("secret1");  // only the plain copy: used unchanged, password held
  EXPECT_FALSE(st::is_encryption_enabled() && fs::exists(enc));
  files::write_atomic(data() / "db_crypto.json", "{\"enabled\": false}");
  st::seal_database(false);
  EXPECT_TRUE(fs::exists(work));
  st::seal_database(true);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::exists(enc));
  EXPECT_TRUE(st::is_encryption_enabled());
}

TEST_F(DbCrypto, CommittedLogContentIsMergedBeforeSealing) {
  st::enable_encryption("secret1");
  // A writer that dies without closing leaves its commits in the -wal file only.
  pid_t pid = fork();
  if (pid == 0) {
    sqlite3* c = nullptr;
    sqlite3_open(work.c_str(), &c);
    sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO residents(name) VALUES('李四')",
                 nullptr, nullptr, nullptr);
    // An ordinary close would merge the log and delete it; _exit skips that, and also the exit
    // handlers inherited from the test process.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Proves the set-up: without a log file here the merge would not be tested.
  ASSERT_TRUE(fs::exists(data() / "velso.db-wal"));
  st::seal_database();
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(data() / "velso.db-wal"));
  EXPECT_FALSE(fs::exists(data() / "velso.db-shm"));
  restart();
  st::unlock_database("secret1");
  // The plain file was gone, so the second row can come only from the sealed copy.
  EXPECT_EQ(count_rows(work), 2);
}

TEST_F(DbCrypto, NewerWorkingCopyLeftByACrashSurvivesUnlock) {
  st::enable_encryption("secret1");
  st::seal_database();
  restart();
  st::unlock_database("secret1");
  exec(work, "INSERT INTO residents(name) VALUES('王五')");  // then the process dies: no seal
  restart();
  EXPECT_TRUE(st::needs_unlock());
  EXPECT_EQ(crypto_error_of([] { st::unlock_database("wrong-pass"); }), "库密码错误或文件已损坏");
  // The plain file was written after the last seal and holds 2 rows against 1 in the sealed copy,
  // so it is kept. The password is still checked, as the refusal above shows, and the next seal
  // carries both rows over.
  st::unlock_database("secret1");
  EXPECT_EQ(count_rows(work), 2);
  st::seal_database();
  restart();
  st::unlock_database("secret1");
  EXPECT_EQ(count_rows(work), 2);
}

TEST_F(DbCrypto, OlderWorkingCopyIsReplacedByTheSealedCopy) {
  st::enable_encryption("secret1");
  exec(work, "INSERT INTO residents(name) VALUES('赵六')");
  st::seal_database();  // sealed with 2 rows
  restart();
  exec(work, "CREATE TABLE residents(id INTEGER PRIMARY KEY, name TEXT)", false);  // a stale empty copy
  // Without the earlier time this fresh file would be the newer one and be kept, giving 0 rows in
  // place of 2.
  age_file(work, std::chrono::hours(1));
  st::unlock_database("secret1");
  EXPECT_EQ(count_rows(work), 2);
}

TEST_F(DbCrypto, SecondProcessNeverWritesOrSealsTheWorkingCopy) {
  st::enable_encryption("secret1");
  st::seal_database();
  restart();
  // Another process owns the working copy.
  auto other = platform::FileLock::try_lock((work.string() + ".lock"));
  ASSERT_TRUE(other);
  // The lock is on velso.db.lock, beside the database. Holding it through another object is enough
  // to make the claim fail, even within one process.
  EXPECT_FALSE(st::claim_working_copy());
  EXPECT_EQ(crypto_error_of([] { st::unlock_database("wrong-pass"); }), "库密码错误或文件已损坏");
  st::unlock_database("secret1");  // checked against the sealed copy only
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(st::needs_unlock());
  exec(work, "CREATE TABLE residents(id INTEGER PRIMARY KEY, name TEXT)");  // the owner's copy
  std::string sealed_before = sealed_bytes();
  // The password is held and force is set, yet nothing happens without the lock. The owner's table
  // is empty, so sealing it would have changed the bytes compared below.
  st::seal_database(true);
  EXPECT_TRUE(fs::exists(work));
  EXPECT_EQ(sealed_bytes(), sealed_before);
  const std::string guest = "数据库正由本机另一个程序窗口使用，请在该窗口中操作";
  // The password is right in all three calls, so the refusal comes from the lock.
  EXPECT_EQ(crypto_error_of([] { st::enable_encryption("secret1"); }), guest);
  EXPECT_EQ(crypto_error_of([] { st::change_encryption_password("secret1", "secret2"); }), guest);
  EXPECT_EQ(crypto_error_of([] { st::disable_encryption("secret1"); }), guest);
  other.reset();  // the owner ended
  EXPECT_TRUE(st::claim_working_copy());
}

TEST_F(DbCrypto, RememberedBackupPassword) {
  EXPECT_FALSE(st::try_load_remembered_backup_password());
  st::save_remembered_backup_password("备份密码123");
  EXPECT_EQ(st::try_load_remembered_backup_password(), "备份密码123");
  // Finding the ASCII tail of the password here would mean that it was stored in clear.
  EXPECT_EQ(files::read_file(data() / "backup_pass.remember").value_or("").find("123"), std::string::npos);
  st::clear_remembered_backup_password();
  EXPECT_FALSE(fs::exists(data() / "backup_pass.remember"));
}

}  // namespace
