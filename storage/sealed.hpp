// Sealed files, shared by the database at rest and the backups: 8-byte magic,
// 16-byte salt, 12-byte nonce, AES-256-GCM ciphertext and its 16-byte tag;
// key from PBKDF2-HMAC-SHA256 (200000 iterations) over the trimmed
// password; the magic is the associated data.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velso::storage {

inline constexpr std::string_view kDbMagic = "VELSODB1";
inline constexpr std::string_view kBackupMagic = "VELSOBK1";
// The client's offline copy of the resident register.
inline constexpr std::string_view kSearchCacheMagic = "VELSOSC1";
inline constexpr size_t kSealedOverhead = 8 + 16 + 12 + 16;

// Every failure of this family carries the Chinese text shown to the user.
struct SealError : std::runtime_error {
  enum Kind { not_sealed, wrong_password, bad_password, other };
  SealError(Kind k, const std::string& msg) : std::runtime_error(msg), kind(k) {}
  Kind kind;
};

// Generic form: seal under a magic / open a file sealed under it. open_sealed
// throws SealError not_sealed (too short, other magic) or wrong_password (the
// tag does not verify), with the texts given.
std::string seal_bytes(std::string_view magic, std::string_view plain, const std::string& password);
std::string open_sealed(std::string_view magic, std::string_view sealed, const std::string& password,
                        const std::string& not_sealed_text, const std::string& wrong_password_text);

// The same two with the key-derivation cost given: for the tests and the
// fuzzing harness only, every file uses the fixed cost above.
namespace sealing {
std::string seal_bytes(std::string_view magic, std::string_view plain, const std::string& password, int iterations);
std::string open_sealed(std::string_view magic, std::string_view sealed, const std::string& password,
                        const std::string& not_sealed_text, const std::string& wrong_password_text, int iterations);
}  // namespace sealing

// Database magic: "不是有效的加密库文件" / "库密码错误或文件已损坏".
std::string encrypt_bytes(std::string_view plain, const std::string& password);
std::string decrypt_bytes(std::string_view sealed, const std::string& password);
// Reads the source whole and writes the result over the destination (atomically).
void encrypt_file(const std::string& src, const std::string& dst, const std::string& password);
void decrypt_file(const std::string& src, const std::string& dst, const std::string& password);

// Backups: the password must have at least 6 characters ("备份密码至少 6 位");
// opening fails with "不是加密备份文件" or "备份密码错误或文件已损坏".
std::string encrypt_backup_bytes(std::string_view plain, const std::string& password);
std::string decrypt_backup_bytes(std::string_view sealed, const std::string& password);
// True when the file's first 8 bytes are the backup magic.
bool is_encrypted_backup(const std::string& path);

// A sealed backup written piece by piece (the same file encrypt_backup_bytes
// makes): the header at once, then each piece's ciphertext, then the tag;
// every byte goes to out as it is made.
class BackupSealer {
 public:
  // SealError bad_password for a short password, as encrypt_backup_bytes.
  BackupSealer(const std::string& password, std::function<void(std::string_view)> out);
  ~BackupSealer();
  BackupSealer(const BackupSealer&) = delete;
  BackupSealer& operator=(const BackupSealer&) = delete;
  void add(std::string_view plain);
  void finish();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// A sealed backup file read in place: the tag is checked over the whole
// file when it is opened, and only then can ranges of the plain content be
// read, in any order, without the file's content being held in memory.
class SealedBackupFile {
 public:
  // The failures of decrypt_backup_bytes; SealError other when the file
  // cannot be read.
  SealedBackupFile(const std::string& path, const std::string& password);
  ~SealedBackupFile();
  SealedBackupFile(const SealedBackupFile&) = delete;
  SealedBackupFile& operator=(const SealedBackupFile&) = delete;
  std::uint64_t size() const;  // plain bytes
  // Up to n plain bytes from offset; the count read (0 at the end).
  size_t read(std::uint64_t offset, char* out, size_t n);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace velso::storage
