// Segmented switch.
#include "client/ui/segmented_switch.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

#include "client/ui/style.hpp"

namespace velso::client {

namespace {
constexpr int kPadding = 14;  // px each side of a choice's text
}  // namespace

SegmentedSwitch::SegmentedSwitch(const QStringList& choices, QWidget* parent) : QFrame(parent) {
  setObjectName("segmentedSwitch");
  // Selected by a property, not the name: pages rename their switch.
  setProperty("velsoSegmented", true);
  setStyleSheet(
      QStringLiteral("QFrame[velsoSegmented=\"true\"] { background: %1; border: 1px solid %2; border-radius: 8px; }"
                     "QFrame[velsoSegmented=\"true\"] QPushButton { background: transparent; color: %3; border: none;"
                     " border-radius: 6px; padding: 0 %6px; }"
                     "QFrame[velsoSegmented=\"true\"] QPushButton:hover:!checked { background: %4; }"
                     "QFrame[velsoSegmented=\"true\"] QPushButton:checked { background: %5; color: #FFFFFF; }")
          .arg(css(C.stat), css(C.line), css(C.ink2), css(C.accent_soft), css(C.accent))
          .arg(kPadding));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(3, 3, 3, 3);
  row->setSpacing(3);
  auto* group = new QButtonGroup(this);
  group->setExclusive(true);
  for (const QString& c : choices) {
    auto* b = new QPushButton(c, this);
    b->setCheckable(true);
    b->setFont(_font(13));
    b->setCursor(Qt::PointingHandCursor);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Never narrower than its text and the padding around it: a row that
    // has no room for the switch gives it elsewhere, not by cutting labels.
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(c) + 2 * kPadding + 4);
    group->addButton(b);
    row->addWidget(b);
    buttons_.push_back(b);
    connect(b, &QPushButton::clicked, this, [this, c] { emit chosen(c); });
  }
  if (!buttons_.empty()) buttons_.front()->setChecked(true);
}

QString SegmentedSwitch::value() const {
  for (auto* b : buttons_)
    if (b->isChecked()) return b->text();
  return {};
}

void SegmentedSwitch::set_value(const QString& choice) {
  if (auto* b = button(choice)) b->setChecked(true);
}

void SegmentedSwitch::click(const QString& choice) {
  if (auto* b = button(choice)) b->click();
}

QPushButton* SegmentedSwitch::button(const QString& choice) const {
  for (auto* b : buttons_)
    if (b->text() == choice) return b;
  return nullptr;
}

}  // namespace velso::client
