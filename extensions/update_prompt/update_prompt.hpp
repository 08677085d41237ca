// The new-version prompt (module pc_update_prompt): a second, independent
// update check a few seconds after each main page is built, against the
// installed version, which asks once per page whether to open the download.
#pragma once
#include <functional>
#include <string>

#include "client/core/json.hpp"
#include "extensions/loaders.hpp"

namespace velso::client {
class MainPage;
}

namespace velso::ext::update_prompt {

inline constexpr const char* MARKER = "_velso_pc_update_prompt_v1";

struct PromptConfig {
  int built_delay_ms = 3500;  // after a page is built
  int live_delay_ms = 2500;   // for a page that already lives at install time
  // The check; default: check_update with local_app_version and no Windows 7 flag.
  std::function<json()> check;
};
PromptConfig& prompt_config();

// A page's own state: whether its check was scheduled at install time
// (_velso_update_scheduled) and whether it has been prompted.
struct PromptState {
  bool scheduled = false;
  bool prompted = false;
};

// Wraps the construction of main pages and schedules the check on live
// ones; true when it changed something.
bool install(Loaders& l);
// Runs the check on a thread of its own and hands a newer result to the
// page (null: the first live main page).
void run_check_async(Loaders& l, client::MainPage* page);
// The prompt on the UI thread: once per page, only for a newer release.
void prompt(client::MainPage& page, const json& result);

Module pc_update_prompt_module(Loaders& l);

}  // namespace velso::ext::update_prompt
