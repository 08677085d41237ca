// A village moved to an empty database by its exports, on SQLite and (when
// VELSO_TEST_MYSQL_* points at a server) on MariaDB, against the standalone
// server run as a process of its own: the houses, households and residents
// by the plain imports, the five registers and the one-card roster by
// replacement, the farm plots by the farm import, in that order. Each step
// is timed with the server's peak memory growth; then rows and links are
// compared with the village's own.
//   bench_moves [RESIDENTS] [--backend sqlite|mysql]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/xlsx/writer.hpp"
#include "bench/moves/extras.hpp"
#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

// Both databases are made with this password, and admin_token() signs in with it on either server.
const char* const kPassword = "bench-admin-1";

struct Step {
  const char* kind;         // the file's kind
  const char* export_path;  // where the village's file comes from
  const char* import_path;  // where it goes
};

// The order follows the links compared at the end: households point to houses, residents to
// households, and the registers and cards to residents or households. A step moved ahead of the
// rows it refers to would find nothing to link to.
const Step kSteps[] = {
    {"houses", "/api/export/houses", "/api/import/houses"},
    {"households", "/api/export/households", "/api/import/households"},
    {"residents", "/api/export/residents?life_status=%E5%85%A8%E9%83%A8", "/api/import/residents"},  // 全部
    {"veterans", "/api/export/veterans", "/api/import/replace/veterans"},
    {"party_members", "/api/export/party_members", "/api/import/replace/party_members"},
    {"disabled_persons", "/api/export/disabled_persons", "/api/import/replace/disabled_persons"},
    {"dibao_households", "/api/export/dibao_households", "/api/import/replace/dibao_households"},
    {"tekun_households", "/api/export/tekun_households", "/api/import/replace/tekun_households"},
    {"head_onecards", "/api/head-cards/export", "/api/import/replace/head_onecards"},
    {"farm", "/api/farm/export?scope=all", "/api/farm/import"},
};

// Fetches all files into memory, keyed by kind, from a server that lives only for this call, so it
// does not run beside the importing one. A failed export throws, and since main() catches nothing,
// that ends the whole run.
std::map<std::string, std::string> export_village(const api::Config& cfg) {
  bench::ServerProcess server(cfg);
  const std::string token = bench::admin_token(server.port(), kPassword);
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_read_timeout(600);
  std::map<std::string, std::string> files;
  for (const Step& s : kSteps) {
    auto r = cli.Get(s.export_path, {{"Authorization", "Bearer " + token}});
    if (!r || r->status != 200) throw std::runtime_error(std::string("GET ") + s.export_path + " failed");
    files[s.kind] = r->body;
  }
  return files;
}

// The rows of one query, each as its text, with how often it comes.
std::map<std::string, long long> rows_of(db::Connection& c, const std::string& sql) {
  std::map<std::string, long long> out;
  // The row's JSON text is the key, so equal rows share one entry and their number is kept: two
  // identical plots give one key with the value 2.
  for (const auto& r : c.query(sql)) ++out[nlohmann::ordered_json(r).dump()];
  c.commit();
  return out;
}

// What a reply says in a line.
std::string outcome(const httplib::Result& r) {
  // A missing reply and a status other than 200 are described before the body is parsed, because
  // an error body need not be JSON.
  if (!r) return "no reply";
  if (r->status != 200) return "status " + std::to_string(r->status) + " " + r->body.substr(0, 200);
  const auto b = nlohmann::json::parse(r->body);
  std::string out;
  // Only the counts present in the reply are joined, so created 5 and skipped 1 with two errors
  // reads "created 5, skipped 1, 2 errors". A reply with none of them is shown by its first 120
  // bytes.
  for (const char* k : {"created", "inserted", "added", "updated", "skipped"})
    if (b.contains(k)) out += std::string(out.empty() ? "" : ", ") + k + " " + b[k].dump();
  if (b.contains("errors") && !b["errors"].empty()) out += ", " + std::to_string(b["errors"].size()) + " errors";
  return out.empty() ? r->body.substr(0, 120) : out;
}

