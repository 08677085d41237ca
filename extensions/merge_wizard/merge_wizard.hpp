// The household merge wizard and the three household fixes that the
// household loader installs (modules household_flags_fix,
// household_merge_click_fix and household_merge_dialog_fix).
#pragma once
#include "extensions/loaders.hpp"

namespace velso::client {
class MainPage;
}

namespace velso::ext {

inline constexpr const char* FLAGS_FIX_MARKER = "_velso_flags_selected_fix_v1";
inline constexpr const char* MERGE_CLICK_MARKER = "_velso_merge_click_fix_v1";
inline constexpr const char* MERGE_DIALOG_MARKER = "_velso_merge_dialog_fix_v3";
inline constexpr const char* HH_DIAG = "_velso_hh_diag.txt";

Module household_flags_fix_module(Loaders& loaders);
Module household_merge_click_fix_module(Loaders& loaders);
Module household_merge_dialog_fix_module(Loaders& loaders);

// The wizard keeping household keep_hid; with refresh the kept household's
// dossier opens after the merge.
void merge_household_dialog(client::MainPage& m, long long keep_hid, bool refresh);

}  // namespace velso::ext
