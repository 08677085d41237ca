// Opening a web address or a file with the desktop's default program: the
// shell's "open" action on Windows (the command interpreter's start as its
// fallback), xdg-open elsewhere.
#pragma once
#include <chrono>
#include <string>

namespace velso::platform {

// "" once the default program took the target, else why it did not, in
// Chinese with the opener's own words. An opener still running after wait
// counts as having taken it (xdg-open may run a browser in the foreground).
std::string open_with_default_program(const std::string& target,
                                      std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

}  // namespace velso::platform
