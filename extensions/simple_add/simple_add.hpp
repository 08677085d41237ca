// The short add-resident form (module resident_add_simple), which takes over
// the resident form for new records and the dossier's "新增成员".
#pragma once
#include <optional>

#include "extensions/loaders.hpp"

namespace velso::client {
class MainPage;
}

namespace velso::ext::simple_add {

// Opens the short form: member mode with a household id above 0, else
// resident mode. Throws when it cannot be opened.
void open_simple_add_form(Loaders& loaders, client::MainPage& m, std::optional<long long> household_id);

// Installs both replacements on the client's main-page class; true when it changed something.
bool install_simple_add(Loaders& loaders);

Module resident_add_simple_module(Loaders& loaders);

}  // namespace velso::ext::simple_add
