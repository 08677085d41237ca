// The start poll most add-ons share: their install repeated a bounded number
// of times until it has changed something often enough (once per class copy
// it finds), each failure logged with its attempt number.
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "extensions/loaders.hpp"

namespace velso::ext {

struct InstallPoll {
  std::string key;  // the poll's name; it starts once per process
  int attempts = 80;
  int interval_ms = 500;
  int changes = 2;  // stop after this many attempts that changed something
};

// Starts the poll (once per key); answers whether this call started it.
inline bool start_install_poll(Loaders& l, const InstallPoll& p, std::function<bool()> install,
                               std::function<void(const std::string&)> log) {
  auto changed = std::make_shared<int>(0);
  return l.poll(p.key, p.attempts, p.interval_ms, [p, changed, install, log](int attempt) {
    try {
      if (install()) ++*changed;
    } catch (const std::exception& e) {
      if (log) log("poll " + std::to_string(attempt) + " err " + e.what());
    }
    return *changed >= p.changes;
  });
}

}  // namespace velso::ext
