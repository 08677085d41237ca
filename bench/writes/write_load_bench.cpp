// The office writing all at once, against the standalone server run as a
// process of its own over the synthetic village (with the farm register of
// the farm benchmarks), on SQLite and (when VELSO_TEST_MYSQL_* points at a
// server) on MariaDB. The mixed load: N clients for S seconds, each sending
// in turn resident and household creates and updates, visits, ledger
// records, certificates, farm plantings and plot changes, medical-insurance
// captures and a page of the resident list; per kind the p50, p99 and max
// and the replies 500, 503 and any other failure. The imports: the same
// farm workbook of R rows posted twice at once into an empty register, the
// two replies and the plots they leave (R when the second updates what the
// first added).
//   bench_write_load [RESIDENTS ...] [--seconds S] [--clients N] [--import-rows R]
//                    [--backend sqlite|mysql] [--no-load] [--no-imports]
// 100,000 residents, 16 clients for 60 s and 4,000 rows by default.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/modules/farm/farm.hpp"
#include "bench/farm/farm_village.hpp"
#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"
#include "tests/support/test_server.hpp"
#include "util/clock.hpp"

using namespace velso;
using clk = std::chrono::steady_clock;

namespace {

// The databases are made with this password and the administrator logs in with it, so both uses
// must agree.
const char* const kPassword = "bench-admin-1";
// Set when the clerk is created and sent again to unlock the ledger.
const char* const kClerkPin = "1234";

struct Args {
  std::vector<long long> residents;
  double seconds = 60;
  int clients = 16;
  int import_rows = 4000;
  std::string backend;  // "" for both
  bool load = true, imports = true;
};

// An option with a value is recognised only when another argument follows it. Clients and import
// rows are raised to at least 1.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    if (s == "--seconds" && i + 1 < argc)
      a.seconds = std::atof(argv[++i]);
    else if (s == "--clients" && i + 1 < argc)
      a.clients = std::max(1, std::atoi(argv[++i]));
    else if (s == "--import-rows" && i + 1 < argc)
      a.import_rows = std::max(1, std::atoi(argv[++i]));
    else if (s == "--backend" && i + 1 < argc)
      a.backend = argv[++i];
    else if (s == "--no-load")
      a.load = false;
    else if (s == "--no-imports")
      a.imports = false;
    else
      a.residents.push_back(std::atoll(s.c_str()));
  }
  // The default size applies only when no size was given.
  if (a.residents.empty()) a.residents = {100000};
  return a;
}

// ---- what the clients write ----

struct Household {
  // The group and the house are 0 when the database holds no number for them.
  long long id, group_id, house_id;
  std::string number, head;
};
// Kept in full because an update sends all these values back.
struct Resident {
  long long id, household_id;
  std::string name, id_card, gender, relation;
};
struct PlotRow {
  long long id;
  std::string village, group, household;
  double land;
};

// The rows the updates rewrite: households, residents whose ID-card number
// no one else has, and the farm plots.
struct Targets {
  // The request makers hold references into these lists and the client threads read them without a
  // lock, so they must outlive the load and stay unchanged during it.
  std::vector<Household> households;
  std::vector<Resident> residents;
  std::vector<PlotRow> plots;
};

// A null or any value that is not an integer becomes 0 instead of throwing.
long long id_of(const json& v) { return v.is_number_integer() ? v.get<long long>() : 0; }

