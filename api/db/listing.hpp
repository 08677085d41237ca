// Helpers every list route shares: the page window (no overflow, a page past
// the end is empty) and literal LIKE patterns.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "api/db/db.hpp"

namespace velso::db {

struct PageWindow {
  long long limit = 0;
  long long offset = 0;
};

// LIMIT and OFFSET of page (from 1) of size rows. Pages below 1 count as 1;
// an offset beyond the 64-bit range becomes the largest one, which selects nothing.
PageWindow page_window(long long page, long long size);

// The positions [first, last) that the window covers in a list of n items
// held in memory (empty past the end).
struct PageRange {
  long long first = 0;
  long long last = 0;
};
PageRange page_range(const PageWindow& w, long long n);

// The total of a list whose page (rows read in the same transaction) came
// back short: every row from the offset on is on it. Unknown (-1) when the
// page is full, or empty past the first page; count the list then.
long long total_of_short_page(const PageWindow& w, size_t rows);

// " WHERE a AND b …" of the conditions; "" when there are none.
std::string where_sql(const std::vector<std::string>& conditions);
// Appends the LIMIT and OFFSET values of page_window(page, size) to args,
// for a statement ending in "LIMIT %s OFFSET %s".
void append_page(Args& args, long long page, long long size);

// A keyword search: the pattern of contains_pattern, and the condition that
// col contains the keyword, letters of either case alike (text::to_lower on
// both sides, as LOWER folds on both databases) and every other character
// exactly: "LOWER(col) COLLATE utf8mb4_bin LIKE %s ESCAPE '!'", or without
// the LOWER for a keyword that has no letter of two cases (the same rows,
// at less cost). SQLite connections fold in their own LIKE.
std::string contains_pattern(std::string_view keyword);
std::string contains_sql(std::string_view col, std::string_view keyword);
// "(a OR b …)" of contains_sql over the columns, each taking the pattern once.
std::string any_contains_sql(const std::vector<std::string>& cols, std::string_view keyword);

}  // namespace velso::db
