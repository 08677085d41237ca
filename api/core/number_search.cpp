/*
 * Recognises number-like keywords and charges them to a token bucket per user. Keywords are
 * compared as exact strings, so the caller must normalise spelling before asking.
 */
#include "api/core/number_search.hpp"

#include <algorithm>

namespace velso::api {

bool is_number_probe(std::string_view keyword) {
  size_t chars = 0, digits = 0;
  for (size_t i = 0; i < keyword.size(); ++i) {
    char ch = keyword[i];
    if (ch == ' ' || ch == '\t') continue;
    if (keyword.substr(i, 3) == "\xE3\x80\x80") {  // ideographic space
      i += 2;
      continue;
    }
    if (ch >= '0' && ch <= '9')
      ++digits;
    else if (ch != 'X' && ch != 'x' && ch != '+' && ch != '-')
      return false;
    ++chars;
  }
  return chars >= 7 && digits >= 6;
}

bool NumberSearchLimiter::allow(long long user_id, const std::string& number, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto [it, fresh] = accounts_.try_emplace(user_id);
  Account& a = it->second;
  if (fresh) {
    a.tokens = rate_.burst;
    a.at = now;
  }
  // A repeat returns before refill and charge, and keeps its place in the queue, so it is still
  // dropped in order of first charge.
  if (std::find(a.recent.begin(), a.recent.end(), number) != a.recent.end()) return true;
  if (now > a.at) {
    // Fractions count: at the default 60-second refill, 90 seconds add 1.5 tokens, capped at
    // burst.
    double periods = std::chrono::duration<double>(now - a.at) / std::chrono::duration<double>(rate_.refill);
    a.tokens = std::min<double>(rate_.burst, a.tokens + periods);
    a.at = now;
  }
  if (a.tokens < 1) return false;
  a.tokens -= 1;
  a.recent.push_back(number);
  if (a.recent.size() > rate_.recent) a.recent.pop_front();
  return true;
}

}  // namespace velso::api
