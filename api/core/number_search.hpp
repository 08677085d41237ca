// Whole-number searches of ID-card and phone numbers by requests that see
// them masked, counted per user: a burst allowance refilled slowly, so that a
// clerk's look-ups pass untouched while a sweep through a mask's hidden
// digits takes days. Repeating a recent keyword (a list reloaded, paged)
// costs nothing.
#pragma once
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velso::api {

// True when a keyword reads as a (part of an) ID-card or phone number that
// a mask hides: at least 7 characters of digits, X, + or -, 6 of them digits.
bool is_number_probe(std::string_view keyword);

class NumberSearchLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rate {
    int burst = 60;                      // searches allowed at once
    std::chrono::seconds refill{60};     // one more after each such period
    size_t recent = 32;                  // keywords remembered as free repeats
  };

  NumberSearchLimiter() = default;
  explicit NumberSearchLimiter(Rate r) : rate_(r) {}

  // Counts a search of number by the user; false when the allowance is spent.
  bool allow(long long user_id, const std::string& number, Clock::time_point now = Clock::now());

 private:
  struct Account {
    double tokens = 0;
    Clock::time_point at{};
    std::deque<std::string> recent;
  };
  Rate rate_;
  std::mutex mu_;
  std::unordered_map<long long, Account> accounts_;
};

}  // namespace velso::api
