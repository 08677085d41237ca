// The resident list page over a village of 20,000 residents, offscreen: the
// time from load() to the painted page of 200 residents with its gap rows,
// the request included. Also the request alone, for comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "bench/registry/timings.hpp"
#include "bench/registry/village.hpp"
#include "client/core/api.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(const char* label, const std::vector<double>& v) { bench::report_timings(label, v); }

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  velso::testing::prepare_client_env();
  QApplication app(argc, argv);
  client::apply_client_look(app);

  test::TestServer srv(test::Backend::sqlite);
  {
    auto c = srv.connect();
    auto stats = bench::fill_village(*c, bench::VillageSpec{});
    std::printf("village: %lld residents in %lld households\n", stats.residents, stats.households);
  }
  client::Api api("http://127.0.0.1:" + std::to_string(srv.port()));
  // The server hands out an admin token directly, so no login request is needed here.
  api.set_token(srv.admin_token());

  client::UiServices ui;
  client::ListPage page("residents", api, ui);
  page.resize(1280, 720);
  page.show();
  QEventLoop settle;
  // The page keeps handling events while this loop runs, so replies that come within 300 ms are
  // processed before the first timing.
  QTimer::singleShot(300, &settle, &QEventLoop::quit);  // let the group choices arrive
  settle.exec();

  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<double> page_ms, request_ms;
  for (int i = 0; i < runs + 3; ++i) {
    QEventLoop loop;
    // Connected before load(), so the signal cannot come before there is a listener. The loop is
    // new in each pass, and so is the connection.
    auto conn = QObject::connect(&page, &client::ListPage::loaded, &loop, &QEventLoop::quit);
    auto t0 = Clock::now();
    page.load();
    loop.exec();
    page.repaint();  // paints the visible rows now
    // Taken after the repaint, so request, filling the tree and painting are all in the figure.
    double ms = ms_since(t0);
    QObject::disconnect(conn);
    // A short or empty page would give a flattering time for less work, so the run ends with an
    // error instead.
    if (page.last_items().size() != 200) {
      std::fprintf(stderr, "unexpected page: %zu items\n", page.last_items().size());
      return 1;
    }
    // The first three passes are warm-up and are not recorded; with the default of 30, the loop
    // runs 33 times.
    if (i >= 3) page_ms.push_back(ms);

    auto t1 = Clock::now();
    // Uses the page's own filter parameters, so it asks for the same residents as load() did. It
    // starts after the page is painted, so the two requests do not overlap.
    api.get("/api/residents", page._filter_params());
    if (i >= 3) request_ms.push_back(ms_since(t1));
  }
  // Counts the tree's top-level rows, gap rows among them, so it can be higher than 200.
  std::printf("rows in the table: %d\n", page.tree()->topLevelItemCount());
  report("load() to painted page of 200 residents", page_ms);
  report("GET /api/residents alone", request_ms);
  return 0;
}
