// The client add-ons over a village of 20,000 residents, against the
// in-process server, offscreen: opening the sealed offline copy (time and
// memory), cache answers, the resident list through the cache with the
// host's port closed, a sync capped at 30 pages a status, a pen save until
// the reopened card has its household, and a short-form save with its head
// look-up until it reports.
//   bench_addons [RUNS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "bench/client/offscreen_wait.hpp"
#include "bench/registry/village.hpp"
#include "client/core/api.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "extensions/builtin_modules.hpp"
#include "extensions/offline_cache/cache_store.hpp"
#include "extensions/offline_cache/offline_search.hpp"
#include "platform/netif.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
namespace fs = std::filesystem;
namespace vo = ext::offline;

namespace {

using bench::Clock;
using bench::ms_since;
using bench::wait_until;

// Sorts its own copy, so the caller's order stays. A percentile is the value at index q * n, cut
// down to a whole number and capped at the last: with 20 values p50 is index 10 and p90 index 18.
// The vector must hold at least one value.
void report(const char* label, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
  std::printf("%-58s n=%zu  p50 %.1f ms  p90 %.1f ms  max %.1f ms\n", label, v.size(), at(0.5), at(0.9), v.back());
}

// The second field of statm counts resident pages; with pages of 4096 bytes each one adds 4 KiB.
// An unreadable file gives 0.
long long rss_kb() {
  std::ifstream f("/proc/self/statm");
  long long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Only visible dialogs count, because a closed one may still be among the top-level widgets. Null
// when none matches.
QDialog* dialog_titled(const QString& prefix) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle().startsWith(prefix)) return d;
  return nullptr;
}

// Boxes that return at once, remembering the last information's title.
class Boxes : public bench::QuietUi {
 public:
  // The count lets a waiter notice a new box even when its title equals the last one's.
  void show_info(QWidget* p, const QString& t, const QString& x) override {
    bench::QuietUi::show_info(p, t, x);
    last_title = t;
    ++infos;
  }
  QString last_title;
  int infos = 0;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  velso::testing::prepare_client_env();
  QApplication app(argc, argv);
  client::apply_client_look(app);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;

