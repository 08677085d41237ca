// The farm tables: their creation, the plot list with its plantings, the
// village and group choices, the planting writes and the served forms.
#include <algorithm>
#include <map>
#include <set>

#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/farm/farm.hpp"
#include "api/registry/residents_common.hpp"
#include "storage/idcard.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velso::api::farm {

namespace {

// Stores plots and their plantings in two tables and turns the rows into Plot values and JSON.
// Reads build each plot through plot_of and planting_of and attach its plantings in id order; the
// served forms then work out sums from those plantings, so no total is stored. Planting writes
// share planting_args, whose order the INSERT and UPDATE statements both depend on. Only
// begin_write opens a transaction here and nothing commits one, so the caller decides what belongs
// to one unit of work. The tables must exist, through ensure_tables, before the other calls can
// answer.
struct TableDdl {
  const char* name;
  const char* mysql;
  std::vector<const char*> sqlite;  // the table, then its indexes
};

const TableDdl kTables[] = {
    {"farm_plots",
     "CREATE TABLE IF NOT EXISTS `farm_plots` ("
     "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`village` VARCHAR(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',"
     "`group_name` VARCHAR(64) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',"
     "`household` VARCHAR(120) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',"
     "`id_card` VARCHAR(32) /*M!100202 COLLATE utf8mb4_nopad_bin */ NOT NULL DEFAULT '',"
     "`land_area` DECIMAL(16,6) NOT NULL DEFAULT 0,"
     "`created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
     "`updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
     "PRIMARY KEY (`id`), KEY `idx_fp_vgh` (`village`, `group_name`, `household`), KEY `idx_fp_id_card` (`id_card`)"
     ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
     {"CREATE TABLE IF NOT EXISTS farm_plots ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "village VARCHAR(64) NOT NULL DEFAULT '',"
      "group_name VARCHAR(64) NOT NULL DEFAULT '',"
      "household VARCHAR(120) NOT NULL DEFAULT '',"
      "id_card VARCHAR(32) NOT NULL DEFAULT '',"
      "land_area REAL NOT NULL DEFAULT 0,"
      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
      "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
      "CREATE INDEX IF NOT EXISTS idx_fp_vgh ON farm_plots (village, group_name, household)",
      "CREATE INDEX IF NOT EXISTS idx_fp_id_card ON farm_plots (id_card)"}},
    {"farm_plantings",
     "CREATE TABLE IF NOT EXISTS `farm_plantings` ("
     "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`plot_id` INT UNSIGNED NOT NULL,"
     "`planter_name` VARCHAR(120) NOT NULL DEFAULT '',"
     "`area` DECIMAL(16,6) NOT NULL DEFAULT 0,"
     "`early_rice` DECIMAL(16,6) NOT NULL DEFAULT 0,"
     "`middle_rice` DECIMAL(16,6) NOT NULL DEFAULT 0,"
     "`late_rice` DECIMAL(16,6) NOT NULL DEFAULT 0,"
     "`ratoon_rice` DECIMAL(16,6) NOT NULL DEFAULT 0,"
     "`remark` VARCHAR(255) NOT NULL DEFAULT '',"
     "`created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
     "`updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
     "PRIMARY KEY (`id`), KEY `idx_fpl_plot` (`plot_id`)"
     ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
     {"CREATE TABLE IF NOT EXISTS farm_plantings ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "plot_id INTEGER NOT NULL,"
      "planter_name VARCHAR(120) NOT NULL DEFAULT '',"
      "area REAL NOT NULL DEFAULT 0,"
      "early_rice REAL NOT NULL DEFAULT 0,"
      "middle_rice REAL NOT NULL DEFAULT 0,"
      "late_rice REAL NOT NULL DEFAULT 0,"
      "ratoon_rice REAL NOT NULL DEFAULT 0,"
      "remark VARCHAR(255) NOT NULL DEFAULT '',"
      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
      "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
      "CREATE INDEX IF NOT EXISTS idx_fpl_plot ON farm_plantings (plot_id)"}},
};

// Tests only that each table can be selected from. An empty table passes, because the statement
// succeeds without returning a row; missing columns or indexes go unnoticed.
bool tables_answer(db::Connection& c) {
  for (const auto& t : kTables)
    if (!c.try_exec(std::string("SELECT 1 FROM ") + t.name + " LIMIT 1")) return false;
  return true;
}

// Stops at the first statement that fails, so the table has to come before its indexes in the
// list.
bool run_all(db::Connection& c, const std::vector<const char*>& statements) {
  for (const char* s : statements)
    if (!c.try_exec(s)) return false;
  return true;
}

// The p. prefix requires every query using this list to alias farm_plantings as p, and planting_of
// reads the result by these column names.
const char* const kPlantingColumns =
    "p.id, p.plot_id, p.planter_name, p.area, p.early_rice, p.middle_rice, p.late_rice, p.ratoon_rice, p.remark";

Planting planting_of(const db::Row& r) {
  Planting p;
  p.id = registry::as_id(r["id"]);
  p.plot_id = registry::as_id(r["plot_id"]);
  p.v.planter_name = db::text_of(r, "planter_name");
  p.v.area = read_area(r["area"]);
  // Positional: the order must stay early, middle, late, ratoon, as Crops declares its fields.
  p.v.crops = {read_area(r["early_rice"]), read_area(r["middle_rice"]), read_area(r["late_rice"]),
               read_area(r["ratoon_rice"])};
  p.v.remark = db::text_of(r, "remark");
  return p;
}

Plot plot_of(db::Row r) {
  Plot p;
  p.id = registry::as_id(r["id"]);
  p.village = db::text_of(r, "village");
  p.group_name = db::text_of(r, "group_name");
  p.household = db::text_of(r, "household");
  p.id_card = db::text_of(r, "id_card");
  p.land_area = read_area(r["land_area"]);
  // Has to come after the reads above, since it moves the row away. The row is kept whole because
  // listed_plot serves it as the base of its JSON.
  p.row = with_stamp_texts(std::move(r));
  return p;
}

// Groups go through group_before, an order SQL does not have, so sorting happens here and not in
// the query. The id as last key gives plots with equal names a fixed order, which std::sort alone
// would not promise.
bool listed_before(const Plot& a, const Plot& b) {
  if (a.village != b.village) return a.village < b.village;
  if (a.group_name != b.group_name) return group_before(a.group_name, b.group_name);
  if (a.household != b.household) return a.household < b.household;
  return a.id < b.id;
}

struct Where {
  std::string sql;
  db::Args args;
};

// Builds conditions on the alias f, so the text fits any query that names farm_plots f. Arguments
// are pushed in the same order as their %s marks appear; a new condition must add both at the same
// point. Blank filters add nothing.
Where plot_where(const PlotFilter& f) {
  std::vector<std::string> conds;
  Where w;
  if (std::string v = text::strip(f.village); !v.empty()) {
    conds.push_back("f.village=%s");
    w.args.push_back(v);
  }
  if (std::string g = text::strip(f.group_name); !g.empty()) {
    conds.push_back("f.group_name=%s");
    w.args.push_back(g);
  }
  if (std::string q = text::strip(f.q); !q.empty()) {
    const std::string like = db::contains_pattern(q);
    // The bracket opened here keeps the OR alternatives together beside the village and group
    // conditions; the second of the two closing brackets below ends it.
    std::string cond = "(" + db::contains_sql("f.household", q) + " OR ";
    w.args.push_back(like);
    // Masked lists find an ID-card number only whole, so they cannot be probed digit by digit.
    if (f.plain) {
      cond += db::contains_sql("f.id_card", q);
      w.args.push_back(like);
    } else {
      cond += "UPPER(f.id_card)=%s";
      w.args.push_back(idcard::normalize_id_card(q));
    }
    // The subquery picks whole plots by planter name, so a plot found through one planter is still
    // listed with all its plantings.
    cond += " OR f.id IN (SELECT plot_id FROM farm_plantings WHERE " + db::contains_sql("planter_name", q) + "))";
    w.args.push_back(like);
    conds.push_back(cond);
  }
  w.sql = db::where_sql(conds);
  return w;
}

}  // namespace

