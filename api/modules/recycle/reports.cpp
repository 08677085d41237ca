// The two spreadsheet reports: the special-group registers and the
// population structure by building or grid for a year or a quarter.
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "api/core/heavy_builds.hpp"
#include "api/core/hooks.hpp"
#include "api/http/download.hpp"
#include "api/modules/recycle/recycle.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "api/xlsx/writer.hpp"

namespace velso::api::recycle {

namespace {

namespace F = http::F;

// SPECIAL_REPORTS: the only tables the special report reads.
struct SpecialReport {
  // Matched against the query's kind, and the start of the file name when a single register is
  // exported.
  const char* kind;
  const char* title;
  // Joined into the SELECT as text, so it must remain a constant of this list.
  const char* table;
  // These names give both the header row and the order of the cells below it.
  std::vector<std::string> columns;
};

// The list is built on the first call and never changed, so special_report can keep pointers to
// its elements.
const std::vector<SpecialReport>& special_reports() {
  static const std::vector<SpecialReport> reports = {
      {"veterans", "军人", "veterans",
       {"id", "name", "id_card", "phone", "gender", "service_status", "enlist_date", "discharge_date", "military_type",
        "rank_title", "disability_level", "merit_info", "address", "remark"}},
      {"party_members", "党员信息", "party_members",
       {"id", "name", "id_card", "phone", "party_branch", "party_status", "join_date", "duty", "introducer", "address",
        "remark"}},
      {"dibao_households", "低保户", "dibao_households",
       {"id", "household_id", "head_name", "id_card", "phone", "member_count", "category", "monthly_amount",
        "start_date", "address", "remark"}},
      {"tekun_households", "特困户", "tekun_households",
       {"id", "household_id", "head_name", "id_card", "phone", "support_type", "monthly_amount", "start_date",
        "address", "remark"}},
      {"disabled_persons", "残疾人", "disabled_persons",
       {"id", "name", "id_card", "phone", "disability_type", "disability_level", "certificate_no", "nursing_amount",
        "living_amount", "address", "remark"}},
  };
  return reports;
}

const http::Model kSpecialReportQuery("SpecialReportQuery", {F::str("kind").dflt("all"), F::boolean("online").dflt(true)});
// A year of 0 stands for the current one, and a quarter outside 1 to 4 for the current quarter. No
// value is refused here: period_of and population_report settle the defaults.
const http::Model kPopulationQuery("PopulationReportQuery", {
    F::str("period").dflt("year"),
    F::integer("year").dflt(0),
    F::integer("quarter").dflt(0),
    F::str("group_by").dflt("building"),
});

// A stored value as a report cell: dates 'YYYY-MM-DD', date-times
// 'YYYY-MM-DD HH:MM:SS', numbers as numbers, null empty.
xlsx::Value report_value(const std::string& column, const json& v) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // A date column may hold a longer text: "2024-05-01 00:00:00" in enlist_date becomes
    // "2024-05-01". A text that does not read as a date is not cut.
    if (text::ends_with(column, "_date") && s.size() > 10 && parse_date(s)) return s.substr(0, 10);
    return stamp_text(v).get<std::string>();
  }
  return xlsx::value_of(v);
}

std::string today_compact() { return clock::format_local(clock::now_unix(), "%Y%m%d"); }

