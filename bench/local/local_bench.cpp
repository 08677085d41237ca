// Time of the local server start from the call to the first health answer:
// on an existing database, on a new one (created and seeded), and on a
// sealed database of 20,000 residents opened with the remembered password;
// and the exit seal of that database.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/db_crypto.hpp"
#include "storage/local/local_api.hpp"
#include "storage/prefs.hpp"
#include "platform/netif.hpp"

namespace fs = std::filesystem;
using namespace velso;

namespace {

// A private data folder and port for one benchmark.
struct Home {
  fs::path root;
  Home() {
    // mkdtemp() writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velso-bench-local-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("VELSO_BIND_HOST", "127.0.0.1", 1);
    setenv("VELSO_LOCAL_PORT", std::to_string(velso::platform::free_loopback_port()).c_str(), 1);
    setenv("VELSO_INITIAL_ADMIN_PASSWORD", "bench-admin-1", 1);
    // db() expects velso.db under data_dir(), so a database path inherited from the caller's shell
    // must not stay set.
    unsetenv("VELSO_SQLITE_PATH");
    storage::testing::reset_process_state();
  }
  // The process state is reset before the folder goes. The error_code form of remove_all() reports
  // a failure without throwing, which matters because an exception leaving a destructor ends the
  // program.
  ~Home() {
    storage::testing::reset_process_state();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path db() const { return fs::path(storage::data_dir()) / "velso.db"; }
};

// Fills the database file directly through SQLite, so the tables must exist already. Households
// hold four people: i = 0 to 3 belong to H0 and i = 7 to H1. The household_id of i / 4 + 1 counts
// on the new households getting the ids 1, 2, 3 and so on.
void add_residents(const fs::path& db, int n) {
  sqlite3* c = nullptr;
  sqlite3_open(db.c_str(), &c);
  // One transaction around all inserts spares SQLite a commit for each row.
  sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* h = nullptr;
  sqlite3_prepare_v2(c, "INSERT INTO households(household_no, head_name) VALUES(?, ?)", -1, &h, nullptr);
  sqlite3_stmt* r = nullptr;
  sqlite3_prepare_v2(c,
                     "INSERT INTO residents(household_id, name, id_card, gender, birth_date, relation, life_status, "
                     "phone) VALUES(?, ?, ?, ?, ?, ?, '在世', ?)",
                     -1, &r, nullptr);
  for (int i = 0; i < n; ++i) {
    if (i % 4 == 0) {
      std::string no = "H" + std::to_string(i / 4), head = "户主" + std::to_string(i / 4);
      sqlite3_bind_text(h, 1, no.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(h, 2, head.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(h);
      // A stepped statement must be reset before SQLite accepts new bindings for the next round.
      sqlite3_reset(h);
    }
    std::string name = "村民" + std::to_string(i);
    // The year in the number agrees with birth below: i = 7 gives 1957 in both. The parts of 8, 2,
    // 4 and 4 digits make 18.
    std::string idc = "43010219" + std::to_string(50 + i % 50) + "0101" + std::to_string(1000 + i % 9000);
    std::string birth = std::to_string(1950 + i % 50) + "-01-01";
    std::string phone = "139" + std::to_string(10000000 + i);
    sqlite3_bind_int(r, 1, i / 4 + 1);
    sqlite3_bind_text(r, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(r, 3, idc.c_str(), -1, SQLITE_TRANSIENT);
    // Literals live as long as the program, so SQLITE_STATIC lets SQLite use them in place; the
    // local strings need SQLITE_TRANSIENT, which copies them.
    sqlite3_bind_text(r, 4, i % 2 ? "男" : "女", -1, SQLITE_STATIC);
    sqlite3_bind_text(r, 5, birth.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(r, 6, i % 4 == 0 ? "户主" : "子女", -1, SQLITE_STATIC);
    sqlite3_bind_text(r, 7, phone.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(r);
    sqlite3_reset(r);
  }
  // Both statements are finalized before the close, since sqlite3_close() refuses a connection
  // that still has open ones.
  sqlite3_finalize(h);
  sqlite3_finalize(r);
  sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(c);
}

// The warm start outside the loop creates the database, so each timed start finds one. The
// shutdown falls in the paused part.
void BM_StartExistingDatabase(benchmark::State& state) {
  Home home;
  { local::LocalApi warm; warm.start(); }  // creates the database once
  for (auto _ : state) {
    local::LocalApi api;
    api.start();
    state.PauseTiming();
    api.shutdown(false);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartExistingDatabase)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StartNewDatabase(benchmark::State& state) {
  Home home;
  for (auto _ : state) {
    state.PauseTiming();
    // The -wal and -shm companions go too, so that the new database does not meet a log of the old
    // one. fs::remove() just returns false for a file that is not there, as in the first round.
    fs::remove(home.db());
    fs::remove(home.db().string() + "-wal");
    fs::remove(home.db().string() + "-shm");
    state.ResumeTiming();
    local::LocalApi api;
    api.start();
    state.PauseTiming();
    api.shutdown(false);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartNewDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);

// A sealed database of 20,000 residents with its password remembered.
void make_sealed_village(Home& home) {
  {
    local::LocalApi api;
    api.start();
    api.shutdown(false);
  }
  // The order matters: the first start made the tables, the rows go in while the file is still
  // plain and no server runs, and only then is it encrypted and sealed.
  add_residents(home.db(), 20000);
  storage::enable_encryption("bench-secret", true);
  storage::seal_database();
}

void BM_StartSealed20kRemembered(benchmark::State& state) {
  Home home;
  make_sealed_village(home);
  for (auto _ : state) {
    state.PauseTiming();
    storage::testing::reset_process_state();  // a new process: nothing held
    state.ResumeTiming();
    local::LocalApi api;
    api.start();
    state.PauseTiming();
    // Sealing again, untimed, puts the database back in the state the next round starts from.
    api.shutdown(true);
    state.ResumeTiming();
  }
  // Read after the loop, when the last shutdown has sealed the file. The unit is 1,000,000 bytes.
  state.counters["sealed_MB"] = static_cast<double>(fs::file_size(home.db().string() + ".enc")) / 1e6;
}
BENCHMARK(BM_StartSealed20kRemembered)->Unit(benchmark::kMillisecond)->Iterations(5);

// The mirror of the sealed start: here the reset and the start are paused, and the shutdown is
// what gets timed.
void BM_ExitSeal20k(benchmark::State& state) {
  Home home;
  make_sealed_village(home);
  for (auto _ : state) {
    state.PauseTiming();
    storage::testing::reset_process_state();
    local::LocalApi api;
    api.start();
    state.ResumeTiming();
    api.shutdown(true);  // stop the server, then seal and delete the working copy
  }
}
BENCHMARK(BM_ExitSeal20k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
