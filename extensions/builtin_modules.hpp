// The add-on modules compiled into the client, by the names the loaders use,
// and the loaders of the client process.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "extensions/loaders.hpp"

namespace velso::ext {

std::map<std::string, ModuleFactory> builtin_modules();

// The client's loaders: the executable's folder, the data folder, the UI
// thread's timer.
std::unique_ptr<Loaders> make_client_loaders();

// At client start, once the application exists: the site loader, the start
// hook and the entry program's own install. False when the window guard
// refused the start (the client then ends with code 0).
bool run_client_loaders();

// The entry open_house_map, which loads the map window's module on first use
// (the error box "缺少组件" when it cannot).
void install_lazy_house_map();

}  // namespace velso::ext
