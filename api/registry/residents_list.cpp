// The resident list. Every filter is a condition on the resident row
// (household, house and group tests become IN sub-queries), so counting
// needs no join. A filtered list with few matches is collected by one scan
// and ordered by one sort. Otherwise the page is cut by walking the group
// order bucket by bucket (groups of equal rank, then residents without a
// household, then households without a group): inside a bucket the
// households come in (group_id, household_no, id) index order and their
// members through the household index, so a page touches little more than
// its own rows. On MySQL the list reads each bucket's page of rows in one
// statement, the page query a derived table of the row read
// (residents_rows.cpp).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "api/db/kept.hpp"
#include "api/registry/doorplate.hpp"
#include "api/registry/residents.hpp"
#include "api/registry/residents_common.hpp"
#include "api/registry/residents_rows.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api::residents {

namespace {

using db::Args;

struct Conditions {
  std::vector<std::string> parts;
  Args args;
  bool filtered = false;  // more than the living / not deleted test

  void add(std::string sql, Args a = {}, bool filter = true) {
    parts.push_back(std::move(sql));
    args.insert(args.end(), a.begin(), a.end());
    filtered = filtered || filter;
  }
  std::string sql() const { return parts.empty() ? "1 = 1" : text::join(parts, " AND "); }
};

// Birth date of a resident as 'YYYY-MM-DD' text, as each database reads it
// (NULL when unknown): the birth date column, else the ID-card number.
std::string birth_sql(bool sqlite) {
  if (sqlite)
    return "(CASE WHEN TRIM(COALESCE(r.birth_date, '')) <> '' THEN SUBSTR(r.birth_date, 1, 10) "
           "WHEN LENGTH(r.id_card) = 18 THEN SUBSTR(r.id_card, 7, 4) || '-' || SUBSTR(r.id_card, 11, 2) || '-' || "
           "SUBSTR(r.id_card, 13, 2) "
           "WHEN LENGTH(r.id_card) = 15 THEN '19' || SUBSTR(r.id_card, 7, 2) || '-' || SUBSTR(r.id_card, 9, 2) || "
           "'-' || SUBSTR(r.id_card, 11, 2) END)";
  // A 15-digit number carries YYMMDD at characters 7-12 (a real date of the
  // 1900s); reading characters 7-14 as YYYYMMDD there would give a birth
  // year thousands of years ahead.
  return "(CASE WHEN r.birth_date IS NOT NULL AND CAST(r.birth_date AS CHAR) REGEXP '^[0-9]{4}-[0-9]{2}-[0-9]{2}' "
         "AND CAST(r.birth_date AS CHAR) NOT LIKE '0000-00-00%' THEN LEFT(CAST(r.birth_date AS CHAR), 10) "
         "WHEN CHAR_LENGTH(r.id_card) = 15 AND r.id_card REGEXP '^[0-9]{15}$' THEN "
         "(CASE WHEN DATE_ADD(CAST(CONCAT('19', SUBSTRING(r.id_card, 7, 2), '-', SUBSTRING(r.id_card, 9, 2), '-', "
         "SUBSTRING(r.id_card, 11, 2)) AS DATE), INTERVAL 0 DAY) IS NOT NULL THEN "
         "CONCAT('19', SUBSTRING(r.id_card, 7, 2), '-', SUBSTRING(r.id_card, 9, 2), '-', SUBSTRING(r.id_card, 11, 2)) "
         "END) "
         "WHEN CHAR_LENGTH(r.id_card) >= 14 AND SUBSTRING(r.id_card, 7, 8) REGEXP '^[0-9]{8}$' THEN "
         "CONCAT(SUBSTRING(r.id_card, 7, 4), '-', SUBSTRING(r.id_card, 11, 2), '-', SUBSTRING(r.id_card, 13, 2)) END)";
}

std::string ymd(long long y, int m, int d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", y, m, d);
  return buf;
}
std::string year_bound(long long y, const char* tail) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%s", y, tail);
  return buf;
}

// All ASCII digits: the number (capped), else nothing.
std::optional<long long> digits_value(const std::string& raw) {
  if (!text::is_ascii_digits(raw)) return std::nullopt;
  if (raw.size() > 7) return 9999999;
  return std::stoll(raw);
}

