// Bounds of a JSON text checked before it is parsed, as its bytes arrive:
// how deep arrays and objects nest, how many entries (object members and
// array elements, counted together at every level) it holds, and how long
// one string (a key or a value, as written, escapes included) is. Signs
// inside strings count for nothing. Linear, no allocation.
#pragma once
#include <cstddef>
#include <string_view>

namespace velso::jsonbounds {

struct Bounds {
  size_t entries;
  size_t string_bytes;
  size_t depth;
};

enum class Excess { none, depth, entries, string };

// Reads a text piece by piece; the first bound it passes stays the answer.
class Scan {
 public:
  explicit Scan(const Bounds& bounds) : bounds_(bounds) {}
  Excess feed(std::string_view piece);
  Excess excess() const { return excess_; }

 private:
  Bounds bounds_;
  Excess excess_ = Excess::none;
  size_t entries_ = 0, depth_ = 0, string_bytes_ = 0;
  bool opened_ = false;     // a bracket was the last sign outside strings
  bool in_string_ = false;  // inside a string
  bool escaped_ = false;    // its last byte was a backslash
};

// The first bound the whole text passes.
Excess first_excess(std::string_view text, const Bounds& bounds);

}  // namespace velso::jsonbounds
