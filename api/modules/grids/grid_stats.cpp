// Building lists and the per-grid statistics.
#include "api/modules/grids/grids.hpp"

#include <set>

#include "api/registry/residents_common.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace velso::api::grids {

// Goes into the statements as literal text, not as a bound argument, so it must stay a complete
// parenthesised list that can follow IN and must not contain a %s.
const char* const kOpenStatusesSql = "('待处理','处理中')";

// Full-width commas become ASCII ones first, so a single split handles both. Order and duplicates
// are kept: "A， B,,A" gives A, B, A.
std::vector<std::string> split_buildings(std::string_view raw) {
  std::string s = text::replace_all(std::string(raw), "，", ",");
  std::vector<std::string> out;
  for (const auto& piece : text::split(s, ',')) {
    std::string b = text::strip(piece);
    if (!b.empty()) out.push_back(std::move(b));
  }
  return out;
}

// Uses two sources in turn: first the grid_buildings rows of all the grids in one statement, then
// the comma text of each grid that got none. The two are never merged, so a grid with even one row
// ignores its text. An empty input returns early because MySQL rejects an empty IN list.
std::map<long long, std::vector<std::string>> building_lists(db::Connection& c, const std::vector<db::Row>& grids) {
  std::map<long long, std::vector<std::string>> out;
  if (grids.empty()) return out;
  db::Args ids;
  for (const auto& g : grids) ids.push_back(g["id"]);
  for (const auto& r : c.query("SELECT grid_id, building FROM grid_buildings WHERE grid_id IN (" +
                                   registry::placeholders(ids.size()) + ") ORDER BY grid_id, building",
                               ids))
    out[registry::as_id(r["grid_id"])].push_back(db::text_of(r, "building"));
  for (const auto& g : grids) {
    long long id = registry::as_id(g["id"]);
    // Indexing the map also creates the entry, so a grid without any building still appears in the
    // result with an empty list.
    if (!out[id].empty()) continue;
    out[id] = split_buildings(db::text_of(g, "buildings"));
  }
  return out;
}

json GridStats::to_json() const {
  return {{"households", households},     {"visited_households", visited_households},
          {"visit_rate", visit_rate},     {"visits_month", visits_month},
          {"disputes_open", disputes_open}, {"disputes_total", disputes_total}};
}

namespace {

// Per building of the list: {rows, distinct households, open ones} of a
// statement whose first column is the building's index in the list, given
// by a CASE so that buildings compare as the database compares them.
struct BuildingFigures {
  // Starting at 0 matters: a building for which the statement returns no row keeps these values.
  long long n = 0, households = 0, open = 0;
};

// For n = 2 this gives "CASE hs.building WHEN %s THEN 0 WHEN %s THEN 1 END". The caller binds the
// n names in list order. With n = 0 the expression is not valid SQL, so the list must not be
// empty.
std::string building_case(size_t n) {
  std::string s = "CASE hs.building";
  for (size_t i = 0; i < n; ++i) s += " WHEN %s THEN " + std::to_string(i);
  return s + " END";
}

// The caller's select_from must yield columns named n, hh and o, and its where must be empty or
// end in "AND ", since the IN condition follows directly. Slot i of the result belongs to
// buildings[i].
std::vector<BuildingFigures> figures_by_building(db::Connection& c, const std::string& select_from,
                                                 const std::string& where, const db::Args& where_args,
                                                 const std::vector<std::string>& buildings) {
  // Arguments follow the placeholders from left to right: the names for the CASE, the caller's own
  // values, then the names again for IN. Buildings A and B with a month start M bind A, B, M, A,
  // B.
  db::Args args(buildings.begin(), buildings.end());
  args.insert(args.end(), where_args.begin(), where_args.end());
  args.insert(args.end(), buildings.begin(), buildings.end());
  std::vector<BuildingFigures> out(buildings.size());
  for (const auto& r : c.query("SELECT " + building_case(buildings.size()) + " AS bi, " + select_from + " WHERE " + where +
                                   "hs.building IN (" + registry::placeholders(buildings.size()) + ") GROUP BY bi",
                               args)) {
    long long i = registry::as_id(r["bi"]);
    if (r["bi"].is_null() || i < 0 || i >= static_cast<long long>(out.size())) continue;
    out[i] = {registry::as_id(r["n"]), registry::as_id(r["hh"]), registry::as_id(r["o"])};
  }
  return out;
}

}  // namespace

// Figures are fetched per distinct building and then added up per grid. Adding distinct households
// is correct because a household points to one house and so to one building, and cannot be counted
// under two of them.
std::map<long long, GridStats> grid_stats(db::Connection& c, const std::map<long long, std::vector<std::string>>& lists,
                                          const std::string& month_start) {
  std::map<long long, GridStats> out;
  // Each distinct building once, and each grid's buildings as indices into them.
  std::vector<std::string> buildings;
  std::map<std::string, size_t> index;
  std::map<long long, std::set<size_t>> grid_buildings;
  for (const auto& [gid, list] : lists) {
    out[gid];
    for (const auto& b : list) {
      // The candidate index is the current size, which is where a new name is about to be pushed.
      // A known name keeps its old index. Lists {A, B} and {B, C} give the buildings A, B, C and
      // the index sets {0, 1} and {1, 2}.
      auto [it, fresh] = index.emplace(b, buildings.size());
      if (fresh) buildings.push_back(b);
      grid_buildings[gid].insert(it->second);
    }
  }
  // Without buildings both the CASE and the IN list would be empty, so the zeroed entries are
  // returned as they are.
  if (buildings.empty()) return out;
  // The month's visits and the disputes are few: one statement each for all
  // buildings, reading the visits first (a CROSS JOIN keeps that order on
  // SQLite; on MySQL it is an inner join).
  auto visits = figures_by_building(
      c,
      "COUNT(*) AS n, COUNT(DISTINCT v.household_id) AS hh, 0 AS o FROM visit_records v "
      "CROSS JOIN households h ON h.id=v.household_id CROSS JOIN houses hs ON hs.id=h.house_id",
      "v.visit_date >= %s AND ", {month_start}, buildings);
  auto disputes = figures_by_building(
      c,
      std::string("COUNT(*) AS n, 0 AS hh, COALESCE(SUM(CASE WHEN d.status IN ") + kOpenStatusesSql +
          " THEN 1 ELSE 0 END),0) AS o FROM disputes d JOIN households h ON h.id=d.household_id "
          "JOIN houses hs ON hs.id=h.house_id",
      "", {}, buildings);
  for (auto& [gid, st] : out) {
    const auto& mine = grid_buildings[gid];
    if (mine.empty()) continue;
    db::Args in;
    for (size_t i : mine) {
      in.push_back(buildings[i]);
      st.visits_month += visits[i].n;
      st.visited_households += visits[i].households;
      st.disputes_total += disputes[i].n;
      st.disputes_open += disputes[i].open;
    }
    // Counted per grid, not per building. Like the visits statement it does not filter on
    // deleted_at, so both sides of the rate cover the same households.
    st.households = registry::as_id(c.scalar(
        "SELECT COUNT(*) AS n FROM houses hs JOIN households h ON h.house_id=hs.id WHERE hs.building IN (" +
            registry::placeholders(in.size()) + ")",
        in));
    st.visit_rate = num::percent1(st.visited_households, st.households);
  }
  return out;
}

}  // namespace velso::api::grids