Targets read_targets(db::Connection& c) {
  Targets t;
  for (const auto& r : c.query("SELECT id, household_no, head_name, group_id, house_id FROM households "
                               "WHERE deleted_at IS NULL ORDER BY id LIMIT 4000"))
    t.households.push_back({id_of(r["id"]), id_of(r["group_id"]), id_of(r["house_id"]), db::text_of(r, "household_no"),
                            db::text_of(r, "head_name")});
  // How many residents carry each ID-card number. Deleted residents are counted too, so a number
  // shared only with one of them also keeps a resident out of the targets.
  std::map<std::string, int> cards;
  auto rows = c.query("SELECT id, household_id, name, id_card, gender, relation FROM residents "
                      "WHERE deleted_at IS NULL AND household_id IS NOT NULL ORDER BY id LIMIT 8000");
  for (const auto& r : c.query("SELECT id_card FROM residents")) ++cards[db::text_of(r, "id_card")];
  for (const auto& r : rows)
    if (cards[db::text_of(r, "id_card")] == 1)
      t.residents.push_back({id_of(r["id"]), id_of(r["household_id"]), db::text_of(r, "name"), db::text_of(r, "id_card"),
                             db::text_of(r, "gender"), db::text_of(r, "relation")});
  // The order by id fixes which plots fall in the first half and which in the second, a split the
  // two farm kinds rely on.
  for (const auto& r : c.query("SELECT id, village, group_name, household, land_area FROM farm_plots ORDER BY id"))
    t.plots.push_back({id_of(r["id"]), db::text_of(r, "village"), db::text_of(r, "group_name"),
                       db::text_of(r, "household"), r["land_area"].is_number() ? r["land_area"].get<double>() : 0});
  return t;
}

// One request of the mix.
struct Request {
  // send() knows GET and PUT and posts everything else.
  std::string method, path;
  json body;
  bool clerk = false;  // sent with the clerk's token and unlock
};

// A new, valid ID-card number (none of the village's start with 110105).
std::string new_id_card(long long n) {
  // 20,160 birth dates (28 days a month from 1950 on), 500 numbers each.
  const long long day = n / 500 % 20160, seq = n % 500;
  // For n = 1234 the day is 2 and the sequence 234, which gives the birth date 19500103 and the
  // number 469, so "11010519500103469" before the check digit. Numbers repeat only after
  // 10,080,000 values of n.
  char first17[24];
  // Doubling and adding 1 keeps the last three digits odd, from 001 to 999; an odd number there
  // marks a man.
  std::snprintf(first17, sizeof first17, "110105%04lld%02lld%02lld%03lld", 1950 + day / 336, day / 28 % 12 + 1,
                day % 28 + 1, seq * 2 + 1);
  return std::string(first17) + bench::id_card_check_digit(first17);
}

// The pages are the same for every capture; only the resident's own fields beside them change.
json capture_pages() {
  return {{"insure",
           json::array({{{"险种名称", "城乡居民基本医疗保险"}, {"人员类型", "普通居民"}, {"人员参保状态", "正常参保"},
                         {"参保地", "长沙市望城区"}, {"参保开始时间", "2015-01-01"}, {"参保单位", "某某村村民委员会"}}})},
          {"resident_fee", json::array({{{"医保区划", "长沙市"}, {"缴费状态", "已缴费"}, {"费款所属期", "2025年1月-2025年12月"},
                                          {"个人实缴金额", "380"}, {"财政补助金额", "640"}, {"缴费时间", "2024-10-01"}}})},
          {"national_insure", json::array({{{"单位名称", "某某村村民委员会"}, {"险种类型", "居民医保"}, {"参保状态", "正常参保"}}})}};
}

using Maker = std::function<Request(long long n)>;