// Returns at once when both tables answer, so repeated calls cost two small queries. Otherwise
// each table is tried in the connection's own dialect first and in the other one if that fails.
// The outcome is not reported: the function returns the same way whether or not the tables now
// exist.
void ensure_tables(db::Connection& c) {
  try {
    if (tables_answer(c)) return;
    for (const auto& t : kTables) {
      if (c.is_sqlite()) {
        if (!run_all(c, t.sqlite)) c.try_exec(t.mysql);
      } else if (!c.try_exec(t.mysql)) {
        run_all(c, t.sqlite);
      }
    }
  } catch (const std::exception&) {
  }
}

// Uses two queries with the same condition instead of one per plot: first the plots, then the
// plantings of all matching plots. A limit of 0 means no limit.
std::vector<Plot> list_plots(db::Connection& c, const PlotFilter& f, size_t limit) {
  const Where w = plot_where(f);
  std::vector<Plot> plots;
  for (auto& r : c.query("SELECT f.* FROM farm_plots f" + w.sql, w.args)) plots.push_back(plot_of(std::move(r)));
  std::sort(plots.begin(), plots.end(), listed_before);
  // Cut only after sorting, so the limit keeps the first plots in listed order and not whichever
  // rows the database returned first.
  if (limit && plots.size() > limit) plots.resize(limit);
  if (plots.empty()) return plots;

  // Pointers into plots, valid only because the vector is neither resized nor sorted from here on.
  std::map<long long, Plot*> by_id;
  for (auto& p : plots) by_id[p.id] = &p;
  const std::string sql = std::string("SELECT ") + kPlantingColumns +
                          " FROM farm_plantings p JOIN farm_plots f ON f.id=p.plot_id" + w.sql + " ORDER BY p.id";
  for (const auto& r : c.query(sql, w.args)) {
    Planting p = planting_of(r);
    // The planting query knows nothing of the limit, so lines of plots that were cut off arrive
    // here and are dropped.
    if (auto it = by_id.find(p.plot_id); it != by_id.end()) it->second->plantings.push_back(std::move(p));
  }
  return plots;
}

