// The duplicates page offscreen: painting a reply of 200 groups (rows,
// summary and the repaint of the table), and the whole scan from the
// button's load to the painted table for comparison.
#include <chrono>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "bench/registry/timings.hpp"
#include "client/core/api.hpp"
#include "client/pages/quality/quality_pages.hpp"
#include "client/shells/shells.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Waits in a nested event loop, so timers, network replies and paint events are still handled
// meanwhile; a plain sleep would hold them up.
void wait_ms(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  // QApplication picks its platform plugin when it is constructed, so environment settings have to
  // be in place before that.
  velso::testing::prepare_client_env();
  QApplication app(argc, argv);
  client::apply_client_look(app);

  test::TestServer srv(test::Backend::sqlite);
  {
    // 300 pairs of one number, each pair in a household of its own.
    auto c = srv.connect();
    std::vector<db::Args> rows;
    for (int i = 0; i < 300; ++i) {
      // 13 fixed digits and a five-digit suffix make 18 characters; starting at 10000 keeps the
      // suffix length constant. Index 7 ends in 10007 for both of its residents, which makes them
      // a pair.
      const std::string id = "4301021990010" + std::to_string(10000 + i);
      rows.push_back({"居民甲" + std::to_string(i), id});
      rows.push_back({"居民乙" + std::to_string(i), id});
    }
    c->run_many("INSERT INTO residents (name, id_card) VALUES (%s, %s)", rows);
    c->commit();
  }
  client::Api api("http://127.0.0.1:" + std::to_string(srv.port()));
  json login = api.post("/api/login", json{{"username", "admin"}, {"password", "admin-pass-1"}});
  api.set_token(login.value("token", std::string()));
  client::UiServices ui;
  client::MainPage page(nullptr, login["user"], api, &ui);
  page.resize(1280, 780);
  page.show();
  wait_ms(300);
  page.show_kind("duplicates");
  QTreeWidget* table = page.state<client::shells::ShellsState>().tree_duplicates;
  const json reply = api.get("/api/quality/duplicates");
  // The 300 pairs must come back as exactly 200 groups. Any other count ends the run, since the
  // paint figures would no longer describe the labelled amount of work.
  if (reply["groups"].size() != 200) {
    std::fprintf(stderr, "unexpected reply: %zu groups\n", reply["groups"].size());
    return 1;
  }

  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<double> paint_ms, scan_ms;
  // Three extra rounds run first and are not recorded, so first-use costs such as font and layout
  // caches stay out of the figures.
  for (int i = 0; i < runs + 3; ++i) {
    auto t0 = Clock::now();
    client::quality::paint_duplicates(page, reply);
    // repaint() draws before it returns, while update() would only queue the drawing and leave it
    // out of the measured time.
    table->viewport()->repaint();
    if (i >= 3) paint_ms.push_back(ms_since(t0));

    auto& st = page.state<client::quality::QualityState>();
    // The counter is read before the load starts; read afterwards, it could already include a
    // finished load and the wait below would not end. st is a reference, so the loop sees the live
    // value.
    const int before = st.duplicate_loads;
    auto t1 = Clock::now();
    client::MainPage::ops().load_duplicates(page);
    while (st.duplicate_loads == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    table->viewport()->repaint();
    if (i >= 3) scan_ms.push_back(ms_since(t1));
  }
  bench::report_timings("paint 200 duplicate groups", paint_ms);
  bench::report_timings("scan: request and paint (600 residents)", scan_ms);
  return 0;
}
