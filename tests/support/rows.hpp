// Test fixtures: one row inserted from a JSON object (column -> value).
#pragma once
#include <string>

#include "api/db/db.hpp"

namespace velso::test {

// Inserts the row on c (no commit) and returns its id.
inline long long insert_row(db::Connection& c, const std::string& table, const json& values) {
  std::string cols, marks;
  db::Args args;
  for (auto it = values.begin(); it != values.end(); ++it) {
    cols += (cols.empty() ? "" : ", ") + it.key();
    marks += marks.empty() ? "%s" : ",%s";
    args.push_back(it.value());
  }
  return c.exec("INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", args).lastrowid;
}

}  // namespace velso::test
