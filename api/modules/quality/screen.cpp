// GET /api/screen: the figures of the analytics big screen on the current
// day. The living residents are read once (ages, genders, buildings); the
// rest are aggregate statements, grouped per month and per grid.
#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/modules/grids/grids.hpp"
#include "api/modules/quality/quality_internal.hpp"
#include "api/registry/residents_common.hpp"
#include "util/clock.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace velso::api::quality {

namespace {

using registry::as_id;

// Labels with counts in order of first appearance: of their rows' order, or
// of the smallest row id each was seen at.
class Tally {
 public:
  void add(const std::string& label, long long n = 1) { row(label).count += n; }
  // n rows, the smallest of id first_id, seen in any order.
  void add_at(const std::string& label, long long first_id, long long n = 1) {
    Row& r = row(label);
    r.count += n;
    r.first_id = std::min(r.first_id, first_id);
  }
  // The labels in the order a reading in id order would have seen them.
  void in_id_order() {
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.first_id < b.first_id; });
    index_.clear();
  }
  // Largest first, ties in order of appearance; at most limit rows.
  void keep_largest(size_t limit) {
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.count > b.count; });
    if (rows_.size() > limit) rows_.resize(limit);
    index_.clear();
  }
  json to_json() const {
    json out = json::array();
    for (const Row& r : rows_) out.push_back({{"label", r.label}, {"count", r.count}});
    return out;
  }

 private:
  struct Row {
    std::string label;
    long long count = 0;
    long long first_id = std::numeric_limits<long long>::max();
  };
  Row& row(const std::string& label) {
    auto [it, fresh] = index_.emplace(label, rows_.size());
    if (fresh) rows_.push_back({label});
    return rows_[it->second];
  }
  std::vector<Row> rows_;
  std::map<std::string, size_t> index_;
};

struct LivingCounts {
  long long living = 0;
  std::array<long long, 5> ages{};  // 0-17, 18-35, 36-59, 60+, unknown
  Tally gender, buildings;
};

// The rows come in no set order (no sort of the village for counts); the
// labels are ordered by their first resident's id afterwards. The living
// residents are nearly all rows: one pass over the table (+: not by the
// deleted_at index, which SQLite would take) reads them faster than the
// index and a look-up each. SQLite joins each resident's building in that
// pass; on MariaDB the two look-ups for every resident cost more than the
// pass itself: there the buildings are counted per household and named from
// the households and houses read whole.
LivingCounts living_people(Connection& c, const Date& today) {
  LivingCounts p;
  // Age and gender of one living resident; its id.
  auto person = [&](const db::RowView& r) {
    ++p.living;
    if (auto age = age_on(r.text(1), r.text(2), today)) {
      const int a = *age;
      ++p.ages[a < 18 ? 0 : a <= 35 ? 1 : a <= 59 ? 2 : 3];
    } else {
      ++p.ages[4];
    }
    const long long id = r.integer(0);
    const std::string_view g = r.text(3);
    p.gender.add_at(g.empty() ? std::string("未知") : std::string(g), id);
    return id;
  };
  const std::string unnamed = "未填";
  const std::string living = " WHERE +" + registry::living_resident_sql("r");
  if (c.is_sqlite()) {
    c.for_each("SELECT r.id, r.birth_date, r.id_card, r.gender, hs.building FROM residents r "
               "LEFT JOIN households h ON h.id = r.household_id AND h.deleted_at IS NULL "
               "LEFT JOIN houses hs ON hs.id = h.house_id" + living,
               {}, [&](const db::RowView& r) {
                 const long long id = person(r);
                 std::string building = text::strip(r.text(4));
                 p.buildings.add_at(building.empty() ? unnamed : building, id);
               });
  } else {
    struct Members {
      long long count = 0;
      long long first_id = std::numeric_limits<long long>::max();
    };
    std::unordered_map<long long, Members> members;  // by household id, 0 for none
    c.for_each("SELECT r.id, r.birth_date, r.id_card, r.gender, r.household_id FROM residents r" + living, {},
               [&](const db::RowView& r) {
                 const long long id = person(r);
                 Members& m = members[r.is_null(4) ? 0 : r.integer(4)];
                 ++m.count;
                 m.first_id = std::min(m.first_id, id);
               });
    std::unordered_map<long long, long long> house_of;  // living household -> house
    c.for_each("SELECT id, house_id FROM households WHERE deleted_at IS NULL AND house_id IS NOT NULL", {},
               [&](const db::RowView& r) { house_of.emplace(r.integer(0), r.integer(1)); });
    std::unordered_map<long long, std::string> building_of;  // house -> its building, stripped
    c.for_each("SELECT id, building FROM houses", {},
               [&](const db::RowView& r) { building_of.emplace(r.integer(0), text::strip(r.text(1))); });
    for (const auto& [household, m] : members) {
      const std::string* building = &unnamed;
      if (auto h = house_of.find(household); h != house_of.end())
        if (auto b = building_of.find(h->second); b != building_of.end() && !b->second.empty()) building = &b->second;
      p.buildings.add_at(*building, m.first_id, m.count);
    }
  }
  p.gender.in_id_order();
  p.buildings.in_id_order();
  return p;
}

