// Sealed-file format (see sealed.hpp).
#include "storage/sealed.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>

#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::storage {

namespace {

constexpr size_t kMagicLen = 8, kSaltLen = 16, kNonceLen = 12, kTagLen = 16, kKeyLen = 32;
constexpr int kIterations = 200000;

struct Key {
  unsigned char k[kKeyLen];
  ~Key() { OPENSSL_cleanse(k, sizeof k); }
};

void derive(const std::string& password, const unsigned char* salt, int iterations, Key& key) {
  std::string pw = text::strip(password);
  int ok = PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), salt, kSaltLen, iterations, EVP_sha256(),
                             kKeyLen, key.k);
  OPENSSL_cleanse(pw.data(), pw.size());
  if (ok != 1) throw SealError(SealError::other, "密钥派生失败");
}

struct Ctx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string seal_bytes(std::string_view magic, std::string_view plain, const std::string& password) {
  return sealing::seal_bytes(magic, plain, password, kIterations);
}

std::string sealing::seal_bytes(std::string_view magic, std::string_view plain, const std::string& password,
                               int iterations) {
  if (magic.size() != kMagicLen) throw SealError(SealError::other, "无效的文件标识");
  std::string out(kMagicLen + kSaltLen + kNonceLen + plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(magic.begin(), magic.end(), out.begin());
  unsigned char* salt = o + kMagicLen;
  unsigned char* nonce = salt + kSaltLen;
  unsigned char* ct = nonce + kNonceLen;
  if (RAND_bytes(salt, kSaltLen) != 1 || RAND_bytes(nonce, kNonceLen) != 1)
    throw SealError(SealError::other, "无法生成随机数");
  Key key;
  derive(password, salt, iterations, key);
  Ctx c;
  int len = 0, fin = 0;
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, key.k, nonce) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &len, u(magic), kMagicLen) != 1)
    throw SealError(SealError::other, "加密失败");
  // EVP lengths are int: feed large inputs in pieces.
  size_t done = 0;
  while (done < plain.size()) {
    int piece = static_cast<int>(std::min<size_t>(plain.size() - done, 1 << 30));
    if (EVP_EncryptUpdate(c.p, ct + done, &len, u(plain) + done, piece) != 1) throw SealError(SealError::other, "加密失败");
    done += static_cast<size_t>(len);
  }
  if (EVP_EncryptFinal_ex(c.p, ct + done, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plain.size()) != 1)
    throw SealError(SealError::other, "加密失败");
  return out;
}

std::string open_sealed(std::string_view magic, std::string_view sealed, const std::string& password,
                        const std::string& not_sealed_text, const std::string& wrong_password_text) {
  return sealing::open_sealed(magic, sealed, password, not_sealed_text, wrong_password_text, kIterations);
}

std::string sealing::open_sealed(std::string_view magic, std::string_view sealed, const std::string& password,
                                 const std::string& not_sealed_text, const std::string& wrong_password_text,
                                 int iterations) {
  if (sealed.size() < kSealedOverhead || sealed.substr(0, kMagicLen) != magic)
    throw SealError(SealError::not_sealed, not_sealed_text);
  const unsigned char* salt = u(sealed) + kMagicLen;
  const unsigned char* nonce = salt + kSaltLen;
  const unsigned char* ct = nonce + kNonceLen;
  size_t n = sealed.size() - kSealedOverhead;
  unsigned char tag[kTagLen];
  std::copy_n(ct + n, kTagLen, tag);
  Key key;
  derive(password, salt, iterations, key);
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  Ctx c;
  int len = 0, fin = 0;
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.p, nullptr, nullptr, key.k, nonce) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &len, u(sealed), kMagicLen) == 1;
  size_t done = 0;
  while (ok && done < n) {
    int piece = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    ok = EVP_DecryptUpdate(c.p, o + done, &len, ct + done, piece) == 1;
    done += static_cast<size_t>(len);
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
       EVP_DecryptFinal_ex(c.p, o + done, &fin) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    throw SealError(SealError::wrong_password, wrong_password_text);
  }
  return out;
}

std::string encrypt_bytes(std::string_view plain, const std::string& password) {
  return seal_bytes(kDbMagic, plain, password);
}

std::string decrypt_bytes(std::string_view sealed, const std::string& password) {
  return open_sealed(kDbMagic, sealed, password, "不是有效的加密库文件", "库密码错误或文件已损坏");
}

namespace {
std::string read_whole(const std::string& path) {
  auto data = files::read_file(files::to_path(path));
  if (!data) throw SealError(SealError::other, "无法读取文件 " + path);
  return *data;
}
}  // namespace

void encrypt_file(const std::string& src, const std::string& dst, const std::string& password) {
  files::write_atomic(files::to_path(dst), encrypt_bytes(read_whole(src), password), true);
}

void decrypt_file(const std::string& src, const std::string& dst, const std::string& password) {
  std::string plain = decrypt_bytes(read_whole(src), password);
  files::write_atomic(files::to_path(dst), plain, true);
  OPENSSL_cleanse(plain.data(), plain.size());
}

namespace {
std::string backup_password(const std::string& password) {
  std::string pw = text::strip(password);
  if (text::utf8_length(pw) < 6) throw SealError(SealError::bad_password, "备份密码至少 6 位");
  return pw;
}
}  // namespace

std::string encrypt_backup_bytes(std::string_view plain, const std::string& password) {
  return seal_bytes(kBackupMagic, plain, backup_password(password));
}

std::string decrypt_backup_bytes(std::string_view sealed, const std::string& password) {
  return open_sealed(kBackupMagic, sealed, backup_password(password), "不是加密备份文件", "备份密码错误或文件已损坏");
}

bool is_encrypted_backup(const std::string& path) {
  std::ifstream in(files::to_path(path), std::ios::binary);
  char head[kMagicLen];
  if (!in.read(head, kMagicLen)) return false;
  return std::string_view(head, kMagicLen) == kBackupMagic;
}

}  // namespace velso::storage
