// Contribution periods ("费款所属期"): tokens, sort keys and the latest period.
#include <algorithm>

#include "api/modules/yibao/yibao_store.hpp"
#include "api/text/unicode_regex.hpp"
#include "util/text.hpp"

namespace velso::api::yibao_store {

namespace {

using text::UnicodeRegex;

// A year, a separator and a month, blanks allowed around the separator.
const UnicodeRegex& year_month() {
  // Group 1 is the year and group 2 the month of one or two digits. A trailing 月 is taken into the
  // match, so that the rewriting removes it.
  static const UnicodeRegex re(R"(((?:19|20)[0-9]{2})\s*[-./年]\s*([0-9]{1,2})月?)");
  return re;
}

const UnicodeRegex& yyyymm() {
  // Has no boundary after the sixth digit, so a full date such as 20240315 gives 202403.
  static const UnicodeRegex re("(?:19|20)[0-9]{4}");
  return re;
}

const UnicodeRegex& separators() {
  static const UnicodeRegex re(R"([,，、;/\\|~\s\-–—至到]+)");
  return re;
}

std::string ascii_digits(std::string_view s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d.push_back(c);
  return d;
}

}  // namespace

// Months are first brought to six digits: "2024年3月至2024-05" becomes "202403至202405" and gives two
// tokens. Only a text without a month is split at separators, and one of nothing but separators
// comes back whole.
std::vector<std::string> period_tokens(std::string_view text) {
  std::string rewritten = year_month().replace_each(text, [](const UnicodeRegex::Groups& g) {
    std::string month(g[2]);
    return std::string(g[1]) + (month.size() == 1 ? "0" + month : month);
  });
  std::vector<std::string> tokens = yyyymm().find_all(rewritten);
  if (!tokens.empty()) return tokens;
  for (auto& piece : separators().split(text))
    if (!piece.empty()) tokens.push_back(std::move(piece));
  if (tokens.empty() && !text.empty()) tokens.emplace_back(text);
  return tokens;
}

// "202403" gives 202403, while a bare "2024" gives 202400 and so sorts before every month of its
// year. A text with fewer than four digits gives 0. At most six digits are converted, so nothing
// overflows.
long long period_sort_key(std::string_view token) {
  long long best = 0;
  for (const auto& run : yyyymm().find_all(token)) best = std::max(best, std::stoll(run));
  if (best) return best;
  std::string d = ascii_digits(token);
  if (d.size() >= 6) return std::stoll(d.substr(0, 6));
  if (d.size() >= 4) return std::stoll(d.substr(0, 4)) * 100;
  return 0;
}

std::string latest_period(std::string_view text) {
  std::vector<std::string> tokens = period_tokens(text);
  // Points into tokens, which must not change until the return.
  const std::string* best = nullptr;
  long long best_key = 0;
  for (const auto& t : tokens) {
    long long k = period_sort_key(t);
    // Equal keys are settled by the greater text, so the result doesn't depend on the order of the
    // tokens.
    if (!best || k > best_key || (k == best_key && t > *best)) {
      best = &t;
      best_key = k;
    }
  }
  if (!best) return "";
  std::string d = ascii_digits(*best);
  // "2024年度" has only four digits and is returned as written.
  return d.size() >= 6 ? d.substr(0, 6) : *best;
}

// Start and end count only when the fee period is blank; the later of the two is then the row's
// period.
std::string row_period(std::string_view fee_period, std::string_view start, std::string_view end) {
  std::string fee = text::strip(fee_period);
  if (!fee.empty()) {
    std::string p = latest_period(fee);
    return p.empty() ? fee : p;
  }
  return latest_period(text::strip(std::string(start) + " " + std::string(end)));
}

const PeriodMemo::Entry& PeriodMemo::of(std::string_view fee_period, std::string_view start, std::string_view end) {
  // The unit separator between the parts keeps "ab", "c" apart from "a", "bc". The key is built in
  // a member to reuse its storage.
  key_.clear();
  key_.append(fee_period).push_back('\x1f');
  key_.append(start).push_back('\x1f');
  key_.append(end);
  auto it = seen_.find(key_);
  if (it != seen_.end()) return it->second;
  Entry e;
  e.period = row_period(fee_period, start, end);
  e.key = e.period.empty() ? 0 : period_sort_key(e.period);
  return seen_.emplace(key_, std::move(e)).first->second;
}

}  // namespace velso::api::yibao_store
