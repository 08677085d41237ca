// What hostile peers on the office LAN cost the standalone server run as a
// process of its own: /api/health and a logged-in request while silent and
// slow readers hold release downloads (and how many silent ones are still
// connected after 20 s); then, for bodies sent many at once (compressed,
// chunked, multipart; with and without a login), each answer's status and
// time, /api/health asked meanwhile, and the server's resident memory over
// idle at its peak. On SQLite (nothing here waits for the database).
//   bench_peers [--readers N] [--bodies N] [--mb SIZE]
// 144 readers of a 64 MB package and 48 bodies of each kind by default.
// VELSO_BENCH_SERVER names another build's server.
#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/hostile/exchange.hpp"
#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Measures how a separate server process copes with slow downloads and then with bursts of large
// request bodies. main prepares a temporary package directory, names it in the environment, and
// only then starts the server and logs in. readers holds many downloads open while it times small
// requests beside them. After that, bodies runs once for each prepared kind, in turn, so that
// every memory peak belongs to one kind. Both rely on probe_ms for the small requests, which turns
// a failure into a 15 s result.
const char* const kPassword = "bench-admin-1";

struct Args {
  int readers = 144;
  int bodies = 48;
  size_t mb = 64;
};

// Returns an empty string when there is no reply or the status is not 200; main stops on that,
// since the later requests need the token.
std::string login(int port) {
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Post("/api/login", nlohmann::json{{"username", "admin"}, {"password", kPassword}}.dump(),
                    "application/json");
  if (!r || r->status != 200) return "";
  return nlohmann::json::parse(r->body)["token"].get<std::string>();
}

// The time of one request on a connection of its own (15 s when it fails).
double probe_ms(int port, const char* from, const std::string& path, const std::string& token = "") {
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n";
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  bench::Answer a = bench::exchange(port, from, head + "\r\n", "", 15000ms);
  return a.status == 200 ? a.ms : 15000;
}

// Compresses in a single deflate call. That works because the output is sized with deflateBound
// after the stream is set up, which leaves room for the worst case, so Z_FINISH can complete at
// once. The input length goes through uInt and so must stay below 4 GiB.
std::string gzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own format.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from the worst-case size to the bytes really written; total_out is read before
  // the stream is ended.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Encodes data as HTTP chunks of at most 65536 bytes, each led by its size in hex. 70000 bytes
// become a chunk marked 10000 and one marked 1170 (4464 bytes), then the zero chunk that ends the
// body. Empty data gives the zero chunk alone.
std::string chunked(const std::string& data) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < data.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, data.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + data.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Connections with an even index never read, those with an odd index read slowly. The slow thread
// touches only the odd ones and this thread afterwards only the even ones, so no connection is
// shared between threads.
void readers(int port, const std::string& token, const Args& a) {
  std::printf("-- %d readers of a %zu MB package (half silent, half reading 1 KB every 500 ms); load average %s\n",
              a.readers, a.mb, bench::load_average().c_str());
  std::vector<std::unique_ptr<test::RawConn>> conns;
  for (int i = 0; i < a.readers; ++i) {
    const std::string from = "127.0.3." + std::to_string(1 + i / 20);
    conns.push_back(std::make_unique<test::RawConn>(port, from.c_str()));
    conns.back()->send("GET /api/pc/download/green HTTP/1.1\r\nHost: b\r\n\r\n");
  }
  std::atomic<bool> reading{true};
  // Started after conns is complete, as the thread walks the vector without a lock and adding to
  // it could move its storage.
  std::thread slow([&] {
    while (reading) {
      for (size_t i = 1; i < conns.size(); i += 2) conns[i]->read_some(0ms);
      std::this_thread::sleep_for(500ms);
    }
  });
  const auto t0 = clk::now();
  std::this_thread::sleep_for(1000ms);  // every download has begun
  std::vector<double> health, me;
  for (int i = 0; i < 20; ++i) {
    health.push_back(probe_ms(port, "127.0.2.1", "/api/health"));
    me.push_back(probe_ms(port, "127.0.2.1", "/api/me", token));
    std::this_thread::sleep_for(100ms);
  }
  std::printf("/api/health p50 %.1f ms, max %.1f ms; /api/me (logged in) p50 %.1f ms, max %.1f ms\n",
              bench::percentile(health, 0.5), bench::percentile(health, 1.0), bench::percentile(me, 0.5),
              bench::percentile(me, 1.0));
  // Counts from t0 and not from here, so the time spent on the probes is part of the 20 s. If they
  // took longer, this returns at once.
  std::this_thread::sleep_until(t0 + 20s);
  int silent_open = 0;
  // The even indexes number (size + 1) / 2, the total printed below: five connections have silent
  // ones at 0, 2 and 4.
  for (size_t i = 0; i < conns.size(); i += 2) silent_open += conns[i]->ended_by_server(0ms) ? 0 : 1;
  std::printf("after 20 s: %d of %zu silent readers not reset by the server; load average %s\n", silent_open,
              (conns.size() + 1) / 2, bench::load_average().c_str());
  // Must come before the join, which would otherwise wait forever, and the join before conns is
  // destroyed, because the thread still uses it.
  reading = false;
  slow.join();
}