// Runs one whole move on one backend: fill a village, export it, import the files into a fresh
// database, then compare the two databases directly by SQL.
void move_case(test::Backend b, const char* backend, long long residents) {
  auto village = bench::new_village_database(b, backend, residents, kPassword);
  {
    auto c = village.database->connect();
    const bench::Extras x = bench::add_cards_and_farm(*c);
    std::printf("added %lld one-cards, %lld farm plots with %lld plantings\n", x.cards, x.plots, x.plantings);
  }
  const auto files = export_village(village.database->config);
  auto target = test::make_database(b, kPassword);
  {
    bench::ServerProcess server(target->config);
    const std::string token = bench::admin_token(server.port(), kPassword);
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_read_timeout(3600);
    double total = 0;
    long peak_growth = 0;
    // Memory is measured from two bases. With a start of 50 MB, 80 MB before a step and a peak of
    // 110 MB, the step shows a growth of 30 MB, while the total line counts 60 MB above the start.
    const long start = server.rss_kb();
    for (const Step& s : kSteps) {
      const std::string& bytes = files.at(s.kind);
      const long before = server.rss_kb();
      // Without the reset, a high peak from an earlier step would be charged to this one.
      server.reset_peak();
      const httplib::MultipartFormDataItems items = {{"file", bytes, std::string(s.kind) + ".xlsx", xlsx::kMediaType}};
      const auto t0 = std::chrono::steady_clock::now();
      auto r = cli.Post(s.import_path, {{"Authorization", "Bearer " + token}}, items);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      total += secs;
      const long peak = server.peak_kb();
      peak_growth = std::max(peak_growth, peak - start);
      std::printf("%-40s %5.1f MB on %-8s %7.2f s  (peak growth %5.1f MB; %s)\n", s.import_path,
                  bytes.size() / 1048576.0, backend, secs, (peak - before) / 1024.0, outcome(r).c_str());
      std::fflush(stdout);
    }
    std::printf("move of %lld residents on %-8s %7.2f s in all, server peak %.1f MB above its start, load %s\n",
                residents, backend, total, peak_growth / 1024.0, bench::load_average().c_str());
  }
  // Both servers are out of scope by now, so the comparison reads the databases over connections
  // of its own.
  auto from = village.database->connect();
  auto to = target->connect();
  // The rows of the village the target holds alike, and a few it does not.
  auto compare = [&](const std::string& what, const std::string& sql) {
    // a holds the village's rows and z the target's, each with its count.
    auto a = rows_of(*from, sql), z = rows_of(*to, sql);
    long long all = 0, alike = 0;
    std::vector<std::string> missed;
    for (const auto& [row, n] : a) {
      all += n;
      auto it = z.find(row);
      // Only as many copies count as both sides have: 3 in the village and 2 in the target make 2
      // alike, and the row is listed as missed. Rows that only the target has do not show up in
      // the figures.
      const long long there = it == z.end() ? 0 : std::min(n, it->second);
      alike += there;
      if (there < n && missed.size() < 3) missed.push_back(row);
    }
    std::printf("  %-44s %lld of %lld\n", what.c_str(), alike, all);
    // For each missed row, at most three, the whole target is searched and its rows parsed again.
    // The search does not stop at a hit, so the last row with the same first column is the one
    // shown.
    for (const auto& m : missed) {
      // The target's row of the same first column, when there is one.
      const auto first = nlohmann::ordered_json::parse(m).begin().value().dump();
      std::string there = "none";
      for (const auto& [row, n] : z)
        if (nlohmann::ordered_json::parse(row).begin().value().dump() == first) there = row;
      std::printf("      not alike: %s\n        there: %s\n", m.c_str(), there.c_str());
    }
  };
  // The queries select numbers, names and addresses but no ids, because the target hands out its
  // own ids and the same link would look different there.
  compare("houses with the same address and point:",
          "SELECT building, unit, room_no, address, remark, lat, lng FROM houses");
  // The left join keeps a resident whose household is missing, with a null household number, so a
  // lost link shows as a difference and not as a row gone from both sides.
  compare("residents in the same household:",
          "SELECT r.id_card, r.name, r.life_status, h.household_no FROM residents r "
          "LEFT JOIN households h ON h.id=r.household_id WHERE r.deleted_at IS NULL AND r.id_card<>''");
  // One row carries both links of a household, so losing either the house or the group makes it
  // count as not alike.
  compare("households in the same house and group:",
          "SELECT h.household_no, h.head_name, g.name, ho.building, ho.address, ho.room_no FROM households h "
          "LEFT JOIN houses ho ON ho.id=h.house_id LEFT JOIN village_groups g ON g.id=h.group_id "
          "WHERE h.deleted_at IS NULL");
  // Table names cannot be bound as parameters; they come from these fixed lists and are joined
  // into the text.
  for (const char* table : {"veterans", "party_members", "disabled_persons"})
    compare(std::string(table) + " on the same resident:",
            std::string("SELECT t.id_card, t.name, r.id_card AS resident FROM ") + table +
                " t LEFT JOIN residents r ON r.id=t.resident_id AND r.deleted_at IS NULL");
  for (const char* table : {"dibao_households", "tekun_households"})
    compare(std::string(table) + " on the same household:",
            std::string("SELECT t.id_card, t.head_name, h.household_no FROM ") + table +
                " t LEFT JOIN households h ON h.id=t.household_id");
  compare("one-cards on the same household and resident:",
          "SELECT c.card_no, c.id_card, h.household_no, r.id_card AS resident FROM head_onecards c "
          "LEFT JOIN households h ON h.id=c.household_id LEFT JOIN residents r ON r.id=c.resident_id");
  // Grouping folds the plantings of a plot into a count and a total area. A plot of 2.5 split in
  // two gives 2 and 2.5; one without plantings gives 0 and null.
  compare("farm plots with the same plantings:",
          "SELECT p.group_name, p.household, p.id_card, p.land_area, COUNT(f.id), SUM(f.area) FROM farm_plots p "
          "LEFT JOIN farm_plantings f ON f.plot_id=p.id GROUP BY p.group_name, p.household, p.id_card, p.land_area");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a value the caller has already set. It comes before any database or
  // server is made, so they all run with it.
  setenv("VELSO_BCRYPT_COST", "4", 0);
  long long residents = 20000;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--backend" && i + 1 < argc)
      only = argv[++i];
    else
      residents = std::atoll(a.c_str());
  }
  // An empty filter runs each backend that backends() returns; otherwise only the named one runs.
  for (auto [b, name] : bench::backends())
    if (only.empty() || only == (b == test::Backend::sqlite ? "sqlite" : "mysql")) move_case(b, name, residents);
  return 0;
}
