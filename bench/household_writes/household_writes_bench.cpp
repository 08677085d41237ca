// Household creates and updates sent by many clerks at once (16 by default)
// on a synthetic village whose doorplates were never written (they are
// blanked once the server has started), on SQLite and, when
// VELSO_TEST_MYSQL_* points at a server, on MariaDB: p50, p99 and max of
// each kind, replies 500 and 503 counted, and how many houses the writes
// left without a doorplate.
//   bench_household_writes [RESIDENTS ...] [--seconds S] [--clients N] [--backend sqlite|mysql]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

// Times household creates and updates from many concurrent clients, once per village size and
// backend. Each round fills a fresh database, starts a server on it, blanks the doorplates and
// collects the ids that the clients will draw from. Every client thread then alternates between a
// create and an update until a common deadline, and adds its own tallies to the shared ones as it
// ends. The report and the final doorplate count come after all the threads are joined.
const char* const kPassword = "bench-admin-1";
const char* const kSurnames[] = {"张", "王", "李", "刘", "陈", "杨", "赵", "黄"};
const char* const kGiven[] = {"伟", "芳", "娜", "强", "磊", "军", "洋", "勇"};

// ms gets an entry for every request, failed ones included, so its size is the number sent. other
// takes requests without a reply and any status besides 200, 500 and 503.
struct Kind {
  std::vector<double> ms;
  long long e500 = 0, e503 = 0, other = 0;
};

void report(const char* label, const Kind& k) {
  std::printf("%-28s n=%-6zu p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms  500s %lld  503s %lld  other %lld\n", label,
              k.ms.size(), bench::percentile(k.ms, 0.5), bench::percentile(k.ms, 0.99),
              k.ms.empty() ? 0.0 : *std::max_element(k.ms.begin(), k.ms.end()), k.e500, k.e503, k.other);
}

struct Household {
  long long id, house;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const bench::VillageArgs args = bench::parse_village_args(argc, argv, {40000}, {{"clients", 16}});
  const int clients = static_cast<int>(args.options.at("clients"));
  using clk = std::chrono::steady_clock;

  for (long long n : args.sizes) {
    for (auto [b, backend] : bench::chosen_backends(args)) {
      auto database = test::make_database(b, kPassword);
      bench::VillageStats st;
      {
        auto c = database->connect();
        st = bench::fill_village(*c, {n});
      }
      api::Server server(database->config);
      if (!server.bind("127.0.0.1", 0)) {
        std::fprintf(stderr, "cannot bind\n");
        return 1;
      }
      server.start_background();
      const std::string token = bench::admin_token(server.port(), kPassword);

      std::vector<long long> groups;
      std::vector<Household> households;
      long long houses = 0;
      {
        auto c = database->connect();
        c->exec("UPDATE houses SET room_no = ''");
        for (const auto& r : c->query("SELECT id FROM village_groups")) groups.push_back(r["id"].get<long long>());
        // Only live households that have a house qualify, because each request sends the house_id
        // of the household it picked.
        for (const auto& r : c->query("SELECT id, house_id FROM households WHERE house_id IS NOT NULL AND deleted_at IS NULL"))
          households.push_back({r["id"].get<long long>(), r["house_id"].get<long long>()});
        houses = c->scalar("SELECT COUNT(*) FROM houses").get<long long>();
        // The blanked doorplates have to be committed before the clients start, or the server's
        // connections would not see them.
        c->commit();
      }
      std::printf("\n== %s, %lld residents (%lld households, %lld houses), %d clients for %.0f s, load %s\n", backend,
                  st.residents, st.households, houses, clients, args.seconds, bench::load_average().c_str());

      Kind creates, updates;
      std::mutex mu;
      // One deadline for all clients. It is checked only before a request, so one already under
      // way still finishes and is counted.
      const auto until = clk::now() + std::chrono::duration<double>(args.seconds);
      std::vector<std::thread> threads;
      for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
          // A fixed seed per client gives the same sequence of picks in every run, yet a different
          // one for each client.
          std::mt19937 rng(1000 + t);
          // The bounds are inclusive, so n must be at least 1: with an empty list, n - 1 would
          // wrap round to the largest size_t.
          auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
          // A client of its own per thread, with keep-alive, so the times mostly leave out
          // connecting.
          httplib::Client cli("127.0.0.1", server.port());
          cli.set_keep_alive(true);
          cli.set_tcp_nodelay(true);
          cli.set_read_timeout(120);
          const httplib::Headers h{{"Authorization", "Bearer " + token}};
          // Tallied per thread and merged once at the end, so the mutex never delays a timed
          // request.
          Kind mine_c, mine_u;
          for (long long i = 0; clk::now() < until; ++i) {
            const Household& hh = households[pick(households.size())];
            nlohmann::json body = {{"house_id", hh.house},
                                   {"group_id", groups[pick(groups.size())]},
                                   {"head_name", std::string(kSurnames[pick(8)]) + kGiven[pick(8)]},
                                   {"land_area", 1.5}};
            const bool create = i % 2 == 0;
            // Client 3 creates B-3-0, B-3-2 and so on, numbers no other client forms. Updates
            // derive theirs from the id, so repeated updates of household 17 all send U-17.
            body["household_no"] = create ? "B-" + std::to_string(t) + "-" + std::to_string(i) : "U-" + std::to_string(hh.id);
            const auto t0 = clk::now();
            auto r = create ? cli.Post("/api/households", h, body.dump(), "application/json")
                            : cli.Put("/api/households/" + std::to_string(hh.id), h, body.dump(), "application/json");
            const double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
            Kind& k = create ? mine_c : mine_u;
            k.ms.push_back(ms);
            if (!r) ++k.other;
            else if (r->status == 500) ++k.e500;
            else if (r->status == 503) ++k.e503;
            else if (r->status != 200) ++k.other;
          }
          std::lock_guard lk(mu);
          // Pairs each local tally with its shared one; they are held as pointers so that the loop
          // changes the originals and not copies.
          for (auto [from, into] : {std::pair{&mine_c, &creates}, std::pair{&mine_u, &updates}}) {
            into->ms.insert(into->ms.end(), from->ms.begin(), from->ms.end());
            into->e500 += from->e500;
            into->e503 += from->e503;
            into->other += from->other;
          }
        });
      for (auto& t : threads) t.join();
      report("POST /api/households", creates);
      report("PUT /api/households/{hid}", updates);
      {
        auto c = database->connect();
        // houses was counted before the load, so the second figure is the number of doorplates
        // that were blank at the start.
        std::printf("houses still without a doorplate: %lld of %lld; load %s\n",
                    c->scalar("SELECT COUNT(*) FROM houses WHERE room_no = ''").get<long long>(), houses,
                    bench::load_average().c_str());
      }
      std::fflush(stdout);
      server.stop();
    }
  }
  return 0;
}
