// The dialog toolkit: a modal shell with a card, a title, a scrollable field
// area and a fixed footer; the sizing rule; labelled entries; the primary
// button. Every shell also grows to show its content without scrolling (its
// asked size the minimum), focuses its first entry once built, saves on
// Enter in a single-line entry through its primary button, checks its date
// entries before that button's command runs, and asks before Escape or
// closing the window discards entries the user changed.
#pragma once
#include <functional>
#include <map>
#include <string>

#include <QDialog>
#include <QFrame>
#include <QString>

#include "client/core/dialog_geometry.hpp"

class QLineEdit;
class QPushButton;

namespace velso::client {

class ShellDialog;
class UiServices;

// The card of a dialog shell; its footer holds the action button.
class DialogCard : public QFrame {
  Q_OBJECT
 public:
  explicit DialogCard(QWidget* parent);
  QWidget* _footer = nullptr;
};

struct DialogShell {
  ShellDialog* window = nullptr;
  DialogCard* card = nullptr;
  QWidget* box = nullptr;  // the scrollable field area
};

// main_page owns the dialog and bounds its size.
DialogShell _dialog_shell(QWidget* main_page, const QString& title, const QString& size = QStringLiteral("520x680"),
                          bool fit = true);

// A window that asks before Escape, the window's close button (Alt+F4, the
// window manager) or its own cancel loses what changed; a close the program
// makes itself (after a save) does not ask.
class AskingDialog : public QDialog {
 public:
  AskingDialog(QWidget* owner, UiServices& services);
  // Whether the entries hold something the user would lose.
  void set_changed(std::function<bool()> changed) { changed_ = std::move(changed); }
  // The window's own 取消/完成: closes once the user agrees to lose what changed.
  void close_asking();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  bool may_discard();
  UiServices& services_;
  std::function<bool()> changed_;
};

// The shell's window.
class ShellDialog : public AskingDialog {
  Q_OBJECT
 public:
  ShellDialog(QWidget* owner, UiServices& services);
  UiServices& services() const { return services_; }
  // Off for windows sized by a rule of their own (the person card, the dossier).
  void set_grows(bool grows);
  // Whether the user changed an input since the dialog opened (and it still
  // differs from what it held then).
  bool entries_changed() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  friend DialogShell _dialog_shell(QWidget*, const QString&, const QString&, bool);
  void settle();
  void grow_to_content();
  UiServices& services_;
  QWidget* box_ = nullptr;
  bool grows_ = true;
  bool grow_pending_ = false;
};


using EntryStore = std::map<QString, QLineEdit*>;

Size2 _fit_dialog_geometry(QWidget* main_page, QWidget* window, int width, int height, int min_w = 420,
                           int min_h = 320);
void _entry(QWidget* parent, const QString& label, EntryStore& store, const QString& key, int width = 420);
QPushButton* _primary_btn(QWidget* parent, const QString& text, std::function<void()> command);

// A date entry that no _entry made: checked with the others before the
// primary button's command runs.
void mark_date_entry(QLineEdit* entry, const QString& label);
// Further rules of date entries, checked with their format: the date may
// not lie after today (the services' clock), or not before another entry's.
void date_not_after_today(QLineEdit* entry);
void date_not_before(QLineEdit* later, QLineEdit* earlier);
// The same against a date the form does not show (the record's, with its field's name).
void date_not_before(QLineEdit* later, const QString& earlier_label, const std::string& earlier_date);
// The check the primary button runs, for forms without one (a page's own
// save buttons): the first bad date entry shown inside scope gets the
// warning "提示" naming its field and the focus. True when all are good.
bool dates_ok(UiServices& services, QWidget* scope);

// Client-wide widget rules, installed once on the application: the mouse
// wheel over a drop-down changes it only while it has the focus (a click or
// Tab gives it; the wheel alone scrolls the form instead), and a table that
// a load left empty says "没有记录" (or its own text, set_empty_text).
void install_widget_rules();
void set_empty_text(QWidget* view, const QString& text);
// Enter in the entry runs what its returnPressed is connected to and goes
// no further (the dialog's default button is not pressed as well).
void own_enter(QLineEdit* entry);

}  // namespace velso::client