Date first_of_month(int year, int month) {
  while (month < 1) month += 12, --year;
  while (month > 12) month -= 12, ++year;
  return Date{year, month, 1};
}

json trends(Connection& c, const Date& today) {
  // The three counts of each of the six months, in one statement.
  static const char* const kCounts[] = {
      // On the creation-time index (+: SQLite would rather walk every
      // living resident by the deleted_at index).
      "SELECT COUNT(*) FROM residents WHERE +deleted_at IS NULL AND created_at >= %s AND created_at < %s",
      "SELECT COUNT(*) FROM visit_records WHERE visit_date >= %s AND visit_date < %s",
      "SELECT COUNT(*) FROM change_logs WHERE action = 'decease' AND entity_type = 'resident' "
      "AND created_at >= %s AND created_at < %s"};
  static const char* const kKeys[] = {"new_residents", "visits", "decease"};
  std::vector<std::string> months;
  std::string sql;
  db::Args args;
  for (int back = 5; back >= 0; --back) {
    const Date from = first_of_month(today.year, today.month - back);
    const Date to = first_of_month(from.year, from.month + 1);
    char month[8];
    std::snprintf(month, sizeof month, "%04d-%02d", from.year, from.month);
    months.emplace_back(month);
    for (size_t k = 0; k < 3; ++k) {
      sql += sql.empty() ? "SELECT (" : ", (";
      sql += kCounts[k];
      sql += ") AS n" + std::to_string(args.size() / 2);
      args.push_back(from.iso());
      args.push_back(to.iso());
    }
  }
  const std::optional<db::Row> row = c.one(sql, args);
  json out = json::array();
  for (size_t m = 0; m < months.size(); ++m) {
    json item = {{"month", months[m]}};
    for (size_t k = 0; k < 3; ++k) item[kKeys[k]] = row ? as_id((*row)["n" + std::to_string(m * 3 + k)]) : 0;
    out.push_back(std::move(item));
  }
  return out;
}

// Per grid id: one figure of a statement whose rows are (grid_id, n).
std::map<long long, long long> per_grid(Connection& c, const std::string& sql, const db::Args& args = {}) {
  std::map<long long, long long> out;
  for (const auto& r : c.query(sql, args)) out[as_id(r["grid_id"])] = as_id(r["n"]);
  return out;
}

