// Remembered passwords (see remember.hpp).
#include "storage/remember.hpp"

#include <filesystem>

#include "util/files.hpp"
#include "platform/data_protection.hpp"

namespace velso::storage {

bool is_valid_utf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length; 0 marks a stray continuation byte
    // or an impossible lead.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    // Keeps only the payload bits of the lead byte. For E4 B8 AD the mask is 0x0F, leaving 4, and
    // the two continuation bytes bring it to 0x4E2D.
    unsigned cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past 0x10FFFF, which the bit patterns alone
    // let through.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> load_remembered(const std::string& path) {
  auto blob = files::read_file(files::to_path(path));
  if (!blob) return std::nullopt;
  auto plain = platform::unprotect_for_user(*blob);
  if (!plain || !is_valid_utf8(*plain)) return std::nullopt;
  return plain;
}

// When protection yields nothing the write is skipped, so a file stored earlier stays as it was.
void save_remembered(const std::string& path, const std::string& password, const std::string& description) {
  try {
    auto blob = platform::protect_for_user(password, description);
    if (blob) files::write_atomic(files::to_path(path), *blob, true);
  } catch (...) {
  }
}

void clear_remembered(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(files::to_path(path), ec);
}

}  // namespace velso::storage
