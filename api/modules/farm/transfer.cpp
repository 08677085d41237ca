// Farm routes that move data in and out: the workbook export, the import of
// plots from a workbook or a text table, clearing after a confirm word, and
// the older farm-subsidy routes answered from the plot tables.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "api/core/heavy_builds.hpp"
#include "api/http/download.hpp"
#include "api/modules/farm/farm.hpp"
#include "api/registry/residents_common.hpp"
#include "api/xlsx/writer.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::farm {

namespace {

namespace F = http::F;

std::vector<http::Field> filter_fields() {
  return {F::str("village").dflt("").max_length(64), F::str("group_name").dflt("").max_length(64),
          F::str("q").dflt("").max_length(200)};
}

const http::Model kExportQuery("FarmExportQuery", [] {
  auto f = filter_fields();
  f.push_back(F::str("scope").dflt("").max_length(16));
  return f;
}());
const http::Model kSubsidyQuery("FarmSubsidyQuery", filter_fields());
const http::Model kClearIn("ClearIn", {F::str("mode").dflt("all").max_length(32),
                                       F::str("confirm_text").dflt("").max_length(64)});

constexpr const char* kExportName = "种田补贴明细.xlsx";

PlotFilter filter_of(Ctx& c) {
  PlotFilter f{text::strip(c.query.str("village")), text::strip(c.query.str("group_name")),
               text::strip(c.query.str("q")), c.plain()};
  if (!f.plain) c.s.limit_number_search(c.me(), f.q);
  return f;
}

Response workbook_reply(Ctx& c, const PlotFilter& f) {
  const auto place = c.s.heavy_builds().enter();
  const std::vector<Plot> plots = farm_tx(c.s, [&](Connection& conn) { return list_plots(conn, f); });
  return http::download_reply(export_workbook(plots, f.plain), xlsx::kMediaType, kExportName);
}

struct ImportCount {
  long long added = 0, updated = 0;
  long long planting_lines_left = 0;    // of plots that had plantings
  long long planting_lines_listed = 0;  // of a plot listed again later
};

constexpr size_t kBatch = 500;

// Each row in file order updates the plots of the same village, group and
// household name (an earlier row of the file included), else adds one; a
// further planting line of a plot counts neither. The planting lines of a
// plot that has no plantings become its plantings; a plot that has some
// keeps them. One unit of work, begun by its claim: imports run one after
// the other, each seeing the plots the one before wrote.
ImportCount import_rows(Connection& conn, const std::vector<ImportRow>& rows) {
  conn.claim("farm_plots");
  std::unordered_map<std::string, std::vector<long long>> stored;
  long long last_id = 0;
  for (const auto& r : conn.query("SELECT id, village, group_name, household FROM farm_plots")) {
    const long long id = registry::as_id(r["id"]);
    stored[plot_key(db::text_of(r, "village"), db::text_of(r, "group_name"), db::text_of(r, "household"))].push_back(id);
    last_id = std::max(last_id, id);
  }

  ImportCount n;
  const std::string now = clock::now_local_stamp();
  // Stored plot → its land and ID-card number after the file's rows (a
  // later row's land over an earlier one's; an empty number keeps the one
  // before).
  std::map<long long, std::pair<double, std::string>> updates;
  std::vector<ImportRow> added;
  std::unordered_map<std::string, size_t> added_at;
  std::map<std::string, std::vector<PlantingValues>> plantings;  // plot key → the file's planting lines
  for (const ImportRow& row : rows) {
    const std::string key = plot_key(row.village, row.group_name, row.household);
    const bool further_line = row.continues;
    if (row.planting && row.listed_again)
      ++n.planting_lines_listed;
    else if (row.planting)
      plantings[key].push_back(*row.planting);
    if (auto it = stored.find(key); it != stored.end()) {
      for (long long id : it->second) {
        auto& u = updates[id];
        u.first = row.land_area;
        if (!row.id_card.empty()) u.second = row.id_card;
      }
      if (!further_line) ++n.updated;
    } else if (auto at = added_at.find(key); at != added_at.end()) {
      ImportRow& earlier = added[at->second];
      earlier.land_area = row.land_area;
      if (!row.id_card.empty()) earlier.id_card = row.id_card;
      if (!further_line) ++n.updated;
    } else {
      added_at.emplace(key, added.size());
      added.push_back(row);
      ++n.added;
    }
  }
  // Written 500 plots a statement.
  for (auto it = updates.begin(); it != updates.end();) {
    std::string land = "land_area=CASE id", card = "id_card=CASE id", ids;
    db::Args land_args, card_args, id_args;
    for (size_t k = 0; k < kBatch && it != updates.end(); ++k, ++it) {
      const auto& [id, u] = *it;
      land += " WHEN %s THEN %s";
      land_args.insert(land_args.end(), {id, u.first});
      if (!u.second.empty()) {
        card += " WHEN %s THEN %s";
        card_args.insert(card_args.end(), {id, u.second});
      }
      ids += ids.empty() ? "%s" : ",%s";
      id_args.push_back(id);
    }
    db::Args args = std::move(land_args);
    args.insert(args.end(), card_args.begin(), card_args.end());
    args.push_back(now);
    args.insert(args.end(), id_args.begin(), id_args.end());
    conn.exec("UPDATE farm_plots SET " + land + " END, " + (card_args.empty() ? "" : card + " ELSE id_card END, ") +
                  "updated_at=%s WHERE id IN (" + ids + ")",
              args);
  }
  for (size_t i = 0; i < added.size(); i += kBatch) {
    std::string sql = "INSERT INTO farm_plots (village, group_name, household, id_card, land_area, created_at, "
                      "updated_at) VALUES ";
    db::Args args;
    for (size_t j = i; j < std::min(added.size(), i + kBatch); ++j) {
      const ImportRow& r = added[j];
      sql += j > i ? ",(%s,%s,%s,%s,%s,%s,%s)" : "(%s,%s,%s,%s,%s,%s,%s)";
      args.insert(args.end(), {r.village, r.group_name, r.household, r.id_card, r.land_area, now, now});
    }
    conn.exec(sql, args);
  }
  if (plantings.empty()) return n;

  // The plots the lines belong to: a stored one without plantings (the
  // first of its key), or the one just added.
  std::set<long long> planted;
  for (const auto& r : conn.query("SELECT DISTINCT plot_id FROM farm_plantings")) planted.insert(registry::as_id(r["plot_id"]));
  std::unordered_map<std::string, long long> new_ids;
  if (!added.empty())
    for (const auto& r : conn.query("SELECT id, village, group_name, household FROM farm_plots WHERE id>%s", {last_id}))
      new_ids[plot_key(db::text_of(r, "village"), db::text_of(r, "group_name"), db::text_of(r, "household"))] =
          registry::as_id(r["id"]);
  std::vector<Planting> rows_in;
  for (const auto& [key, lines] : plantings) {
    long long plot = 0;
    if (auto it = stored.find(key); it != stored.end()) {
      const bool has_some = std::any_of(it->second.begin(), it->second.end(), [&](long long id) { return planted.count(id); });
      if (has_some) {
        n.planting_lines_left += static_cast<long long>(lines.size());
        continue;
      }
      plot = it->second.front();
    } else if (auto at = new_ids.find(key); at != new_ids.end()) {
      plot = at->second;
    }
    if (plot == 0) continue;
    for (const auto& v : lines) rows_in.push_back({0, plot, v});
  }
  insert_plantings(conn, rows_in);
  return n;
}

}  // namespace

