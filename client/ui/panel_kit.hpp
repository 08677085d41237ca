// Small building blocks of the card-style pages (workbench, dashboard): a
// frame that runs an operation when clicked, a rounded panel, a wrapping
// label, and emptying a frame for a repaint.
#pragma once
#include <functional>
#include <string>

#include <QFrame>
#include <QString>

#include "client/core/list_layout.hpp"
#include "client/ui/style.hpp"

class QLabel;
class QLayout;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velso::client {

// A frame whose click anywhere runs an operation (hand cursor when it has one).
class ClickFrame : public QFrame {
 public:
  explicit ClickFrame(QWidget* parent, std::function<void()> on_click = {});
  void set_on_click(std::function<void()> f);
  bool clickable() const { return bool(on_click_); }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  std::function<void()> on_click_;
};

// A rounded panel in fill with an optional 1 px border ("" for none).
// The style applies to the frame only, by its object name.
void style_panel(QFrame* f, const std::string& fill, int radius, const std::string& border = {});

// A label that wraps at width pixels. It reports the height of its text at
// the width it will have (its maximum width, not the wider column it sits
// in), so its lines never overlap the widgets below.
QLabel* wrap_label(const QString& text, QWidget* parent, const QFont& font, const std::string& colour, int width);

// A flat push button: transparent, colour text, hover fill, font size.
QPushButton* flat_button(const QString& text, QWidget* parent, const std::string& colour, const std::string& hover,
                         int font_size, bool left_aligned = false);

// Removes everything inside the widget (its children go once control
// returns to the event loop, so a button may empty its own panel) and
// gives it a fresh layout of type L.
void clear_inside(QWidget* w);
template <class L>
L* fresh_layout(QWidget* w) {
  clear_inside(w);
  delete w->layout();
  return new L(w);
}

// A scroll area without a frame over a transparent inner widget.
QScrollArea* transparent_scroll(QWidget* parent, QWidget** inner);
// A page that scrolls as a whole: the column of its content, side and top
// (and bottom) margins as given.
QVBoxLayout* scroll_page(QWidget* page, int side, int top, QWidget** inner);

}  // namespace velso::client
