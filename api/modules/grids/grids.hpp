// Grids and disputes with the dashboard figures (module batch3), and the
// grid statistics that other modules reuse.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::grids {

// Building names of a text split at commas (ASCII or full-width), each
// trimmed, empty pieces dropped.
std::vector<std::string> split_buildings(std::string_view text);

// The building list of each grid row (id, buildings): its grid_buildings
// rows in ascending name, else its comma list, else empty.
std::map<long long, std::vector<std::string>> building_lists(db::Connection& c, const std::vector<db::Row>& grids);

struct GridStats {
  long long households = 0;          // households of the buildings, soft-deleted ones included
  long long visited_households = 0;  // distinct households among the month's visits
  double visit_rate = 0.0;           // visited_households * 100 / households, one decimal
  long long visits_month = 0;        // visits since the month start
  long long disputes_open = 0;       // of disputes_total, status "待处理" or "处理中"
  long long disputes_total = 0;      // disputes whose household's house is in the buildings
  json to_json() const;
};
// The six figures of each grid's building list (grid id -> list); all 0
// for an empty list. A household, visit or dispute counts once per grid.
std::map<long long, GridStats> grid_stats(db::Connection& c, const std::map<long long, std::vector<std::string>>& lists,
                                          const std::string& month_start);

// SQL list of the open dispute statuses: ('待处理','处理中').
extern const char* const kOpenStatusesSql;

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::grids
