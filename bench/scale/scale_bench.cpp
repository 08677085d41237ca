// The village at scale, on SQLite and (when VELSO_TEST_MYSQL_* points at a
// server) on MariaDB, against the standalone server run as a process of its
// own: single-client latencies of the whole-village routes, the dashboard
// and the resident list at 8 clients, the server's resident memory after 8
// clients x 3 requests of the heavy replies, and the import of large
// resident workbooks (time and peak memory growth). The route cases of all
// backends run side by side, their passes interleaved. With --before EXE
// they also run on that server executable (over a village of its own), the
// imports first on it, then on this build's, and the replies of both are
// compared byte for byte over the same village; --only keeps the route
// cases of the labels named. --before-drop-index TABLE.KEY drops a key the
// change adds to the schema from the before server's villages, which then
// have the indexes an older database has. --writing measures the routes
// while the office works: another clerk posts a visit to each server every
// 0.5 s and, on MariaDB, another database on the same server takes a write
// every 0.5 s.
//   bench_scale [RESIDENTS ...] [--import N ...] [--seconds S] [--backend sqlite|mysql]
//               [--before EXE [--before-drop-index TABLE.KEY ...]] [--only LABEL,LABEL...]
//               [--writing] [--no-routes] [--no-memory] [--no-import]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <sstream>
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
  std::string before;   // the server executable measured first, "" for none
  std::vector<std::string> before_drop;  // TABLE.KEY: keys dropped from its villages
  std::set<std::string> only;  // labels of the route cases kept, empty for all
  bool routes = true, memory = true, import = true;
  bool writing = false;  // the route cases under other clerks' writes
  bool wanted(const std::string& label) const { return only.empty() || only.count(label); }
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
    else if (s == "--before" && i + 1 < argc)
      a.before = argv[++i];
    else if (s == "--before-drop-index" && i + 1 < argc)
      a.before_drop.push_back(argv[++i]);
    else if (s == "--only" && i + 1 < argc) {
      std::stringstream labels(argv[++i]);
      for (std::string l; std::getline(labels, l, ',');) a.only.insert(l);
    }
    else if (s == "--writing")
      a.writing = true;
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
    {"health", "/api/health"},  // no database
    {"me", "/api/me"},          // the user lookup alone
    {"dashboard", "/api/dashboard"},
    {"workbench", "/api/workbench"},
    {"todos", "/api/todos"},
    {"stats", "/api/stats"},
    {"reports/population", "/api/reports/population"},
    {"buildings/tree", "/api/buildings/tree"},
    {"groups", "/api/groups"},
    {"visits", "/api/visits"},
    {"households", "/api/households"},
    {"households p3 x100", "/api/households?page=3&page_size=100"},
    {"residents", "/api/residents"},
    {"residents x200", "/api/residents?page_size=200"},
    {"residents p50", "/api/residents?page=50"},  // the count kept from the pages before
    {"residents gender", "/api/residents?gender=%E7%94%B7"},
    {"farm plots", "/api/farm/plots"},
    {"yibao x50", "/api/yibao/persons?page_size=50"},
    {"change_logs", "/api/change_logs"},
    {"quality/checkup", "/api/quality/checkup"},
    {"screen", "/api/screen"},
};

// Routes also measured at 8 clients ("x8" in their labels).
const std::vector<std::pair<std::string, std::string>> kLoadedRoutes = {
    {"dashboard x8", "/api/dashboard"},
    {"residents x8", "/api/residents"},
};

// The servers an import runs on, in order: (executable, label); "" is this build's.
std::vector<std::pair<std::string, std::string>> phases(const Args& a) {
  if (a.before.empty()) return {{"", ""}};
  return {{a.before, " (before)"}, {"", " (after)"}};
}

std::string reply_body(int port, const std::string& path, const std::string& token) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(300);
  auto r = cli.Get(path, {{"Authorization", "Bearer " + token}});
  return r ? std::to_string(r->status) + "\n" + r->body : "no reply";
}

// The replies of the before and after servers, compared byte for byte; the
// two bodies of a difference are written to files (a workbook reply differs
// in its creation time).
// The screen's refresh stamp, the one text of a JSON reply that tells the
// time, is blanked on both sides.
std::string without_stamp(std::string body) {
  static const std::string key = "\"refreshed_at\":\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return body;
  const size_t end = body.find('"', at + key.size());
  if (end != std::string::npos) body.erase(at + key.size(), end - at - key.size());
  return body;
}

