// The registry's list helpers declared in residents_common.hpp: the group order,
// the hukou status text, member counts and ids.
#include "api/registry/residents_common.hpp"

#include <algorithm>
#include <limits>

namespace velso::api::registry {

// The leading 0/1 term keeps rows without a group last even against groups that also fall back to
// 999999.
std::string group_order_sql(const std::string& g) {
  return "CASE WHEN " + g + ".id IS NULL THEN 1 ELSE 0 END, COALESCE(" + g + ".sort_order, 999999), CASE WHEN " + g +
         ".id IS NULL THEN 0 ELSE CAST(" + g + ".name AS UNSIGNED) END, COALESCE(" + g + ".name, '')";
}

// The id comes last to settle ties between households with equal or absent numbers, so pages cut
// from this order neither repeat nor skip one.
std::string household_order_sql(const std::string& h, const std::string& g) {
  return group_order_sql(g) + ", COALESCE(" + h + ".household_no, ''), COALESCE(" + h + ".id, 0)";
}

unsigned long long group_leading_number(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && (name[i] == ' ' || name[i] == '\t' || name[i] == '\n' || name[i] == '\r' ||
                             name[i] == '\f' || name[i] == '\v'))
    ++i;
  if (i < name.size() && name[i] == '+') ++i;
  unsigned long long n = 0;
  constexpr auto kMax = std::numeric_limits<unsigned long long>::max();
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(name[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap to a small number. With n =
    // 1844674407370955161 a next digit 5 still fits and gives exactly the maximum, while 6 returns
    // the maximum at once.
    if (n > (kMax - d) / 10) return kMax;
    n = n * 10 + d;
  }
  return n;
}

// Callers pass 999999 for a missing sort order to agree with the SQL. With equal sort orders "2组"
// and "02组" both read as 2, so the plain name comparison decides and puts "02组" first.
bool group_before(long long sort_order_a, std::string_view name_a, long long sort_order_b, std::string_view name_b) {
  if (sort_order_a != sort_order_b) return sort_order_a < sort_order_b;
  auto la = group_leading_number(name_a), lb = group_leading_number(name_b);
  if (la != lb) return la < lb;
  return name_a < name_b;
}

std::string hukou_status_text(bool separated, bool vacant) {
  if (separated && vacant) return "人在户不在、户在人不在";
  if (separated) return "人在户不在";
  if (vacant) return "户在人不在";
  return "";
}

// Only true, the number 1 and the text "1" count as set; null, 2 and "true" do not.
static bool flag_set(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1;
  if (v.is_string()) return v.get<std::string>() == "1";
  return false;
}

// A stored text wins even when the two flags say otherwise. A flag missing from the row counts as
// not set.
std::string hukou_status_of(const json& row) {
  auto it = row.find("hukou_status");
  if (it != row.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  auto get = [&](const char* k) { auto f = row.find(k); return f == row.end() ? false : flag_set(*f); };
  return hukou_status_text(get("is_separated"), get("is_vacant"));
}

// A null life_status counts as living. The parentheses are needed because callers append this
// after other AND terms, and a bare OR would let deleted residents through.
std::string living_resident_sql(const std::string& r) {
  return r + ".deleted_at IS NULL AND (" + r + ".life_status IS NULL OR " + r + ".life_status = '在世')";
}

std::string living_resident_join_sql(const std::string& r) {
  return r + ".deleted_at IS NULL AND COALESCE(" + r + ".life_status, '在世') = '在世'";
}

// Texts are capped at 18 digits because the largest, 999999999999999999, still fits a long long,
// so the loop cannot overflow. A sign, a blank or any other character gives 0, and a fraction is
// cut off: 12.9 becomes 12.
long long as_id(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 18) return 0;
    long long n = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return 0;
      n = n * 10 + (ch - '0');
    }
    return n;
  }
  return 0;
}

// Zero values give an empty text, and IN () is a syntax error on MySQL, so callers must handle an
// empty list first.
std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out += i ? ",%s" : "%s";
  return out;
}

// query may be called twice, so it should only read. The key is pasted into the SQL as it stands
// and must be an index name fixed in code, not input. Errors other than the missing index go on to
// the caller.
std::vector<db::Row> forcing_index(db::Connection& c,
                                   const std::function<std::vector<db::Row>(const std::string& hint)>& query,
                                   const std::string& key) {
  if (c.is_sqlite()) return query("");
  constexpr int kNoSuchKey = 1176;  // an index hint names a key the table lacks
  try {
    return query(" FORCE INDEX (" + key + ")");
  } catch (const db::Error& e) {
    if (e.code != kNoSuchKey) throw;
  }
  return query("");
}

std::vector<db::Row> by_household_relation(db::Connection& c,
                                           const std::function<std::vector<db::Row>(const std::string& hint)>& query) {
  return forcing_index(c, query, "idx_household_relation");
}

// Ids of 0 or less are dropped, which covers values as_id could not read. The rest go out in
// chunks that bound the placeholders of one statement: 1200 distinct ids make queries of 500, 500
// and 200.
std::map<long long, long long> member_counts(db::Connection& c, const std::vector<long long>& household_ids) {
  std::map<long long, long long> out;
  std::vector<long long> ids;
  for (long long id : household_ids)
    if (id > 0) ids.push_back(id);
  if (ids.empty()) return out;
  std::sort(ids.begin(), ids.end());
  // Without repeats no household falls into two chunks, so each count below is complete and can be
  // assigned rather than added up.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    size_t n = std::min(kChunk, ids.size() - at);
    db::Args args(ids.begin() + static_cast<long>(at), ids.begin() + static_cast<long>(at + n));
    auto rows = by_household_relation(c, [&](const std::string& hint) {
      return c.query("SELECT r.household_id AS hid, COUNT(*) AS n FROM residents r" + hint +
                         " WHERE r.household_id IN (" + placeholders(n) + ") AND " + living_resident_sql("r") +
                         " GROUP BY r.household_id",
                     args);
    });
    for (const auto& row : rows) out[as_id(row["hid"])] = as_id(row["n"]);
  }
  return out;
}

}  // namespace velso::api::registry
