// Building blocks of the card-style pages (see panel_kit.hpp).
#include "client/ui/panel_kit.hpp"

#include <algorithm>

#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "client/ui/style.hpp"

namespace velso::client {

// Makes ready-styled widgets that belong to the parent passed in, so Qt's object tree frees them.
// A page starts with scroll_page, which sets a transparent scroll area into it and returns the
// column that takes the page's content. Repaints go through clear_inside, which detaches children
// at once but deletes them later, so a click handler can empty the panel its own button sits in.
// ClickFrame guards the same case by running a copy of its callback.
ClickFrame::ClickFrame(QWidget* parent, std::function<void()> on_click) : QFrame(parent) {
  set_on_click(std::move(on_click));
}

void ClickFrame::set_on_click(std::function<void()> f) {
  on_click_ = std::move(f);
  setCursor(on_click_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void ClickFrame::mouseReleaseEvent(QMouseEvent* e) {
  QFrame::mouseReleaseEvent(e);
  // Qt sends the release to the widget that took the press, even after the pointer has left it, so
  // the rect test lets a user drag off to cancel.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && on_click_) {
    // The copy keeps the callable and its captures alive if the operation calls set_on_click or
    // destroys this frame. Touch no member after the call.
    auto f = on_click_;  // the operation may repaint the panel holding this frame
    f();
  }
}

void style_panel(QFrame* f, const std::string& fill, int radius, const std::string& border) {
  // QLabel is a QFrame too, so without the #name selector the border and fill would reach labels
  // inside the panel. An unnamed frame gets its address in hex, unique among live frames.
  if (f->objectName().isEmpty()) f->setObjectName(QStringLiteral("panel%1").arg(quintptr(f), 0, 16));
  QString b = border.empty() ? QStringLiteral("none") : QStringLiteral("1px solid %1").arg(css(border));
  f->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: %3; border-radius: %4px; }")
                       .arg(f->objectName(), css(fill), b)
                       .arg(radius));
}

namespace {

// Layouts ask a wrapped label for its height at their own width, which can be
// wider than the label may grow: it answers for the width it will have. It
// asks for the width its text takes wrapped at its maximum width (a left-
// aligned label gets that width), not the narrow guess of a plain label.
class WrapLabel : public QLabel {
 public:
  using QLabel::QLabel;
  int heightForWidth(int w) const override { return QLabel::heightForWidth(std::min(w, maximumWidth())); }
  QSize sizeHint() const override {
    const QMargins m = contentsMargins();
    const int frame = m.left() + m.right() + 2 * margin();
    const int room = std::max(1, std::min(maximumWidth(), QWIDGETSIZE_MAX / 2) - frame);
    const QRect used = fontMetrics().boundingRect(QRect(0, 0, room, QWIDGETSIZE_MAX / 2), Qt::TextWordWrap, text());
    // With no margins and a maximum of 200, text that wraps to 180 gives 181, and text that fills
    // all 200 stays at 200.
    const int w = std::min(used.width() + frame + 1, maximumWidth());
    return {w, heightForWidth(w)};
  }
};

}  // namespace

QLabel* wrap_label(const QString& text, QWidget* parent, const QFont& font, const std::string& colour, int width) {
  QLabel* l = new WrapLabel(text, parent);
  l->setFont(font);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(css(colour)));
  l->setWordWrap(true);
  l->setMaximumWidth(width);
  return l;
}

QPushButton* flat_button(const QString& text, QWidget* parent, const std::string& colour, const std::string& hover,
                         int font_size, bool left_aligned) {
  auto* b = new QPushButton(text, parent);
  b->setFlat(true);
  b->setFont(_font(font_size));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-radius: 6px;"
                                  " padding: 0 6px; text-align: %3; }"
                                  "QPushButton:hover { background: %2; }")
                       .arg(css(colour), css(hover), left_aligned ? QStringLiteral("left") : QStringLiteral("center")));
  return b;
}

void clear_inside(QWidget* w) {
  if (!w) return;
  for (QWidget* c : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    c->hide();
    c->setParent(nullptr);
    c->deleteLater();
  }
  // What remains are items such as spacers and nested layouts. takeAt hands over ownership, so
  // each is deleted here, while the layout itself stays for reuse or for fresh_layout to replace.
  if (QLayout* l = w->layout())
    while (QLayoutItem* item = l->takeAt(0)) delete item;
}

QScrollArea* transparent_scroll(QWidget* parent, QWidget** inner) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
  scroll->viewport()->setAutoFillBackground(false);
  auto* w = new QWidget(scroll);
  w->setObjectName(QStringLiteral("scrollInner"));
  w->setStyleSheet(QStringLiteral("QWidget#scrollInner { background: transparent; }"));
  scroll->setWidget(w);
  *inner = w;
  return scroll;
}

// The page must not have a layout yet, since Qt refuses a second one.
QVBoxLayout* scroll_page(QWidget* page, int side, int top, QWidget** inner) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(transparent_scroll(page, inner));
  auto* col = new QVBoxLayout(*inner);
  col->setContentsMargins(side, top, side, top);
  col->setSpacing(12);
  return col;
}

}  // namespace velso::client
