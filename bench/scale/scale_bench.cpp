// The village at scale, on SQLite and (when VELSO_TEST_MYSQL_* points at a
// server) on MariaDB, against the standalone server run as a process of its
// own: single-client latencies of the whole-village routes, the dashboard
// at 8 clients, the server's resident memory after 8 clients x 3 requests
// of the heavy replies, and the import of large resident workbooks (time
// and peak memory growth).
//   bench_scale [RESIDENTS ...] [--import N ...] [--seconds S] [--backend sqlite|mysql]
//               [--no-routes] [--no-memory] [--no-import]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/export/columns.hpp"
#include "api/xlsx/writer.hpp"
#include "bench/registry/village.hpp"
#include "bench/server/server_process.hpp"
#include "bench/server/load.hpp"
#include "tests/support/test_server.hpp"
#include "util/clock.hpp"

using namespace velso;

namespace {

const char* const kPassword = "bench-admin-1";

struct Args {
  std::vector<long long> residents;
  std::vector<long long> imports;
  double seconds = 3.0;
  std::string backend;  // "" for both
  bool routes = true, memory = true, import = true;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--import" && i + 1 < argc)
      a.imports.push_back(std::atoll(argv[++i]));
    else if (s == "--seconds" && i + 1 < argc)
      a.seconds = std::atof(argv[++i]);
    else if (s == "--backend" && i + 1 < argc)
      a.backend = argv[++i];
    else if (s == "--no-routes")
      a.routes = false;
    else if (s == "--no-memory")
      a.memory = false;
    else if (s == "--no-import")
      a.import = false;
    else
      a.residents.push_back(std::atoll(s.c_str()));
  }
  if (a.residents.empty()) a.residents = {100000};
  if (a.imports.empty()) a.imports = {20000, 80000};
  return a;
}

std::vector<std::pair<test::Backend, const char*>> chosen_backends(const Args& a) {
  std::vector<std::pair<test::Backend, const char*>> out;
  for (auto [b, name] : bench::backends())
    if (a.backend.empty() || a.backend == (b == test::Backend::sqlite ? "sqlite" : "mysql")) out.emplace_back(b, name);
  return out;
}

const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"dashboard", "/api/dashboard"},
    {"workbench", "/api/workbench"},
    {"todos", "/api/todos"},
    {"stats", "/api/stats"},
    {"reports/population", "/api/reports/population"},
    {"buildings/tree", "/api/buildings/tree"},
    {"groups", "/api/groups"},
    {"visits", "/api/visits"},
};

// n concurrent clients, each sending `each` requests one after another.
void burst(int port, const std::string& path, const std::string& token, int clients, int each) {
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(300);
      cli.set_tcp_nodelay(true);
      for (int k = 0; k < each; ++k) {
        auto r = cli.Get(path, {{"Authorization", "Bearer " + token}});
        if (!r || r->status != 200) std::fprintf(stderr, "GET %s failed\n", path.c_str());
      }
    });
  for (auto& t : threads) t.join();
}

// Memory of a fresh server before and after 8 clients x 3 requests of each heavy reply.
void memory_cases(const api::Config& cfg) {
  for (const char* path : {"/api/dashboard", "/api/reports/population", "/api/buildings/tree"}) {
    bench::ServerProcess server(cfg);
    std::string token = bench::admin_token(server.port(), kPassword);
    const long start = server.rss_kb();
    burst(server.port(), path, token, 8, 3);
    // The server gives memory back once it has been idle for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    httplib::Client("127.0.0.1", server.port()).Get("/api/health");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("%-40s RSS at start %6.1f MB, after 8x3 %6.1f MB, peak %6.1f MB\n", path, start / 1024.0,
                server.rss_kb() / 1024.0, server.peak_kb() / 1024.0);
    std::fflush(stdout);
  }
}

void route_cases(const api::Config& cfg, double seconds) {
  bench::ServerProcess server(cfg);
  std::string token = bench::admin_token(server.port(), kPassword);
  for (const auto& [label, path] : kRoutes) {
    std::string check = bench::probe(server.port(), path, token);
    bench::run_load(server.port(), path, token, 1, std::min(0.5, seconds));  // warm-up
    auto r = bench::run_load(server.port(), path, token, 1, seconds);
    bench::print_result(label + " [" + check + "]", r);
  }
  auto r = bench::run_load(server.port(), "/api/dashboard", token, 8, seconds);
  bench::print_result("dashboard x8 clients", r);
  std::printf("%-40s RSS %6.1f MB, peak %6.1f MB\n", "server after the route cases", server.rss_kb() / 1024.0,
              server.peak_kb() / 1024.0);
}

