// The person card and the resident form over a village of 20,000 residents,
// offscreen, against the in-process server: opening the card of a member of
// a household of 6 until its second paint is on screen (and until its
// blocks are flowed), and saving the resident form until the resident list
// has reloaded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "bench/client/offscreen_wait.hpp"
#include "bench/registry/village.hpp"
#include "client/card/person_card.hpp"
#include "client/core/api.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;

namespace {

using bench::Clock;
using bench::ms_since;
using bench::QuietUi;
using bench::wait_until;

// Nearest-rank figures over a sorted copy, with at least one sample required: of 30 samples, p50
// is v[15] and p90 is v[27].
void report(const char* label, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
  std::printf("%-52s n=%zu  p50 %.1f ms  p90 %.1f ms  max %.1f ms\n", label, v.size(), at(0.5), at(0.9), v.back());
}

// Looks by the start of the title, so a name or number after it does not matter. Hidden dialogs
// are passed over, which keeps a closed one from being taken for the new one; null when none fits.
QDialog* dialog_titled(const QString& prefix) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle().startsWith(prefix)) return d;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  velso::testing::prepare_client_env();
  QApplication app(argc, argv);
  client::apply_client_look(app);

  test::TestServer srv(test::Backend::sqlite);
  long long member = 0, hid = 0;
  {
    auto c = srv.connect();
    auto stats = bench::fill_village(*c, bench::VillageSpec{});
    std::printf("village: %lld residents in %lld households\n", stats.residents, stats.households);
    // Counts only living residents who are not deleted, and takes the smallest household id with
    // exactly six. at(0) throws if the village has none.
    auto rows = c->query(
        "SELECT household_id FROM residents WHERE deleted_at IS NULL AND life_status='在世' AND household_id IS NOT NULL "
        "GROUP BY household_id HAVING COUNT(*)=6 ORDER BY household_id LIMIT 1");
    hid = rows.at(0)["household_id"].get<long long>();
    // The relation test leaves out the 户主, so the card opened is that of an ordinary member.
    member = c->query("SELECT id FROM residents WHERE household_id=%s AND relation<>'户主' ORDER BY id LIMIT 1", {hid})
                 .at(0)["id"]
                 .get<long long>();
    c->commit();
  }
  client::Api api("http://127.0.0.1:" + std::to_string(srv.port()));
  json login = api.post("/api/login", json{{"username", "admin"}, {"password", "admin-pass-1"}});
  api.set_token(login.value("token", std::string()));

  // Paints of the card, seen through the fill hook.
  int fills_with_household = 0;
  auto& ops = client::MainPage::ops();
  // The card is filled more than once per opening. Only a fill whose dossier is a JSON object,
  // that is, one with the household's data, is counted; an earlier fill without it passes through
  // unseen.
  ops.fill_resident_card.wrap([&](auto inner) {
    return [&, inner](client::MainPage& m, const client::CardFillArgs& a) {
      inner(m, a);
      if (a.dossier.is_object()) {
        // Painted before the counter moves, so a wait on the counter ends with the card already
        // drawn.
        if (a.win) a.win->repaint();
        ++fills_with_household;
      }
    };
  });
  int trios = 0;
  ops.paint_history_trio.wrap([&](auto inner) {
    return [&, inner](client::MainPage& m, QWidget* host, const client::HistoryTrioArgs& a) {
      inner(m, host, a);
      // The loading paint is not counted, so this goes up only when the history rows have been
      // handed over.
      if (!a.loading) ++trios;
    };
  });

  QuietUi ui;
  client::MainPage page(nullptr, login["user"], api, &ui);
  page.resize(1280, 780);
  page.show();
  wait_until([] { return false; }, 300);

  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<double> second_paint_ms, flowed_ms;
  for (int i = 0; i < runs + 3; ++i) {
    // Both counters run on over all passes, so their values before this opening are what the waits
    // compare with.
    const int before = fills_with_household, trios_before = trios;
    auto t0 = Clock::now();
    page.open_resident_card(member);
    if (!wait_until([&] { return fills_with_household > before; })) {
      std::fprintf(stderr, "the card never got its second paint\n");
      return 1;
    }
    double painted = ms_since(t0);
    // The fill has happened by now, so the card is open and can be found by its title.
    QDialog* card = dialog_titled(QStringLiteral("人员卡片"));
    wait_until([&] {
      for (auto* l : card->findChildren<QLabel*>())
        if (l->text().startsWith(QStringLiteral("户号：")) && l->isVisibleTo(card)) return true;
      return false;
    });
    double flowed = ms_since(t0);
    wait_until([&] { return trios > trios_before; });  // the history read ends before the next open
    if (i >= 3) {
      second_paint_ms.push_back(painted);
      flowed_ms.push_back(flowed);
    }
    // Closed before the next pass, because dialog_titled takes the first visible match and could
    // otherwise return this card.
    card->close();
    QCoreApplication::processEvents();
  }

  // The resident form's save until the list has reloaded.
  page.show_kind("residents");
  client::ListPage* list = page.list_page("residents");
  // The list's first load has to be over, or its loaded signal could be taken for the reload after
  // a save.
  wait_until([&] { return list && list->tree() && !list->last_items().empty(); });
  std::vector<double> save_ms, written_ms;
  for (int i = 0; i < runs + 3; ++i) {
    page.edit_resident_dialog(member);
    QDialog* form = nullptr;
    // The lambda stores what it finds in form, so the pointer is ready when the wait ends and
    // stays null if the form did not open.
    wait_until([&] { return (form = dialog_titled(QStringLiteral("编辑居民"))) != nullptr; });
    if (!form) {
      std::fprintf(stderr, "the edit form did not open\n");
      return 1;
    }
    // A different number in each pass, from 13900001000 upwards, so every save carries a real
    // change.
    form->findChild<QLineEdit*>("entry_phone")->setText(QString("1390000%1").arg(1000 + i));
    QEventLoop loaded;
    // Connected before the click, so the reload's signal has a listener from the start.
    auto conn = QObject::connect(list, &client::ListPage::loaded, &loaded, &QEventLoop::quit);
    auto t0 = Clock::now();
    form->findChild<QPushButton*>("save_btn")->click();
    // Runs the event loop through both the write and the reload that follows it.
    loaded.exec();
    list->repaint();
    double ms = ms_since(t0);
    QObject::disconnect(conn);
    wait_until([] { return false; }, 100);  // the card reopened by nobody; let the timers settle
    if (i >= 3) {
      save_ms.push_back(ms);
      // last_info is the moment the latest info message was shown, on the same clock. Taken from
      // the same t0, it is the part of the total that passed before 已保存 was reported.
      written_ms.push_back(std::chrono::duration<double, std::milli>(ui.last_info - t0).count());
    }
  }

  report("card opened to second paint (member of 6)", second_paint_ms);
  report("card opened to household blocks flowed", flowed_ms);
  report("resident form save to written (已保存)", written_ms);
  report("resident form save to list reloaded", save_ms);
  return 0;
}
