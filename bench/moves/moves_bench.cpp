// A village moved to an empty database, on SQLite and (when VELSO_TEST_MYSQL_*
// points at a server) on MariaDB: the houses, households and residents
// exports of a synthetic village imported in that order, each timed with
// the server's peak memory growth, then the links compared with the
// village's own. An export holds at most 2,000 houses or households and
// 5,000 residents: the village is exported by building (houses and
// households) and by villager group (residents, all life statuses) and the
// parts joined into one workbook of the export's layout per kind.
//   bench_moves [RESIDENTS] [--backend sqlite|mysql]
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"
#include "bench/registry/village.hpp"
#include "bench/server/server_process.hpp"
#include "bench/server/load.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

const char* const kPassword = "bench-admin-1";

std::string url_encoded(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char ch : s) {
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

std::string get(int port, const std::string& token, const std::string& path) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(600);
  auto r = cli.Get(path, {{"Authorization", "Bearer " + token}});
  if (!r || r->status != 200) throw std::runtime_error("GET " + path + " failed");
  return r->body;
}

// The export's parts joined: the first part's title and header rows, every
// part's data rows, an empty row and the first part's watermark.
std::string joined(const std::vector<std::string>& parts, size_t cap) {
  xlsx::Workbook out(xlsx::Workbook::Rows::in_order);
  xlsx::Workbook::Sheet* sheet = nullptr;
  size_t at = 0;
  std::string watermark;
  for (const auto& bytes : parts) {
    const xlsx::Book book = xlsx::read_book(bytes);
    const xlsx::Sheet& s = book.sheets.at(0);
    if (!sheet) {
      sheet = &out.add_sheet(s.name);
      sheet->merge(0, 0, s.rows.at(1).size() - 1, s.text(0, 0));
      std::vector<xlsx::Value> header;
      for (const auto& c : s.rows.at(1)) header.emplace_back(c.text);
      sheet->write_row(1, header, true);
      at = 2;
      watermark = s.text(s.rows.size() - 1, 0);
    }
    const size_t data = s.rows.size() - 4;  // title, header, empty row, watermark
    if (data >= cap) throw std::runtime_error("a part reached the export's cap of " + std::to_string(cap) + " rows");
    for (size_t r = 2; r < 2 + data; ++r) {
      const auto& cells = s.rows[r];
      for (size_t c = 0; c < cells.size(); ++c) {
        if (cells[c].type == xlsx::Cell::Type::empty) continue;
        if (cells[c].type == xlsx::Cell::Type::number)
          sheet->write(at, c, cells[c].number);
        else
          sheet->write(at, c, cells[c].text);
      }
      ++at;
    }
  }
  sheet->write(at + 1, 0, watermark);
  return out.bytes();
}

struct Files {
  std::string houses, households, residents;
};

Files export_village(const api::Config& cfg) {
  bench::ServerProcess server(cfg);
  const std::string token = bench::admin_token(server.port(), kPassword);
  std::vector<std::string> buildings, groups = {"none"};
  {
    auto db = cfg.standalone ? db::connect_sqlite(cfg.sqlite_path) : db::connect_mysql(cfg.mysql);
    for (const auto& r : db->query("SELECT DISTINCT building FROM houses ORDER BY building"))
      buildings.push_back(r["building"].get<std::string>());
    for (const auto& r : db->query("SELECT id FROM village_groups ORDER BY id")) groups.push_back(r["id"].dump());
  }
  Files f;
  std::vector<std::string> houses, households, residents;
  for (const auto& b : buildings) {
    houses.push_back(get(server.port(), token, "/api/export/houses?building=" + url_encoded(b)));
    households.push_back(get(server.port(), token, "/api/export/households?building=" + url_encoded(b)));
  }
  for (const auto& g : groups)
    residents.push_back(
        get(server.port(), token, "/api/export/residents?life_status=%E5%85%A8%E9%83%A8&group_id=" + g));  // 全部
  f.houses = joined(houses, 2000);
  f.households = joined(households, 2000);
  f.residents = joined(residents, 5000);
  return f;
}