// ---- import ----

// A residents workbook of the import template with n rows: households of
// four, distinct ID-card numbers, texts as shared strings (as office
// programs save them).
std::string residents_workbook(long long n) {
  static std::map<long long, std::string> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const char* const surnames[] = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵"};
  const char* const given[] = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋"};
  const char* const relations[] = {"户主", "配偶", "子", "女"};
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("导入模板");
  const auto& cols = *api::sheets::template_cols("residents");
  for (size_t c = 0; c < cols.size(); ++c) {
    sheet.write(0, c, cols[c].header, true);
    sheet.write(1, c, cols[c].key);
  }
  std::vector<std::string> keys;
  for (const auto& c : cols) keys.push_back(c.key);
  for (long long i = 0; i < n; ++i) {
    // 26,880 birth dates, each with up to 1,000 sequence numbers.
    const Date birth{static_cast<int>(1940 + i % 80), static_cast<int>(i / 80 % 12 + 1), static_cast<int>(i / 960 % 28 + 1)};
    char first17[24];
    std::snprintf(first17, sizeof first17, "430102%04d%02d%02d%03lld", birth.year, birth.month, birth.day,
                  i / 26880 % 1000);
    std::string card = std::string(first17) + bench::id_card_check_digit(first17);
    std::map<std::string, std::string> v = {
        {"group_name", std::to_string(i / 4000 % 12 + 1) + "组"},
        {"household_no", "HN" + std::to_string(100000 + i / 4)},
        {"name", std::string(surnames[i % 8]) + given[(i / 8) % 10] + given[(i / 80) % 10]},
        {"relation", relations[i % 4]},
        {"id_card", card},
        {"phone", "13" + std::to_string(900000000 + i)},
        {"ethnicity", "汉族"},
        {"education", i % 3 ? "初中" : "高中"},
        {"life_status", "在世"},
    };
    for (size_t c = 0; c < keys.size(); ++c)
      if (auto it = v.find(keys[c]); it != v.end()) sheet.write(static_cast<size_t>(i + 2), c, it->second);
  }
  return made[n] = book.bytes();
}

void import_case(test::Backend b, const char* backend, long long n) {
  const std::string workbook = residents_workbook(n);
  auto database = test::make_database(b, kPassword);
  bench::ServerProcess server(database->config);
  std::string token = bench::admin_token(server.port(), kPassword);
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_read_timeout(1800);
  const httplib::MultipartFormDataItems items = {{"file", workbook, "residents.xlsx", xlsx::kMediaType}};
  const long before = server.rss_kb();
  server.reset_peak();
  auto t0 = std::chrono::steady_clock::now();
  auto r = cli.Post("/api/import/residents", {{"Authorization", "Bearer " + token}}, items);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = server.peak_kb();
  std::string outcome = !r ? "no reply" : r->status != 200 ? "status " + std::to_string(r->status)
                                                           : "created " + nlohmann::json::parse(r->body)["created"].dump();
  std::printf("import %6lld residents on %-8s %6.2f s  (%.1f MB workbook; RSS before %.1f MB, peak growth %.1f MB; %s)\n",
              n, backend, s, workbook.size() / 1048576.0, before / 1024.0, (peak - before) / 1024.0, outcome.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const Args args = parse(argc, argv);
  const auto backends = chosen_backends(args);
  if (args.routes || args.memory) {
    for (long long n : args.residents) {
      for (auto [b, backend] : backends) {
        auto village = bench::new_village_database(b, backend, n, kPassword);
        const auto& database = village.database;
        if (args.routes) route_cases(database->config, args.seconds);
        if (args.memory) memory_cases(database->config);
      }
    }
  }
  if (args.import) {
    std::printf("\n== import of resident workbooks into an empty database\n");
    for (long long n : args.imports)
      for (auto [b, backend] : backends) import_case(b, backend, n);
  }
  return 0;
}