// The kinds of the mix, in the order each client sends them; n counts the
// requests of the kind over all clients.
std::vector<std::pair<std::string, Maker>> kinds(const Targets& t) {
  // Taken once, so a run that passes midnight keeps one date.
  const std::string today = clock::today().iso();
  // The prime factor spreads neighbouring values of n over the list: among 4,000 households n = 1
  // picks index 3919 and n = 2 picks 3838. The list must not be empty, as the modulo would divide
  // by zero.
  auto pick = [](const auto& v, long long n) -> const auto& { return v[static_cast<size_t>(n * 7919) % v.size()]; };
  return {
      {"resident create",
       [&t, pick](long long n) {
         // The new resident joins an existing household; the name and the ID-card number come from
         // n, so requests of this kind do not collide with each other.
         const Household& h = pick(t.households, n);
         return Request{"POST", "/api/residents",
                        {{"name", "新居民" + std::to_string(n)}, {"household_id", h.id}, {"id_card", new_id_card(n)},
                         {"relation", "子"}, {"ethnicity", "汉族"}}};
       }},
      {"resident update",
       [&t, pick](long long n) {
         // Sends back the values read before the load and changes only the remark, so the same
         // resident can be updated again and again.
         const Resident& r = pick(t.residents, n);
         return Request{"PUT", "/api/residents/" + std::to_string(r.id),
                        {{"name", r.name}, {"household_id", r.household_id}, {"id_card", r.id_card}, {"gender", r.gender},
                         {"relation", r.relation}, {"remark", "核对" + std::to_string(n)}}};
       }},
      {"household create",
       [&t, pick](long long n) {
         // Household numbers follow n, so n = 7 gives "WL100007". The group and the house are
         // borrowed from an existing household.
         const Household& h = pick(t.households, n);
         return Request{"POST", "/api/households",
                        {{"household_no", "WL" + std::to_string(100000 + n)}, {"head_name", "新户" + std::to_string(n)},
                         {"group_id", h.group_id}, {"house_id", h.house_id}}};
       }},
      {"household update",
       [&t, pick](long long n) {
         // As with residents, only the remark differs from the values read, so repeated updates
         // leave the household's number and head alone.
         const Household& h = pick(t.households, n);
         return Request{"PUT", "/api/households/" + std::to_string(h.id),
                        {{"household_no", h.number}, {"head_name", h.head}, {"group_id", h.group_id},
                         {"house_id", h.house_id}, {"remark", "走访核对" + std::to_string(n)}}};
       }},
      {"visit",
       [&t, pick, today](long long n) {
         return Request{"POST", "/api/visits",
                        {{"household_id", pick(t.households, n).id}, {"visit_date", today}, {"visit_type", "走访"},
                         {"reason", "例行走访"}, {"result", "情况正常"}, {"staff_name", "网格员"}}};
       }},
      {"ledger",
       [today](long long n) {
         // Every third record is income (n = 0, 3, 6) and the others are expenses, with amounts
         // from 10 to 99. The closing true sends it with the clerk's headers instead of the
         // administrator's.
         return Request{"POST", "/api/portal/ledger/records",
                        {{"type", n % 3 ? "expense" : "income"}, {"amount", 10 + n % 90}, {"record_date", today},
                         {"note", "办公" + std::to_string(n)}},
                        true};
       }},
      {"certificate",
       [&t, pick](long long n) {
         // Draws from the same residents as the updates and captures, so these kinds can meet on
         // one person while the load runs.
         const Resident& r = pick(t.residents, n);
         return Request{"POST", "/api/portal/docs/issue",
                        {{"template_key", "reside"},
                         {"fields", {{"name", r.name}, {"id_card", r.id_card}, {"address", "一组"}, {"purpose", "上学"}}}}};
       }},
      {"farm planting",
       [&t](long long n) {
         // The first half of the plots take the plantings, the second half the plot changes.
         const PlotRow& p = t.plots[static_cast<size_t>(n * 7919) % (t.plots.size() / 2)];
         // At 0.01 each, the 1,000 of land that main adds to a plot takes about 100,000 plantings.
         // The planters' names repeat after 800.
         return Request{"POST", "/api/farm/plots/" + std::to_string(p.id) + "/plantings",
                        {{"planter_name", "种植人" + std::to_string(n % 800)}, {"area", 0.01}}};
       }},
      {"farm plot",
       [&t](long long n) {
         // With 10 plots this picks indexes 5 to 9 and the plantings 0 to 4, so the two kinds do
         // not meet on a plot. Both need at least two plots, since half of one is 0 and the modulo
         // would divide by it.
         const PlotRow& p = t.plots[t.plots.size() / 2 + static_cast<size_t>(n * 7919) % (t.plots.size() / 2)];
         // The area is worked out from the one read before the load, plus 0 to 4, so repeated
         // changes do not add up.
         return Request{"PUT", "/api/farm/plots/" + std::to_string(p.id),
                        {{"village", p.village}, {"group_name", p.group}, {"household", p.household},
                         {"land_area", p.land + static_cast<double>(n % 5)}}};
       }},
      {"capture",
       [&t, pick](long long n) {
         // The id goes out as text here, unlike the numeric household ids of the other kinds.
         const Resident& r = pick(t.residents, n);
         return Request{"POST", "/api/yibao/capture",
                        {{"resident_id", std::to_string(r.id)}, {"name", r.name}, {"id_card", r.id_card},
                         {"group_name", "1组"}, {"phone", "13800000000"}, {"pages", capture_pages()}}};
       }},
      {"list read",
       [](long long n) { return Request{"GET", "/api/residents?page=" + std::to_string(1 + n % 50), nullptr}; }},
  };
}

