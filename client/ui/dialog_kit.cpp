// Dialog toolkit widgets.
#include "client/ui/dialog_kit.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "client/core/entry_rules.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "util/text.hpp"

namespace velso::client {

namespace {

// Builds the client's modal form dialogs and the input rules they share. _dialog_shell() assembles
// the window, card, scrolling field box and footer; the caller fills them through _entry() and
// _primary_btn(). A queued settle() then records each input's starting value, which
// entries_changed() compares when a close would discard edits. Date rules travel as properties and
// child objects on the entries themselves, so dates_ok() finds them by walking the form before a
// button's command runs. A separate application-wide filter adds the empty-table labels and the
// wheel handling.
constexpr const char* kDateLabel = "velsoDateLabel";
constexpr const char* kNoFuture = "velsoDateNotAfterToday";
constexpr const char* kSettledValue = "velsoSettledValue";
constexpr const char* kTouched = "velsoTouched";
constexpr const char* kOwnEnter = "velsoOwnEnter";

// Reuses the widget's column if it has one, so repeated _entry() and _primary_btn() calls on one
// parent stack downwards. The widget must not carry a layout of another kind, because Qt does not
// install a second one.
QVBoxLayout* column_of(QWidget* w) {
  if (auto* l = qobject_cast<QVBoxLayout*>(w->layout())) return l;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->setAlignment(Qt::AlignTop);
  return l;
}

// Qt reports the main key as Key_Return and the keypad's as Key_Enter.
bool is_enter(const QKeyEvent* k) { return k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter; }

// Consumes Enter in an entry after running its own returnPressed.
class OwnEnterFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::KeyPress || !is_enter(static_cast<QKeyEvent*>(e))) return false;
    if (auto* entry = qobject_cast<QLineEdit*>(watched)) {
      // Returning true keeps the key from the entry and the dialog, so the dialog's default button
      // is not pressed; the entry can then no longer emit its signal itself, hence the emit here.
      emit entry->returnPressed();
      return true;
    }
    return false;
  }
};

// An input the user types or chooses in, visible and enabled.
bool is_input(QWidget* w) {
  // isVisibleTo() asks whether the widget would show once its window does, so this also works
  // before the window is on screen.
  if (!w->isVisibleTo(w->window()) || !w->isEnabled()) return false;
  // The line edit inside an editable combo box is passed over, since the combo itself counts as
  // the input.
  if (auto* e = qobject_cast<QLineEdit*>(w)) return !e->isReadOnly() && !qobject_cast<QComboBox*>(e->parentWidget());
  if (qobject_cast<QComboBox*>(w)) return true;
  if (auto* t = qobject_cast<QTextEdit*>(w)) return !t->isReadOnly();
  if (auto* t = qobject_cast<QPlainTextEdit*>(w)) return !t->isReadOnly();
  return false;
}

// The entry (or the stored date, with its field's name) that the marked
// entry may not precede; a child of the later one.
class DateOrder : public QObject {
 public:
  DateOrder(QLineEdit* later, QLineEdit* earlier) : QObject(later), earlier(earlier) {}
  DateOrder(QLineEdit* later, std::string label, std::string date)
      : QObject(later), fixed_label(std::move(label)), fixed_date(std::move(date)) {}
  // Turns null when the earlier entry is destroyed. fixed_label is empty for this kind of rule, so
  // bad_date_entry() then skips it.
  QPointer<QLineEdit> earlier;
  std::string fixed_label, fixed_date;
};

// Direct children of a class without its own meta-object (findChild cannot tell them apart).
template <class T>
std::vector<T*> children_of(const QObject* parent) {
  std::vector<T*> out;
  for (QObject* c : parent->children())
    if (auto* t = dynamic_cast<T*>(c)) out.push_back(t);
  return out;
}