// The age bounds as bounds on the birth text. Whole years: age >= m when
// born on or before today's month and day m years ago; age <= M when born
// after today's month and day M + 1 years ago. By year: the birth year
// alone. Digit-wise text bounds keep the comparison exact for every
// YYYY-MM-DD text the birth expression yields.
void add_age(Conditions& w, const ListQuery& q, bool sqlite) {
  auto lo_age = digits_value(q.age_min);
  auto hi_age = digits_value(q.age_max);
  if (!lo_age && !hi_age) return;
  std::string mode = text::to_lower_ascii(text::strip(q.age_mode));
  bool by_year = mode == "year" || mode == "按年" || mode == "按年份" || mode == "y";
  const long long y = q.today.year;
  std::optional<std::string> hi, lo;  // inclusive bounds on the birth text
  if (lo_age) {
    long long by = y - *lo_age;
    if (by < 0) {
      w.add("1 = 0");
      return;
    }
    hi = by_year ? year_bound(by, "-99-99") : ymd(by, q.today.month, q.today.day);
  }
  if (hi_age) {
    long long by = by_year ? y - *hi_age : y - *hi_age - 1;
    if (by >= 0) lo = by_year ? year_bound(by, "-00-00") : ymd(by, q.today.month, q.today.day + 1);
  }
  const std::string b = birth_sql(sqlite);
  std::string cond;
  Args args;
  if (lo && hi) {
    cond = b + " BETWEEN %s AND %s";
    args = {*lo, *hi};
  } else if (hi) {
    cond = b + " <= %s";
    args = {*hi};
  } else if (lo) {
    cond = b + " >= %s";
    args = {*lo};
  } else {
    cond = b + " IS NOT NULL";
  }
  // SQLite: a birth text that is no real date gives no age.
  if (sqlite) cond += " AND date(" + b + ", '+0 days') = " + b;
  w.add("(" + cond + ")", args);
}

Conditions conditions(const ListQuery& q, bool sqlite) {
  Conditions w;
  w.add("r.deleted_at IS NULL", {}, false);
  if (q.life_status.empty() || q.life_status == "在世")
    w.add("(r.life_status IS NULL OR r.life_status = '在世')", {}, false);
  else if (q.life_status == "去世")
    w.add("r.life_status = '去世'", {}, false);

  std::string kw = text::strip(q.q);
  if (!kw.empty()) {
    std::string p = registry::contains_pattern(kw);
    std::string numbers;
    Args args{p};
    if (q.plain) {
      numbers = db::contains_sql("r.id_card", kw) + " OR " + db::contains_sql("r.phone", kw);
      args.insert(args.end(), {p, p});
    } else {
      // Masked numbers are matched only whole, so that a viewer cannot
      // recover them digit by digit.
      std::string card = idcard::normalize_id_card(kw);
      std::string phone = text::replace_all(text::replace_all(kw, " ", ""), "\xE3\x80\x80", "");
      numbers = "r.id_card = %s OR r.phone IN (%s, %s)";
      args.insert(args.end(), {card, kw, phone});
    }
    w.add("(" + db::contains_sql("r.name", kw) + " OR " + numbers +
              " OR r.household_id IN (SELECT h.id FROM households h LEFT JOIN houses ho ON ho.id = h.house_id "
              "LEFT JOIN village_groups g ON g.id = h.group_id WHERE " +
              db::any_contains_sql({"h.head_name", "ho.address", "ho.room_no", "g.name"}, kw) + "))",
          [&] {
            Args a = args;
            a.insert(a.end(), 4, p);
            return a;
          }());
  }
  static const std::string kGenders[] = {"男", "女", "未知"};
  if (const auto g = std::find(std::begin(kGenders), std::end(kGenders), q.gender); g != std::end(kGenders)) {
    // MySQL: the gender by its place among them, so that the statements'
    // arguments stay integers and they run as text, in one round trip.
    if (sqlite)
      w.add("r.gender = %s", {q.gender});
    else
      w.add("r.gender = ELT(%s, '男', '女', '未知')", {static_cast<long long>(g - std::begin(kGenders)) + 1});
  }
  if (std::string b = text::strip(q.building); !b.empty())
    w.add("r.household_id IN (SELECT h.id FROM households h JOIN houses ho ON ho.id = h.house_id "
          "WHERE " + db::contains_sql("ho.building", b) + ")",
          {registry::contains_pattern(b)});
  if (q.special == "veteran")
    w.add("r.id IN (SELECT resident_id FROM veterans WHERE resident_id IS NOT NULL)");
  else if (q.special == "party")
    w.add("r.id IN (SELECT resident_id FROM party_members WHERE resident_id IS NOT NULL)");
  else if (q.special == "disabled")
    w.add("r.id IN (SELECT resident_id FROM disabled_persons WHERE resident_id IS NOT NULL)");
  if (std::string rel = text::strip(q.relation); !rel.empty())
    w.add(db::contains_sql("r.relation", rel), {registry::contains_pattern(rel)});
  if (text::is_ascii_digits(q.group_id)) {
    json gid = q.group_id.size() <= 18 ? json(std::stoll(q.group_id)) : json(q.group_id);
    w.add("r.household_id IN (SELECT id FROM households WHERE group_id = %s)", {gid});
  } else if (q.group_id == "none") {
    w.add("(r.household_id IS NULL OR r.household_id NOT IN (SELECT id FROM households WHERE group_id IS NOT NULL))");
  }
  add_age(w, q, sqlite);
  auto day_of = [](const std::string& raw) { return text::strip(text::utf8_prefix(text::strip(raw), 10)); };
  const std::string death = sqlite ? "SUBSTR(r.death_date, 1, 10)" : "r.death_date";
  if (std::string d = day_of(q.death_from); !d.empty())
    w.add("(r.death_date IS NOT NULL AND " + death + " >= %s)", {d});
  if (std::string d = day_of(q.death_to); !d.empty())
    w.add("(r.death_date IS NOT NULL AND " + death + " <= %s)", {d});
  return w;
}

