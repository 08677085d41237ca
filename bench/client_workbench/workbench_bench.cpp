// The first page after login over a village of 20,000 residents, offscreen,
// with the in-process server: from show_main to a workbench with every panel
// painted (its three reads included), and the dashboard from load_dashboard
// to a painted page. The compact workbench is installed, as at a real start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "bench/registry/timings.hpp"
#include "bench/registry/village.hpp"
#include "client/core/api.hpp"
#include "client/dashboard/dashboard_page.hpp"
#include "client/ui/app.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/views/builtin_views.hpp"
#include "client/workbench/workbench_page.hpp"
#include "extensions/compact_workbench/compact_workbench.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void report(const char* label, const std::vector<double>& v) { bench::report_timings(label, v); }

// Runs the event loop until done answers true (checked every millisecond).
bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
  QEventLoop loop;
  QTimer tick;
  auto t0 = Clock::now();
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (done() || ms_since(t0) > timeout_ms) loop.quit();
  });
  tick.start(1);
  loop.exec();
  return done();
}

void settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The root window without the local server's start: the benchmark serves its own.
class BenchRoot : public client::App {
 public:
  void _start_background_boot() override {}
};

client::MainPage* main_page(QWidget* root) { return root->findChild<client::MainPage*>(); }

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  velso::testing::prepare_client_env();
  QApplication app(argc, argv);
  client::apply_client_look(app);
  client::install_builtin_views();
  ext::Places places;
  places.program_dir = places.data_dir = velso::testing::make_private_dir("wb-bench");
  ext::Loaders loaders(places, {}, [](int ms, std::function<void()> f) { QTimer::singleShot(ms, qApp, std::move(f)); });
  ext::install_workbench_roster_compact(loaders);

  test::TestServer srv(test::Backend::sqlite);
  {
    auto c = srv.connect();
    auto stats = bench::fill_village(*c, bench::VillageSpec{});
    std::printf("village: %lld residents in %lld households\n", stats.residents, stats.households);
  }
  client::api.set_base("http://127.0.0.1:" + std::to_string(srv.port()));
  json reply = client::api.post("/api/login", json{{"username", "admin"}, {"password", "admin-pass-1"}});
  client::api.set_token(reply.value("token", std::string()));
  json user = reply["user"];
  user["_org"] = reply.contains("org") ? reply["org"] : json::object();

  BenchRoot root;
  root.resize(1600, 1000);
  root.show();
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;

  std::vector<double> workbench_ms;
  for (int i = 0; i < runs + 2; ++i) {
    auto t0 = Clock::now();
    root.show_main(user);
    bool ok = wait_until([&] {
      auto* m = main_page(&root);
      auto* st = m ? m->find_state<client::WorkbenchState>() : nullptr;
      return st && st->paints >= 1;
    });
    if (!ok) {
      std::fprintf(stderr, "the workbench did not paint\n");
      return 1;
    }
    root.repaint();  // paints every visible panel now
    double ms = ms_since(t0);
    if (i >= 2) workbench_ms.push_back(ms);
    settle(900);  // the later to-do reads and leader repaints of this page
  }

  client::MainPage* m = main_page(&root);
  m->show_kind("dashboard");
  auto& ds = m->state<client::DashboardState>();
  if (!wait_until([&] { return ds.paints >= 1; })) {
    std::fprintf(stderr, "the dashboard did not paint\n");
    return 1;
  }
  std::vector<double> dashboard_ms, request_ms;
  for (int i = 0; i < runs + 2; ++i) {
    const int before = ds.paints;
    auto t0 = Clock::now();
    client::load_dashboard(*m);
    wait_until([&] { return ds.paints > before; });
    root.repaint();
    if (i >= 2) dashboard_ms.push_back(ms_since(t0));
    auto t1 = Clock::now();
    client::api.get("/api/dashboard");
    if (i >= 2) request_ms.push_back(ms_since(t1));
  }
  report("show_main to the workbench painted", workbench_ms);
  report("load_dashboard to the dashboard painted", dashboard_ms);
  report("GET /api/dashboard alone", request_ms);
  return 0;
}
