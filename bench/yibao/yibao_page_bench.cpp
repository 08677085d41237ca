// The check page's roster against the standalone server run as a process of
// its own, on SQLite, over villages of the sizes given (20,000 and 100,000
// residents by default) with every second living resident stored with 15
// rows: the roster with check statuses from load_yibao_check to the filled
// table, the server's resident memory growth during the loads, and the
// redraw.
//   bench_yibao_page [RESIDENTS ...] [--runs N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QTreeView>

#include <nlohmann/json.hpp>

#include "bench/client/offscreen_wait.hpp"
#include "bench/registry/timings.hpp"
#include "bench/registry/village.hpp"
#include "bench/server/server_process.hpp"
#include "client/core/api.hpp"
#include "client/pages/yibao/roster_model.hpp"
#include "client/pages/yibao/yibao_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/views/builtin_views.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
namespace vy = velso::client::yibao_check;

namespace {

// The village database is made with this password and the login uses it again, so both must stay
// the same.
const char* const kPassword = "bench-admin-1";

// Stores every second living resident with 5 rows on each page.
long long store_half(db::Connection& c) {
  // The fixed order makes every run pick the same residents for the same village.
  auto rs = c.query("SELECT id, name, id_card FROM residents WHERE deleted_at IS NULL AND id_card <> '' ORDER BY id");
  std::vector<db::Args> persons;
  // Indexes 0, 2, 4 and so on are taken, so an odd count rounds up: five residents give three
  // stored persons. dump() turns a numeric id into plain text, 12 into "12".
  for (size_t i = 0; i < rs.size(); i += 2)
    persons.push_back({rs[i]["id"].dump(), rs[i]["name"], rs[i]["id_card"], "已收录", "2026-06-15 10:00:00"});
  c.run_many("INSERT INTO yibao_person (resident_id, name, id_card, group_name, phone, status, captured_at, note) "
             "VALUES (%s,%s,%s,'','',%s,%s,'')",
             persons);
  // The ids are read back rather than assumed, since the rows below refer to a person by
  // yibao_person.id and not by the resident's id.
  auto ids = c.query("SELECT id FROM yibao_person");
  std::vector<db::Args> insure, fee, national;
  for (const auto& r : ids)
    for (int k = 0; k < 5; ++k) {
      // As in the other store, the insurance page is in force in its last row and the national
      // page in its first. No row_json is written here, only the columns.
      insure.push_back({r["id"], k, k == 4 ? "正常参保" : "暂停参保", "普通居民", "长沙市", "某某村委会"});
      fee.push_back({r["id"], k, std::to_string(2021 + k) + "年1月-" + std::to_string(2021 + k) + "年12月", "380", "640"});
      national.push_back({r["id"], k, k ? "暂停参保" : "正常参保", "某某村委会"});
    }
  c.run_many("INSERT INTO yibao_insure_row (person_id, row_no, `人员参保状态`, `人员类型`, `参保地`, `参保单位`) "
             "VALUES (%s,%s,%s,%s,%s,%s)",
             insure);
  c.run_many("INSERT INTO yibao_resident_fee_row (person_id, row_no, `费款所属期`, `个人实缴金额`, `财政补助金额`) "
             "VALUES (%s,%s,%s,%s,%s)",
             fee);
  c.run_many("INSERT INTO yibao_national_insure_row (person_id, row_no, `参保状态`, `单位名称`) VALUES (%s,%s,%s,%s)",
             national);
  // The server is a separate process and sees the store only once it is committed.
  c.commit();
  return static_cast<long long>(ids.size());
}

bool run_village(long long residents, int runs) {
  bench::VillageDatabase village = bench::new_village_database(test::Backend::sqlite, "SQLite", residents, kPassword);
  long long stored = 0;
  // The server has to start before store_half, which inserts into the tables it makes. It then
  // keeps running for all loads of this village, so its memory carries over from one run to the
  // next.
  bench::ServerProcess server(village.database->config);  // makes the store's tables
  {
    auto c = village.database->connect();
    stored = store_half(*c);
  }
  std::printf("%lld stored persons\n", stored);

  client::Api api("http://127.0.0.1:" + std::to_string(server.port()));
  json login = api.post("/api/login", json{{"username", "admin"}, {"password", kPassword}});
  api.set_token(login["token"].get<std::string>());
  bench::QuietUi ui;
  client::MainPage page(nullptr, login["user"], api, &ui);
  page.resize(1280, 780);
  page.show();
  page.show_kind("yibao_check");
  auto& st = page.state<vy::YibaoState>();
  // The load made by opening the page is waited for but not timed, so that it cannot be mistaken
  // for the first timed one.
  if (!bench::wait_until([&] { return st.loads == 1; }, 300000)) return false;

  std::vector<double> load_ms, redraw_ms;
  double growth_mb = 0;
  for (int i = 0; i < runs; ++i) {
    const int before = st.loads;
    // The peak is reset before the baseline is read, so each run measures its own growth. A
    // baseline of 51200 kB and a peak of 71680 kB give 20 MB; the largest of the runs is kept.
    server.reset_peak();
    const long rss0 = server.rss_kb();
    auto t0 = bench::Clock::now();
    vy::load_yibao_check(page);
    // The load counts as finished when the counter goes up by one. The repaint that follows paints
    // at once instead of queuing an event, so its cost is inside the measured time.
    if (!bench::wait_until([&] { return st.loads == before + 1; }, 300000)) return false;
    st.tree_yibao_check->repaint();
    load_ms.push_back(bench::ms_since(t0));
    growth_mb = std::max(growth_mb, (server.peak_kb() - rss0) / 1024.0);

    auto t1 = bench::Clock::now();
    // This part needs no wait for a load: it fills the table again from the rows the page already
    // holds, which separates the cost of drawing from that of the server and the transfer.
    vy::_yibao_fill_tree(page);
    st.tree_yibao_check->repaint();
    redraw_ms.push_back(bench::ms_since(t1));
  }
  // The two counts may differ: the first is of the rows held by the page, the second of those the
  // table's model shows.
  std::printf("roster rows: %zu, shown: %d; server RSS %.1f MB, largest growth during a load %.1f MB\n",
              st._yibao_rows.size(), st.model->rowCount(), server.rss_kb() / 1024.0, growth_mb);
  bench::report_timings("roster with check status (load to table)", load_ms);
  bench::report_timings("redraw of the roster", redraw_ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  velso::testing::prepare_client_env();
  QApplication app(argc, argv);
  client::apply_client_look(app);
  client::install_builtin_views();

  std::vector<long long> sizes;
  int runs = 5;
  // Sizes and the option may come in any order, and ++i consumes the option's value so that it
  // isn't taken for a size. "5000 --runs 3 20000" gives the sizes 5000 and 20000 with three runs
  // each.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else
      sizes.push_back(std::atoll(a.c_str()));
  }
  if (sizes.empty()) sizes = {20000, 100000};
  // Each size gets a new database, server and page. A load that times out ends the program with 1,
  // and the sizes after it are not run.
  for (long long n : sizes)
    if (!run_village(n, runs)) return 1;
  return 0;
}
