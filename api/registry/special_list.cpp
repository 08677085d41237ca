// The register list of a special kind, as its list route and the export
// serve it: q over the kind's search columns, the veteran status filters,
// newest first, rows serialised and veterans marked 优抚对象.
#include <algorithm>

#include "api/db/listing.hpp"
#include "api/registry/residents_common.hpp"
#include "api/registry/special.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api::special {

namespace {

std::string value_text(const json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Starting from 1=1 lets each filter append " AND ..." without asking whether it is the first. The
// args must be pushed in the order their %s marks appear in sql.
struct Where {
  std::string sql = "1=1";
  db::Args args;
};

// q over the kind's search columns. Masked numbers match only whole, so a
// masked list cannot be probed digit by digit.
void add_search(Where& w, const SpecialKind& k, const std::string& q, bool masked) {
  if (q.empty() || k.search.empty()) return;
  const std::string pattern = db::contains_pattern(q);
  const std::string number = idcard::normalize_id_card(q);
  std::vector<std::string> ors;
  for (const auto& col : k.search) {
    if (masked && (col == "id_card" || col == "phone")) {
      // With nothing left of q after normalising, an equality test would match the rows whose
      // number is empty, so the column is left out.
      if (number.empty()) continue;
      // The column is brought to upper case without spaces before the comparison, so a stored "138
      // 0000 0000" is compared as "13800000000".
      ors.push_back("UPPER(REPLACE(t." + col + ", ' ', ''))=%s");
      w.args.push_back(number);
      continue;
    }
    ors.push_back(db::contains_sql("t." + col, q));
    w.args.push_back(pattern);
  }
  // The brackets keep the ORs together; without them the status filter appended later would bind
  // to the last alternative only.
  if (!ors.empty()) w.sql += " AND (" + text::join(ors, " OR ") + ")";
}

struct LinkedPerson {
  std::string birth_date, id_card;
};

// 优抚对象 of a veteran row: the linked resident's birth date and number,
// else the row's own (unmasked) number.
bool row_is_youfu(const db::Row& row, const std::map<long long, LinkedPerson>& people) {
  const std::string status = value_text(row.value("service_status", json(nullptr)));
  const json& rid = row.contains("resident_id") ? row["resident_id"] : json(nullptr);
  if (rid.is_number()) {
    auto it = people.find(rid.get<long long>());
    // A linked resident decides alone, even if its birth date is empty. The row's own number is
    // used only when there is no link or the resident was not found.
    if (it != people.end()) return is_youfu(status, it->second.birth_date, it->second.id_card);
  }
  return is_youfu(status, "", value_text(row.value("id_card", json(nullptr))));
}

std::map<long long, LinkedPerson> linked_people(db::Connection& c, const std::vector<long long>& ids) {
  std::map<long long, LinkedPerson> out;
  // An empty list would give "IN ()", which MySQL refuses. Ids without a resident are simply
  // absent from the map.
  if (ids.empty()) return out;
  db::Args args(ids.begin(), ids.end());
  for (const auto& r : c.query("SELECT id, birth_date, id_card FROM residents WHERE id IN (" +
                                   registry::placeholders(ids.size()) + ")",
                               args))
    out[r["id"].get<long long>()] = {value_text(r["birth_date"]), value_text(r["id_card"])};
  return out;
}

std::vector<long long> resident_ids_of(const std::vector<db::Row>& rows) {
  std::vector<long long> ids;
  for (const auto& r : rows) {
    auto it = r.find("resident_id");
    if (it != r.end() && it->is_number() && it->get<long long>() > 0) ids.push_back(it->get<long long>());
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

RegisterPage list_register(db::Connection& conn, const SpecialKind& k, const RegisterQuery& rq) {
  const bool masked = k.mask && !rq.plain;
  const std::string q = text::strip(rq.q);
  const std::string status = k.veteran_status ? text::strip(rq.service_status) : "";
  const bool youfu_only = status == "优抚对象" || status == "优抚";
  RegisterPage page;
  std::vector<db::Row> rows;
  // Has to come before the queries below, which name service_status.
  if (k.veteran_status) ensure_veteran_status_column(conn);
  Where w;
  add_search(w, k, q, masked);
  if (status == "退役军人" || status == "现役军人") {
    w.sql += " AND t.service_status=%s";
    w.args.push_back(status);
  }
  if (youfu_only) {
    // SQL only removes active soldiers here; the age test runs in row_is_youfu, so all candidates
    // are read and the total is known only afterwards. COALESCE keeps rows with a null status,
    // which NOT IN would drop although they count as retired.
    w.sql += " AND COALESCE(t.service_status, '') NOT IN (%s, %s)";
    w.args.push_back("现役");
    w.args.push_back("现役军人");
    auto cands = conn.query("SELECT t.id, t.resident_id, t.service_status, t.id_card FROM " + k.table + " t WHERE " +
                                w.sql + " ORDER BY t.id DESC",
                            w.args);
    auto people = linked_people(conn, resident_ids_of(cands));
    std::vector<long long> kept;
    for (const auto& r : cands)
      if (row_is_youfu(r, people)) kept.push_back(r["id"].get<long long>());
    page.total = static_cast<long long>(kept.size());
    // Paging is done on the kept ids, not in SQL, because a LIMIT on the candidates would count
    // rows that fail the age test. Only the rows of the page are then read in full.
    const auto range = db::page_range({rq.limit, rq.offset}, page.total);
    if (range.first < range.last) {
      std::vector<long long> ids(kept.begin() + range.first, kept.begin() + range.last);
      // IN does not keep the order of its ids, so newest first has to be asked for again.
      rows = conn.query("SELECT t.* FROM " + k.table + " t WHERE t.id IN (" + registry::placeholders(ids.size()) +
                            ") ORDER BY t.id DESC",
                        db::Args(ids.begin(), ids.end()));
    }
  } else {
    // The count and the page use the same condition and args, so the total fits the rows served.
    page.total = conn.scalar("SELECT COUNT(*) FROM " + k.table + " t WHERE " + w.sql, w.args).get<long long>();
    rows = conn.query("SELECT t.* FROM " + k.table + " t WHERE " + w.sql + " ORDER BY t.id DESC LIMIT " +
                          std::to_string(rq.limit) + " OFFSET " + std::to_string(rq.offset),
                      w.args);
  }

  // Items are built in row order; the veteran loop below relies on items[i] belonging to rows[i].
  for (const auto& r : rows) page.items.push_back(serialize_row(r, rq.plain, k.mask));
  if (k.veteran_status && !rows.empty()) {
    std::map<long long, LinkedPerson> people;
    bool known = true;
    try {
      people = linked_people(conn, resident_ids_of(rows));
    } catch (const db::Error&) {
      // If the residents cannot be read, the list is still served, with no row marked, since
      // judging without them could give a different answer for linked rows.
      known = false;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string raw = normalize_veteran_status(value_text(rows[i].value("service_status", json(nullptr))));
      const bool youfu = known && row_is_youfu(rows[i], people);
      page.items[i]["is_youfu"] = youfu;
      // The mark takes the place of the status shown, while service_status_raw keeps the
      // normalised one: a retired veteran of 63 shows 优抚对象 with 退役军人 as raw.
      page.items[i]["service_status"] = youfu ? "优抚对象" : raw;
      page.items[i]["service_status_raw"] = raw;
      page.items[i]["youfu_label"] = youfu ? "优抚对象" : "";
    }
  }
  return page;
}

}  // namespace velso::api::special