// One stretch of the group order.
struct Bucket {
  enum Kind { groups, no_household, no_group } kind = groups;
  std::vector<long long> group_ids;  // groups of equal rank
  long long count = -1;              // matching residents; -1 while unknown
  // MySQL, once counted: the matching residents before every kStride-th
  // household of the bucket in list order, so that a page far into it
  // starts at the households it needs.
  std::vector<long long> marks;
};

constexpr long long kStride = 16;

// Groups ranked as the list orders them (equal sort order, leading number
// and name share a rank, their households then interleave by number).
std::vector<Bucket> buckets(db::Connection& c) {
  std::vector<Bucket> out;
  long long last_rank = -1;
  for (const auto& row : c.query(
           "SELECT id, DENSE_RANK() OVER (ORDER BY COALESCE(sort_order, 999999), CAST(name AS UNSIGNED), "
           "COALESCE(name, '')) AS rk FROM village_groups ORDER BY rk, id")) {
    long long rank = registry::as_id(row["rk"]);
    if (out.empty() || rank != last_rank) out.emplace_back();
    out.back().group_ids.push_back(registry::as_id(row["id"]));
    last_rank = rank;
  }
  out.push_back({Bucket::no_household, {}, -1, {}});
  out.push_back({Bucket::no_group, {}, -1, {}});
  return out;
}

const char* const kHeadFirst = "CASE WHEN r.relation = '户主' THEN 0 ELSE 1 END";

// The condition on a bucket's households (alias h).
std::string bucket_households(const Bucket& b, Args& args) {
  if (b.kind == Bucket::no_group) return "(h.group_id IS NULL OR h.group_id NOT IN (SELECT id FROM village_groups))";
  for (long long id : b.group_ids) args.push_back(id);
  return "h.group_id IN (" + registry::placeholders(b.group_ids.size()) + ")";
}

// FROM and WHERE of a bucket's residents; households drive the join.
std::string bucket_from(const Bucket& b, bool sqlite, Args& args) {
  if (b.kind == Bucket::no_household)
    return " FROM residents r WHERE (r.household_id IS NULL OR r.household_id NOT IN (SELECT id FROM households))";
  std::string from = sqlite ? " FROM households h CROSS JOIN residents r ON r.household_id = h.id"
                            : " FROM households h STRAIGHT_JOIN residents r ON r.household_id = h.id";
  return from + " WHERE " + bucket_households(b, args);
}

