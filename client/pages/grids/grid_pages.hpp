// The loaders and dialogs of the grid page ("网格管理") and the mediation
// and petition page ("调解诉求"), filled into the main page's hooks that
// the shells' controls call (the shells are client/shells).
#pragma once
#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

namespace velso::client::grids {

struct GridPagesState {
  LoadGate grid_gate, household_gate, dispute_gate;
  // Loads painted so far, for whoever waits on them.
  int grid_loads = 0, household_loads = 0, dispute_loads = 0;
};

void install_grid_pages(MainPageOps& ops);

void load_grids(MainPage& m);
void load_grid_households(MainPage& m);
void open_grid_hh_dossier(MainPage& m);
void add_grid_dialog(MainPage& m);
void add_grid_staff_dialog(MainPage& m);
void load_disputes(MainPage& m);
void add_dispute_dialog(MainPage& m);
void edit_dispute_dialog(MainPage& m);

}  // namespace velso::client::grids
