/*
 * Adds cards, farm plots and plantings to a village through one connection, building the rows in
 * memory and writing them in batches. The column and tables are ensured and committed first. Plots
 * go in before plantings, because the plantings need the plot ids, which are read back from the
 * table. The last commit covers the three batches.
 */
#include "bench/moves/extras.hpp"

#include <string>
#include <vector>

#include "api/modules/farm/farm.hpp"
#include "api/modules/onecards/onecards.hpp"

namespace velso::bench {

Extras add_cards_and_farm(db::Connection& c) {
  api::onecards::ensure_resident_column(c);
  api::farm::ensure_tables(c);
  c.commit();
  const auto heads = c.query(
      "SELECT h.id, h.head_name, g.name AS group_name, r.id AS resident_id, r.id_card, r.phone FROM households h "
      "JOIN residents r ON r.household_id=h.id AND r.relation='户主' AND r.deleted_at IS NULL "
      "LEFT JOIN village_groups g ON g.id=h.group_id WHERE h.deleted_at IS NULL ORDER BY h.id");
  Extras out;
  std::vector<db::Args> cards, plots;
  for (const auto& h : heads) {
    const long long id = h["id"].get<long long>();
    // Five digits and a 14-digit sum give 19 digits, different for each household: id 42 becomes
    // 6217010000000000042.
    const std::string account = "62170" + std::to_string(10000000000000LL + id);
    const json group = h["group_name"].is_null() ? json("") : h["group_name"];
    cards.push_back({id, h["resident_id"], group, h["head_name"], h["id_card"], h["phone"], account, "农商银行",
                     account, "正常"});
    // Plots go to even household ids, with areas from 1.0 to 4.0: id 10 gives 1 + 3 * 0.5 = 2.5.
    if (id % 2 == 0) plots.push_back({"东村", group, h["head_name"], h["id_card"], 1 + (id % 7) * 0.5});
  }
  c.run_many("INSERT INTO head_onecards (household_id, resident_id, group_name, head_name, id_card, phone, card_no, "
             "bank_name, bank_account, status) VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)",
             cards);
  c.run_many("INSERT INTO farm_plots (village, group_name, household, id_card, land_area) VALUES (%s,%s,%s,%s,%s)",
             plots);
  std::vector<db::Args> plantings;
  for (const auto& p : c.query("SELECT id, household, land_area FROM farm_plots ORDER BY id")) {
    const long long id = p["id"].get<long long>();
    const double land = p["land_area"].get<double>();
    // The areas add up to the plot's land either way. An odd plot id gets one planting of early
    // rice; an even one is halved, so 2.5 becomes 1.25 of early rice for the household and 1.25 of
    // late rice for another planter.
    if (id % 2) {
      plantings.push_back({id, p["household"], land, land, 0.0});
    } else {
      plantings.push_back({id, p["household"], land / 2, land / 2, 0.0});
      plantings.push_back({id, "代种" + std::to_string(id % 300), land / 2, 0.0, land / 2});
    }
  }
  c.run_many("INSERT INTO farm_plantings (plot_id, planter_name, area, early_rice, late_rice) VALUES (%s,%s,%s,%s,%s)",
             plantings);
  c.commit();
  out.cards = static_cast<long long>(cards.size());
  out.plots = static_cast<long long>(plots.size());
  out.plantings = static_cast<long long>(plantings.size());
  return out;
}

}  // namespace velso::bench