// The page of a bucket's residents read FROM and WHERE from_where; with
// keys, its order keys k0, k1, ... beside the ids.
std::string page_sql(const std::string& from_where, const Bucket& b, bool keys = false) {
  std::string sql = "SELECT r.id AS id";
  if (keys && b.kind == Bucket::no_household) sql += std::string(", ") + kHeadFirst + " AS k0";
  if (keys && b.kind != Bucket::no_household)
    sql += std::string(", h.household_no AS k0, h.id AS k1, ") + kHeadFirst + " AS k2";
  sql += from_where;
  sql += b.kind == Bucket::no_household ? " ORDER BY " : " ORDER BY h.household_no, h.id, ";
  sql += kHeadFirst;
  sql += ", r.id LIMIT %s OFFSET %s";
  return sql;
}

// What a page's reads collect: its ids, and with rows (the list on MySQL)
// its rows as read (residents_rows.cpp), each bucket's read with its page
// query as a derived table in one statement.
struct Page {
  bool rows = false;
  std::vector<long long> ids;
  std::vector<json> items;

  // The page of a bucket read FROM and WHERE from_where with args, not
  // yet collected: ids, and with rows the rows (ids then empty).
  struct Read {
    std::vector<long long> ids;
    std::vector<json> items;
    size_t size() const { return ids.size() + items.size(); }
  };
  Read read(db::Connection& c, const Bucket& b, const std::string& from_where, const Args& args) const {
    Read out;
    if (!rows) {
      for (const auto& row : c.query(page_sql(from_where, b), args)) out.ids.push_back(registry::as_id(row["id"]));
      return out;
    }
    const char* join = c.is_sqlite() ? " CROSS JOIN " : " STRAIGHT_JOIN ";
    out.items = detail::read_rows(
        c, " FROM (" + page_sql(from_where, b, true) + ") p" + join + "residents r ON r.id = p.id",
        b.kind == Bucket::no_household ? " ORDER BY p.k0, p.id" : " ORDER BY p.k0, p.k1, p.k2, p.id", args, true);
    return out;
  }
  void take(Read&& r) {
    ids.insert(ids.end(), r.ids.begin(), r.ids.end());
    for (auto& row : r.items) {
      ids.push_back(registry::as_id(row["id"]));
      items.push_back(std::move(row));
    }
  }
};

// MySQL orders a bucket's members by sorting the join of all its
// households. The page is read from households in index order instead:
// with stride marks, from the last mark at or before the offset to the
// first that holds the page; else from the first households, as many as
// hold offset + limit residents at the bucket's rate of residents to
// households (the list's rate while the bucket is uncounted), with room
// for a quarter more and for the spread of the count (three times its
// root, at most 32 households' worth), more when they prove too few.
void fetch_bucket_mysql(db::Connection& c, const Bucket& b, const Conditions& w, long long limit, long long offset,
                        long long total, Page& page) {
  Args counted;
  const std::string households_of = bucket_households(b, counted);
  long long households =
      registry::as_id(db::kept_scalar(c, "SELECT COUNT(*) FROM households h WHERE " + households_of, counted));
  if (households == 0) return;
  double per_household = 1.0;
  if (b.count > 0) {
    per_household = static_cast<double>(b.count) / static_cast<double>(households);
  } else if (b.count < 0 && total > 0) {
    // Uncounted, the bucket is taken to hold the list's matches per household.
    const long long all = registry::as_id(db::kept_scalar(c, "SELECT COUNT(*) FROM households"));
    if (all > 0) per_household = static_cast<double>(total) / static_cast<double>(all);
  }
  const double wanted = static_cast<double>(offset + limit);
  double cut = (wanted * 1.25 + std::min(32 * per_household, 3 * std::sqrt(wanted) + 2)) / per_household;
  long long first = 0;  // households passed over
  if (!b.marks.empty()) {
    const auto at = std::upper_bound(b.marks.begin(), b.marks.end(), offset) - 1;
    const auto end = std::lower_bound(at, b.marks.end(), offset + limit);
    first = (at - b.marks.begin()) * kStride;
    cut = end == b.marks.end() ? static_cast<double>(households) : static_cast<double>((end - at) * kStride);
    offset -= *at;
    households -= first;
  }
  for (;;) {
    const bool whole = cut >= static_cast<double>(households);
    Args args = counted;
    args.push_back(whole ? households : static_cast<long long>(cut));
    args.push_back(first);
    args.insert(args.end(), w.args.begin(), w.args.end());
    args.push_back(limit);
    args.push_back(offset);
    const std::string from_where = " FROM (SELECT h.id, h.household_no FROM households h WHERE " + households_of +
                                   " ORDER BY h.household_no, h.id LIMIT %s OFFSET %s) h "
                                   "STRAIGHT_JOIN residents r ON r.household_id = h.id WHERE " + w.sql();
    auto read = page.read(c, b, from_where, args);
    if (static_cast<long long>(read.size()) == limit || whole) {
      page.take(std::move(read));
      return;
    }
    cut *= 4;
  }
}

