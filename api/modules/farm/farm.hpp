// The farm-subsidy assistant (module batch10): per household the arable
// land of its plot (farm_plots) and its shares among the planters with their
// rice crops (farm_plantings); the number rules, the planting rules, the plot
// list and summaries, the batch fills, the import, the export and the older
// farm-subsidy routes over the same tables.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::farm {

// ---- numbers ---------------------------------------------------------------

// Tolerance of the planting rules and the sum checks.
inline constexpr double kTolerance = 0.001;

// An area given as text: ASCII and full-width commas and blanks removed; the
// empty text is 0; nothing for a text that is not a finite decimal number.
std::optional<double> parse_area(std::string_view text);
// Any area of a body, a cell or the database: null, unreadable, NaN and
// infinite values give 0.
double read_area(const json& v);
// The area as shown: 0 below 1e-12 in magnitude, else up to 8 decimals with
// trailing zeros and point removed, never "-0".
std::string area_text(double v);

// Group order: the leading number of the name (0 without one), then the text.
bool group_before(std::string_view a, std::string_view b);

// ---- plantings -------------------------------------------------------------

struct Crops {
  double early = 0, middle = 0, late = 0, ratoon = 0;
};

struct PlantingValues {
  std::string planter_name;
  double area = 0;
  Crops crops;
  std::string remark;
};

// The first planting rule the values break, as its message; nothing when
// they pass. The remark is trimmed and cut to 255 characters first.
std::optional<std::string> planting_fault(PlantingValues& v, bool name_required);
// The same, failing with 400 and the message.
void check_planting(PlantingValues& v, bool name_required);

// The crop keys early_rice, middle_rice, late_rice, ratoon_rice and their names.
const char* crop_name(std::string_view key);  // nullptr for another key
// The crops with the one crop spread over the whole area and its
// incompatible crops cleared; nothing when the crop cannot be added.
std::optional<Crops> full_crop(std::string_view key, double area, Crops current);

struct Planting {
  long long id = 0, plot_id = 0;
  PlantingValues v;
};

struct Plot {
  long long id = 0;
  std::string village, group_name, household, id_card;
  double land_area = 0;
  json row;  // every stored column, for the served plot
  std::vector<Planting> plantings;  // in ascending id
};

// ---- storage ---------------------------------------------------------------

// Creates both tables (and their indexes) when a probe read of either fails.
void ensure_tables(db::Connection& c);

// One unit of work on the farm tables, made sure of first.
template <class F>
auto farm_tx(const Services& s, F&& f) {
  return s.tx([&](db::Connection& c) {
    ensure_tables(c);
    return f(c);
  });
}

// Starts the writing transaction before the reads a write depends on
// (SQLite; a MySQL unit of work locks the rows it reads FOR UPDATE).
void begin_write(db::Connection& c);

// Filters of the plot list and the export: exact trimmed village and group
// when given; q in the household name, the ID-card number or a planter name.
struct PlotFilter {
  std::string village, group_name, q;
  bool plain = true;  // masked lists match ID-card numbers only whole
};

// Plots matching the filter with their plantings, ordered by village, group
// order, household name and id; at most limit plots (0: every one).
std::vector<Plot> list_plots(db::Connection& c, const PlotFilter& f, size_t limit = 0);
// One plot with its plantings, nothing when it does not exist; lock takes
// the plot for writing (the rest of the unit of work sees no other writer).
std::optional<Plot> load_plot(db::Connection& c, long long id, bool lock = false);
// The plots of these ids that exist, in the order given, with their plantings.
std::vector<Plot> plots_by_id(db::Connection& c, const std::vector<long long>& ids);

// The distinct non-empty villages in text order.
std::vector<std::string> villages(db::Connection& c);
// The distinct non-empty groups (of the village when given) in group order.
std::vector<std::string> groups(db::Connection& c, const std::string& village);

// Writes of one planting; a new planting's id.
long long insert_planting(db::Connection& c, long long plot_id, const PlantingValues& v);
void update_planting(db::Connection& c, long long id, const PlantingValues& v);
// The same for many plantings at once (a batch fill).
void insert_plantings(db::Connection& c, const std::vector<Planting>& rows);
void update_plantings(db::Connection& c, const std::vector<Planting>& rows);

double planted_sum(const Plot& p);

// A planting as served: its numbers and their texts.
json served_planting(const Planting& p);
json served_plantings(const Plot& p);
// The plot summary: land, split and left areas, planters and crop sums.
json plot_summary(const Plot& p);
// The plot as listed: its columns and the summary's figures.
json listed_plot(const Plot& p, bool plain);

// ---- import and export -----------------------------------------------------

struct ImportRow {
  std::string village, group_name, household, id_card;
  double land_area = 0;
  std::optional<PlantingValues> planting;  // a planting line of the export
  // A further planting line of the plot on the line before (the same key,
  // number and land).
  bool continues = false;
  // A planting line of a plot the file lists again later under the same key
  // (namesakes in one group): the later listing's plantings are the plot's.
  bool listed_again = false;
};
// A plot's village, group and household name as one key.
std::string plot_key(const std::string& village, const std::string& group, const std::string& household);
inline constexpr size_t kMaxImportBytes = 20u << 20;
inline constexpr size_t kMaxImportRows = 100000;

// Every row of an uploaded file (a workbook when its name ends in .xlsx or
// .xlsm, else comma- or tab-separated text), read whole before anything is
// written; any fault fails with the import's 400, a planting line that
// breaks the planting rules or the plot's land among them.
std::vector<ImportRow> read_import(std::string_view file_name, std::string_view bytes);

// One line of the export: a planting with its plot, or a plot without plantings.
struct ExportLine {
  const Plot* plot;
  const Planting* planting;  // null for a plot without plantings
};
std::vector<ExportLine> export_lines(const std::vector<Plot>& plots);
// The line as the older list serves it.
json export_item(const ExportLine& line, bool plain);
// The workbook "种田补贴明细" of the plots' lines, every area as text.
std::string export_workbook(const std::vector<Plot>& plots, bool plain);

// The older summary: totals (rows_n, households, land_area, plant_area and
// the crop sums) and by_group.
json subsidy_summary(const std::vector<Plot>& plots);

// ---- the routes ------------------------------------------------------------

void declare_plot_routes(http::App& app, Services& s);
void declare_fill_routes(http::App& app, Services& s);
void declare_report_routes(http::App& app, Services& s);
void declare_transfer_routes(http::App& app, Services& s);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::farm
