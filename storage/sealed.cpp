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

// These sizes add up to 52 and must stay in step with kSealedOverhead, which the header spells out
// as separate literals.
constexpr size_t kMagicLen = 8, kSaltLen = 16, kNonceLen = 12, kTagLen = 16, kKeyLen = 32;
// The count is not stored in the file. Changing it derives another key, and existing files would
// then fail to open as if the password were wrong.
constexpr int kIterations = 200000;

// The destructor wipes the key on every way out of a scope, exceptions included.
struct Key {
  unsigned char k[kKeyLen];
  ~Key() { OPENSSL_cleanse(k, sizeof k); }
};

// Strips the password first, so surrounding white space makes no difference between sealing and
// opening. The stripped copy is wiped before the result is checked, so the throw does not skip it.
void derive(const std::string& password, const unsigned char* salt, int iterations, Key& key) {
  std::string pw = text::strip(password);
  int ok = PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), salt, kSaltLen, iterations, EVP_sha256(),
                             kKeyLen, key.k);
  OPENSSL_cleanse(pw.data(), pw.size());
  if (ok != 1) throw SealError(SealError::other, "密钥派生失败");
}

// Allocation may give null, which start_gcm checks before use. Pass it by reference, since a copy
// would free the same context twice.
struct Ctx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// AES-256-GCM set up for sealing (encrypt) or opening with the key and
// nonce, the magic fed as associated data.
bool start_gcm(Ctx& c, bool encrypt, const Key& key, const unsigned char* nonce, std::string_view magic) {
  int len = 0;
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // The order is fixed: choose the cipher, set the nonce length, then give key and nonce. The last
  // update has a null output, which feeds the magic as associated data and must precede all
  // content. It reads kMagicLen bytes, so the magic must be that long.
  return c.p && init(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
         init(c.p, nullptr, nullptr, key.k, nonce) == 1 && update(c.p, nullptr, &len, u(magic), kMagicLen) == 1;
}

// Writes the magic, a fresh salt and nonce at head and starts sealing under
// the password; the cipher is ready for the plain bytes.
void start_sealing(unsigned char* head, std::string_view magic, const std::string& password, int iterations, Ctx& c) {
  std::copy(magic.begin(), magic.end(), head);
  unsigned char* salt = head + kMagicLen;
  unsigned char* nonce = salt + kSaltLen;
  // A fresh salt gives each file its own key even under the same password, and GCM must never see
  // a nonce twice under one key.
  if (RAND_bytes(salt, kSaltLen) != 1 || RAND_bytes(nonce, kNonceLen) != 1)
    throw SealError(SealError::other, "无法生成随机数");
  Key key;
  derive(password, salt, iterations, key);
  if (!start_gcm(c, true, key, nonce, magic)) throw SealError(SealError::other, "加密失败");
}

}  // namespace

std::string seal_bytes(std::string_view magic, std::string_view plain, const std::string& password) {
  return sealing::seal_bytes(magic, plain, password, kIterations);
}

