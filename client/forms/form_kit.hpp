// Widgets the record forms and the person card build with beside the dialog
// toolkit: captions, choice boxes, check boxes, section titles, toned
// buttons, and Enter in a form's last entry.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "client/core/list_layout.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace velso::client {

namespace forms {

// The vertical layout of a field area (made when missing).
QVBoxLayout* column(QWidget* box);
// A field caption as _entry draws its label (12, ink2), added to box.
QLabel* caption(QWidget* box, const QString& text);
// A section title (13 bold, accent), added to box.
QLabel* section_title(QWidget* box, const QString& text);
// An editable choice box of the given width; not added anywhere.
QComboBox* choice_box(QWidget* parent, const QStringList& choices, int width, bool editable = true);
// Adds a widget as _entry places its entry (10 px from the sides, 4 px under its caption).
void add_field_widget(QWidget* box, QWidget* w);
// Field areas side by side, each held at the top, added to box's column.
std::vector<QWidget*> field_columns(QWidget* box, int count);
QCheckBox* check_box(QWidget* box, const QString& text);
QPushButton* tone_button(const QString& text, QWidget* parent, Tone tone, int height = 32, int width = 0);

QStringList qlist(const std::vector<std::string>& words);

// Keeps a form's state alive as long as its window.
void keep_with(QWidget* window, std::shared_ptr<void> state);

// Enter in the last entry presses the button, as the default button would.
void submit_on_enter(QLineEdit* last, QPushButton* button);

}  // namespace forms
}  // namespace velso::client
