// Percentiles of a benchmark's timed runs, printed on one line.
#pragma once
#include <algorithm>
#include <cstdio>
#include <vector>

namespace velso::bench {

inline void report_timings(const char* label, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  std::printf("%-48s n=%zu  p50 %.1f ms  p90 %.1f ms  max %.1f ms\n", label, ms.size(), at(0.5), at(0.9), ms.back());
}

}  // namespace velso::bench
