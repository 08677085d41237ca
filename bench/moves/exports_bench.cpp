// Every kind's export of a large synthetic village (one-cards and farm plots
// added), on SQLite and (when VELSO_TEST_MYSQL_* points at a server) on
// MariaDB, against the standalone server run as a process of its own: the
// time of each export, its size, the rows its information sheet counts and
// the server's peak memory growth over the export.
//   bench_exports [RESIDENTS] [--runs N] [--only PATH-PART] [--backend sqlite|mysql]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/xlsx/reader.hpp"
#include "bench/moves/extras.hpp"
#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"

using namespace velso;

namespace {

const char* const kPassword = "bench-admin-1";

// The data rows of an export's first sheet (under its title and headers,
// above its watermark) and the count its information sheet gives, read a row
// at a time.
std::string counted_rows(const std::string& workbook) {
  xlsx::Limits big;
  big.max_input = big.max_inflated = 1ull << 32;
  big.max_cells = 1ull << 32;
  xlsx::BookReader book(workbook, big);
  xlsx::Row row;
  long long lines = 0;
  book.open(0);
  while (book.next(row)) ++lines;
  std::string out = std::to_string(lines - 3);  // the title, the headers, the watermark
  if (auto info = book.find("导出信息")) {
    book.open(*info);
    while (book.next(row))
      if (row.cells.size() > 1 && row.cells[0].text == "记录数") out += " (记录数 " + row.cells[1].text + ")";
  }
  return out;
}

void exports_case(test::Backend b, const char* backend, long long residents, int runs, const std::string& only) {
  auto village = bench::new_village_database(b, backend, residents, kPassword);
  {
    auto c = village.database->connect();
    const auto t0 = std::chrono::steady_clock::now();
    const bench::Extras x = bench::add_cards_and_farm(*c);
    std::printf("added %lld one-cards, %lld farm plots, %lld plantings in %.1f s\n", x.cards, x.plots, x.plantings,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  bench::ServerProcess server(village.database->config);
  const std::string token = bench::admin_token(server.port(), kPassword);
  const char* const paths[] = {"/api/export/residents?life_status=%E5%85%A8%E9%83%A8",  // 全部
                               "/api/export/households",
                               "/api/export/houses",
                               "/api/export/veterans",
                               "/api/export/party_members",
                               "/api/export/disabled_persons",
                               "/api/export/dibao_households",
                               "/api/export/tekun_households",
                               "/api/head-cards/export",
                               "/api/farm/export?scope=all"};
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_read_timeout(600);
  for (const char* path : paths) {
    if (std::string(path).find(only) == std::string::npos) continue;
    std::vector<double> times, cpu;
    long growth = 0;
    std::string body;
    for (int run = 0; run < runs; ++run) {
      const long before = server.rss_kb();
      server.reset_peak();
      const double cpu0 = server.cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      auto r = cli.Get(path, {{"Authorization", "Bearer " + token}});
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      cpu.push_back(server.cpu_seconds() - cpu0);
      growth = std::max(growth, server.peak_kb() - before);
      if (!r || r->status != 200) {
        std::printf("export %s on %s failed\n", path, backend);
        return;
      }
      body = std::move(r->body);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("export %-54s on %-8s median %6.2f s (min %6.2f), server cpu %6.2f s  %6.1f MB  rows %-20s peak "
                "growth %6.1f MB  load %s\n",
                path, backend, times[times.size() / 2], times.front(), cpu[cpu.size() / 2], body.size() / 1048576.0,
                counted_rows(body).c_str(), growth / 1024.0, bench::load_average().c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  long long residents = 200000;
  int runs = 3;
  std::string only, paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--backend" && i + 1 < argc)
      only = argv[++i];
    else if (a == "--only" && i + 1 < argc)
      paths = argv[++i];
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      residents = std::atoll(a.c_str());
  }
  for (auto [b, name] : bench::backends())
    if (only.empty() || only == (b == test::Backend::sqlite ? "sqlite" : "mysql")) exports_case(b, name, residents, runs, paths);
  return 0;
}
