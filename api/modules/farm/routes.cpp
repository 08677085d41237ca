// Farm routes over one plot: the choices and the plot list, a plot's
// plantings, the plot edit, the single planter and crops of an unsplit plot,
// adding, editing, splitting and deleting plantings; and the module's
// registration in route order.
#include <algorithm>

#include "api/modules/farm/farm.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::farm {

namespace {

namespace F = http::F;

// Body fields are built from the schema's columns of the two tables, so this file spells out no
// limits for them.
http::Field planting(const char* name) { return schema::field("farm_plantings", name); }
http::Field plot(const char* name) { return schema::field("farm_plots", name); }
// An area left out of the body reads as 0, which for a crop means it is not grown.
http::Field area_field(const char* name) { return planting(name).dflt(0); }

const http::Model kListQuery("FarmPlotQuery", {F::str("village").dflt("").max_length(64),
                                                F::str("group_name").dflt("").max_length(64),
                                                F::str("q").dflt("").max_length(200)});
const http::Model kFiltersQuery("FarmFilterQuery", {F::str("village").dflt("").max_length(64)});

// Shared by adding, editing and splitting. The split may come without a body, so each field needs
// a default.
const http::Model kPlantingIn("PlantingIn",
                              {planting("planter_name").dflt(""), area_field("area"), area_field("early_rice"),
                               area_field("middle_rice"), area_field("late_rice"), area_field("ratoon_rice"),
                               F::str("remark").dflt("").max_length(2000)});
const http::Model kPlotSaveIn("PlotSaveIn", {plot("village").dflt(""), plot("group_name").dflt(""),
                                             plot("household").dflt(""), plot("land_area").dflt(0)});
const http::Model kPlanterSaveIn("PlanterSaveIn", {planting("planter_name").dflt("")});
// Has no area and no remark: the crops route works the area out from the land and keeps the stored
// remark.
const http::Model kCropsSaveIn("CropsSaveIn",
                               {planting("planter_name").dflt(""), area_field("early_rice"), area_field("middle_rice"),
                                area_field("late_rice"), area_field("ratoon_rice")});

constexpr const char* kNoPlot = "记录不存在";
constexpr const char* kNoPlanting = "种植记录不存在";
constexpr const char* kSplitRows = "该户已拆分多行，请在各行分别修改";

Crops crops_in(const http::Fields& b) {
  // The values are placed by position, so their order must stay early, middle, late, ratoon as in
  // Crops.
  return {read_area(b["early_rice"]), read_area(b["middle_rice"]), read_area(b["late_rice"]),
          read_area(b["ratoon_rice"])};
}

PlantingValues planting_in(const http::Fields& b) {
  // The name is stripped here, the remark only later in planting_fault, so a check has to run
  // before the values are stored.
  return {text::strip(b.str("planter_name")), read_area(b["area"]), crops_in(b), b.str("remark")};
}

Plot locked_plot(Connection& conn, long long id) {
  // The third argument asks for the lock; plain reads leave it out. Routes that write go through
  // here first, so that the figures they check still hold when they write.
  auto plot = load_plot(conn, id, true);
  if (!plot) fail(404, kNoPlot);
  return std::move(*plot);
}

// The plot whose planting this is, locked; 404 without the planting.
Plot plot_of_planting(Connection& conn, long long planting_id) {
  // The write begins before the first read, since the checks that follow rest on what is read
  // here. SQLite has no FOR UPDATE, so the clause is sent to the other database only.
  begin_write(conn);
  auto r = conn.one(std::string("SELECT plot_id FROM farm_plantings WHERE id=%s") + (conn.is_sqlite() ? "" : " FOR UPDATE"),
                    {planting_id});
  if (!r) fail(404, kNoPlanting);
  const long long plot_id = registry::as_id((*r)["plot_id"]);
  auto plot = load_plot(conn, plot_id, true);
  if (plot) return std::move(*plot);
  // Carries the plot id and no plantings, so that a stray planting can still be deleted and the
  // caller gets a normal reply.
  Plot orphan;  // a planting whose plot is gone
  orphan.id = plot_id;
  return orphan;
}

// The plot's plantings and summary, read again after the change.
json plantings_reply(Connection& conn, long long plot_id, json reply = json::object()) {
  Plot plot;
  // When the plot is gone the empty Plot is served instead, which keeps the shape of the reply the
  // same.
  if (auto p = load_plot(conn, plot_id)) plot = std::move(*p);
  // The keys are set on the reply passed in, so a msg given by the caller is kept.
  reply["ok"] = true;
  reply["plantings"] = served_plantings(plot);
  reply["summary"] = plot_summary(plot);
  return reply;
}

std::string over_land_message(double land, double planted) {
  // The free land is held at 0 or above. With land 5 and 3.5 planted the message names 1.5.
  return "分解合计将超过耕地（剩余 " + area_text(std::max(0.0, land - planted)) + "，户耕地总数不变）";
}

// Each crop cut down to the area; middle rice dropped beside early rice.
void fit_crops(Crops& c, double area) {
  // Run it after a planting's area changes, or a crop could stay larger than the area and break
  // the limit in planting_fault. With area 2, early 3 and late 1 become 2 and 1. Crops are only
  // ever lowered, never raised.
  c.early = std::min(c.early, area);
  c.middle = std::min(c.middle, area);
  c.late = std::min(c.late, area);
  c.ratoon = std::min(c.ratoon, area);
  if (c.early > 0 && c.middle > 0) c.middle = 0;
}

// The optional body of the split: defaults when none was sent.
http::Fields optional_planting(const Ctx& c) {
  json raw, errors = json::array();
  // A blank body is validated as an empty object, so the defaults come from the same model as for
  // a body that was sent.
  http::Fields b = text::is_blank(c.req.body) ? kPlantingIn.validate(json::object(), "body", errors)
                                              : http::read_json_body(c.req.body, kPlantingIn, raw, errors);
  // The split route declares no body model, so the validation errors have to be raised here.
  if (!errors.empty()) throw HttpError(422, errors);
  return b;
}

json split_plot(Connection& conn, long long plot_id, const http::Fields& body) {
  // Adds one row in one of two ways. Free land goes to the new row whole: land 10 with 6 planted
  // gives a row of 4. Without free land a single planting is halved: land 10 with no plantings
  // first gets a row of 10, then ends as 5 and 5.
  Plot plot = locked_plot(conn, plot_id);
  if (plot.land_area <= 0) fail(400, "该户耕地为 0，无法拆分");
  if (plot.plantings.empty()) {
    // An unsplit plot may have no planting row yet, so one is made over the whole land from the
    // optional body before anything is divided.
    PlantingValues first{text::strip(body.str("planter_name")), plot.land_area, crops_in(body), ""};
    // A name is not required here, but the crop rules still apply, so a crop larger than the land
    // stops the split.
    check_planting(first, false);
    // The row is also added in memory, because the planted sum and the row count below read
    // plot.plantings.
    plot.plantings.push_back({insert_planting(conn, plot.id, first), plot.id, first});
  }
  double new_area = 0;
  // The threshold ignores a remainder that comes from floating-point sums, which would otherwise
  // become a row of almost no area.
  if (const double left = std::max(0.0, plot.land_area - planted_sum(plot)); left > 0.000001) {
    new_area = left;
  } else if (plot.plantings.size() == 1) {
    Planting& only = plot.plantings.front();
    // Twice the threshold above, so that each half still comes out larger than it.
    if (only.v.area <= 0.000002) fail(400, "请先填写本户面积后再拆分");
    new_area = only.v.area / 2;
    only.v.area = new_area;
    // The crops were entered for the full area, so they are cut to the half: early rice of 10 on
    // an area of 10 becomes 5.
    fit_crops(only.v.crops, new_area);
    update_planting(conn, only.id, only.v);
  } else {
    // With several rows and no free land nothing tells which row should give up area, so the user
    // has to reduce one first.
    fail(400, "未分解为 0，请先减小某行「已分解」面积后再加行（户耕地总数不变）");
  }
  // The new row has neither name nor crops and is stored without check_planting. The edit route
  // accepts a blank name as well, so the row can be filled in step by step.
  insert_planting(conn, plot.id, {"", new_area, {}, ""});
  return plantings_reply(conn, plot.id, {{"msg", "已加一行"}});
}

}  // namespace

