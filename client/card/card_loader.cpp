// Opening a person card window: one worker drives the reads on a small pool
// (resident, family and benefits at once; the light dossier and the one-card
// look-up once the resident is in), hands two paints to the UI thread under
// a generation counter, then reads the history alone.
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/card/card_rules.hpp"
#include "client/card/person_card.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"

namespace velso::client::card {

namespace {

using forms::text_of;

// Window property that counts the loads started on it. It lives on the window because each load
// has its own CardWindow and they share nothing else.
constexpr const char* kCardLoad = "velsoCardLoad";

// One load of a card window; shared by its worker and the UI thread.
struct CardWindow {
  // Raised by the worker when it posts a paint and compared on the UI thread, hence atomic.
  std::atomic<unsigned> generation{0};
  long long rid = 0;
  int load = 0;  // the window's loads so far; a newer load of the window supersedes this one
  bool in_place = false;  // painted again: the paint without the household is left out
  // Filled on the UI thread before the worker starts. The worker only passes them along; they are
  // read again on the UI thread, where a closed window shows as null.
  QPointer<QDialog> win;
  QPointer<DialogCard> card;
  QPointer<QWidget> box;
  QPointer<QLabel> loading;
};

json items_of(const json& reply) {
  if (reply.is_object() && reply.contains("items") && reply["items"].is_array()) return reply["items"];
  return json::array();
}

// The resident's one-card, else null; any failure counts as none.
json find_head_card(Api& api, long long rid, const std::string& id_card, const std::string& name) {
  auto lookup = [&](const std::string& q, bool by_number) -> json {
    for (const auto& item : items_of(api.get("/api/head-cards", {{"q", q}, {"page_size", "20"}}))) {
      // A hit by number may match on the resident id or on the identity number. A hit by name must
      // match on the resident id, since different people can share a name. Only the first page of
      // up to 20 results is examined.
      bool mine = record_id(item, "resident_id") == rid;
      if (by_number) mine = mine || text::strip(text_of(item, "id_card")) == id_card;
      if (mine) return item;
    }
    return nullptr;
  };
  try {
    // An empty number skips the first look-up, because it would otherwise equal the blank number
    // of an unrelated entry. The name is tried only when the number finds nothing.
    json hit = id_card.empty() ? json(nullptr) : lookup(id_card, true);
    if (hit.is_null() && !name.empty()) hit = lookup(name, false);
    if (hit.is_null()) return nullptr;
    std::string no = text::strip(text_of(hit, "card_no"));
    if (no.empty()) no = text::strip(text_of(hit, "bank_account"));
    return json{{"card_no", no}, {"bank_name", text_of(hit, "bank_name")}, {"status", text_of(hit, "status")}};
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The dossier's own record of the resident laid over the resident's.
json overlay_member(json person, const json& dossier, long long rid) {
  for (const char* list : {"members", "deceased_members"}) {
    if (!dossier.contains(list) || !dossier[list].is_array()) continue;
    for (const auto& mem : dossier[list])
      if (mem.is_object() && record_id(mem, "id") == rid) {
        // Each field the member entry has replaces the resident's, even with null; fields it lacks
        // stay. The first match ends the search, living members being checked before deceased
        // ones.
        for (const auto& [k, v] : mem.items()) person[k] = v;
        return person;
      }
  }
  return person;
}

// Whether a paint of this load and generation still counts (UI thread).
bool current(const CardWindow& cw, unsigned gen) {
  // The generation orders the paints of one load, the property orders the loads of one window. If
  // the card is opened again during load 1, the property becomes 2, and whatever load 1 still
  // posts is ignored.
  return cw.win && cw.generation.load() == gen && cw.win->property(kCardLoad).toInt() == cw.load;
}

void paint_history_when_ready(QPointer<MainPage> mp, std::shared_ptr<CardWindow> cw, unsigned gen, json extras,
                              int tries) {
  if (!mp || !current(*cw, gen)) return;
  QWidget* host = cw->win->findChild<QWidget*>(QString::fromLatin1(HISTORY_HOST));
  if (!host) {
    // One try each 40 ms and at most 40 repeats, so the search for the host ends after about 1.6
    // seconds.
    if (tries >= 40) return;
    // The window is the timer's context, so closing and destroying it also ends the retries.
    QTimer::singleShot(40, cw->win, [mp, cw, gen, extras, tries] { paint_history_when_ready(mp, cw, gen, extras, tries + 1); });
    return;
  }
  auto list = [&](const char* k) {
    return extras.is_object() && extras.contains(k) && extras[k].is_array() ? extras[k] : json::array();
  };
  HistoryTrioArgs h;
  h.visits = list("visits");
  h.attachments = list("attachments");
  h.changes = list("changes");
  h.focus_rid = cw->rid;
  h.attach_label = QStringLiteral("附件 / 证件");
  // These limits and the filter match those in fill_resident_card's history host, so the history
  // looks alike whichever of the two paints it.
  h.visit_limit = 10;
  h.attach_limit = 12;
  h.change_limit = 12;
  h.filter_attach_to_focus = true;
  mp->_paint_history_trio(host, h);
}

void load_history(MainPage& m, std::shared_ptr<CardWindow> cw, long long hid, unsigned gen) {
  Api* api = &m.http();
  QPointer<MainPage> mp(&m);
  run_in_worker(
      cw->win, [api, hid] { return api->get("/api/households/" + std::to_string(hid) + "/dossier-extras"); },
      [mp, cw, gen](Outcome<json> out) {
        // A failed read becomes an empty object and thus three empty lists, which replaces the
        // loading state instead of leaving it standing.
        json extras = out.ok() ? *out.value : json::object();
        paint_history_when_ready(mp, cw, gen, std::move(extras), 0);
      });
}

// Hands a paint to the UI thread; it runs only while its generation is the latest.
void post_paint(QPointer<MainPage> mp, std::shared_ptr<CardWindow> cw, CardFillArgs args, std::optional<long long> hid,
                bool second) {
  // Counted up when posting, not when painting. If the UI thread is slow and the second paint is
  // already posted as 2, the first still carries 1 and is skipped.
  const unsigned gen = ++cw->generation;
  post_to_ui([mp, cw, args = std::move(args), hid, second, gen]() mutable {
    if (!mp || !current(*cw, gen)) return;
    // The widget pointers are filled in here, on the UI thread, so they reflect what still exists
    // when the paint runs.
    args.win = cw->win;
    args.card = cw->card;
    args.box = cw->box;
    args.loading = cw->loading;
    mp->_fill_resident_card(args);
    // Only after the fill, because it creates the history host that the answer is painted into. A
    // failed dossier leaves no object and starts no history read.
    if (second && hid && args.dossier.is_object()) load_history(*mp, cw, *hid, gen);
  });
}

// Runs on the worker thread and may block there; everything that touches a widget goes through
// post_to_ui. Only the resident read is essential: the others catch their own failures and fall
// back to empty values, so the card still appears without them.
void run_reads(Api* api, QPointer<MainPage> mp, std::shared_ptr<CardWindow> cw) {
  const long long rid = cw->rid;
  const std::string base = "/api/residents/" + std::to_string(rid);
  auto resident_f = std::async(std::launch::async, [api, base] { return api->get(base, {{"online", "true"}}); });
  auto family_f = std::async(std::launch::async, [api, base]() -> json {
    try {
      json r = api->get(base + "/family", {{"online", "true"}});
      if (r.is_object()) return r;
    } catch (const std::exception&) {
    }
    return json{{"groups", json::object()}, {"total_linked", 0}};
  });
  auto benefits_f = std::async(std::launch::async, [api, base]() -> json {
    try {
      return items_of(api->get(base + "/benefits", {{"online", "true"}}));
    } catch (const std::exception&) {
      return json::array();
    }
  });

  json resident;
  try {
    // get() rethrows what the read threw. On the early return, the futures of the other two reads
    // wait in their destructors until those have finished.
    resident = resident_f.get();
  } catch (const std::exception& e) {
    std::string message = Api::_zh_err(e.what());
    post_to_ui([mp, cw, message] {
      // No paint belongs to this message, so the generation is compared with itself and only the
      // window and its load number decide.
      if (!mp || !current(*cw, cw->generation.load())) return;
      if (cw->loading) cw->loading->setText(q(message));
      mp->services().show_error(cw->win, QStringLiteral("错误"), q(message));
    });
    return;
  }
  json item = resident.is_object() && resident.contains("item") && resident["item"].is_object() ? resident["item"]
                                                                                                 : json::object();
  json specials = resident.is_object() && resident.contains("specials") && resident["specials"].is_object()
                      ? resident["specials"]
                      : json::object();
  std::optional<long long> hid = record_id(item, "household_id");
  if (!hid) hid = record_id(item, "last_household_id");

  std::future<json> dossier_f;
  // Started before the other results are collected, so it runs alongside them. Without a household
  // the future stays empty and is never asked for a value.
  if (hid)
    dossier_f = std::async(std::launch::async, [api, h = *hid]() -> json {
      try {
        return api->get("/api/households/" + std::to_string(h) + "/dossier", {{"online", "true"}, {"lite", "true"}});
      } catch (const std::exception&) {
        return nullptr;
      }
    });
  const std::string id_card = text::strip(text_of(item, "id_card"));
  const std::string name = text::strip(text_of(item, "name"));
  auto card_f = std::async(std::launch::async, [api, rid, id_card, name] { return find_head_card(*api, rid, id_card, name); });

  CardFillArgs first;
  first.person = item;
  first.specials = specials;
  first.family = family_f.get();
  first.benefit_items = benefits_f.get();
  first.head_card = card_f.get();
  first.hh_loading = hid.has_value();
  // Copied before first is moved into its paint; the second paint then changes only what the
  // dossier adds.
  CardFillArgs second = first;
  // Without a household this single paint is the final one, and no dossier or history read
  // follows.
  if (!hid) return post_paint(mp, cw, std::move(first), hid, false);
  if (!cw->in_place) post_paint(mp, cw, std::move(first), hid, false);

  json dossier = dossier_f.get();
  second.hh_loading = false;
  if (dossier.is_object()) {
    second.person = overlay_member(std::move(second.person), dossier, rid);
    second.dossier = std::move(dossier);
    // The light dossier brings no history yet, so the paint shows it as loading until load_history
    // delivers it.
    second.pending_extras = true;
  }
  post_paint(mp, cw, std::move(second), hid, true);
}

}  // namespace

void open_resident_card(MainPage& m, long long rid) {
  auto cw = std::make_shared<CardWindow>();
  cw->rid = rid;
  // Both branches leave cw with a window, card and box; only the new window also gets a loading
  // label. The rest of the function is the same for both.
  if (ShellDialog* open = open_record_window(m, RESIDENT_PROPERTY, rid, QStringLiteral("人员卡片"))) {
    // One card per resident: the open one comes to the front and is painted
    // again in place, its present content standing until then.
    DialogShell sh = reuse_record_window(open);
    if (!sh.card || !sh.box) return;
    cw->win = sh.window;
    cw->card = sh.card;
    cw->box = sh.box;
    cw->in_place = true;
  } else {
    QWidget* main_window = m.window();
    const Size2 want = record_window_size(main_window ? Size2{main_window->width(), main_window->height()} : Size2{});
    const QString size = QStringLiteral("%1x%2").arg(want.w).arg(want.h);
    DialogShell sh = _dialog_shell(&m, QStringLiteral("人员卡片"), size);
    sh.window->set_grows(false);  // sized by the record-window rule; its content scrolls
    sh.window->setProperty(RESIDENT_PROPERTY, rid);
    cw->win = sh.window;
    cw->card = sh.card;
    cw->box = sh.box;
    cw->loading = card_label(QStringLiteral("加载中…"), sh.box, 13, C.muted);
    forms::column(sh.box)->addWidget(cw->loading);
  }
  // A window without the property reads as 0, so its first load is 1. Raising it before the thread
  // starts makes an earlier load of this window outdated at once.
  cw->load = cw->win->property(kCardLoad).toInt() + 1;
  cw->win->setProperty(kCardLoad, cw->load);

  Api* api = &m.http();
  QPointer<MainPage> mp(&m);
  // Called here on the UI thread, before the worker can post anything.
  ensure_ui_dispatcher();
  // The detached thread shares ownership of cw, so the state outlives this function and, if need
  // be, the window.
  std::thread([api, mp, cw] { run_reads(api, mp, cw); }).detach();
}

void open_selected_resident_card(MainPage& m) {
  ListPage* lp = m.list_page("residents");
  if (!lp) return;
  if (lp->tree()->selectedItems().isEmpty()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选中一名居民，或双击打开人员卡片"));
    return;
  }
  // A selection can consist of separator rows alone, which carry no id; that gets its own hint. Of
  // several selected residents only the first is opened.
  std::vector<long long> ids = lp->selected_ids();
  if (ids.empty()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请选中居民行（空行分隔行为分组用）"));
    return;
  }
  m.open_resident_card(ids.front());
}

}  // namespace velso::client::card
