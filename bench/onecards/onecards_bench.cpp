// One-card routes through HTTP on the 20,000-resident village, on SQLite and
// (when VELSO_TEST_MYSQL_* points at a server) on MariaDB: a list page over
// 5,000 accounts (with and without filters), and the sync from the
// residents, first on a new village and again right after.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "bench/registry/village.hpp"
#include "bench/server/backend_arg.hpp"
#include "bench/server/fresh_runs.hpp"
#include "bench/server/running.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

using bench::backend_of;
using bench::skip_missing_mysql;

const char* const kPassword = "bench-admin-1";

// The server with one keep-alive client.
struct CardServer {
  std::unique_ptr<bench::Running> run;
  std::unique_ptr<httplib::Client> http;

  httplib::Result send(const std::string& method, const std::string& path) {
    httplib::Headers h = {{"Authorization", "Bearer " + run->token}};
    return method == "GET" ? http->Get(path, h) : http->Post(path, h, "", "application/json");
  }
};

// Accounts for the first n living residents, without a group of their own.
void add_cards(db::Connection& c, long long n) {
  auto rs = c.query("SELECT id, household_id, name, id_card, phone FROM residents WHERE deleted_at IS NULL "
                    "ORDER BY id LIMIT " + std::to_string(n));
  std::vector<db::Args> rows;
  long long i = 0;
  for (const auto& r : rs) {
    ++i;
    auto text = [&](const char* k) { return r[k].is_null() ? json("") : r[k]; };
    rows.push_back({r["household_id"], r["id"], r["name"], text("id_card"), text("phone"),
                    "6222" + std::to_string(1000000 + i), i % 7 == 0 ? "未发卡" : "正常"});
  }
  c.run_many("INSERT INTO head_onecards (household_id, resident_id, head_name, id_card, phone, card_no, status) "
             "VALUES (%s,%s,%s,%s,%s,%s,%s)",
             rows);
  c.commit();
}

std::unique_ptr<CardServer> start(test::Backend b, long long cards) {
  auto r = std::make_unique<CardServer>();
  r->run = bench::start_server(b, kPassword, [cards](db::Connection& c) {
    bench::fill_village(c, {20000});
    if (cards > 0) add_cards(c, cards);
  });
  r->http = std::make_unique<httplib::Client>("127.0.0.1", r->run->server->port());
  r->http->set_keep_alive(true);
  r->http->set_read_timeout(300);
  r->http->set_tcp_nodelay(true);
  return r;
}

// range(1): 0 the first page, 1 a keyword and a status filter.
void BM_HeadCardList5000(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  auto r = start(backend_of(state), 5000);
  const std::string path = state.range(1) ? "/api/head-cards?q=6222100&status=%E6%AD%A3%E5%B8%B8" : "/api/head-cards";
  r->send("GET", path);  // the first read copies the live groups
  long long total = 0;
  for (auto _ : state) {
    auto res = r->send("GET", path);
    if (!res || res->status != 200) {
      state.SkipWithError("list failed");
      break;
    }
    total = json::parse(res->body)["total"].get<long long>();
  }
  state.counters["total"] = static_cast<double>(total);
}

// range(1): 0 the first sync on a new village, 1 a second one right after.
void BM_SyncFromResidents20000(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  bench::time_on_fresh_servers(
      state, "sync failed", [&] { return start(backend_of(state), 0); },
      [&](CardServer& r) {
        if (state.range(1)) r.send("POST", "/api/head-cards/sync-from-residents");
      },
      [](CardServer& r) { return r.send("POST", "/api/head-cards/sync-from-residents"); });
}

}  // namespace

BENCHMARK(BM_HeadCardList5000)->ArgNames({"mysql", "filtered"})->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SyncFromResidents20000)->ArgNames({"mysql", "second"})->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

VELSO_SERVER_BENCHMARK_MAIN()
