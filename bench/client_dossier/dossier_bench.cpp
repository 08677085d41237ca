// The household dossier over a village of 20,000 residents, offscreen,
// against the in-process server: a household of 8 with 50 history rows
// (visits, attachments, changes), from the call until the household is
// painted and until the history columns are painted from the extras.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>

#include <nlohmann/json.hpp>

#include "bench/registry/timings.hpp"
#include "bench/registry/village.hpp"
#include "client/core/api.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
using Clock = std::chrono::steady_clock;

namespace {

// Fractional milliseconds on the steady clock, so a change of the system time during a run cannot
// bend a figure.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Info and warning boxes are swallowed because nobody is there to close a modal box and let the
// run go on. Error texts go to stderr, where they can explain a wait that later times out.
class QuietUi : public client::UiServices {
 public:
  void show_info(QWidget*, const QString&, const QString&) override {}
  void show_warning(QWidget*, const QString&, const QString&) override {}
  void show_error(QWidget*, const QString& t, const QString& x) override {
    std::fprintf(stderr, "error box: %s %s\n", t.toUtf8().constData(), x.toUtf8().constData());
  }
};

// Spins the Qt event loop on this thread until done() holds. processEvents returns as soon as
// nothing is pending, so 5 ms is a ceiling for one slice and not a sleep that would coarsen the
// figures. done() is asked before the clock, so a condition met in the last slice still counts. A
// predicate that stays false makes this a plain pause during which timers and replies are still
// handled.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  auto t0 = Clock::now();
  while (!done()) {
    if (ms_since(t0) > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Tops the household's history up to 20 visits, 10 attachments and 20
// changes, counted as the extras route serves them (members' rows included).
void fill_history(test::TestServer& srv, client::Api& api, long long hid) {
  const std::string path = "/api/households/" + std::to_string(hid) + "/dossier-extras";
  // The counts come from the route and not from the tables, so the top-up is only the difference:
  // with 3 visits already served, 17 are inserted; with 20 or more, none, and the surplus stays.
  json extras = api.get(path);
  auto c = srv.connect();
  // The resident with the smallest id, without a look at the relation column; the inserted visits
  // hang on this row. at(0) throws for a household that has no residents.
  const long long head =
      c->query("SELECT id FROM residents WHERE household_id=%s ORDER BY id LIMIT 1", {hid}).at(0)["id"].get<long long>();
  for (size_t n = extras["visits"].size(); n < 20; ++n)
    test::insert_row(*c, "visit_records", {{"household_id", hid}, {"resident_id", head}, {"visit_date", "2026-05-01"},
                                           {"visit_type", "走访"}, {"reason", "入户走访了解生产生活情况"}, {"result", "正常"}});
  // Attachments and change logs point to their owner by entity_type and entity_id together, not by
  // a household_id column. Only the table row is made here, no file is stored.
  for (size_t n = extras["attachments"].size(); n < 10; ++n)
    test::insert_row(*c, "attachments", {{"entity_type", "household"}, {"entity_id", hid}, {"category", "户口页"},
                                         {"file_name", "户口本扫描件.pdf"}, {"stored_name", "x.pdf"}});
  for (size_t n = extras["changes"].size(); n < 20; ++n)
    test::insert_row(*c, "change_logs", {{"entity_type", "household"}, {"entity_id", hid}, {"action", "update"},
                                         {"field_name", "remark"}, {"old_value", "旧"}, {"new_value", "新"}, {"detail", "备注"}});
  // Committed before the second read, since the server does not answer over this connection and
  // would not see open inserts.
  c->commit();
  extras = api.get(path);
  std::printf("history: %zu visits, %zu attachments, %zu changes\n", extras["visits"].size(), extras["attachments"].size(),
              extras["changes"].size());
}

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 leaves a value already set in the environment in force. It is set before
  // the server and its accounts exist.
  setenv("VELSO_BCRYPT_COST", "4", 0);
  velso::testing::prepare_client_env();
  QApplication app(argc, argv);
  client::apply_client_look(app);

  test::TestServer srv(test::Backend::sqlite);
  long long hid = 0;
  {
    // The connection lives only in this block, and the commit comes before any request, so the
    // server finds the whole village.
    auto c = srv.connect();
    auto stats = bench::fill_village(*c, bench::VillageSpec{});
    hid = stats.largest_household;
    std::printf("village: %lld residents in %lld households; household #%lld\n", stats.residents, stats.households, hid);
    c->commit();
  }
  client::Api api("http://127.0.0.1:" + std::to_string(srv.port()));
  json login = api.post("/api/login", json{{"username", "admin"}, {"password", "admin-pass-1"}});
  api.set_token(login.value("token", std::string()));
  fill_history(srv, api, hid);
  // The report label below says 8 members as fixed text; this line prints what the village really
  // gave.
  std::printf("members: %zu\n", api.get("/api/households/" + std::to_string(hid) + "/dossier", {{"lite", "true"}})["members"].size());

  // Paints of the history columns, seen through their hook.
  int loading_paints = 0, extras_paints = 0;
  // Installed before the page opens any dossier, so no paint is missed. inner is captured by value
  // because it is a parameter of the outer lambda, which has returned by the time a paint happens;
  // the counters are locals of main and are captured by reference.
  client::MainPage::ops().paint_history_trio.wrap([&](auto inner) {
    return [&, inner](client::MainPage& m, QWidget* host, const client::HistoryTrioArgs& a) {
      inner(m, host, a);
      // repaint() paints at once, where update() would only queue it, so a counter moves only
      // after the columns are drawn.
      if (host && host->window()) host->window()->repaint();
      // One of the two counters goes up: the first for the placeholder paint, the second for the
      // paint with rows.
      ++(a.loading ? loading_paints : extras_paints);
    };
  });

  // The two reads alone, for comparison with the window's figures.
  std::vector<double> lite_ms, extras_read_ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    api.get("/api/households/" + std::to_string(hid) + "/dossier", {{"online", "true"}, {"lite", "true"}});
    lite_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    api.get("/api/households/" + std::to_string(hid) + "/dossier-extras");
    extras_read_ms.push_back(ms_since(t0));
  }
  bench::report_timings("GET light dossier", lite_ms);
  bench::report_timings("GET dossier extras", extras_read_ms);

  QuietUi ui;
  client::MainPage page(nullptr, login["user"], api, &ui);
  page.resize(1280, 780);
  page.show();
  // The predicate is never true, so this just gives the new page 300 ms to work off its start-up
  // events before the first timing.
  wait_until([] { return false; }, 300);

  // Counts the measured openings only; three more run first, so the default of 30 opens the
  // dossier 33 times.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<double> household_ms, extras_ms;
  for (int i = 0; i < runs + 3; ++i) {
    // The counters run on over all openings, so each pass waits for them to pass the values noted
    // here.
    const int loading_before = loading_paints, extras_before = extras_paints;
    auto t0 = Clock::now();
    page.open_dossier(hid);
    if (!wait_until([&] { return loading_paints > loading_before; })) {
      std::fprintf(stderr, "the dossier was never painted\n");
      return 1;
    }
    double painted = ms_since(t0);
    if (!wait_until([&] { return extras_paints > extras_before; })) {
      std::fprintf(stderr, "the history columns were never painted\n");
      return 1;
    }
    // Measured from the same t0 as painted, so this figure contains the household's time and is
    // not the gap between the two.
    double extras = ms_since(t0);
    // The first three passes warm up caches and fonts and are left out.
    if (i >= 3) {
      household_ms.push_back(painted);
      extras_ms.push_back(extras);
    }
    // Closes every visible dialog, so the next pass starts from the bare main page.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->close();
    wait_until([] { return false; }, 30);  // the cards' batches of the closed window settle
  }
  bench::report_timings("dossier opened to household painted (8 members)", household_ms);
  bench::report_timings("dossier opened to extras painted (50 history rows)", extras_ms);
  return 0;
}