std::string sealing::seal_bytes(std::string_view magic, std::string_view plain, const std::string& password,
                               int iterations) {
  // Checked before anything is copied, because the header has room for exactly eight bytes of
  // magic.
  if (magic.size() != kMagicLen) throw SealError(SealError::other, "无效的文件标识");
  // Salt starts at byte 8, nonce at 24 and ciphertext at 36, with the tag last. GCM does not pad,
  // so 5 plain bytes give 57 bytes and empty input gives 52.
  std::string out(kMagicLen + kSaltLen + kNonceLen + plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* ct = o + kMagicLen + kSaltLen + kNonceLen;
  Ctx c;
  int len = 0, fin = 0;
  start_sealing(o, magic, password, iterations, c);
  // EVP lengths are int: feed large inputs in pieces.
  size_t done = 0;
  while (done < plain.size()) {
    int piece = static_cast<int>(std::min<size_t>(plain.size() - done, 1 << 30));
    if (EVP_EncryptUpdate(c.p, ct + done, &len, u(plain) + done, piece) != 1) throw SealError(SealError::other, "加密失败");
    done += static_cast<size_t>(len);
  }
  // The final call adds no bytes in GCM but must run before the tag can be fetched.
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
  // The length test comes first and keeps every pointer and the subtraction below in range. A file
  // of exactly 52 bytes passes and holds empty content.
  if (sealed.size() < kSealedOverhead || sealed.substr(0, kMagicLen) != magic)
    throw SealError(SealError::not_sealed, not_sealed_text);
  const unsigned char* salt = u(sealed) + kMagicLen;
  const unsigned char* nonce = salt + kSaltLen;
  const unsigned char* ct = nonce + kNonceLen;
  size_t n = sealed.size() - kSealedOverhead;
  // Copied out because the control call takes a non-const pointer, while the sealed view is
  // read-only.
  unsigned char tag[kTagLen];
  std::copy_n(ct + n, kTagLen, tag);
  Key key;
  derive(password, salt, iterations, key);
  // What the loop writes here is unverified until the final call has compared the tag, so it must
  // not leave the function earlier.
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  Ctx c;
  int len = 0, fin = 0;
  bool ok = start_gcm(c, false, key, nonce, magic);
  size_t done = 0;
  while (ok && done < n) {
    int piece = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    ok = EVP_DecryptUpdate(c.p, o + done, &len, ct + done, piece) == 1;
    done += static_cast<size_t>(len);
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
       EVP_DecryptFinal_ex(c.p, o + done, &fin) == 1;
  // GCM cannot tell a wrong password from damaged data, so both share one kind and one text. The
  // unverified bytes are wiped before the throw.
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

// The source is read and sealed completely before the write begins, so a failure up to then leaves
// the destination untouched, and both paths may name the same file.
void encrypt_file(const std::string& src, const std::string& dst, const std::string& password) {
  files::write_atomic(files::to_path(dst), encrypt_bytes(read_whole(src), password), true);
}

void decrypt_file(const std::string& src, const std::string& dst, const std::string& password) {
  std::string plain = decrypt_bytes(read_whole(src), password);
  files::write_atomic(files::to_path(dst), plain, true);
  OPENSSL_cleanse(plain.data(), plain.size());
}

namespace {
// Counts characters after trimming, so "  12345 " has five and is refused. Opening uses this check
// as well: a short password fails as bad_password before any key is derived.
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
  // A file that is missing or shorter than eight bytes fails this read and counts as not
  // encrypted.
  if (!in.read(head, kMagicLen)) return false;
  return std::string_view(head, kMagicLen) == kBackupMagic;
}

}  // namespace velso::storage

namespace velso::storage {

namespace {

// One mebibyte per step bounds the memory used and keeps each length well inside the int that EVP
// takes.
constexpr size_t kPiece = 1 << 20;

// The first counter block of GCM's keystream for a 96-bit nonce (J0 + 1),
// advanced by blocks: the plain content is AES-CTR from there.
void counter_block(const unsigned char* nonce, std::uint64_t block, unsigned char out[16]) {
  std::copy_n(nonce, kNonceLen, out);
  // GCM reserves counter value 1 for the tag, so content block 0 uses 2 and block 6 uses 8. The
  // value is stored big-endian in the last four bytes.
  const std::uint32_t ctr = static_cast<std::uint32_t>(2 + block);
  out[12] = static_cast<unsigned char>(ctr >> 24);
  out[13] = static_cast<unsigned char>(ctr >> 16);
  out[14] = static_cast<unsigned char>(ctr >> 8);
  out[15] = static_cast<unsigned char>(ctr);
}

}  // namespace

struct BackupSealer::State {
  std::function<void(std::string_view)> out;
  Ctx c;
  std::string buf;
  bool done = false;
};

// The password is checked before out is called, so a refused password produces no output. The 36
// header bytes are sent from here, ahead of any content.
BackupSealer::BackupSealer(const std::string& password, std::function<void(std::string_view)> out)
    : st_(std::make_unique<State>()) {
  const std::string pw = backup_password(password);
  st_->out = std::move(out);
  unsigned char head[kMagicLen + kSaltLen + kNonceLen];
  start_sealing(head, kBackupMagic, pw, kIterations, st_->c);
  st_->out(std::string_view(reinterpret_cast<const char*>(head), sizeof head));
}

BackupSealer::~BackupSealer() = default;

// The cipher context carries on from call to call, so the way the content is split does not change
// the ciphertext. An empty piece emits nothing. The view given to out points into buf, which the
// next piece overwrites, so the receiver must use or copy it during the call.
void BackupSealer::add(std::string_view plain) {
  while (!plain.empty()) {
    const size_t piece = std::min(plain.size(), kPiece);
    st_->buf.resize(piece + 16);
    int len = 0;
    if (EVP_EncryptUpdate(st_->c.p, reinterpret_cast<unsigned char*>(st_->buf.data()), &len, u(plain),
                          static_cast<int>(piece)) != 1)
      throw SealError(SealError::other, "加密失败");
    st_->out(std::string_view(st_->buf.data(), static_cast<size_t>(len)));
    plain.remove_prefix(piece);
  }
}

// Call it once after the last add; repeated calls do nothing. The destructor does not call it, and
// output without the tag is refused on opening.
void BackupSealer::finish() {
  if (st_->done) return;
  unsigned char tail[16 + kTagLen];
  int fin = 0;
  if (EVP_EncryptFinal_ex(st_->c.p, tail, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(st_->c.p, EVP_CTRL_GCM_GET_TAG, kTagLen, tail + fin) != 1)
    throw SealError(SealError::other, "加密失败");
  // Set before the tag is handed over, so if out throws, a later call does not emit the tag again.
  st_->done = true;
  st_->out(std::string_view(reinterpret_cast<const char*>(tail), static_cast<size_t>(fin) + kTagLen));
}

// Key and nonce are kept for the life of the object because each read sets up its own decryption.
// The key wipes itself on destruction.
struct SealedBackupFile::State {
  std::ifstream in;
  Key key;
  unsigned char nonce[kNonceLen];
  std::uint64_t size = 0;
  Ctx c;
  std::string buf;
};

SealedBackupFile::SealedBackupFile(const std::string& path, const std::string& password)
    : st_(std::make_unique<State>()) {
  const std::string pw = backup_password(password);
  auto& in = st_->in;
  in.open(files::to_path(path), std::ios::binary);
  if (!in) throw SealError(SealError::other, "无法读取文件 " + path);
  in.seekg(0, std::ios::end);
  const auto total = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  char head[kMagicLen + kSaltLen + kNonceLen];
  if (total < kSealedOverhead || !in.read(head, sizeof head) || std::string_view(head, kMagicLen) != kBackupMagic)
    throw SealError(SealError::not_sealed, "不是加密备份文件");
  // A file of 1052 bytes holds 1000 plain bytes.
  st_->size = total - kSealedOverhead;
  std::copy_n(reinterpret_cast<unsigned char*>(head) + kMagicLen + kSaltLen, kNonceLen, st_->nonce);
  derive(pw, reinterpret_cast<unsigned char*>(head) + kMagicLen, kIterations, st_->key);

  // The whole ciphertext once, the plain bytes thrown away: the tag decides.
  Ctx c;
  int len = 0;
  bool ok = start_gcm(c, false, st_->key, st_->nonce, kBackupMagic);
  std::string piece(kPiece, '\0'), plain(kPiece + 16, '\0');
  // Counts ciphertext only, so when the loop ends the stream stands exactly at the tag.
  std::uint64_t left = st_->size;
  while (ok && left > 0) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, kPiece));
    if (!in.read(piece.data(), static_cast<std::streamsize>(n))) throw SealError(SealError::other, "无法读取文件 " + path);
    ok = EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(plain.data()), &len, u(piece),
                           static_cast<int>(n)) == 1;
    left -= n;
  }
  unsigned char tag[kTagLen];
  if (ok && !in.read(reinterpret_cast<char*>(tag), kTagLen)) throw SealError(SealError::other, "无法读取文件 " + path);
  // Until this succeeds the constructor has not finished, so no caller can hold an object whose
  // tag failed.
  ok = ok && EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
       EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(plain.data()), &len) == 1;
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) throw SealError(SealError::wrong_password, "备份密码错误或文件已损坏");
  // seekg fails on a stream with an error flag set, so read must start from a clear one.
  in.clear();
}