// One request to send many times. The body is already encoded the way the head declares, and the
// head ends with its blank line, since exchange sends both as they are.
struct BodyKind {
  const char* label;
  std::string head, body;
};

// Takes the idle memory, resets the peak, then sends n copies at once while a second thread keeps
// probing /api/health. The order matters: a peak not reset here would still show the kind before.
void bodies(bench::ServerProcess& server, const BodyKind& kind, int n) {
  const int port = server.port();
  std::this_thread::sleep_for(1500ms);  // memory of the kind before given back
  httplib::Client("127.0.0.1", port).Get("/api/health");
  std::this_thread::sleep_for(300ms);
  const long idle = server.rss_kb();
  server.reset_peak();
  std::atomic<bool> running{true};
  // Filled by the prober alone and read only after it is joined, so it needs no lock.
  std::vector<double> health;
  std::thread prober([&] {
    while (running) {
      health.push_back(probe_ms(port, "127.0.2.2", "/api/health"));
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<bench::Answer> answers(static_cast<size_t>(n));
  const auto t0 = clk::now();
  {
    std::vector<std::thread> senders;
    // The senders take the addresses in turn, so 48 bodies mean 12 from each.
    const char* from[] = {"127.0.4.1", "127.0.4.2", "127.0.4.3", "127.0.4.4"};
    for (int i = 0; i < n; ++i)
      senders.emplace_back([&, i] {
        answers[static_cast<size_t>(i)] = bench::exchange(port, from[i % 4], kind.head, kind.body, 120000ms);
      });
    for (auto& t : senders) t.join();
  }
  // Taken before the prober is stopped, as its last probe and pause would otherwise count as
  // answer time.
  const double all_s = std::chrono::duration<double>(clk::now() - t0).count();
  running = false;
  prober.join();
  const long peak = server.peak_kb();
  std::vector<double> ms;
  for (const auto& a : answers) ms.push_back(a.ms);
  const std::string counted = bench::count_statuses(answers);
  std::printf("%d %s at once: %s; answered p50 %.0f ms, max %.0f ms (all within %.1f s); /api/health meanwhile max "
              "%.0f ms\n",
              n, kind.label, counted.c_str(), bench::percentile(ms, 0.5), bench::percentile(ms, 1.0), all_s,
              bench::percentile(health, 1.0));
  std::printf("   server RSS idle %.1f MB, peak %.1f MB (+%.1f MB); load average %s\n", idle / 1024.0, peak / 1024.0,
              (peak - idle) / 1024.0, bench::load_average().c_str());
  std::fflush(stdout);
}

// Each header line in extra must end with its own CRLF; the one added here then forms the blank
// line that closes the head.
std::string post_head(const std::string& path, const std::string& extra) {
  return "POST " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n" + extra + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  Args a;
  // Takes the arguments in pairs. A last flag without a value is ignored, and so is a pair with an
  // unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--readers") a.readers = std::atoi(argv[i + 1]);
    else if (k == "--bodies") a.bodies = std::atoi(argv[i + 1]);
    else if (k == "--mb") a.mb = static_cast<size_t>(std::atol(argv[i + 1]));
  }
  std::string dir = "/tmp/velso-peers-XXXXXX";
  // mkdtemp replaces the X's in place, so dir holds the real path from here on.
  if (!mkdtemp(dir.data())) return 1;
  {
    // The unnamed stream closes at the end of this statement and pkg at the end of the block, so
    // both files are complete before the server starts.
    std::ofstream(dir + "/version.json") << R"({"items": [{"id": "green", "file": "g.zip"}]})";
    std::ofstream pkg(dir + "/g.zip", std::ios::binary);
    const std::string mb(1u << 20, 'z');
    for (size_t i = 0; i < a.mb; ++i) pkg << mb;
  }
  setenv("VELSO_PC_DIR", dir.c_str(), 1);
  // Declared before the server and therefore destroyed after it.
  auto database = test::make_database(test::Backend::sqlite, kPassword);
  bench::ServerProcess server(database->config);
  const std::string token = login(server.port());
  if (token.empty()) {
    std::fprintf(stderr, "the administrator cannot log in\n");
    return 1;
  }
  std::printf("== server RSS at start %.1f MB; load average %s\n", server.rss_kb() / 1024.0, bench::load_average().c_str());
  readers(server.port(), token, a);

  // 20 MiB of a single letter packs very small, so the request is cheap to send and large to
  // unpack.
  const std::string unpacked = "{\"name\":\"" + std::string(20u << 20, 'a') + "\"}";
  const std::string packed = gzip(unpacked);
  std::string keys = "{";
  for (int i = 0; i < 1000000; ++i) keys += "\"k" + std::to_string(i) + "\":1,";
  keys += "\"name\":\"x\"}";
  std::string form = "--b\r\nContent-Disposition: form-data; name=\"entity_type\"\r\n\r\nhouse\r\n"
                     "--b\r\nContent-Disposition: form-data; name=\"entity_id\"\r\n\r\n1\r\n"
                     "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
                     std::string((20u << 20) + 1000, 'f') + "\r\n--b--\r\n";
  // BodyKind stores only the pointer to its label, so this buffer must stay alive and unchanged
  // until the last kind has run.
  char label[128];
  std::snprintf(label, sizeof label, "gzip bodies (%.0f KB on the wire, %.0f MB unpacked)", packed.size() / 1e3,
                unpacked.size() / 1e6);
  const std::vector<BodyKind> kinds = {
      {label,
       post_head("/api/groups", "Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                    std::to_string(packed.size()) + "\r\n"),
       packed},
      {"chunked bodies of 1,000,000 keys (14 MB)",
       post_head("/api/groups", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"), chunked(keys)},
      {"chunked bodies of 1,000,000 keys (14 MB), logged in",
       post_head("/api/groups", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nAuthorization: Bearer " +
                                    token + "\r\n"),
       chunked(keys)},
      {"multipart uploads of 20 MiB + 1,000 bytes",
       post_head("/api/attachments", "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                         std::to_string(form.size()) + "\r\n"),
       form},
      {"multipart uploads of 20 MiB + 1,000 bytes, logged in",
       post_head("/api/attachments", "Content-Type: multipart/form-data; boundary=b\r\nAuthorization: Bearer " + token +
                                         "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n"),
       form},
  };
  std::printf("-- bodies\n");
  for (const auto& k : kinds) bodies(server, k, a.bodies);
  fs::remove_all(dir);
  return 0;
}
