// What a clerk sees wrong in a window, for the client suites: a widget
// outside it, two that overlap, a button, a label or an entry's hint whose
// text is cut, a note wrapped narrower than its room.
#pragma once
#include <algorithm>
#include <vector>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>

namespace velso::testing {

namespace layout_detail {

// A widget a clerk reads or uses, not a part of another one.
inline bool is_part(QWidget* w, QWidget* root) {
  for (QWidget* p = w->parentWidget(); p && p != root; p = p->parentWidget())
    if (qobject_cast<QComboBox*>(p) || qobject_cast<QLineEdit*>(p) || qobject_cast<QAbstractItemView*>(p) ||
        (qobject_cast<QAbstractScrollArea*>(p) && !qobject_cast<QScrollArea*>(p)))
      return true;
  return false;
}
inline bool is_leaf(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return !l->text().isEmpty();
  return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
         qobject_cast<QTextEdit*>(w) || qobject_cast<QAbstractItemView*>(w);
}
// What a widget lies in: the content of its scroll area, else the window.
inline QWidget* container_of(QWidget* w, QWidget* root) {
  for (QWidget* p = w->parentWidget(); p && p != root; p = p->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(p->parentWidget() ? p->parentWidget()->parentWidget() : nullptr);
        area && area->widget() == p)
      return p;
  return root;
}
inline QString name_of(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w); b && !b->text().isEmpty()) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text().left(24);
  return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

}  // namespace layout_detail

// The faults of the file's first comment in root, each as "kind: name";
// none when the window reads well.
inline QStringList layout_faults(QWidget* root) {
  using namespace layout_detail;
  std::vector<QWidget*> shown;
  for (QWidget* w : root->findChildren<QWidget*>())
    if (w->isVisibleTo(root) && is_leaf(w) && !is_part(w, root)) shown.push_back(w);
  QStringList faults;
  auto rect_in = [](QWidget* w, QWidget* c) { return QRect(w->mapTo(c, QPoint(0, 0)), w->size()); };
  for (QWidget* w : shown) {
    QWidget* c = container_of(w, root);
    if (!c->rect().contains(rect_in(w, c))) faults << "outside: " + name_of(w);
    if (auto* b = qobject_cast<QPushButton*>(w); b && !b->text().isEmpty() &&
                                                 b->fontMetrics().horizontalAdvance(b->text()) + 8 > b->width())
      faults << "button cut: " + name_of(w);
    // An empty entry's hint is read whole (its frame and padding take some 20 px).
    if (auto* e = qobject_cast<QLineEdit*>(w); e && e->text().isEmpty() && !e->placeholderText().isEmpty() &&
                                               e->fontMetrics().horizontalAdvance(e->placeholderText()) + 20 > e->width())
      faults << "hint cut: " + e->placeholderText();
    auto* l = qobject_cast<QLabel*>(w);
    if (!l) continue;
    if (!l->wordWrap()) {
      if (l->width() < l->sizeHint().width()) faults << "label cut: " + name_of(w);
      continue;
    }
    if (l->height() < l->heightForWidth(l->width())) faults << "last line cut: " + name_of(w);
    // Narrow: the room beside it would have saved lines.
    const int room = std::min(l->maximumWidth(), l->parentWidget()->width() - 40);
    if (l->width() < room && l->heightForWidth(l->width()) > l->heightForWidth(room))
      faults << "wrapped narrow: " + name_of(w);
  }
  for (size_t i = 0; i < shown.size(); ++i)
    for (size_t j = i + 1; j < shown.size(); ++j) {
      QWidget *a = shown[i], *b = shown[j];
      QWidget* c = container_of(a, root);
      if (c != container_of(b, root) || a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
      const QRect both = rect_in(a, c).intersected(rect_in(b, c));
      if (both.width() > 2 && both.height() > 2) faults << "overlap: " + name_of(a) + " / " + name_of(b);
    }
  return faults;
}

}  // namespace velso::testing
