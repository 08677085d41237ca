// Family view, household merge and the change-history list on the
// synthetic village (20,000 residents by default), on SQLite and (when
// VELSO_TEST_MYSQL_* points at a server) on MariaDB:
//   - GET /api/residents/{rid}/family of a member of a household of 8 with links both ways;
//   - POST /api/households/{hid}/merge of two households of 6 (a fresh pair per request);
//   - GET /api/change_logs pages of 100 with the history filled up to 200,000 rows.
//   bench_family [RESIDENTS] [--seconds S] [--merges N]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/registry/village.hpp"
#include "bench/server/load.hpp"
#include "storage/relations.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

// Prepares all data through a direct connection first, then starts a server on the same database
// and measures it over HTTP. The reads come before the merges, because a merge changes the
// households it is given and can use a pair only once. The ids returned while filling connect the
// two phases: one resident for the family view and the household pairs for the merges. This
// password goes both to the new database and to the admin login, so the two must agree.
const char* const kPassword = "bench-admin-1";
const long long kHistoryRows = 200000;

// Links both ways between every two members of the household, worded by the
// inference from their relations to the head ("其他" where it gives none).
long long link_household(db::Connection& c, long long hid) {
  auto members = c.query("SELECT id, relation, gender FROM residents WHERE household_id = %s AND deleted_at IS NULL", {hid});
  std::vector<db::Args> links;
  for (const auto& a : members)
    for (const auto& b : members) {
      // No one is linked to themselves, so a household of 8 gets 8 * 7 = 56 rows.
      if (a["id"] == b["id"]) continue;
      // The row leads from a to b, hence b's gender; the row back is made when the loops reach the
      // two in swapped roles.
      auto r = relations::infer_relation_by_head(db::text_of(a, "relation"), db::text_of(b, "relation"),
                                                 db::text_of(b, "gender"));
      links.push_back({hid, a["id"], b["id"], r.value_or("其他"), ""});
    }
  c.run_many("INSERT INTO resident_links (household_id, resident_id, related_id, relation, remark) VALUES (%s,%s,%s,%s,%s)",
             links);
  c.commit();
  // Any member serves the family request, since each is linked to all the others; an empty
  // household gives 0.
  return members.empty() ? 0 : members.front()["id"].get<long long>();
}

// Change rows up to total, spread over residents and households, in batches.
void fill_history(db::Connection& c, long long total, long long residents, long long households) {
  // Rows already present count towards the total, so only the shortfall is added, and nothing when
  // the table is full enough.
  long long have = c.scalar("SELECT COUNT(*) FROM change_logs").get<long long>();
  static const char* const kActions[] = {"update", "move_in", "move_out", "relation_change", "decease", "revive"};
  static const char* const kFields[] = {"name", "phone", "relation", "household_id", "remark", "id_card"};
  while (have < total) {
    std::string sql =
        "INSERT INTO change_logs (entity_type, entity_id, action, field_name, old_value, new_value, detail, user_id) VALUES ";
    db::Args args;
    // A batch is one INSERT of up to 500 rows with 8 values each, at most 4,000 parameters. The
    // variable have is both the stop condition and the number from which a row's content is
    // derived, so it must advance with every row.
    for (int i = 0; i < 500 && have < total; ++i, ++have) {
      sql += i ? ",(%s,%s,%s,%s,%s,%s,%s,%s)" : "(%s,%s,%s,%s,%s,%s,%s,%s)";
      // Two rows in three concern residents. The ids wrap round from 1 to the given count, so both
      // counts must be above zero. Row 4 is resident 5 with action decease and field remark.
      // Household rows have numbers divisible by 3, so their action is only update or
      // relation_change.
      const bool person = have % 3 != 0;
      const long long id = person ? 1 + have % residents : 1 + have % households;
      args.insert(args.end(), {person ? "resident" : "household", id, kActions[have % 6], kFields[have % 6],
                               "旧值" + std::to_string(have), "新值" + std::to_string(have), "批量变更", 1});
    }
    c.exec(sql, args);
  }
  c.commit();
}

// Two households of 6 (head, spouse, children and a grandchild), links both ways.
std::pair<long long, long long> merge_pair(db::Connection& c, int n) {
  static const std::pair<const char*, const char*> kPeople[] = {{"户主", "男"}, {"配偶", "女"}, {"子", "男"},
                                                                {"女", "女"},   {"儿媳", "女"}, {"孙子", "男"}};
  long long hids[2];
  for (int side = 0; side < 2; ++side) {
    // Pair 0 becomes BM0A and BM0B; n must differ between calls on one database to keep the
    // household numbers distinct.
    const std::string no = "BM" + std::to_string(n) + (side ? "B" : "A");
    hids[side] = c.exec("INSERT INTO households (household_no, head_name) VALUES (%s,%s)", {no, no + "户主"}).lastrowid;
    int k = 0;
    for (const auto& [relation, gender] : kPeople)
      c.exec("INSERT INTO residents (household_id, name, relation, gender) VALUES (%s,%s,%s,%s)",
             {hids[side], no + "成员" + std::to_string(k++), relation, gender});
    c.commit();
    link_household(c, hids[side]);
  }
  return {hids[0], hids[1]};
}

