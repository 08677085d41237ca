// The clickable-row add-on (resident_card_member_click): after each fill of a
// card window, and after the last batch of a person-card grid, the window is
// scanned; the row that holds a "查看" or "看卡片" button becomes clickable as
// a whole (hover colour, hand cursor, a click runs the button, or opens the
// button's resident itself when the button fails), while other buttons and
// the copy chips inside it keep their own clicks.
#include <QAbstractButton>
#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "client/card/person_card.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/segmented_switch.hpp"
#include "extensions/card_addons/card_addon_rules.hpp"
#include "extensions/card_addons/card_addons.hpp"
#include "extensions/install_poll.hpp"

namespace velso::ext::card {

namespace {

using client::MainPage;

constexpr int kScanDelays[] = {0, 100, 300, 700, 1500, 3000};
constexpr int kRetryMs = 250;
constexpr int kRetries = 12;
constexpr const char* kRetriesUsed = "_velso_member_scan_retries";
constexpr const char* kOwnStyle = "_velso_member_row_style";

void click_log(Loaders& l, const std::string& message) { l.proof().append_each(CLICK_PROOF, message); }

bool is_chip(const QWidget* w) { return w->objectName() == QLatin1String("copyChip"); }

// Inside a chip (which copies on a click of its own) or a button.
bool keeps_own_click(const QWidget* w, const QWidget* row) {
  for (const QWidget* p = w; p && p != row; p = p->parentWidget())
    if (is_chip(p) || qobject_cast<const QAbstractButton*>(p)) return true;
  return false;
}

// The nearest Qt class name of a widget, for its style selector.
QString qt_class(const QWidget* w) {
  for (const QMetaObject* mo = w->metaObject(); mo; mo = mo->superClass()) {
    const QString name = QString::fromLatin1(mo->className());
    if (name.startsWith(QLatin1Char('Q'))) return name;
  }
  return QStringLiteral("QWidget");
}

client::MainPage* owner_page(QObject* o) {
  for (; o; o = o->parent())
    if (auto* m = qobject_cast<client::MainPage*>(o)) return m;
  return nullptr;
}

// A click of the row: the button's own action, which closes the card window
// and opens that person's card. When it fails (the button gone or disabled,
// or the window still open after it), the row does so itself for the
// resident the button stands for.
void open_row(Loaders& l, QPointer<QPushButton> b, QPointer<QWidget> win, long long rid) {
  std::string failure;
  if (!b || !b->isEnabled()) {
    failure = "button unavailable";
  } else {
    try {
      b->click();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty() && win && win->isVisible()) failure = "card window still open";
  }
  if (failure.empty()) return;
  click_log(l, "row open fallback rid=" + std::to_string(rid) + ": " + failure);
  if (rid <= 0) return;
  QPointer<client::MainPage> m = owner_page(win);
  if (win) win->close();
  if (m) m->open_resident_card(rid);
}

// Hover and click of one row; lives as a child of the row.
class RowClick : public QObject {
 public:
  RowClick(Loaders& l, QWidget* row, QPushButton* button)
      : QObject(row), loaders_(l), row_(row), button_(button), rid_(button->property(client::card::OPENS_RESIDENT).toLongLong()) {
    if (row->objectName().isEmpty()) row->setObjectName(QStringLiteral("velsoMemberRow"));
    row->setAttribute(Qt::WA_StyledBackground, true);
    row->setProperty(kOwnStyle, row->styleSheet());
    row->setProperty(ROW_MARKER, true);
    row->installEventFilter(this);
    row->setCursor(Qt::PointingHandCursor);
    button->setCursor(Qt::PointingHandCursor);
    for (QWidget* w : row->findChildren<QWidget*>())
      if (!keeps_own_click(w, row)) {
        w->installEventFilter(this);
        w->setCursor(Qt::PointingHandCursor);
      }
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (!row_) return false;
    if (o == row_ && e->type() == QEvent::Enter) paint(true);
    if (o == row_ && e->type() == QEvent::Leave) paint(false);
    if (e->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
      // A release that reached the row from a chip or another button is theirs.
      QWidget* hit = qobject_cast<QWidget*>(o);
      if (o == row_)
        if (QWidget* child = row_->childAt(static_cast<QMouseEvent*>(e)->position().toPoint())) hit = child;
      if (hit && hit != row_ && keeps_own_click(hit, row_)) return false;
      if (o != button_.data()) {
        QTimer::singleShot(0, row_, [&l = loaders_, b = button_, win = QPointer<QWidget>(row_->window()), rid = rid_] {
          open_row(l, b, win, rid);
        });
        return true;
      }
    }
    return false;
  }