// Rows of one query as its first column → the others.
std::map<std::string, std::string> keyed(db::Connection& c, const std::string& sql) {
  std::map<std::string, std::string> out;
  for (const auto& r : c.query(sql)) {
    nlohmann::ordered_json rest = nlohmann::ordered_json::array();
    for (auto it = std::next(r.begin()); it != r.end(); ++it) rest.push_back(*it);
    out[r.begin()->dump()] = rest.dump();
  }
  return out;
}

size_t same(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  size_t n = 0;
  for (const auto& [k, v] : a)
    if (auto it = b.find(k); it != b.end() && it->second == v) ++n;
  return n;
}

void move_case(test::Backend b, const char* backend, long long residents) {
  auto village = bench::new_village_database(b, backend, residents, kPassword);
  const Files files = export_village(village.database->config);
  std::printf("exports: houses %.1f MB, households %.1f MB, residents %.1f MB\n", files.houses.size() / 1048576.0,
              files.households.size() / 1048576.0, files.residents.size() / 1048576.0);

  auto target = test::make_database(b, kPassword);
  {
    bench::ServerProcess server(target->config);
    const std::string token = bench::admin_token(server.port(), kPassword);
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_read_timeout(3600);
    double total = 0;
    long peak_growth = 0;
    const long start = server.rss_kb();
    for (const auto& [kind, bytes] : {std::pair{"houses", &files.houses}, std::pair{"households", &files.households},
                                      std::pair{"residents", &files.residents}}) {
      const long before = server.rss_kb();
      server.reset_peak();
      const httplib::MultipartFormDataItems items = {{"file", *bytes, std::string(kind) + ".xlsx", xlsx::kMediaType}};
      auto t0 = std::chrono::steady_clock::now();
      auto r = cli.Post(std::string("/api/import/") + kind, {{"Authorization", "Bearer " + token}}, items);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      total += s;
      const long peak = server.peak_kb();
      peak_growth = std::max(peak_growth, peak - start);
      std::string outcome = !r ? "no reply" : r->status != 200 ? "status " + std::to_string(r->status)
                                                               : "created " + nlohmann::json::parse(r->body)["created"].dump();
      std::printf("import %-10s on %-8s %7.2f s  (RSS before %.1f MB, peak growth %.1f MB; %s)\n", kind, backend, s,
                  before / 1024.0, (peak - before) / 1024.0, outcome.c_str());
      std::fflush(stdout);
    }
    std::printf("move on %-8s %7.2f s in all, server peak %.1f MB above its start\n", backend, total,
                peak_growth / 1024.0);
  }
  auto from = village.database->connect();
  auto to = target->connect();
  auto compare = [&](const char* what, const std::string& sql) {
    auto a = keyed(*from, sql), z = keyed(*to, sql);
    std::printf("  %-46s %zu of %zu\n", what, same(a, z), a.size());
  };
  compare("living residents in the same household:",
          "SELECT r.id_card, h.household_no FROM residents r LEFT JOIN households h ON h.id=r.household_id "
          "WHERE r.deleted_at IS NULL");
  compare("households in the same house:",
          "SELECT h.household_no, ho.building, ho.address FROM households h "
          "LEFT JOIN houses ho ON ho.id=h.house_id WHERE h.deleted_at IS NULL");
  {
    // Of the households not in their own house: those in another one.
    const std::string sql =
        "SELECT h.household_no, ho.building, ho.address FROM households h "
        "LEFT JOIN houses ho ON ho.id=h.house_id WHERE h.deleted_at IS NULL";
    auto a = keyed(*from, sql), z = keyed(*to, sql);
    size_t elsewhere = 0, none = 0;
    for (const auto& [k, v] : a) {
      auto it = z.find(k);
      if (it == z.end() || it->second == v) continue;
      ++(it->second == "[null,null]" ? none : elsewhere);
    }
    std::printf("  %-46s %zu without a house, %zu in another\n", "households not in the same house:", none, elsewhere);
  }
  compare("households with the same group and flags:",
          "SELECT h.household_no, g.name, h.is_vacant, h.is_separated FROM households h "
          "LEFT JOIN village_groups g ON g.id=h.group_id WHERE h.deleted_at IS NULL");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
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
  for (auto [b, name] : bench::backends())
    if (only.empty() || only == (b == test::Backend::sqlite ? "sqlite" : "mysql")) move_case(b, name, residents);
  return 0;
}
