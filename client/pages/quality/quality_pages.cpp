// The duplicate and check-up loaders and jumps, and the opening of the big
// screen (see quality_pages.hpp).
#include "client/pages/quality/quality_pages.hpp"

#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/pages/quality/quality_rules.hpp"
#include "client/pages/quality/screen_window.hpp"
#include "client/shells/shell_kit.hpp"
#include "client/shells/shells.hpp"
#include "client/ui/qt_text.hpp"

namespace velso::client::quality {

namespace {

using shells::ShellsState;

// Anything but an array under the key becomes an empty array, so a malformed reply empties the
// table instead of throwing, and the kept list is an array after each paint.
json list_of(const json& reply, const char* key) {
  return reply.is_object() && reply.contains(key) && reply[key].is_array() ? reply[key] : json::array();
}

// One row per entry, keyed by its index in the list.
void refill(QTreeWidget* table, const json& list, std::vector<std::string> (*cells)(const json&)) {
  // Clearing deletes the old row items, so no pointer to a row may be kept across a load.
  table->clear();
  QList<QTreeWidgetItem*> rows;
  long long index = 0;
  // The running index counts entries in list order; selected_entry later reads it back from
  // Qt::UserRole of column 0 to find the entry again.
  for (const auto& entry : list) rows << shells::row_item(shells::qt_cells(cells(entry)), index++);
  table->addTopLevelItems(rows);
}

// The entry of the selected row, null without a valid selection.
json selected_entry(QTreeWidget* table, const json& list) {
  if (!table || !list.is_array()) return nullptr;
  // A selected row wins; without one the current row, the one with keyboard focus, is taken.
  auto picked = table->selectedItems();
  QTreeWidgetItem* item = picked.isEmpty() ? table->currentItem() : picked.front();
  if (!item) return nullptr;
  bool ok = false;
  const long long index = item->data(0, Qt::UserRole).toLongLong(&ok);
  // With three kept entries only 0 to 2 pass, so a row without a usable key gives null, which go
  // ignores.
  if (!ok || index < 0 || index >= static_cast<long long>(list.size())) return nullptr;
  return list[static_cast<size_t>(index)];
}

void follow(MainPage& m, const Jump& jump) {
  switch (jump.what) {
    case Jump::none:
      return;
    case Jump::dossier:
      m.show_kind("households");
      // The id is captured by value because the jump is gone when the timer fires. With the page
      // as the timer's context, the call is dropped if the page is destroyed during the wait.
      QTimer::singleShot(quality_delays().dossier_ms, &m, [mp = &m, hid = jump.household_id] { mp->open_dossier(hid); });
      return;
    case Jump::residents:
      m.show_kind("residents");
      return;
    case Jump::show:
      m.show_kind(jump.kind);
      return;
  }
}

// A scan page: its route, the list its reply holds, the widgets and rows
// of the shell it fills, and its rules.
struct Scan {
  // Member pointers let paint, load and go serve both pages: each names a field, and the state
  // object is looked up at the time of the call.
  const char* route;
  const char* list;
  QTreeWidget* ShellsState::*table;
  QLabel* ShellsState::*summary;
  json ShellsState::*kept;
  LoadGate QualityState::*gate;
  int QualityState::*loads;
  std::vector<std::string> (*cells)(const json&);
  std::string (*summary_text)(const json&);
  Jump (*jump)(const json&);
};

// These constants live as long as the program, which load relies on: its callback holds a
// reference to the scan until the reply arrives.
const Scan kDuplicates{"/api/quality/duplicates", "groups", &ShellsState::tree_duplicates, &ShellsState::dup_summary,
                       &ShellsState::_dup_groups, &QualityState::duplicates_gate, &QualityState::duplicate_loads,
                       duplicate_row_cells, duplicate_summary, duplicate_jump};
const Scan kCheckup{"/api/quality/checkup", "items", &ShellsState::tree_checkup, &ShellsState::checkup_summary,
                    &ShellsState::_checkup_items, &QualityState::checkup_gate, &QualityState::checkup_loads,
                    checkup_row_cells, checkup_summary, checkup_jump};

void paint(MainPage& m, const json& reply, const Scan& scan) {
  auto& sh = m.state<ShellsState>();
  // The list is kept before the rows are built from it, so row indexes and kept entries match.
  // Replacing one without the other would make a row lead to the wrong record.
  sh.*scan.kept = list_of(reply, scan.list);
  refill(sh.*scan.table, sh.*scan.kept, scan.cells);
  (sh.*scan.summary)->setText(q(scan.summary_text(reply)));
  ++(m.state<QualityState>().*scan.loads);
}

void load(MainPage& m, const Scan& scan) {
  // Without the page's table there is nothing to fill, so no request is sent.
  if (!(m.state<ShellsState>().*scan.table)) return;
  shells::load_page(m, m.state<QualityState>().*scan.gate, scan.route, {},
                    [&scan](MainPage& mp, const json& reply) { paint(mp, reply, scan); });
}

void go(MainPage& m, const Scan& scan) {
  auto& sh = m.state<ShellsState>();
  // The entry is a copy, so the jump does not depend on the kept list staying unchanged.
  json entry = selected_entry(sh.*scan.table, sh.*scan.kept);
  if (entry.is_object()) follow(m, scan.jump(entry));
}

}  // namespace

QualityDelays& quality_delays() {
  // One shared object is returned by reference, so a changed wait applies from the next use: the
  // dossier wait at each jump, the refresh interval only when a new screen is built.
  static QualityDelays delays;
  return delays;
}

void load_duplicates(MainPage& m) { load(m, kDuplicates); }
void paint_duplicates(MainPage& m, const json& reply) { paint(m, reply, kDuplicates); }
void dup_goto(MainPage& m) { go(m, kDuplicates); }
void load_checkup(MainPage& m) { load(m, kCheckup); }
void paint_checkup(MainPage& m, const json& reply) { paint(m, reply, kCheckup); }
void checkup_goto(MainPage& m) { go(m, kCheckup); }

void open_analytics_screen(MainPage& m) {
  auto& st = m.state<QualityState>();
  // A closed window is deleted a little later, so the pointer can still be set after closing;
  // closed() covers that gap and lets a new window open.
  if (st.screen && !st.screen->closed()) {
    st.screen->raise();
    st.screen->activateWindow();
    return;
  }
  st.screen = new AnalyticsScreen(m, quality_delays().screen_refresh_ms);
  // The window goes with the main page (a new login closes it).
  QObject::connect(&m, &QObject::destroyed, st.screen.data(), &QWidget::close);
  st.screen->showMaximized();
  // The window's timer first fires after a whole interval, 60 seconds by default, so the first
  // read is started here.
  st.screen->refresh();
}

void install_quality_pages(MainPageOps& ops) {
  ops.load_duplicates.replace(load_duplicates);
  ops.dup_goto.replace(dup_goto);
  ops.load_checkup.replace(load_checkup);
  ops.checkup_goto.replace(checkup_goto);
  ops.open_analytics_screen.replace(open_analytics_screen);
}

}  // namespace velso::client::quality
