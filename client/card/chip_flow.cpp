// The flow of a person card's chips (see chip_flow.hpp).
#include "client/card/chip_flow.hpp"

#include <algorithm>
#include <vector>

#include <QWidget>

namespace velso::client::card {

// Lays chips out in wrapped lines that fill the width. arrange does the work for both measuring
// and placing: heightForWidth runs it without moving anything, setGeometry runs it to position the
// items, so the height promised and the height used come from the same steps. The layout owns its
// items, and hidden ones take no room.
ChipFlow::ChipFlow(int spacing) : gap_(spacing) { setContentsMargins(0, 0, 0, 0); }

// Deletes the layout items taken from the front until takeAt answers null; a widget item does not
// delete its widget.
ChipFlow::~ChipFlow() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void ChipFlow::addItem(QLayoutItem* item) { items_.append(item); }
int ChipFlow::count() const { return int(items_.size()); }
// An index out of range must give null, since Qt walks a layout by counting up until it gets one.
QLayoutItem* ChipFlow::itemAt(int index) const { return index >= 0 && index < items_.size() ? items_[index] : nullptr; }
QLayoutItem* ChipFlow::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}
Qt::Orientations ChipFlow::expandingDirections() const { return {}; }
bool ChipFlow::hasHeightForWidth() const { return true; }

int ChipFlow::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

// The widest chip: the flow can be as narrow as that.
QSize ChipFlow::minimumSize() const {
  QSize s;
  for (QLayoutItem* item : items_)
    if (!item->isEmpty()) s = s.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// At the width the flow has, else at the fixed width of its card, else on one line.
QSize ChipFlow::sizeHint() const {
  int w = geometry().width();
  if (w <= 0)
    if (QWidget* card = parentWidget(); card && card->minimumWidth() > 0 && card->minimumWidth() == card->maximumWidth()) {
      const QMargins cm = card->layout() ? card->layout()->contentsMargins() : QMargins();
      w = card->minimumWidth() - cm.left() - cm.right();
    }
  if (w <= 0) {
    for (QLayoutItem* item : items_)
      if (!item->isEmpty()) w += item->sizeHint().width() + gap_;
    const QMargins m = contentsMargins();
    // Each chip added a gap after itself, so the last one is taken off; max keeps an empty flow at
    // 0.
    w = std::max(0, w - gap_) + m.left() + m.right();
  }
  return {std::max(w, minimumSize().width()), heightForWidth(w)};
}

void ChipFlow::setGeometry(const QRect& rect) {
  // The base call stores the rectangle that sizeHint later reads through geometry().
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int ChipFlow::arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  const int width = std::max(1, area.width());
  std::vector<QLayoutItem*> shown;
  for (QLayoutItem* item : items_)
    if (!item->isEmpty()) shown.push_back(item);
  // A chip wider than the line is narrowed to it and so gets a line to itself.
  auto wanted = [width](QLayoutItem* item) { return std::min(width, item->sizeHint().width()); };
  auto height_at = [](QLayoutItem* item, int w) {
    return item->hasHeightForWidth() ? item->heightForWidth(w) : item->sizeHint().height();
  };
  int y = area.y();
  size_t first = 0;
  while (first < shown.size()) {
    // The line: as many chips as fit whole.
    size_t end = first + 1;
    int used = wanted(shown[first]);
    while (end < shown.size() && used + gap_ + wanted(shown[end]) <= width) used += gap_ + wanted(shown[end++]);
    const int n = int(end - first);
    const int spare = width - used;
    int x = area.x(), line_h = 0;
    std::vector<int> widths;
    for (size_t i = first; i < end; ++i) {
      const int k = int(i - first);
      // The division's remainder goes to the first chips, one pixel each. Width 300, gap 6 and
      // chips of 100, 80 and 100 use 292; the spare 8 makes them 103, 83 and 102, which fill the
      // line exactly.
      widths.push_back(wanted(shown[i]) + spare / n + (k < spare % n ? 1 : 0));
      line_h = std::max(line_h, height_at(shown[i], widths.back()));
    }
    for (size_t i = first; i < end; ++i) {
      const int w = widths[i - first];
      if (apply) shown[i]->setGeometry(QRect(x, y, w, line_h));
      x += w + gap_;
    }
    y += line_h + gap_;
    first = end;
  }
  const QMargins m = contentsMargins();
  // y already includes a gap after the last line, which is removed here.
  return shown.empty() ? m.top() + m.bottom() : y - gap_ - area.y() + m.top() + m.bottom();
}

}  // namespace velso::client::card