void fetch_bucket(db::Connection& c, const Bucket& b, const Conditions& w, long long limit, long long offset,
                  long long total, Page& page) {
  if (!c.is_sqlite() && b.kind != Bucket::no_household) return fetch_bucket_mysql(c, b, w, limit, offset, total, page);
  Args args;
  const std::string from_where = bucket_from(b, c.is_sqlite(), args) + " AND " + w.sql();
  args.insert(args.end(), w.args.begin(), w.args.end());
  args.push_back(limit);
  args.push_back(offset);
  page.take(page.read(c, b, from_where, args));
}

// MySQL: the matching residents household by household in list order,
// their running count kept at every kStride-th household.
long long count_bucket_mysql(db::Connection& c, Bucket& b, const Conditions& w) {
  Args args = w.args;
  const std::string households_of = bucket_households(b, args);
  long long total = 0, at = 0;
  b.marks.clear();
  for (const auto& row : c.query("SELECT COUNT(r.id) AS n FROM households h LEFT JOIN residents r ON r.household_id = h.id AND " +
                                     w.sql() + " WHERE " + households_of +
                                     " GROUP BY h.household_no, h.id ORDER BY h.household_no, h.id",
                                 args)) {
    if (at++ % kStride == 0) b.marks.push_back(total);
    total += registry::as_id(row["n"]);
  }
  return total;
}

long long count_bucket(db::Connection& c, Bucket& b, const Conditions& w) {
  if (!c.is_sqlite() && b.kind != Bucket::no_household) return count_bucket_mysql(c, b, w);
  Args args;
  std::string from = bucket_from(b, c.is_sqlite(), args);
  args.insert(args.end(), w.args.begin(), w.args.end());
  return registry::as_id(c.scalar("SELECT COUNT(*)" + from + " AND " + w.sql(), args));
}

// A few known ids in the full list order.
std::vector<long long> sorted_ids(db::Connection& c, const std::vector<long long>& ids) {
  if (ids.empty()) return {};
  Args args(ids.begin(), ids.end());
  std::string sql =
      "SELECT r.id AS id FROM residents r LEFT JOIN households h ON h.id = r.household_id "
      "LEFT JOIN village_groups g ON g.id = h.group_id WHERE r.id IN (";
  sql += registry::placeholders(ids.size());
  sql += ") ORDER BY ";
  sql += registry::household_order_sql("h", "g");
  sql += ", ";
  sql += kHeadFirst;
  sql += ", r.id";
  std::vector<long long> out;
  out.reserve(ids.size());
  for (const auto& row : c.query(sql, args)) out.push_back(registry::as_id(row["id"]));
  return out;
}

// The page of the ids of the whole list in order.
void slice_page(db::Connection& c, const std::vector<long long>& sorted, long long limit, long long offset,
                Page& out) {
  if (offset >= static_cast<long long>(sorted.size())) return;
  const auto from = sorted.begin() + offset;
  out.ids.assign(from, from + std::min(limit, static_cast<long long>(sorted.end() - from)));
  if (out.rows) out.items = detail::rows_of(c, out.ids, true);
}

// The counts of a filter, kept by the rule of api/db/kept.hpp so that a
// walk through the pages, or a page read again, counts once while nothing
// has changed.
struct Counted {
  long long total = -1;
  std::vector<Bucket> buckets;
  // A filter of few matches: all of them in list order.
  std::optional<std::vector<long long>> sorted;
};

db::Kept<Counted>& kept_counts() {
  static db::Kept<Counted> kept;
  return kept;
}

