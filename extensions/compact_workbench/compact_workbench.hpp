// The compact workbench (module workbench_ui): the to-do list folded into
// the workbench, the statistic group cards ten to a row, the group leaders
// painted compactly in two columns and kept narrow, and the menus without
// the separate to-do page.
#pragma once
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/json.hpp"
#include "extensions/loaders.hpp"

namespace velso::client {
class MainPage;
struct MainPageOps;
}  // namespace velso::client

namespace velso::ext {

inline constexpr const char* WB_PROOF = "_velso_wb_proof.txt";
// The hint of an empty leader column.
extern const char* const COMPACT_LEADERS_HINT;

// The module the loaders load under the name workbench_ui.
Module workbench_ui_module(Loaders& loaders);

// The install on the given class copies (all of the client's when empty);
// answers whether anything changed.
bool install_workbench_roster_compact(Loaders& loaders, const std::vector<client::MainPageOps*>& classes = {});

// The module menu tables and every live page without the to-do page.
void clean_workbench_menus(Loaders& loaders);
// The compact leader column of a page (items: the stored roster's when null).
void paint_compact_leaders(client::MainPage& m, const json& items = nullptr);
// Main pages of the running client whose workbench is built.
std::vector<client::MainPage*> live_main_pages();

}  // namespace velso::ext
