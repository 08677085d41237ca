#include "api/registry/keys.hpp"

#include <algorithm>

namespace velso::api::keys {

void claim(db::Connection& c, std::vector<std::string> names) {
  auto rank = [](const std::string& n) { return n == kHouseholds ? 0 : n == kResidents ? 1 : 2; };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
  });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!c.is_sqlite() && c.in_transaction()) c.commit();
  for (const auto& n : names) c.claim(n);
}

std::vector<db::Row> holders(db::Connection& c, const std::string& select, const std::string& column, schema::KeyForm form,
                             const std::string& key, const std::string& where, db::Args args) {
  if (key.empty()) return {};
  db::Args all;
  std::string sql = select + " WHERE " + schema::key_holders_sql(column, form, key, all);
  if (!where.empty()) sql += " AND " + where;
  all.insert(all.end(), args.begin(), args.end());
  std::vector<db::Row> out;
  for (auto& r : c.query(sql + " ORDER BY id", all))
    if (schema::holds_key(form, db::text_of(r, column.c_str()), key)) out.push_back(std::move(r));
  return out;
}

}  // namespace velso::api::keys