// Writes one sheet per chosen register, newest id first. The kind is checked before the
// heavy-build place is taken, so a bad request never occupies one.
Response special_report(Ctx& c) {
  const std::string kind = text::strip(c.query.str("kind"));
  std::vector<const SpecialReport*> chosen;
  // An empty kind selects every register, just as "all" does.
  for (const auto& r : special_reports())
    if (kind.empty() || kind == "all" || kind == r.kind) chosen.push_back(&r);
  if (chosen.empty()) fail(400, "不支持专项：" + kind);
  const bool plain = c.plain();
  // Held until the function returns, so it covers the reading of the rows as well as the making of
  // the file's bytes.
  const auto place = c.s.heavy_builds().enter();

  xlsx::Workbook book;
  // Once: the sheets are written as the rows are read.
  c.s.tx_once([&](Connection& conn) {
    for (const SpecialReport* r : chosen) {
      // Checked between sheets, so an abandoned export stops before the next register is read; a
      // sheet already begun is finished.
      stop_if_client_gone();
      auto& sheet = book.add_sheet(r->title);
      std::vector<xlsx::Value> head(r->columns.begin(), r->columns.end());
      sheet.write_row(0, head, true);
      size_t row = 1;
      for (const auto& rec : conn.query(std::string("SELECT * FROM ") + r->table + " ORDER BY id DESC")) {
        for (size_t i = 0; i < r->columns.size(); ++i) {
          const std::string& col = r->columns[i];
          // A column the table does not have gives an empty cell and keeps the later cells under
          // their headings.
          json v = rec.contains(col) ? rec[col] : json(nullptr);
          // Masking must come before the write, as the workbook keeps what it is given. Other
          // columns go out as stored.
          if (col == "id_card") v = Services::mask_id_card(v, plain);
          if (col == "phone") v = Services::mask_phone(v, plain);
          sheet.write(row, i, report_value(col, v));
        }
        ++row;
      }
    }
  });
  const std::string name =
      (chosen.size() > 1 ? std::string("special_report") : std::string(chosen[0]->kind)) + "_" + today_compact() + ".xlsx";
  std::string bytes = book.bytes();
  // Logged once the bytes exist, so an export that failed while being built leaves no entry.
  c.s.write_log(c.me().id, "export", "report_special", std::nullopt, c.query.str("kind"));
  return http::download_reply(std::move(bytes), xlsx::kMediaType, name);
}

// ---- population ----

const char* const kBands[] = {"0-17", "18-35", "36-59", "60+", "未知年龄"};

// Every person adds one to total, to one of the three genders and to one band, so the genders and
// the bands each sum to total.
struct Counters {
  long long total = 0, male = 0, female = 0, other = 0;
  long long bands[5] = {0, 0, 0, 0, 0};
  // The band is used as an index unchecked and must be 0 to 4, as band_of returns. Any gender text
  // but the two named, the empty one included, counts as other.
  void add(const std::string& gender, int band) {
    ++total;
    (gender == "男" ? male : gender == "女" ? female : other) += 1;
    ++bands[band];
  }
  void add(const Counters& o) {
    total += o.total;
    male += o.male;
    female += o.female;
    other += o.other;
    for (int i = 0; i < 5; ++i) bands[i] += o.bands[i];
  }
};

// Birth date from the column (a date, or a text whose first 10 characters
// read YYYY-MM-DD), else from an 18-character number whose first 17
// characters are digits.
std::optional<Date> birth_of(std::string_view birth_text, std::string_view id_card) {
  // A readable date in the column wins, even when the number says otherwise.
  if (auto d = parse_date(text::strip(birth_text))) return d;
  std::string id = text::strip(id_card);
  // Only blanks at the ends were stripped, so a number with one inside fails here, whereas
  // birth_from_id_card in the quality module would read it. The size is in bytes, so a last
  // character outside ASCII fails too.
  if (id.size() != 18 || !text::is_ascii_digits(std::string_view(id).substr(0, 17))) return std::nullopt;
  // The digits at offsets 6 to 13 are year, month and day: 19900307 gives 1990, 3, 7. The digit
  // check above keeps std::stoi from throwing.
  int y = std::stoi(id.substr(6, 4)), m = std::stoi(id.substr(10, 2)), d = std::stoi(id.substr(12, 2));
  if (!valid_date(y, m, d)) return std::nullopt;
  return Date{y, m, d};
}


// The result indexes both kBands and Counters::bands: ages 17, 35, 59 and 60 give 0, 1, 2 and 3,
// and no birth date gives 4. A birth after the day counts as age 0, thus band 0.
int band_of(std::optional<Date> birth, const Date& day) {
  if (!birth) return 4;
  int age = std::max(0, age_years(*birth, day));
  return age < 18 ? 0 : age <= 35 ? 1 : age <= 59 ? 2 : 3;
}