// Hidden on purpose inside scope (a block the form hides); a field added a
// moment ago and not shown yet is not.
bool hidden_within(const QWidget* w, const QWidget* scope) {
  // Climbs from the widget up to scope, which is itself not tested. Qt counts a child that was
  // never shown as hidden too; the explicit flag is what tells a deliberate hide() from that.
  for (; w && w != scope; w = w->parentWidget())
    if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) return true;
  return false;
}

// Empty for an entry that was not marked, which is how bad_date_entry() tells date fields from
// other entries.
std::string date_label(const QLineEdit* e) { return e->property(kDateLabel).toString().toStdString(); }

// The first date entry shown inside scope that breaks a rule, with its message.
QLineEdit* bad_date_entry(QWidget* scope, const Date& today, std::string* message) {
  for (QLineEdit* e : scope->findChildren<QLineEdit*>()) {
    const std::string label = date_label(e);
    if (label.empty() || hidden_within(e, scope)) continue;
    const std::string text = e->text().toStdString();
    // The rules run in sequence: the text by itself, then the limit of today, then the order
    // against other dates. A later rule is tried only while no problem is found, so an entry
    // yields one message.
    std::optional<std::string> problem = date_entry_problem(label, text);
    if (!problem && e->property(kNoFuture).toBool()) problem = future_date_problem(label, text, today);
    if (!problem)
      for (DateOrder* order : children_of<DateOrder>(e)) {
        if (order->earlier)
          problem = date_order_problem(label, text, date_label(order->earlier), order->earlier->text().toStdString());
        else if (!order->fixed_label.empty())
          problem = date_order_problem(label, text, order->fixed_label, order->fixed_date);
        if (problem) break;
      }
    if (problem) {
      *message = *problem;
      return e;
    }
  }
  return nullptr;
}

Date date_of(const QDate& d) { return {d.year(), d.month(), d.day()}; }

// A table's word while a load has left it empty, centred over its rows.
class EmptyHint : public QObject {
 public:
  explicit EmptyHint(QAbstractItemView* view) : QObject(view), view_(view) {
    label_ = new QLabel(view->viewport());
    label_->setObjectName("emptyHint");
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    // Clicks and wheel turns over the label go through to the table beneath.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label_->setStyleSheet(QStringLiteral("color: %1; background: transparent; font-size: 13px;").arg(css(C.muted)));
    label_->hide();
    // The label sits in no layout, so it has to be placed again whenever the viewport changes
    // size.
    view->viewport()->installEventFilter(this);
    QAbstractItemModel* model = view->model();
    // A reset or a removal is a load's refill: only then may the table say it is empty.
    // The label is the context: it goes with the viewport, before the view's model.
    connect(model, &QAbstractItemModel::modelReset, label_, [this] { refresh(true); });
    connect(model, &QAbstractItemModel::rowsRemoved, label_, [this] { refresh(true); });
    connect(model, &QAbstractItemModel::rowsInserted, label_, [this] { refresh(false); });
  }
  // Passing false changes the wording at once without making a table that has not been loaded
  // claim to be empty.
  void set_text(const QString& text) {
    text_ = text;
    refresh(false);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Resize && o == view_->viewport()) place();
    return false;
  }

 private:
  // loaded_ goes from false to true and stays there. A new table with 0 rows shows no label; a
  // reset sets loaded_, the count is 0 and the label appears; the first inserted row makes the
  // count 1 and hides it again. Should the load bring no rows, the label simply stays.
  void refresh(bool loaded) {
    if (loaded) loaded_ = true;
    const bool empty = loaded_ && view_->model()->rowCount(view_->rootIndex()) == 0;
    label_->setText(text_.isEmpty() ? QStringLiteral("没有记录") : text_);
    label_->setVisible(empty);
    if (empty) place();
  }
  // Insets the label 12 px at the sides and 8 px above and below: a 300 x 200 viewport gives a 276
  // x 184 label at (12, 8).
  void place() { label_->setGeometry(view_->viewport()->rect().adjusted(12, 8, -12, -8)); }

  QAbstractItemView* view_;
  QLabel* label_ = nullptr;
  QString text_;
  bool loaded_ = false;
};

