// The certificate archive: resident and household attachments searched by
// category, person and keyword, each with the name of the person it belongs to.
#include <set>

#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/civil/civil.hpp"
#include "api/registry/residents_common.hpp"
#include "util/text.hpp"

namespace velso::api::civil {

namespace {

namespace F = http::F;

// Answers one search over the attachments of residents and households with a page of rows, the
// total and the category list. The query fields become conditions and arguments in archive_filter,
// and archive_page runs them twice, once to count and once to fetch. If the table cannot be
// searched with its remark column, the same search is repeated without it. The person names are
// looked up afterwards in a second transaction and written into the finished items.
const http::Model kArchiveQuery("CertArchiveQuery", {
                                                        F::str("q").dflt("").max_length(200),
                                                        F::str("category").dflt("").max_length(64),
                                                        F::integer("resident_id").dflt(0),
                                                        F::integer("page").dflt(1).ge(1),
                                                        F::integer("page_size").dflt(50).ge(1).le(200),
                                                    });

// Conditions and their arguments grow together: the n-th argument belongs to the n-th %s over all
// conditions, so each push to one list must keep step with the other. The starting condition has
// no placeholder.
struct Filter {
  std::vector<std::string> conds = {"a.entity_type IN ('resident','household')"};
  db::Args args;
};

Filter archive_filter(Connection& conn, const http::Fields& q, bool with_remark) {
  Filter f;
  const std::string category = text::strip(q.str("category"));
  if (!category.empty() && category != "全部类别") {
    f.conds.push_back("a.category=%s");
    f.args.push_back(category);
  }
  // A resident's search also takes in the attachments of the household that resident belongs to.
  // Resident 7 in household 3 gives two placeholders with the arguments 7, 3; without a household,
  // or with an unknown resident, just the first condition remains. 0 means no person filter.
  if (long long rid = q.int_or("resident_id", 0); rid != 0) {
    auto r = conn.one("SELECT household_id FROM residents WHERE id=%s", {rid});
    long long hid = r ? registry::as_id((*r)["household_id"]) : 0;
    std::string cond = "(a.entity_type='resident' AND a.entity_id=%s)";
    f.args.push_back(rid);
    if (hid > 0) {
      cond = "(" + cond + " OR (a.entity_type='household' AND a.entity_id=%s))";
      f.args.push_back(hid);
    }
    f.conds.push_back(cond);
  }
  if (const std::string kw = text::strip(q.str("q")); !kw.empty()) {
    const std::string like = db::contains_pattern(kw);
    f.conds.push_back(with_remark ? db::any_contains_sql({"a.file_name", "a.category", "a.remark"}, kw)
                                  : db::any_contains_sql({"a.file_name", "a.category"}, kw));
    // One pattern for each searched column: two for file name and category, and a third when
    // remark is searched too.
    f.args.insert(f.args.end(), {like, like});
    if (with_remark) f.args.push_back(like);
  }
  return f;
}

// id → name of the people the attachments belong to, in one query per entity type.
std::map<long long, std::string> names_of(Connection& conn, const char* sql, const std::set<long long>& ids) {
  std::map<long long, std::string> out;
  // Returning early avoids an empty IN () list, which MySQL rejects. The sql passed in must end
  // with the open bracket that is closed below.
  if (ids.empty()) return out;
  for (const auto& r : conn.query(sql + registry::placeholders(ids.size()) + ")", db::Args(ids.begin(), ids.end())))
    out[registry::as_id(r["id"])] = db::text_of(r, "n");
  return out;
}

void add_person_names(Connection& conn, json& items) {
  std::set<long long> residents, households;
  // Ids are gathered by type first, so a page of 200 items costs at most two queries. Resident 5
  // and household 5 are different records, hence the separate sets and maps.
  for (const auto& it : items)
    (db::text_of(it, "entity_type") == "resident" ? residents : households).insert(registry::as_id(it["entity_id"]));
  auto rn = names_of(conn, "SELECT id, name AS n FROM residents WHERE id IN (", residents);
  auto hn = names_of(conn, "SELECT id, head_name AS n FROM households WHERE id IN (", households);
  for (auto& it : items) {
    const auto& names = db::text_of(it, "entity_type") == "resident" ? rn : hn;
    auto found = names.find(registry::as_id(it["entity_id"]));
    // An attachment whose owner row is gone still gets the field, as an empty text.
    it["person_name"] = found == names.end() ? "" : found->second;
  }
}

json archive_page(Connection& conn, const http::Fields& q) {
  const long long size = q.int_or("page_size", 50);
  const db::PageWindow w = db::page_window(q.int_or("page", 1), size);
  const std::string page = " ORDER BY a.id DESC LIMIT " + std::to_string(w.limit) + " OFFSET " + std::to_string(w.offset);
  const std::string cols = "a.id, a.entity_type, a.entity_id, a.category, a.file_name, a.mime_type, a.file_size, a.created_at";
  long long total = 0;
  std::vector<db::Row> rows;
  // An older table without remark is searched and served without it.
  auto select = [&](bool with_remark) {
    // Count and page share one filter, so the total matches the rows being paged. A second run
    // overwrites whatever total and rows the first one left.
    Filter f = archive_filter(conn, q, with_remark);
    const std::string where = db::where_sql(f.conds);
    total = registry::as_id(conn.scalar("SELECT COUNT(*) FROM attachments a" + where, f.args));
    rows = conn.query("SELECT " + cols + (with_remark ? ", a.remark" : "") + " FROM attachments a" + where + page, f.args);
    if (!with_remark)
      for (auto& r : rows) r["remark"] = "";
  };
  // A busy database is no missing column (503, not 400).
  try {
    select(true);
  } catch (const db::Busy&) {
    throw;
  } catch (const db::Error&) {
    // The retry is made on any other database error, not just a missing column; a second failure
    // becomes the 400 answer.
    try {
      select(false);
    } catch (const db::Busy&) {
      throw;
    } catch (const db::Error&) {
      fail(400, "附件表不可用，请检查数据库后重试");
    }
  }
  json items = json::array();
  for (auto& r : rows) items.push_back(with_stamp_texts(std::move(r)));
  return {{"total", total}, {"items", std::move(items)}, {"categories", cert_cats()}};
}

}  // namespace

void declare_archive(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/cert-archive", {.guard = Guard::user, .query = &kArchiveQuery}, [](Ctx& c) {
    json reply = c.s.tx([&](Connection& conn) { return archive_page(conn, c.query); });
    // add_person_names reads entity_type and entity_id from the items, so both columns have to
    // stay in the select list of archive_page.
    c.s.tx([&](Connection& conn) { add_person_names(conn, reply["items"]); });
    return ok(reply);
  });
}

}  // namespace velso::api::civil
