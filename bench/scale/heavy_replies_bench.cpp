// Heavy replies against the standalone server run as a process of its own,
// on the synthetic village: 40 exports of every resident asked at once by
// readers that take their bytes slowly, then 8 callers of the whole
// medical-insurance store at once; for each, the replies by status, the
// server's peak resident memory over its memory before, and the latency of
// another clerk's list reads and visit creates meanwhile. On SQLite and
// (when VELSO_TEST_MYSQL_* points at a server) on MariaDB.
//   bench_heavy_replies [RESIDENTS ...] [--exports N] [--store-callers N] [--store N] [--backend sqlite|mysql]
// 200,000 residents, 40 exports, 8 store callers over 100,000 stored persons
// by default. Run it under taskset: the server bounds its heavy builds by
// the cores it may use.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"
#include "bench/yibao/store_fill.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
using clk = std::chrono::steady_clock;

namespace {

const char* const kPassword = "bench-admin-1";

double ms_since(clk::time_point t) { return std::chrono::duration<double, std::milli>(clk::now() - t).count(); }

// Another clerk at work while the heavy requests run: a list page read and
// a visit created in turn, every 100 ms; each request's time.
class Clerk {
 public:
  Clerk(int port, std::string token, long long household) : token_(std::move(token)) {
    thread_ = std::thread([this, port, household] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(120);
      const httplib::Headers auth = {{"Authorization", "Bearer " + token_}};
      for (long long n = 0; !stop_; ++n) {
        const auto t0 = clk::now();
        httplib::Result r =
            n % 2 ? cli.Post("/api/visits", auth,
                             nlohmann::json{{"household_id", household}, {"visit_date", "2026-06-15"},
                                            {"visit_type", "走访"}, {"reason", "例行走访"}, {"result", "情况正常"},
                                            {"staff_name", "网格员"}}
                                 .dump(),
                             "application/json")
                  : cli.Get("/api/residents?page=1&page_size=20", auth);
        const double ms = ms_since(t0);
        {
          std::lock_guard lk(mu_);
          times_.push_back(ms);
          if (!r || r->status != 200) ++failures_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Clerk() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void print(const char* label) {
    std::lock_guard lk(mu_);
    std::printf("  other clerk meanwhile (%s): %zu requests, %lld failed, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", label,
                times_.size(), failures_, bench::percentile(times_, 0.5), bench::percentile(times_, 0.99),
                bench::percentile(times_, 1.0));
  }

 private:
  std::string token_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> times_;
  long long failures_ = 0;
  std::thread thread_;
};

// callers threads each ask path once at the same moment; a slow reader takes
// 64 KiB every 50 ms. Prints the replies by status and the time to the last.
void at_once(int port, const std::string& token, const std::string& path, int callers, bool slow) {
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<double> times;
  std::vector<std::thread> threads;
  const auto t0 = clk::now();
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(600);
      size_t taken = 0;
      auto r = cli.Get(path, {{"Authorization", "Bearer " + token}}, [&](const char*, size_t n) {
        taken += n;
        if (slow && taken >= 64 * 1024) {
          taken = 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
      });
      std::lock_guard lk(mu);
      ++statuses[r ? r->status : 0];
      times.push_back(ms_since(t0));
    });
  for (auto& t : threads) t.join();
  std::string by;
  for (const auto& [s, n] : statuses) by += " " + std::to_string(n) + " x " + std::to_string(s);
  std::printf("  %d x GET %s%s:%s; last reply after %.0f ms\n", callers, path.c_str(), slow ? " (slow readers)" : "",
              by.c_str(), bench::percentile(times, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const bench::VillageArgs args = bench::parse_village_args(argc, argv, {200000},
                                                            {{"exports", 40}, {"store-callers", 8}, {"store", 100000}});
  for (long long n : args.sizes)
    for (const auto& [b, name] : bench::chosen_backends(args)) {
      auto village = bench::new_village_database(b, name, n, kPassword);
      bench::ServerProcess server(village.database->config);
      const std::string token = bench::admin_token(server.port(), kPassword);
      {
        auto c = village.database->connect();
        c->exec("DELETE FROM yibao_person");
        c->commit();
        bench::fill_store(*c, args.options.at("store"));
      }
      std::printf("load average %s\n", bench::load_average().c_str());

      struct Phase {
        std::string label, path;
        int callers;
        bool slow;
      };
      const std::vector<Phase> phases = {
          {"exports", "/api/export/residents", static_cast<int>(args.options.at("exports")), true},
          {"whole store", "/api/yibao/persons", static_cast<int>(args.options.at("store-callers")), false},
      };
      for (const auto& p : phases) {
        const long before = server.rss_kb();
        server.reset_peak();
        Clerk clerk(server.port(), token, village.stats.largest_household);
        at_once(server.port(), token, p.path, p.callers, p.slow);
        clerk.finish();
        std::printf("%s on %s, %lld residents: server RSS before %.1f MB, peak %.1f MB (growth %.1f MB)\n",
                    p.label.c_str(), name, n, before / 1024.0, server.peak_kb() / 1024.0,
                    (server.peak_kb() - before) / 1024.0);
        clerk.print(p.label.c_str());
        std::fflush(stdout);
      }
      std::printf("load average %s\n", bench::load_average().c_str());
    }
  return 0;
}