// Starts at the widget itself. The climb through parentWidget() also leaves a popup window, so the
// drop-down list of a combo box finds its combo.
bool in_combo(const QWidget* w) {
  for (const QWidget* p = w; p; p = p->parentWidget())
    if (qobject_cast<const QComboBox*>(p)) return true;
  return false;
}

// Gives the view's single hint, creating it if make is set. Just the item widgets qualify: their
// model cannot be replaced through a public setModel(), so the connections made in the EmptyHint
// constructor keep watching the right one. Lists inside combo boxes are left out.
EmptyHint* hint_of(QWidget* view, bool make) {
  auto* v = qobject_cast<QAbstractItemView*>(view);
  if (!v || !(qobject_cast<QTreeWidget*>(v) || qobject_cast<QTableWidget*>(v)) || in_combo(v)) return nullptr;
  if (auto hints = children_of<EmptyHint>(v); !hints.empty()) return hints.front();
  return make ? new EmptyHint(v) : nullptr;
}

// The client-wide rules of install_widget_rules.
class WidgetRules : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    // Qt polishes a widget before it is first shown, so widgets built anywhere in the client get
    // these rules without a call of their own. A repeated polish does no harm, as hint_of()
    // returns the existing hint.
    if (e->type() == QEvent::Polish) {
      if (auto* combo = qobject_cast<QComboBox*>(o)) {
        // A wheel over it no longer gives it the focus (a click or Tab does).
        if (combo->focusPolicy() == Qt::WheelFocus) combo->setFocusPolicy(Qt::StrongFocus);
      } else if (auto* w = qobject_cast<QWidget*>(o)) {
        hint_of(w, true);
      }
      return false;
    }
    if (e->type() != QEvent::Wheel) return false;
    auto* combo = qobject_cast<QComboBox*>(o);
    // (While its list is open the list takes the wheel, not the box.)
    if (!combo || combo->hasFocus()) return false;
    // Not this choice's: ignored, so the form around it scrolls.
    e->ignore();
    // Both steps are needed: true keeps the wheel from changing the combo's choice, and the event
    // left unaccepted makes Qt offer it to the parent widget next.
    return true;
  }
};

}  // namespace

DialogCard::DialogCard(QWidget* parent) : QFrame(parent) {
  // The name limits the style rule to this frame. A rule for plain QFrame would also put borders
  // around the labels inside, since QLabel is a QFrame.
  setObjectName("dialogCard");
  setStyleSheet(QStringLiteral("QFrame#dialogCard { background: %1; border: 1px solid %2; border-radius: 14px; }")
                    .arg(css(C.panel), css(C.line)));
}

ShellDialog::ShellDialog(QWidget* owner, UiServices& services) : AskingDialog(owner, services), services_(services) {
  // Hands the comparison to AskingDialog, whose Escape and close handling put the question only
  // when it returns true.
  set_changed([this] { return entries_changed(); });
}

// Read by settle() and by the event filter; switching it on does not resize the window by itself.
void ShellDialog::set_grows(bool grows) { grows_ = grows; }