// SQLite has no row locks; BEGIN IMMEDIATE takes the write lock before the first read, so no other
// writer can change what is read before it is written back. SQLite refuses a BEGIN inside a
// transaction, hence the check. On other databases this does nothing.
void begin_write(db::Connection& c) {
  if (c.is_sqlite() && !c.in_transaction()) c.exec("BEGIN IMMEDIATE");
}

// With lock set, the plot row stays held until the transaction ends: through begin_write on
// SQLite, which has no FOR UPDATE, and through FOR UPDATE elsewhere. Only the plot's row is locked
// that way, not its plantings, so writers of plantings must lock the plot first to exclude each
// other.
std::optional<Plot> load_plot(db::Connection& c, long long id, bool lock) {
  if (lock) begin_write(c);
  auto r = c.one(std::string("SELECT * FROM farm_plots WHERE id=%s") + (lock && !c.is_sqlite() ? " FOR UPDATE" : ""),
                 {id});
  if (!r) return std::nullopt;
  Plot plot = plot_of(std::move(*r));
  for (const auto& row : c.query(std::string("SELECT ") + kPlantingColumns + " FROM farm_plantings p WHERE p.plot_id=%s "
                                 "ORDER BY p.id",
                                 {id}))
    plot.plantings.push_back(planting_of(row));
  return plot;
}

