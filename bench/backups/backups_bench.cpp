// Backup (POST /api/backups), restore without and with the safety backup
// (POST /api/backups/{name}/restore), the restores of crafted files of
// 7,000,000 rows and of one 31 MB text (which the server must refuse
// quickly, in bounded memory) and the offline
// snapshot (GET /api/sync/offline) on the synthetic village, on SQLite and
// (when VELSO_TEST_MYSQL_* points at a server) on MariaDB; each with its
// latency and the peak resident memory it adds to the idle server.
//   bench_backups [RESIDENTS ...] [--runs N]   (20,000 residents, 5 runs by default)
#include <httplib.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "storage/sealed.hpp"
#include "tests/support/test_server.hpp"
#include "util/files.hpp"

using namespace velso;
namespace fs = std::filesystem;

namespace {

const char* const kPassword = "bench-admin-1";
const char* const kBackupPassword = "bench-backup-1";
constexpr long long kCraftedRows = 7000000;
constexpr size_t kCraftedTextBytes = size_t{31} << 20;  // just under the longest value a restore reads (32 MB)

long long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string(field).size());
  return 0;
}

// Resets the peak to the current resident size (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Sample {
  std::vector<double> ms;
  double peak_mib = 0;
  int status = 0;
  void add(double t, long long idle_kib) {
    ms.push_back(t);
    peak_mib = std::max(peak_mib, (status_kib("VmHWM:") - idle_kib) / 1024.0);
  }
  void print(const char* label) const {
    std::printf("%-34s p50 %8.1f ms  p90 %8.1f ms  max %8.1f ms  peak +%6.1f MiB  (n=%zu, status %d)\n", label,
                bench::percentile(ms, 0.5), bench::percentile(ms, 0.9), bench::percentile(ms, 1.0), peak_mib,
                ms.size(), status);
    std::fflush(stdout);
  }
};

double since_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One timed request; its peak memory over the idle size. A status other
// than the expected one ends the benchmark.
json timed(httplib::Client& c, const std::string& method, const std::string& path, const json& body,
           const std::string& token, Sample& s, int expected = 200) {
  httplib::Headers h{{"Authorization", "Bearer " + token}};
  const long long idle = status_kib("VmRSS:");
  reset_peak();
  auto t0 = std::chrono::steady_clock::now();
  auto r = method == "GET" ? c.Get(path, h) : c.Post(path, h, body.dump(), "application/json");
  double t = since_ms(t0);
  if (!r || (r->status != expected && r->status != 200)) {
    std::fprintf(stderr, "%s %s failed: %s\n", method.c_str(), path.c_str(), r ? r->body.substr(0, 300).c_str() : "no reply");
    std::exit(1);
  }
  s.status = r->status;
  s.add(t, idle);
  return json::parse(r->body, nullptr, false);
}

// kCraftedRows resident rows of one unknown key each.
std::string crafted_rows() {
  std::string text = "{\"exported_at\": \"2026-01-01 00:00:00\", \"version\": 4, \"tables\": {\"users\": [], "
                     "\"residents\": [";
  text.reserve(static_cast<size_t>(kCraftedRows) * 16 + 64);
  for (long long i = 0; i < kCraftedRows; ++i) {
    text += i ? ",{\"x\":" : "{\"x\":";
    text += std::to_string(i % 1000);
    text += '}';
  }
  text += "]}}";
  return text;
}

// One notice whose title is kCraftedTextBytes of hex digits (which deflate
// only about twice, within the ratio a restore takes).
std::string crafted_text() {
  std::string text = "{\"tables\": {\"users\": [], \"notices\": [{\"title\": \"";
  std::uint32_t x = 20260615;
  for (size_t i = 0; i < kCraftedTextBytes; ++i) {
    x = x * 1664525u + 1013904223u;
    text += "0123456789abcdef"[x >> 28];
  }
  return text + "\"}]}}";
}

