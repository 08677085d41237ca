// The compact workbench (see compact_workbench.hpp).
#include "extensions/compact_workbench/compact_workbench.hpp"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>

#include "client/core/nav_menus.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/workbench/workbench_page.hpp"
#include "client/workbench/workbench_rules.hpp"

namespace velso::ext {

using client::MainPage;
using client::MainPageOps;
using client::WorkbenchState;

// A namespace-level const has internal linkage by default; the extern declaration in the included
// header is what makes this one visible to other sources.
const char* const COMPACT_LEADERS_HINT = "（无；请在「户籍信息 → 村民小组」填写组长）";

namespace {

// The MARK_ names are kept in the markers of a class copy and say which part is installed; the
// TAG_ names label the single wrapped or replaced operations. MARK_CARDS serves as both.
constexpr const char* MARK_TODOS = "_velso_wb_todos_embed_v2";
constexpr const char* MARK_CARDS = "_velso_wb_cards_onerow_v1";
constexpr const char* MARK_LEADERS = "_velso_wb_leader_compact_v5";
constexpr const char* TAG_TODOS = "_velso_todos_embed";
constexpr const char* TAG_COMPACT = "_velso_wb_compact_v5";
// Counted from zero, so this is the fifth column of the roster grid.
constexpr int kLeaderColumn = 4;

using RosterOp = std::function<void(MainPage&, const json&)>;

// The first _format_wb_roster of each class copy (_velso_orig_format_wb_roster).
std::map<const MainPageOps*, RosterOp>& inner_painters() {
  // Lives as long as the program and is keyed by the address of the class copy, because each copy
  // has its own original painter. install_on fills it and compact_painter reads it.
  static std::map<const MainPageOps*, RosterOp> m;
  return m;
}

void log(Loaders& l, const std::string& message) { l.proof().append_each(WB_PROOF, "workbench_ui " + message); }

void narrow_leader_column(MainPage& m) {
  auto* st = m.find_state<WorkbenchState>();
  // A page whose workbench isn't built yet has no state or no grid. That is no error: the build
  // wrapper calls this again once the tab exists.
  if (!st || !st->wb_roster_grid) return;
  st->wb_roster_grid->setColumnStretch(kLeaderColumn, 1);
  st->wb_roster_grid->setColumnMinimumWidth(kLeaderColumn, 118);
}

void strip_todos(std::vector<client::NavMenu>& menus) {
  // Touches the "office" menu alone and changes nothing on a second run, so it can be applied
  // repeatedly to the shared table and to each page's own menus.
  for (auto& menu : menus)
    if (menu.id == "office")
      std::erase_if(menu.items, [](const client::NavItem& i) { return i.kind == "todos"; });
}

RosterOp compact_painter(Loaders& l, const MainPageOps* cls) {
  return [&l, cls](MainPage& m, const json& roster_arg) {
    auto& st = m.state<WorkbenchState>();
    // Takes the argument when it is an object, else the roster stored on the page, else an empty
    // object. A call without data thus repaints what was last shown.
    const json roster = roster_arg.is_object() ? roster_arg : (st._wb_roster.is_object() ? st._wb_roster : json::object());
    // Looked up at each paint, not when the painter is made. Without an original, the members are
    // skipped and just the leaders are painted.
    auto inner = inner_painters().count(cls) ? inner_painters().at(cls) : RosterOp();
    if (inner) {
      json members = roster;
      // The original painter gets a copy with an empty leader list, so it fills the other columns
      // and leaves the leaders to the compact painter below. If it throws on that copy, it gets
      // one more try with the full roster; a second exception goes up to the caller.
      members["group_leaders"] = json::array();
      try {
        inner(m, members);
      } catch (const std::exception& e) {
        log(l, std::string("inner roster ") + e.what());
        inner(m, roster);
      }
    }
    // Stored after the inner call, so the page ends up with the full leader list and not the
    // emptied copy, whatever the inner painter stored. The delayed repaints read the leaders from
    // here.
    st._wb_roster = roster;
    // A roster without leaders passes an empty array, not null: null would make the painter fall
    // back to the stored list, while an empty array shows the hint.
    paint_compact_leaders(m, roster.contains("group_leaders") ? roster["group_leaders"] : json::array());
  };
}

// The to-do refresh after a workbench load.
void refresh_todos_later(Loaders& l, MainPage& m) {
  // The page is the timer's context, so the shot is dropped if the page is destroyed in the
  // meantime. The fetch runs on a worker; a failure is logged and the list on screen isn't
  // repainted.
  QTimer::singleShot(350, &m, [&l, mp = &m] {
    client::Api* http = &mp->http();
    client::run_in_worker(
        mp, [http] { return http->get("/api/todos"); },
        [&l, mp](client::Outcome<json> out) {
          if (out.ok())
            client::_wb_paint_todos(*mp, *out.value);
          else
            log(l, "todos fetch " + out.error);
        });
  });
}

// Installs three independent parts, the to-do list, the group cards and the leaders, each behind
// its own check. A part already present is skipped, so repeated calls don't stack wrappers.
// Answers whether this call changed any part.
bool install_on(Loaders& l, MainPageOps& ops) {
  bool changed = false;
  if (!ops.markers.count(MARK_TODOS)) {
    ops.wb_paint_todos.replace(TAG_TODOS, client::paint_todo_panel);
    // Requests for the former to-do page land on the workbench; other kinds pass through
    // unchanged.
    ops.show_kind.wrap(TAG_TODOS, [](auto inner) {
      return [inner](MainPage& m, const std::string& kind) { inner(m, kind == "todos" ? std::string("workbench") : kind); };
    });
    ops.load_workbench.wrap(TAG_TODOS, [&l](auto inner) {
      return [inner, &l](MainPage& m) {
        inner(m);
        refresh_todos_later(l, m);
      };
    });
    ops.markers.insert(MARK_TODOS);
    log(l, "todos embed hooked");
    changed = true;
  }
  // This asks the operation itself, not the marker set, so the card painter is put back if another
  // one has taken its place.
  if (!ops.wb_render_group_cards.carries(MARK_CARDS)) {
    ops.wb_render_group_cards.replace(MARK_CARDS, client::render_group_cards);
    ops.markers.insert(MARK_CARDS);
    changed = true;
  }
  if (!ops.markers.count(MARK_LEADERS)) {
    const MainPageOps* cls = &ops;
    ops.format_wb_roster.wrap(TAG_COMPACT, [&l, cls](RosterOp inner) {
      // The wrap is used to get hold of the original painter. It is kept in the map rather than
      // captured, so the painter made in the repair branch below finds the same original.
      inner_painters()[cls] = std::move(inner);
      return compact_painter(l, cls);
    });
    log(l, "hook format");
    ops.build_workbench_tab.wrap(TAG_COMPACT, [](auto inner) {
      return [inner](MainPage& m, QWidget* page) {
        inner(m, page);
        narrow_leader_column(m);
        strip_todos(m.menus);
      };
    });
    ops.load_workbench.wrap(TAG_COMPACT, [](auto inner) {
      return [inner](MainPage& m) {
        inner(m);
        // Two late repaints, 200 and 800 ms after the load call returns, each from the roster
        // stored by then. They bring back the compact column if something painted over it in
        // between.
        for (int ms : {200, 800})
          QTimer::singleShot(ms, &m, [mp = &m] { paint_compact_leaders(*mp); });
      };
    });
    ops.markers.insert(MARK_LEADERS);
    changed = true;
  } else if (!ops.format_wb_roster.carries(TAG_COMPACT)) {
    // The marker is there but the operation has lost its tag, so something replaced the painter.
    // It is replaced, not wrapped: the recorded original stays the inner painter and the intruding
    // one isn't nested.
    ops.format_wb_roster.replace(TAG_COMPACT, compact_painter(l, &ops));
    changed = true;
  }
  return changed;
}

}  // namespace

std::vector<MainPage*> live_main_pages() {
  std::vector<MainPage*> out;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    // findChildren doesn't include the widget it is called on, so a main page that is itself a
    // top-level window is added by hand.
    QList<MainPage*> found = top->findChildren<MainPage*>();
    if (auto* self = qobject_cast<MainPage*>(top)) found.prepend(self);
    for (MainPage* m : found)
      if (auto* st = m->find_state<WorkbenchState>(); st && !st->wb_roster_hosts.empty()) out.push_back(m);
  }
  return out;
}

