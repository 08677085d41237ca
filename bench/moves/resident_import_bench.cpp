// The resident import through HTTP, on SQLite and (when VELSO_TEST_MYSQL_*
// points at a server) on MariaDB, against the standalone server run as a
// process of its own. The file holds new people in households of four, one
// household in ten on a number the database already has. Imported into an
// empty database at several sizes (the time a row shows whether it grows
// with the rows), and 20,000 rows into a 100,000-resident village beside the
// peer script (openpyxl reading, sqlite3 inserting row by row) on a copy of
// the same SQLite file. Each run starts from the same database.
//   bench_resident_import [--village N] [--rows N] [--runs N] [--backend sqlite|mysql] [SIZES ...]
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/xlsx/writer.hpp"
#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"

using namespace velso;
namespace fs = std::filesystem;

namespace {

const char* const kPassword = "bench-admin-1";

// rows of new people; households take the numbers given in turn, one in ten.
std::string people_workbook(long long rows, const std::vector<std::string>& numbers) {
  xlsx::Workbook book(xlsx::Workbook::Rows::in_order);
  auto& s = book.add_sheet("Sheet1");
  s.write_row(0, {"村民小组", "户号", "姓名", "与户主关系", "身份证号", "性别", "出生日期", "手机号"});
  using namespace std::chrono;
  // Counting in sys_days lets the calendar types take care of month lengths and leap years.
  const sys_days first = year{1950} / January / 1;
  for (long long i = 0; i < rows; ++i) {
    const long long h = i / 4;
    // Household 20 (rows 80 to 83) takes numbers[2], household 21 gets the new number N100021. The
    // remainder wraps around when there are more such households than numbers, and with an empty
    // list all numbers are new.
    const std::string number = h % 10 == 0 && !numbers.empty()
                                   ? numbers[static_cast<size_t>(h / 10) % numbers.size()]
                                   : "N" + std::to_string(100000 + h);
    // Fifty people share a birth date: i = 75 falls on day 1, which is 2 January 1950.
    const year_month_day born{first + days{i / 50}};
    char id[32], date[32], phone[32];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(born.year()),
                  static_cast<unsigned>(born.month()), static_cast<unsigned>(born.day()));
    // The sequence is unique within a birth date, since i % 50 is doubled and the last bit follows
    // the sex. It stays at 99 or below and so fits three digits. For i = 75 it is 25 * 2 + 1 = 51,
    // giving 44030119500102051.
    std::snprintf(id, sizeof id, "440301%04d%02u%02u%03lld", static_cast<int>(born.year()),
                  static_cast<unsigned>(born.month()), static_cast<unsigned>(born.day()), i % 50 * 2 + (i % 4 == 1 ? 0 : 1));  // odd for men
    std::string card = id;
    // The check digit is worked out from the 17 digits before it and completes the 18.
    card += bench::id_card_check_digit(card);
    std::snprintf(phone, sizeof phone, "139%08lld", i);
    // Row 0 holds the headers, so person i goes to row i + 1.
    s.write_row(static_cast<size_t>(i) + 1,
                {std::to_string(h % 7 + 1) + "组", number, "新" + std::to_string(i),
                 std::string(i % 4 == 0 ? "户主" : i % 4 == 1 ? "配偶" : "子女"), card,
                 std::string(i % 4 == 1 ? "女" : "男"), std::string(date), std::string(phone)});
  }
  return book.bytes();
}

// The peer's runs fill only the two times; created and growth_kb stay 0 for them.
struct Run {
  double seconds = 0, cpu = 0;  // wall time, the server's (or the peer's) processor time
  long long created = 0;
  long growth_kb = 0;
};

