// The household loader (module household_merge_patch): installs the three
// household fixes once per main-page class copy and polls until a copy
// carries its marker.
#pragma once
#include <vector>

#include "extensions/loaders.hpp"

namespace velso::client {
struct MainPageOps;
}

namespace velso::ext {

inline constexpr const char* HOUSEHOLD_MARKER = "_velso_household_merge_v4";
inline constexpr const char* HOUSEHOLD_PROOF = "_velso_household_merge.txt";

Module household_merge_module(Loaders& loaders);

// The install on the class copies (the client's when the list is null).
void install_household_fixes(Loaders& loaders, const std::vector<client::MainPageOps*>* classes = nullptr);

}  // namespace velso::ext
