// Decoding and reading of uploaded text tables (see text_table.hpp).
#include "api/modules/farm/text_table.hpp"

#include <cerrno>

#include <iconv.h>

#include "util/text.hpp"

namespace velso::api::farm {

namespace {

// Takes an upload from raw bytes to fields: decode_upload_text settles the encoding,
// guess_delimiter picks a separator, and CsvReader walks the text one record per call. Scanning
// byte by byte suits UTF-8, where no longer character contains an ASCII byte. The reader holds
// only a view and a position, so the text must outlive it.
bool only_blanks(std::string_view s) { return text::strip(s).empty(); }

// GBK through the C library's converter; any sequence it cannot convert fails.
std::optional<std::string> from_gbk(std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 2 + 16, '\0');  // GBK's two bytes become at most three
  char* src = const_cast<char*>(bytes.data());
  size_t src_left = bytes.size();
  char* dst = out.data();
  size_t room = out.size();
  bool ok = true;
  while (ok && src_left > 0) {
    // Success means all input was consumed, which ends the loop.
    if (iconv(cd, &src, &src_left, &dst, &room) != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      const size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      // Resizing may move the buffer, so dst is set again from the offset; iconv has already
      // advanced src and resumes there.
      dst = out.data() + used;
      room = out.size() - used;
    } else {
      ok = false;  // an invalid sequence, or one cut off at the end
    }
  }
  if (ok) iconv(cd, nullptr, nullptr, &dst, &room);
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned cp;
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the bytes are read, so a sequence cut off at the end fails without reading
    // past it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // E0 80 80 decodes to 0 and is refused as overlong; F4 90 80 80 gives 0x110000, past the last
    // code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> decode_upload_text(std::string_view bytes) {
  std::string_view utf8 = bytes;
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
  // UTF-8 goes first because its bytes often form valid GBK pairs too and would convert to wrong
  // characters.
  if (valid_utf8(utf8) && !only_blanks(utf8)) return std::string(utf8);
  return from_gbk(bytes);
}

char guess_delimiter(std::string_view text) {
  // Without a line feed the whole text counts as the first line. Separators inside quotes are
  // counted too.
  const std::string_view first = text.substr(0, text.find('\n'));
  size_t commas = 0, tabs = 0;
  for (char c : first) {
    if (c == ',') ++commas;
    if (c == '\t') ++tabs;
  }
  return commas >= tabs ? ',' : '\t';
}

bool CsvReader::next(const std::function<bool(size_t)>& want,
                     const std::function<void(size_t, std::string&&)>& take) {
  // A line end closing the text therefore adds no empty record, while a blank line between records
  // gives one empty field.
  if (pos_ >= s_.size()) return false;
  size_t col = 0;
  bool keep = want(col);
  std::string field;
  auto end_field = [&] {
    if (keep) take(col, std::move(field));
    // Clearing gives the moved-from string a known empty state for the next field.
    field.clear();
  };
  while (true) {
    // One field, from its first character.
    if (pos_ < s_.size() && s_[pos_] == '"') {
      ++pos_;
      // Reads "b ""x"",c"d as b "x",cd. A quote that is never closed runs to the end of the text.
      while (pos_ < s_.size()) {
        const char ch = s_[pos_++];
        if (ch != '"') {
          if (keep) field += ch;
        } else if (pos_ < s_.size() && s_[pos_] == '"') {
          ++pos_;
          if (keep) field += '"';
        } else {
          break;
        }
      }
    }
    while (pos_ < s_.size() && s_[pos_] != delim_ && s_[pos_] != '\n' && s_[pos_] != '\r') {
      if (keep) field += s_[pos_];
      ++pos_;
    }
    end_field();
    if (pos_ >= s_.size()) return true;
    const char sep = s_[pos_++];
    if (sep == delim_) {
      keep = want(++col);
      continue;
    }
    // CR LF counts as one line end; a lone CR ends a record too.
    if (sep == '\r' && pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
    return true;
  }
}

}  // namespace velso::api::farm