// A value counts as changed when the user touched it and it differs from
// what it held once the dialog settled: typed and erased again, or cleared
// by the dialog after an immediate save, is no change.
bool ShellDialog::entries_changed() const {
  auto differs = [](const QWidget* w, const QVariant& now) {
    // A field added after settle() has no stored value, so a user's edit to it counts as a change
    // whatever it now holds. With "A" stored, typing "AB" differs, and erasing back to "A" does
    // not, although the entry still reports itself as modified.
    const QVariant before = w->property(kSettledValue);
    return !before.isValid() || before != now;
  };
  // Combo boxes and buttons have no modified flag of their own, so they rely on the kTouched mark
  // that settle() arranges.
  for (QComboBox* c : findChildren<QComboBox*>())
    if (c->property(kTouched).toBool() && differs(c, c->currentText())) return true;
  for (QAbstractButton* b : findChildren<QAbstractButton*>())
    if (b->property(kTouched).toBool() && differs(b, b->isChecked())) return true;
  // QLineEdit::setText() clears isModified(), so text filled in by code is no change until the
  // user edits it. A combo's inner entry was already covered by the first loop.
  for (QLineEdit* e : findChildren<QLineEdit*>())
    if (e->isModified() && !e->isReadOnly() && !qobject_cast<QComboBox*>(e->parentWidget()) && differs(e, e->text()))
      return true;
  for (QTextEdit* t : findChildren<QTextEdit*>())
    if (!t->isReadOnly() && t->document()->isModified() && differs(t, t->toPlainText())) return true;
  for (QPlainTextEdit* t : findChildren<QPlainTextEdit*>())
    if (!t->isReadOnly() && t->document()->isModified() && differs(t, t->toPlainText())) return true;
  return false;
}

AskingDialog::AskingDialog(QWidget* owner, UiServices& services) : QDialog(owner), services_(services) {}

// Without a changed_ check, or when it reports no change, the answer is true and no question
// appears. Otherwise the user's reply decides.
bool AskingDialog::may_discard() {
  return !changed_ || !changed_() ||
         services_.ask_no_default(this, QStringLiteral("放弃修改"), QStringLiteral("填写的内容尚未保存，确定关闭吗？"));
}

// A close() from code is not spontaneous, so closeEvent() does not put the question a second time.
void AskingDialog::close_asking() {
  if (may_discard()) close();
}

void AskingDialog::keyPressEvent(QKeyEvent* e) {
  // QDialog would reject on a plain Escape without asking. The key is accepted even if the user
  // chooses to stay, so it goes no further.
  if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
    e->accept();
    if (may_discard()) reject();
    return;
  }
  QDialog::keyPressEvent(e);
}

