// Building lists and the per-grid statistics.
#include "api/modules/grids/grids.hpp"

#include "api/registry/residents_common.hpp"
#include "api/util/numbers.hpp"
#include "api/util/text.hpp"

namespace velso::api::grids {

const char* const kOpenStatusesSql = "('待处理','处理中')";

std::vector<std::string> split_buildings(std::string_view raw) {
  std::string s = text::replace_all(std::string(raw), "，", ",");
  std::vector<std::string> out;
  for (const auto& piece : text::split(s, ',')) {
    std::string b = text::strip(piece);
    if (!b.empty()) out.push_back(std::move(b));
  }
  return out;
}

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

GridStats grid_stats(db::Connection& c, const std::vector<std::string>& buildings, const std::string& month_start) {
  GridStats st;
  if (buildings.empty()) return st;
  db::Args in(buildings.begin(), buildings.end());
  const std::string where_building = " hs.building IN (" + registry::placeholders(in.size()) + ")";
  st.households = registry::as_id(
      c.scalar("SELECT COUNT(*) AS n FROM houses hs JOIN households h ON h.house_id=hs.id WHERE" + where_building, in));
  db::Args visit_args{month_start};
  visit_args.insert(visit_args.end(), in.begin(), in.end());
  auto v = c.one(
      "SELECT COUNT(*) AS n, COUNT(DISTINCT v.household_id) AS hh FROM visit_records v "
      "JOIN households h ON h.id=v.household_id JOIN houses hs ON hs.id=h.house_id "
      "WHERE v.visit_date >= %s AND" + where_building,
      visit_args);
  st.visits_month = registry::as_id((*v)["n"]);
  st.visited_households = registry::as_id((*v)["hh"]);
  auto d = c.one(std::string("SELECT COUNT(*) AS n, COALESCE(SUM(CASE WHEN d.status IN ") + kOpenStatusesSql +
                     " THEN 1 ELSE 0 END),0) AS o FROM disputes d "
                     "JOIN households h ON h.id=d.household_id JOIN houses hs ON hs.id=h.house_id WHERE" + where_building,
                 in);
  st.disputes_total = registry::as_id((*d)["n"]);
  st.disputes_open = registry::as_id((*d)["o"]);
  st.visit_rate = num::percent1(st.visited_households, st.households);
  return st;
}

}  // namespace velso::api::grids
