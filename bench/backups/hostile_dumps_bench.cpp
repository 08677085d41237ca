// Hostile backup files against the standalone server run as a process of
// its own: each file is uploaded (POST /api/backups/upload) and restored
// from the backup folder (POST /api/backups/{name}/restore), with each
// answer's status and time, the peak resident memory it adds to the idle
// server, and how long writes sent during the restore waited. The files: an
// array under a key of its own, empty rows, blanks, nested brackets (each of
// MIB unpacked), rows of no table of this system, one 60 MB text, and two
// that are taken: texts in a table the database lacks beside a usable one,
// and one resident row of members no column has (read again in the restore).
//   bench_hostile_dumps [--mib N] [--backend sqlite|mysql]   (1024 MiB by default)
// VELSO_BENCH_SERVER names another build's server.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/core/auth.hpp"
#include "api/modules/backups/internal.hpp"
#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"
#include "tests/support/test_server.hpp"
#include "util/text.hpp"

using namespace velso;
namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

const char* const kPassword = "bench-admin-1";

double since_ms(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

// A legacy zip of one JSON entry written to the file as it is deflated:
// head, piece again and again until the text passes bytes, tail.
void write_dump(const fs::path& file, const std::string& head, const std::string& piece, size_t bytes,
                const std::string& tail) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  api::backups::ZipWriter w("velso_backup_hostile.json",
                            [&](std::string_view b) { out.write(b.data(), static_cast<std::streamsize>(b.size())); });
  w.add(head);
  std::string run;
  while (run.size() < (size_t{1} << 20)) run += piece;
  for (size_t n = head.size(); n < bytes; n += run.size()) w.add(run);
  w.add(tail);
  w.finish();
}

struct Figures {
  int status = 0;
  double ms = 0, peak_mib = 0;
  std::string detail;
};

Figures measure(const bench::ServerProcess& server, const std::function<httplib::Result()>& send) {
  const long idle = server.rss_kb();
  server.reset_peak();
  auto t0 = clk::now();
  auto r = send();
  Figures f;
  f.ms = since_ms(t0);
  f.peak_mib = (server.peak_kb() - idle) / 1024.0;
  if (r) {
    f.status = r->status;
    auto body = nlohmann::json::parse(r->body, nullptr, false);
    const char* key = body.is_object() && body.contains("detail") ? "detail" : "msg";
    f.detail = body.is_object() && body.contains(key) && body[key].is_string()
                   ? text::utf8_prefix(body[key].get<std::string>(), 60)
                   : "";
  }
  return f;
}

void run(test::Backend b, const char* backend, size_t bytes) {
  auto database = test::make_database(b, kPassword);
  bench::ServerProcess server(database->config);
  const int port = server.port();
  const std::string token = bench::admin_token(port, kPassword);
  const fs::path backups = fs::path(server.dir()) / "backups";
  fs::create_directories(backups);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(900, 0);
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  std::printf("== %s, %zu MiB unpacked; load average %s ==\n", backend, bytes >> 20, bench::load_average().c_str());

  std::string text(60u << 20, '\0');
  std::uint32_t x = 20260615;
  for (auto& ch : text) {
    x = x * 1664525u + 1013904223u;
    ch = "0123456789abcdef"[x >> 28];
  }
  const std::string admin_row = nlohmann::json{{"id", 1.0},
                                               {"username", "admin"},
                                               {"password_hash", api::bcrypt_hash(kPassword)},
                                               {"display_name", "admin"},
                                               {"role", "admin"},
                                               {"status", 1.0}}
                                    .dump();
  struct Dump {
    const char* what;
    std::string head, piece;
    size_t bytes;
    std::string tail;
  } dumps[] = {
      {"an array under a key of its own", R"({"tables":{"residents":[]},"x":[)", "0,", bytes, "0]}"},
      {"empty rows", R"({"tables":{"users":[)", "{},", bytes, "{}]}}"},
      {"blanks", R"({"tables":{"users":[])", "        ", bytes, "}}"},
      {"nested brackets", R"({"tables":{"users":)", "[", bytes, ""},
      {"no table of this system (notices)", R"({"tables":{"notices":[)",
       R"({"title":")" + std::string(180, 'n') + R"(","content":"x"},)", bytes / 8, R"({"title":"t"}]}})"},
      {"one 60 MB text", R"({"tables":{"users":[],"notices":[{"title":")", text, text.size(), R"("}]}})"},
      {"taken: 1 MiB texts in a table the database lacks", R"({"tables":{"users":[)" + admin_row + R"(],"junk":[)",
       "\"" + std::string((1u << 20) - 4, 'j') + "\",", bytes, "\"j\"]}}"},
      {"taken: members no column has in one resident row", R"({"tables":{"users":[)" + admin_row +
       R"(],"residents":[{)", R"("zz":0,)", bytes, R"("name":"甲"}]}})"},
  };
  std::string().swap(text);
  int n = 0;
  for (const auto& d : dumps) {
    const std::string name = "velso_backup_hostile_" + std::to_string(++n) + ".zip";
    write_dump(backups / name, d.head, d.piece, d.bytes, d.tail);
    std::ifstream in(backups / name, std::ios::binary);
    const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s: %.1f MiB zip\n", d.what, zip.size() / 1048576.0);
    if (zip.size() < (200u << 20)) {
      Figures up = measure(server, [&] {
        httplib::MultipartFormDataItems form = {{"file", zip, "hostile.zip", "application/zip"},
                                                {"password", "bench-backup-1", "", ""}};
        return c.Post("/api/backups/upload", auth, form);
      });
      std::printf("  upload:  %d in %8.0f ms, peak +%7.1f MiB  %s\n", up.status, up.ms, up.peak_mib, up.detail.c_str());
    }
    // Writes of another clerk, one after the other while the restore runs:
    // the longest any of them waited.
    std::atomic<bool> restoring{true};
    std::future<double> write_wait = std::async(std::launch::async, [&, auth] {
      httplib::Client w("127.0.0.1", port);
      w.set_read_timeout(900, 0);
      double longest = 0;
      while (restoring) {
        auto t0 = clk::now();
        auto r = w.Put("/api/org", auth, R"({"village_name":"青山村"})", "application/json");
        longest = std::max(longest, r && r->status == 200 ? since_ms(t0) : -1.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return longest;
    });
    Figures rs = measure(server, [&] {
      return c.Post("/api/backups/" + name + "/restore", auth,
                    R"({"confirm_text":"恢复备份","password":"bench-backup-1","backup_first":false})", "application/json");
    });
    restoring = false;
    std::printf("  restore: %d in %8.0f ms, peak +%7.1f MiB, writes meanwhile waited up to %.0f ms  %s\n", rs.status,
                rs.ms, rs.peak_mib, write_wait.get(), rs.detail.c_str());
    std::fflush(stdout);
    if (rs.status == 200) auth = {{"Authorization", "Bearer " + bench::admin_token(port, kPassword)}};  // a restore ends earlier tokens
    fs::remove(backups / name);
  }
  std::printf("load average %s\n", bench::load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const bench::VillageArgs args = bench::parse_village_args(argc, argv, {0}, {{"mib", 1024}});
  const size_t bytes = static_cast<size_t>(args.options.at("mib")) << 20;
  for (const auto& [b, name] : bench::chosen_backends(args)) run(b, name, bytes);
  return 0;
}
