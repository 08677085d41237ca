// The window guard (see window_guard.hpp).
#include "extensions/window_guard/window_guard.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "client/ui/app.hpp"
#include "client/ui/ui_services.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/private_temp.hpp"
#include "storage/prefs.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::ext::guard {

namespace {

namespace fs = std::filesystem;

// The process's records: the module is compiled once, so they live here.
struct GuardState {
  // Limits how many instances of the client run side by side, and turns closing the root window
  // into a choice between minimising, leaving and staying. boot first has enforce_instance_limit
  // take one of the numbered file locks; unless that refuses, it schedules the poll that puts
  // CloseFilter on the root window. The held lock, the once-only flags and the install mutex share
  // one process-wide state. A failure of the guard itself counts in the user's favour: the client
  // still starts, and still closes.
  HeldSlot slot;  // written once, before any window exists
  // Set by the first check; later ones answer from the refusal flag and try no locks.
  bool checked = false;
  bool booted = false;
  // Makes the marker test and the filter's installation one step, so two callers cannot both find
  // the marker absent and add two filters.
  std::mutex install_mu;
};

GuardState& state() {
  static GuardState s;
  return s;
}

// Turns the root window's close event into the question.
class CloseFilter : public QObject {
 public:
  using QObject::QObject;
  // True keeps the event from the window, false lets it through. The question is looked up at each
  // close, so a replacement takes effect at once.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    auto* w = qobject_cast<QWidget*>(watched);
    if (!w) return false;
    CloseAnswer answer = CloseAnswer::exit;
    try {
      answer = close_question()(w);
    } catch (...) {
      answer = CloseAnswer::exit;  // a question that cannot be asked lets the client close
    }
    if (answer == CloseAnswer::exit) return false;  // the window's own close handling runs
    // A close event starts out accepted, and Qt would go on closing the window even though the
    // filter stopped the event. Ignoring it is what keeps the window open.
    event->ignore();
    if (answer == CloseAnswer::minimize) {
      w->showMinimized();
      // Where the window does not report itself minimised, it is hidden instead.
      if (!w->isMinimized()) w->hide();
    }
    return true;
  }
};

client::App* root_window() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* app = qobject_cast<client::App*>(w)) return app;
  return nullptr;
}

QString warning_text() {
  return QStringLiteral("最多同时打开 %1 个窗口。\n请先关闭已打开的窗口，或直接使用已打开的岚禾系统。")
      .arg(MAX_MAIN_WINDOWS);
}

}  // namespace

// The text may stand anywhere in the joined arguments, in upper or lower case; otherwise the
// variable decides. Such a process takes no slot and gets no close question.
bool is_webview_host(const QStringList& args) {
  if (args.join(QLatin1Char(' ')).toLower().contains(QLatin1String("yibao-webview-host"))) return true;
  const std::string v = text::to_lower_ascii(text::strip(platform::env_or_empty("VELSO_YIBAO_WEBVIEW_HOST")));
  return v == "1" || v == "true" || v == "yes";
}

