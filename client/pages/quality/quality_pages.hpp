// The duplicate ("智能查重") and check-up ("数据质检") pages' loaders and
// jumps, and the analytics big screen ("统计大屏"), filled into the main
// page's hooks that the shells' controls call (the shells are client/shells).
#pragma once
#include <QPointer>

#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

namespace velso::client::quality {

class AnalyticsScreen;

// Waits the pages keep, shortened by tests.
struct QualityDelays {
  int dossier_ms = 300;          // from the households page to the dossier
  int screen_refresh_ms = 60000; // between two reads of the big screen
};
QualityDelays& quality_delays();

struct QualityState {
  LoadGate duplicates_gate, checkup_gate;
  int duplicate_loads = 0, checkup_loads = 0;  // loads painted so far
  QPointer<AnalyticsScreen> screen;            // the open big screen, if any
};

void install_quality_pages(MainPageOps& ops);

void load_duplicates(MainPage& m);
// What a load paints on the UI thread: the rows, the summary, the kept list.
void paint_duplicates(MainPage& m, const json& reply);
void paint_checkup(MainPage& m, const json& reply);
void dup_goto(MainPage& m);
void load_checkup(MainPage& m);
void checkup_goto(MainPage& m);
void open_analytics_screen(MainPage& m);

}  // namespace velso::client::quality