 private:
  void paint(bool hover) {
    const QString own = row_->property(kOwnStyle).toString();
    row_->setStyleSheet(hover ? own + QStringLiteral("\n%1#%2 { background: %3; }")
                                          .arg(qt_class(row_), row_->objectName(), QString::fromLatin1(ROW_HOVER))
                              : own);
  }

  Loaders& loaders_;
  QPointer<QWidget> row_;
  QPointer<QPushButton> button_;
  long long rid_ = 0;
};

bool in_segmented_switch(const QWidget* w) {
  for (const QWidget* p = w; p; p = p->parentWidget())
    if (qobject_cast<const client::SegmentedSwitch*>(p)) return true;
  return false;
}

void schedule_scans(Loaders& l, QWidget* win) {
  QPointer<QWidget> w(win);
  for (int delay : kScanDelays) {
    auto scan = [&l, w] {
      if (!w) return;
      int made = scan_member_rows(l, w);
      // A window whose rows are not there yet is looked at again, a bounded number of times.
      if (made == 0 && !w->property(ROW_MARKER).toBool()) {
        const int used = w->property(kRetriesUsed).toInt();
        if (used < kRetries) {
          w->setProperty(kRetriesUsed, used + 1);
          QTimer::singleShot(kRetryMs, w, [&l, w] {
            if (w) scan_member_rows(l, w);
          });
        }
      }
    };
    if (delay == 0)
      scan();
    else
      QTimer::singleShot(delay, win, scan);
  }
}

}  // namespace

int scan_member_rows(Loaders& l, QWidget* win) {
  if (!win) return 0;
  int buttons = 0, enhanced = 0;
  QStringList texts;
  for (QPushButton* b : win->findChildren<QPushButton*>()) {
    if (b->isCheckable() || in_segmented_switch(b) || !opens_a_card(b->text().toStdString())) continue;
    ++buttons;
    if (texts.size() < 8) texts << b->text();
    QWidget* row = b->parentWidget();
    if (!row || row == win || row->property(ROW_MARKER).toBool()) continue;
    new RowClick(l, row, b);
    ++enhanced;
  }
  if (enhanced > 0) win->setProperty(ROW_MARKER, true);
  click_log(l, "scan buttons=" + std::to_string(buttons) + " enhanced=" + std::to_string(enhanced) +
             " texts=" + texts.join(QLatin1Char(',')).toStdString());
  return enhanced;
}

bool install_member_click(Loaders& l) {
  client::MainPageOps& ops = MainPage::ops();
  if (ops.markers.count(CLICK_MARKER)) return false;
  ops.fill_resident_card.wrap(CLICK_FILL_TAG, [&l](auto inner) {
    return [&l, inner](MainPage& m, const client::CardFillArgs& a) {
      inner(m, a);
      try {
        if (a.win) schedule_scans(l, a.win);
      } catch (const std::exception& e) {
        click_log(l, std::string("fill scan fail: ") + e.what());
      }
    };
  });
  ops.card_grid_built.wrap(CLICK_GRID_TAG, [&l](auto inner) {
    return [&l, inner](MainPage& m, QWidget* grid, QWidget* win) {
      inner(m, grid, win);
      try {
        scan_member_rows(l, win ? win : grid);
      } catch (const std::exception& e) {
        click_log(l, std::string("grid scan fail: ") + e.what());
      }
    };
  });
  ops.markers.insert(CLICK_MARKER);
  click_log(l, "installed on MainPage");
  return true;
}

Module resident_card_member_click_module(Loaders& l) {
  Module m;
  m.name = "resident_card_member_click";
  auto guarded = [&l] {
    try {
      return install_member_click(l);
    } catch (const std::exception& e) {
      click_log(l, std::string("install fail: ") + e.what());
      return false;
    }
  };
  m.ops["install"] = guarded;
  m.ops["_boot_poll"] = [&l, guarded] {
    return start_install_poll(l, {"velso-card-member-click", 100, 400, 3}, guarded,
                              [&l](const std::string& s) { click_log(l, s); });
  };
  return m;
}

}  // namespace velso::ext::card