// ---- the load ----

struct Tally {
  // Holds a latency for each request, failed ones included, so its size is also the number of
  // requests.
  std::vector<double> ms;
  long long e500 = 0, e503 = 0, other = 0;
  std::string example;  // the first other failure
};

// The body is turned into text here, inside the time the caller measures; a GET has none to send.
httplib::Result send(httplib::Client& cli, const Request& r, const httplib::Headers& h) {
  if (r.method == "GET") return cli.Get(r.path, h);
  const std::string body = r.body.dump();
  if (r.method == "PUT") return cli.Put(r.path, h, body, "application/json");
  return cli.Post(r.path, h, body, "application/json");
}

// Any 2xx status is a success. A request without a reply counts as an other failure, since it has
// no status.
void count(Tally& t, const httplib::Result& res, const std::string& kind) {
  if (res && res->status >= 200 && res->status < 300) return;
  if (res && res->status == 500)
    ++t.e500;
  else if (res && res->status == 503)
    ++t.e503;
  else
    ++t.other;
  // Keeps only the first such failure, with at most 160 bytes of its body, so that the report
  // stays short.
  if (t.example.empty() && !(res && (res->status == 500 || res->status == 503)))
    t.example = kind + ": " + (res ? std::to_string(res->status) + " " + res->body.substr(0, 160) : "no reply");
}

// Without a reply the status is 0 and the body empty, so a caller can parse the result either way.
std::string post_json(int port, const std::string& path, const json& body, const httplib::Headers& h, int* status) {
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Post(path, h, body.dump(), "application/json");
  *status = r ? r->status : 0;
  return r ? r->body : "";
}

// A staff clerk of the ledger with its token and unlock headers.
httplib::Headers clerk_headers(int port, const std::string& admin) {
  // The steps depend on each other: the administrator creates the clerk, the clerk logs in, and
  // that token is needed to unlock with the PIN.
  int status = 0;
  const httplib::Headers as_admin = {{"Authorization", "Bearer " + admin}};
  post_json(port, "/api/users",
            {{"username", "clerk"}, {"password", "clerk-pass-1"}, {"role", "staff"}, {"is_reimburse_clerk", true},
             {"portal_pin", kClerkPin}},
            as_admin, &status);
  const json login = json::parse(
      post_json(port, "/api/login", {{"username", "clerk"}, {"password", "clerk-pass-1"}}, {}, &status), nullptr, false);
  // A login reply that is not a JSON object leaves the token empty instead of ending the
  // benchmark.
  const std::string clerk = login.is_object() ? login.value("token", "") : "";
  const httplib::Headers as_clerk = {{"Authorization", "Bearer " + clerk}};
  const json unlock = json::parse(post_json(port, "/api/portal/auth/unlock", {{"pin", kClerkPin}}, as_clerk, &status),
                                  nullptr, false);
  return {{"Authorization", "Bearer " + clerk},
          {"X-Portal-Unlock", unlock.is_object() ? unlock.value("unlock_token", "") : ""}};
}

