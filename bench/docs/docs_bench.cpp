// Issuing 1,000 certificates one after another (POST /api/portal/docs/issue,
// each drawing the next number) and the document list (GET /api/portal/docs)
// over 10,000 documents, on SQLite and (when VELSO_TEST_MYSQL_* points at a
// server) on MariaDB. One keep-alive connection, so the figures are
// single-request latencies.
//   bench_docs [--issues N] [--documents N] [--seconds S]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/server/load.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

// Each backend gets a test server of its own, and one client first issues certificates in
// sequence, with every request timed. The document table is then filled up to the requested total
// directly through the database, and the list routes are measured over it. The order matters: the
// issue figures come from a table that holds only what this run has issued, the list figures from
// the full one.
int main(int argc, char** argv) {
  // The final 0 keeps a value that is already set in the environment.
  setenv("VELSO_BCRYPT_COST", "4", 0);
  long long issues = 1000, documents = 10000;
  double seconds = 2.0;
  // Options are read in pairs of name and value; an unknown name is skipped with its value, and a
  // last argument without a partner is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--issues") issues = std::atoll(argv[i + 1]);
    if (a == "--documents") documents = std::atoll(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  for (auto b : {test::Backend::sqlite, test::Backend::mysql}) {
    const char* backend = b == test::Backend::sqlite ? "SQLite" : "MariaDB";
    if (b == test::Backend::mysql && !test::mysql_available()) {
      std::printf("MariaDB: skipped (no VELSO_TEST_MYSQL_*)\n");
      continue;
    }
    test::TestServer srv(b);
    std::string token = srv.admin_token();
    httplib::Client cli("127.0.0.1", srv.port());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    httplib::Headers auth = {{"Authorization", "Bearer " + token}};

    std::vector<double> ms;
    long long failures = 0;
    std::string last_no;
    for (long long i = 0; i < issues; ++i) {
      json body = {{"template_key", "reside"},
                   {"fields",
                    {{"name", "居民" + std::to_string(i)}, {"id_card", "430102199001011234"}, {"address", "一组"},
                     {"purpose", "上学"}}}};
      // The body is built before the clock starts, but its dump() to text falls inside the
      // measured time.
      auto t0 = std::chrono::steady_clock::now();
      auto r = cli.Post("/api/portal/docs/issue", auth, body.dump(), "application/json");
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      // A missing reply counts as a failure like any status but 200; its time stays among the
      // samples.
      if (!r || r->status != 200) ++failures;
    }
    {
      auto c = srv.connect();
      last_no = db::text_of(*c->one("SELECT doc_no FROM village_docs ORDER BY id DESC LIMIT 1"), "doc_no");
    }
    std::printf("\n== %s\n%-40s p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms  (%lld issued, %lld failed, last %s)\n", backend,
                "issue certificate (sequential)", bench::percentile(ms, 0.5), bench::percentile(ms, 0.9),
                bench::percentile(ms, 0.99), issues, failures, last_no.c_str());

    {
      auto c = srv.connect();
      std::vector<db::Args> rows;
      // Starts at the number issued, so 1,000 issues and 9,000 rows make 10,000; with issues at or
      // above documents no row is added. Row 1000 is a cert (1000 % 3 = 1), numbered JZ-2025-1000
      // and updated on 2025-02-01 (1 + 1000 % 9 = 2). Every third row is a draft.
      for (long long i = issues; i < documents; ++i)
        rows.push_back({i % 3 ? "cert" : "draft", "证明" + std::to_string(i), "JZ-2025-" + std::to_string(i),
                        "居民" + std::to_string(i), "2025-0" + std::to_string(1 + i % 9) + "-01 08:00:00"});
      c->run_many(
          "INSERT INTO village_docs (kind, template_key, title, doc_no, party_name, id_card, body_text, status, doc_date, "
          "updated_at) VALUES (%s,'reside',%s,%s,%s,'430102199001011234','兹证明……','issued','2025-01-01',%s)",
          rows);
      c->commit();
    }
    // The paths are sent as they stand, so the search text is already percent-encoded UTF-8: the
    // last escape is %91, and the 12 after it is plain digits.
    for (const auto& [label, path] : std::vector<std::pair<std::string, std::string>>{
             {"document list (10,000 documents)", "/api/portal/docs"},
             {"document list q=居民12", "/api/portal/docs?q=%E5%B1%85%E6%B0%9112"},
             {"document list status=issued&kind=cert", "/api/portal/docs?status=issued&kind=cert"}}) {
      // The result is dropped; the warm-up lasts 0.3 seconds, or less when --seconds is smaller.
      bench::run_load(srv.port(), path, token, 1, std::min(0.3, seconds));  // warm-up
      bench::print_result(label, bench::run_load(srv.port(), path, token, 1, seconds));
    }
  }
  return 0;
}
