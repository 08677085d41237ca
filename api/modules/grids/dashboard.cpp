// GET /api/dashboard: the whole-village snapshot. Residents are read in one
// streamed pass and classified in memory; the other figures are single
// aggregate statements plus the statistics of each grid.
#include <array>
#include <map>

#include "api/modules/grids/grids.hpp"
#include "api/modules/grids/grids_internal.hpp"
#include "api/registry/residents_common.hpp"
#include "api/util/clock.hpp"
#include "api/util/numbers.hpp"
#include "api/util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api::grids {

namespace {

// Age on the statistics day by the dashboard's rules: a readable birth date
// gives an unbounded age (negative for a future date); else a 15-digit
// number is read as the ID-card module reads it and any other number in the
// 18-digit layout (birth digits at characters 7 to 14), kept from 0 to 120.
std::optional<int> dashboard_age(std::string_view birth_date, std::string_view id_card, const Date& on) {
  if (auto b = parse_date(birth_date)) return age_years(*b, on);
  std::optional<int> age;
  const std::string id = text::strip(id_card);
  const std::string norm = idcard::normalize_id_card(id);
  if (norm.size() == 15 && text::is_ascii_digits(norm)) {
    if (auto f = idcard::parse_id_card(norm, on)) age = f->age;
  } else {
    const size_t from = text::utf8_prefix(id, 6).size();
    if (text::utf8_length(id) < 14 || id.size() < from + 8) return std::nullopt;
    const std::string_view digits = std::string_view(id).substr(from, 8);
    if (!text::is_ascii_digits(digits)) return std::nullopt;
    auto n = [&](size_t a, size_t len) { return std::stoi(std::string(digits.substr(a, len))); };
    const int y = n(0, 4), m = n(4, 2), d = n(6, 2);
    if (!valid_date(y, m, d)) return std::nullopt;
    age = age_years(Date{y, m, d}, on);
  }
  if (!age || *age < 0 || *age > 120) return std::nullopt;
  return age;
}

struct PeopleCounts {
  long long living = 0, deceased = 0, deaths_month = 0, deaths_year = 0, new_residents = 0;
  std::array<long long, 5> groups{};   // 0-17, 18-35, 36-59, 60+, unknown
  std::array<long long, 5> elderly{};  // 60, 70, 80, 90, 100 and over
  std::map<std::string, long long> gender;
};

constexpr int kThresholds[] = {60, 70, 80, 90, 100};

PeopleCounts count_people(Connection& c, const Date& today, const std::string& month_start, const std::string& year_start) {
  PeopleCounts p;
  const std::string today_iso = today.iso();
  std::string sql = std::string("SELECT deleted_at, life_status, gender, birth_date, id_card, death_date, created_at "
                                "FROM residents") +
                    (c.is_sqlite() ? " NOT INDEXED" : "");
  c.for_each(sql, {}, [&](const db::RowView& r) {
    const bool status_null = r.is_null(1);
    const std::string status(r.text(1));
    const bool alive = status_null || status == "在世";
    if (alive && !r.is_null(6) && std::string(r.text(6)) >= month_start) ++p.new_residents;
    if (!r.is_null(0)) return;  // soft-deleted
    if (alive) {
      ++p.living;
      std::string g(r.text(2));
      ++p.gender[r.is_null(2) || g.empty() ? "未知" : g];
      const std::string birth = r.is_null(3) ? "" : std::string(r.text(3));
      auto age = dashboard_age(birth, r.text(4), today);
      if (!age) {
        ++p.groups[4];
        return;
      }
      int a = *age;
      ++p.groups[a < 18 ? 0 : a <= 35 ? 1 : a <= 59 ? 2 : 3];
      for (size_t i = 0; i < 5; ++i) p.elderly[i] += a >= kThresholds[i];
    } else if (status == "去世") {
      ++p.deceased;
      if (r.is_null(5)) return;
      const std::string died(r.text(5));
      if (died > today_iso) return;
      p.deaths_month += died >= month_start;
      p.deaths_year += died >= year_start;
    }
  });
  return p;
}

long long n_of(const json& v) { return registry::as_id(v); }

json dashboard(Connection& c) {
  const Date today = clock::today();
  const std::string month_start = Date{today.year, today.month, 1}.iso();
  const std::string year_start = Date{today.year, 1, 1}.iso();
  PeopleCounts p = count_people(c, today, month_start, year_start);

  // Deceased without a death date, by their "decease" history rows.
  auto logged = c.one(
      "SELECT COUNT(DISTINCT CASE WHEN cl.created_at >= %s THEN r.id END) AS m, COUNT(DISTINCT r.id) AS y "
      "FROM residents r JOIN change_logs cl ON cl.entity_type='resident' AND cl.entity_id=r.id AND cl.action='decease' "
      "AND cl.created_at >= %s WHERE r.deleted_at IS NULL AND r.life_status='去世' AND r.death_date IS NULL",
      {month_start, year_start});
  const long long death_month = p.deaths_month + n_of((*logged)["m"]);
  const long long death_year = p.deaths_year + n_of((*logged)["y"]);

  auto counts = c.one(
      "SELECT (SELECT COUNT(*) FROM houses) AS houses, (SELECT COUNT(*) FROM grids) AS grids, "
      "(SELECT COUNT(*) FROM veterans) AS veterans, (SELECT COUNT(*) FROM party_members) AS party, "
      "(SELECT COUNT(*) FROM dibao_households) AS dibao, (SELECT COUNT(*) FROM tekun_households) AS tekun, "
      "(SELECT COUNT(*) FROM disabled_persons) AS disabled");
  auto hh = c.one(
      "SELECT COALESCE(SUM(CASE WHEN deleted_at IS NULL THEN 1 ELSE 0 END),0) AS live, "
      "COALESCE(SUM(CASE WHEN created_at >= %s THEN 1 ELSE 0 END),0) AS fresh FROM households",
      {month_start});
  auto moves = c.one(
      "SELECT COALESCE(SUM(CASE WHEN action='move_in' THEN 1 ELSE 0 END),0) AS mi, "
      "COALESCE(SUM(CASE WHEN action='move_out' THEN 1 ELSE 0 END),0) AS mo FROM change_logs "
      "WHERE entity_type='resident' AND action IN ('move_in','move_out') AND created_at >= %s",
      {month_start});
  long long visits = n_of(c.scalar("SELECT COUNT(*) AS n FROM visit_records WHERE visit_date >= %s", {month_start}));

  json out;
  out["as_of"] = today.iso();
  out["month_start"] = month_start;
  out["year_start"] = year_start;
  out["totals"] = {{"houses", n_of((*counts)["houses"])},
                   {"households", n_of((*hh)["live"])},
                   {"residents", p.living},
                   {"deceased", p.deceased},
                   {"grids", n_of((*counts)["grids"])}};
  out["death"] = {{"month", death_month}, {"year", death_year}, {"total", p.deceased}};
  out["month"] = {{"new_residents", p.new_residents}, {"new_households", n_of((*hh)["fresh"])},
                  {"move_in", n_of((*moves)["mi"])},   {"move_out", n_of((*moves)["mo"])},
                  {"decease", death_month},            {"visits", visits}};
  json groups = json::array();
  const char* const labels[] = {"0-17", "18-35", "36-59", "60+", "未知"};
  for (size_t i = 0; i < 5; ++i) groups.push_back({{"label", labels[i]}, {"count", p.groups[i]}});
  out["age_groups"] = groups;
  json elderly = json::array();
  for (size_t i = 0; i < 5; ++i)
    elderly.push_back({{"label", std::to_string(kThresholds[i]) + "岁及以上"}, {"threshold", kThresholds[i]},
                       {"count", p.elderly[i]}});
  out["elderly_stats"] = elderly;
  json specials = json::array();
  const std::pair<const char*, const char*> kinds[] = {
      {"军人", "veterans"}, {"党员", "party"}, {"低保户", "dibao"}, {"特困户", "tekun"}, {"残疾人", "disabled"}};
  for (const auto& [label, key] : kinds) {
    long long n = n_of((*counts)[key]);
    specials.push_back({{"label", label}, {"count", n}, {"ratio", num::percent1(n, p.living)}});
  }
  out["specials"] = specials;
  json gender = json::array();
  for (const auto& [label, n] : p.gender) gender.push_back({{"label", label}, {"count", n}});
  out["gender"] = gender;
  std::map<std::string, long long> by_status;
  for (const auto& r : c.query("SELECT status, COUNT(*) AS n FROM disputes GROUP BY status")) {
    std::string st = db::text_of(r, "status");
    by_status[st.empty() ? "未知" : st] += n_of(r["n"]);
  }
  json disputes = json::object();
  for (const auto& [st, n] : by_status) disputes[st] = n;
  out["disputes"] = disputes;
  auto grid_rows = c.query("SELECT id, name, buildings FROM grids ORDER BY id");
  auto lists = building_lists(c, grid_rows);
  json heat = json::array();
  for (const auto& g : grid_rows) {
    json item = {{"id", g["id"]}, {"name", g["name"]}};
    item.update(grid_stats(c, lists[n_of(g["id"])], month_start).to_json());
    heat.push_back(std::move(item));
  }
  out["grid_heat"] = heat;
  return out;
}

}  // namespace

void declare_dashboard(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/dashboard", {.guard = Guard::user},
          [](Ctx& c) { return ok(c.s.tx([](Connection& conn) { return dashboard(conn); })); });
}

}  // namespace velso::api::grids
