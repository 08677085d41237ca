// Form widgets beside the dialog toolkit.
#include "client/forms/form_kit.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/ui/dialog_kit.hpp"
#include "client/ui/style.hpp"

namespace velso::client::forms {

// Builds the small widgets of the forms and stacks them in a box's vertical layout. The helpers
// that add something to a box go through column(), so their content appears from top to bottom in
// the order of the calls. choice_box and tone_button only create a widget and leave placing it to
// the caller. Qt parents own what is made here, and keep_with ties other state to that same
// lifetime.
QVBoxLayout* column(QWidget* box) {
  // A layout already present keeps its own margins, spacing and alignment; the values below apply
  // to a new one only. The box must not have a layout of another kind, since Qt refuses a second
  // layout on a widget.
  if (auto* l = qobject_cast<QVBoxLayout*>(box->layout())) return l;
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->setAlignment(Qt::AlignTop);
  return l;
}

QLabel* caption(QWidget* box, const QString& text) {
  auto* lbl = new QLabel(text, box);
  lbl->setFont(_font(12));
  lbl->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(C.ink2)));
  lbl->setContentsMargins(10, 8, 10, 0);
  column(box)->addWidget(lbl, 0, Qt::AlignLeft);
  return lbl;
}

QLabel* section_title(QWidget* box, const QString& text) {
  auto* lbl = plain_label(text, box, _font(13, Weight::bold), C.accent);
  lbl->setContentsMargins(10, 14, 10, 2);
  column(box)->addWidget(lbl, 0, Qt::AlignLeft);
  return lbl;
}

QComboBox* choice_box(QWidget* parent, const QStringList& choices, int width, bool editable) {
  auto* box = new QComboBox(parent);
  box->setEditable(editable);
  box->addItems(choices);
  box->setFont(_font(13));
  box->setFixedSize(width, 34);
  box->setStyleSheet(choice_box_style());
  return box;
}

void add_field_widget(QWidget* box, QWidget* w) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(10, 4, 10, 0);
  row->addWidget(w, 0, Qt::AlignLeft);
  // The stretch takes the spare width, so the widget keeps its own width at the left.
  row->addStretch(1);
  column(box)->addLayout(row);
}

std::vector<QWidget*> field_columns(QWidget* box, int count) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  std::vector<QWidget*> out;
  for (int i = 0; i < count; ++i) {
    // Each area starts without a layout and gets one from the first column() call made on it.
    out.push_back(new QWidget(box));
    row->addWidget(out.back(), 0, Qt::AlignTop);
  }
  row->addStretch(1);
  column(box)->addLayout(row);
  return out;
}

QCheckBox* check_box(QWidget* box, const QString& text) {
  auto* c = new QCheckBox(text, box);
  c->setFont(_font(13));
  auto* row = new QHBoxLayout();
  row->setContentsMargins(10, 10, 10, 0);
  row->addWidget(c, 0, Qt::AlignLeft);
  row->addStretch(1);
  column(box)->addLayout(row);
  return c;
}

QPushButton* tone_button(const QString& text, QWidget* parent, Tone tone, int height, int width) {
  auto* b = new QPushButton(text, parent);
  b->setFont(_font(12));
  b->setCursor(Qt::PointingHandCursor);
  b->setFixedHeight(height);
  // With a width of 0 the layout and the button's text decide.
  if (width > 0) b->setFixedWidth(width);
  b->setStyleSheet(tone_button_style(tone, 8));
  return b;
}

QStringList qlist(const std::vector<std::string>& words) {
  QStringList out;
  for (const auto& w : words) out << QString::fromStdString(w);
  return out;
}

void keep_with(QWidget* window, std::shared_ptr<void> state) {
  auto* keeper = new QObject(window);
  // The lambda holds a share of the state and the keeper is a child of the window, so the share is
  // released when the window destroys its children.
  QObject::connect(keeper, &QObject::destroyed, [state]() mutable { state.reset(); });
}

void submit_on_enter(QLineEdit* last, QPushButton* button) {
  own_enter(last);  // pressed once, not again as the dialog's default
  QObject::connect(last, &QLineEdit::returnPressed, button, [button] {
    if (button->isEnabled()) button->click();
  });
}

}  // namespace velso::client::forms
