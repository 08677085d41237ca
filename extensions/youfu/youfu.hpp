// The retired-veteran view (module youfu_veteran_patch).
#pragma once
#include "extensions/loaders.hpp"

namespace velso::ext::youfu {

// The double-click editor and the 优抚对象 hooks on the client's main-page
// class (each once), and the editor bound on live pages; true once a class
// was found.
bool install_youfu_veteran_patch(Loaders& loaders);

Module youfu_veteran_patch_module(Loaders& loaders);

}  // namespace velso::ext::youfu