// Asks for at most 500 ids a statement to bound the number of placeholders; 1200 ids take rounds
// of 500, 500 and 200. The result follows the order of ids and leaves out those without a plot.
std::vector<Plot> plots_by_id(db::Connection& c, const std::vector<long long>& ids) {
  constexpr size_t kChunk = 500;
  std::map<long long, Plot> found;
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    const std::vector<long long> part(ids.begin() + i, ids.begin() + std::min(ids.size(), i + kChunk));
    const db::Args args(part.begin(), part.end());
    const std::string in = " IN (" + registry::placeholders(part.size()) + ")";
    for (auto& r : c.query("SELECT * FROM farm_plots WHERE id" + in, args)) {
      Plot p = plot_of(std::move(r));
      found.emplace(p.id, std::move(p));
    }
    // Runs after the plots of the same part are in found, because a planting whose plot is not
    // there yet would be dropped.
    for (const auto& r : c.query(std::string("SELECT ") + kPlantingColumns + " FROM farm_plantings p WHERE p.plot_id" +
                                 in + " ORDER BY p.id",
                                 args)) {
      Planting p = planting_of(r);
      if (auto it = found.find(p.plot_id); it != found.end()) it->second.plantings.push_back(std::move(p));
    }
  }
  std::vector<Plot> out;
  for (long long id : ids)
    if (auto it = found.find(id); it != found.end()) out.push_back(it->second);
  return out;
}

// The set sorts the names by their bytes and blank ones are left out.
std::vector<std::string> villages(db::Connection& c) {
  std::set<std::string> names;
  for (const auto& r : c.query("SELECT DISTINCT village FROM farm_plots")) {
    std::string v = db::text_of(r, "village");
    if (!text::strip(v).empty()) names.insert(std::move(v));
  }
  return {names.begin(), names.end()};
}

// A blank village gives the groups of all villages together, each name once, which is how the
// subsidy route calls it.
std::vector<std::string> groups(db::Connection& c, const std::string& village) {
  const std::string v = text::strip(village);
  std::set<std::string> names;
  for (const auto& r : v.empty() ? c.query("SELECT DISTINCT group_name FROM farm_plots")
                                 : c.query("SELECT DISTINCT group_name FROM farm_plots WHERE village=%s", {v})) {
    std::string g = db::text_of(r, "group_name");
    if (!text::strip(g).empty()) names.insert(std::move(g));
  }
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return group_before(a, b); });
  return out;
}

namespace {

// The columns of a planting's write, areas as stored (computed halves and
// remainders rounded as a typed area is).
db::Args planting_args(const PlantingValues& v) {
  return {v.planter_name,          num::area(v.area),       num::area(v.crops.early), num::area(v.crops.middle),
          num::area(v.crops.late), num::area(v.crops.ratoon), v.remark};
}

}  // namespace

long long insert_planting(db::Connection& c, long long plot_id, const PlantingValues& v) {
  // The stamps are passed in and not left to the column defaults: SQLite's CURRENT_TIMESTAMP is
  // UTC while this is local time, and its updated_at has no ON UPDATE.
  const std::string now = clock::now_local_stamp();
  db::Args args{plot_id};
  for (auto& a : planting_args(v)) args.push_back(std::move(a));
  args.insert(args.end(), {now, now});
  return c
      .exec("INSERT INTO farm_plantings (plot_id, planter_name, area, early_rice, middle_rice, late_rice, ratoon_rice, "
            "remark, created_at, updated_at) VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)",
            args)
      .lastrowid;
}

void update_planting(db::Connection& c, long long id, const PlantingValues& v) {
  // The plot id of 0 is never written, since the UPDATE leaves plot_id alone.
  update_plantings(c, {Planting{id, 0, v}});
}