void compare_replies(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  for (const auto& [label, raw] : before) {
    auto it = after.find(label);
    if (it == after.end()) continue;
    const std::string a = without_stamp(raw), b = without_stamp(it->second);
    if (a == b) {
      std::printf("%-40s reply the same (%zu bytes)\n", label.c_str(), a.size());
      continue;
    }
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    std::string stem = label;
    for (char& ch : stem)
      if (ch == ' ' || ch == '/') ch = '_';
    stem = "/tmp/bench_scale_reply_" + stem;
    std::ofstream(stem + ".before") << a;
    std::ofstream(stem + ".after") << b;
    std::printf("%-40s reply DIFFERS at byte %zu of %zu / %zu (%s.before, .after)\n", label.c_str(), at, a.size(),
                b.size(), stem.c_str());
  }
  std::fflush(stdout);
}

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

struct Load {
  std::string label, path;
  int clients;
};

std::vector<Load> loads(const Args& a) {
  std::vector<Load> out;
  for (const auto& [label, path] : kRoutes)
    if (a.wanted(label)) out.push_back({label, path, 1});
  for (const auto& [label, path] : kLoadedRoutes)
    if (a.wanted(label)) out.push_back({label, path, 8});
  return out;
}

// Other clerks at work while the route cases run: a visit posted to each
// server every 0.5 s, and on MariaDB a row written to another database of
// the same server every 0.5 s.
class OfficeWrites {
 public:
  void visits(int port, const std::string& token) {
    threads_.emplace_back([this, port, token] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(60);
      const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
      auto first = cli.Get("/api/households?page_size=1", auth);
      if (!first || first->status != 200) return;
      const auto items = nlohmann::json::parse(first->body)["items"];
      if (items.empty()) return;
      const nlohmann::json visit = {{"household_id", items[0]["id"]}, {"visit_date", "2026-05-01"}, {"reason", "走访"}};
      every_half_second([&] {
        auto r = cli.Post("/api/visits", auth, visit.dump(), "application/json");
        return r && r->status == 200;
      });
    });
  }
  void other_database() {
    other_ = test::make_database(test::Backend::mysql, kPassword);
    threads_.emplace_back([this] {
      auto c = other_->connect();
      every_half_second([&] {
        c->exec("INSERT INTO visit_records (household_id, visit_date, reason) VALUES (1, '2026-05-01', %s)", {"走访"});
        c->commit();
        return true;
      });
    });
  }
  ~OfficeWrites() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    if (!threads_.empty())
      std::printf("office writes meanwhile: %lld done, %lld failed\n", done_.load(), failed_.load());
  }

 private:
  template <class F>
  void every_half_second(F&& write) {
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      bool ok = false;
      try {
        ok = write();
      } catch (const std::exception&) {
      }
      ++(ok ? done_ : failed_);
      next += std::chrono::milliseconds(500);
      while (!stop_ && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::unique_ptr<test::TestDatabase> other_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> done_{0}, failed_{0};
};

// A village a route case reads: its backend, and the villages of the
// server measured before (none without --before) and of this build's.
struct Villages {
  const char* backend;
  const api::Config* before;
  const api::Config* after;
};

// The route cases over the villages of every backend at once: a server for
// each village (with --before the other executable over a village of its
// own, the same village again), their passes interleaved so that all see
// the same load of the machine; the figures are of all requests of two
// passes. Then this build's server reads each before-village, and its
// replies are compared with the other's there.
void route_cases(const std::vector<Villages>& villages, const Args& a) {
  struct Target {
    std::string label;
    std::unique_ptr<bench::ServerProcess> server;
    std::string token;
    std::map<std::string, std::string> replies;
  };
  std::vector<Target> targets;
  for (const Villages& v : villages) {
    if (v.before)
      targets.push_back({std::string(v.backend) + " before", std::make_unique<bench::ServerProcess>(*v.before, a.before)});
    targets.push_back({std::string(v.backend) + (v.before ? " after" : ""), std::make_unique<bench::ServerProcess>(*v.after)});
  }
  for (Target& t : targets) t.token = bench::admin_token(t.server->port(), kPassword);
  std::optional<OfficeWrites> office;
  if (a.writing) {
    office.emplace();
    for (const Target& t : targets) office->visits(t.server->port(), bench::admin_token(t.server->port(), kPassword));
    bool mysql = false;
    for (const Villages& v : villages) mysql = mysql || std::string(v.backend) == "MariaDB";
    if (mysql) office->other_database();
  }
  const int rounds = 2;
  for (const Load& l : loads(a)) {
    std::printf("%s\n", l.label.c_str());
    std::vector<std::vector<double>> latencies(targets.size());
    std::vector<double> seconds(targets.size(), 0);
    std::vector<long long> failures(targets.size(), 0);
    std::vector<std::string> checks(targets.size());
    for (size_t k = 0; k < targets.size(); ++k) {
      Target& t = targets[k];
      if (l.clients == 1) {
        t.replies[l.label] = reply_body(t.server->port(), l.path, t.token);
        checks[k] = " [" + bench::probe(t.server->port(), l.path, t.token) + "]";
      }
      bench::run_load(t.server->port(), l.path, t.token, l.clients, std::min(0.5, a.seconds / rounds));  // warm-up
    }
    for (int round = 0; round < rounds; ++round)
      for (size_t k = 0; k < targets.size(); ++k) {
        Target& t = targets[k];
        auto r = bench::run_load(t.server->port(), l.path, t.token, l.clients, a.seconds / rounds, &latencies[k]);
        seconds[k] += r.seconds;
        failures[k] += r.failures;
      }
    for (size_t k = 0; k < targets.size(); ++k)
      bench::print_result("  " + targets[k].label + checks[k], bench::summarize(latencies[k], seconds[k], failures[k]));
  }
  office.reset();
  for (const Target& t : targets)
    std::printf("%-40s RSS %6.1f MB, peak %6.1f MB\n", ("server of " + t.label).c_str(), t.server->rss_kb() / 1024.0,
                t.server->peak_kb() / 1024.0);
  std::vector<std::map<std::string, std::string>> before_replies;
  for (Target& t : targets) {
    if (t.label.ends_with(" before")) before_replies.push_back(std::move(t.replies));
    t.server.reset();
  }
  size_t k = 0;
  for (const Villages& v : villages) {
    if (!v.before) continue;
    std::printf("== replies on %s: the before server's and this build's over the same village\n", v.backend);
    bench::ServerProcess after(*v.before);
    const std::string token = bench::admin_token(after.port(), kPassword);
    std::map<std::string, std::string> after_replies;
    for (const auto& [label, path] : kRoutes)
      if (before_replies[k].count(label)) after_replies[label] = reply_body(after.port(), path, token);
    compare_replies(before_replies[k++], after_replies);
  }
}

// Drops TABLE.KEY keys of a village, as the schema conversion names them on
// SQLite.
void drop_indexes(const test::TestDatabase& village, const std::vector<std::string>& keys) {
  auto c = village.connect();
  for (const std::string& k : keys) {
    const size_t dot = k.find('.');
    if (dot == std::string::npos) continue;
    const std::string table = k.substr(0, dot), key = k.substr(dot + 1);
    if (!c->try_exec(c->is_sqlite() ? "DROP INDEX `" + table + "_" + key + "`"
                                    : "ALTER TABLE `" + table + "` DROP INDEX `" + key + "`"))
      std::printf("(no key %s to drop)\n", k.c_str());
  }
  c->commit();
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

// Returns the reply.
std::string import_case(test::Backend b, const char* backend, long long n, const std::string& exe,
                        const std::string& phase) {
  const std::string workbook = residents_workbook(n);
  auto database = test::make_database(b, kPassword);
  bench::ServerProcess server(database->config, exe);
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
  std::printf("import %6lld residents on %-8s %6.2f s  (%.1f MB workbook; RSS before %.1f MB, peak growth %.1f MB; %s)%s\n",
              n, backend, s, workbook.size() / 1048576.0, before / 1024.0, (peak - before) / 1024.0, outcome.c_str(),
              phase.c_str());
  std::fflush(stdout);
  return r ? std::to_string(r->status) + "\n" + r->body : "no reply";
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const Args args = parse(argc, argv);
  const auto backends = chosen_backends(args);
  if (args.routes || args.memory) {
    for (long long n : args.residents) {
      std::vector<bench::VillageDatabase> made;
      made.reserve(2 * backends.size());
      std::vector<Villages> villages;
      for (auto [b, backend] : backends) {
        const api::Config* before = nullptr;
        if (args.routes && !args.before.empty()) {
          auto& village = made.emplace_back(bench::new_village_database(b, backend, n, kPassword));
          drop_indexes(*village.database, args.before_drop);
          before = &village.database->config;
        }
        const api::Config* after = &made.emplace_back(bench::new_village_database(b, backend, n, kPassword)).database->config;
        villages.push_back({backend, before, after});
      }
      if (args.routes) route_cases(villages, args);
      if (args.memory)
        for (const Villages& v : villages) memory_cases(*v.after);
    }
  }
  if (args.import) {
    std::printf("\n== import of resident workbooks into an empty database\n");
    // Two passes, each over every backend and server in turn.
    for (long long n : args.imports)
      for (int pass = 0; pass < 2; ++pass)
        for (auto [b, backend] : backends) {
          std::map<std::string, std::string> replies[2];
          size_t k = 0;
          for (const auto& [exe, phase] : phases(args))
            replies[k++]["import " + std::to_string(n) + " on " + backend] = import_case(b, backend, n, exe, phase);
          if (k == 2 && pass == 0) compare_replies(replies[0], replies[1]);
        }
  }
  return 0;
}