// The dump sealed as a backup in the backup folder; its size.
size_t write_crafted_backup(const fs::path& file, std::string text) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  zip_source_keep(out);
  zip_int64_t i = zip_file_add(za, "velso_backup_crafted.json", zip_source_buffer(za, text.data(), text.size(), 0), 0);
  zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 9);
  zip_close(za);
  std::string zipped;
  zip_source_open(out);
  char buf[65536];
  for (zip_int64_t n; (n = zip_source_read(out, buf, sizeof buf)) > 0;) zipped.append(buf, static_cast<size_t>(n));
  zip_source_close(out);
  zip_source_free(out);
  std::string().swap(text);
  std::string sealed = storage::encrypt_backup_bytes(zipped, kBackupPassword);
  files::write_atomic(file, sealed);
  return sealed.size();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  int runs = 5;
  std::vector<long long> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else
      sizes.push_back(std::atoll(a.c_str()));
  }
  if (sizes.empty()) sizes = {20000};
  const fs::path folder = fs::temp_directory_path() / ("velso-bench-backups-" + std::to_string(getpid()));
  setenv("VELSO_BACKUP_DIR", folder.c_str(), 1);
  setenv("VELSO_UPLOAD_DIR", (folder / "uploads").c_str(), 1);

  for (long long n : sizes) {
    for (auto [b, backend] : bench::backends()) {
      fs::remove_all(folder);
      fs::create_directories(folder);
      auto village = bench::new_village_database(b, backend, n, kPassword);
      api::Server server(village.database->config);
      if (!server.bind("127.0.0.1", 0)) return 1;
      server.start_background();
      httplib::Client c("127.0.0.1", server.port());
      c.set_read_timeout(600, 0);
      std::string token = bench::admin_token(server.port(), kPassword);

      Sample backup, restore, restore_safety, crafted, snapshot;
      std::string name;
      size_t size = 0;
      for (int i = 0; i < runs; ++i) {
        json made = timed(c, "POST", "/api/backups", {{"password", kBackupPassword}}, token, backup);
        name = made["name"];
        size = made["size"];
      }
      std::printf("backup file %.1f MiB\n", size / 1048576.0);
      backup.print("backup");
      const json plain = {{"confirm_text", "恢复备份"}, {"password", kBackupPassword}, {"backup_first", false}};
      json safety = plain;
      safety["backup_first"] = true;
      for (int i = 0; i < runs; ++i) {
        timed(c, "POST", "/api/backups/" + name + "/restore", plain, token, restore);
        token = bench::admin_token(server.port(), kPassword);  // a restore refuses earlier tokens
        timed(c, "POST", "/api/backups/" + name + "/restore", safety, token, restore_safety);
        token = bench::admin_token(server.port(), kPassword);
      }
      restore.print("restore");
      restore_safety.print("restore with safety backup");
      for (int i = 0; i < 4 * runs; ++i) timed(c, "GET", "/api/sync/offline", nullptr, token, snapshot);
      snapshot.print("offline snapshot");

      const size_t crafted_size = write_crafted_backup(folder / "velso_backup_crafted.vbak", crafted_rows());
      std::printf("crafted file of %lld rows: %.0f KiB\n", kCraftedRows, crafted_size / 1024.0);
      json refused = timed(c, "POST", "/api/backups/velso_backup_crafted.vbak/restore", plain, token, crafted, 400);
      crafted.print("restore of the crafted file");
      std::printf("  %s\n", refused.value("detail", "").c_str());
      const size_t long_size = write_crafted_backup(folder / "velso_backup_long.vbak", crafted_text());
      std::printf("crafted file of one %zu MB text: %.0f KiB\n", kCraftedTextBytes >> 20, long_size / 1024.0);
      Sample long_text;
      refused = timed(c, "POST", "/api/backups/velso_backup_long.vbak/restore", plain, token, long_text, 400);
      long_text.print("restore of the long text");
      std::printf("  %s\n", refused.value("detail", "").c_str());
      server.stop();
    }
  }
  fs::remove_all(folder);
  return 0;
}
