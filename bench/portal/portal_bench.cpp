// Ledger records and summary over 20,000 entries and the reimbursement
// summary over 5,000 records of one clerk, on SQLite and (when
// VELSO_TEST_MYSQL_* points at a server) on MariaDB. One keep-alive
// connection per case, so the figures are single-request latencies.
//   bench_portal [--entries N] [--records N] [--seconds S] [--only LABEL-PART]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/core/auth.hpp"
#include "bench/server/load.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

// Maps an index to a valid date that repeats from run to run. The day moves with each step and
// stays within 1 to 28, so it exists in every month; the month moves every 250 indexes and the
// year every 3,000, cycling from 2020 to 2025. Index 3250 gives year 20+1, month 1+13%12 and day
// 1+2, so "2021-02-03".
std::string date_of(long long i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "20%02lld-%02lld-%02lld", 20 + (i / 3000) % 6, 1 + (i / 250) % 12, 1 + i % 28);
  return buf;
}

// Writes both tables for one clerk from the index alone, so the same counts give the same rows.
// Rows are gathered in memory and sent in one run_many per table.
void fill(db::Connection& c, long long clerk, long long entries, long long records) {
  std::vector<db::Args> rows;
  for (long long i = 0; i < entries; ++i) {
    // Every fourth entry is income. Index 4 gives an income of 504.04 and index 5 an expense of
    // 15.05. The notes cycle through 700 texts, so a keyword search has both hits and misses.
    bool income = i % 4 == 0;
    char amount[32];
    std::snprintf(amount, sizeof amount, "%lld.%02lld", income ? 500 + i % 3000 : 10 + i % 900, i % 100);
    rows.push_back({income ? "income" : "expense", "", amount, date_of(i), "摘要 " + std::to_string(i % 700), clerk});
  }
  c.run_many("INSERT INTO ledger_records (type, category, amount, record_date, note, created_by) VALUES (%s,%s,%s,%s,%s,%s)",
             rows);
  static const char* statuses[] = {"pending", "invoiced", "counted", "claimed", "paid"};
  rows.clear();
  // The statuses rotate by index, so 5,000 records put 1,000 in each of the five. One date serves
  // as both occur_date and registered_at.
  for (long long i = 0; i < records; ++i) {
    char amount[32];
    std::snprintf(amount, sizeof amount, "%lld.%02lld", 5 + i % 400, i % 100);
    std::string d = date_of(i);
    rows.push_back({clerk, statuses[i % 5], d, "办公", amount, "事由", "", d});
  }
  c.run_many("INSERT INTO reimburse_records (created_by, status, occur_date, category, amount, summary, note, registered_at) "
             "VALUES (%s,%s,%s,%s,%s,%s,%s,%s)",
             rows);
  // The server reads through other connections, which see these rows only after the commit.
  c.commit();
}

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a value already set in the environment. This runs before any server
  // or user is made, so each password hashed below is created with it in place.
  setenv("VELSO_BCRYPT_COST", "4", 0);
  long long entries = 20000, records = 5000;
  double seconds = 2.0;
  std::string only;
  // Arguments are read as flag and value pairs. A last flag without a value is ignored, and an
  // unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--entries") entries = std::atoll(argv[i + 1]);
    if (a == "--records") records = std::atoll(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--only") only = argv[i + 1];
  }
  for (auto b : {test::Backend::sqlite, test::Backend::mysql}) {
    const char* backend = b == test::Backend::sqlite ? "SQLite" : "MariaDB";
    if (b == test::Backend::mysql && !test::mysql_available()) {
      std::printf("MariaDB: skipped (no VELSO_TEST_MYSQL_*)\n");
      continue;
    }
    // Built inside the loop, so each backend starts with its own server, which goes away at the
    // end of the pass.
    test::TestServer srv(b);
    long long clerk = srv.add_user("clerk", "bench-pass-1", "staff");
    {
      auto c = srv.connect();
      // The clerk flag and the PIN hash are written straight into the users row, because add_user
      // is given only a name, a password and a role. The PIN has to match the one posted to unlock
      // below.
      c->exec("UPDATE users SET is_reimburse_clerk=1, portal_pin_hash=%s WHERE id=%s", {api::bcrypt_hash("1234"), clerk});
      c->commit();
    }
    std::string token = srv.login("clerk", "bench-pass-1");
    auto unlock = srv.client().post("/api/portal/auth/unlock", {{"pin", "1234"}}, token);
    // Portal requests carry two headers, the login token and the unlock token. If the unlock reply
    // has no token the second header is empty, and the status printed with each case shows how the
    // server answered.
    std::multimap<std::string, std::string> headers = {{"Authorization", "Bearer " + token},
                                                       {"X-Portal-Unlock", unlock.body.value("unlock_token", "")}};
    // The first portal request makes the tables.
    srv.client().send("GET", "/api/portal/ledger/summary", "", headers);
    {
      auto c = srv.connect();
      fill(*c, clerk, entries, records);
    }
    std::printf("\n== %s, %lld ledger entries, %lld reimbursement records\n", backend, entries, records);
    // The filters fit the generated rows: with the default counts, month 2021-03 holds exactly the
    // entries 3500 to 3749, and the encoded q is the note prefix "摘要 1".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ledger records (all)", "/api/portal/ledger/records"},
        {"ledger records month+q", "/api/portal/ledger/records?month=2021-03&q=%E6%91%98%E8%A6%81%201"},
        {"ledger summary", "/api/portal/ledger/summary"},
        {"ledger summary month+type+q", "/api/portal/ledger/summary?month=2021-03&type=expense&q=1"},
        {"reimburse summary", "/api/portal/reimburse/summary"},
        {"reimburse records pending", "/api/portal/reimburse/records"},
    };
    for (const auto& [label, path] : cases) {
      // An empty filter is found at position 0 of any label, so without --only all cases run.
      // "--only reimburse" keeps the last two.
      if (label.find(only) == std::string::npos) continue;
      // One request outside the timing puts the status, and the total if the reply has a numeric
      // one, into the printed label, so a fast error reply is not mistaken for a good figure.
      auto probe = srv.client().send("GET", path, "", headers);
      std::string check = "status " + std::to_string(probe.status);
      if (probe.body.is_object() && probe.body.contains("total") && probe.body["total"].is_number())
        check += ", total " + probe.body["total"].dump();
      bench::run_load(srv.port(), path, headers, 1, std::min(0.3, seconds));  // warm-up
      auto r = bench::run_load(srv.port(), path, headers, 1, seconds);
      bench::print_result(label + " [" + check + "]", r);
    }
  }
  return 0;
}