struct Period {
  int year = 0, quarter = 0;  // quarter 0: the year
  // The day on which ages are taken. It does not filter residents: those counted are the ones
  // living in the data now.
  Date day;
  std::string title;
};

// Any period text other than "quarter" means a year.
Period period_of(const http::Fields& q, const Date& today) {
  Period p;
  p.year = q.int_or("year", 0) ? static_cast<int>(q.int_or("year", 0)) : today.year;
  if (q.str("period") == "quarter") {
    long long qq = q.int_or("quarter", 0);
    // Months map to quarters by whole division: May gives (5 - 1) / 3 + 1 = 2.
    p.quarter = qq >= 1 && qq <= 4 ? static_cast<int>(qq) : (today.month - 1) / 3 + 1;
    // The last day of the quarter: quarter 2 ends in month 3 * 2 = 6, on day 30.
    p.day = {p.year, 3 * p.quarter, days_in_month(p.year, 3 * p.quarter)};
    p.title = std::to_string(p.year) + "年Q" + std::to_string(p.quarter);
  } else {
    // A past year is measured on its last day, the current one on today.
    p.day = p.year < today.year ? Date{p.year, 12, 31} : today;
    p.title = std::to_string(p.year) + "年";
  }
  return p;
}

Response population_report(Ctx& c) {
  const Date today = clock::today();
  const Period period = period_of(c.query, today);
  // The year comes straight from the query, so the day made of it is checked before any date
  // arithmetic or reading.
  if (!valid_date(period.day.year, period.day.month, period.day.day)) fail(400, "年份无效");
  std::string grouping = text::strip(c.query.str("group_by"));
  // An unknown grouping falls back to buildings instead of failing, and the fallback is what the
  // log and the file name show.
  if (grouping != "building" && grouping != "grid") grouping = "building";
  const bool by_grid = grouping == "grid";
  const auto place = c.s.heavy_builds().enter();

  std::map<std::string, Counters> groups;  // keys in code-point order
  c.s.tx([&](Connection& conn) {
    // The map lives outside the transaction's function, so it is emptied first; a repeated run
    // would otherwise count everyone twice.
    groups.clear();
    // Being a set, it keeps a grid name once per building even when the joined rows repeat it.
    std::map<std::string, std::set<std::string>> grids_of;  // building → grid names
    if (by_grid)
      for (const auto& r : conn.query("SELECT gb.building AS building, g.name AS name FROM grid_buildings gb "
                                      "JOIN grids g ON g.id = gb.grid_id"))
        if (std::string b = text::strip(db::text_of(r, "building")); !b.empty())
          grids_of[b].insert(db::text_of(r, "name"));
    // Buildings of the households not in the recycle bin, then one pass over
    // the residents: whole-table reads, where MariaDB would look each
    // resident's household and house up by key.
    std::unordered_map<long long, std::string> building_of_house;
    // Must be complete before the next map is filled and stay unchanged afterwards, because that
    // map holds views into these strings.
    conn.for_each("SELECT id, building FROM houses", {},
                  [&](const db::RowView& row) { building_of_house.emplace(row.integer(0), row.text(1)); });
    std::unordered_map<long long, std::string_view> building_of_household;
    conn.for_each(std::string("SELECT id, house_id FROM households") + (conn.is_sqlite() ? "" : " USE INDEX ()") +
                      " WHERE deleted_at IS NULL",
                  {}, [&](const db::RowView& row) {
                    // A household without a house, or with one that is not found, gets an empty
                    // building and is treated later like a blank one.
                    auto it = row.is_null(1) ? building_of_house.end() : building_of_house.find(row.integer(1));
                    building_of_household.emplace(row.integer(0), it == building_of_house.end()
                                                                          ? std::string_view()
                                                                          : std::string_view(it->second));
                  });
    conn.for_each(
        std::string("SELECT r.gender, r.birth_date, r.id_card, r.household_id FROM residents r") +
            (conn.is_sqlite() ? "" : " USE INDEX ()") +
            " WHERE r.deleted_at IS NULL AND (r.life_status IS NULL OR r.life_status IN ('在世', ''))",
        {}, [&](const db::RowView& row) {
          // A resident with no household, or whose household is in the bin, finds no home here but
          // is still counted, under the group for a missing building.
          auto home = row.is_null(3) ? building_of_household.end() : building_of_household.find(row.integer(3));
          const std::string gender(row.text(0));
          const int band = band_of(birth_of(row.text(1), row.text(2)), period.day);
          // Stripped as the keys of grids_of are, or the look-up below would miss buildings that
          // differ only by outer blanks.
          const std::string building = home == building_of_household.end() ? std::string() : text::strip(home->second);
          if (!by_grid) {
            groups[building.empty() ? "未填楼栋" : building].add(gender, band);
            return;
          }
          auto it = building.empty() ? grids_of.end() : grids_of.find(building);
          // Residents outside every grid get a group named after their building with a suffix, so
          // they stay visible in the grid report.
          if (it == grids_of.end()) {
            groups[(building.empty() ? std::string("未分楼栋") : building) + "（未入网格）"].add(gender, band);
            return;
          }
          // A building may belong to several grids, and its residents count in full in each: with
          // two grids, one resident adds 1 to both groups.
          for (const auto& name : it->second) groups[name].add(gender, band);
        });
  });

  xlsx::Workbook book;
  auto& about = book.add_sheet("报表说明");
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"系统", "岚禾系统"},
      {"报表", std::string("人口结构") + (period.quarter ? "季报" : "年报")},
      {"周期", period.title},
      {"统计日", period.day.iso()},
      {"分组", by_grid ? "按网格" : "按楼栋"},
      {"说明", "仅统计在世且未删除居民"},
  };
  for (size_t i = 0; i < lines.size(); ++i) about.write_row(i, {lines[i].first, lines[i].second});

  auto& detail = book.add_sheet("分组明细");
  detail.write_row(0, {std::string("分组"), std::string("人数"), std::string("男"), std::string("女"),
                       std::string("未知性别"), std::string(kBands[0]), std::string(kBands[1]), std::string(kBands[2]),
                       std::string(kBands[3]), std::string(kBands[4])},
                   true);
  // The order of the values must match the header row above: total, the three genders, then the
  // five bands.
  auto counter_row = [](const std::string& name, const Counters& k) {
    std::vector<xlsx::Value> v = {name, double(k.total), double(k.male), double(k.female), double(k.other)};
    for (long long b : k.bands) v.emplace_back(double(b));
    return v;
  };
  // Adds up the groups, not the residents, so it equals the sum of the rows shown; the age sheet
  // uses it too.
  Counters sum;
  // Row 0 is the header. After the loop, row is the next free one and takes the totals; with no
  // groups that is row 1, all zeros.
  size_t row = 1;
  for (const auto& [name, k] : groups) {
    detail.write_row(row++, counter_row(name, k));
    sum.add(k);
  }
  detail.write_row(row, counter_row("合计", sum), true);

  auto& ages = book.add_sheet("年龄汇总");
  ages.write_row(0, {std::string("年龄段"), std::string("人数")}, true);
  for (int i = 0; i < 5; ++i) ages.write_row(i + 1, {std::string(kBands[i]), double(sum.bands[i])});

  std::string bytes = book.bytes();
  c.s.write_log(c.me().id, "export", "report_population", std::nullopt, period.title + "/" + grouping);
  // The title's year sign is replaced to keep it out of the file name: a title of 2024年Q2 grouped
  // by building gives population_2024YQ2_building_, then today's date and .xlsx.
  const std::string name = text::replace_all("population_" + period.title + "_" + grouping + "_" + today_compact() + ".xlsx",
                                             "年", "Y");
  return http::download_reply(std::move(bytes), xlsx::kMediaType, name);
}

}  // namespace

// Both reports need only a logged-in user. The special one masks its numbers by the caller's
// rights, while the population one puts out counts and no personal rows.
void declare_reports(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/reports/special", {.guard = Guard::user, .query = &kSpecialReportQuery}, special_report);
  declare(app, s, "GET", "/api/reports/population", {.guard = Guard::user, .query = &kPopulationQuery},
          population_report);
}

}  // namespace velso::api::recycle