// Writes 200 rows a statement, so 450 rows take three statements of 200, 200 and 50; an empty list
// runs none. The id in each row is ignored, as the database assigns one. A failing statement
// leaves the earlier ones to the caller's transaction.
void insert_plantings(db::Connection& c, const std::vector<Planting>& rows) {
  constexpr size_t kChunk = 200;
  const std::string now = clock::now_local_stamp();
  for (size_t i = 0; i < rows.size(); i += kChunk) {
    std::string sql =
        "INSERT INTO farm_plantings (plot_id, planter_name, area, early_rice, middle_rice, late_rice, ratoon_rice, "
        "remark, created_at, updated_at) VALUES ";
    db::Args args;
    for (size_t j = i; j < std::min(rows.size(), i + kChunk); ++j) {
      sql += j > i ? ",(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)" : "(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)";
      args.push_back(rows[j].plot_id);
      for (auto& a : planting_args(rows[j].v)) args.push_back(std::move(a));
      args.insert(args.end(), {now, now});
    }
    c.exec(sql, args);
  }
}

void update_plantings(db::Connection& c, const std::vector<Planting>& rows) {
  if (rows.empty()) return;
  const std::string now = clock::now_local_stamp();
  std::vector<db::Args> seq;
  seq.reserve(rows.size());
  for (const auto& p : rows) {
    db::Args args = planting_args(p.v);
    // The id goes last because it fills the WHERE mark after the eight SET values.
    args.insert(args.end(), {now, p.id});
    seq.push_back(std::move(args));
  }
  c.run_many("UPDATE farm_plantings SET planter_name=%s, area=%s, early_rice=%s, middle_rice=%s, late_rice=%s, "
             "ratoon_rice=%s, remark=%s, updated_at=%s WHERE id=%s",
             seq);
}

double planted_sum(const Plot& p) {
  double sum = 0;
  for (const auto& pl : p.plantings) sum += pl.v.area;
  return sum;
}

json served_planting(const Planting& p) {
  const std::pair<const char*, double> areas[] = {{"area", p.v.area},
                                                  {"early_rice", p.v.crops.early},
                                                  {"middle_rice", p.v.crops.middle},
                                                  {"late_rice", p.v.crops.late},
                                                  {"ratoon_rice", p.v.crops.ratoon}};
  json out = {{"id", p.id}, {"plot_id", p.plot_id}, {"planter_name", p.v.planter_name}};
  for (const auto& [key, v] : areas) out[key] = v;
  out["remark"] = p.v.remark;
  // Adds a text form beside each number, such as early_rice_text beside early_rice.
  for (const auto& [key, v] : areas) out[std::string(key) + "_text"] = area_text(v);
  return out;
}

json served_plantings(const Plot& p) {
  json out = json::array();
  for (const auto& pl : p.plantings) out.push_back(served_planting(pl));
  return out;
}

// Sums one plot's plantings. planter_count and planter_names go by planting lines, so a planter
// with two lines counts and appears twice; planter_name is that of the first planting, or empty
// without any.
json plot_summary(const Plot& p) {
  Crops sums;
  std::vector<std::string> names;
  for (const auto& pl : p.plantings) {
    sums.early += pl.v.crops.early;
    sums.middle += pl.v.crops.middle;
    sums.late += pl.v.crops.late;
    sums.ratoon += pl.v.crops.ratoon;
    names.push_back(pl.v.planter_name);
  }
  const double split = planted_sum(p);
  return {{"land_area", p.land_area},
          {"split_area", split},
          {"left_area", std::max(0.0, p.land_area - split)},
          {"planter_count", p.plantings.size()},
          {"planter_names", text::join(names, "、")},
          {"planter_name", names.empty() ? std::string() : names.front()},
          {"early_sum", sums.early},
          {"middle_sum", sums.middle},
          {"late_sum", sums.late},
          {"ratoon_sum", sums.ratoon}};
}

json listed_plot(const Plot& p, bool plain) {
  json out = p.row;
  // The copied row holds the stored ID-card number, so this must overwrite it before the result is
  // served.
  out["id_card"] = Services::mask_id_card(p.id_card, plain);
  // Kept in a variable because items() refers to the object, and a temporary would be gone while
  // the loop still runs.
  const json summary = plot_summary(p);
  for (const auto& [k, v] : summary.items()) out[k] = v;
  return out;
}

}  // namespace velso::api::farm