void paint_compact_leaders(MainPage& m, const json& items_arg) {
  auto* st = m.find_state<WorkbenchState>();
  if (!st || !st->wb_roster_hosts.count("group_leaders")) return;
  // An array given by the caller wins even when it is empty; the default null falls back to the
  // stored roster. A stored roster without leaders counts as an empty list.
  const json items = items_arg.is_array() ? items_arg
                     : st->_wb_roster.is_object() && st->_wb_roster.contains("group_leaders")
                         ? st->_wb_roster["group_leaders"]
                         : json::array();
  QWidget* host = st->wb_roster_hosts.at("group_leaders");
  auto* grid = client::fresh_layout<QGridLayout>(host);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  const auto entries = client::leader_entries(items, "未设小组");
  if (entries.empty()) {
    QLabel* hint = client::plain_label(client::q(COMPACT_LEADERS_HINT), host, client::_font(12), client::C.muted);
    hint->setWordWrap(true);
    grid->addWidget(hint, 0, 0, 1, 2);
    // The page's state must point to a label that belongs to the current layout, so each paint
    // sets it again: to the hint here, or to the first leader below.
    st->wb_roster_labels["group_leaders"] = hint;
  }
  int i = 0;
  for (const auto& e : entries) {
    QLabel* l = client::plain_label(client::q(e.text), host, client::_font(12), e.unfilled ? client::C.muted : client::C.ink);
    l->setObjectName("wb_leader");
    l->setFixedHeight(18);
    l->setContentsMargins(0, 0, 6, 0);
    // Fills row by row in two columns: entries 0 and 1 go to row 0, entry 4 to row 2 on the left
    // and entry 5 beside it.
    grid->addWidget(l, i / 2, i % 2, Qt::AlignLeft | Qt::AlignVCenter);
    if (i == 0) st->wb_roster_labels["group_leaders"] = l;
    ++i;
  }
  narrow_leader_column(m);
}

