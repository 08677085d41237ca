// Number helpers shared by server and client.
#pragma once

namespace velso::num {

// Rounds as Python's round(v, digits) does: the exact binary value rounded
// to the nearest decimal, ties to even (0.25 -> 0.2, 0.35 -> 0.3 since the
// stored 0.35 lies below it, 3.75 -> 3.8).
double round_half_even(double v, int digits);

// count * 100 / whole rounded half-even to one decimal; 0.0 when whole is 0.
double percent1(long long count, long long whole);

}  // namespace velso::num
