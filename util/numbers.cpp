#include "util/numbers.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velso::num {

double round_half_even(double v, int digits) {
  if (!std::isfinite(v)) return v;
  // printf writes the exact decimal expansion rounded in the default mode
  // (to nearest, ties to even), which is what Python's round does.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  double r = std::strtod(buf, nullptr);
  return r == 0 ? 0.0 : r;  // no negative zero
}

double percent1(long long count, long long whole) {
  if (whole == 0) return 0.0;
  return round_half_even(static_cast<double>(count) * 100.0 / static_cast<double>(whole), 1);
}

}  // namespace velso::num
