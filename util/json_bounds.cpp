/*
 * Measures JSON text against limits on nesting, string length and number of entries without
 * parsing or validating it. The position inside a string, an escape or a container is kept in the
 * scan between calls, so a text may be fed in pieces cut anywhere. The first excess found stops
 * the scan, and later calls return it again.
 */
#include "util/json_bounds.hpp"

#include <cstring>

namespace velso::jsonbounds {

Excess Scan::feed(std::string_view piece) {
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end && excess_ == Excess::none) {
    if (in_string_) {
      if (escaped_) {  // the escaped character, a quote among them
        escaped_ = false;
        ++p;
        if (++string_bytes_ > bounds_.string_bytes) excess_ = Excess::string;
        continue;
      }
      const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      const char* stop = quote ? quote : end;
      if (const auto* escape = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(stop - p)))) {
        // The backslash is counted here and its partner on the next round, even in the next piece,
        // so \n counts as 2 bytes.
        stop = escape + 1;
        escaped_ = true;
        quote = nullptr;
      }
      string_bytes_ += static_cast<size_t>(stop - p);
      if (string_bytes_ > bounds_.string_bytes) excess_ = Excess::string;
      p = stop;
      if (quote) {
        in_string_ = false;
        ++p;
      }
      continue;
    }
    const char ch = *p++;
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    // A container's first entry is the first sign after its bracket that does not close it.
    if (opened_ && ch != ']' && ch != '}') ++entries_;
    // Entries add up over the whole text: [1,[2,3]] has 4, two found after an opening bracket and
    // two by commas, while [] adds none.
    opened_ = ch == '[' || ch == '{';
    if (opened_) {
      if (++depth_ > bounds_.depth) excess_ = Excess::depth;
    } else if (ch == ']' || ch == '}') {
      // A stray closing bracket must not take the depth below zero.
      if (depth_ > 0) --depth_;
    } else if (ch == ',') {
      ++entries_;
    } else if (ch == '"') {
      in_string_ = true;
      string_bytes_ = 0;
    }
    // A depth excess found on the same character is kept.
    if (excess_ == Excess::none && entries_ > bounds_.entries) excess_ = Excess::entries;
  }
  return excess_;
}

Excess first_excess(std::string_view text, const Bounds& bounds) {
  Scan scan(bounds);
  return scan.feed(text);
}

}  // namespace velso::jsonbounds