// The page's ids (with rows, its rows too) into page; the number of matching rows.
long long read_page(db::Connection& c, const ListQuery& q, Page& page) {
  const bool sqlite = c.is_sqlite();
  Conditions w = conditions(q, sqlite);
  long long total = 0;
  long long skip = db::page_window(q.page, q.page_size).offset;
  // The counts read residents, their households, houses and groups, and the
  // tables the filter's own conditions name.
  const std::string read = "residents households houses village_groups " + w.sql();
  const std::optional<std::string> mark = c.mark_of(read);
  const std::string key = mark ? db::kept_key(*mark, w.sql(), w.args) : std::string();
  Counted known = mark ? kept_counts().find(key).value_or(Counted{}) : Counted{};
  std::vector<Bucket> bs;
  // What this page counted, for the next pages while nothing has changed.
  auto keep = [&] {
    if (mark && c.mark_of(read) == mark) kept_counts().keep(key, {total, bs, std::nullopt});
  };
  if (known.sorted && known.total <= static_cast<long long>(q.sort_limit)) {
    slice_page(c, *known.sorted, q.page_size, skip, page);
    return known.total;
  }
  if (known.total > static_cast<long long>(q.sort_limit) || (!w.filtered && known.total >= 0)) {
    total = known.total;
  } else if (w.filtered) {
    // A scan in id order collects the matches (SQLite is kept off the
    // deletion index, whose order would need a sort). Few matches are then
    // ordered in one sort and the scan was the count; with many, the count
    // goes on after the last id collected.
    Conditions scan = w;
    if (sqlite) scan.parts[0] = "+r.deleted_at IS NULL";
    Args args = scan.args;
    args.push_back(static_cast<long long>(q.sort_limit + 1));
    std::vector<long long> found;
    for (const auto& row : c.query("SELECT r.id AS id FROM residents r WHERE " + scan.sql() + " ORDER BY r.id LIMIT %s", args))
      found.push_back(registry::as_id(row["id"]));
    if (found.size() <= q.sort_limit) {
      total = static_cast<long long>(found.size());
      std::vector<long long> sorted = sorted_ids(c, found);
      slice_page(c, sorted, q.page_size, skip, page);
      if (mark && c.mark_of(read) == mark) kept_counts().keep(key, {total, {}, std::move(sorted)});
      return total;
    }
    args = scan.args;
    args.push_back(found.back());
    total = static_cast<long long>(found.size()) +
            registry::as_id(c.scalar("SELECT COUNT(*) FROM residents r WHERE " + scan.sql() + " AND r.id > %s", args));
  } else {
    total = registry::as_id(c.scalar("SELECT COUNT(*) FROM residents r WHERE " + w.sql(), w.args));
  }
  bs = known.buckets.empty() ? buckets(c) : std::move(known.buckets);
  if (skip >= total) {
    keep();
    return total;
  }
  // Buckets are counted only up to the page, from the nearer end of the list.
  long long need = std::min(q.page_size, total - skip);
  size_t first = 0;
  if (skip > 0 && skip * 2 > total) {
    long long after = 0;
    first = bs.size();
    while (first > 0 && after < total - skip) {
      --first;
      if (bs[first].count < 0) bs[first].count = count_bucket(c, bs[first], w);
      after += bs[first].count;
    }
    skip = std::max(0LL, skip - (total - after));
  }
  for (size_t i = first; i < bs.size() && need > 0; ++i) {
    Bucket& b = bs[i];
    if (skip > 0 && b.count < 0) b.count = count_bucket(c, b, w);
    if (b.count == 0) continue;
    if (skip > 0 && b.count <= skip) {
      skip -= b.count;
      continue;
    }
    long long limit = b.count >= 0 ? std::min(need, b.count - skip) : need;
    size_t before = page.ids.size();
    fetch_bucket(c, b, w, limit, skip, total, page);
    need -= static_cast<long long>(page.ids.size() - before);
    skip = 0;
  }
  keep();
  return total;
}

}  // namespace

PageIds page_ids(db::Connection& c, const ListQuery& q) {
  Page page;
  PageIds out;
  out.total = read_page(c, q, page);
  out.ids = std::move(page.ids);
  return out;
}

ListPage list(db::Connection& c, const ListQuery& q) {
  // SQLite, which has no round trips to save, reads the page's ids, then their rows.
  Page page;
  page.rows = !c.is_sqlite();
  ListPage out;
  out.total = read_page(c, q, page);
  out.items = page.rows ? std::move(page.items) : detail::rows_of(c, page.ids, false);
  detail::serve_rows(c, out.items, q.plain);
  return out;
}

}  // namespace velso::api::residents
