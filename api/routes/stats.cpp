// GET /api/stats: the registry's counters, each block with its own fallback.
#include <map>

#include "api/registry/special.hpp"
#include "api/routes/routes.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api::routes {

namespace {

// Aggregates can arrive as an integer, a float or a text, depending on the database: MySQL's SUM
// over integers is a DECIMAL. "12" gives 12, 3.9 gives 3, and null or unreadable text gives 0.
long long as_int(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return 0;
}

// A database error passes through to the caller; use count_or_zero() where the table may be
// absent.
long long count(Connection& c, const std::string& sql, const db::Args& args = {}) { return as_int(c.scalar(sql, args)); }

// Counts that may fail (a missing table) give 0.
long long count_or_zero(Connection& c, const std::string& sql, const db::Args& args = {}) {
  try {
    return count(c, sql, args);
  } catch (const db::Error&) {
    return 0;
  }
}

// A null life_status counts as living. The text is pasted behind WHERE, so it must stay a plain
// AND chain.
const char* kLiving = "deleted_at IS NULL AND (life_status IS NULL OR life_status='在世')";

// Living residents by gender and age band in one streamed scan; ages come
// from the one age helper (birth date, else the ID-card number) on the local date.
void people_block(Connection& c, json& out) {
  long long living = 0, male = 0, female = 0;
  long long a0 = 0, a18 = 0, a36 = 0, a60 = 0, unknown = 0, e60 = 0, e70 = 0, e80 = 0, e90 = 0, e100 = 0;
  const Date today = clock::today();
  // A plain scan beats the deleted_at index when nearly every row matches.
  std::string sql = std::string("SELECT gender, birth_date, id_card FROM residents") + (c.is_sqlite() ? " NOT INDEXED" : "") +
                    " WHERE " + kLiving;
  // r.text(0), r.text(1) and r.text(2) follow the order of the SELECT list, so change both
  // together.
  c.for_each(sql, {}, [&](const db::RowView& r) {
    ++living;
    // The gender is stripped, so stray blanks around it do not matter. Other values raise neither
    // counter and show up in gender_unknown below.
    std::string g = text::strip(r.text(0));
    if (g == "男")
      ++male;
    else if (g == "女")
      ++female;
    auto age = idcard::age_of(r.text(1), r.text(2), today);
    // The row is already counted in living and by gender; returning here leaves it out of the
    // bands alone.
    if (!age) {
      ++unknown;
      return;
    }
    // The bands exclude each other while the e counters add up: an age of 85 raises a60, e60, e70
    // and e80, an age of 35 just a18.
    int a = *age;
    (a < 18 ? a0 : a <= 35 ? a18 : a <= 59 ? a36 : a60) += 1;
    e60 += a >= 60;
    e70 += a >= 70;
    e80 += a >= 80;
    e90 += a >= 90;
    e100 += a >= 100;
  });
  // The four bands and age_unknown together make up residents, and elderly_60 equals age_60_plus.
  out["residents"] = living;
  out["male"] = male;
  out["female"] = female;
  out["gender_unknown"] = living - male - female;
  out["age_0_17"] = a0;
  out["age_18_35"] = a18;
  out["age_36_59"] = a36;
  out["age_60_plus"] = a60;
  out["age_unknown"] = unknown;
  out["elderly_60"] = e60;
  out["elderly_70"] = e70;
  out["elderly_80"] = e80;
  out["elderly_90"] = e90;
  out["elderly_100"] = e100;
}

// The three lists are SQL fragments put after IN as they stand. The branch list and the overall
// party counts share them, so a new status word reaches both.
const char* kFull = "('正式党员','正式')";
const char* kProbation = "('预备党员','预备')";
const char* kActivist = "('入党积极分子','积极分子','极积分子','发展对象')";

// "COALESCE(SUM(CASE WHEN {col} IN {words} THEN 1 ELSE 0 END),0) AS {alias}"
std::string count_in(const char* col, const char* words, const char* alias) {
  // SUM over no rows is NULL in SQL; the COALESCE turns it into 0.
  std::string out = "COALESCE(SUM(CASE WHEN ";
  out.append(col).append(" IN ").append(words).append(" THEN 1 ELSE 0 END),0) AS ").append(alias);
  return out;
}

json branch_list(Connection& c) {
  try {
    // The LEFT JOIN keeps a branch without members as one row with a null p.id. COUNT(p.id) skips
    // that null and the CASE sums add 0, so the branch is listed with zeros.
    std::string sql = "SELECT b.id, b.name, COUNT(p.id) AS member_count, ";
    sql.append(count_in("p.party_status", kFull, "full_count")).append(", ");
    sql.append(count_in("p.party_status", kProbation, "probation_count")).append(", ");
    sql.append(count_in("p.party_status", kActivist, "activist_count"));
    sql.append(" FROM party_branches b LEFT JOIN party_members p ON p.party_branch_id=b.id "
               "GROUP BY b.id, b.name, b.sort_order ORDER BY b.sort_order, b.id");
    json out = json::array();
    for (auto& r : c.query(sql)) {
      // The counts are made plain integers in place; id and name stay as the query gave them.
      for (const char* k : {"member_count", "full_count", "probation_count", "activist_count"}) r[k] = as_int(r[k]);
      out.push_back(std::move(r));
    }
    return out;
  } catch (const db::Error&) {
    return json::array();
  }
}

json stats(Connection& c, const SpecialRegistry& special_kinds) {
  Date today = clock::today();
  // On 2024-05-17 these are "2024-01-01" and "2024-05-01", the lower bounds bound into the queries
  // below.
  std::string year_start = Date{today.year, 1, 1}.iso(), month_start = Date{today.year, today.month, 1}.iso();
  json out = json::object();
  // The counts from here to separated_households have no fallback: a database error in them ends
  // the whole request.
  out["houses"] = count(c, "SELECT COUNT(*) AS c FROM houses");
  out["households"] = count(c, "SELECT COUNT(*) AS c FROM households WHERE deleted_at IS NULL");
  people_block(c, out);
  // An aggregate without GROUP BY gives exactly one row, even for an empty table, which is why the
  // result is dereferenced unchecked. The same holds for the blocks below.
  auto dead = c.one(
      "SELECT COUNT(*) AS n, COALESCE(SUM(CASE WHEN death_date>=%s THEN 1 ELSE 0 END),0) AS y, "
      "COALESCE(SUM(CASE WHEN death_date>=%s THEN 1 ELSE 0 END),0) AS m FROM residents "
      "WHERE deleted_at IS NULL AND life_status='去世'",
      {year_start, month_start});
  out["deceased"] = as_int((*dead)["n"]);
  out["deceased_year"] = as_int((*dead)["y"]);
  out["deceased_month"] = as_int((*dead)["m"]);
  out["vacant_households"] = count(c, "SELECT COUNT(*) AS c FROM households WHERE deleted_at IS NULL AND is_vacant=1");
  out["separated_households"] = count(c, "SELECT COUNT(*) AS c FROM households WHERE deleted_at IS NULL AND is_separated=1");
  try {
    // Here the month comes first and the year second, the reverse of the deaths query; the
    // arguments must keep the order of the placeholders.
    auto v = c.one(
        "SELECT COUNT(*) AS t, COALESCE(SUM(CASE WHEN visit_date>=%s THEN 1 ELSE 0 END),0) AS m, "
        "COALESCE(SUM(CASE WHEN visit_date>=%s THEN 1 ELSE 0 END),0) AS y FROM visit_records",
        {month_start, year_start});
    out["visits_month"] = as_int((*v)["m"]);
    out["visits_year"] = as_int((*v)["y"]);
    out["visits_total"] = as_int((*v)["t"]);
  } catch (const db::Error&) {
    // One failed query sets the whole block to 0, so the keys are present in either case.
    out["visits_month"] = out["visits_year"] = out["visits_total"] = 0;
  }
  try {
    auto d = c.one(
        "SELECT COUNT(*) AS t, COALESCE(SUM(CASE WHEN status IN ('待处理','处理中') THEN 1 ELSE 0 END),0) AS o, "
        "COALESCE(SUM(CASE WHEN status IN ('已办结','已调解','办结') THEN 1 ELSE 0 END),0) AS d FROM disputes");
    out["disputes_open"] = as_int((*d)["o"]);
    out["disputes_done"] = as_int((*d)["d"]);
    out["disputes_total"] = as_int((*d)["t"]);
  } catch (const db::Error&) {
    out["disputes_open"] = out["disputes_done"] = out["disputes_total"] = 0;
  }
  try {
    std::string sql = "SELECT ";
    sql.append(count_in("party_status", kFull, "f")).append(", ");
    sql.append(count_in("party_status", kProbation, "p")).append(", ");
    sql.append(count_in("party_status", kActivist, "a")).append(" FROM party_members");
    auto p = c.one(sql);
    out["party_full"] = as_int((*p)["f"]);
    out["party_probation"] = as_int((*p)["p"]);
    out["party_activist"] = as_int((*p)["a"]);
  } catch (const db::Error&) {
    out["party_full"] = out["party_probation"] = out["party_activist"] = 0;
  }
  out["party_branches"] = branch_list(c);
  // Runs ahead of the queries below, which read service_status.
  special::ensure_veteran_status_column(c);
  try {
    // A null or blank status falls in the ELSE branch and counts as retired, so the two sums
    // together cover each veteran once.
    auto v = c.one(
        "SELECT COALESCE(SUM(CASE WHEN COALESCE(service_status,'') IN ('现役','现役军人') THEN 1 ELSE 0 END),0) AS a, "
        "COALESCE(SUM(CASE WHEN COALESCE(service_status,'') IN ('现役','现役军人') THEN 0 ELSE 1 END),0) AS r FROM veterans");
    out["veterans_retired"] = as_int((*v)["r"]);
    out["veterans_active"] = as_int((*v)["a"]);
    long long youfu = 0;
    // The inner try keeps the two counts above when just this join fails; youfu_objects alone
    // becomes 0.
    try {
      // The inner JOIN leaves out veterans without a resident row. Active ones are dropped in SQL,
      // and is_youfu() decides on the rest.
      auto rows = c.query(
          "SELECT v.service_status, r.birth_date, r.id_card FROM veterans v JOIN residents r ON r.id=v.resident_id "
          "WHERE COALESCE(v.service_status,'') NOT IN ('现役','现役军人')");
      // Null columns become "" for is_youfu().
      auto str = [](const json& x) { return x.is_string() ? x.get<std::string>() : std::string(); };
      for (const auto& r : rows)
        if (special::is_youfu(str(r["service_status"]), str(r["birth_date"]), str(r["id_card"]))) ++youfu;
    } catch (const db::Error&) {
      youfu = 0;
    }
    out["youfu_objects"] = youfu;
  } catch (const db::Error&) {
    // When the split by status fails, the veterans are all reported as retired, or 0 if that count
    // fails too.
    out["veterans_retired"] = count_or_zero(c, "SELECT COUNT(*) AS c FROM veterans");
    out["veterans_active"] = 0;
    out["youfu_objects"] = 0;
  }
  // Civil kinds are counted here as well, though declare_special() skips them. As this loop runs
  // last, a kind named like an earlier key replaces that key's value.
  for (const auto& k : special_kinds.kinds()) out[k->kind] = count_or_zero(c, "SELECT COUNT(*) AS c FROM " + k->table);
  return out;
}

}  // namespace

void declare_stats(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/stats", {.guard = Guard::user}, [](Ctx& c) {
    // All counters are read within one transaction.
    return ok(c.s.tx([&](Connection& conn) { return stats(conn, c.s.special()); }));
  });
}

}  // namespace velso::api::routes
