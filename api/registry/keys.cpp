/*
 * Guards registry writes against duplicate ID-card and household numbers. A unit of work first
 * claims the names it needs, then asks whether the key is free, and only then writes; checking
 * before claiming would let another writer take the key in between. Both number checks go through
 * one helper that searches with holders and turns the first row found into a refusal text, so an
 * empty result means the key may be used.
 */
#include "api/registry/keys.hpp"

#include <algorithm>

#include "api/registry/residents_common.hpp"

namespace velso::api::keys {

void claim(db::Connection& c, std::vector<std::string> names) {
  auto rank = [](const std::string& n) { return n == kHouseholds ? 0 : n == kResidents ? 1 : 2; };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
  });
  // unique drops only adjacent repeats, so this relies on the sort above.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // This commit makes pending work permanent, so a caller must claim before its first row write or
  // lose the chance to roll it back.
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
  // The ids are bound before args because their placeholders come first in the text. The
  // parentheses around where keep an OR inside it from reaching past these ids.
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

namespace {

std::string taken(db::Connection& c, const std::string& select, const std::string& column, schema::KeyForm form,
                  const std::string& key, std::optional<long long> self, const char* refusal, const char* name) {
  std::string where = "deleted_at IS NULL";
  db::Args args;
  // An update passes its own id, so a record keeping its number is not refused; without self every
  // record outside the recycle bin counts.
  if (self) {
    where += " AND id <> %s";
    args.push_back(*self);
  }
  auto held = holders(c, select, column, form, key, where, args);
  if (held.empty()) return "";
  const db::Row& r = held.front();
  return std::string(refusal) + "#" + std::to_string(registry::as_id(r.at("id"))) + " " + db::text_of(r, name);
}

}  // namespace

std::string id_card_taken(db::Connection& c, const std::string& card, std::optional<long long> self) {
  return taken(c, "SELECT id, name, id_card FROM residents", "id_card", schema::KeyForm::id_card, card, self,
               "身份证号已存在：", "name");
}

std::string household_no_taken(db::Connection& c, const std::string& number, std::optional<long long> self) {
  return taken(c, "SELECT id, head_name, household_no FROM households", "household_no", schema::KeyForm::trimmed,
               number, self, "户号已存在：", "head_name");
}

}  // namespace velso::api::keys