std::string slot_folder() {
  std::string base = platform::env_or_empty("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The limit counts only locks in this one folder, so instances must arrive at the same base to
  // see each other.
  if (text::strip(base).empty() || !fs::is_directory(files::to_path(base), ec)) base = storage::data_dir();
  fs::path dir = files::to_path(base) / "velso_window_slots";
  platform::ensure_own_private_dir(dir);
  return files::to_utf8(dir);
}

// Tries the slots from 0 upwards and keeps the first lock it gets. The answer is taken only if
// each slot is held elsewhere; if slot 0 is taken, slot 1 fails for another reason and no later
// one is free, the answer is error, which lets the start go on.
SlotResult take_free_slot(const std::string& folder, HeldSlot& out) {
  const fs::path dir = files::to_path(folder);
  bool any_error = false;
  for (int i = 0; i < MAX_MAIN_WINDOWS; ++i) {
    bool taken = false;
    auto lock = platform::FileLock::try_lock(files::to_utf8(dir / (SLOT_PREFIX + std::to_string(i))), &taken);
    if (lock) {
      out.lock = std::move(lock);
      out.number = i;
      return SlotResult::held;
    }
    if (!taken) any_error = true;
  }
  return any_error ? SlotResult::error : SlotResult::taken;
}

SlotResult acquire_instance_slot() {
  GuardState& st = state();
  // Without this test a second call would try for another slot in the same process.
  if (st.slot.lock) return SlotResult::held;
  return take_free_slot(slot_folder(), st.slot);
}

int held_slot() { return state().slot.number; }

bool enforce_instance_limit(Loaders& loaders, bool interactive) {
  GuardState& st = state();
  if (st.checked) return !loaders.flag(REFUSED_FLAG);
  st.checked = true;
  if (QCoreApplication::instance() && is_webview_host(QCoreApplication::arguments())) return true;
  SlotResult r = SlotResult::error;
  try {
    r = acquire_instance_slot();
  } catch (const std::exception&) {
    r = SlotResult::error;  // the guard never blocks a start by its own failure
  }
  if (r != SlotResult::taken) return true;
  // Set before the warning opens, so a call made while it is showing already gets false.
  loaders.set_flag(REFUSED_FLAG);
  // The host widget needs a QApplication. Without one, or when not interactive, the refusal shows
  // only in the flag and the result.
  if (interactive && qobject_cast<QApplication*>(QCoreApplication::instance())) {
    QWidget host(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    host.setWindowTitle(QStringLiteral("岚禾系统"));
    client::ui().show_warning(&host, QStringLiteral("岚禾系统"), warning_text());
  }
  return false;
}

bool install_close_minimize_prompt() {
  std::lock_guard<std::mutex> lock(state().install_mu);
  client::App* root = root_window();
  if (!root) return false;
  // The marker sits on the window itself, so a new root window would get a filter of its own. The
  // filter is the window's child and is deleted with it.
  if (root->property(CLOSE_MARKER).toBool()) return true;
  root->installEventFilter(new CloseFilter(root));
  root->setProperty(CLOSE_MARKER, true);
  return true;
}

bool schedule_close_hook_install(Loaders& loaders, int retries, int interval_ms) {
  // The interval has a floor: 50 becomes 200, while 500 stays.
  return loaders.poll(
      "velso-close-hook", retries, std::max(interval_ms, 200),
      [](int) {
        try {
          return install_close_minimize_prompt();
        } catch (const std::exception&) {
          return false;
        }
      },
      false);
}

CloseAnswer ask_close(QWidget* root) {
  QDialog dlg(root);
  dlg.setWindowTitle(QStringLiteral("关闭岚禾系统"));
  dlg.setFixedSize(360, 160);
  auto* col = new QVBoxLayout(&dlg);
  col->setContentsMargins(16, 16, 16, 16);
  auto* text = new QLabel(QStringLiteral("要关闭窗口吗？\n\n可最小化到任务栏继续挂着，或退出程序。"), &dlg);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  col->addWidget(text, 1);
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  // The starting value covers leaving the dialog by Escape or its frame: the client stays open.
  CloseAnswer answer = CloseAnswer::cancel;
  // Ten digit widths plus 12 pixels, so the buttons grow with the dialog's font.
  const int width = QFontMetrics(dlg.font()).horizontalAdvance(QLatin1Char('0')) * 10 + 12;
  auto add = [&](const QString& label, CloseAnswer a, const char* name) {
    auto* b = new QPushButton(label, &dlg);
    b->setObjectName(QString::fromLatin1(name));
    b->setMinimumWidth(width);
    QObject::connect(b, &QPushButton::clicked, &dlg, [&dlg, &answer, a] {
      answer = a;
      dlg.accept();
    });
    row->addWidget(b);
    return b;
  };
  add(QStringLiteral("最小化"), CloseAnswer::minimize, "closeMinimize")->setDefault(true);
  add(QStringLiteral("退出"), CloseAnswer::exit, "closeExit");
  add(QStringLiteral("取消"), CloseAnswer::cancel, "closeCancel");
  row->addStretch(1);
  col->addLayout(row);
  if (root) {
    const QRect r = root->frameGeometry();
    // Half of the fixed 360 by 160 size: a root window centred at 1000,600 puts the dialog's
    // corner at 820,520.
    dlg.move(r.center() - QPoint(180, 80));
  }
  dlg.exec();
  return answer;
}

// Handed out by reference so that the question can be replaced; CloseFilter calls whatever is set.
std::function<CloseAnswer(QWidget*)>& close_question() {
  static std::function<CloseAnswer(QWidget*)> q = ask_close;
  return q;
}

void boot(Loaders& loaders) {
  if (QCoreApplication::instance() && is_webview_host(QCoreApplication::arguments())) return;
  GuardState& st = state();
  if (st.booted) return;
  st.booted = true;
  try {
    // A refusal ends boot before the close hook is scheduled. boot returns nothing, so the refusal
    // shows in the flag.
    if (!enforce_instance_limit(loaders)) return;
  } catch (const std::exception&) {
    // any failure but the refusal lets the start go on
  }
  try {
    schedule_close_hook_install(loaders);
  } catch (const std::exception&) {
  }
}

Module window_guard_module(Loaders& loaders) {
  Module m;
  m.ops["boot"] = [&loaders] {
    boot(loaders);
    return false;
  };
  // False covers both a full set of slots and an error.
  m.ops["acquire_instance_slot"] = [] { return acquire_instance_slot() == SlotResult::held; };
  m.ops["enforce_instance_limit"] = [&loaders] { return enforce_instance_limit(loaders); };
  m.ops["install_close_minimize_prompt"] = [] { return install_close_minimize_prompt(); };
  m.ops["schedule_close_hook_install"] = [&loaders] { return schedule_close_hook_install(loaders); };
  return m;
}

}  // namespace velso::ext::guard
