/*
 * Builds the paging and search parts of list statements, with values left to %s arguments. A
 * keyword's pattern and its condition must come from the same keyword: the pattern is always
 * lowercased, and the condition decides whether the column is too. Offsets may be saturated, so
 * range checks come before sums.
 */
#include "api/db/listing.hpp"

#include <limits>

#include "util/case_map.hpp"

namespace velso::db {

PageWindow page_window(long long page, long long size) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  if (size < 0) size = 0;
  if (page < 1) page = 1;
  PageWindow w{size, 0};
  long long before = page - 1;
  // Dividing first detects overflow without multiplying; size 0 skips the division and gives
  // offset 0.
  w.offset = (size != 0 && before > kMax / size) ? kMax : before * size;
  return w;
}

long long total_of_short_page(const PageWindow& w, size_t rows) {
  const long long n = static_cast<long long>(rows);
  // A limit of 0 always ends here. Limit 20, offset 40 and 7 rows give 47.
  if (n >= w.limit || (n == 0 && w.offset > 0)) return -1;
  return w.offset + n;
}

PageRange page_range(const PageWindow& w, long long n) {
  if (n <= 0 || w.offset >= n) return {n < 0 ? 0 : n, n < 0 ? 0 : n};
  // Subtracting cannot overflow, since offset < n here; offset + limit could.
  return {w.offset, w.limit >= n - w.offset ? n : w.offset + w.limit};
}

std::string where_sql(const std::vector<std::string>& conditions) {
  std::string out;
  // Conditions are not parenthesized: one with a top-level OR must bring its own parentheses.
  for (const auto& c : conditions) out += (out.empty() ? " WHERE " : " AND ") + c;
  return out;
}

void append_page(Args& args, long long page, long long size) {
  PageWindow w = page_window(page, size);
  args.push_back(w.limit);
  args.push_back(w.offset);
}

std::string contains_pattern(std::string_view keyword) {
  std::string out = "%";
  for (char ch : text::to_lower(keyword)) {
    // The escape character is escaped too: "5%!" becomes "%5!%!!%".
    if (ch == '!' || ch == '%' || ch == '_') out += '!';
    out += ch;
  }
  out += '%';
  return out;
}

std::string contains_sql(std::string_view col, std::string_view keyword) {
  // A letter of the text can only be the keyword's own letter when the
  // keyword has none with another case: LOWER changes nothing that matters.
  if (!text::has_case(keyword)) return std::string(col) + " COLLATE utf8mb4_bin LIKE %s ESCAPE '!'";
  return "LOWER(" + std::string(col) + ") COLLATE utf8mb4_bin LIKE %s ESCAPE '!'";
}

std::string any_contains_sql(const std::vector<std::string>& cols, std::string_view keyword) {
  std::string out;
  for (const auto& c : cols) out += (out.empty() ? "(" : " OR ") + contains_sql(c, keyword);
  // Without columns nothing matches.
  return out.empty() ? "(1=0)" : out + ")";
}

}  // namespace velso::db
