// Wide JSON bodies from a logged-in viewer against the standalone server run
// as a process of its own: N bodies of K keys at once from four addresses,
// to a route any logged-in user may call (POST
// /api/yibao/persons/by-id-cards, whose list takes 20,000 numbers): each
// answer's status and time, the server's resident memory at its peak and
// once idle again. On SQLite and (when VELSO_TEST_MYSQL_* points at a
// server) on MariaDB.
//   bench_bodies [--bodies N] [--keys K]   (48 bodies of 1,000,000 keys by default)
// VELSO_BENCH_SERVER names another build's server.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/core/auth.hpp"
#include "bench/hostile/exchange.hpp"
#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
using clk = std::chrono::steady_clock;

namespace {

const char* const kPassword = "bench-admin-1";

std::string login(int port, const std::string& user, const std::string& password) {
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Post("/api/login", nlohmann::json{{"username", user}, {"password", password}}.dump(), "application/json");
  if (!r || r->status != 200) return "";
  return nlohmann::json::parse(r->body)["token"].get<std::string>();
}

void run(test::Backend b, const char* name, int bodies, int keys) {
  auto database = test::make_database(b, kPassword);
  {
    auto c = database->connect();
    c->exec("INSERT INTO users (username, password_hash, display_name, role, status) VALUES (%s,%s,%s,%s,%s)",
            {"viewer", api::bcrypt_hash("viewer-pass-1"), "viewer", "viewer", 1});
    c->commit();
  }
  bench::ServerProcess server(database->config);
  const std::string token = login(server.port(), "viewer", "viewer-pass-1");
  if (token.empty()) {
    std::fprintf(stderr, "the viewer cannot log in\n");
    std::exit(1);
  }
  std::string body = "{";
  for (int i = 0; i < keys; ++i) body += "\"k" + std::to_string(i) + "\":1,";
  body += "\"id_cards\":[]}";
  const std::string head = "POST /api/yibao/persons/by-id-cards HTTP/1.1\r\nHost: b\r\nConnection: close\r\n"
                           "Content-Type: application/json\r\nAuthorization: Bearer " +
                           token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The route answers a small body first (its schema made on first use).
  bench::exchange(server.port(), "127.0.0.9", head.substr(0, head.find("Content-Length")) + "Content-Length: 15\r\n\r\n",
           "{\"id_cards\":[]}");
  std::printf("== %s: load average %s\n", name, bench::load_average().c_str());
  const long start = server.rss_kb();
  server.reset_peak();
  std::vector<bench::Answer> answers(static_cast<size_t>(bodies));
  auto t0 = clk::now();
  {
    std::vector<std::thread> senders;
    const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (int i = 0; i < bodies; ++i)
      senders.emplace_back([&, i] { answers[static_cast<size_t>(i)] = bench::exchange(server.port(), from[i % 4], head, body, std::chrono::milliseconds(120000)); });
    for (auto& t : senders) t.join();
  }
  const double all_s = std::chrono::duration<double>(clk::now() - t0).count();
  const long peak = server.peak_kb();
  // The server gives memory back once it has been idle for a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  httplib::Client("127.0.0.1", server.port()).Get("/api/health");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> ms;
  for (const auto& a : answers) ms.push_back(a.ms);
  const std::string counted = bench::count_statuses(answers);
  std::printf("%d bodies of %d keys (%.1f MB each) at once: %s; answered in p50 %.0f ms, max %.0f ms (all within %.1f s)\n",
              bodies, keys, body.size() / 1e6, counted.c_str(), bench::percentile(ms, 0.5), bench::percentile(ms, 1.0),
              all_s);
  std::printf("server RSS at start %.1f MB, peak %.1f MB, idle after %.1f MB; load average %s\n", start / 1024.0,
              peak / 1024.0, server.rss_kb() / 1024.0, bench::load_average().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  int bodies = 48, keys = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--bodies") bodies = std::atoi(argv[i + 1]);
    else if (k == "--keys") keys = std::atoi(argv[i + 1]);
  }
  for (const auto& [b, name] : bench::backends()) run(b, name, bodies, keys);
  return 0;
}
