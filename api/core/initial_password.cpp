/*
 * Settles the administrator password for a first start. The environment value wins over the stored
 * file, and only when both come back empty is a random one made, written and synced before it is
 * returned, so a password handed out is already on disk.
 */
#include "api/core/initial_password.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "api/schema/schema.hpp"
#include "util/text.hpp"

namespace velso::api {

std::string initial_admin_password_file() { return schema::default_data_dir() + "/initial_admin_password.txt"; }

std::string read_initial_admin_password() {
  const char* env = std::getenv("VELSO_INITIAL_ADMIN_PASSWORD");
  if (env && *env) return env;
  std::ifstream in(initial_admin_password_file());
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return text::strip(ss.str());
}

std::string ensure_initial_admin_password() {
  std::string existing = read_initial_admin_password();
  if (!existing.empty()) return existing;
  static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random bytes unavailable");
  std::string pw;
  // The minus one leaves out the terminating NUL, keeping the index within 0 to 55: a byte of 200
  // gives 200 % 56 = 32, the letter i.
  for (unsigned char c : raw) pw += alphabet[c % (sizeof alphabet - 1)];
  std::string path = initial_admin_password_file();
  // Created exclusively with owner-only rights; a racing second start reads the first one's value.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    std::string again = read_initial_admin_password();
    if (!again.empty()) return again;
    throw std::runtime_error("cannot create " + path);
  }
  std::string line = pw + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // Removes a half-written file, which the next start would otherwise read as the password.
  if (!ok) {
    ::unlink(path.c_str());
    throw std::runtime_error("cannot write " + path);
  }
  return pw;
}

}  // namespace velso::api