void mixed_load(const api::Config& cfg, const Targets& targets, const char* backend, long long residents, const Args& a) {
  // Declared before the threads and destroyed after they are joined, so the server runs for as
  // long as any client sends.
  bench::ServerProcess server(cfg);
  const std::string admin = bench::admin_token(server.port(), kPassword);
  const httplib::Headers as_admin = {{"Authorization", "Bearer " + admin}};
  const httplib::Headers as_clerk = clerk_headers(server.port(), admin);
  const auto mix = kinds(targets);
  // One counter per kind, shared by all clients and starting at 0. The atomic step gives each
  // request of a kind its own n, which keeps the new ID-card and household numbers apart.
  std::vector<std::atomic<long long>> next(mix.size());
  std::vector<Tally> tallies(mix.size());
  std::mutex mu;
  // Read before the clients start, so that the report can tell other work on the machine from the
  // load itself.
  const std::string load_before = bench::load_average();
  const auto until = clk::now() + std::chrono::duration<double>(a.seconds);
  std::vector<std::thread> threads;
  for (int client = 0; client < a.clients; ++client)
    threads.emplace_back([&, client] {
      httplib::Client cli("127.0.0.1", server.port());
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      // A long limit lets a request that waits for other writers show up as a high latency rather
      // than as a failure.
      cli.set_read_timeout(300);
      std::vector<Tally> mine(mix.size());
      // Clients start at different kinds so that they do not all send the same one at once: of the
      // 11 kinds, client 12 starts at index 1, the resident update. The deadline is checked before
      // each request, so the last one may end after it.
      for (size_t k = static_cast<size_t>(client) % mix.size(); clk::now() < until; k = (k + 1) % mix.size()) {
        // Built before the clock starts, so making the request does not count as latency.
        const Request r = mix[k].second(next[k]++);
        const auto t0 = clk::now();
        auto res = send(cli, r, r.clerk ? as_clerk : as_admin);
        mine[k].ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        count(mine[k], res, mix[k].first);
      }
      // Each client merges once, at its end, so the lock does not slow the load.
      std::lock_guard lk(mu);
      for (size_t k = 0; k < mix.size(); ++k) {
        Tally& t = tallies[k];
        t.ms.insert(t.ms.end(), mine[k].ms.begin(), mine[k].ms.end());
        t.e500 += mine[k].e500;
        t.e503 += mine[k].e503;
        t.other += mine[k].other;
        // The example kept is that of the first client to merge one, which need not be the
        // earliest failure in time.
        if (t.example.empty()) t.example = mine[k].example;
      }
    });
  // From here on no other thread touches the tallies, so they are read without the lock.
  for (auto& t : threads) t.join();
  std::printf("\n== %s, %lld residents: %d clients for %.0f s (load average before %s, after %s)\n", backend, residents,
              a.clients, a.seconds, load_before.c_str(), bench::load_average().c_str());
  std::printf("%-18s %8s %9s %9s %9s %6s %6s %6s\n", "kind", "requests", "p50 ms", "p99 ms", "max ms", "500", "503",
              "other");
  long long all500 = 0, all503 = 0;
  for (size_t k = 0; k < mix.size(); ++k) {
    const Tally& t = tallies[k];
    // A short run can leave a kind without requests, and max_element of an empty list gives an end
    // that must not be read.
    const double max = t.ms.empty() ? 0 : *std::max_element(t.ms.begin(), t.ms.end());
    std::printf("%-18s %8zu %9.1f %9.1f %9.1f %6lld %6lld %6lld\n", mix[k].first.c_str(), t.ms.size(),
                bench::percentile(t.ms, 0.5), bench::percentile(t.ms, 0.99), max, t.e500, t.e503, t.other);
    all500 += t.e500;
    all503 += t.e503;
  }
  std::printf("all kinds: %lld x 500, %lld x 503\n", all500, all503);
  for (const Tally& t : tallies)
    if (!t.example.empty()) std::printf("  first other failure of %s\n", t.example.c_str());
  std::fflush(stdout);
}

// ---- two imports at once ----

