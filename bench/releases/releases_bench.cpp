// The release feed and the update check: GET /api/pc/version over a folder
// of seven items, a check over three loopback sources, and the check of a
// 200 MiB setup program (digest and signature) with its memory growth.
// Each reports its median in milliseconds (p50_ms).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "api/http/app.hpp"
#include "api/routes/routes.hpp"
#include "client/core/check_update.hpp"

namespace fs = std::filesystem;
using velso::json;
namespace vu = velso::client::update;

namespace {

using Clock = std::chrono::steady_clock;

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values:
// with 500 samples, v[250], the 251st.
double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// mkdtemp replaces the six X characters in t itself and returns a pointer into it; the path is
// built from that before t goes away.
fs::path temp_folder(const char* tag) {
  std::string t = std::string("/tmp/velso-bench-") + tag + "-XXXXXX";
  return mkdtemp(t.data());
}

// A feed of seven items, each with its file, served on 127.0.0.1.
struct Feed {
  fs::path dir = temp_folder("feed");
  velso::http::App app;
  std::thread serving;
  explicit Feed(const std::string& host = "127.0.0.1", int port = 0) {
    json items = json::array();
    for (const char* id : {"green", "setup", "standalone-setup", "standalone-zip", "network-zip", "win7_setup",
                           "win7_green"}) {
      std::string file = std::string(id) + ".zip";
      std::ofstream(dir / file) << std::string(4096, 'x');
      // 88 characters is the base64 length of a 64-byte signature, so the entry has a realistic
      // size; the content signs nothing.
      items.push_back({{"id", id}, {"name", id}, {"file", file}, {"sig", std::string(88, 'A')}, {"size", 4096}});
    }
    std::ofstream(dir / "version.json") << json{{"versionName", "1.5.90"}, {"message", "说明"}, {"items", items}}.dump();
    // The variable belongs to the whole process, so with several feeds the last one built sets its
    // value. It is set before the routes are declared and the server starts.
    setenv("VELSO_PC_DIR", dir.c_str(), 1);
    velso::api::routes::declare_release_routes(app);
    // Binding happens here and not in the thread, so the port is known when the constructor
    // returns; port 0 lets the system choose a free one.
    if (!app.bind(host, port)) std::abort();
    serving = std::thread([this] { app.serve(); });
  }
  // stop() has to come before join(), which waits for serve() to return. The folder goes last,
  // when no request can be reading from it.
  ~Feed() {
    app.stop();
    serving.join();
    fs::remove_all(dir);
  }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(app.bound_port()); }
};

void BM_PcVersion(benchmark::State& state) {
  Feed feed;
  httplib::Client cli(feed.root());
  // One kept-alive connection without Nagle's delay, so the samples show the request rather than
  // connection setup or held-back packets.
  cli.set_tcp_nodelay(true);
  cli.set_keep_alive(true);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto res = cli.Get("/api/pc/version");
    if (!res || res->status != 200) state.SkipWithError("request failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["p50_ms"] = median_ms(ms);
}
BENCHMARK(BM_PcVersion)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_CheckThreeSources(benchmark::State& state) {
  // VELSO_API_URL, this PC at the local port and one LAN address: three feeds.
  Feed api;
  Feed office;
  // The sources below supply one port and, for the LAN, bare addresses, so this feed takes the
  // same port as office on a second loopback address.
  Feed lan("127.0.0.2", office.app.bound_port());
  setenv("VELSO_API_URL", api.root().c_str(), 1);
  vu::UpdateSources src;
  const int port = office.app.bound_port();
  src.settings = [port] {
    vu::UpdateSettings s;
    s.local_port = port;
    return s;
  };
  src.prefs = [] { return velso::client::LoginPrefs{}; };
  src.lan_ips = [] { return std::vector<std::string>{"127.0.0.2"}; };
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    json r = vu::check_update("1.5.85", false, src);
    // Each feed offers 1.5.90, which is newer than the 1.5.85 passed in, so any other answer means
    // the check did not work.
    if (r["remote"] != "1.5.90") state.SkipWithError("wrong result");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["p50_ms"] = median_ms(ms);
  // Keeps the address of a feed that is about to stop from reaching later benchmarks.
  unsetenv("VELSO_API_URL");
}
BENCHMARK(BM_CheckThreeSources)->Iterations(100)->Unit(benchmark::kMillisecond);

// Every 3 bytes, or part of 3, become 4 characters: 64 bytes give 88 and 32 give 44.
// EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
std::string b64(const unsigned char* raw, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw, static_cast<int>(n));
  return out;
}

// The peak of the whole process, in KiB on Linux; it never goes down.
long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_VerifySetup200MiB(benchmark::State& state) {
  const size_t size = 200u << 20;
  fs::path dir = temp_folder("setup");
  fs::path file = dir / "velso-setup.exe";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    // The file is written and hashed in 1 MiB pieces, so preparing it does not raise the memory
    // peak by its full size. The size is a whole number of pieces, so the loop ends on it exactly.
    for (size_t done = 0; done < size; done += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      EVP_DigestUpdate(md, chunk.data(), chunk.size());
    }
  }
  unsigned char digest[32];
  unsigned int dn = 0;
  EVP_DigestFinal_ex(md, digest, &dn);
  EVP_MD_CTX_free(md);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kc);
  EVP_PKEY_keygen(kc, &key);
  EVP_PKEY_CTX_free(kc);
  unsigned char pub[32], sig[64];
  size_t pn = 32, sn = 64;
  EVP_PKEY_get_raw_public_key(key, pub, &pn);
  EVP_MD_CTX* sc = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest type, hence the null. The message signed is the 32 raw bytes
  // of the SHA-256 digest, not the file itself.
  EVP_DigestSignInit(sc, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(sc, sig, &sn, digest, dn);
  EVP_MD_CTX_free(sc);
  EVP_PKEY_free(key);
  const json item{{"sig", b64(sig, sn)}, {"size", static_cast<long long>(size)}};
  const std::string pub_b64 = b64(pub, pn);

  // Read after the preparation, so the growth counts only what verification adds above the peak so
  // far; use below that peak shows as 0.
  const long rss_before = max_rss_kb();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // An empty result means the file was accepted.
    if (!vu::verify_setup_file(file, item, static_cast<long long>(size), pub_b64).empty())
      state.SkipWithError("verification failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["p50_ms"] = median_ms(ms);
  state.counters["rss_growth_MiB"] = static_cast<double>(max_rss_kb() - rss_before) / 1024.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_VerifySetup200MiB)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
