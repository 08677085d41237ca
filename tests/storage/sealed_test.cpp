// The sealed-file format shared by the database and the backups.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <functional>

#include "util/files.hpp"
#include "storage/sealed.hpp"
#include "temp_home.hpp"

namespace fs = std::filesystem;
using namespace velso;
using storage::SealError;

namespace {

// Builds a sealed file with OpenSSL directly, from the documented layout.
std::string seal_by_hand(const std::string& magic, const std::string& plain, const std::string& password) {
  // Fixed salt and nonce make the file repeatable. The overhead is the 8-byte magic, 16-byte salt,
  // 12-byte nonce and 16-byte tag, 52 bytes in all.
  std::string salt(16, '\x11'), nonce(12, '\x22');
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), 16, 200000, EVP_sha256(), 32, key);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // GCM does not pad, so the ciphertext is exactly as long as the content.
  std::string ct(plain.size(), '\0');
  unsigned char tag[16];
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<const unsigned char*>(nonce.data()));
  // A null output buffer feeds the 8 magic bytes in as additional authenticated data: the tag
  // covers them, but they stay readable at the head of the file. This has to come before the
  // content.
  EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(magic.data()), 8);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // In GCM the final call writes no bytes, but it completes the tag, so it must run before the tag
  // is fetched.
  EVP_EncryptFinal_ex(c, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
  return magic + salt + nonce + ct + std::string(reinterpret_cast<char*>(tag), 16);
}

// Gives the message of the SealError that f throws, or "" when it throws nothing. Any other
// exception passes through and fails the test.
std::string seal_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const SealError& e) {
    return e.what();
  }
  return "";
}

TEST(SealedFormat, LayoutAndFreshSaltAndNonce) {
  std::string plain = "SQLite format 3\0 村民数据";
  std::string a = storage::encrypt_bytes(plain, "secret1");
  std::string b = storage::encrypt_bytes(plain, "secret1");
  EXPECT_EQ(a.size(), plain.size() + 52);
  EXPECT_EQ(a.substr(0, 8), "VELSODB1");
  // The 28 bytes after the magic are the 16 of the salt and the 12 of the nonce.
  EXPECT_NE(a.substr(8, 28), b.substr(8, 28));  // salt and nonce drawn anew
  EXPECT_NE(a, b);
  EXPECT_EQ(storage::decrypt_bytes(a, "secret1"), plain);
  EXPECT_EQ(storage::decrypt_bytes(b, "secret1"), plain);
  EXPECT_EQ(storage::encrypt_backup_bytes(plain, "secret1").substr(0, 8), "VELSOBK1");
}

TEST(SealedFormat, OpensAFileBuiltFromTheLayout) {
  // The blank inside "pass word" belongs to the password. In the next check the outer blanks of "
  // backup1 " are dropped before the key is derived.
  EXPECT_EQ(storage::decrypt_bytes(seal_by_hand("VELSODB1", "户籍", "pass word"), "pass word"), "户籍");
  EXPECT_EQ(storage::decrypt_backup_bytes(seal_by_hand("VELSOBK1", "{}", "backup1"), " backup1 "), "{}");
  // The magic is authenticated: the same bytes under the other magic do not verify.
  std::string forged = seal_by_hand("VELSODB1", "x", "secret1");
  // The new magic has the same length, so the file passes as a backup by its first 8 bytes and is
  // refused only by the tag, with the wrong-password message.
  forged.replace(0, 8, "VELSOBK1");
  EXPECT_EQ(seal_error_of([&] { storage::decrypt_backup_bytes(forged, "secret1"); }), "备份密码错误或文件已损坏");
}

struct OpenCase {
  const char* name;
  // A function and not the bytes, so that the sealing happens inside the loop, under the trace
  // that names the case.
  std::function<std::string()> file;
  bool as_backup;
  const char* password;
  const char* error;  // "" = opens to "payload"
};

