/*
 * Walks UTF-8 text one code point at a time through decode(), which the white-space, length,
 * prefix and CJK functions share. It advances by at least one byte on each call, so their loops
 * end even on broken input, and cuts fall only on the boundaries it reports. The case, split,
 * join, replace and percent functions work on plain bytes instead. No state is kept between calls.
 */
#include "util/text.hpp"

#include <cctype>

namespace velso::text {

namespace {

// Decodes one code point; returns its byte length (1 for invalid bytes).
size_t decode(std::string_view s, size_t i, char32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The top bits give the length: 110 means 2, 1110 means 3, 11110 means 4; a stray continuation
  // byte matches none and gets 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    *cp = 0xFFFD;
    return 1;
  }
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      *cp = 0xFFFD;
      // Only the lead byte is consumed, so the next call starts right after it and a valid
      // character that interrupted the sequence is still read.
      return 1;
    }
    // Each continuation byte adds six bits: E3 80 80 gives 3, then 0xC0, then 0x3000.
    v = (v << 6) | (cc & 0x3F);
  }
  *cp = v;
  return len;
}

// The code points Python's str.isspace() accepts.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D:
    case 0x1E: case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// i must lie inside s, since the byte there is read without a check.
bool is_space_at(std::string_view s, size_t i, size_t* len) {
  char32_t cp;
  size_t n = decode(s, i, &cp);
  if (len) *len = n;
  return is_unicode_space(cp);
}

std::string lstrip(std::string_view s) {
  size_t i = 0, n = 0;
  while (i < s.size() && is_space_at(s, i, &n)) i += n;
  return std::string(s.substr(i));
}

std::string rstrip(std::string_view s) {
  // Text is decoded forwards only, so end moves past each character that is not white space: for
  // "a b " it stops at 3.
  size_t end = 0, i = 0, n = 0;
  while (i < s.size()) {
    bool sp = is_space_at(s, i, &n);
    i += n;
    if (!sp) end = i;
  }
  return std::string(s.substr(0, end));
}

std::string strip(std::string_view s) { return rstrip(lstrip(s)); }

bool has_space(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only ASCII bytes and the lead bytes of the white space above U+007F
    // (U+0085 and U+00A0; U+1680; U+2000 to U+205F; U+3000) can start one.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c <= 0x20 || c == 0xC2 || (c >= 0xE1 && c <= 0xE3)) && is_space_at(s, i, &n)) return true;
  }
  return false;
}

bool is_blank(std::string_view s) {
  size_t i = 0, n = 0;
  while (i < s.size() && is_space_at(s, i, &n)) i += n;
  return i >= s.size();
}

std::string_view strip_view(std::string_view s) {
  size_t i = 0, n = 0;
  while (i < s.size() && is_space_at(s, i, &n)) i += n;
  // Starting at i makes a text of nothing but white space come out as an empty view.
  size_t end = i;
  for (size_t k = i; k < s.size(); k += n)
    if (!is_space_at(s, k, &n)) end = k + n;
  return s.substr(i, end - i);
}

std::string remove_spaces(std::string_view s) {
  // The byte scan spares text without white space the decoding and piecewise copying below.
  if (!has_space(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0, n = 0;
  while (i < s.size()) {
    const bool sp = is_space_at(s, i, &n);
    if (!sp) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string to_upper_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// substr clamps to the length of s, so a prefix longer than s compares unequal; ends_with checks
// sizes first because its subtraction would wrap.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  char32_t cp;
  for (size_t i = 0; i < s.size(); i += decode(s, i, &cp)) ++n;
  return n;
}

std::string utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  char32_t cp;
  while (i < s.size() && n > 0) {
    i += decode(s, i, &cp);
    --n;
  }
  return std::string(s.substr(0, i));
}

bool has_cjk(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    i += decode(s, i, &cp);
    if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
        (cp >= 0xF900 && cp <= 0xFAFF))
      return true;
  }
  return false;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Running on to i == s.size() closes the last piece: "a,,b" split at the comma gives three
  // pieces, "a," two, and an empty text one empty piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r += sep;
    r += parts[i];
  }
  return r;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty from would match at every step and the loop would not end.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps over the inserted text, so replacing "a" with "aa" turns "aa" into "aaaa" instead of
    // matching its own output forever.
    pos += to.size();
  }
  return s;
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Read as unsigned, so c >> 4 stays within 0 to 15 for bytes above 0x7F: 0xE3 gives %E3.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and hex: "%41" gives "A", while "%4" and "%zz" fall through and
    // keep their percent sign.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(char(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      // Steps over both digits, so decoded output is not read again: "%2541" gives "%41".
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace velso::text
