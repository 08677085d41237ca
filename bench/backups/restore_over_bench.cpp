// The restore of a village's newest backup over that same village
// (POST /api/backups/{name}/restore, no safety backup) against the
// standalone server run as a process of its own: its time and the peak
// resident memory it adds to the server. On SQLite the floor beside it: the
// sqlite3 shell wiping and refilling a copy of the same file from a second
// copy in one transaction. On MariaDB too when VELSO_TEST_MYSQL_* points at
// a server (no floor there).
//   bench_restore_over [RESIDENTS ...] [--runs N] [--backend sqlite|mysql]
// 200,000 residents, 1 run by default. VELSO_BENCH_SERVER names another
// build's server.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "bench/server/server_process.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

const char* const kPassword = "bench-admin-1";
const char* const kBackupPassword = "bench-backup-1";

double ms_since(clk::time_point t) { return std::chrono::duration<double, std::milli>(clk::now() - t).count(); }

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// The sqlite3 shell's wipe and refill of every table of a copy of the file,
// from a second copy, in one transaction; its time in ms (negative on failure).
double shell_floor(const std::string& db_path, db::Connection& c, const fs::path& work) {
  fs::create_directories(work);
  const fs::path target = work / "target.db", source = work / "source.db";
  for (const auto& p : {target, source}) {
    fs::remove(p);
    const std::string copy = "sqlite3 " + quoted(db_path) + " \".backup " + quoted(p.string()) + "\"";
    if (std::system(copy.c_str()) != 0) return -1;
  }
  std::string script = "PRAGMA journal_mode=WAL;\nPRAGMA foreign_keys=OFF;\nATTACH " + quoted(source.string()) +
                       " AS src;\nBEGIN;\n";
  for (const auto& r : c.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    const std::string t = "\"" + r["name"].get<std::string>() + "\"";
    script += "DELETE FROM main." + t + ";\nINSERT INTO main." + t + " SELECT * FROM src." + t + ";\n";
  }
  script += "COMMIT;\n";
  c.commit();
  const fs::path sql = work / "refill.sql";
  std::ofstream(sql) << script;
  const std::string run = "sqlite3 " + quoted(target.string()) + " < " + quoted(sql.string()) + " > /dev/null";
  const auto t0 = clk::now();
  const int rc = std::system(run.c_str());
  const double ms = ms_since(t0);
  fs::remove_all(work);
  return rc == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const bench::VillageArgs args = bench::parse_village_args(argc, argv, {200000}, {{"runs", 1}});
  const long long runs = args.options.at("runs");
  for (long long n : args.sizes)
    for (const auto& [b, name] : bench::chosen_backends(args)) {
      auto village = bench::new_village_database(b, name, n, kPassword);
      {
        // Stored file names in the form the server gives them, which a restore checks.
        auto c = village.database->connect();
        c->exec(b == test::Backend::sqlite
                    ? "UPDATE attachments SET stored_name = '20260615_' || printf('%032x', id) || '.jpg'"
                    : "UPDATE attachments SET stored_name = CONCAT('20260615_', LOWER(LPAD(HEX(id), 32, '0')), '.jpg')");
        c->commit();
      }
      bench::ServerProcess server(village.database->config);
      const std::string token = bench::admin_token(server.port(), kPassword);
      httplib::Client cli("127.0.0.1", server.port());
      cli.set_read_timeout(1800);
      httplib::Headers auth = {{"Authorization", "Bearer " + token}};
      std::printf("load average %s\n", bench::load_average().c_str());
      auto made = cli.Post("/api/backups", auth, nlohmann::json{{"password", kBackupPassword}}.dump(), "application/json");
      if (!made || made->status != 200) {
        std::fprintf(stderr, "backup failed: %s\n", made ? made->body.substr(0, 300).c_str() : "no reply");
        return 1;
      }
      const auto backup = nlohmann::json::parse(made->body);
      const std::string backup_name = backup["name"].get<std::string>();
      std::printf("backup of %lld residents on %s: %.1f MiB file\n", n, name, backup["size"].get<double>() / 1048576.0);
      for (long long i = 0; i < runs; ++i) {
        const long before = server.rss_kb();
        server.reset_peak();
        const auto t0 = clk::now();
        auto r = cli.Post("/api/backups/" + backup_name + "/restore", auth,
                          nlohmann::json{{"confirm_text", "恢复备份"}, {"password", kBackupPassword}, {"backup_first", false}}
                              .dump(),
                          "application/json");
        const double ms = ms_since(t0);
        std::printf("restore %lld over the same village on %s, %lld residents: %s in %.0f ms; server RSS before %.1f MB, "
                    "peak %.1f MB (growth %.1f MB)\n",
                    i + 1, name, n, r ? std::to_string(r->status).c_str() : "no reply", ms, before / 1024.0,
                    server.peak_kb() / 1024.0, (server.peak_kb() - before) / 1024.0);
        if (!r || r->status != 200) {
          std::fprintf(stderr, "restore failed: %s\n", r ? r->body.substr(0, 300).c_str() : "no reply");
          return 1;
        }
        // Logs in again: the restore refused every earlier token.
        auth = {{"Authorization", "Bearer " + bench::admin_token(server.port(), kPassword)}};
        std::fflush(stdout);
      }
      if (b == test::Backend::sqlite) {
        auto c = village.database->connect();
        const double floor_ms =
            shell_floor(village.database->config.sqlite_path, *c, fs::path(server.dir()) / "floor");
        std::printf("floor on sqlite, %lld residents: the sqlite3 shell's wipe and refill in one transaction %.0f ms\n",
                    n, floor_ms);
      }
      std::printf("load average %s\n", bench::load_average().c_str());
      std::fflush(stdout);
    }
  return 0;
}
