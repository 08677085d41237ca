// The batch fills of the farm module: planter names for the plots of a
// group (or of a list of ids) and one rice crop over a whole group.
#include "api/modules/farm/farm.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"

namespace velso::api::farm {

namespace {

namespace F = http::F;

// Fills many plots in one request, either with planter names or with one rice crop. Both routes
// read the plots inside a write transaction and pass them to a fill function, which sorts the
// results into inserts and updates and writes them in bulk after the loop. What cannot be filled
// is counted as skipped and does not fail the request. The name fill counts plots; the crop fill
// counts plantings, or the plot itself when it has none.
const http::Model kFillPlantersIn(
    "FillPlantersIn",
    {schema::field("farm_plots", "village").dflt(""), schema::field("farm_plots", "group_name").dflt(""),
     F::list("plot_ids", http::Type::Int).dflt(json::array()).normalize(http::distinct_items),
     schema::field("farm_plantings", "planter_name").dflt(""), F::boolean("only_empty").dflt(true)});
const http::Model kFillCropsIn("FillCropsIn", {schema::field("farm_plots", "village").dflt(""),
                                               schema::field("farm_plots", "group_name").dflt(""),
                                               F::str("crop").required().max_length(32)});

struct FillCount {
  long long filled = 0, skipped = 0;
};

// Adds nothing to the message when no item was skipped.
std::string tail(const FillCount& n, const char* unit) {
  return n.skipped ? "，跳过 " + std::to_string(n.skipped) + " " + unit : std::string();
}

std::vector<long long> ids_of(const json& list) {
  std::vector<long long> ids;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_number_integer()) ids.push_back(v.get<long long>());
  return ids;
}

// A given name applies to all the plots; without one, each plot takes its own household name.
FillCount fill_planters(Connection& conn, const std::vector<Plot>& plots, const std::string& given, bool only_empty) {
  FillCount n;
  std::vector<Planting> inserts, updates;
  for (const Plot& plot : plots) {
    const std::string name = given.empty() ? text::strip(plot.household) : given;
    // With several plantings the single name has no one place to go, so the plot is skipped whole
    // and counts once.
    if (name.empty() || plot.plantings.size() > 1) {
      ++n.skipped;
      continue;
    }
    if (plot.plantings.empty()) {
      // The new planting covers the plot's land, or 0.01 when no land is recorded: land 2.5 gives
      // area 2.5, land 0 gives 0.01. No crops are set.
      inserts.push_back({0, plot.id, {name, plot.land_area > 0 ? plot.land_area : 0.01, {}, ""}});
    } else {
      Planting only = plot.plantings.front();
      // Under only_empty an existing planter name is kept; a name of blanks counts as empty.
      if (only_empty && !text::strip(only.v.planter_name).empty()) {
        ++n.skipped;
        continue;
      }
      // Only the name changes; area, crops and remark are carried over from the copy.
      only.v.planter_name = name;
      updates.push_back(std::move(only));
    }
    ++n.filled;
  }
  // The writes wait until the loop has sorted all the plots, so they go out as one batch of
  // updates and one of inserts.
  update_plantings(conn, updates);
  insert_plantings(conn, inserts);
  return n;
}

FillCount fill_crop(Connection& conn, const std::vector<Plot>& plots, const std::string& crop) {
  FillCount n;
  std::vector<Planting> inserts, updates;
  for (const Plot& plot : plots) {
    const std::string household = text::strip(plot.household);
    if (plot.plantings.empty()) {
      // Stays empty when the household name or the land is missing, and the plot is then skipped
      // below.
      std::optional<Crops> full;
      if (!household.empty() && plot.land_area > 0) full = full_crop(crop, plot.land_area, {});
      PlantingValues v{household, plot.land_area, full.value_or(Crops{}), ""};
      if (full && !planting_fault(v, true)) {
        inserts.push_back({0, plot.id, std::move(v)});
        ++n.filled;
      } else {
        ++n.skipped;
      }
      continue;
    }
    for (Planting p : plot.plantings) {
      const double area = p.v.area > 0 ? p.v.area : plot.land_area;
      // A planting without a planter takes the household name, since the rules are checked with
      // the name required.
      const std::string name = text::strip(p.v.planter_name).empty() ? household : p.v.planter_name;
      std::optional<Crops> full;
      if (area > 0 && !text::strip(name).empty()) full = full_crop(crop, area, p.v.crops);
      if (full) {
        // Replaces the whole value set of the copy, keeping the remark. The copy is queued only if
        // planting_fault passes it, so a rejected planting stays unchanged in the database.
        p.v = {name, area, *full, p.v.remark};
        if (!planting_fault(p.v, true)) {
          updates.push_back(std::move(p));
          ++n.filled;
          continue;
        }
      }
      // Reached when a name or area is missing, the crop cannot be added, or a planting rule is
      // broken.
      ++n.skipped;
    }
  }
  update_plantings(conn, updates);
  insert_plantings(conn, inserts);
  return n;
}

}  // namespace

void declare_fill_routes(http::App& app, Services& s) {
  declare(app, s, "POST", "/api/farm/fill-planters", {.guard = Guard::write, .body = &kFillPlantersIn}, [](Ctx& c) {
    const std::vector<long long> ids = ids_of(c.body["plot_ids"]);
    const std::string name = text::strip(c.body.str("planter_name"));
    const bool only_empty = c.body.flag("only_empty", true);
    FillCount n = farm_tx(c.s, [&](Connection& conn) {
      // Must come before the plots are read, because those reads decide what is inserted and
      // updated.
      begin_write(conn);
      // Given ids take precedence, and village and group are then ignored.
      const std::vector<Plot> plots =
          ids.empty() ? list_plots(conn, {c.body.str("village"), c.body.str("group_name"), ""}) : plots_by_id(conn, ids);
      return fill_planters(conn, plots, name, only_empty);
    });
    c.s.write_log(c.me().id, "update", "farm_fill_planters", 0, "filled=" + std::to_string(n.filled));
    return ok({{"ok", true},
               {"msg", "已填 " + std::to_string(n.filled) + " 户" + tail(n, "户")},
               {"filled", n.filled},
               {"skipped", n.skipped}});
  });

  declare(app, s, "POST", "/api/farm/fill-crops-group", {.guard = Guard::write, .body = &kFillCropsIn}, [](Ctx& c) {
    const std::string crop = c.body.str("crop");
    // Doubles as the check of the crop key: an unknown key has no name and is refused before any
    // transaction starts.
    const char* name = crop_name(crop);
    if (!name) fail(400, "请选择稻作类型");
    const std::string group = text::strip(c.body.str("group_name"));
    if (group.empty()) fail(400, "请先选择组别");
    FillCount n = farm_tx(c.s, [&](Connection& conn) {
      begin_write(conn);
      return fill_crop(conn, list_plots(conn, {c.body.str("village"), group, ""}), crop);
    });
    c.s.write_log(c.me().id, "update", "farm_fill_crops", 0, crop);
    return ok({{"ok", true},
               {"msg", "本组「" + std::string(name) + "」全种：已更新 " + std::to_string(n.filled) + " 条" + tail(n, "条")},
               {"filled", n.filled},
               {"skipped", n.skipped}});
  });
}

}  // namespace velso::api::farm
