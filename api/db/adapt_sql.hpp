// Rewrites a MySQL-dialect statement for SQLite (pure text function).
#pragma once
#include <string>
#include <string_view>

namespace velso::db {

std::string adapt_sql(const std::string& sql);

// Index just past the quoted literal that opens at s[i] (backslash escapes
// and doubled quotes allowed); npos when it does not close.
size_t skip_quoted(std::string_view s, size_t i);

}  // namespace velso::db
