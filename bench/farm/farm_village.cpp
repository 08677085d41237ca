// The farm data of the benchmarks (see farm_village.hpp).
#include "bench/farm/farm_village.hpp"

#include <cstdio>
#include <vector>

#include "api/modules/farm/farm.hpp"
#include "api/xlsx/writer.hpp"

namespace velso::bench {

namespace {

// Builds one deterministic set of farm plots and delivers it three ways: as database rows, as a
// workbook and as CSV text. plot_row derives a plot from its index alone, so the three outputs
// agree plot for plot. fill_farm inserts the plots first, then reads back the ids the database
// gave them to attach the plantings, and commits once at the end.
struct PlotRow {
  std::string group, household, id_card;
  double land;
};

PlotRow plot_row(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "430102196%09d", 100000000 + i);
  // Index 13 gives group 4 (13 % 10 + 1) and area 4.0 (1 + 6 * 0.5); areas run from 1 to 4 in half
  // steps.
  return {std::to_string(i % kFarmGroups + 1) + "组", "户" + std::to_string(i), id, 1 + (i % 7) * 0.5};
}

}  // namespace

void fill_farm(db::Connection& c) {
  api::farm::ensure_tables(c);
  // Each statement carries a full 500 rows, so kFarmPlots has to stay a multiple of 500 or the
  // last batch would run past it.
  for (int start = 0; start < kFarmPlots; start += 500) {
    std::string sql = "INSERT INTO farm_plots (village, group_name, household, id_card, land_area) VALUES ";
    db::Args args;
    for (int i = start; i < start + 500; ++i) {
      PlotRow r = plot_row(i);
      sql += i > start ? ",(%s,%s,%s,%s,%s)" : "(%s,%s,%s,%s,%s)";
      args.insert(args.end(), {"东村", r.group, r.household, r.id_card, r.land});
    }
    c.exec(sql, args);
  }
  std::vector<db::Args> plantings;
  for (const auto& row : c.query("SELECT id, land_area FROM farm_plots ORDER BY id")) {
    const long long id = row["id"].get<long long>();
    const double land = row["land_area"].get<double>();
    const std::string planter = "种植人" + std::to_string(id % 800);
    if (id % 2) {
      plantings.push_back({id, planter, land, land, 0.0});
    } else {
      // An even id splits its area between two planters 400 apart modulo 800, who therefore
      // differ: area 3 becomes 1.5 early rice and 1.5 late rice.
      plantings.push_back({id, planter, land / 2, land / 2, 0.0});
      plantings.push_back({id, "种植人" + std::to_string((id + 400) % 800), land / 2, 0.0, land / 2});
    }
  }
  c.run_many("INSERT INTO farm_plantings (plot_id, planter_name, area, early_rice, late_rice) VALUES (%s,%s,%s,%s,%s)",
             plantings);
  c.commit();
}

std::string farm_import_workbook(int rows) {
  xlsx::Workbook book(xlsx::Workbook::Rows::in_order);
  auto& sheet = book.add_sheet("耕地");
  sheet.write_row(0, {"村", "组", "户", "耕地数量", "身份证"});
  for (int i = 0; i < rows; ++i) {
    PlotRow r = plot_row(i);
    sheet.write_row(static_cast<size_t>(i) + 1, {"东村", r.group, r.household, r.land, r.id_card});
  }
  return book.bytes();
}

std::string farm_import_csv() {
  std::string out = "村,组,户,耕地数量,身份证\n";
  for (int i = 0; i < kFarmPlots; ++i) {
    PlotRow r = plot_row(i);
    char land[32];
    std::snprintf(land, sizeof land, "%g", r.land);
    out += "东村," + r.group + "," + r.household + "," + land + "," + r.id_card + "\n";
  }
  return out;
}

}  // namespace velso::bench