  test::TestServer srv(test::Backend::sqlite);
  long long member = 0;
  std::string head_name, group_name;
  {
    auto c = srv.connect();
    auto st = bench::fill_village(*c, bench::VillageSpec{});
    std::printf("village: %lld residents in %lld households\n", st.residents, st.households);
    auto rows = c->query(
        "SELECT r.id, r.household_id, h.head_name, g.name AS group_name FROM residents r"
        " JOIN households h ON h.id = r.household_id JOIN village_groups g ON g.id = h.group_id"
        " WHERE r.deleted_at IS NULL AND r.relation = '户主' AND r.life_status = '在世' ORDER BY r.id LIMIT 1");
    head_name = rows.at(0)["head_name"].get<std::string>();
    group_name = rows.at(0)["group_name"].get<std::string>();
    // Someone other than the head of the first living head's household; at(0) throws if the
    // village has no such resident.
    member = c->query("SELECT id FROM residents WHERE household_id = %s AND relation <> '户主' AND deleted_at IS NULL"
                      " ORDER BY id LIMIT 1",
                      {rows.at(0)["household_id"]})
                 .at(0)["id"]
                 .get<long long>();
    c->commit();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  client::Api api(base);
  json login = api.post("/api/login", json{{"username", "admin"}, {"password", "admin-pass-1"}});
  api.set_token(login.value("token", std::string()));

  const fs::path dir = velso::testing::make_private_dir("addons-bench");
  const std::string cache_path = (dir / vo::CACHE_FILE).string(), key_path = (dir / vo::KEY_FILE).string();
  const std::string key = *vo::cache_key(key_path);
  // Nothing listens on this port, so a request to it fails to connect and only the cache can
  // answer.
  const std::string closed = "http://127.0.0.1:" + std::to_string(platform::free_loopback_port());

  // The whole register, both statuses, into a copy kept for the closed port's address.
  {
    vo::CacheStore s(cache_path, key);
    long long rows = 0;
    for (const char* life : {"在世", "去世"})
      for (int page = 1;; ++page) {
        json r = api.get("/api/residents", {{"page", std::to_string(page)}, {"page_size", "5000"}, {"life_status", life}});
        if (r["items"].empty()) break;
        // The rows come from the running server but are filed under the closed address, because
        // the readings below look them up by that host.
        rows += s.write(vo::host_key(closed), r["items"], 1.0);
        // Stops without asking for an empty page: for a total of 12,000 the third page reaches
        // 15,000 and ends the loop.
        if (page * 5000 >= r["total"].get<long long>()) break;
      }
    s.save_image(s.image());
    std::printf("sealed copy: %lld rows, %.1f MB on disk\n", rows, double(fs::file_size(cache_path)) / 1e6);
  }

  std::vector<double> open_ms;
  long long rss_growth = 0;
  for (int i = 0; i < runs; ++i) {
    const long long before = rss_kb();
    auto t0 = Clock::now();
    vo::CacheStore s(cache_path, key);
    open_ms.push_back(ms_since(t0));
    // Taken while the store is still alive. Later rounds can reuse memory the earlier ones freed
    // and show little growth, hence the largest.
    rss_growth = std::max(rss_growth, rss_kb() - before);
    // Without this check a copy that failed to open would pass as a very fast one.
    if (s.rows(vo::host_key(closed)) < 19000) {
      std::fprintf(stderr, "the copy did not open\n");
      return 1;
    }
  }
  report("open the sealed copy (20,000 rows)", open_ms);
  std::printf("%-58s %.1f MB\n", "  RSS growth while open (largest)", double(rss_growth) / 1024.0);

  {
    vo::CacheStore s(cache_path, key);
    vo::CacheQuery q;
    q.page_size = 200;
    q.masked = false;
    std::vector<double> wang, first;
    for (int i = 0; i < runs * 3; ++i) {
      q.q = "王";
      auto t0 = Clock::now();
      json r = s.answer(vo::host_key(closed), q);
      wang.push_back(ms_since(t0));
      q.q.clear();
      t0 = Clock::now();
      json f = s.answer(vo::host_key(closed), q);
      first.push_back(ms_since(t0));
      // The unfiltered page must be full, while the search needs just one hit.
      if (r["items"].empty() || f["items"].size() != 200) {
        std::fprintf(stderr, "unexpected cache answer\n");
        return 1;
      }
    }
    report("cache answer q=王 (page of 200)", wang);
    report("cache answer, unfiltered first page of 200", first);
  }

  {
    // End to end through the access object, the host's port closed.
    client::Api offline_api(closed);
    // The token is borrowed from the running server, as no login can succeed at a closed port.
    offline_api.set_token(api.token());
    vo::Timings t;
    t.sync_start = std::chrono::hours(1);
    auto engine = vo::OfflineSearch::create(offline_api, {cache_path, key_path, t});
    engine->set_role("admin");
    engine->install();
    std::vector<double> ms;
    for (int i = 0; i < runs * 3; ++i) {
      auto t0 = Clock::now();
      json r = offline_api.get("/api/residents", {{"q", ""}, {"page", "1"}, {"page_size", "200"}, {"online", "true"}});
      ms.push_back(ms_since(t0));
      // The flag marks an answer from the cache; any other reply would make the time meaningless.
      if (!r.value("offline_cache", false)) {
        std::fprintf(stderr, "not a cache answer\n");
        return 1;
      }
    }
    report("resident list page 1, host's port closed (end to end)", ms);
    engine->stop();
  }

  {
    vo::Timings t;
    t.sync_start = std::chrono::hours(1);
    t.page_pause = std::chrono::milliseconds(0);  // the pauses are the sync's own, left out
    const fs::path sync_dir = velso::testing::make_private_dir("addons-sync");
    std::vector<double> ms;
    long long written = 0;
    // At least three passes: 20 runs give 5, 8 runs give 3. Each pass has a new engine but the
    // same files, so passes after the first meet a copy that is already filled.
    for (int i = 0; i < std::max(3, runs / 4); ++i) {
      auto engine = vo::OfflineSearch::create(
          api, {(sync_dir / vo::CACHE_FILE).string(), (sync_dir / vo::KEY_FILE).string(), t});
      auto t0 = Clock::now();
      vo::SyncReport rep = engine->sync_once();
      ms.push_back(ms_since(t0));
      written = rep.written;
    }
    std::printf("sync writes %lld rows a pass (30 pages of 200 a status)\n", written);
    report("sync, 30 pages a status, pauses left out (with the seal)", ms);
  }

  // The pens and the short form on a main page.
  ext::Places places;
  places.program_dir = dir.string();
  places.data_dir = dir.string();
  ext::set_loaders(std::make_unique<ext::Loaders>(places, ext::builtin_modules(), [](int ms, std::function<void()> f) {
    QTimer::singleShot(ms, qApp, std::move(f));
  }));
  for (const char* m : {"resident_card_pen", "resident_card_member_click", "resident_card_tags_dedupe",
                        "resident_card_layout_b", "resident_add_simple"})
    ext::loaders().load(m);
  int fills_with_household = 0;
  // Wrapped after the modules are loaded, so that the count comes after whatever they add to the
  // fill. Fills without a dossier object are not counted, which keeps an early, partly filled card
  // from ending a wait.
  client::MainPage::ops().fill_resident_card.wrap([&](auto inner) {
    return [&, inner](client::MainPage& m, const client::CardFillArgs& a) {
      inner(m, a);
      if (a.dossier.is_object()) {
        // repaint() paints before it returns, where update() would only queue it; the counter
        // therefore rises after the card is drawn.
        if (a.win) a.win->repaint();
        ++fills_with_household;
      }
    };
  });
  // Declared before the page, which keeps a pointer to it, and so destroyed after it.
  Boxes ui;
  client::MainPage page(nullptr, login["user"], api, &ui);
  page.resize(1280, 780);
  page.show();
  // The condition is never true, so this simply runs the event loop for 300 ms and lets the page's
  // first events pass.
  wait_until([] { return false; }, 300);

  std::vector<double> pen_ms;
  page.open_resident_card(member);
  wait_until([&] { return fills_with_household > 0; });
  for (int i = 0; i < runs + 2; ++i) {
    // Looked up again in each round, since a save reopens the card and pointers from the round
    // before may be dead.
    QDialog* card = dialog_titled(QStringLiteral("人员卡片"));
    QPushButton* pen = nullptr;
    // The chips share one object name, so the label property picks out the right one.
    for (auto* chip : card->findChildren<QFrame*>("copyChip"))
      if (chip->property("velsoChipLabel").toString() == QStringLiteral("学历")) pen = chip->findChild<QPushButton*>("cardPen");
    if (!pen) {
      std::fprintf(stderr, "no pen on the card\n");
      return 1;
    }
    pen->click();
    // Fetched without a wait: the editor has to be showing by the time click() returns.
    QDialog* editor = dialog_titled(QStringLiteral("修改学历"));
    // The two values alternate, so no save repeats the one before it.
    editor->findChild<QLineEdit*>("penEntry")->setText(i % 2 ? QStringLiteral("高中") : QStringLiteral("初中"));
    // Read before the click, so that a fill finishing inside click() is counted too.
    const int before = fills_with_household;
    QPushButton* save = nullptr;
    for (auto* b : editor->findChildren<QPushButton*>())
      if (b->text() == QStringLiteral("保存")) save = b;
    auto t0 = Clock::now();
    save->click();
    if (!wait_until([&] { return fills_with_household > before; })) {
      std::fprintf(stderr, "the card did not reopen\n");
      return 1;
    }
    // The first two rounds warm up and are dropped: 20 runs make 22 saves and 20 timings.
    if (i >= 2) pen_ms.push_back(ms_since(t0));
    wait_until([] { return false; }, 150);  // the reopened card's history read settles
  }
  report("pen save to the reopened card's second paint", pen_ms);
  if (QDialog* card = dialog_titled(QStringLiteral("人员卡片"))) card->close();

  std::vector<double> add_ms;
  page._resident_form();
  QDialog* form = dialog_titled(QStringLiteral("新增居民"));
  if (!form) {
    std::fprintf(stderr, "the short form did not open\n");
    return 1;
  }
  // Group and head are entered once, and the rounds below rely on the form keeping them after a
  // save.
  form->findChild<QComboBox*>("simple_group")->setCurrentText(QString::fromStdString(group_name));
  form->findChild<QLineEdit*>("simple_head")->setText(QString::fromStdString(head_name));
  for (int i = 0; i < runs + 2; ++i) {
    form->findChild<QLineEdit*>("simple_name")->setText(QStringLiteral("测速%1").arg(i));
    // The ending changes with i, from 1000 upwards, so that no two residents of this run share a
    // number.
    form->findChild<QLineEdit*>("simple_id_card")->setText(QStringLiteral("43010219990101%1").arg(1000 + i));
    const int before = ui.infos;
    auto t0 = Clock::now();
    form->findChild<QPushButton*>("simple_save")->click();
    // Only information boxes raise the count. An error box goes to stderr, and the wait then gives
    // up after its default 10 seconds.
    if (!wait_until([&] { return ui.infos > before; })) {
      std::fprintf(stderr, "the short form did not save\n");
      return 1;
    }
    if (i >= 2) add_ms.push_back(ms_since(t0));
    wait_until([] { return false; }, 50);
  }
  report("short form save with its head look-up (to 已保存)", add_ms);
  return 0;
}