// Only the grids' building rows count here, not their comma lists.
json grid_heat(Connection& c, const std::string& month_start) {
  const std::string grid_households =
      "FROM grid_buildings gb JOIN houses hs ON hs.building = gb.building JOIN households h ON h.house_id = hs.id ";
  auto households = per_grid(c, "SELECT gb.grid_id, COUNT(DISTINCT h.id) AS n " + grid_households +
                                    "WHERE h.deleted_at IS NULL GROUP BY gb.grid_id");
  auto visited = per_grid(c,
                          "SELECT gb.grid_id, COUNT(DISTINCT h.id) AS n " + grid_households +
                              "JOIN visit_records v ON v.household_id = h.id "
                              "WHERE h.deleted_at IS NULL AND v.visit_date >= %s GROUP BY gb.grid_id",
                          {month_start});
  auto open = per_grid(c, "SELECT gb.grid_id, COUNT(DISTINCT d.id) AS n " + grid_households +
                              "JOIN disputes d ON d.household_id = h.id WHERE d.status IN " + grids::kOpenStatusesSql +
                              " GROUP BY gb.grid_id");
  json out = json::array();
  for (const auto& g : c.query("SELECT id, name FROM grids ORDER BY id")) {
    const long long id = as_id(g["id"]);
    const long long n = households[id];
    out.push_back({{"id", id},
                   {"name", g["name"]},
                   {"households", n},
                   {"visit_rate", num::percent1(visited[id], n)},
                   {"disputes_open", open[id]}});
  }
  return out;
}

}  // namespace

json screen(Connection& c) {
  const Date today = clock::today();
  const std::string month_start = Date{today.year, today.month, 1}.iso();
  LivingCounts p = living_people(c, today);

  auto t = c.one(std::string("SELECT (SELECT COUNT(*) FROM houses) AS houses, "
                             "(SELECT COUNT(*) FROM households WHERE deleted_at IS NULL) AS households, "
                             "(SELECT COUNT(*) FROM residents WHERE deleted_at IS NULL AND life_status = '去世') AS deceased, "
                             "(SELECT COUNT(*) FROM grids) AS grids, "
                             "(SELECT COUNT(*) FROM visit_records WHERE visit_date >= %s) AS visits_month, "
                             "(SELECT COUNT(*) FROM disputes WHERE status IN ") +
                     grids::kOpenStatusesSql + ") AS disputes_open, "
                     "(SELECT COUNT(*) FROM veterans) AS veterans, (SELECT COUNT(*) FROM party_members) AS party, "
                     "(SELECT COUNT(*) FROM dibao_households) AS dibao, (SELECT COUNT(*) FROM tekun_households) AS tekun, "
                     "(SELECT COUNT(*) FROM disabled_persons) AS disabled",
                 {month_start});
  auto n = [&](const char* key) { return as_id((*t)[key]); };

  json out = json::object();
  out["as_of"] = today.iso();
  out["refreshed_at"] = clock::now_local_stamp();
  out["totals"] = {{"houses", n("houses")},   {"households", n("households")},     {"living", p.living},
                   {"deceased", n("deceased")}, {"grids", n("grids")},             {"visits_month", n("visits_month")},
                   {"disputes_open", n("disputes_open")}};
  json ages = json::array();
  const char* const labels[] = {"0-17", "18-35", "36-59", "60+", "未知"};
  for (size_t i = 0; i < 5; ++i) ages.push_back({{"label", labels[i]}, {"count", p.ages[i]}});
  out["age_groups"] = std::move(ages);
  out["gender"] = p.gender.to_json();
  json specials = json::array();
  const std::pair<const char*, const char*> kinds[] = {
      {"军人", "veterans"}, {"党员", "party"}, {"低保户", "dibao"}, {"特困户", "tekun"}, {"残疾人", "disabled"}};
  for (const auto& [label, key] : kinds) specials.push_back({{"label", label}, {"count", n(key)}});
  out["specials"] = std::move(specials);
  out["trends"] = trends(c, today);
  p.buildings.keep_largest(12);
  out["building_top"] = p.buildings.to_json();
  out["grid_heat"] = grid_heat(c, month_start);
  Tally disputes;
  for (const auto& r : c.query("SELECT status, COUNT(*) AS n FROM disputes GROUP BY status ORDER BY status")) {
    const std::string status = db::text_of(r, "status");
    disputes.add(status.empty() ? std::string("未知") : status, as_id(r["n"]));
  }
  out["disputes"] = disputes.to_json();
  return out;
}

}  // namespace velso::api::quality
