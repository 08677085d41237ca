/*
 * Lists households page by page with address, group, member count and register tags, and holds the
 * helpers that write register rows and soft-delete a household. A list query becomes a filter, a
 * count and one or more statements that cut ids in display order; a filtered list sorts its
 * matches at once, an unfiltered one walks the groups. Rows come with their side data in the
 * cutting statement or are read by id afterwards, and both paths end in one decorator. The write
 * helpers open no transaction, so a caller that needs their statements to hold together has to
 * provide one.
 */
#include "api/registry/households.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "api/core/hooks.hpp"
#include "api/db/kept.hpp"
#include "api/registry/doorplate.hpp"
#include "api/registry/residents_common.hpp"
#include "api/registry/special.hpp"
#include "api/schema/key_forms.hpp"
#include "api/schema/schema.hpp"
#include "util/text.hpp"

namespace velso::api::households {

namespace {

std::string text_of(const json& row, const char* k) {
  auto it = row.find(k);
  if (it == row.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Accepts a flag as true, as the number 1 or as the text "1" with space around it. Null, 2 and the
// text "true" all read as false.
bool flag_of(const json& row, const char* k) {
  auto it = row.find(k);
  if (it == row.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() == 1;
  if (it->is_string()) return text::strip(it->get<std::string>()) == "1";
  return false;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// NOT NULL with a default of 0 gives the rows already stored a valid land area when the column is
// added.
void ensure_land_area_column(db::Connection& c) {
  schema::ensure_column(
      c, "households", "land_area", "ALTER TABLE households ADD COLUMN land_area REAL NOT NULL DEFAULT 0",
      "ALTER TABLE households ADD COLUMN land_area DECIMAL(16,6) NOT NULL DEFAULT 0 COMMENT '户主耕地面积(亩)' "
      "AFTER head_name");
}

double land_area_number(const json& v) {
  if (v.is_number()) {
    // NaN and infinity become 0, since JSON has no number for them.
    double d = v.get<double>();
    return std::isfinite(d) ? d : 0;
  }
  if (v.is_string()) {
    std::string s = text::strip(v.get<std::string>());
    if (s.empty()) return 0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole text has to be a number: "12.5" gives 12.5, while "12.5x" stops early and gives 0.
    // "1e999" overflows to infinity and ends as 0 too.
    if (end != s.c_str() + s.size() || !std::isfinite(d)) return 0;
    return d;
  }
  return 0;
}

std::string number_text(double v) {
  // Whole values print without a point or exponent, so 3.0 gives "3". The bound keeps the cast
  // within long long and sends infinity to the other branch.
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[64];
  // Takes the fewest digits that read back as the same double; 17 are enough for any finite one.
  // 1234.5678 prints as 1234.57 and 1234.568 first and is exact at 8 digits.
  for (int prec = 6; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// Keeps the first ten bytes, so "YYYY-MM-DD hh:mm:ss" is cut to its date. Shorter text and values
// that are not text, null among them, pass through unchanged.
json date_text(const json& v) {
  if (!v.is_string()) return v;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() > 10 ? s.substr(0, 10) : s;
}

// The order is fixed: a row with both flags reads 空挂、人户分离.
std::string flag_tags(const json& row) {
  std::vector<std::string> tags;
  if (flag_of(row, "is_vacant")) tags.push_back("空挂");
  if (flag_of(row, "is_separated")) tags.push_back("人户分离");
  return text::join(tags, "、");
}

// The phrases are searched anywhere in the text, so one status can set both flags. Wording that
// holds none of them leaves both false, like the neutral words.
HukouFlags hukou_flags_of(std::string_view status_text) {
  std::string s = text::strip(status_text);
  HukouFlags f;
  if (s.empty() || s == "正常" || s == "无" || s == "—" || s == "-") return f;
  f.separated = contains(s, "人在户不在") || contains(s, "人户分离");
  f.vacant = contains(s, "户在人不在") || contains(s, "空挂");
  return f;
}

// h is pasted into the SQL as it stands, so it has to be the table alias of the surrounding
// statement.
std::string not_deleted_sql(const std::string& h) { return h + ".deleted_at IS NULL"; }

namespace {

const char* const kHouseJoin = " LEFT JOIN houses ho ON ho.id = h.house_id";
const char* const kGroupJoin = " LEFT JOIN village_groups g ON g.id = h.group_id";

// where and args have to stay in step: whoever adds a condition with placeholders appends its
// arguments right after, in the same order.
struct Filter {
  std::string from = " FROM households h";
  std::string where;
  db::Args args;
  bool filtered = false;  // more than the recycle-bin test
  // Passing through here is what makes list sort the matches instead of walking the groups.
  void add(const std::string& cond) {
    where += " AND " + cond;
    filtered = true;
  }
};

// Values of special, flag or group_id that are not recognised add no condition, so they widen the
// list rather than empty it.
Filter filter_of(const ListQuery& q) {
  Filter f;
  f.where = " WHERE " + not_deleted_sql("h");
  // The needed joins are noted here and appended once at the end. Two conditions may need the same
  // join, and a list without them counts households alone.
  bool house = false, group = false;
  if (std::string kw = text::strip(q.q); !kw.empty()) {
    f.add(db::any_contains_sql(
        {"h.household_no", "h.head_name", "ho.address", "ho.room_no", "h.actual_address", "g.name"}, kw));
    // One copy of the pattern for each of the six columns above.
    f.args.insert(f.args.end(), 6, registry::contains_pattern(kw));
    house = group = true;
  }
  if (std::string b = text::strip(q.building); !b.empty()) {
    f.add(db::contains_sql("ho.building", b));
    f.args.push_back(registry::contains_pattern(b));
    house = true;
  }
  // The word becomes part of a table name, which cannot be bound as a parameter, so only these two
  // fixed values may reach the SQL.
  if (q.special == "dibao" || q.special == "tekun")
    f.add("EXISTS (SELECT 1 FROM " + q.special + "_households sp WHERE sp.household_id = h.id)");
  if (q.flag == "vacant")
    f.add("h.is_vacant = 1");
  else if (q.flag == "separated")
    f.add("h.is_separated = 1");
  else if (q.flag == "normal")
    f.add("COALESCE(h.is_vacant, 0) = 0 AND COALESCE(h.is_separated, 0) = 0");
  std::string gid = text::strip(q.group_id);
  if (text::is_ascii_digits(gid)) {
    f.add("h.group_id = %s");
    // Up to 18 digits always fit a long long. stoll would throw on a number out of range, so a
    // longer id is bound as text.
    f.args.push_back(gid.size() <= 18 ? json(std::stoll(gid)) : json(gid));
  } else if (gid == "none") {
    f.add("h.group_id IS NULL");
  }
  if (house) f.from += kHouseJoin;
  if (group) f.from += kGroupJoin;
  return f;
}

// One stretch of the group order: groups whose order keys tie (their
// households interleave by number), or, last, the households without a group.
struct Bucket {
  std::vector<long long> group_ids;  // empty: no group
};

std::vector<Bucket> buckets(db::Connection& c) {
  std::vector<Bucket> out;
  json last_order, last_name;
  for (const auto& row : db::kept_query(c, "SELECT id, sort_order, name FROM village_groups ORDER BY " +
                                               registry::group_order_sql("village_groups") + ", id")) {
    // Rows arrive in display order, so comparing with the row before is enough to find ties.
    // Groups (1, A), (1, A) and (2, B) give two buckets, the first with two ids.
    if (out.empty() || row["sort_order"] != last_order || row["name"] != last_name) out.emplace_back();
    out.back().group_ids.push_back(registry::as_id(row["id"]));
    last_order = row["sort_order"];
    last_name = row["name"];
  }
  // Added even when there are no groups. Without it, households outside the groups would be in the
  // total but on no page.
  out.emplace_back();
  return out;
}

// Appends its ids to args, so at the call args may hold only the parameters of the text before
// this condition.
std::string bucket_sql(const Bucket& b, db::Args& args) {
  // A household whose group row no longer exists counts as having no group, which still gives it a
  // place in the order.
  if (b.group_ids.empty()) return "(h.group_id IS NULL OR h.group_id NOT IN (SELECT id FROM village_groups))";
  args.insert(args.end(), b.group_ids.begin(), b.group_ids.end());
  return "h.group_id IN (" + registry::placeholders(b.group_ids.size()) + ")";
}

// The statements that cut a page: each selects the ids (h.id) of a stretch
// of the page in `order`, ending in LIMIT %s OFFSET %s; the number of rows
// it gave.
using Cut = std::function<long long(const std::string& ids_sql, const std::string& order, db::Args args)>;

// Cuts an unfiltered page by walking the group order bucket by bucket:
// inside a bucket the households come in (group_id, household_no, id) index
// order, so no query sorts the whole register.
void page_by_buckets(db::Connection& c, const Filter& f, long long skip, long long need, const Cut& cut) {
  for (auto& b : buckets(c)) {
    if (need <= 0) break;
    db::Args args = f.args;
    std::string cond = bucket_sql(b, args);
    // With skip 30, need 20 and buckets of 25, 10 and 40, the first is passed and skip falls to 5.
    // The second gives 5 rows from offset 5, and the third gives the other 15 from its start.
    if (skip > 0) {
      long long n = registry::as_id(db::kept_scalar(c, "SELECT COUNT(*)" + f.from + f.where + " AND " + cond, args));
      if (n <= skip) {
        skip -= n;
        continue;
      }
    }
    args.push_back(need);
    args.push_back(skip);
    // need falls by the rows really returned, so a bucket that runs short leaves the rest to the
    // next.
    need -= cut("SELECT h.id" + f.from + f.where + " AND " + cond + " ORDER BY h.household_no, h.id LIMIT %s OFFSET %s",
                "h.household_no, h.id", std::move(args));
    // The offset is used up in the first bucket that is cut; later ones start at their first
    // household and need no count.
    skip = 0;
  }
}

// Uses the aliases h, ho and g, so every statement built on it has to add both joins.
const std::string kItemSelect =
    "SELECT h.*, ho.address AS house_address, ho.building, ho.unit, ho.room_no, g.name AS group_name, "
    "g.code AS group_code";

// MySQL: the member count and the registers of a row's household, read with
// the row (their keys are dropped when it is decorated).
const char* const kMembersKey = "served_member_count";
const char* const kDibaoKey = "served_dibao";
const char* const kTekunKey = "served_tekun";
// Longer pages (the export's chunks) look their side data up by the batch.
constexpr long long kSideReadsMax = 500;

// MySQL: the rows of a stretch of the page with their side data, in the
// statement that cuts it, saving the round trips of the look-ups.
std::vector<db::Row> rows_with_side_reads(db::Connection& c, const std::string& ids_sql, const std::string& order,
                                          const db::Args& args) {
  return registry::by_household_relation(c, [&](const std::string& hint) {
    // The inner query narrows the page to its ids first, so the subqueries run for those rows
    // alone. The order is given again outside because a join need not keep the order of a derived
    // table, and it has to be valid in both places.
    return c.query(kItemSelect + ", (SELECT COUNT(*) FROM residents m" + hint + " WHERE m.household_id = h.id AND " +
                       registry::living_resident_sql("m") + ") AS " + kMembersKey +
                       ", EXISTS (SELECT 1 FROM dibao_households d WHERE d.household_id = h.id) AS " + kDibaoKey +
                       ", EXISTS (SELECT 1 FROM tekun_households t WHERE t.household_id = h.id) AS " + kTekunKey +
                       " FROM (" + ids_sql + ") p JOIN households h ON h.id = p.id" + kHouseJoin + kGroupJoin +
                       " ORDER BY " + order,
                   args);
  });
}

}  // namespace

ListPage list(db::Connection& c, const ListQuery& q) {
  Filter f = filter_of(q);
  ListPage page;
  page.total = registry::as_id(db::kept_scalar(c, "SELECT COUNT(*)" + f.from + f.where, f.args));
  // Rows left for this page: limit 20, offset 95 and total 100 give 5. An offset past the end
  // gives 0, and no page statement is sent.
  long long need = std::min(q.limit, page.total - std::min(q.offset, page.total));
  if (need <= 0) return page;
  // Rows read with their side data, else the ids whose rows are read after.
  bool side_reads = !c.is_sqlite() && need <= kSideReadsMax;
  std::vector<long long> ids;
  // May run several times for one page, once per bucket, and adds to page.items or ids. Either way
  // it returns the number of rows, which page_by_buckets subtracts from need.
  Cut cut = [&](const std::string& ids_sql, const std::string& order, db::Args args) -> long long {
    if (side_reads) {
      try {
        auto rows = rows_with_side_reads(c, ids_sql, order, args);
        for (auto& row : rows) page.items.push_back(std::move(row));
        // Moving the rows out leaves the vector's length unchanged, so the count still holds.
        return static_cast<long long>(rows.size());
      } catch (const db::Busy&) {
        throw;  // the unit runs again
      } catch (const db::Error&) {
        // A register table the database lacks: the look-ups serve what exists.
        side_reads = false;
        // Rows of earlier stretches turn back into ids in their order, and the failed stretch is
        // then read below as ids. Keeping them as rows would mix the two forms on one page, which
        // the decorator cannot handle.
        for (const auto& row : page.items) ids.push_back(registry::as_id(row["id"]));
        page.items.clear();
      }
    }
    size_t before = ids.size();
    for (const auto& row : c.query(ids_sql, args)) ids.push_back(registry::as_id(row["id"]));
    return static_cast<long long>(ids.size() - before);
  };
  if (f.filtered) {
    // A filter reads every row anyway; the matches are few enough to sort.
    std::string from = f.from;
    // The sort order refers to g, so the group join is needed even if no condition asked for it;
    // adding it twice would define the alias twice.
    if (from.find(kGroupJoin) == std::string::npos) from += kGroupJoin;
    db::Args args = f.args;
    args.push_back(need);
    args.push_back(q.offset);
    const std::string order = registry::household_order_sql("h", "g");
    cut("SELECT h.id" + from + f.where + " ORDER BY " + order + " LIMIT %s OFFSET %s", order, std::move(args));
  } else {
    page_by_buckets(c, f, q.offset, need, cut);
  }
  if (!ids.empty()) {
    // An IN list returns rows in no promised order, so they are keyed by id and put out in the
    // order of ids. A household gone between the two reads is left out, and the page is then
    // shorter.
    std::map<long long, db::Row> by_id;
    for (auto& row : c.query(kItemSelect + " FROM households h" + kHouseJoin + kGroupJoin + " WHERE h.id IN (" +
                                 registry::placeholders(ids.size()) + ")",
                             db::Args(ids.begin(), ids.end()))) {
      long long id = registry::as_id(row["id"]);
      by_id.emplace(id, std::move(row));
    }
    for (long long id : ids)
      if (auto it = by_id.find(id); it != by_id.end()) page.items.push_back(std::move(it->second));
  }
  decorate_items(c, page.items);
  return page;
}

void decorate_items(db::Connection& c, std::vector<db::Row>& rows) {
  // The first row decides for all, so a call must not mix rows with and without side data.
  const bool side_read = !rows.empty() && rows.front().contains(kMembersKey);
  std::vector<long long> ids;
  if (!side_read) {
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(registry::as_id(r["id"]));
  }
  // For rows with side data ids is still empty, so there is nothing to look up here.
  auto counts = registry::member_counts(c, ids);
  auto tags = special::household_tags(c, ids);
  for (auto& r : rows) {
    long long id = registry::as_id(r["id"]);
    long long members = 0;
    std::string tag_text;
    if (side_read) {
      members = registry::as_id(r[kMembersKey]);
      tag_text = special::household_tags_of(registry::as_id(r[kDibaoKey]) != 0, registry::as_id(r[kTekunKey]) != 0);
      for (const char* k : {kMembersKey, kDibaoKey, kTekunKey}) r.erase(k);
    } else {
      // A household missing from the counts keeps 0 members, and one missing from the tags keeps
      // an empty text.
      if (auto n = counts.find(id); n != counts.end()) members = n->second;
      if (auto t = tags.find(id); t != tags.end()) tag_text = std::move(t->second);
    }
    // Without a head name the label is empty, and the house's own address stays in the row.
    std::string label = registry::house_address_label(text_of(r, "group_name"), text_of(r, "head_name"), members);
    if (!label.empty()) r["house_address"] = label;
    r["member_count"] = members;
    r["special_tags"] = std::move(tag_text);
    r["flag_tags"] = flag_tags(r);
    // A decimal column may arrive as text; this serves it as a number either way, with 0 for null.
    r["land_area"] = land_area_number(r["land_area"]);
    for (const char* k : {"created_at", "updated_at", "deleted_at"})
      if (r.contains(k)) r[k] = stamp_text(r[k]);
  }
}

// A missing or null is_ field leaves the register alone, false removes the household's row, and
// true updates it or creates one. kind has to be dibao or tekun, as it also forms the prefix of
// the field names.
void apply_register_block(db::Connection& c, const SpecialRegistry& kinds, long long household_id,
                          const std::string& kind, const http::Fields& body) {
  const json& want = body["is_" + kind];
  if (want.is_null()) return;
  const std::string table = kind == "dibao" ? "dibao_households" : "tekun_households";
  // Ordering by id makes the choice repeatable should a household have more than one row.
  auto first = c.one("SELECT * FROM " + table + " WHERE household_id = %s ORDER BY id LIMIT 1", {household_id});
  if (!want.get<bool>()) {
    if (first) {
      c.exec("DELETE FROM " + table + " WHERE id = %s", {(*first)["id"]});
      // first was read before the delete, so the row's values are still at hand for ending its
      // benefits.
      if (auto def = kinds.find(table)) special::end_open_benefits(c, *def, *first);
    }
    return;
  }
  const std::string p = kind + "_";
  std::vector<std::string> cols;
  db::Args args;
  // Column and value are added together, since both statements below match them by position.
  auto put = [&](const std::string& col, json v) {
    cols.push_back(col);
    args.push_back(std::move(v));
  };
  // Read from the household's own field without a prefix, so the register row takes the head name
  // given for the household.
  put("head_name", body.str("head_name"));
  put("id_card", schema::id_card_form(body.str(p + "id_card")));
  put("phone", body.str(p + "phone"));
  if (kind == "dibao") {
    put("member_count", body.int_or("dibao_member_count", 1));
    put("category", body.str("dibao_category"));
  } else {
    put("support_type", body.str("tekun_support_type"));
  }
  put("monthly_amount", body.num_or(p + "monthly_amount", 0));
  // Handed over as the JSON value itself, so a null date stays null instead of turning into empty
  // text.
  put("start_date", body[p + "start_date"]);
  put("address", body.str(p + "address"));
  if (first) {
    std::string set;
    for (const auto& col : cols) set += (set.empty() ? "" : ", ") + col + " = %s";
    // Bound last because the WHERE comes after the SET list.
    args.push_back((*first)["id"]);
    c.exec("UPDATE " + table + " SET " + set + " WHERE id = %s", args);
  } else {
    // Put at the front of both lists to keep them matched. The update does without it, as its row
    // was found by this household id.
    cols.insert(cols.begin(), "household_id");
    args.insert(args.begin(), household_id);
    c.exec("INSERT INTO " + table + " (" + text::join(cols, ", ") + ") VALUES (" + registry::placeholders(cols.size()) +
               ")",
           args);
  }
}

bool soft_delete(db::Connection& c, long long household_id, const std::string& stamp) {
  // Only a household not yet deleted matches, so a second call returns false and leaves the first
  // stamp and the residents as they are.
  auto r = c.exec("UPDATE households SET deleted_at = %s WHERE id = %s AND deleted_at IS NULL", {stamp, household_id});
  if (r.rowcount < 1) return false;
  // Residents get the household's stamp, while those deleted earlier keep their own. Residents
  // marked 去世 are not touched. The IS NULL test is needed because a comparison with a null
  // life_status is not true and would pass those residents over.
  c.exec(
      "UPDATE residents SET deleted_at = %s WHERE household_id = %s AND deleted_at IS NULL "
      "AND (life_status IS NULL OR life_status <> '去世')",
      {stamp, household_id});
  return true;
}

}  // namespace velso::api::households
