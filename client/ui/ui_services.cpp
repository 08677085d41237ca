// The real UI services.
#include "client/ui/ui_services.hpp"

#include <stdexcept>
#include <string>

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "platform/desktop_open.hpp"
#include "storage/prefs.hpp"

namespace velso::client {

namespace {
// Puts message boxes, file dialogs, the opening of targets, the clipboard and the clock behind one
// object, kept in a function-local static that ui() hands out and set_ui() replaces. Message boxes
// go through run_box, which lists the box in open_boxes while its nested event loop runs; an event
// filter on the application raises the listed boxes when another window comes forward. File
// dialogs use Qt's static functions and do not enter that list. SessionUi forwards to another
// UiServices until it is closed and then answers by itself, except for the clipboard and the
// clock.
std::unique_ptr<UiServices>& slot() {
  static std::unique_ptr<UiServices> s = std::make_unique<UiServices>();
  return s;
}
}  // namespace

UiServices& ui() { return *slot(); }
// Destroys the previous object, so references taken earlier from ui(), also one held by a
// SessionUi, end here. services must not be null, because ui() dereferences the slot without a
// check.
void set_ui(std::unique_ptr<UiServices> services) { slot() = std::move(services); }

namespace {

// The boxes open now, oldest first.
std::vector<QPointer<QWidget>>& open_boxes() {
  // A QPointer turns null when its box is destroyed, so readers of the list test each entry before
  // using it.
  static std::vector<QPointer<QWidget>> boxes;
  return boxes;
}

// isAncestorOf stays within one window: a widget inside a box counts, but a separate window counts
// only when it is listed itself.
bool in_open_box(const QWidget* w) {
  for (const auto& b : open_boxes())
    if (b && (b == w || b->isAncestorOf(w))) return true;
  return false;
}

// Raises the open boxes, oldest first, so that the newest is on top and
// has the focus.
void raise_open_boxes() {
  // Ends as the newest visible box. With A opened before B, A is raised, then B, and B alone is
  // activated; if B is hidden, A gets the focus.
  QWidget* top = nullptr;
  for (const auto& b : open_boxes())
    if (b && b->isVisible()) {
      b->raise();
      top = b;
    }
  if (top) top->activateWindow();
}

// Keeps the open boxes above every other window of the program: a window
// shown, raised or activated while one is open (a card painted again in
// place, a window a timer opens) is covered again at once. Without a window
// manager nothing else keeps a box above a window that raised itself; with
// one, the box's own window is its parent's, which the manager may put under
// a sibling. One filter serves every open box.
class KeepAbove : public QObject {
 public:
  static void add(QWidget* box) {
    open_boxes().push_back(box);
    if (!filter_) {
      filter_ = new KeepAbove;
      // Installed on the application, the filter sees the events of every window of the UI thread,
      // so windows need not register.
      qApp->installEventFilter(filter_);
    }
  }
  // Also drops entries whose box is already gone. Deleting the filter with the last box takes it
  // off the application and cancels a raise still waiting, since the filter is that timer's
  // context.
  static void remove(QWidget* box) {
    auto& boxes = open_boxes();
    boxes.erase(std::remove_if(boxes.begin(), boxes.end(), [box](const QPointer<QWidget>& b) { return !b || b == box; }),
                boxes.end());
    if (boxes.empty() && filter_) {
      delete filter_;
      filter_ = nullptr;
    }
  }

 protected:
  // Only watches: it returns false on every path, so the event goes on to its receiver.
  bool eventFilter(QObject* watched, QEvent* e) override {
    const auto type = e->type();
    if (type != QEvent::Show && type != QEvent::ZOrderChange && type != QEvent::WindowActivate) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    // Raising a box causes such events for the box itself; skipping listed boxes keeps the filter
    // from triggering itself without end.
    if (!w || !w->isWindow() || pending_ || in_open_box(w)) return false;
    // Menus, drop-down lists and tooltips have to appear over a box, including those the box opens
    // itself.
    if (w->windowType() == Qt::ToolTip || w->windowType() == Qt::Popup) return false;
    pending_ = true;
    // The filter runs before the window handles the event, so the raise waits for the next turn of
    // the event loop, when the window has taken its place. pending_ merges several events of one
    // turn into a single raise.
    QTimer::singleShot(0, this, [this] {
      // Cleared before the raise, so that a window coming forward during it can ask for another
      // one.
      pending_ = false;
      raise_open_boxes();
    });
    return false;
  }

