// The keys of kept results and the kept counts (api/db/kept.hpp).
#include "api/db/kept.hpp"

namespace velso::db {

// The length before a text keeps keys apart: "a" and "b" add 1:a and 1:b, and the text "3" adds
// 1:3 where the number adds 3.
std::string kept_key(const std::string& mark, const std::string& sql, const Args& args) {
  std::string key = mark;
  key += '\n';
  key += sql;
  for (const json& a : args) {
    key += '\n';
    if (a.is_string()) {
      const auto& text = a.get_ref<const std::string&>();
      key += std::to_string(text.size()) + ':' + text;
    } else {
      key += a.dump();
    }
  }
  return key;
}

std::vector<Row> kept_query(Connection& c, const std::string& sql, const Args& args) {
  // One store for all connections; the mark inside the key separates them.
  static Kept<std::vector<Row>> kept;
  const std::optional<std::string> mark = c.mark_of(sql);
  if (!mark) return c.query(sql, args);
  std::string key = kept_key(*mark, sql, args);
  if (auto found = kept.find(key)) return std::move(*found);
  std::vector<Row> rows = c.query(sql, args);
  // If the mark moved or went away during the query, the rows are returned but not kept.
  if (c.mark_of(sql) == mark) kept.keep(std::move(key), rows);
  return rows;
}

// Null stands for no row as well as for a null column.
json kept_scalar(Connection& c, const std::string& sql, const Args& args) {
  const std::vector<Row> rows = kept_query(c, sql, args);
  if (rows.empty() || rows.front().empty()) return nullptr;
  return rows.front().begin().value();
}

}  // namespace velso::db
