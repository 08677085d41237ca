// Checked loading of replacement libraries (see trusted_library.hpp).
#include "platform/trusted_library.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velso::platform {

std::string shared_library_file(const std::string& name) {
#ifdef _WIN32
  return name + ".dll";
#else
  return name + ".so";
#endif
}

#ifdef _WIN32

// Owner and access-list checks are not built for Windows: every replacement is refused.
TrustedLibrary open_trusted_library(const std::string& path) {
  TrustedLibrary out;
  out.refused = true;
  out.error = path + ": replacement libraries are not accepted on this platform";
  return out;
}

void* library_symbol(void* handle, const char* name) {
  // A null handle gives null, so a lookup after a refused load needs no check of its own.
  return handle ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name)) : nullptr;
}

#else

namespace {

struct Fd {
  // -1 means nothing is open; otherwise the destructor closes the descriptor on every way out.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The reason the opened file may not be loaded, empty when it may.
std::string untrusted_reason(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  unsigned char head[sizeof(Elf64_Ehdr)] = {};
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  // At least 16 + 4 = 20 bytes are required, which covers the identification bytes and the
  // two-byte type read next.
  if (n < EI_NIDENT + 4 || std::memcmp(head, ELFMAG, SELFMAG) != 0) return "not a shared library";
  // e_type sits at the same offset in 32- and 64-bit headers.
  uint16_t type = 0;
  std::memcpy(&type, head + EI_NIDENT, sizeof type);
  // On a little-endian host a big-endian file's type bytes 00 03 are read as 0x0300; the swap
  // gives 3, which is ET_DYN.
  if (head[EI_DATA] == ELFDATA2MSB) type = uint16_t((type >> 8) | (type << 8));
  if (type != ET_DYN) return "not a shared library";
  return {};
}

std::string md5_of(int fd, long long* size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // On this failure the digest is empty and size is left untouched.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  unsigned char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    EVP_DigestUpdate(ctx.get(), buf, size_t(n));
    at += n;
  }
  *size = at;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  // Two hex digits and the closing NUL; a byte of 10 gives "0a".
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

}  // namespace

TrustedLibrary open_trusted_library(const std::string& path) {
  TrustedLibrary out;
  Fd f;
  // O_NOFOLLOW makes a link at the last name fail with ELOOP; links in the folders above are still
  // followed. O_NONBLOCK keeps the opening of a pipe from waiting for a writer before the file
  // type can be checked.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) {
    out.refused = true;
    out.error = path + ": " + (errno == ELOOP ? std::string("a symbolic link") : std::string(std::strerror(errno)));
    return out;
  }
  struct stat st{};
  // Asks the open descriptor, not the path, so the answer belongs to the file already opened.
  if (::fstat(f.fd, &st) != 0) {
    out.refused = true;
    out.error = path + ": " + std::strerror(errno);
    return out;
  }
  if (std::string why = untrusted_reason(f.fd, st); !why.empty()) {
    out.refused = true;
    out.error = path + ": " + why;
    return out;
  }
  // Recorded before loading, so the caller has digest and size even when the load fails. Nothing
  // is compared here.
  out.md5 = md5_of(f.fd, &out.size);
  // The descriptor checked above is the one loaded.
  std::string by_fd = "/proc/self/fd/" + std::to_string(f.fd);
  // RTLD_NOW makes an unresolved function fail here and not at its first call. The loaded mapping
  // outlives the descriptor, which closes on return.
  out.handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!out.handle) {
    // dlerror clears its message when read, so it is called once and kept. refused is not set
    // here: the file passed the checks but did not load.
    const char* e = ::dlerror();
    out.error = path + ": " + (e ? e : "cannot be loaded");
  }
  return out;
}

void* library_symbol(void* handle, const char* name) { return handle ? ::dlsym(handle, name) : nullptr; }

#endif

}  // namespace velso::platform