 private:
  KeepAbove() = default;
  static inline KeepAbove* filter_ = nullptr;
  bool pending_ = false;
};

// The window a box opens over: the parent's, else the active one.
QWidget* owner_window(QWidget* parent) {
  // A hidden parent is treated like a missing one. The result may still be null when no window of
  // the program is active; the box then opens without an owner.
  QWidget* w = parent ? parent->window() : nullptr;
  if (!w || !w->isVisible()) w = QApplication::activeWindow();
  return w;
}

// Runs a box over its owner window, kept above the program's windows.
void run_box(QDialog& box) {
  // Lists the box for exactly the time of this call; the destructor takes it off the list even
  // when an exception leaves exec().
  struct Kept {
    QWidget* box;
    explicit Kept(QWidget* b) : box(b) { KeepAbove::add(b); }
    ~Kept() { KeepAbove::remove(box); }
  } kept(&box);
  box.setWindowModality(Qt::ApplicationModal);
  // Queued before exec(), so it fires inside the nested loop, once the box is shown; placed after
  // exec() it would run only when the box had closed.
  QTimer::singleShot(0, &box, [] { raise_open_boxes(); });
  box.exec();
}

// A message box with the client's own Chinese button texts; its text can be
// selected and copied.
int message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text, bool yes_no,
                bool default_no = false) {
  // Blocks until the box is answered and returns the role of the button clicked, which the callers
  // compare with YesRole.
  QMessageBox box(icon, title, text, QMessageBox::NoButton, owner_window(parent));
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (yes_no) {
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    box.setDefaultButton(default_no ? no : yes);
    // Escape and the window's close button count as "否", so only a click or key press on "是" gives
    // a yes.
    box.setEscapeButton(no);
  } else {
    box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
  }
  run_box(box);
  // The buttons are custom ones, for which the result of exec() is no standard button code; the
  // role is read from the clicked button instead.
  return box.buttonRole(box.clickedButton());
}
}  // namespace

void UiServices::show_info(QWidget* parent, const QString& title, const QString& text) {
  message_box(parent, QMessageBox::Information, title, text, false);
}
void UiServices::show_warning(QWidget* parent, const QString& title, const QString& text) {
  message_box(parent, QMessageBox::Warning, title, text, false);
}
void UiServices::show_error(QWidget* parent, const QString& title, const QString& text) {
  message_box(parent, QMessageBox::Critical, title, text, false);
}
bool UiServices::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  return message_box(parent, QMessageBox::Question, title, text, true) == QMessageBox::YesRole;
}
bool UiServices::ask_no_default(QWidget* parent, const QString& title, const QString& text) {
  return message_box(parent, QMessageBox::Question, title, text, true, true) == QMessageBox::YesRole;
}
UiServices::Answer UiServices::ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, owner_window(parent));
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
  QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
  QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  box.setDefaultButton(yes);
  // Escape and closing the window click this button, so they end in Answer::cancel and not in no.
  box.setEscapeButton(cancel);
  run_box(box);
  if (box.clickedButton() == yes) return Answer::yes;
  if (box.clickedButton() == no) return Answer::no;
  return Answer::cancel;
}
QString UiServices::open_file_name(QWidget* parent, const QString& title, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}
QString UiServices::save_file_name(QWidget* parent, const QString& title, const QString& suggested,
                                   const QString& filter) {
  return QFileDialog::getSaveFileName(parent, title, suggested, filter);
}
QString UiServices::existing_folder(QWidget* parent, const QString& title) {
  return QFileDialog::getExistingDirectory(parent, title);
}
QString UiServices::existing_folder_from(QWidget* parent, const QString& title, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, title, start);
}
QString UiServices::open_target(const QString& target) {
  const std::string answer = platform::open_with_default_program(target.trimmed().toStdString());
  if (answer.empty()) return QString();
  // The opener's own words follow the first "：" (often English): they go
  // to the log, the clerk reads the reason before them.
  const size_t colon = answer.find("：");
  // find gives a byte offset at the start of the UTF-8 colon, so the cut splits no character. In
  // "无法启动：not found" the colon is at byte 12 and "无法启动" is returned; without a colon the offset is
  // npos, substr keeps the whole answer and nothing is logged.
  if (colon != std::string::npos)
    storage::append_start_log("open failed: " + target.trimmed().toStdString() + ": " + answer);
  return QString::fromStdString(answer.substr(0, colon));
}
void UiServices::set_clipboard_text(const QString& text) {
  QClipboard* cb = QGuiApplication::clipboard();
  if (!cb) throw std::runtime_error("clipboard unavailable");
  cb->setText(text);
}
QDateTime UiServices::now() const { return QDateTime::currentDateTime(); }

