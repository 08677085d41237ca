// The dialog toolkit: a modal shell with a card, a title, a scrollable field
// area and a fixed footer; the sizing rule; labelled entries; the primary button.
#pragma once
#include <functional>
#include <map>

#include <QFrame>
#include <QString>

#include "client/core/dialog_geometry.hpp"

class QDialog;
class QLineEdit;
class QPushButton;

namespace velso::client {

// The card of a dialog shell; its footer holds the action button.
class DialogCard : public QFrame {
  Q_OBJECT
 public:
  explicit DialogCard(QWidget* parent);
  QWidget* _footer = nullptr;
};

struct DialogShell {
  QDialog* window = nullptr;
  DialogCard* card = nullptr;
  QWidget* box = nullptr;  // the scrollable field area
};

using EntryStore = std::map<QString, QLineEdit*>;

// main_page owns the dialog and bounds its size.
DialogShell _dialog_shell(QWidget* main_page, const QString& title, const QString& size = QStringLiteral("520x680"),
                          bool fit = true);
Size2 _fit_dialog_geometry(QWidget* main_page, QWidget* window, int width, int height, int min_w = 420,
                           int min_h = 320);
void _entry(QWidget* parent, const QString& label, EntryStore& store, const QString& key, int width = 420);
QPushButton* _primary_btn(QWidget* parent, const QString& text, std::function<void()> command);

}  // namespace velso::client
