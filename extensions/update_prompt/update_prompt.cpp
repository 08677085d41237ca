// The new-version prompt (see update_prompt.hpp).
#include "extensions/update_prompt/update_prompt.hpp"

#include <thread>

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include "client/core/check_update.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"
#include "extensions/install_poll.hpp"
#include "platform/thread_name.hpp"
#include "util/release_manifest.hpp"
#include "util/text.hpp"

namespace velso::ext::update_prompt {

using client::MainPage;

namespace {

// Runs an update check off the UI thread for main pages and turns a newer result into one prompt
// per page. install hooks pages still to be built and gives live ones a timer of their own; the
// timer leads to check_async, whose detached thread posts a newer result back to the UI thread.
// There the page's after-login step calls prompt, which picks an address and the kind of dialog.
// PromptState, kept on the page, stops a second prompt when several checks reach the same page.
constexpr const char* PROOF_FILE = "_velso_boot_proof.txt";

// Swallows exceptions because the detached check thread logs through it, and one that escaped a
// thread would end the process.
void log(const ProofFiles& proof, const std::string& message) {
  try {
    proof.append(PROOF_FILE, "pc_update " + message);
  } catch (...) {
  }
}

std::string s_of(const json& obj, const char* key) { return manifest::text(obj, key); }

// False for a non-object, a missing key or a value that is not a boolean: the text "true" or the
// number 1 does not count.
bool b_of(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::vector<MainPage*> live_pages() {
  std::vector<MainPage*> out;
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return out;
  for (QWidget* w : QApplication::allWidgets())
    if (auto* m = qobject_cast<MainPage*>(w)) out.push_back(m);
  return out;
}

void check_async(const ProofFiles& proof, MainPage* page);

// The page is the timer's context, so its destruction cancels the call. proof is captured by value
// and does not depend on the caller's reference when the timer fires.
void schedule(const ProofFiles& proof, MainPage& m, int ms) {
  QPointer<MainPage> page(&m);
  QTimer::singleShot(ms, &m, [proof, page] {
    if (page) check_async(proof, page.data());
  });
}

}  // namespace

// One shared instance handed out by reference: a changed delay counts from the next schedule, a
// changed check from the next check_async.
PromptConfig& prompt_config() {
  static PromptConfig cfg;
  return cfg;
}

bool install(Loaders& l) {
  client::MainPageOps& ops = MainPage::ops();
  bool changed = false;
  // The insert succeeds once, so a repeated install adds no second hook and no second timer per
  // built page.
  if (ops.markers.insert(MARKER).second) {
    ops.on_built.push_back([proof = l.proof()](MainPage& m) { schedule(proof, m, prompt_config().built_delay_ms); });
    changed = true;
  }
  // scheduled limits this loop to one timer per live page. The built hook leaves that flag alone;
  // it is prompted that keeps the question to one.
  for (MainPage* m : live_pages()) {
    auto& st = m->state<PromptState>();
    if (st.scheduled) continue;
    st.scheduled = true;
    schedule(l.proof(), *m, prompt_config().live_delay_ms);
    changed = true;
  }
  if (changed) log(l.proof(), "install ok");
  return changed;
}

void run_check_async(Loaders& l, MainPage* page) { check_async(l.proof(), page); }

namespace {

void check_async(const ProofFiles& proof, MainPage* page) {
  client::ensure_ui_dispatcher();
  QPointer<MainPage> target(page);
  // Copied before the thread starts, so the thread does not read the shared config.
  std::function<json()> check = prompt_config().check;
  std::thread([target, check, proof] {
    platform::set_thread_name("velso-pc-update");
    json r;
    try {
      r = check ? check() : client::update::check_update(client::update::local_app_version(), false);
    } catch (const std::exception& e) {
      return log(proof, std::string("check fail ") + e.what());
    } catch (...) {
      return log(proof, "check fail");
    }
    const std::string local = s_of(r, "local"), remote = s_of(r, "remote"), source = s_of(r, "source");
    if (!b_of(r, "newer"))
      return log(proof, "up_to_date local=" + local + " remote=" + remote + " src=" + source);
    log(proof, "newer local=" + local + " remote=" + remote + " src=" + source +
                   " force=" + (b_of(r, "force") ? "True" : "False"));
    // The page is looked at again only on the UI thread, where widgets live. If it is gone or was
    // null, the first live page takes the result; with no page the result is dropped.
    client::post_to_ui([target, r] {
      MainPage* m = target.data();
      if (!m) {
        auto pages = live_pages();
        if (pages.empty()) return;
        m = pages.front();
      }
      // One prompt after another once the main page is up.
      QPointer<MainPage> page(m);
      // Held weakly again, since the page may be gone when the callback runs. prompt does the
      // asking, so no widget is handed back.
      m->_after_login_prompt([page, r]() -> QWidget* {
        if (page) prompt(*page, r);
        return nullptr;
      });
    });
  }).detach();
}

}  // namespace

void prompt(MainPage& m, const json& r) {
  if (!b_of(r, "newer")) return;
  auto& st = m.state<PromptState>();
  if (st.prompted) return;
  // Set before a dialog opens, so a second result that arrives while it is showing returns above.
  st.prompted = true;
  // The contains test is needed: operator[] on a const object must not be given a missing key.
  const json preferred = r.contains("preferred") ? r["preferred"] : json();
  std::string url = client::update::web_address(s_of(preferred, "url"));
  // The portal is the second choice. With neither address the user is told whom to ask and nothing
  // is opened.
  if (url.empty()) url = client::update::web_address(s_of(r, "portal"));
  std::string source = s_of(r, "source");
  if (source.empty()) source = "内网";
  std::string body = "发现新版本 " + s_of(r, "remote") + "\n当前版本 " + s_of(r, "local") + "\n来源：" + source;
  const std::string message = text::strip(s_of(r, "message"));
  if (!message.empty()) body += "\n\n" + message;
  const bool force = b_of(r, "force");
  client::UiServices& ui = m.services();
  if (url.empty()) {
    body += "\n\n请联系管理员发布 PC 安装包到内网 releases/pc。";
    if (force) return ui.show_warning(&m, QStringLiteral("需要升级"), client::q(body));
    return ui.show_info(&m, QStringLiteral("发现新版本"), client::q(body));
  }
  // A forced update is announced, not asked: the address opens after the notice whatever the user
  // does.
  if (force) {
    ui.show_info(&m, QStringLiteral("需要升级"), client::q(body + "\n\n将打开下载地址。"));
    client::open_or_warn(ui, &m, client::q(url));
    return;
  }
  if (!ui.ask_yes_no(&m, QStringLiteral("发现新版本"), client::q(body + "\n\n是否打开下载地址？"))) return;
  client::open_or_warn(ui, &m, client::q(url));
}

Module pc_update_prompt_module(Loaders& l) {
  // Turns a standard exception into a log line and false. l is held by reference, so the loaders
  // must outlive the module.
  auto guarded = [&l]() -> bool {
    try {
      return install(l);
    } catch (const std::exception& e) {
      log(l.proof(), std::string("install fail ") + e.what());
      return false;
    }
  };
  Module m;
  m.name = "pc_update_prompt";
  m.ops["install"] = guarded;
  m.ops["_boot_poll"] = [&l, guarded] {
    return start_install_poll(l, {"velso-pc-update-boot", 90, 500, 1}, guarded,
                              [&l](const std::string& s) { log(l.proof(), s); });
  };
  return m;
}

}  // namespace velso::ext::update_prompt
