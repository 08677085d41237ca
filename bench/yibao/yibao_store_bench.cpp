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
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

using bench::backend_of;
using bench::skip_missing_mysql;

const char* const kPassword = "bench-admin-1";

std::string card(long long i) { return "43010219" + std::to_string(60000000 + i * 7 % 39999999) + std::to_string(i % 10); }

json insure_row(long long i, int k) {
  return {{"险种名称", "城乡居民基本医疗保险"}, {"人员类型", "普通居民"},   {"人员参保状态", k == 4 ? "正常参保" : "暂停参保"},
          {"参保地", "长沙市望城区"},             {"参保开始时间", "2015-01-01"}, {"参保单位编号", "D" + std::to_string(i)},
          {"参保单位", "某某村村民委员会"}};
}
json fee_row(int k) {
  return {{"医保区划", "长沙市"},   {"缴费状态", "已缴费"}, {"费款所属期", std::to_string(2021 + k) + "年1月-" +
                                                                           std::to_string(2021 + k) + "年12月"},
          {"个人实缴金额", "380"}, {"财政补助金额", "640"}, {"缴费时间", "2024-10-01"}};
}
json national_row(int k) {
  return {{"单位编号", "D1"}, {"单位名称", "某某村村民委员会"}, {"险种类型", "居民医保"}, {"统筹区", "长沙市"},
          {"参保状态", k == 0 ? "正常参保" : "暂停参保"}};
}

// The store of n persons: rows written directly, in the columns the
// capture writes, so that the benchmark's start stays short.
void fill_store(db::Connection& c, long long n) {
  std::vector<db::Args> persons, insure, fee, national;
  for (long long i = 1; i <= n; ++i)
    persons.push_back({std::to_string(i), "居民" + std::to_string(i), card(i), std::to_string(i % 12 + 1) + "组", "13800000000",
                       i % 3 ? "已收录" : "查无", "2026-06-15 10:00:00", "2026-06-15 10:00:00", ""});
  c.run_many("INSERT INTO yibao_person (resident_id, name, id_card, group_name, phone, status, captured_at, updated_at, note) "
             "VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s)",
             persons);
  for (long long i = 1; i <= n; ++i)
    for (int k = 0; k < 5; ++k) {
      json a = insure_row(i, k), f = fee_row(k), n = national_row(k);
      insure.push_back({i, k, a["险种名称"], a["人员类型"], a["人员参保状态"], a["参保地"], a["参保单位"], a.dump()});
      fee.push_back({i, k, f["缴费状态"], f["费款所属期"], f["个人实缴金额"], f["财政补助金额"], f.dump()});
      national.push_back({i, k, n["单位名称"], n["参保状态"], n.dump()});
    }
  c.run_many("INSERT INTO yibao_insure_row (person_id, row_no, `险种名称`, `人员类型`, `人员参保状态`, `参保地`, `参保单位`, "
             "row_json) VALUES (%s,%s,%s,%s,%s,%s,%s,%s)",
             insure);
  c.run_many("INSERT INTO yibao_resident_fee_row (person_id, row_no, `缴费状态`, `费款所属期`, `个人实缴金额`, `财政补助金额`, "
             "row_json) VALUES (%s,%s,%s,%s,%s,%s,%s)",
             fee);
  c.run_many("INSERT INTO yibao_national_insure_row (person_id, row_no, `单位名称`, `参保状态`, row_json) "
             "VALUES (%s,%s,%s,%s,%s)",
             national);
  c.commit();
}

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