void declare_transfer_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/farm/export", {.guard = Guard::user, .query = &kExportQuery}, [](Ctx& c) {
    // Every plot for scope "all", whatever the filters say.
    const bool all = text::strip(c.query.str("scope")) == "all";
    return workbook_reply(c, all ? PlotFilter{"", "", "", c.plain()} : filter_of(c));
  });

  declare(app, s, "POST", "/api/farm/import", {.guard = Guard::write}, [](Ctx& c) {
    const Request::Part& file = c.required_file();
    const std::vector<ImportRow> rows = read_import(file.filename, file.content);
    // The tables made sure of in a unit of their own: the import's begins with its claim.
    c.s.tx([](Connection& conn) { ensure_tables(conn); });
    const ImportCount n = c.s.tx([&](Connection& conn) { return import_rows(conn, rows); });
    c.s.write_log(c.me().id, "import", "farm_plots", 0,
                  "ok=" + std::to_string(n.added) + ",skip=" + std::to_string(n.updated));
    return ok({{"ok", true},
               {"added", n.added},
               {"updated", n.updated},
               {"msg", "新增 " + std::to_string(n.added) + " 户，更新 " + std::to_string(n.updated) + " 户" +
                           (n.planting_lines_left > 0 ? "；已有种植的户保留原种植，未导入种植行 " +
                                                            std::to_string(n.planting_lines_left) + " 条"
                                                      : "") +
                           (n.planting_lines_listed > 0 ? "；同名户列出多次，只导入最后一次的种植，未导入种植行 " +
                                                              std::to_string(n.planting_lines_listed) + " 条"
                                                        : "")}});
  });

  declare(app, s, "POST", "/api/farm/clear", {.guard = Guard::write, .body = &kClearIn}, [](Ctx& c) {
    if (text::strip(c.body.str("confirm_text")) != "清空") fail(400, "请输入「清空」二字确认");
    const std::string mode = c.body.str("mode");
    if (mode != "all" && mode != "plantings") fail(400, "未知清空方式");
    struct Counts {
      long long plots, plantings;
    };
    const Counts n = farm_tx(c.s, [&](Connection& conn) {
      begin_write(conn);
      Counts counted{registry::as_id(conn.scalar("SELECT COUNT(*) FROM farm_plots")),
                     registry::as_id(conn.scalar("SELECT COUNT(*) FROM farm_plantings"))};
      conn.exec("DELETE FROM farm_plantings");
      if (mode == "all") conn.exec("DELETE FROM farm_plots");
      return counted;
    });
    c.s.write_log(c.me().id, "delete", "farm_clear", 0, mode);
    const std::string plots = std::to_string(n.plots), plantings = std::to_string(n.plantings);
    return ok({{"ok", true},
               {"msg", mode == "all" ? "已清空全部数据：" + plots + " 户、" + plantings + " 条种植记录"
                                     : "已清空种植与稻作 " + plantings + " 条，户耕地仍保留 " + plots + " 户"},
               {"plots", n.plots},
               {"plantings", n.plantings}});
  });

  declare(app, s, "GET", "/api/farm-subsidies", {.guard = Guard::user, .query = &kSubsidyQuery}, [](Ctx& c) {
    const PlotFilter f = filter_of(c);
    return ok(farm_tx(c.s, [&](Connection& conn) {
      const std::vector<Plot> plots = list_plots(conn, f);
      json items = json::array();
      for (const ExportLine& l : export_lines(plots)) items.push_back(export_item(l, f.plain));
      const size_t total = items.size();
      return json{{"total", total},
                  {"items", std::move(items)},
                  {"filters", {{"villages", villages(conn)}, {"groups", groups(conn, "")}, {"years", json::array()}}}};
    }));
  });

  declare(app, s, "GET", "/api/farm-subsidies/summary", {.guard = Guard::user}, [](Ctx& c) {
    return ok(farm_tx(c.s, [](Connection& conn) { return subsidy_summary(list_plots(conn, {})); }));
  });

  declare(app, s, "GET", "/api/farm-subsidies/export", {.guard = Guard::user, .query = &kSubsidyQuery},
          [](Ctx& c) { return workbook_reply(c, filter_of(c)); });
}

}  // namespace velso::api::farm