// The window's close button, Alt+F4 and the window manager come as a
// spontaneous close.
void AskingDialog::closeEvent(QCloseEvent* e) {
  // Closes made by code pass straight through, for instance by a command that has just saved.
  // Ignoring the event keeps the window open with its entries intact.
  if (e->spontaneous() && isVisible() && !may_discard()) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

bool ShellDialog::eventFilter(QObject* watched, QEvent* e) {
  // A burst of layout requests, such as several fields added in a row, leads to one resize:
  // grow_pending_ blocks further timers until the queued one runs. It is cleared before growing,
  // so a request raised by the resize is queued again; that ends once grow_to_content() finds the
  // size sufficient.
  if (watched == box_ && e->type() == QEvent::LayoutRequest && grows_ && !grow_pending_) {
    grow_pending_ = true;
    QTimer::singleShot(0, this, [this] {
      grow_pending_ = false;
      grow_to_content();
    });
  }
  return QDialog::eventFilter(watched, e);
}

// Once the caller has built the fields: the first entry takes the focus,
// choices start counting as changes, and the window fits its content.
void ShellDialog::settle() {
  if (!box_) return;
  for (QComboBox* c : findChildren<QComboBox*>()) {
    c->setProperty(kSettledValue, c->currentText());
    // activated is emitted for the user's choices, not for setCurrentIndex() calls, so a combo
    // filled by code stays untouched.
    connect(c, &QComboBox::activated, c, [c] { c->setProperty(kTouched, true); });
  }
  // Searching from box_ leaves out the footer's buttons, and buttons that cannot be checked hold
  // no value to compare.
  for (QAbstractButton* b : box_->findChildren<QAbstractButton*>())
    if (b->isCheckable()) {
      b->setProperty(kSettledValue, b->isChecked());
      connect(b, &QAbstractButton::clicked, b, [b] { b->setProperty(kTouched, true); });
    }
  for (QLineEdit* e : findChildren<QLineEdit*>()) e->setProperty(kSettledValue, e->text());
  for (QTextEdit* t : findChildren<QTextEdit*>()) t->setProperty(kSettledValue, t->toPlainText());
  for (QPlainTextEdit* t : findChildren<QPlainTextEdit*>()) t->setProperty(kSettledValue, t->toPlainText());
  for (QWidget* w : box_->findChildren<QWidget*>())
    if (is_input(w)) {
      w->setFocus(Qt::OtherFocusReason);
      break;
    }

  if (grows_) grow_to_content();
}

void ShellDialog::grow_to_content() {
  // QScrollArea::setWidget() makes the box a child of the viewport, so the scroll area is two
  // parents up.
  auto* scroll = box_ ? qobject_cast<QScrollArea*>(box_->parentWidget() ? box_->parentWidget()->parentWidget() : nullptr)
                      : nullptr;
  if (!scroll || !layout()) return;
  // Applies any pending layout first, so the sizes read below are current.
  layout()->activate();
  const QSize content = box_->sizeHint().expandedTo(box_->minimumSizeHint());
  const QSize view = scroll->viewport()->size();
  // Chrome is all that surrounds the viewport: margins, heading and footer. For a 600 x 400 dialog
  // with a 540 x 290 viewport it is 60 x 110, so content of 560 x 500 asks for a window of 620 x
  // 610.
  const QSize chrome = size() - view;
  QSize want(content.width() + chrome.width(), content.height() + chrome.height());
  // Wrapped text gets shorter as it gets wider, so the height is taken at the wider of the
  // viewport and the content.
  if (box_->hasHeightForWidth()) want.setHeight(box_->heightForWidth(std::max(view.width(), content.width())) + chrome.height());
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1366, 768);
  // Growth stops 48 px short of the available width and 72 px short of its height: 1366 x 768
  // allows 1318 x 696. A window already larger keeps its size, as the max() calls and the next
  // line rule out shrinking.
  want = want.boundedTo(QSize(std::max(width(), avail.width() - 48), std::max(height(), avail.height() - 72)));
  want = want.expandedTo(size());
  if (want == size()) return;
  resize(want);
  // Keep the grown window on the screen, centred as the sizing rule places it.
  QRect g = geometry();
  if (!avail.contains(g)) {
    int left = avail.x() + std::max(0, (avail.width() - want.width()) / 2);
    // Sits 10 px above the centre where there is room: 768 px available and a height of 600 give
    // 84 - 10 = 74.
    int top = avail.y() + std::max(0, (avail.height() - want.height()) / 2 - 10);
    move(left, top);
  }
}

// Returns with the dialog already shown and its box still empty, without waiting for it to close.
// The caller then adds fields to the box and buttons to the card. The returned pointers last as
// long as the window, which deletes itself when closed.
DialogShell _dialog_shell(QWidget* main_page, const QString& title, const QString& size, bool fit) {
  auto* mp = qobject_cast<MainPage*>(main_page);
  // An owner that is not a MainPage falls back to the shared ui() services.
  auto* win = new ShellDialog(main_page, mp ? mp->services() : ui());
  win->setAttribute(Qt::WA_DeleteOnClose);
  win->setWindowTitle(title);
  win->setObjectName("dialogShell");
  win->setStyleSheet(QStringLiteral("QDialog#dialogShell { background: %1; }").arg(css(C.bg)));

  Size2 pref = parse_dialog_size(size.toStdString());
  Size2 mins = shell_minimums(pref);
  if (fit) {
    _fit_dialog_geometry(main_page, win, pref.w, pref.h, mins.w, mins.h);
  } else {
    win->resize(pref.w, pref.h);
    win->setMinimumSize(mins.w, mins.h);
  }

  auto* outer = new QVBoxLayout(win);
  outer->setContentsMargins(14, 14, 14, 14);
  auto* card = new DialogCard(win);
  outer->addWidget(card);

  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* heading = new QLabel(title, card);
  heading->setFont(_font(16, Weight::bold));
  heading->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(css(C.ink)));
  heading->setContentsMargins(18, 16, 18, 6);
  col->addWidget(heading);

  auto* scroll = new QScrollArea(card);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
  auto* box = new QWidget(scroll);
  box->setObjectName("dialogBox");
  box->setStyleSheet(QStringLiteral("QWidget#dialogBox { background: transparent; }"));
  // Creates the box's column now, aligned to the top, so the fields added later stack from there.
  column_of(box);
  scroll->setWidget(box);
  scroll->viewport()->setAutoFillBackground(false);
  auto* mid = new QVBoxLayout();
  mid->setContentsMargins(10, 0, 10, 8);
  mid->addWidget(scroll);
  col->addLayout(mid, 1);

  auto* footer = new QWidget(card);
  footer->setFixedHeight(64);
  footer->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  column_of(footer);
  col->addWidget(footer);
  // From here on _primary_btn() given this card puts its button in the footer, which stays in
  // place while the fields scroll.
  card->_footer = footer;

  // box_ must be set for the filter installed next to recognise the box's layout requests, and for
  // settle() to do anything.
  win->box_ = box;
  box->installEventFilter(win);
  // Two hops: the fields the caller adds next are shown by calls queued
  // while it adds them, and the settling must come after those.
  QPointer<ShellDialog> settling(win);
  QTimer::singleShot(0, win, [settling] {
    if (settling)
      QTimer::singleShot(0, settling, [settling] {
        if (settling) settling->settle();
      });
  });

  win->setModal(true);
  win->setWindowModality(Qt::ApplicationModal);
  win->show();
  return {win, card, box};
}

