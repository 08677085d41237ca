/*
 * Changes the case of UTF-8 text one code point at a time, following the case tables below.
 * lower_code and upper_code answer ASCII directly and search a sorted table of runs for the rest.
 * The text functions first look for the first code point that would change. If there is none they
 * return nullopt, otherwise they copy the text before it and map and encode the remainder. Bytes
 * that decode refuses are carried over as they are. The tables are constant and no state is kept
 * between calls.
 */
#include "util/case_map.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace velso::text {

namespace {

// Code points first, first + stride, … last map to themselves plus delta.
struct CaseRun {
  // Both ends belong to the run. A table must be sorted by first and its runs must not overlap,
  // because mapped looks at one run only.
  char32_t first, last;
  // Signed, since the other case can lie below: U+0178 with -121 gives U+00FF.
  int32_t delta;
  // A stride of 2 fits ranges where the two cases alternate: from U+0100 on, the even code points
  // change and the odd ones between them do not. It must not be 0, as mapped divides by it.
  uint8_t stride;
};

// MariaDB's tables (utf8mb4_general_ci, _bin, _nopad_bin and _unicode_ci
// share them), in runs; tests/parity compares them with the server's.
constexpr CaseRun kLowerRuns[] = {
    {0x0041, 0x005A, 32, 1}, {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1}, {0x0100, 0x012E, 1, 2},
    {0x0130, 0x0130, -199, 1}, {0x0132, 0x0136, 1, 2}, {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1}, {0x0179, 0x017D, 1, 2}, {0x0181, 0x0181, 210, 1}, {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1}, {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 205, 1}, {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1}, {0x018F, 0x018F, 202, 1}, {0x0190, 0x0190, 203, 1}, {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1}, {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1}, {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1}, {0x019C, 0x019C, 211, 1}, {0x019D, 0x019D, 213, 1}, {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2}, {0x01A6, 0x01A6, 218, 1}, {0x01A7, 0x01A7, 1, 1}, {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1}, {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1}, {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2}, {0x01B7, 0x01B7, 219, 1}, {0x01B8, 0x01B8, 1, 1}, {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1}, {0x01C5, 0x01C5, 1, 1}, {0x01C7, 0x01C7, 2, 1}, {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1}, {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2}, {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2}, {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1}, {0x01F8, 0x021E, 1, 2},
    {0x0222, 0x0232, 1, 2}, {0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1}, {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1}, {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1}, {0x03DA, 0x03EE, 1, 2},
    {0x0400, 0x040F, 80, 1}, {0x0410, 0x042F, 32, 1}, {0x0460, 0x0480, 1, 2}, {0x048C, 0x04BE, 1, 2},
    {0x04C1, 0x04C3, 1, 2}, {0x04C7, 0x04C7, 1, 1}, {0x04CB, 0x04CB, 1, 1}, {0x04D0, 0x04F4, 1, 2},
    {0x04F8, 0x04F8, 1, 1}, {0x0531, 0x0556, 48, 1}, {0x1E00, 0x1E94, 1, 2}, {0x1EA0, 0x1EF8, 1, 2},
    {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1}, {0x1F28, 0x1F2F, -8, 1}, {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1}, {0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1}, {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1}, {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1}, {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1}, {0x1FC8, 0x1FCB, -86, 1}, {0x1FCC, 0x1FCC, -9, 1}, {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1}, {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1}, {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1}, {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1}, {0x2160, 0x216F, 16, 1}, {0x24B6, 0x24CF, 26, 1},
    {0xFF21, 0xFF3A, 32, 1},
};
// This is not the reverse of the table above. U+03C2 and U+03C3 both go to U+03A3, which lowers to
// U+03C3 only, so raising and lowering a text need not give it back.
constexpr CaseRun kUpperRuns[] = {
    {0x0061, 0x007A, -32, 1}, {0x00B5, 0x00B5, 743, 1}, {0x00E0, 0x00F6, -32, 1}, {0x00F8, 0x00FE, -32, 1},
    {0x00FF, 0x00FF, 121, 1}, {0x0101, 0x012F, -1, 2}, {0x0131, 0x0131, -232, 1}, {0x0133, 0x0137, -1, 2},
    {0x013A, 0x0148, -1, 2}, {0x014B, 0x0177, -1, 2}, {0x017A, 0x017E, -1, 2}, {0x017F, 0x017F, -300, 1},
    {0x0183, 0x0185, -1, 2}, {0x0188, 0x0188, -1, 1}, {0x018C, 0x018C, -1, 1}, {0x0192, 0x0192, -1, 1},
    {0x0195, 0x0195, 97, 1}, {0x0199, 0x0199, -1, 1}, {0x01A1, 0x01A5, -1, 2}, {0x01A8, 0x01A8, -1, 1},
    {0x01AD, 0x01AD, -1, 1}, {0x01B0, 0x01B0, -1, 1}, {0x01B4, 0x01B6, -1, 2}, {0x01B9, 0x01B9, -1, 1},
    {0x01BD, 0x01BD, -1, 1}, {0x01BF, 0x01BF, 56, 1}, {0x01C5, 0x01C5, -1, 1}, {0x01C6, 0x01C6, -2, 1},
    {0x01C8, 0x01C8, -1, 1}, {0x01C9, 0x01C9, -2, 1}, {0x01CB, 0x01CB, -1, 1}, {0x01CC, 0x01CC, -2, 1},
    {0x01CE, 0x01DC, -1, 2}, {0x01DD, 0x01DD, -79, 1}, {0x01DF, 0x01EF, -1, 2}, {0x01F2, 0x01F2, -1, 1},
    {0x01F3, 0x01F3, -2, 1}, {0x01F5, 0x01F5, -1, 1}, {0x01F9, 0x021F, -1, 2}, {0x0223, 0x0233, -1, 2},
    {0x0253, 0x0253, -210, 1}, {0x0254, 0x0254, -206, 1}, {0x0256, 0x0257, -205, 1}, {0x0259, 0x0259, -202, 1},
    {0x025B, 0x025B, -203, 1}, {0x0260, 0x0260, -205, 1}, {0x0263, 0x0263, -207, 1}, {0x0268, 0x0268, -209, 1},
    {0x0269, 0x0269, -211, 1}, {0x026F, 0x026F, -211, 1}, {0x0272, 0x0272, -213, 1}, {0x0275, 0x0275, -214, 1},
    {0x0280, 0x0280, -218, 1}, {0x0283, 0x0283, -218, 1}, {0x0288, 0x0288, -218, 1}, {0x028A, 0x028B, -217, 1},
    {0x0292, 0x0292, -219, 1}, {0x0345, 0x0345, 84, 1}, {0x03AC, 0x03AC, -38, 1}, {0x03AD, 0x03AF, -37, 1},
    {0x03B1, 0x03C1, -32, 1}, {0x03C2, 0x03C2, -31, 1}, {0x03C3, 0x03CB, -32, 1}, {0x03CC, 0x03CC, -64, 1},
    {0x03CD, 0x03CE, -63, 1}, {0x03D0, 0x03D0, -62, 1}, {0x03D1, 0x03D1, -57, 1}, {0x03D5, 0x03D5, -47, 1},
    {0x03D6, 0x03D6, -54, 1}, {0x03DB, 0x03EF, -1, 2}, {0x03F0, 0x03F0, -86, 1}, {0x03F1, 0x03F1, -80, 1},
    {0x03F2, 0x03F2, -79, 1}, {0x0430, 0x044F, -32, 1}, {0x0450, 0x045F, -80, 1}, {0x0461, 0x0481, -1, 2},
    {0x048D, 0x04BF, -1, 2}, {0x04C2, 0x04C4, -1, 2}, {0x04C8, 0x04C8, -1, 1}, {0x04CC, 0x04CC, -1, 1},
    {0x04D1, 0x04F5, -1, 2}, {0x04F9, 0x04F9, -1, 1}, {0x0561, 0x0586, -48, 1}, {0x1E01, 0x1E95, -1, 2},
    {0x1E9B, 0x1E9B, -59, 1}, {0x1EA1, 0x1EF9, -1, 2}, {0x1F00, 0x1F07, 8, 1}, {0x1F10, 0x1F15, 8, 1},
    {0x1F20, 0x1F27, 8, 1}, {0x1F30, 0x1F37, 8, 1}, {0x1F40, 0x1F45, 8, 1}, {0x1F51, 0x1F57, 8, 2},
    {0x1F60, 0x1F67, 8, 1}, {0x1F70, 0x1F71, 74, 1}, {0x1F72, 0x1F75, 86, 1}, {0x1F76, 0x1F77, 100, 1},
    {0x1F78, 0x1F79, 128, 1}, {0x1F7A, 0x1F7B, 112, 1}, {0x1F7C, 0x1F7D, 126, 1}, {0x1F80, 0x1F87, 8, 1},
    {0x1F90, 0x1F97, 8, 1}, {0x1FA0, 0x1FA7, 8, 1}, {0x1FB0, 0x1FB1, 8, 1}, {0x1FB3, 0x1FB3, 9, 1},
    {0x1FBE, 0x1FBE, -7205, 1}, {0x1FC3, 0x1FC3, 9, 1}, {0x1FD0, 0x1FD1, 8, 1}, {0x1FE0, 0x1FE1, 8, 1},
    {0x1FE5, 0x1FE5, 7, 1}, {0x1FF3, 0x1FF3, 9, 1}, {0x2170, 0x217F, -16, 1}, {0x24D0, 0x24E9, -26, 1},
    {0xFF41, 0xFF5A, -32, 1},
};

template <size_t N>
char32_t mapped(const CaseRun (&runs)[N], char32_t c) {
  // Nothing between the box-drawing block and the full-width letters maps.
  if (c >= 0x2500 && c < 0xFF21) return c;
  // Finds the first run that starts after c, so the run before it is the only one that can hold c.
  const CaseRun* r = std::upper_bound(runs, runs + N, c, [](char32_t v, const CaseRun& run) { return v < run.first; });
  // c lies before the first run, and stepping back would leave the table.
  if (r == runs) return c;
  --r;
  // c may lie in the gap after the run or between its steps. U+0101 is one past U+0100 in a run of
  // stride 2, so it stays as it is.
  if (c > r->last || (c - r->first) % r->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r->delta);
}

// The code point at s[i] and its length; 0 when the bytes there are no valid UTF-8.
size_t decode(std::string_view s, size_t i, char32_t& c) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The first byte gives the length. Bytes 0x80 to 0xC1 cannot start a sequence and give 0. So
  // does ASCII, which is why the callers deal with bytes below 0x80 before they call.
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the data bits of the first byte: the mask is 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    c = (c << 6) | (t & 0x3F);
  }
  // Refuses values written longer than needed, surrogates and values above U+10FFFF. E0 80 80, for
  // example, would decode to 0. Two-byte sequences need no check, as their first byte starts at
  // 0xC2. c is already set by now, so callers must go by the length returned.
  if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) return 0;
  return n;
}

