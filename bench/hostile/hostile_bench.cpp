// What a hostile PC on the office LAN costs the server, from other loopback
// addresses: huge login bodies (one and twelve at once), a multipart body of
// 100,000 fields, /api/health while 8 addresses hold 25 slow connections
// each, login times of known and unknown names at the real bcrypt cost, and
// a guessing run of 16 clients on one account beside an honest login, and
// one of 64 addresses on one account for two minutes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostile/exchange.hpp"
#include "bench/server/load.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
using bench::Answer;
using bench::exchange;

namespace {

// Puts one test server per backend through a fixed series of costly client behaviours and prints
// what each one costs in time or memory. The requests are built as raw text and sent with
// exchange, which lets every scenario choose its own loopback source address. The scenarios run
// one after another on the same server, with threads only inside a scenario, and all threads of
// one are joined before its figures are printed. The bcrypt cost is a process-wide environment
// variable: it is low at first, raised for the login scenarios and lowered again before run
// returns.
std::string post_head(const std::string& path, const std::string& type, size_t length, const std::string& token = "") {
  std::string h = "POST " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (!token.empty()) h += "Authorization: Bearer " + token + "\r\n";
  return h + "\r\n";
}

// Reads the resident page count, the second number of statm, and scales it by the page size: with
// 4096-byte pages, 1000 pages give 4000 KB. It measures this very process, so the request bodies
// and replies held by the benchmark count too. A file that cannot be opened or parsed gives 0.
long long rss_kb() {
  long long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Pastes both values into the JSON without escaping, so they must hold no quotes, backslashes or
// control characters.
std::string login_body(const std::string& user, const std::string& password) {
  return "{\"username\":\"" + user + "\",\"password\":\"" + password + "\"}";
}

void run(test::Backend b, const char* name) {
  std::printf("== %s ==\n", name);
  test::TestServer srv(b);
  const int port = srv.port();
  const std::string admin = srv.admin_token();

  std::string keys = "{";
  for (int i = 0; i < 1000000; ++i) keys += "\"k" + std::to_string(i) + "\":1,";
  // The loop leaves a trailing comma, and this last key after it keeps the object valid JSON.
  keys += "\"z\":0}";
  Answer one = exchange(port, "127.0.0.2", post_head("/api/login", "application/json", keys.size()), keys);
  std::printf("login, 1,000,000 keys (%.1f MB): %d, %zu bytes, %.0f ms\n", keys.size() / 1e6, one.status, one.bytes, one.ms);

  const long long before = rss_kb();
  // Starts at the level before the load, so the peak can't come out below it. Only the sampler
  // thread stores to it, which is why a separate load and store lose no update.
  std::atomic<long long> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), rss_kb());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Sized before the threads start: each thread writes just its own element, so no lock is needed
  // and the vector must not grow meanwhile.
  std::vector<Answer> twelve(12);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 12; ++i)
      ts.emplace_back([&, i] {
        twelve[i] = exchange(port, i % 2 ? "127.0.0.3" : "127.0.0.4",
                             post_head("/api/login", "application/json", keys.size()), keys);
      });
    for (auto& t : ts) t.join();
  }
  // Cleared only once the twelve senders are joined, so sampling covers the whole burst.
  sampling = false;
  sampler.join();
  double slowest = 0;
  for (const auto& a : twelve) slowest = std::max(slowest, a.ms);
  std::printf("12 such at once: slowest answer %.0f ms, process memory %lld MB -> peak %lld MB\n", slowest,
              before / 1024, peak.load() / 1024);

  const std::string boundary = "----velsobench";
  std::string form;
  for (int i = 0; i < 100000; ++i)
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nx\r\n";
  form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nbytes\r\n--" +
          boundary + "--\r\n";
  Answer parts = exchange(port, "127.0.0.5",
                          post_head("/api/attachments", "multipart/form-data; boundary=" + boundary, form.size(), admin), form);
  std::printf("attachments, 100,000 form fields (%.1f MB): %d in %.0f ms\n", form.size() / 1e6, parts.status, parts.ms);

  {
    // Owns the slow connections and keeps them open until the block ends, after the last health
    // probe.
    std::vector<std::unique_ptr<test::RawConn>> held;
    for (int a = 0; a < 8; ++a) {
      std::string from = "127.0.1." + std::to_string(10 + a);
      for (int i = 0; i < 25; ++i) {
        held.push_back(std::make_unique<test::RawConn>(port, from.c_str()));
        // Per address, 9 of the 25 connections send nothing at first, 8 stop inside a header name,
        // and 8 announce a 100-byte body but deliver 4 bytes of it.
        if (i % 3 == 1) held.back()->send("GET /api/health HTTP/1.1\r\nHo");
        if (i % 3 == 2) held.back()->send("POST /api/login HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"us");
      }
    }
    std::vector<double> lat;
    for (int i = 0; i < 5; ++i) {
      Answer h = exchange(port, "127.0.2.1", "GET /api/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "");
      // A failed probe counts as 15 s; its own time could be short and would make the failure look
      // like a fast answer.
      lat.push_back(h.status == 200 ? h.ms : 15000);
      // One more byte per round keeps the connections trickling. Five rounds bring the started
      // login bodies to 9 of their 100 bytes, so none of them becomes complete.
      for (auto& c : held) c->send("x");
    }
    std::printf("/api/health behind 8 addresses x 25 slow connections: p50 %.1f ms, max %.1f ms\n",
                bench::percentile(lat, 0.5), *std::max_element(lat.begin(), lat.end()));
  }

  // Overwrites the value set in main, and does so before the account is added and the timed logins
  // run.
  setenv("VELSO_BCRYPT_COST", "12", 1);
  srv.add_user("clerk", "right-pass-1", "staff");
  auto login_ms = [&](const char* from, const std::string& user) {
    std::string body = login_body(user, "wrong-pass");
    return exchange(port, from, post_head("/api/login", "application/json", body.size()), body).ms;
  };
  login_ms("127.0.0.7", "nobody");  // the first one also makes the stand-in hash
  // The two names come from different addresses, and the calls run one after the other, so neither
  // timing includes the other login.
  const double known = login_ms("127.0.0.6", "clerk"), unknown = login_ms("127.0.0.7", "nobody");
  std::printf("wrong password at cost 12: known name %.0f ms, unknown name %.0f ms\n", known, unknown);

  // 16 clients guessing on one account from one address for 3 s, an honest
  // login from another address meanwhile.
  std::atomic<bool> guessing{true};
  std::atomic<long long> compared{0}, throttled{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 16; ++i)
    guessers.emplace_back([&, i] {
      for (int n = 0; guessing; ++n) {
        // Client and counter make every guess distinct, for example guess-3-7 for the eighth guess
        // of client 3.
        std::string body = login_body("clerk", "guess-" + std::to_string(i) + "-" + std::to_string(n));
        Answer a = exchange(port, "127.0.0.8", post_head("/api/login", "application/json", body.size()), body);
        (a.status == 429 ? throttled : compared)++;
      }
    });
  // Puts the honest login in the middle of the guessing, with 1.5 s of load before it and 1.5 s
  // after.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string honest = login_body("admin", "admin-pass-1");
  Answer h = exchange(port, "127.0.0.9", post_head("/api/login", "application/json", honest.size()), honest);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  guessing = false;
  for (auto& t : guessers) t.join();
  std::printf("16 guessers, 3 s: %lld guesses compared, %lld refused 429; another user's login %d in %.0f ms\n",
              compared.load(), throttled.load(), h.status, h.ms);

  // 64 addresses guessing on one account for two minutes, one client each:
  // the guesses compared in each minute.
  srv.add_user("clerk64", "right-pass-64", "staff");
  // Serves as both the index into per_minute and the stop signal: 0 and 1 name the running minute,
  // and 2 ends the loops.
  std::atomic<int> minute{0};
  std::atomic<long long> per_minute[2] = {0, 0};
  std::vector<std::thread> addresses;
  for (int i = 0; i < 64; ++i)
    addresses.emplace_back([&, i] {
      const std::string from = "127.0.4." + std::to_string(i + 1);
      for (int n = 0; minute < 2; ++n) {
        std::string body = login_body("clerk64", "guess-" + std::to_string(i) + "-" + std::to_string(n));
        Answer a = exchange(port, from.c_str(), post_head("/api/login", "application/json", body.size()), body);
        // Read once, after the answer, so the check and the index use the same value. An answer
        // that arrives after the second minute sees 2 and is left out; without the check it would
        // index past the array.
        const int m = minute;
        if (a.status == 400 && m < 2) per_minute[m]++;
        // A refused client pauses, so that refusals don't turn into a tight loop of requests.
        if (a.status == 429) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  for (int m = 0; m < 2; ++m) {
    // This thread is the clock. The guessers look at minute only between requests, so the joins
    // below can wait for one last answer each.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    minute = m + 1;
  }
  for (auto& t : addresses) t.join();
  std::printf("64 addresses on one account at cost 12: %lld guesses compared in the first minute, %lld in the second\n",
              per_minute[0].load(), per_minute[1].load());
  // Back to the low cost, because main runs the next backend in this same process and its own
  // setenv is not repeated.
  setenv("VELSO_BCRYPT_COST", "4", 1);
}

}  // namespace

int main() {
  // The final 0 keeps a cost already set in the environment.
  setenv("VELSO_BCRYPT_COST", "4", 0);
  for (const auto& [b, name] : bench::backends()) run(b, name);
  return 0;
}