Size2 _fit_dialog_geometry(QWidget* main_page, QWidget* window, int width, int height, int min_w, int min_h) {
  QScreen* screen = window && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  QRect sg = screen ? screen->geometry() : QRect();
  Size2 main{0, 0};
  if (main_page) main = {main_page->width(), main_page->height()};
  DialogFit f = fit_dialog_geometry({sg.width(), sg.height()}, main, {width, height}, min_w, min_h);
  window->setMinimumSize(f.minimum.w, f.minimum.h);
  window->resize(f.size.w, f.size.h);
  // The computed position is relative to the screen's corner, so the screen's origin is added:
  // left 300 on a screen that starts at x = 1920 becomes 2220.
  window->move(sg.x() + f.left, sg.y() + f.top);
  return f.size;
}

void _entry(QWidget* parent, const QString& label, EntryStore& store, const QString& key, int width) {
  QVBoxLayout* col = column_of(parent);
  auto* lbl = new QLabel(label, parent);
  lbl->setFont(_font(12));
  lbl->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(C.ink2)));
  lbl->setContentsMargins(10, 8, 10, 0);
  col->addWidget(lbl, 0, Qt::AlignLeft);
  auto* entry = new QLineEdit(parent);
  entry->setFont(_font(13));
  entry->setFixedSize(width, 34);
  entry->setStyleSheet(QStringLiteral("QLineEdit { background: #FFFFFF; border: 1px solid %1; border-radius: 8px;"
                                      " padding: 0 8px; color: %2; }")
                           .arg(css(C.line), css(C.ink)));
  // The key and the label together decide whether this is a date. A marked entry is then checked
  // by each _primary_btn() of its dialog, with the label naming it in messages.
  if (is_date_field(key.toStdString(), label.toStdString())) mark_date_entry(entry, label);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(10, 4, 10, 0);
  row->addWidget(entry, 0, Qt::AlignLeft);
  row->addStretch(1);
  col->addLayout(row);
  // The parent owns the entry; the store lets the caller find it again by key.
  store[key] = entry;
}

