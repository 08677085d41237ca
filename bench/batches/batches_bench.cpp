// Batch moves and batch deaths of 200 residents on the synthetic village
// (20,000 residents by default), on SQLite and (when VELSO_TEST_MYSQL_*
// points at a server) on MariaDB:
//   - POST /api/residents/batch-move of 200 living residents, alternately
//     into one household and into another;
//   - POST /api/residents/batch-decease of 200 living residents not yet used.
//   With --cards every living resident first gets a one-card (which follows
//   its resident on each move).
//   bench_batches [RESIDENTS] [--rounds N] [--cards]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

const char* const kPassword = "bench-admin-1";
constexpr size_t kBatch = 200;

struct Timed {
  std::vector<double> ms;
  long long failed_requests = 0, failed_items = 0;
  void print(const char* label) const {
    std::printf("%-40s p50 %7.1f ms  p90 %7.1f ms  max %7.1f ms  (%zu requests, %lld failed, %lld items failed)\n", label,
                bench::percentile(ms, 0.5), bench::percentile(ms, 0.9), bench::percentile(ms, 1.0), ms.size(),
                failed_requests, failed_items);
  }
};

void post(test::TestServer& srv, const std::string& token, const std::string& path, const json& body, Timed& t) {
  auto t1 = std::chrono::steady_clock::now();
  auto r = srv.client().post(path, body, token);
  auto t2 = std::chrono::steady_clock::now();
  t.ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  if (r.status != 200) {
    ++t.failed_requests;
    return;
  }
  t.failed_items += r.body.value("failed", 0LL);
}

json slice(const std::vector<long long>& ids, size_t from) {
  json out = json::array();
  for (size_t i = from; i < from + kBatch && i < ids.size(); ++i) out.push_back(ids[i]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  long long residents = 20000;
  size_t rounds = 20;
  bool cards = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--cards")
      cards = true;
    else
      residents = std::atoll(a.c_str());
  }

  for (auto [b, backend] : bench::backends()) {
    test::TestServer srv(b, kPassword);
    bench::VillageStats st;
    std::vector<long long> living, households;
    {
      auto c = srv.connect();
      st = bench::fill_village(*c, {residents});
      for (const auto& r : c->query("SELECT id FROM residents WHERE household_id IS NOT NULL AND deleted_at IS NULL "
                                    "AND (life_status = '在世' OR life_status IS NULL) ORDER BY id"))
        living.push_back(r["id"].get<long long>());
      for (const auto& r : c->query("SELECT id FROM households WHERE deleted_at IS NULL ORDER BY id LIMIT 2"))
        households.push_back(r["id"].get<long long>());
      c->commit();
    }
    std::printf("\n== %s, %lld residents, %zu living in households\n", backend, st.residents, living.size());
    if (living.size() < kBatch * (rounds + 1) || households.size() < 2) {
      std::fprintf(stderr, "village too small for %zu rounds\n", rounds);
      return 1;
    }
    const std::string token = srv.admin_token();
    if (cards) {
      auto r = srv.client().post("/api/head-cards/sync-from-residents", json::object(), token);
      std::printf("one-cards made: %s\n", r.body.value("created", json(0)).dump().c_str());
    }

    // The first slice moves back and forth; the deaths take the slices after it.
    Timed moves, deaths;
    const json movers = slice(living, 0);
    for (size_t i = 0; i < rounds; ++i)
      post(srv, token, "/api/residents/batch-move",
           {{"resident_ids", movers}, {"household_id", households[i % 2]}, {"relation", i % 4 < 2 ? "" : "其他"}}, moves);
    for (size_t i = 0; i < rounds; ++i)
      post(srv, token, "/api/residents/batch-decease",
           {{"resident_ids", slice(living, kBatch * (i + 1))}, {"death_date", "2026-03-04"}, {"death_cause", "病故"}},
           deaths);
    moves.print("batch-move of 200");
    deaths.print("batch-decease of 200");
  }
  return 0;
}
