// The farm module's figures: the dashboard, the village and group summary
// and the planter summary, counted in C++ over every plot and planting so
// that both databases order and group them alike.
#include <algorithm>
#include <map>
#include <set>

#include "api/modules/farm/farm.hpp"
#include "util/text.hpp"

namespace velso::api::farm {

namespace {

// Running figures for a set of plots. add_plot leaves left alone, because free land has a meaning
// only once land and split are complete; village_group_summary fills it in per group.
struct Sums {
  long long households = 0;
  double land = 0, split = 0, left = 0;
  Crops crops;

  void add_crops(const Crops& c) {
    crops.early += c.early;
    crops.middle += c.middle;
    crops.late += c.late;
    crops.ratoon += c.ratoon;
  }
  // A plot counts as one household, so two plots with the same household name count as two.
  void add_plot(const Plot& p) {
    ++households;
    land += p.land_area;
    const double planted = planted_sum(p);
    split += planted;
    for (const auto& pl : p.plantings) add_crops(pl.v.crops);
  }
  // Adds o.left as it stands, so the caller must have set it before the sums are merged.
  void add(const Sums& o) {
    households += o.households;
    land += o.land;
    split += o.split;
    left += o.left;
    add_crops(o.crops);
  }
};

void put_crops(json& out, const Crops& c) {
  out["early_rice"] = c.early;
  out["middle_rice"] = c.middle;
  out["late_rice"] = c.late;
  out["ratoon_rice"] = c.ratoon;
}

void put_sums(json& out, const Sums& s) {
  out["households"] = s.households;
  out["land_area"] = s.land;
  out["split_area"] = s.split;
  out["left_area"] = s.left;
  put_crops(out, s.crops);
}

// Village and group keys in village, then group order.
struct GroupKey {
  std::string village, group;
  // A strict order for the map key. group_before falls back to plain text order when the leading
  // numbers are equal, so two different names never merge into one key.
  bool operator<(const GroupKey& o) const {
    if (village != o.village) return village < o.village;
    if (group != o.group) return group_before(group, o.group);
    return false;
  }
};

// Per village and group: village, group_name, households, land_area.
json group_lands(const std::vector<Plot>& plots) {
  std::map<GroupKey, Sums> by_group;
  // The map creates an empty Sums the first time a key is met, and its order is already the order
  // of the output.
  for (const Plot& p : plots) by_group[{p.village, p.group_name}].add_plot(p);
  json groups = json::array();
  for (const auto& [k, s] : by_group)
    groups.push_back({{"village", k.village}, {"group_name", k.group}, {"households", s.households}, {"land_area", s.land}});
  return groups;
}

json dashboard(const std::vector<Plot>& plots) {
  Sums all;
  std::set<std::string> planters;
  std::map<std::string, Sums> by_village;
  std::map<std::string, Crops> crop_by_village;
  for (const Plot& p : plots) {
    all.add_plot(p);
    by_village[p.village].add_plot(p);
    for (const auto& pl : p.plantings) {
      // Blank names are not planters. The name goes into the set as stored, so one planter with
      // several plantings counts once.
      if (!text::strip(pl.v.planter_name).empty()) planters.insert(pl.v.planter_name);
      // The entry is made only when a planting is met, so a village without plantings appears in
      // by_village but has no row in crop_by_village.
      Crops& c = crop_by_village[p.village];
      c.early += pl.v.crops.early;
      c.middle += pl.v.crops.middle;
      c.late += pl.v.crops.late;
      c.ratoon += pl.v.crops.ratoon;
    }
  }
  json villages = json::array(), crops = json::array();
  for (const auto& [v, s] : by_village) villages.push_back({{"village", v}, {"households", s.households}, {"land_area", s.land}});
  for (const auto& [v, c] : crop_by_village) {
    json row = {{"village", v}};
    put_crops(row, c);
    crops.push_back(std::move(row));
  }
  // The unsplit figure is taken from the grand totals and held at 0 or above. Land of 10 and 5
  // with 4 and 5 planted gives 15 - 9 = 6.
  return {{"plots", plots.size()},
          {"land", all.land},
          {"planters", planters.size()},
          {"split", all.split},
          {"unsplit", std::max(0.0, all.land - all.split)},
          {"early", all.crops.early},
          {"middle", all.crops.middle},
          {"late", all.crops.late},
          {"ratoon", all.crops.ratoon},
          {"by_village", std::move(villages)},
          {"by_group", group_lands(plots)},
          {"crop_by_village", std::move(crops)}};
}

json village_group_summary(const std::vector<Plot>& plots) {
  std::map<GroupKey, Sums> by_group;
  for (const Plot& p : plots) by_group[{p.village, p.group_name}].add_plot(p);
  json groups = json::array(), villages = json::array();
  Sums total;
  // by_group is sorted by village first, so the groups of one village are adjacent and comparing
  // with the last entry is enough to find its sums.
  std::vector<std::pair<std::string, std::pair<long long, Sums>>> per_village;  // in the order first met
  for (auto& [k, s] : by_group) {
    // Must come before put_sums and both add calls, which read left. It is cut at 0 per group, and
    // the village and total figures add up these group values: groups with 4 and 1 left give 5.
    s.left = std::max(0.0, s.land - s.split);
    json row = {{"village", k.village}, {"group_name", k.group}};
    put_sums(row, s);
    groups.push_back(std::move(row));
    total.add(s);
    if (per_village.empty() || per_village.back().first != k.village) per_village.push_back({k.village, {0, {}}});
    // first counts the groups of the village; the Sums beside it gathers their figures.
    ++per_village.back().second.first;
    per_village.back().second.second.add(s);
  }
  for (const auto& [v, counted] : per_village) {
    json row = {{"village", v}, {"groups", counted.first}};
    put_sums(row, counted.second);
    villages.push_back(std::move(row));
  }
  json t = {{"groups", by_group.size()}};
  put_sums(t, total);
  return {{"villages", std::move(villages)}, {"groups", std::move(groups)}, {"total", std::move(t)}};
}

json planter_summary(const std::vector<Plot>& plots) {
  struct Planter {
    // A set of plot ids, so a planter with two plantings on one plot counts that plot once, while
    // area and crops add up both plantings.
    std::set<long long> plots;
    std::set<std::string> groups, villages;
    double area = 0;
    Crops crops;
  };
  std::map<std::string, Planter> by_name;
  for (const Plot& p : plots)
    for (const auto& pl : p.plantings) {
      if (text::strip(pl.v.planter_name).empty()) continue;
      Planter& r = by_name[pl.v.planter_name];
      r.plots.insert(p.id);
      if (!text::strip(p.group_name).empty()) r.groups.insert(p.group_name);
      if (!text::strip(p.village).empty()) r.villages.insert(p.village);
      r.area += pl.v.area;
      r.crops.early += pl.v.crops.early;
      r.crops.middle += pl.v.crops.middle;
      r.crops.late += pl.v.crops.late;
      r.crops.ratoon += pl.v.crops.ratoon;
    }
  // Pointers to the map's own entries, which stay in place while by_name lives, so sorting moves
  // no planter data.
  std::vector<const std::pair<const std::string, Planter>*> order;
  for (const auto& e : by_name) order.push_back(&e);
  // Largest area first. The sort is stable and the input comes in name order, so planters with
  // equal areas stay ordered by name.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second.area > b->second.area; });

  json rows = json::array();
  Sums total;
  long long plot_count = 0;
  for (const auto* e : order) {
    const Planter& r = e->second;
    std::vector<std::string> names(r.groups.begin(), r.groups.end());
    // The set holds the group names in plain text order; they are sorted again to follow the group
    // order of the other summaries.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return group_before(a, b); });
    json row = {{"planter_name", e->first},
                {"plots", r.plots.size()},
                {"groups_cnt", r.groups.size()},
                {"villages_cnt", r.villages.size()},
                {"group_names", text::join(names, "、")},
                {"area", r.area}};
    put_crops(row, r.crops);
    rows.push_back(std::move(row));
    // Adds up the plot counts per planter, so a plot shared by two planters adds 2 to the total.
    plot_count += static_cast<long long>(r.plots.size());
    // The split field serves here as the sum of planter areas; of this Sums only split and crops
    // are read.
    total.split += r.area;
    total.add_crops(r.crops);
  }
  json t = {{"planters", rows.size()}, {"plots", plot_count}, {"area", total.split}};
  put_crops(t, total.crops);
  return {{"rows", std::move(rows)}, {"total", std::move(t)}};
}

}  // namespace

json subsidy_summary(const std::vector<Plot>& plots) {
  Sums all;
  for (const Plot& p : plots) all.add_plot(p);
  // Rows and households are both the number of plots, in line with add_plot counting one household
  // per plot.
  json totals = {{"rows_n", plots.size()}, {"households", plots.size()}, {"land_area", all.land}, {"plant_area", all.split}};
  put_crops(totals, all.crops);
  return {{"totals", std::move(totals)}, {"by_group", group_lands(plots)}};
}

namespace {

// Loads the plots with an empty filter inside farm_tx and hands them to figures, which needs no
// database access of its own. A new report only has to turn a list of plots into json.
template <class Figures>
Response figures_of(Ctx& c, Figures figures) {
  return ok(farm_tx(c.s, [&](Connection& conn) { return figures(list_plots(conn, {})); }));
}

}  // namespace

void declare_report_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/farm/dashboard", {.guard = Guard::user}, [](Ctx& c) { return figures_of(c, dashboard); });
  declare(app, s, "GET", "/api/farm/summary/village-group", {.guard = Guard::user},
          [](Ctx& c) { return figures_of(c, village_group_summary); });
  declare(app, s, "GET", "/api/farm/summary/planters", {.guard = Guard::user},
          [](Ctx& c) { return figures_of(c, planter_summary); });
}

}  // namespace velso::api::farm