QPushButton* _primary_btn(QWidget* parent, const QString& text, std::function<void()> command) {
  auto* card = qobject_cast<DialogCard*>(parent);
  // A card with a footer lends that as host; for other parents the button goes into the parent's
  // own column and does not become the default.
  QWidget* host = card && card->_footer ? card->_footer : parent;
  auto* btn = new QPushButton(text, host);
  btn->setFont(_font(13, Weight::bold));
  btn->setFixedHeight(40);
  btn->setCursor(Qt::PointingHandCursor);
  btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; border: none; border-radius: 10px; }"
                                    "QPushButton:hover { background: %2; }"
                                    "QPushButton:disabled { background: %3; color: %4; }")
                         .arg(css(C.accent), css(C.accent_hover), css(C.line), css(C.muted)));
  // The footer's button is the dialog's default: Enter in an entry presses it.
  if (host != parent) btn->setDefault(true);
  QPointer<QPushButton> self(btn);
  QObject::connect(btn, &QPushButton::clicked, btn, [self, command = std::move(command)] {
    if (!self) return;
    auto* win = qobject_cast<ShellDialog*>(self->window());
    // A failed date check stops the command and leaves the dialog open. Buttons outside a
    // ShellDialog run their command unchecked. Nothing is touched after command(), which may close
    // the dialog.
    if (win && !dates_ok(win->services(), win)) return;
    if (command) command();
  });
  auto* row = new QHBoxLayout();
  row->setContentsMargins(18, 14, 18, 14);
  row->addWidget(btn);
  column_of(host)->addLayout(row);
  return btn;
}

// The label is both the mark and the name used in messages, so an empty label leaves the entry
// unchecked.
void mark_date_entry(QLineEdit* entry, const QString& label) { entry->setProperty(kDateLabel, label); }

// Has an effect only together with mark_date_entry(), as entries without a label are skipped.
void date_not_after_today(QLineEdit* entry) { entry->setProperty(kNoFuture, true); }

void date_not_before(QLineEdit* later, QLineEdit* earlier) {
  // The later entry owns the rule. Further calls add further rules, and bad_date_entry() tries
  // them until one is broken.
  if (later && earlier) new DateOrder(later, earlier);
}

void date_not_before(QLineEdit* later, const QString& earlier_label, const std::string& earlier_date) {
  // Keeps the date part of a stored timestamp: " 2024-05-01 08:30" is stripped and then cut to
  // "2024-05-01". Stripping comes first so that leading spaces do not use up the ten characters.
  if (later && !earlier_label.isEmpty()) new DateOrder(later, earlier_label.toStdString(), text::strip(earlier_date).substr(0, 10));
}

bool dates_ok(UiServices& services, QWidget* scope) {
  std::string message;
  // Today is asked for at each check, not remembered from when the dialog opened.
  QLineEdit* bad = bad_date_entry(scope, date_of(services.now().date()), &message);
  if (!bad) return true;
  // The field in view and selected, so the clerk sees which one is meant.
  for (QWidget* p = bad->parentWidget(); p; p = p->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(p)) {
      // A block shown a moment ago (a ticked register) has its place only once laid out.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      area->ensureWidgetVisible(bad);
      break;
    }
  // Focus and selection are set before the message is shown, so the field is already marked behind
  // it.
  bad->setFocus(Qt::OtherFocusReason);
  bad->selectAll();
  services.show_warning(scope->window(), QStringLiteral("提示"), QString::fromStdString(message));
  return false;
}

void install_widget_rules() {
  static WidgetRules* rules = nullptr;
  // Repeated calls change nothing. A call before the application exists leaves rules null, so a
  // later one can still install them.
  if (rules || !qApp) return;
  rules = new WidgetRules(qApp);
  qApp->installEventFilter(rules);
}

void set_empty_text(QWidget* view, const QString& text) {
  // May run before the view is polished: the hint is created here, and the later polish finds it
  // with its text kept. Widgets that hint_of() turns down are ignored.
  if (EmptyHint* h = hint_of(view, true)) h->set_text(text);
}

void own_enter(QLineEdit* entry) {
  // The property keeps a second call from stacking another filter on the same entry.
  if (!entry || entry->property(kOwnEnter).toBool()) return;
  entry->setProperty(kOwnEnter, true);
  entry->installEventFilter(new OwnEnterFilter(entry));
}

}  // namespace velso::client
