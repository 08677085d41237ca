// GET /api/quality/checkup: problems of the registry, each rule newest
// first up to its limit, with a health score.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "api/modules/quality/quality_internal.hpp"
#include "api/registry/residents_common.hpp"

namespace velso::api::quality {

namespace {

constexpr size_t kItemCap = 500;

std::string str(const db::Row& r, const char* key) { return db::text_of(r, key); }
std::string id_text(const db::Row& r) { return std::to_string(registry::as_id(r["id"])); }

json issue(const char* type, int severity, std::string title, const std::string& ref_type, const db::Row& r,
           json extra, const std::string& go) {
  return {{"type", type},
          {"severity", severity},
          {"title", std::move(title)},
          {"ref_type", ref_type},
          {"ref_id", registry::as_id(r["id"])},
          {"extra", extra.is_null() ? json::object() : std::move(extra)},
          {"goto", go}};
}

// Names compare byte for byte on both databases (MariaDB's collations
// ignore case and trailing blanks).
std::string differs(const Connection& c, const std::string& a, const std::string& b) {
  return c.is_sqlite() ? a + " <> " + b : "BINARY " + a + " <> BINARY " + b;
}

// The rows of a query with a NOT EXISTS over households' members, of the
// households hinted as sql(hint) names them. MariaDB would materialise the
// living members of the whole village for it: it is read per household
// there (SET STATEMENT, which MySQL does not parse; it runs the query as
// written), the households newest first on their primary key, not by the
// deleted_at index and a look-up each.
std::vector<db::Row> per_household(Connection& c, const std::function<std::string(const std::string& hint)>& sql) {
  constexpr int kParseError = 1064;
  if (c.is_sqlite()) return c.query(sql(""));
  const std::string by_key = sql(" FORCE INDEX (PRIMARY)");
  try {
    return c.query("SET STATEMENT optimizer_switch='materialization=off' FOR " + by_key);
  } catch (const db::Error& e) {
    if (e.code != kParseError) throw;
  }
  return c.query(by_key);
}

// Living residents whose number, blanks removed, is neither 15 nor 18
// characters long. MariaDB tests the numbers on the ID-card index alone and
// reads the rows of those it finds; it would read every row otherwise.
std::vector<db::Row> invalid_id_cards(Connection& c, const std::string& living, const std::string& blank_id) {
  const std::string odd = "NOT " + blank_id + " AND CHAR_LENGTH(REPLACE(r.id_card, ' ', '')) NOT IN (15, 18)";
  if (c.is_sqlite())
    return c.query("SELECT r.id, COALESCE(r.name, '') AS name, r.id_card FROM residents r WHERE " + living + " AND " +
                   odd + " ORDER BY r.id DESC LIMIT 200");
  return registry::forcing_index(
      c,
      [&](const std::string& hint) {
        return c.query("SELECT p.id, COALESCE(p.name, '') AS name, p.id_card FROM (SELECT r.id FROM residents r" + hint +
                       " WHERE " + odd + ") x JOIN residents p ON p.id = x.id WHERE " +
                       registry::living_resident_sql("p") + " ORDER BY p.id DESC LIMIT 200");
      },
      "idx_id_card");
}

// Living heads whose name differs from their household's registered head.
// MariaDB reads the heads in one pass over the residents and their
// households by key: a look-up of the head of every household, and its row
// for the name, costs more.
std::vector<db::Row> mismatched_heads(Connection& c) {
  const std::string where = " WHERE h.deleted_at IS NULL AND TRIM(h.head_name) <> '' AND " +
                            differs(c, "COALESCE(r.name, '')", "h.head_name") + " ORDER BY h.id DESC, r.id DESC LIMIT 200";
  const std::string head = "r.relation = '户主' AND " + registry::living_resident_join_sql("r");
  if (c.is_sqlite())
    return c.query("SELECT h.id, h.head_name, COALESCE(r.name, '') AS member_name FROM households h "
                   "JOIN residents r ON r.household_id = h.id AND " + head + where);
  return c.query("SELECT h.id, h.head_name, COALESCE(r.name, '') AS member_name FROM residents r USE INDEX () "
                 "STRAIGHT_JOIN households h ON h.id = r.household_id AND " + head + where);
}

}  // namespace

json checkup(Connection& c, bool plain) {
  const std::string living = registry::living_resident_sql("r");
  // A household's members looked up by its id (and relation), the status
  // compared on the index entry.
  const std::string living_member =
      "SELECT 1 FROM residents r WHERE r.household_id = h.id AND " + registry::living_resident_join_sql("r");
  const std::string blank_id = "(r.id_card IS NULL OR TRIM(r.id_card) = '')";
  json items = json::array();
  auto add = [&items](json it) { items.push_back(std::move(it)); };

  for (const auto& r : per_household(c, [&](const std::string& hint) {
         return "SELECT h.id, h.household_no, h.head_name FROM households h" + hint +
                " WHERE h.deleted_at IS NULL AND EXISTS (" + living_member + ") AND NOT EXISTS (" + living_member +
                " AND r.relation = '户主') ORDER BY h.id DESC LIMIT 200";
       }))
    add(issue("missing_head", 1, "户籍户#" + id_text(r) + " 缺少在世户主关系", "household", r,
              {{"household_no", r["household_no"]}, {"head_name", r["head_name"]}}, "households"));

  // A blank number is empty or begins with a blank: a range of the ID-card
  // index (+: not the deleted_at index, which SQLite would take).
  for (const auto& r : c.query("SELECT r.id, COALESCE(r.name, '') AS name, r.household_id FROM residents r WHERE +" +
                               living + " AND (r.id_card IS NULL OR r.id_card = '' OR (r.id_card >= ' ' AND "
                               "r.id_card < '!')) AND " + blank_id + " ORDER BY r.id DESC LIMIT 200"))
    add(issue("missing_id_card", 2, "居民#" + id_text(r) + " " + str(r, "name") + " 未填身份证", "resident", r,
              {{"household_id", r["household_id"]}}, "residents"));

  for (const auto& r : invalid_id_cards(c, living, blank_id))
    add(issue("invalid_id_card", 2, "居民#" + id_text(r) + " " + str(r, "name") + " 身份证位数异常", "resident", r,
              {{"id_card", Services::mask_id_card(r["id_card"], plain)}}, "residents"));

  for (const auto& r : c.query("SELECT r.id, COALESCE(r.name, '') AS name FROM residents r WHERE " + living +
                               " AND (r.household_id IS NULL OR r.household_id = 0) ORDER BY r.id DESC LIMIT 200"))
    add(issue("orphan_resident", 2, "居民#" + id_text(r) + " " + str(r, "name") + " 未挂户籍户", "resident", r, nullptr,
              "residents"));

  for (const auto& r : c.query("SELECT h.id, h.household_no FROM households h WHERE h.deleted_at IS NULL "
                               "AND h.is_separated = 1 AND (h.actual_address IS NULL OR TRIM(h.actual_address) = '') "
                               "ORDER BY h.id DESC LIMIT 200"))
    add(issue("separated_no_address", 2, "户#" + id_text(r) + " 已标人户分离但未填实际住址", "household", r,
              {{"household_no", r["household_no"]}}, "households"));

  for (const auto& r : per_household(c, [&](const std::string& hint) {
         return "SELECT h.id FROM households h" + hint + " WHERE h.deleted_at IS NULL AND h.is_vacant = 1 AND NOT EXISTS (" +
                living_member + ") ORDER BY h.id DESC LIMIT 100";
       }))
    add(issue("vacant_ok", 4, "空挂户#" + id_text(r) + " 无在世成员（状态正常可忽略）", "household", r, nullptr,
              "households"));

  struct Register {
    const char* table;
    const char* label;
    const char* link;  // the column that ties a row to the registry
    const char* name;
    const char* unlinked;
  };
  const Register registers[] = {{"veterans", "军人", "resident_id", "name", " 未关联居民"},
                                {"party_members", "党员", "resident_id", "name", " 未关联居民"},
                                {"disabled_persons", "残疾人", "resident_id", "name", " 未关联居民"},
                                {"dibao_households", "低保户", "household_id", "head_name", " 未关联户籍户"},
                                {"tekun_households", "特困户", "household_id", "head_name", " 未关联户籍户"}};
  for (const Register& reg : registers) {
    const std::string link = reg.link;
    for (const auto& r : c.query(std::string("SELECT id, COALESCE(") + reg.name + ", '') AS name FROM " + reg.table +
                                 " WHERE " + link + " IS NULL OR " + link + " = 0 ORDER BY id DESC LIMIT 100"))
      add(issue("special_unlinked", 3, std::string(reg.label) + "#" + id_text(r) + " " + str(r, "name") + reg.unlinked,
                reg.table, r, nullptr, reg.table));
  }

  for (const auto& r : mismatched_heads(c))
    add(issue("head_name_mismatch", 2,
              "户#" + id_text(r) + " 登记户主「" + str(r, "head_name") + "」与成员户主「" + str(r, "member_name") + "」不一致",
              "household", r, nullptr, "households"));

  sort_by_severity(items);
  long long problems = 0;
  for (const auto& it : items) problems += it["type"] != "vacant_ok";
  json out = json::object();
  out["total"] = problems;
  out["info_total"] = items.size();
  out["summary"] = summary_of(items);
  if (items.size() > kItemCap) items.erase(items.begin() + static_cast<std::ptrdiff_t>(kItemCap), items.end());
  out["items"] = std::move(items);
  out["score"] = std::max(0LL, 100 - std::min(100LL, 2 * problems));
  return out;
}

}  // namespace velso::api::quality
