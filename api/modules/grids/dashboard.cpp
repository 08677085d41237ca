// GET /api/dashboard: the whole-village snapshot. Residents are read in one
// streamed pass and classified in memory; the other figures are single
// aggregate statements plus the statistics of each grid.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <vector>

#include "api/modules/grids/grids.hpp"
#include "api/modules/grids/grids_internal.hpp"
#include "api/registry/residents_common.hpp"
#include "util/clock.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api::grids {

namespace {

// Age on the statistics day by the dashboard's rules: a readable birth date
// gives an unbounded age (negative for a future date); else a 15-digit
// number is read as the ID-card module reads it and any other number in the
// 18-digit layout (birth digits at characters 7 to 14), kept from 0 to 120.
std::optional<int> dashboard_age(std::string_view birth_date, std::string_view id_card, const Date& on) {
  // Returning here skips the range test at the end, so a future birth date yields a negative age,
  // which count_people then puts in the 0-17 group.
  if (auto b = parse_date(birth_date)) return age_years(*b, on);
  if (id_card.empty()) return std::nullopt;
  std::optional<int> age;
  const std::string id = text::strip(id_card);
  // The normalised form only decides whether this is a 15-digit number; the other branch counts
  // characters in the stripped original.
  const std::string norm = idcard::normalize_id_card(id);
  if (norm.size() == 15 && text::is_ascii_digits(norm)) {
    if (auto f = idcard::parse_id_card(norm, on)) age = f->age;
  } else {
    // Offsets are in bytes, so the size of the first six characters is measured, not assumed: six
    // ASCII digits give 6, and wider characters give more.
    const size_t from = text::utf8_prefix(id, 6).size();
    if (text::utf8_length(id) < 14 || id.size() < from + 8) return std::nullopt;
    const std::string_view digits = std::string_view(id).substr(from, 8);
    // This must come before n is called: std::stoi throws on text without a leading number. It
    // also proves that the eight bytes are eight characters.
    if (!text::is_ascii_digits(digits)) return std::nullopt;
    auto n = [&](size_t a, size_t len) { return std::stoi(std::string(digits.substr(a, len))); };
    const int y = n(0, 4), m = n(4, 2), d = n(6, 2);
    // Characters 19810229 split into 1981, 2 and 29, which is no calendar date, so the age is
    // unknown.
    if (!valid_date(y, m, d)) return std::nullopt;
    age = age_years(Date{y, m, d}, on);
  }
  // Applies to ages taken from a number, in either layout; a 15-digit number that parse_id_card
  // rejects also ends here with no age.
  if (!age || *age < 0 || *age > 120) return std::nullopt;
  return age;
}

// Totals gathered by count_people. Each living resident adds one to exactly one age group and one
// gender label, so both sets sum to `living`. The two death counters cover dated deaths only;
// logged_deaths supplies the rest from `undated_dead`.
struct PeopleCounts {
  long long living = 0, deceased = 0, deaths_month = 0, deaths_year = 0, new_residents = 0;
  std::array<long long, 5> groups{};   // 0-17, 18-35, 36-59, 60+, unknown
  // Cumulative, unlike `groups`: a resident aged 85 counts under 60, 70 and 80.
  std::array<long long, 5> elderly{};  // 60, 70, 80, 90, 100 and over
  std::vector<std::pair<std::string, long long>> gender;  // in order of appearance
  std::vector<long long> undated_dead;                     // deceased without a death date
};

// Position i belongs to elderly[i], so this list and that array must keep the same length and
// order.
constexpr int kThresholds[] = {60, 70, 80, 90, 100};

// Finds the label by linear search and appends it on first sight. An empty gender shares one entry
// with a stored 未知.
void count_gender(PeopleCounts& p, std::string_view g) {
  if (g.empty()) g = "未知";
  for (auto& [label, n] : p.gender)
    if (label == g) {
      ++n;
      return;
    }
  p.gender.emplace_back(std::string(g), 1);
}

// Every resident in one streamed pass.
PeopleCounts count_people(Connection& c, const Date& today, const std::string& month_start, const std::string& year_start) {
  PeopleCounts p;
  // Dates are compared as text from here on, which works because ISO dates put the year first and
  // pad with zeros, so text order is date order.
  const std::string today_iso = today.iso();
  // The callback reads columns by position, 0 for id up to 7 for created_at, so a change to this
  // list must be carried into the indexes below. On SQLite, NOT INDEXED makes the pass read the
  // table itself without going through an index.
  std::string sql = std::string("SELECT id, deleted_at, life_status, gender, birth_date, id_card, death_date, created_at "
                                "FROM residents") +
                    (c.is_sqlite() ? " NOT INDEXED" : "");
  c.for_each(sql, {}, [&](const db::RowView& r) {
    const std::string_view status = r.text(2);
    // A null status counts as living. A status other than 在世 or 去世 adds to neither the living nor
    // the deceased.
    const bool alive = r.is_null(2) || status == "在世";
    // Stands before the soft-delete test, so a resident added this month and deleted since still
    // counts as new, though not as living.
    if (alive && !r.is_null(7) && r.text(7) >= month_start) ++p.new_residents;
    if (!r.is_null(1)) return;  // soft-deleted
    if (alive) {
      ++p.living;
      count_gender(p, r.text(3));
      auto age = dashboard_age(r.text(4), r.text(5), today);
      if (!age) {
        // An unknown age goes to the last group and must leave here, since the steps below read
        // the age.
        ++p.groups[4];
        return;
      }
      const int a = *age;
      // The upper bounds are inclusive: 17 gives index 0, 35 gives 1, 36 and 59 give 2, and 60
      // gives 3.
      ++p.groups[a < 18 ? 0 : a <= 35 ? 1 : a <= 59 ? 2 : 3];
      for (size_t i = 0; i < 5; ++i) p.elderly[i] += a >= kThresholds[i];
    } else if (status == "去世") {
      ++p.deceased;
      if (r.is_null(6)) {
        // No date to place the death by, so the id is kept for logged_deaths; the death is already
        // in `deceased`.
        p.undated_dead.push_back(std::atoll(std::string(r.text(0)).c_str()));
        return;
      }
      const std::string_view died = r.text(6);
      // A later death date still counts as deceased but belongs to neither period.
      if (died > today_iso) return;
      // With a month start of 2024-05-01, a death on 2024-03-10 adds 0 to the month and 1 to the
      // year.
      p.deaths_month += died >= month_start;
      p.deaths_year += died >= year_start;
    }
  });
  return p;
}

// Deceased residents without a death date count by their "decease" history
// rows: {since the month start, since the year start}, each resident once.
std::pair<long long, long long> logged_deaths(Connection& c, const std::vector<long long>& ids,
                                              const std::string& month_start, const std::string& year_start) {
  long long month = 0, year = 0;
  constexpr size_t kChunk = 500;
  // Chunks bound the number of placeholders in a statement: 1200 ids run as 500, 500 and 200. They
  // do not overlap, so their distinct counts can be added. An empty list runs no query and gives
  // {0, 0}.
  for (size_t from = 0; from < ids.size(); from += kChunk) {
    const size_t n = std::min(kChunk, ids.size() - from);
    // The order follows the placeholders: the month start in the CASE, the year start in the
    // WHERE, then the ids.
    db::Args args{month_start, year_start};
    args.insert(args.end(), ids.begin() + static_cast<long>(from), ids.begin() + static_cast<long>(from + n));
    // The WHERE already limits rows to this year, so only the month needs a CASE. An aggregate
    // without GROUP BY yields a row even when nothing matches, which is why *r is read without a
    // test.
    auto r = c.one("SELECT COUNT(DISTINCT CASE WHEN created_at >= %s THEN entity_id END) AS m, COUNT(DISTINCT entity_id) AS y "
                   "FROM change_logs WHERE entity_type='resident' AND action='decease' AND created_at >= %s "
                   "AND entity_id IN (" + registry::placeholders(n) + ")",
                   args);
    month += registry::as_id((*r)["m"]);
    year += registry::as_id((*r)["y"]);
  }
  return {month, year};
}

long long n_of(const json& v) { return registry::as_id(v); }

json dashboard(Connection& c) {
  // The clock is read once and both period starts derive from it, so a run across midnight cannot
  // mix two days.
  const Date today = clock::today();
  const std::string month_start = Date{today.year, today.month, 1}.iso();
  const std::string year_start = Date{today.year, 1, 1}.iso();
  PeopleCounts p = count_people(c, today, month_start, year_start);

  auto [logged_month, logged_year] = logged_deaths(c, p.undated_dead, month_start, year_start);
  // A deceased resident either has a death date or is in `undated_dead`, so the two parts never
  // count the same person twice.
  const long long death_month = p.deaths_month + logged_month;
  const long long death_year = p.deaths_year + logged_year;

  // The aliases double as lookup keys: `kinds` further down names five of them, so renaming one
  // means changing both places.
  auto counts = c.one(
      "SELECT (SELECT COUNT(*) FROM houses) AS houses, (SELECT COUNT(*) FROM grids) AS grids, "
      "(SELECT COUNT(*) FROM veterans) AS veterans, (SELECT COUNT(*) FROM party_members) AS party, "
      "(SELECT COUNT(*) FROM dibao_households) AS dibao, (SELECT COUNT(*) FROM tekun_households) AS tekun, "
      "(SELECT COUNT(*) FROM disabled_persons) AS disabled");
  // SUM over an empty table is NULL, hence the COALESCE. `live` leaves out soft-deleted households
  // while `fresh` includes them, in line with how new residents are counted.
  auto hh = c.one(
      "SELECT COALESCE(SUM(CASE WHEN deleted_at IS NULL THEN 1 ELSE 0 END),0) AS live, "
      "COALESCE(SUM(CASE WHEN created_at >= %s THEN 1 ELSE 0 END),0) AS fresh FROM households",
      {month_start});
  // Counts log rows, not people: a resident who moved in twice this month adds two.
  auto moves = c.one(
      "SELECT COALESCE(SUM(CASE WHEN entity_type='resident' AND action='move_in' THEN 1 ELSE 0 END),0) AS mi, "
      "COALESCE(SUM(CASE WHEN entity_type='resident' AND action='move_out' THEN 1 ELSE 0 END),0) AS mo "
      "FROM change_logs WHERE created_at >= %s AND action IN ('move_in','move_out')",
      {month_start});
  long long visits = n_of(c.scalar("SELECT COUNT(*) AS n FROM visit_records WHERE visit_date >= %s", {month_start}));

  json out;
  out["as_of"] = today.iso();
  out["month_start"] = month_start;
  out["year_start"] = year_start;
  out["totals"] = {{"houses", n_of((*counts)["houses"])},
                   {"households", n_of((*hh)["live"])},
                   {"residents", p.living},
                   {"deceased", p.deceased},
                   {"grids", n_of((*counts)["grids"])}};
  out["death"] = {{"month", death_month}, {"year", death_year}, {"total", p.deceased}};
  out["month"] = {{"new_residents", p.new_residents}, {"new_households", n_of((*hh)["fresh"])},
                  {"move_in", n_of((*moves)["mi"])},   {"move_out", n_of((*moves)["mo"])},
                  {"decease", death_month},            {"visits", visits}};
  json groups = json::array();
  const char* const labels[] = {"0-17", "18-35", "36-59", "60+", "未知"};
  for (size_t i = 0; i < 5; ++i) groups.push_back({{"label", labels[i]}, {"count", p.groups[i]}});
  out["age_groups"] = groups;
  json elderly = json::array();
  for (size_t i = 0; i < 5; ++i)
    elderly.push_back({{"label", std::to_string(kThresholds[i]) + "岁及以上"}, {"threshold", kThresholds[i]},
                       {"count", p.elderly[i]}});
  out["elderly_stats"] = elderly;
  json specials = json::array();
  const std::pair<const char*, const char*> kinds[] = {
      {"军人", "veterans"}, {"党员", "party"}, {"低保户", "dibao"}, {"特困户", "tekun"}, {"残疾人", "disabled"}};
  for (const auto& [label, key] : kinds) {
    long long n = n_of((*counts)[key]);
    // The ratio is taken against living residents, the same figure that the totals give as
    // `residents`.
    specials.push_back({{"label", label}, {"count", n}, {"ratio", num::percent1(n, p.living)}});
  }
  out["specials"] = specials;
  json gender = json::array();
  for (const auto& [label, n] : p.gender) gender.push_back({{"label", label}, {"count", n}});
  out["gender"] = gender;
  // Adding instead of assigning matters: three disputes with a blank status and two stored as 未知
  // arrive as separate groups and must end as 5. The map also sorts the labels.
  std::map<std::string, long long> by_status;
  for (const auto& r : c.query("SELECT status, COUNT(*) AS n FROM disputes GROUP BY status")) {
    std::string st = db::text_of(r, "status");
    by_status[st.empty() ? "未知" : st] += n_of(r["n"]);
  }
  json disputes = json::object();
  for (const auto& [st, n] : by_status) disputes[st] = n;
  out["disputes"] = disputes;
  auto grid_rows = c.query("SELECT id, name, buildings FROM grids ORDER BY id");
  auto stats = grid_stats(c, building_lists(c, grid_rows), month_start);
  json heat = json::array();
  for (const auto& g : grid_rows) {
    json item = {{"id", g["id"]}, {"name", g["name"]}};
    // Merges the statistics into the item beside id and name, so each entry stays flat.
    item.update(stats[n_of(g["id"])].to_json());
    heat.push_back(std::move(item));
  }
  out["grid_heat"] = heat;
  return out;
}

}  // namespace

void declare_dashboard(http::App& app, Services& s) {
  // The whole snapshot is built inside one tx call, on one connection.
  declare(app, s, "GET", "/api/dashboard", {.guard = Guard::user},
          [](Ctx& c) { return ok(c.s.tx([](Connection& conn) { return dashboard(conn); })); });
}

}  // namespace velso::api::grids