SealedBackupFile::~SealedBackupFile() = default;

std::uint64_t SealedBackupFile::size() const { return st_->size; }

// Calls share one stream, buffer and cipher context, so calls on the same object must not overlap.
size_t SealedBackupFile::read(std::uint64_t offset, char* out, size_t n) {
  if (offset >= st_->size || n == 0) return 0;
  n = static_cast<size_t>(std::min<std::uint64_t>(n, st_->size - offset));
  // Decryption can start only on a 16-byte block. For offset 100 and n 50, block is 6 and skip is
  // 4, so the file is read from byte 36 + 96 = 132 for 54 bytes.
  const std::uint64_t block = offset / 16;
  const size_t skip = static_cast<size_t>(offset % 16);
  auto& in = st_->in;
  st_->buf.resize(skip + n);
  in.seekg(static_cast<std::streamoff>(kMagicLen + kSaltLen + kNonceLen + block * 16));
  if (!in.read(st_->buf.data(), static_cast<std::streamsize>(skip + n))) {
    // Clears the failure so that a later read on this object can still seek.
    in.clear();
    throw SealError(SealError::other, "无法读取备份文件");
  }
  unsigned char iv[16];
  counter_block(st_->nonce, block, iv);
  int len = 0;
  auto* data = reinterpret_cast<unsigned char*>(st_->buf.data());
  // Plain CTR suffices here because the constructor has already checked the tag. Setting key and
  // counter anew on each call is what allows ranges in any order, and the data is decrypted in
  // place.
  if (EVP_DecryptInit_ex(st_->c.p, EVP_aes_256_ctr(), nullptr, st_->key.k, iv) != 1 ||
      EVP_DecryptUpdate(st_->c.p, data, &len, data, static_cast<int>(skip + n)) != 1)
    throw SealError(SealError::other, "解密失败");
  // Drops the skip bytes that were decrypted only to reach the block boundary.
  std::copy_n(st_->buf.data() + skip, n, out);
  OPENSSL_cleanse(st_->buf.data(), st_->buf.size());
  return n;
}

}  // namespace velso::storage
