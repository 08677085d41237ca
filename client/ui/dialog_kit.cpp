// Dialog toolkit widgets.
#include "client/ui/dialog_kit.hpp"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "client/ui/style.hpp"

namespace velso::client {

namespace {

QVBoxLayout* column_of(QWidget* w) {
  if (auto* l = qobject_cast<QVBoxLayout*>(w->layout())) return l;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->setAlignment(Qt::AlignTop);
  return l;
}

}  // namespace

DialogCard::DialogCard(QWidget* parent) : QFrame(parent) {
  setObjectName("dialogCard");
  setStyleSheet(QStringLiteral("QFrame#dialogCard { background: %1; border: 1px solid %2; border-radius: 14px; }")
                    .arg(css(C.panel), css(C.line)));
}

DialogShell _dialog_shell(QWidget* main_page, const QString& title, const QString& size, bool fit) {
  auto* win = new QDialog(main_page);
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
  card->_footer = footer;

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
  auto* row = new QHBoxLayout();
  row->setContentsMargins(10, 4, 10, 0);
  row->addWidget(entry, 0, Qt::AlignLeft);
  row->addStretch(1);
  col->addLayout(row);
  store[key] = entry;
}

QPushButton* _primary_btn(QWidget* parent, const QString& text, std::function<void()> command) {
  auto* card = qobject_cast<DialogCard*>(parent);
  QWidget* host = card && card->_footer ? card->_footer : parent;
  auto* btn = new QPushButton(text, host);
  btn->setFont(_font(13, Weight::bold));
  btn->setFixedHeight(40);
  btn->setCursor(Qt::PointingHandCursor);
  btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; border: none; border-radius: 10px; }"
                                    "QPushButton:hover { background: %2; }"
                                    "QPushButton:disabled { background: %3; color: %4; }")
                         .arg(css(C.accent), css(C.accent_hover), css(C.line), css(C.muted)));
  QObject::connect(btn, &QPushButton::clicked, btn, [command = std::move(command)] {
    if (command) command();
  });
  auto* row = new QHBoxLayout();
  row->setContentsMargins(18, 14, 18, 14);
  row->addWidget(btn);
  column_of(host)->addLayout(row);
  return btn;
}

}  // namespace velso::client
