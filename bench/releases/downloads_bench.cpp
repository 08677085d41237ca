// Release downloads against the standalone server run as a process of its
// own: slow readers of a large package from one address (the server's
// resident memory at start and at its peak while they read), then one
// download read at full speed (its time, its bytes compared with the file).
//   bench_downloads [--readers N] [--mb SIZE] [--seconds S] [--rss-limit MB]
// 24 readers of 200 MB for 10 s by default; readers are started one after
// another and no more once the server passes the limit (4,096 MB).
// VELSO_BENCH_SERVER names another build's server.
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

const char* const kPassword = "bench-admin-1";

struct Args {
  int readers = 24;
  size_t mb = 200;
  double seconds = 10;
  long rss_limit_mb = 4096;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--readers") a.readers = std::atoi(argv[i + 1]);
    else if (k == "--mb") a.mb = static_cast<size_t>(std::atol(argv[i + 1]));
    else if (k == "--seconds") a.seconds = std::atof(argv[i + 1]);
    else if (k == "--rss-limit") a.rss_limit_mb = std::atol(argv[i + 1]);
  }
  return a;
}

// A package of pseudo-random bytes.
void write_package(const fs::path& file, size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (size_t done = 0; done < bytes;) {
    for (auto& v : block) v = rng();
    const size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// A reader that takes 64 KiB every 50 ms through a small receive buffer.
class SlowReader {
 public:
  SlowReader(int port, const char* from) : conn_(port, from) {
    conn_.send("GET /api/pc/download/setup HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
    reading_ = std::thread([this] {
      while (!stop_) {
        if (!conn_.readable(std::chrono::milliseconds(50))) continue;
        std::string got = conn_.read_some(std::chrono::milliseconds(0));
        if (got.empty()) break;
        bytes_ += got.size();
        for (int i = 0; i < 7 && !stop_; ++i) {  // about 64 KiB in 8 reads of 8 KiB
          got = conn_.read_some(std::chrono::milliseconds(0));
          bytes_ += got.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~SlowReader() {
    stop_ = true;
    reading_.join();
  }
  size_t bytes() const { return bytes_; }

 private:
  test::RawConn conn_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> bytes_{0};
  std::thread reading_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const Args args = parse(argc, argv);
  const fs::path dir = fs::temp_directory_path() / ("velso-bench-downloads-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const size_t size = args.mb << 20;
  write_package(dir / "setup.exe", size);
  std::ofstream(dir / "version.json") << R"({"items": [{"id": "setup", "file": "setup.exe"}]})";
  setenv("VELSO_PC_DIR", dir.c_str(), 1);
  {
    auto database = test::make_database(test::Backend::sqlite, kPassword);
    bench::ServerProcess server(database->config);
    std::printf("load average %s\n", bench::load_average().c_str());
    const long start = server.rss_kb();
    server.reset_peak();
    std::vector<std::unique_ptr<SlowReader>> readers;
    auto t0 = clk::now();
    for (int i = 0; i < args.readers; ++i) {
      readers.push_back(std::make_unique<SlowReader>(server.port(), "127.0.0.2"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (server.rss_kb() > args.rss_limit_mb * 1024) {
        std::printf("server RSS past %ld MB with %d readers: no more started\n", args.rss_limit_mb, i + 1);
        break;
      }
    }
    while (std::chrono::duration<double>(clk::now() - t0).count() < args.seconds)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t read = 0;
    for (const auto& r : readers) read += r->bytes();
    const long peak = server.peak_kb(), during = server.rss_kb();
    const size_t count = readers.size();
    readers.clear();
    std::printf("%zu slow readers of a %zu MB package, %.0f s: server RSS at start %.1f MB, peak %.1f MB "
                "(growth %.1f MB, %.1f MB a reader), at the end %.1f MB; %.0f MB read in all\n",
                count, args.mb, args.seconds, start / 1024.0, peak / 1024.0, (peak - start) / 1024.0,
                count ? (peak - start) / 1024.0 / static_cast<double>(count) : 0.0, during / 1024.0, read / 1048576.0);

    // One download at full speed, compared with the file as it arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_read_timeout(300);
    std::ifstream file(dir / "setup.exe", std::ios::binary);
    std::vector<char> want;
    size_t got = 0;
    bool same = true;
    server.reset_peak();
    const long before = server.rss_kb();
    auto t1 = clk::now();
    auto res = cli.Get("/api/pc/download/setup", [&](const char* data, size_t n) {
      want.resize(n);
      file.read(want.data(), static_cast<std::streamsize>(n));
      same = same && file.gcount() == static_cast<std::streamsize>(n) && std::memcmp(want.data(), data, n) == 0;
      got += n;
      return true;
    });
    const double s = std::chrono::duration<double>(clk::now() - t1).count();
    std::printf("one download at full speed: status %d, %zu of %zu bytes, %s, %.2f s (%.0f MB/s), "
                "server RSS growth %.1f MB\n",
                res ? res->status : 0, got, size, same && got == size ? "bytes as in the file" : "BYTES DIFFER", s,
                got / 1048576.0 / s, (server.peak_kb() - before) / 1024.0);
    std::printf("load average %s\n", bench::load_average().c_str());
  }
  fs::remove_all(dir);
  return 0;
}