void clean_workbench_menus(Loaders& l) {
  strip_todos(client::NAV_MENUS);
  // The kind stays mapped to "office" though its menu entry is gone, so a lookup by kind still
  // finds a menu.
  client::KIND_TO_MENU["todos"] = "office";
  for (MainPage* m : live_main_pages()) {
    // Caught per page, so one page that fails doesn't keep the others from being updated.
    try {
      strip_todos(m->menus);
      m->_kind_to_menu["todos"] = "office";
      // Only a page that shows the office menu has its tabs rebuilt; an empty current kind selects
      // the workbench.
      if (m->current_menu == "office")
        m->_rebuild_top_tabs("office", m->current_kind.empty() ? std::string("workbench") : m->current_kind);
    } catch (const std::exception& e) {
      log(l, std::string("strip nav ") + e.what());
    }
  }
}

bool install_workbench_roster_compact(Loaders& l, const std::vector<MainPageOps*>& classes_arg) {
  std::vector<MainPageOps*> classes = classes_arg;
  if (classes.empty()) classes.push_back(&MainPage::ops());
  bool changed = false;
  // install_on stands to the left of ||, so it runs for every class. The other way round, the
  // first change would skip the remaining ones.
  for (MainPageOps* ops : classes) changed = install_on(l, *ops) || changed;
  // Pages already open were painted by the old operations, so they are repainted and their menus
  // cleaned through the scheduler. Without a scheduler the hooks are still in place for later
  // paints.
  if (changed && l.scheduler())
    l.scheduler()(0, [&l] {
      for (MainPage* m : live_main_pages()) paint_compact_leaders(*m);
      clean_workbench_menus(l);
    });
  return changed;
}

Module workbench_ui_module(Loaders& l) {
  auto boot_poll = [&l] {
    return l.poll("velso-wb-boot", 30, 350, [&l](int attempt) {
      if (attempt == 0) log(l, "boot_poll start v5");
      bool done = false;
      try {
        done = install_workbench_roster_compact(l);
      } catch (const std::exception& e) {
        log(l, "attempt " + std::to_string(attempt) + " " + e.what());
      }
      if (done)
        log(l, "installed " + std::to_string(attempt));
      else if (attempt == 0 || attempt == 5 || attempt == 15)
        log(l, "wait MainPage");
      // Attempts count from 0 and 30 are asked for, so 29 is the last one. The menus are cleaned
      // even when no attempt reported an install.
      if ((done || attempt == 29) && l.scheduler()) l.scheduler()(0, [&l] { clean_workbench_menus(l); });
      return done;
    });
  };
  Module m;
  m.name = "workbench_ui";
  m.ops["install_workbench_roster_compact"] = [&l] { return install_workbench_roster_compact(l); };
  m.ops["_boot_poll"] = boot_poll;
  // On loading, the menus are cleaned and one install is tried at once; the poll then makes
  // further tries.
  m.on_load = [&l, boot_poll] {
    clean_workbench_menus(l);
    install_workbench_roster_compact(l);
    boot_poll();
  };
  return m;
}

}  // namespace velso::ext
