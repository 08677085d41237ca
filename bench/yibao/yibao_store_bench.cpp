// The medical-insurance store through HTTP over 20,000 and 200,000 stored
// persons of 15 captured rows each (5 per page), on SQLite and (when
// VELSO_TEST_MYSQL_* points at a server) on MariaDB: the whole list with
// its summaries, the light list, a page of 50, every page of 500 one after
// another, and one capture of 15 rows.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/core/server.hpp"
#include "bench/server/backend_arg.hpp"
#include "bench/yibao/store_fill.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

using bench::backend_of;
using bench::skip_missing_mysql;
using bench::card;
using bench::fee_row;
using bench::fill_store;
using bench::insure_row;
using bench::national_row;

const char* const kPassword = "bench-admin-1";

struct StoreServer {
  std::unique_ptr<test::TestDatabase> database;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<httplib::Client> http;
  std::string token;

  httplib::Result get(const std::string& path) { return http->Get(path, {{"Authorization", "Bearer " + token}}); }
  httplib::Result post(const std::string& path, const std::string& body) {
    return http->Post(path, {{"Authorization", "Bearer " + token}}, body, "application/json");
  }
};

// One store per backend and size for the whole run (the last one only).
StoreServer& store_server(test::Backend b, long long persons) {
  static std::unique_ptr<StoreServer> server;
  static std::pair<test::Backend, long long> made{test::Backend::sqlite, 0};
  if (server && made == std::make_pair(b, persons)) return *server;
  server.reset();
  made = {b, persons};
  auto& s = server;
  s = std::make_unique<StoreServer>();
  s->database = test::make_database(b, kPassword);
  s->server = std::make_unique<api::Server>(s->database->config);  // makes the store's tables
  {
    auto c = s->database->connect();
    fill_store(*c, persons);
  }
  if (!s->server->bind("127.0.0.1", 0)) throw std::runtime_error("cannot bind");
  s->server->start_background();
  s->http = std::make_unique<httplib::Client>("127.0.0.1", s->server->port());
  s->http->set_keep_alive(true);
  s->http->set_read_timeout(300);
  s->http->set_tcp_nodelay(true);
  auto r = s->http->Post("/api/login", json{{"username", "admin"}, {"password", kPassword}}.dump(), "application/json");
  s->token = json::parse(r->body)["token"].get<std::string>();
  return *s;
}

// range(1): 0 every person with summaries, 1 light, 2 a page of 50 with
// summaries, 3 every page of 500 with summaries one after another;
// range(2): stored persons.
void BM_YibaoPersons(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  StoreServer& s = store_server(backend_of(state), state.range(2));
  const char* paths[] = {"/api/yibao/persons", "/api/yibao/persons?light=1", "/api/yibao/persons?page=37&page_size=50"};
  const bool walk = state.range(1) == 3;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (long long page = 1;; ++page) {
      const std::string path =
          walk ? "/api/yibao/persons?page_size=500&page=" + std::to_string(page) : std::string(paths[state.range(1)]);
      auto r = s.get(path);
      if (!r || r->status != 200) {
        state.SkipWithError("list failed");
        return;
      }
      bytes += r->body.size();
      if (!walk || page * 500 >= state.range(2)) break;
    }
  }
  state.counters["reply_kB"] = double(bytes) / 1024;
}
BENCHMARK(BM_YibaoPersons)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}, {20000}})
    ->ArgsProduct({{0}, {0, 1, 3}, {200000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One capture of 15 rows for a stored person (its pages replaced each time).
void BM_YibaoCapture(benchmark::State& state) {
  if (skip_missing_mysql(state)) return;
  StoreServer& s = store_server(backend_of(state), state.range(2));
  json pages = {{"insure", json::array()}, {"resident_fee", json::array()}, {"national_insure", json::array()}};
  for (int k = 0; k < 5; ++k) {
    pages["insure"].push_back(insure_row(1, k));
    pages["resident_fee"].push_back(fee_row(k));
    pages["national_insure"].push_back(national_row(k));
  }
  long long i = 0;
  for (auto _ : state) {
    const long long who = 1 + (i++ * 7919) % state.range(2);
    json body = {{"resident_id", std::to_string(who)}, {"name", "居民" + std::to_string(who)}, {"id_card", card(who)},
                 {"group_name", "1组"}, {"phone", "13800000000"}, {"pages", pages}};
    auto r = s.post("/api/yibao/capture", body.dump());
    if (!r || r->status != 200) {
      state.SkipWithError("capture failed");
      break;
    }
  }
}
BENCHMARK(BM_YibaoCapture)->ArgsProduct({{0, 1}, {0}, {20000}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELSO_SERVER_BENCHMARK_MAIN()