// Each run gets a fresh server process, so memory left from an earlier import does not hide the
// growth. Signing in happens before the first readings and is not part of the figures.
Run import_once(const api::Config& cfg, const std::string& file) {
  bench::ServerProcess server(cfg);
  const std::string token = bench::admin_token(server.port(), kPassword);
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_read_timeout(3600);
  const long before = server.rss_kb();
  server.reset_peak();
  const httplib::MultipartFormDataItems items = {{"file", file, "residents.xlsx", xlsx::kMediaType}};
  const double cpu0 = server.cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = cli.Post("/api/import/residents", {{"Authorization", "Bearer " + token}}, items);
  Run out;
  // The clock is read before the processor time and the peak, so that those two queries do not add
  // to the wall time.
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu = server.cpu_seconds() - cpu0;
  out.growth_kb = server.peak_kb() - before;
  if (!r || r->status != 200) throw std::runtime_error("import failed: " + (r ? r->body.substr(0, 300) : "no reply"));
  out.created = nlohmann::json::parse(r->body).value("created", 0LL);
  return out;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. With an
// even count the upper middle value is taken: the third of four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The member pointer chooses which time to collect, so one function serves both seconds and cpu.
double median_of(const std::vector<Run>& runs, double Run::*field) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.*field);
  return median(v);
}

// Needs at least one run. Times are medians, the memory growth is the largest of the runs and
// created comes from the last. A median of 2.4 s over 20,000 rows prints as 120 µs a row.
void print_runs(const char* what, const char* backend, long long rows, const std::vector<Run>& runs) {
  long growth = 0;
  double least = runs.front().seconds;
  for (const auto& r : runs) {
    growth = std::max(growth, r.growth_kb);
    least = std::min(least, r.seconds);
  }
  const double m = median_of(runs, &Run::seconds), cpu = median_of(runs, &Run::cpu);
  std::printf("%-28s on %-8s %6lld rows  median %6.2f s (min %6.2f), %6.1f µs a row; server cpu %6.2f s, %5.1f µs a "
              "row; created %lld, peak growth %5.1f MB, load %s\n",
              what, backend, rows, m, least, m * 1e6 / static_cast<double>(rows), cpu,
              cpu * 1e6 / static_cast<double>(rows), runs.back().created, growth / 1024.0,
              bench::load_average().c_str());
  std::fflush(stdout);
}

// The rows an import adds taken away again: everything above the ids before.
struct Mark {
  long long residents, households, groups;
};
Mark mark_of(db::Connection& c) {
  // COALESCE turns the null maximum of an empty table into 0, so back_to() would then delete from
  // id 1 on. The value is accepted as a number or as text.
  auto top = [&](const char* table) {
    const auto v = c.scalar(std::string("SELECT COALESCE(MAX(id), 0) FROM ") + table);
    return v.is_number() ? v.get<long long>() : std::stoll(v.get<std::string>());
  };
  return {top("residents"), top("households"), top("village_groups")};
}
// Residents go before the households they point to, and households before their groups. This
// relies on new rows getting ids above the mark.
void back_to(db::Connection& c, const Mark& m) {
  c.exec("DELETE FROM residents WHERE id > %s", {m.residents});
  c.exec("DELETE FROM households WHERE id > %s", {m.households});
  c.exec("DELETE FROM village_groups WHERE id > %s", {m.groups});
  c.commit();
}

