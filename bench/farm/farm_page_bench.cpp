// The farm-subsidy page offscreen against the in-process server over 5,000
// plots: from the loader's call to the painted table of one group (500
// plots, 750 rows), the request included; and the request alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "bench/client/offscreen_wait.hpp"
#include "bench/farm/farm_village.hpp"
#include "bench/registry/timings.hpp"
#include "client/core/api.hpp"
#include "client/pages/farm/farm_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
using bench::Clock;
using bench::ms_since;

// Fills a server with farm data, logs in and opens the farm page once, so that the timed rounds
// measure a reload and not the first construction. Each round times the loader up to the repainted
// table, then sends the same request without the page; the gap between the two figures is roughly
// the client's own share. The page's loads counter tells when a load has finished.
int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  // Must precede QApplication, which reads its platform settings from the environment when
  // constructed.
  velso::testing::prepare_client_env();
  QApplication app(argc, argv);
  client::apply_client_look(app);

  test::TestServer srv(test::Backend::sqlite);
  {
    auto c = srv.connect();
    bench::fill_farm(*c);
  }
  client::Api api("http://127.0.0.1:" + std::to_string(srv.port()));
  json login = api.post("/api/login", json{{"username", "admin"}, {"password", "admin-pass-1"}});
  api.set_token(login.value("token", std::string()));

  bench::QuietUi ui;
  client::MainPage page(nullptr, login["user"], api, &ui);
  page.resize(1280, 780);
  page.show();
  // The condition never holds, so this simply runs the event loop for 300 ms.
  bench::wait_until([] { return false; }, 300);
  page.show_kind("farm_subsidy");
  auto& st = page.state<client::FarmState>();
  if (!bench::wait_until([&] { return st.loads >= 1; })) return 1;

  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<double> page_ms, request_ms;
  for (int i = 0; i < runs + 3; ++i) {
    const int before = st.loads;
    auto t0 = Clock::now();
    client::load_farm_subsidies(page);
    if (!bench::wait_until([&] { return st.loads > before; })) return 1;
    // repaint() paints at once, where update() would only queue it beyond the clock reading below.
    st.tree_farm_subsidy->repaint();
    const double ms = ms_since(t0);
    // One of ten groups over 5,000 plots is 500; another size would mean timing the wrong list.
    if (st._farm_items.size() != 500) {
      std::fprintf(stderr, "unexpected list: %zu plots\n", st._farm_items.size());
      return 1;
    }
    // Three warm-up rounds are dropped: 30 runs take 33 rounds.
    if (i >= 3) page_ms.push_back(ms);
    auto t1 = Clock::now();
    api.get("/api/farm/plots", client::_farm_filter_params(page));
    if (i >= 3) request_ms.push_back(ms_since(t1));
  }
  std::printf("rows in the table: %d\n", st.tree_farm_subsidy->topLevelItemCount());
  bench::report_timings("load_farm_subsidies to painted group of 500 plots", page_ms);
  bench::report_timings("GET /api/farm/plots alone", request_ms);
  return 0;
}