void imports_at_once(test::Backend b, const char* backend, long long residents, int rows) {
  // A village of its own, so the plots counted at the end come from the two imports and not from
  // the mixed load.
  auto village = bench::new_village_database(b, backend, residents, kPassword);
  {
    auto c = village.database->connect();
    // The tables are made and committed before the server starts, so both imports find them there
    // and neither has to create them.
    api::farm::ensure_tables(*c);
    c->commit();
  }
  bench::ServerProcess server(village.database->config);
  const std::string token = bench::admin_token(server.port(), kPassword);
  // Both threads post these same bytes, so every row of one import has its match in the other.
  const std::string workbook = bench::farm_import_workbook(rows);
  struct Outcome {
    int status = 0;
    double seconds = 0;
    std::string reply;
  };
  // Each thread writes only its own element, and they are read after the join, so no lock is
  // needed.
  Outcome outcomes[2];
  const std::string load_before = bench::load_average();
  std::vector<std::thread> threads;
  // o refers to an element of outcomes, not to a copy, so the thread may go on using it after the
  // loop has moved on.
  for (Outcome& o : outcomes)
    threads.emplace_back([&] {
      httplib::Client cli("127.0.0.1", server.port());
      cli.set_read_timeout(600);
      const httplib::MultipartFormDataItems items{{"file", workbook, "farm.xlsx", "application/octet-stream"}};
      // The clock starts after the form with the workbook is built, so only the upload and the
      // server's work are timed.
      const auto t0 = clk::now();
      auto r = cli.Post("/api/farm/import", {{"Authorization", "Bearer " + token}}, items);
      o.seconds = std::chrono::duration<double>(clk::now() - t0).count();
      o.status = r ? r->status : 0;
      const json body = r ? json::parse(r->body, nullptr, false) : json();
      // The message is preferred; without one the detail is shown as JSON text, because it need
      // not be a string.
      o.reply = body.is_object() ? body.value("msg", body.value("detail", json("")).dump()) : "no reply";
    });
  for (auto& t : threads) t.join();
  auto c = village.database->connect();
  // Counted over a connection of the benchmark's own once both replies are in.
  const json plots = c->scalar("SELECT COUNT(*) FROM farm_plots");
  // Fewer keys than plots means that a household's plot was stored twice: with 4,000 rows, two
  // imports that both add everything would leave 8,000 plots for 4,000 keys. MariaDB requires the
  // name k for the inner query.
  const json keys = c->scalar("SELECT COUNT(*) FROM (SELECT DISTINCT village, group_name, household FROM farm_plots) k");
  std::printf("\n== %s, %lld residents: two farm imports of %d rows at once (load average before %s, after %s)\n", backend,
              residents, rows, load_before.c_str(), bench::load_average().c_str());
  for (const Outcome& o : outcomes)
    std::printf("  import: %6.2f s, status %d, %s\n", o.seconds, o.status, o.reply.c_str());
  std::printf("  plots after: %s for %s keys (one import after the other leaves %d)\n", plots.dump().c_str(),
              keys.dump().c_str(), rows);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the first database is made; a value already in the environment is kept. The server
  // process gets a cost of 4 in either case.
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const Args args = parse(argc, argv);
  for (long long n : args.residents)
    for (auto [b, backend] : bench::backends()) {
      // A backend name that matches neither database runs nothing.
      if (!args.backend.empty() && args.backend != (b == test::Backend::sqlite ? "sqlite" : "mysql")) continue;
      if (args.load) {
        // Made anew for each size and database, so no run starts with the rows an earlier one
        // wrote.
        auto village = bench::new_village_database(b, backend, n, kPassword);
        // Declared outside the block because the targets are needed after the connection is gone.
        Targets targets;
        {
          auto c = village.database->connect();
          bench::fill_farm(*c);
          // Room on every plot for the plantings the load adds.
          c->exec("UPDATE farm_plots SET land_area = land_area + 1000");
          // Committed before the server starts, because another process sees only committed rows.
          c->commit();
          // Read after the land was raised, so the plot changes send back the raised area and do
          // not undo it.
          targets = read_targets(*c);
        }
        // The village stays in scope during the call, since the server works on its database.
        mixed_load(village.database->config, targets, backend, n, args);
      }
      if (args.imports) imports_at_once(b, backend, n, args.import_rows);
    }
  return 0;
}
