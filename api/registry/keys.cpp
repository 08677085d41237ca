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
  // The key's forms alone, so each is an index look-up; `where` then only
  // narrows the few candidates by id.
  db::Args keyed;
  std::vector<db::Row> out;
  for (auto& r : c.query(select + " WHERE " + schema::key_holders_sql(column, form, key, keyed), keyed))
    if (schema::holds_key(form, db::text_of(r, column.c_str()), key)) out.push_back(std::move(r));
  if (!where.empty() && !out.empty()) {
    std::string ids;
    db::Args narrowed;
    for (const auto& r : out) {
      ids += ids.empty() ? "%s" : ",%s";
      narrowed.push_back(r.at("id"));
    }
    narrowed.insert(narrowed.end(), args.begin(), args.end());
    out = c.query(select + " WHERE id IN (" + ids + ") AND (" + where + ")", narrowed);
  }
  std::sort(out.begin(), out.end(), [](const db::Row& a, const db::Row& b) { return a.value("id", 0LL) < b.value("id", 0LL); });
  return out;
}

}  // namespace velso::api::keys