// Takes the vector by value, so sorting leaves the caller's samples in order. The index is p times
// the size, cut to a whole number: with 60 samples p = 0.5 reads index 30, and p = 1.0 would read
// 60, which the limit turns into 59, the maximum. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  long long residents = 20000;
  double seconds = 2.0;
  int merges = 60;
  // The ++i inside a branch consumes the option's value, which would otherwise be taken as the
  // number of residents on the next turn.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--merges" && i + 1 < argc)
      merges = std::atoi(argv[++i]);
    else
      residents = std::atoll(a.c_str());
  }

  for (auto [b, backend] : bench::backends()) {
    auto database = test::make_database(b, kPassword);
    bench::VillageStats st;
    long long family_rid = 0;
    std::vector<std::pair<long long, long long>> pairs;
    auto t0 = std::chrono::steady_clock::now();
    {
      auto c = database->connect();
      st = bench::fill_village(*c, {residents});
      family_rid = link_household(*c, st.largest_household);
      // Needs the counts from fill_village, as the history rows are spread over ids from 1 up to
      // them.
      fill_history(*c, kHistoryRows, st.residents, st.households);
      // Made up front so that no request time includes it, though the printed fill time does.
      // These residents are not in the printed count: 60 pairs add 720.
      for (int i = 0; i < merges; ++i) pairs.push_back(merge_pair(*c, i));
    }
    double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\n== %s, %lld residents, %lld history rows (filled in %.1f s)\n", backend, st.residents, kHistoryRows,
                fill_s);

    api::Server server(database->config);
    // Port 0 lets the system pick a free port, so server.port() is asked only after this call.
    if (!server.bind("127.0.0.1", 0)) {
      std::fprintf(stderr, "cannot bind\n");
      return 1;
    }
    server.start_background();
    const std::string token = bench::admin_token(server.port(), kPassword);
    // The text 旧值1999 occurs in the generated old values 1999, 19990 to 19999 and 199900 to
    // 199999, 111 rows in a full history.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"family (household of 8)", "/api/residents/" + std::to_string(family_rid) + "/family"},
        {"change_logs page 1 of 100", "/api/change_logs?page_size=100"},
        {"change_logs page 500 of 100", "/api/change_logs?page_size=100&page=500"},
        {"change_logs of one resident", "/api/change_logs?page_size=100&entity_type=resident&entity_id=77"},
        {"change_logs households", "/api/change_logs?page_size=100&entity_type=household"},
        {"change_logs action=decease", "/api/change_logs?page_size=100&action=decease"},
        {"change_logs q=旧值1999", "/api/change_logs?page_size=100&q=%E6%97%A7%E5%80%BC1999"},
    };
    for (const auto& [label, path] : cases) {
      std::string check = bench::probe(server.port(), path, token);
      bench::run_load(server.port(), path, token, 1, std::min(0.3, seconds));  // warm-up
      bench::print_result(label + " [" + check + "]", bench::run_load(server.port(), path, token, 1, seconds));
    }

    // Each merge needs a fresh pair; the body is the merge wizard's.
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    std::vector<double> ms;
    long long failures = 0;
    auto c = database->connect();
    for (const auto& [keep, from] : pairs) {
      // Gives every member of the household being merged away a new relation, keyed by resident id
      // as text: its former head becomes 兄弟, the other five 其他.
      json overrides = json::object();
      for (const auto& r : c->query("SELECT id, relation FROM residents WHERE household_id = %s", {from}))
        overrides[std::to_string(r["id"].get<long long>())] = db::text_of(r, "relation") == "户主" ? "兄弟" : "其他";
      // Ends any transaction the SELECT opened on this connection before the server is asked to
      // change the same rows.
      c->commit();
      // The sample count grows by one per merge, failed ones included, so recalc_from_links
      // alternates, starting with true; the percentiles cover both kinds together.
      json body = {{"from_household_id", from}, {"keep_head_mode", "keep"}, {"recalc_from_links", ms.size() % 2 == 0},
                   {"relation_overrides", overrides}, {"create_links_to_head", true}};
      auto t1 = std::chrono::steady_clock::now();
      auto r = cli.Post("/api/households/" + std::to_string(keep) + "/merge", h, body.dump(), "application/json");
      auto t2 = std::chrono::steady_clock::now();
      if (!r || r->status != 200) ++failures;
      ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::printf("%-40s p50 %7.3f ms  p90 %7.3f ms  max %7.3f ms  (%zu merges, %lld failed)\n", "merge (two households of 6)",
                percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 1.0), ms.size(), failures);
    server.stop();
  }
  return 0;
}
