// The window guard (module window_guard): at most two client main windows
// on this PC, each holding one slot (a kernel file lock, so a crashed client
// never keeps one), and the root window's close box turned into a question:
// minimise, exit or cancel. The medical-insurance web-view host takes no
// slot and gets no question.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include <QStringList>

#include "extensions/loaders.hpp"
#include "platform/file_lock.hpp"

class QWidget;

namespace velso::ext::guard {

inline constexpr int MAX_MAIN_WINDOWS = 2;
inline constexpr const char* SLOT_PREFIX = "VelsoMainWindowSlot_";
// The loaders' flag once a start was refused: the client ends with code 0.
inline constexpr const char* REFUSED_FLAG = "_velso_window_guard_refused";
// The root window's property once the question is installed.
inline constexpr const char* CLOSE_MARKER = "_velso_close_minimize_hook";

// The web-view host: its arguments (joined by blanks, lower case) name
// "yibao-webview-host", or VELSO_YIBAO_WEBVIEW_HOST is "1", "true" or "yes".
bool is_webview_host(const QStringList& args);

// The per-user folder of the slot files: XDG_RUNTIME_DIR when set, else the
// data folder; made 0700. Throws when it cannot be made or is not private.
std::string slot_folder();

enum class SlotResult { held, taken, error };
struct HeldSlot {
  std::unique_ptr<platform::FileLock> lock;
  int number = -1;
};
// The first free slot file of the folder into out.
SlotResult take_free_slot(const std::string& folder, HeldSlot& out);
// A slot of this process (already held or now taken), taken when both are
// held elsewhere, error when the guard itself failed.
SlotResult acquire_instance_slot();
// The slot this process holds, -1 when none.
int held_slot();

// True to go on. Both slots taken: the warning (when interactive), the
// refusal flag on the loaders, false. A guard error lets the start go on.
bool enforce_instance_limit(Loaders& loaders, bool interactive = true);

// Installs the question on the client's root window (UI thread); true once
// installed (now or before).
bool install_close_minimize_prompt();
// Retries the install on the UI timer, at most retries times, interval_ms
// apart; once per process.
bool schedule_close_hook_install(Loaders& loaders, int retries = 40, int interval_ms = 600);

enum class CloseAnswer { minimize, exit, cancel };
// The modal question "关闭岚禾系统" over root; closing it answers cancel.
CloseAnswer ask_close(QWidget* root);
// What the close box asks (ask_close unless a test replaces it); a throw
// counts as exit.
std::function<CloseAnswer(QWidget*)>& close_question();

// The guard's start: nothing in the web-view host, else once per process
// the limit and the prompt installer.
void boot(Loaders& loaders);

Module window_guard_module(Loaders& loaders);

}  // namespace velso::ext::guard