// The length follows from the value and not from the source text, because mapping can change it:
// the three-byte U+212A lowers to the single byte k.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Where the first code point that map changes starts; s.size() when none
// does (ASCII and ideographs are passed over without decoding).
template <class Map>
size_t first_change(std::string_view s, Map map) {
  // Each branch moves i itself, by one byte or by a whole code point, so i does not stop inside a
  // valid sequence.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (map(b) != b) return i;
      ++i;
      continue;
    }
    // U+3000 to U+9FFF: no case.
    if (b >= 0xE3 && b <= 0xE9 && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
      // Both following bytes have been checked, so this steps over one complete code point. A
      // broken sequence goes on to decode instead.
      i += 3;
      continue;
    }
    char32_t c = 0;
    const size_t n = decode(s, i, c);
    if (n == 0) {
      // Only one byte is skipped, so a letter right after a broken byte is still found: for 0x80
      // followed by A, lowering reports index 1.
      ++i;
      continue;
    }
    if (map(c) != c) return i;
    i += n;
  }
  return s.size();
}

template <class Map>
std::optional<std::string> mapped_text(std::string_view s, Map map) {
  const size_t from = first_change(s, map);
  // Tells the caller that its text can be used as it is, without a copy being made here.
  if (from == s.size()) return std::nullopt;
  // from is the start of a code point, so the part copied unchanged does not cut a character in
  // two.
  std::string out(s.substr(0, from));
  // The extra bytes are only room to spare, as the string grows by itself if the result is longer.
  out.reserve(s.size() + 8);
  for (size_t i = from; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(map(b)));
      ++i;
      continue;
    }
    char32_t c = 0;
    const size_t n = decode(s, i, c);
    if (n == 0) {
      // A byte that cannot be decoded is copied, not dropped or replaced, and decoding starts
      // again at the next byte.
      out.push_back(s[i++]);
      continue;
    }
    encode(map(c), out);
    i += n;
  }
  return out;
}

}  // namespace

char32_t lower_code(char32_t c) {
  // Gives the same result as the A to Z run of the table without searching for it.
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  return mapped(kLowerRuns, c);
}

char32_t upper_code(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  // One code point always gives one code point. U+00DF, whose capital is written with two letters,
  // has no run and stays as it is.
  return mapped(kUpperRuns, c);
}

std::optional<std::string> lowered(std::string_view s) { return mapped_text(s, lower_code); }
std::optional<std::string> uppered(std::string_view s) { return mapped_text(s, upper_code); }
bool has_case(std::string_view s) {
  // Both directions are needed: abc changes only when raised and ABC only when lowered. Digits and
  // ideographs change in neither.
  return first_change(s, lower_code) < s.size() || first_change(s, upper_code) < s.size();
}
// Here an unchanged text comes back as a copy of s, so the caller gets a string of its own in both
// cases.
std::string to_lower(std::string_view s) { return lowered(s).value_or(std::string(s)); }
std::string to_upper(std::string_view s) { return uppered(s).value_or(std::string(s)); }

}  // namespace velso::text