void declare_plot_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/farm/filters", {.guard = Guard::user, .query = &kFiltersQuery}, [](Ctx& c) {
    const std::string village = c.query.str("village");
    return ok(farm_tx(c.s, [&](Connection& conn) {
      return json{{"villages", villages(conn)}, {"groups", groups(conn, village)}};
    }));
  });

  declare(app, s, "GET", "/api/farm/plots", {.guard = Guard::user, .query = &kListQuery}, [](Ctx& c) {
    // The plain flag travels with the filter and later decides how listed_plot shows the rows.
    PlotFilter f{text::strip(c.query.str("village")), text::strip(c.query.str("group_name")),
                 text::strip(c.query.str("q")), c.plain()};
    // Called before the transaction opens, and only for callers without the plain view.
    if (!f.plain) c.s.limit_number_search(c.me(), f.q);
    return ok(farm_tx(c.s, [&](Connection& conn) {
      // Read before the plots, because the default group is taken from this list.
      const std::vector<std::string> group_names = groups(conn, f.village);
      // Without a group or a keyword the page opens on the first group.
      if (f.q.empty() && f.group_name.empty() && !group_names.empty()) f.group_name = group_names.front();
      json items = json::array(), plantings = json::object();
      for (const Plot& p : list_plots(conn, f, 800)) {
        items.push_back(listed_plot(p, f.plain));
        // JSON object keys are strings, so the plot id is written as text; the page finds a plot's
        // plantings under it.
        plantings[std::to_string(p.id)] = served_plantings(p);
      }
      return json{{"items", std::move(items)},
                  {"plantings", std::move(plantings)},
                  {"filters",
                   {{"village", f.village},
                    {"group_name", f.group_name},
                    {"q", f.q},
                    {"villages", villages(conn)},
                    {"groups", group_names}}}};
    }));
  });

  declare(app, s, "GET", "/api/farm/plots/{plot_id}/plantings", {.guard = Guard::user}, [](Ctx& c) {
    const long long id = c.path_int("plot_id");
    const bool plain = c.plain();
    return ok(farm_tx(c.s, [&](Connection& conn) {
      // Loaded without the lock, as nothing is written here.
      auto plot = load_plot(conn, id);
      if (!plot) fail(404, kNoPlot);
      return json{{"plot",
                   {{"id", plot->id},
                    {"household", plot->household},
                    {"id_card", Services::mask_id_card(plot->id_card, plain)},
                    {"group_name", plot->group_name},
                    {"village", plot->village},
                    {"land_area", plot->land_area}}},
                  {"plantings", served_plantings(*plot)},
                  {"summary", plot_summary(*plot)}};
    }));
  });

  declare(app, s, "PUT", "/api/farm/plots/{plot_id}", {.guard = Guard::write, .body = &kPlotSaveIn}, [](Ctx& c) {
    const long long id = c.path_int("plot_id");
    // read_area gives 0 for a value it cannot read, so such a value is then handled like land of
    // 0.
    const double land = read_area(c.body["land_area"]);
    const std::string village = text::strip(c.body.str("village")), group = text::strip(c.body.str("group_name")),
                      household = text::strip(c.body.str("household"));
    json reply = farm_tx(c.s, [&](Connection& conn) {
      Plot plot = locked_plot(conn, id);
      if (land < 0) fail(400, "耕地数量不能为负");
      // The land may not fall below what is already planted: with 3 planted, a land of 2.5 is
      // refused. The tolerance lets rounding in the sum pass.
      if (const double planted = planted_sum(plot); land < planted - kTolerance)
        fail(400, "耕地不能小于已分解面积 " + area_text(planted));
      if (household.empty()) fail(400, "户名不能为空");
      // Village, group, household and land are overwritten together. A village or group left out
      // of the body is stored as blank, not kept, so the client has to send them along.
      conn.exec("UPDATE farm_plots SET village=%s, group_name=%s, household=%s, land_area=%s, updated_at=%s WHERE id=%s",
                {village, group, household, land, clock::now_local_stamp(), id});
      // The summary is worked out from the plot in memory, which must carry the new land first.
      plot.land_area = land;
      return json{{"ok", true}, {"summary", plot_summary(plot)}};
    });
    // Logged after the transaction has returned, so a change refused by one of the checks leaves
    // no entry.
    c.s.write_log(c.me().id, "update", "farm_plot", id, household);
    return ok(reply);
  });

  declare(app, s, "POST", "/api/farm/plots/{plot_id}/planter", {.guard = Guard::write, .body = &kPlanterSaveIn},
          [](Ctx& c) {
            const long long id = c.path_int("plot_id");
            const std::string name = text::strip(c.body.str("planter_name"));
            json reply = farm_tx(c.s, [&](Connection& conn) {
              Plot plot = locked_plot(conn, id);
              // Setting one planter for the plot makes sense with no row or one row; with more it
              // would be unclear which row is meant.
              if (plot.plantings.size() > 1) fail(400, kSplitRows);
              std::string msg = "已保存";
              // A blank name removes the planting row, and its area, crops and remark go with it.
              if (name.empty()) {
                if (!plot.plantings.empty())
                  conn.exec("DELETE FROM farm_plantings WHERE id=%s", {plot.plantings.front().id});
                plot.plantings.clear();
                msg = "已清空";
              } else if (plot.plantings.empty()) {
                // A first planting covers the whole land. Without land it gets 0.01, as
                // planting_fault accepts only areas above 0.
                PlantingValues v{name, plot.land_area > 0 ? plot.land_area : 0.01, {}, ""};
                plot.plantings.push_back({insert_planting(conn, id, v), id, v});
              } else {
                Planting& only = plot.plantings.front();
                // Only the name changes; area, crops and remark stay as loaded and are written
                // back.
                only.v.planter_name = name;
                update_planting(conn, only.id, only.v);
              }
              return json{{"ok", true}, {"msg", msg}, {"summary", plot_summary(plot)}};
            });
            if (!name.empty()) c.s.write_log(c.me().id, "update", "farm_planter", id, name);
            return ok(reply);
          });

  declare(app, s, "POST", "/api/farm/plots/{plot_id}/crops", {.guard = Guard::write, .body = &kCropsSaveIn},
          [](Ctx& c) {
            const long long id = c.path_int("plot_id");
            const Crops crops = crops_in(c.body);
            std::string name = text::strip(c.body.str("planter_name"));
            json reply = farm_tx(c.s, [&](Connection& conn) {
              Plot plot = locked_plot(conn, id);
              if (plot.plantings.size() > 1) fail(400, kSplitRows);
              Planting* only = plot.plantings.empty() ? nullptr : &plot.plantings.front();
              // A blank name means the planter already stored. name is captured by reference, so
              // the log entry after the transaction shows the name found here.
              if (name.empty() && only) name = text::strip(only->v.planter_name);
              if (name.empty()) fail(400, "请先填写种植人姓名");
              // The area is set to the whole land. Without land it is the largest crop: early 0.5
              // and late 0.8 give 0.8, so no crop exceeds the area, and 0.01 keeps it above 0 when
              // no crop is given.
              const double area =
                  plot.land_area > 0 ? plot.land_area : std::max({crops.early, crops.middle, crops.late, crops.ratoon, 0.01});
              PlantingValues v{name, area, crops, only ? only->v.remark : ""};
              // The check may shorten the remark in v, so v is copied into the plot and stored
              // only after it.
              check_planting(v, true);
              if (only) {
                only->v = v;
                update_planting(conn, only->id, v);
              } else {
                plot.plantings.push_back({insert_planting(conn, id, v), id, v});
              }
              return json{{"ok", true}, {"msg", "已保存"}, {"summary", plot_summary(plot)}};
            });
            c.s.write_log(c.me().id, "update", "farm_crops", id, name);
            return ok(reply);
          });

  declare(app, s, "POST", "/api/farm/plots/{plot_id}/plantings", {.guard = Guard::write, .body = &kPlantingIn},
          [](Ctx& c) {
            const long long id = c.path_int("plot_id");
            PlantingValues v = planting_in(c.body);
            json reply = farm_tx(c.s, [&](Connection& conn) {
              // The lock comes before the sum, or two plantings added at the same time could each
              // be fitted into the same free land.
              Plot plot = locked_plot(conn, id);
              check_planting(v, true);
              // Land 5 with 3 planted takes a new area of 2, while 2.5 would make 5.5 and is
              // refused, with the free 2 named in the message.
              if (const double planted = planted_sum(plot); planted + v.area > plot.land_area + kTolerance)
                fail(400, over_land_message(plot.land_area, planted));
              insert_planting(conn, id, v);
              return plantings_reply(conn, id);
            });
            // The id logged here is the plot's; the edit and the delete log the planting's id.
            c.s.write_log(c.me().id, "create", "farm_planting", id, v.planter_name);
            return ok(reply);
          });

  declare(app, s, "PUT", "/api/farm/plantings/{planting_id}", {.guard = Guard::write, .body = &kPlantingIn},
          [](Ctx& c) {
            const long long id = c.path_int("planting_id");
            PlantingValues v = planting_in(c.body);
            json reply = farm_tx(c.s, [&](Connection& conn) {
              Plot plot = plot_of_planting(conn, id);
              // The name may stay blank in an edit, since a row made by the split starts without
              // one.
              check_planting(v, false);
              // The edited row is left out of the sum, or its old area would count beside the new
              // one. Land 10 with rows of 6 and 4 lets the second grow to 4 at most.
              double others = 0;
              for (const auto& p : plot.plantings)
                if (p.id != id) others += p.v.area;
              if (others + v.area > plot.land_area + kTolerance) fail(400, over_land_message(plot.land_area, others));
              update_planting(conn, id, v);
              return plantings_reply(conn, plot.id);
            });
            c.s.write_log(c.me().id, "update", "farm_planting", id, v.planter_name);
            return ok(reply);
          });

  declare(app, s, "POST", "/api/farm/plots/{plot_id}/split", {.guard = Guard::write}, [](Ctx& c) {
    const long long id = c.path_int("plot_id");
    // The body is parsed before the transaction, so a malformed one fails without touching the
    // database.
    const http::Fields body = optional_planting(c);
    json reply = farm_tx(c.s, [&](Connection& conn) { return split_plot(conn, id, body); });
    c.s.write_log(c.me().id, "create", "farm_split", id, "");
    return ok(reply);
  });
  // The body is read by hand for this route, so the bounds of its model are handed to the app
  // separately.
  app.limit_json("POST", "/api/farm/plots/{plot_id}/split", kPlantingIn.bounds());

  declare(app, s, "DELETE", "/api/farm/plantings/{planting_id}", {.guard = Guard::write}, [](Ctx& c) {
    const long long id = c.path_int("planting_id");
    json reply = farm_tx(c.s, [&](Connection& conn) {
      // The plot has to be found before the delete, because the planting row is what leads to it.
      Plot plot = plot_of_planting(conn, id);
      conn.exec("DELETE FROM farm_plantings WHERE id=%s", {id});
      // The loaded plot still lists the deleted row; it is removed so that the count below sees
      // what is left.
      std::erase_if(plot.plantings, [id](const Planting& p) { return p.id == id; });
      // The one planting left takes the whole land again.
      if (plot.plantings.size() == 1) {
        Planting& only = plot.plantings.front();
        // Without land the remaining row keeps its own area, as 0 would not be a valid planting
        // area.
        if (plot.land_area > 0) only.v.area = plot.land_area;
        // The crops do not grow with the area: on land 10, deleting a row of 4 raises the other
        // from 6 to 10, while its early rice of 6 stays 6.
        fit_crops(only.v.crops, only.v.area);
        update_planting(conn, only.id, only.v);
      }
      return plantings_reply(conn, plot.id, {{"msg", "已删除"}});
    });
    c.s.write_log(c.me().id, "delete", "farm_planting", id, "");
    return ok(reply);
  });
}

void register_routes(http::App& app, Services& s) {
  declare_plot_routes(app, s);
  declare_fill_routes(app, s);
  declare_report_routes(app, s);
  declare_transfer_routes(app, s);
}

}  // namespace velso::api::farm
