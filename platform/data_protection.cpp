// Per-user data protection (see data_protection.hpp).
#include "platform/data_protection.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#endif

namespace velso::platform {

#ifdef _WIN32

namespace {
// Encrypts short texts so that the same user account can read them back later. On Windows the
// system's data protection calls do the work; elsewhere it is AES-256-GCM with a random key kept
// in a private file under the user's configuration folder. Protecting creates that key on first
// use, while unprotecting only reads it. Failures come back as an empty optional, without a
// reason.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
}  // namespace

std::optional<std::string> protect_for_user(std::string_view plain, std::string_view description) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  std::wstring desc = widen(description);
  if (!CryptProtectData(&in, desc.c_str(), nullptr, nullptr, nullptr, 0, &out)) return std::nullopt;
  std::string r(reinterpret_cast<char*>(out.pbData), out.cbData);
  // The system allocated this buffer and the caller must free it, which is possible once r holds a
  // copy.
  LocalFree(out.pbData);
  return r;
}

std::optional<std::string> unprotect_for_user(std::string_view blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return std::nullopt;
  std::string r(reinterpret_cast<char*>(out.pbData), out.cbData);
  // Wipes the system's copy of the plain text before its memory is released; the returned string
  // is the caller's to look after.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return r;
}

#else

namespace {

// Blob: magic, nonce, description length (1 byte), description, ciphertext, tag.
// The magic and the description are authenticated as associated data.
constexpr char kMagic[4] = {'V', 'U', 'P', '1'};
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

// An empty XDG_CONFIG_HOME counts as unset. The key path follows from this result, so a process
// started with different variables looks for a different key and cannot open earlier blobs.
std::string config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* pw = getpwuid(geteuid())) home = pw->pw_dir;
  }
  return std::string(home ? home : ".") + "/.config";
}

bool read_key(const std::string& path, unsigned char key[kKeyLen]) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the file read. Access for
  // group or others disqualifies it: 0600 passes, 0640 leaves 040 after the mask and fails.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
            st.st_size == static_cast<off_t>(kKeyLen);
  size_t got = 0;
  while (ok && got < kKeyLen) {
    ssize_t n = ::read(fd, key + got, kKeyLen - got);
    if (n <= 0) {
      ok = false;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

// Creates the key file once: written whole under a temporary name, then
// linked into place, so a concurrent process never reads a partial key.
bool create_key(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  unsigned char key[kKeyLen];
  if (RAND_bytes(key, kKeyLen) != 1) return false;
  std::string tmp = path + ".new" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The data is synced before the link, so the final name never appears ahead of its contents.
  bool ok = ::write(fd, key, kKeyLen) == static_cast<ssize_t>(kKeyLen) && ::fsync(fd) == 0;
  ::close(fd);
  OPENSSL_cleanse(key, kKeyLen);
  // link refuses to overwrite, unlike rename. EEXIST means another process created the key first,
  // which is fine because the caller reads the file afterwards.
  if (ok) ok = ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(tmp.c_str());
  return ok;
}

// Serialises the threads of this process; the temporary key name differs only by process id, so
// two threads would collide on it.
std::mutex key_mu;

bool load_or_create_key(unsigned char key[kKeyLen], bool create) {
  std::lock_guard lk(key_mu);
  const std::string path = user_key_path();
  if (read_key(path, key)) return true;
  // When decrypting, a new key would be useless: it could not open an existing blob.
  if (!create) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;  // present but unusable: never replaced
  // Reading back yields the key on disk, even if another process won the race.
  return create_key(path) && read_key(path, key);
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

std::string user_key_path() { return config_home() + "/岚禾系统/user.key"; }

std::optional<std::string> protect_for_user(std::string_view plain, std::string_view description) {
  unsigned char key[kKeyLen];
  if (!load_or_create_key(key, true)) return std::nullopt;
  // The length is stored in one byte, so the description is cut to 255 bytes.
  std::string desc(description.substr(0, 255));
  std::string head(kMagic, sizeof kMagic);
  unsigned char nonce[kNonceLen];
  std::optional<std::string> result;
  if (RAND_bytes(nonce, kNonceLen) == 1) {
    std::string aad = head + static_cast<char>(desc.size()) + desc;
    std::string out = head + std::string(reinterpret_cast<char*>(nonce), kNonceLen) + static_cast<char>(desc.size()) + desc;
    size_t body = out.size();
    // GCM ciphertext is as long as the plain text. A 10-byte description and 20-byte text give 27
    // + 20 + 16 = 63 bytes.
    out.resize(body + plain.size() + kTagLen);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + body);
    CipherCtx c;
    int len = 0, fin = 0;
    // The order is fixed: associated data (null output pointer), then text, then final, and only
    // then is the tag available.
    if (c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
        EVP_EncryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(c.p, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.p, dst + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagLen, dst + plain.size()) == 1)
      result = std::move(out);
  }
  OPENSSL_cleanse(key, kKeyLen);
  return result;
}

std::optional<std::string> unprotect_for_user(std::string_view blob) {
  constexpr size_t fixed = sizeof kMagic + kNonceLen + 1;
  if (blob.size() < fixed + kTagLen || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  size_t desc_len = static_cast<unsigned char>(blob[sizeof kMagic + kNonceLen]);
  // desc_len comes from the blob, so it is checked before use; otherwise the subtraction for ct
  // could wrap. A value of 200 needs at least 17 + 200 + 16 = 233 bytes.
  if (blob.size() < fixed + desc_len + kTagLen) return std::nullopt;
  unsigned char key[kKeyLen];
  if (!load_or_create_key(key, false)) return std::nullopt;
  // Must match the associated data of protect_for_user byte for byte: magic, length and
  // description, skipping the nonce.
  std::string aad = std::string(blob.substr(0, sizeof kMagic)) + std::string(blob.substr(sizeof kMagic + kNonceLen, 1 + desc_len));
  auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + sizeof kMagic);
  std::string_view ct = blob.substr(fixed + desc_len, blob.size() - fixed - desc_len - kTagLen);
  std::string tag(blob.substr(blob.size() - kTagLen));
  std::string out(ct.size(), '\0');
  CipherCtx c;
  int len = 0, fin = 0;
  // The tag is verified only in the final call, so until then out holds unauthenticated text; on
  // failure it is wiped and not returned.
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  OPENSSL_cleanse(key, kKeyLen);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

#endif

}  // namespace velso::platform