TEST(SealedFormat, OpeningCases) {
  auto db = [] { return storage::encrypt_bytes("payload", "secret1"); };
  auto bk = [] { return storage::encrypt_backup_bytes("payload", "secret1"); };
  // A wrong password gets the tag's message; a wrong magic or a file under 52 bytes gets the "not
  // such a file" message. 8 + 43 = 51 bytes is one short of the smallest file, while the 115-byte
  // SQLite file is long enough and fails on its magic. "junk" with a short password reports the
  // password, which shows that its length is tested first.
  const std::vector<OpenCase> cases = {
      {"database opens", db, false, "secret1", ""},
      {"backup opens", bk, true, "secret1", ""},
      {"blanks around the password", db, false, "  secret1\t", ""},
      {"wrong password", db, false, "secret2", "库密码错误或文件已损坏"},
      {"wrong backup password", bk, true, "secret2", "备份密码错误或文件已损坏"},
      {"database refused as backup", db, true, "secret1", "不是加密备份文件"},
      {"backup refused as database", bk, false, "secret1", "不是有效的加密库文件"},
      {"51 bytes with the magic", [] { return std::string("VELSODB1") + std::string(43, 'x'); }, false, "secret1",
       "不是有效的加密库文件"},
      {"51-byte backup", [] { return std::string("VELSOBK1") + std::string(43, 'x'); }, true, "secret1",
       "不是加密备份文件"},
      {"empty file", [] { return std::string(); }, false, "secret1", "不是有效的加密库文件"},
      {"plain SQLite file", [] { return std::string("SQLite format 3") + std::string(100, '\0'); }, false, "secret1",
       "不是有效的加密库文件"},
      {"five characters inside blanks", bk, true, "  12345  ", "备份密码至少 6 位"},
      {"short backup password tested before the file", [] { return std::string("junk"); }, true, "12345",
       "备份密码至少 6 位"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.file();
    std::string got;
    std::string err = seal_error_of([&] {
      got = c.as_backup ? storage::decrypt_backup_bytes(file, c.password) : storage::decrypt_bytes(file, c.password);
    });
    EXPECT_EQ(err, c.error);
    // got is filled only when the call returns, so it is compared only where the case expects
    // success.
    if (!*c.error) {
      EXPECT_EQ(got, "payload");
    }
  }
}

TEST(SealedFormat, EveryFlippedByteAfterTheMagicFails) {
  std::string sealed = storage::encrypt_bytes("ab", "secret1");  // 54 bytes
  // Starts after the magic, whose change gives a different message. Bytes 8-23 are the salt, 24-35
  // the nonce, 36-37 the ciphertext and 38-53 the tag.
  for (size_t i = 8; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_EQ(seal_error_of([&] { storage::decrypt_bytes(bad, "secret1"); }), "库密码错误或文件已损坏") << "byte " << i;
  }
  // The smallest file (empty content, 52 bytes) is a sealed file.
  EXPECT_EQ(storage::decrypt_bytes(storage::encrypt_bytes("", "secret1"), "secret1"), "");
}

TEST(SealedFormat, BackupPasswordLengthOnSealing) {
  // Seven characters as typed, five once the outer blanks are gone.
  EXPECT_EQ(seal_error_of([] { storage::encrypt_backup_bytes("x", " 12345 "); }), "备份密码至少 6 位");
  EXPECT_EQ(seal_error_of([] { storage::encrypt_backup_bytes("x", "密码六个字符"); }), "");  // characters, not bytes
  // Two characters but six bytes in UTF-8, so a minimum counted in bytes would wrongly accept it.
  EXPECT_EQ(seal_error_of([] { storage::encrypt_backup_bytes("x", "密码"); }), "备份密码至少 6 位");
}

class SealedFiles : public test::TempHome {};

TEST_F(SealedFiles, FileOperationsAndBackupDetection) {
  fs::path src = root / "plain.bin", enc = root / "plain.enc", back = root / "back.bin";
  std::string content(100000, 'v');
  files::write_atomic(src, content);
  storage::encrypt_file(src.string(), enc.string(), "secret1");
  storage::decrypt_file(enc.string(), back.string(), "secret1");
  EXPECT_EQ(files::read_file(back), content);
  EXPECT_FALSE(storage::is_encrypted_backup(enc.string()));

  fs::path vbak = root / "velso_backup_20240101_000000.vbak";
  files::write_atomic(vbak, storage::encrypt_backup_bytes("zip", "secret1"));
  EXPECT_TRUE(storage::is_encrypted_backup(vbak.string()));
  // Seven bytes, one less than the magic. Like the missing file below, it must answer false and
  // not throw.
  files::write_atomic(root / "short", "VELSOBK");
  EXPECT_FALSE(storage::is_encrypted_backup((root / "short").string()));
  EXPECT_FALSE(storage::is_encrypted_backup((root / "missing").string()));
}

// A backup sealed piece by piece is the file encrypt_backup_bytes makes; read
// in place, any range gives the plain bytes, and only once the whole file's
// tag has been checked.
TEST_F(SealedFiles, BackupsSealedAndReadInPieces) {
  std::string plain(2u * 1048576 + 12345, '\0');
  // Neighbouring bytes always differ in this pattern, so a range read one byte off does not match.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 7919) >> 3);
  std::string sealed;
  // The callback collects the sealed bytes as they come. The outer blanks are dropped here too,
  // since the result opens with "secret-1".
  storage::BackupSealer sealer(" secret-1 ", [&](std::string_view b) { sealed.append(b); });
  size_t at = 0;
  // Uneven pieces that end off the 16-byte cipher blocks: 1048579 is 3 over 1 MiB. Together they
  // make 1114123 bytes, and the last add takes the other 995374.
  for (size_t piece : {7u, 65536u, 1048579u, 1u}) {
    sealer.add(std::string_view(plain).substr(at, piece));
    at += piece;
  }
  sealer.add(std::string_view(plain).substr(at));
  // The tag covers the whole content, so the file is complete only after this call.
  sealer.finish();
  EXPECT_EQ(storage::decrypt_backup_bytes(sealed, "secret-1"), plain);

  const fs::path file = root / "velso_backup_x.vbak";
  files::write_atomic(file, sealed);
  storage::SealedBackupFile f(file.string(), "secret-1");
  ASSERT_EQ(f.size(), plain.size());
  // Ranges inside and across 16-byte blocks, across 64 KiB and 1 MiB, and past the end: from size
  // - 5, asking for 100 gives 5 bytes, and from the end itself none.
  struct Range {
    size_t offset, length;
  } ranges[] = {{0, 1}, {1, 15}, {15, 2}, {16, 16}, {65535, 70000}, {1048575, 3}, {plain.size() - 5, 100}, {plain.size(), 8}};
  for (const auto& r : ranges) {
    std::string got(r.length, '\0');
    got.resize(f.read(r.offset, got.data(), got.size()));
    EXPECT_EQ(got, plain.substr(std::min(r.offset, plain.size()), r.length)) << r.offset;
  }

  struct Refusal {
    const char* what;
    std::string bytes, password, error;
  } refused[] = {
      {"a byte of the content", [&] { auto b = sealed; b[100000] ^= 1; return b; }(), "secret-1", "备份密码错误或文件已损坏"},
      {"a byte of the tag", [&] { auto b = sealed; b.back() ^= 1; return b; }(), "secret-1", "备份密码错误或文件已损坏"},
      {"another password", sealed, "secret-2", "备份密码错误或文件已损坏"},
      {"a database file", storage::encrypt_bytes("x", "secret-1"), "secret-1", "不是加密备份文件"},
      {"too short", sealed.substr(0, 51), "secret-1", "不是加密备份文件"},
      {"a short password", sealed, "12345", "备份密码至少 6 位"},
  };
  for (const auto& r : refused) {
    files::write_atomic(file, r.bytes);
    // Constructing the object is enough to throw, so a changed file is refused before any range
    // can be read from it.
    EXPECT_EQ(seal_error_of([&] { storage::SealedBackupFile(file.string(), r.password); }), r.error) << r.what;
  }
}

}  // namespace