bool open_or_warn(UiServices& services, QWidget* parent, const QString& target) {
  const QString why = services.open_target(target);
  if (why.isEmpty()) return true;
  const bool address = target.contains(QStringLiteral("://"));
  const QString shown = target.startsWith(QStringLiteral("file://")) ? QUrl(target).toLocalFile() : target;
  // The two-argument arg fills both places in one pass, so a "%2" that happens to stand in why is
  // not taken for a placeholder.
  services.show_warning(parent, QStringLiteral("打开失败"),
                        (address && !target.startsWith(QStringLiteral("file://"))
                             ? QStringLiteral("无法打开网址：%1\n\n网址：\n%2\n\n可复制上面的网址，到浏览器中打开。")
                             : QStringLiteral("无法打开文件：%1\n\n文件位置：\n%2\n\n可复制上面的位置，手动打开。"))
                            .arg(why, shown));
  return false;
}

bool open_print_page(UiServices& services, QWidget* parent, const QString& path) {
  return open_or_warn(services, parent, QUrl::fromLocalFile(path).toString());
}

// closed_ is tested when a call starts. A box already open when close() is called stays open, and
// its answer still reaches the caller.
void SessionUi::show_info(QWidget* p, const QString& t, const QString& x) {
  if (!closed_) inner_.show_info(p, t, x);
}
void SessionUi::show_warning(QWidget* p, const QString& t, const QString& x) {
  if (!closed_) inner_.show_warning(p, t, x);
}
void SessionUi::show_error(QWidget* p, const QString& t, const QString& x) {
  if (!closed_) inner_.show_error(p, t, x);
}
bool SessionUi::ask_yes_no(QWidget* p, const QString& t, const QString& x) {
  return !closed_ && inner_.ask_yes_no(p, t, x);
}
bool SessionUi::ask_no_default(QWidget* p, const QString& t, const QString& x) {
  return !closed_ && inner_.ask_no_default(p, t, x);
}
UiServices::Answer SessionUi::ask_yes_no_cancel(QWidget* p, const QString& t, const QString& x) {
  return closed_ ? Answer::cancel : inner_.ask_yes_no_cancel(p, t, x);
}
QString SessionUi::open_file_name(QWidget* p, const QString& t, const QString& f) {
  return closed_ ? QString() : inner_.open_file_name(p, t, f);
}
QString SessionUi::save_file_name(QWidget* p, const QString& t, const QString& s, const QString& f) {
  return closed_ ? QString() : inner_.save_file_name(p, t, s, f);
}
QString SessionUi::existing_folder(QWidget* p, const QString& t) {
  return closed_ ? QString() : inner_.existing_folder(p, t);
}
QString SessionUi::existing_folder_from(QWidget* p, const QString& t, const QString& s) {
  return closed_ ? QString() : inner_.existing_folder_from(p, t, s);
}
QString SessionUi::open_target(const QString& target) {
  // Must not be empty, because an empty string means the target was opened. open_or_warn then
  // returns false, and its warning stays silent when it goes through the same closed session.
  return closed_ ? QStringLiteral("登录已结束") : inner_.open_target(target);
}
// Not stopped by close(): it opens no box, and an exception from the inner services still reaches
// the caller.
void SessionUi::set_clipboard_text(const QString& text) { inner_.set_clipboard_text(text); }
QDateTime SessionUi::now() const { return inner_.now(); }

}  // namespace velso::client
