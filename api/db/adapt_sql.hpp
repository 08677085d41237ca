// Rewrites a MySQL-dialect statement for SQLite (pure text function).
#pragma once
#include <string>

namespace velso::db {

std::string adapt_sql(const std::string& sql);

}  // namespace velso::db