Run peer_once(const std::string& village_db, const std::string& dir, const std::string& file_path) {
  const std::string copy = dir + "/peer.db";
  // Recent commits may still be only in the -wal file, so it is copied along with the database.
  // The old copies are removed first, because copy_file() fails on an existing target and a
  // leftover log would not belong to the new copy.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(copy + suffix);
    if (fs::exists(village_db + suffix)) fs::copy_file(village_db + suffix, copy + suffix);
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + VELSO_PEER_SCRIPT + " " + copy + " " + file_path;
  // RUSAGE_CHILDREN counts only children that have ended and been waited for. It also includes
  // earlier ones, which is why a difference is taken and why the second reading comes after
  // pclose().
  auto children_cpu = [] {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double cpu0 = children_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  // The clock starts before popen(), so the peer's time includes starting Python.
  FILE* p = popen(cmd.c_str(), "r");
  char line[128] = {0};
  if (!p || !std::fgets(line, sizeof line, p)) throw std::runtime_error("the peer script gave nothing");
  if (pclose(p) != 0) throw std::runtime_error("the peer script failed");
  Run out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu = children_cpu() - cpu0;
  std::string said = line;
  if (!said.empty() && said.back() == '\n') said.pop_back();
  std::printf("    peer: %.2f s, cpu %.2f s (created, skipped: %s)\n", out.seconds, out.cpu, said.c_str());
  return out;
}

void import_case(test::Backend b, const char* backend, const std::vector<long long>& sizes, long long village,
                 long long village_rows, int runs) {
  for (long long rows : sizes) {
    const std::string file = people_workbook(rows, {});
    std::vector<Run> done;
    for (int i = 0; i < runs; ++i) {
      // A new database for each run keeps the rows of one import from being met by the next; the
      // workbook is built once per size.
      auto empty = test::make_database(b, kPassword);
      done.push_back(import_once(empty->config, file));
    }
    print_runs("import into an empty database", backend, rows, done);
  }
  // A village of 0 leaves out the second half of the case.
  if (village <= 0) return;
  auto v = bench::new_village_database(b, backend, village, kPassword);
  std::vector<std::string> numbers;
  Mark mark{};
  {
    auto c = v.database->connect();
    // With the default 20,000 rows there are 5,000 households, 500 of them on existing numbers, so
    // each number of a full list is used once.
    for (const auto& r : c->query("SELECT household_no FROM households WHERE deleted_at IS NULL AND household_no<>'' "
                                  "ORDER BY id LIMIT 500"))
      numbers.push_back(r["household_no"].get<std::string>());
    // The mark has to be taken before the first import, as back_to() treats all higher ids as
    // added.
    mark = mark_of(*c);
    c->commit();
  }
  const std::string file = people_workbook(village_rows, numbers);
  const std::string file_path = v.database->dir + "/people.xlsx";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the peer opens it.
  std::ofstream(file_path, std::ios::binary) << file;
  // The peer and the import take turns, so that both see the same load.
  std::vector<Run> peer, done;
  for (int i = 0; i < runs; ++i) {
    // The peer works on a copy of a SQLite file, so it has no part in a MariaDB run and leaves the
    // village itself unchanged.
    if (b == test::Backend::sqlite) peer.push_back(peer_once(v.database->config.sqlite_path, v.database->dir, file_path));
    done.push_back(import_once(v.database->config, file));
    auto c = v.database->connect();
    // Taking the added rows away lets the next round, peer included, import the same people as
    // new.
    back_to(*c, mark);
  }
  const std::string what = "import into " + std::to_string(village) + " residents";
  print_runs(what.c_str(), backend, village_rows, done);
  // The ratio is the peer's time over the import's, so above 1 the import is faster: 6 s against 2
  // s prints 3.0×.
  if (!peer.empty())
    std::printf("    peer median %.2f s, cpu %.2f s: the import is %.1f× the peer (%.1f× in processor time)\n",
                median_of(peer, &Run::seconds), median_of(peer, &Run::cpu),
                median_of(peer, &Run::seconds) / median_of(done, &Run::seconds),
                median_of(peer, &Run::cpu) / median_of(done, &Run::cpu));
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  std::vector<long long> sizes;
  long long village = 100000, village_rows = 20000;
  int runs = 3;
  std::string only;
  // Arguments that match no option are taken as sizes for the empty-database runs. The number of
  // runs is kept at 1 or more, because the medians need a value.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--backend" && i + 1 < argc)
      only = argv[++i];
    else if (a == "--village" && i + 1 < argc)
      village = std::atoll(argv[++i]);
    else if (a == "--rows" && i + 1 < argc)
      village_rows = std::atoll(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      sizes.push_back(std::atoll(a.c_str()));
  }
  if (sizes.empty()) sizes = {5000, 20000, 40000};
  for (auto [b, name] : bench::backends())
    if (only.empty() || only == (b == test::Backend::sqlite ? "sqlite" : "mysql"))
      import_case(b, name, sizes, village, village_rows, runs);
  return 0;
}
