// One hundred checks through the real web-view host (the client executable)
// against the local query page, offscreen, pauses 0: the time from the
// host's start to the loaded page, from each query to its stored row, the
// whole run, and the resident memory of the host's process tree.
//   bench_yibao_host [PERSONS]
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <QApplication>

#include <nlohmann/json.hpp>

#include "bench/client/offscreen_wait.hpp"
#include "bench/registry/timings.hpp"
#include "client/core/api.hpp"
#include "client/pages/yibao/embed_client.hpp"
#include "client/pages/yibao/yibao_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/views/builtin_views.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client_yibao/query_page.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
namespace vy = velso::client::yibao_check;

namespace {

// Resident memory in kB of a process and every process below it.
long long tree_rss_kb(long long root) {
  namespace fs = std::filesystem;
  // The tree is built from one pass over /proc: each process is filed under its parent, and the
  // walk from root comes afterwards, because a child may be listed before its parent.
  std::map<long long, std::vector<long long>> children;
  std::map<long long, long long> rss;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only directories named by a number are processes; the check also keeps std::stoll from
    // throwing on names such as "self".
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process may end between the listing and this open. Then no line is read and it counts as 0
    // kB under parent 0.
    std::ifstream f(e.path() / "status");
    std::string line;
    long long pid = std::stoll(name), ppid = 0, kb = 0;
    while (std::getline(f, line)) {
      // std::stoll skips the blanks after the label and stops at the unit, so "VmRSS:   2048 kB"
      // gives 2048. A process without a VmRSS line, such as a kernel thread, stays at 0.
      if (line.rfind("PPid:", 0) == 0) ppid = std::stoll(line.substr(5));
      if (line.rfind("VmRSS:", 0) == 0) kb = std::stoll(line.substr(6));
    }
    children[ppid].push_back(pid);
    rss[pid] = kb;
  }
  long long total = 0;
  std::vector<long long> todo = {root};
  while (!todo.empty()) {
    long long p = todo.back();
    todo.pop_back();
    // Resident memory includes shared pages, so a page mapped by several processes of the tree is
    // counted once for each of them.
    total += rss[p];
    for (long long c : children[p]) todo.push_back(c);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a value already set by the caller.
  setenv("VELSO_BCRYPT_COST", "4", 0);
  // Both calls come before QApplication is built, because Qt reads its environment, such as the
  // choice of platform, at that point.
  velso::testing::prepare_client_env();
  velso::testing::prepare_browser_env();
  QApplication app(argc, argv);
  client::apply_client_look(app);
  client::install_builtin_views();
  const int persons = argc > 1 ? std::atoi(argv[1]) : 100;

  test::TestServer srv(test::Backend::sqlite);
  {
    auto c = srv.connect();
    long long hh = test::insert_row(*c, "households", {{"household_no", "H1"}, {"head_name", "甲"}});
    // Each number is ten fixed digits followed by 10000000 + i, which gives 18 characters and a
    // different number for each person.
    for (int i = 0; i < persons; ++i)
      test::insert_row(*c, "residents", {{"name", "居民" + std::to_string(i)}, {"household_id", hh}, {"relation", "其他"},
                                         {"id_card", "4301021970" + std::to_string(10000000 + i)}});
    // The server reads through connections of its own, so the residents must be committed before
    // the page asks for them.
    c->commit();
  }
  velso::testing::QueryPageServer site;
  if (!site.start()) return 1;
  client::Api api("http://127.0.0.1:" + std::to_string(srv.port()));
  json login = api.post("/api/login", json{{"username", "admin"}, {"password", "admin-pass-1"}});
  api.set_token(login["token"].get<std::string>());
  api.put("/api/yibao/prefs", json{{"query_url", site.query_url()}, {"auto_batch", 100}});

  // The program path and the timings below are reached through references to shared settings, so
  // they have to be set before _yibao_ensure_webview starts the host.
  vy::YibaoEmbedClient::host_program() = VELSO_CLIENT_EXE;
  auto& t = vy::timings();
  t.load_after_ensure_ms = t.query_after_open_ms = t.next_person_ms = 0;
  t.host_poll_ms = 2;
  t.host_settle_ms = 0;

  bench::QuietUi ui;
  client::MainPage page(nullptr, login["user"], api, &ui);
  page.resize(1280, 780);
  page.show();
  page.show_kind("yibao_check");
  // st refers to the page's own state, so the counters loads and saves can be watched from here
  // while the waits run.
  auto& st = page.state<vy::YibaoState>();
  if (!bench::wait_until([&] { return st.loads == 1; }, 30000)) return 1;

  // The host's start to its first loaded page.
  auto t0 = bench::Clock::now();
  if (!vy::_yibao_ensure_webview(page, true)) return 1;
  auto* host = dynamic_cast<vy::YibaoEmbedClient*>(st._yibao_webview.get());
  bool ready = false;
  // The handler is in place before load_url, so the ready message cannot arrive unheard. A message
  // without a type reads as an empty string and is passed over.
  host->set_web_message_handler([&](const json& m) {
    if (m.value("type", std::string()) == "yibao_capture_ready") ready = true;
  });
  host->load_url(site.query_url());
  host->set_visible(true);
  if (!bench::wait_until([&] { return ready; }, 30000)) return 1;
  const double start_ms = bench::ms_since(t0);

  // Each query to its stored row: the status of the person is read back.
  std::vector<double> per_person;
  auto t_all = bench::Clock::now();
  long long peak_kb = 0;
  auto& rows = st._yibao_rows.rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string rid = rows[i].id;
    vy::select_row(page, rid);
    // The count is taken before the query starts, so the wait is for this person's save, and the
    // earlier ones don't satisfy it.
    const int saves = st.saves;
    auto t1 = bench::Clock::now();
    vy::_yibao_start_query_capture(page, rid, false);
    if (!bench::wait_until([&] { return st.saves == saves + 1; }, 30000)) {
      std::fprintf(stderr, "no capture for %s\n", rows[i].id_card.c_str());
      return 1;
    }
    per_person.push_back(bench::ms_since(t1));
    // Sampling walks all of /proc, so it is done for every tenth person and after that person's
    // time is taken. It still falls within the time of the whole run: 100 persons mean ten samples
    // there, and one more follows after the clock has been read.
    if (i % 10 == 0) peak_kb = std::max(peak_kb, tree_rss_kb(host->host_pid()));
  }
  const double all_ms = bench::ms_since(t_all);
  peak_kb = std::max(peak_kb, tree_rss_kb(host->host_pid()));
  // The statuses come from the page's own rows, so this count shows whether the saves reached the
  // roster as 已收录, not merely that a save took place.
  long long captured = 0;
  for (const auto& r : rows) captured += r.status == "已收录" ? 1 : 0;

  std::printf("persons: %zu, stored as 已收录: %lld\n", rows.size(), captured);
  std::printf("host start to loaded page: %.0f ms\n", start_ms);
  bench::report_timings("query to stored row", per_person);
  std::printf("%zu checks in all: %.1f s\n", per_person.size(), all_ms / 1000);
  std::printf("host process tree RSS (peak of samples): %.0f MB\n", double(peak_kb) / 1024);
  return 0;
}
