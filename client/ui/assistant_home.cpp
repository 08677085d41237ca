// The assistant's card home.
#include "client/ui/assistant_home.hpp"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "client/ui/style.hpp"
#include "client/ui/qt_text.hpp"

namespace velso::client {

namespace {


}  // namespace

// Shows the feature cards in a scrolling page and rearranges them when the width changes. The
// constructor builds the cards and places them once; after that, resize events seen by the event
// filter restart a short timer, and its timeout runs reflow. Each card's button passes the card's
// kind to the open_ callback. card_frames_ and parts_ run in parallel: the same index means the
// same card in both.
AssistantHome::AssistantHome(const std::vector<FeatureCard>& cards, OpenKind open, QWidget* parent)
    : QWidget(parent), open_(std::move(open)) {
  setObjectName("assistantHome");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll_);

  auto* inner = new QWidget(scroll_);
  inner->setObjectName("assistantHomeInner");
  inner->setStyleSheet(QStringLiteral("QWidget#assistantHomeInner { background: transparent; }"));
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 4, 0, 0);
  col->setSpacing(12);
  col->addWidget(plain_label(QStringLiteral("选择一项业务功能进入"), inner, _font(13), C.muted));
  // Cards are placed by hand so that the grid never holds the page wider than it is.
  grid_ = new QWidget(inner);
  grid_->setObjectName("assistantCardGrid");
  // The width hint is ignored, and with no layout inside, the height comes from setFixedHeight in
  // reflow.
  grid_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  col->addWidget(grid_);
  col->addStretch(1);
  scroll_->setWidget(inner);

  for (const auto& c : cards) card_frames_.push_back(make_card(c));

  reflow_timer_ = new QTimer(this);
  reflow_timer_->setSingleShot(true);
  reflow_timer_->setInterval(100);
  connect(reflow_timer_, &QTimer::timeout, this, [this] { reflow(); });
  // The filters go on after the timer exists, because eventFilter uses it without a check.
  grid_->installEventFilter(this);
  scroll_->installEventFilter(this);
  reflow();
}

QFrame* AssistantHome::make_card(const FeatureCard& card) {
  auto* f = new QFrame(grid_);
  f->setObjectName("featureCard");
  const std::string tone = card.tone.empty() ? C.accent_soft : card.tone;
  f->setStyleSheet(QStringLiteral("QFrame#featureCard { background: %1; border: 1px solid %2; border-radius: 16px; }")
                       .arg(q(tone), q(C.line)));
  f->setFixedSize(CARD_MIN_W, CARD_H);
  auto* col = new QVBoxLayout(f);
  col->setContentsMargins(20, 18, 20, 16);
  col->setSpacing(6);
  col->addWidget(plain_label(q(card.title), f, _font(18, Weight::bold), C.ink));
  auto* desc = plain_label(q(card.desc), f, _font(12), C.ink2);
  desc->setWordWrap(true);
  desc->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The 40 is the left and right margins of 20 each; reflow later sets the width that fits the
  // real card.
  desc->setFixedWidth(CARD_MIN_W - 40);
  col->addWidget(desc);
  col->addStretch(1);
  auto* go = new QPushButton(QStringLiteral("进入 →"), f);
  go->setObjectName("featureCardEnter");
  go->setFixedSize(88, 30);
  go->setFont(_font(12));
  go->setCursor(Qt::PointingHandCursor);
  go->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; border: none; border-radius: 8px; }"
                                   "QPushButton:hover { background: %2; }")
                        .arg(q(C.accent), q(C.accent_hover)));
  // Copied because the click comes long after the card reference has ended.
  const std::string kind = card.kind;
  connect(go, &QPushButton::clicked, this, [this, kind] {
    if (open_) open_(kind);
  });
  col->addWidget(go, 0, Qt::AlignLeft);
  parts_.push_back({desc});
  return f;
}

bool AssistantHome::eventFilter(QObject* watched, QEvent* event) {
  // Starting a running timer begins its 100 ms again, so resizes at 0, 40 and 80 ms give one
  // reflow at about 180 ms.
  if (event->type() == QEvent::Resize && (watched == grid_ || watched == scroll_)) reflow_timer_->start();
  return QWidget::eventFilter(watched, event);
}

void AssistantHome::reflow() {
  if (reflowing_) return;
  reflowing_ = true;
  std::optional<CardFlow> next = card_flow(grid_->width(), width(), static_cast<int>(card_frames_.size()));
  // No result, or a flow that does not count as changed, leaves the cards and the grid height as
  // they are.
  if (next && card_flow_changed(flow_, *next)) {
    flow_ = next;
    const int w = next->card_width;
    const int cols = next->columns;
    for (size_t i = 0; i < card_frames_.size(); ++i) {
      QFrame* card = card_frames_[i];
      card->setFixedSize(w, CARD_H);
      // Text width is the card less its margins, but at least 120: a card of 300 gives 260, one of
      // 150 gives 120 rather than 110.
      parts_[i].desc->setFixedWidth(std::max(w - 40, 120));
      // Fills row by row: with 3 columns, card index 4 lands in row 1, column 1. The column count
      // must not be zero.
      const int row = static_cast<int>(i) / cols, column = static_cast<int>(i) % cols;
      card->move(column * (w + CARD_GAP), row * (CARD_H + CARD_GAP));
    }
    // Rounds up so that a part-filled last row counts: 7 cards in 3 columns give (7 + 2) / 3 = 3
    // rows.
    const int rows = (static_cast<int>(card_frames_.size()) + cols - 1) / cols;
    grid_->setFixedHeight(rows * (CARD_H + CARD_GAP));
  }
  reflowing_ = false;
}

}  // namespace velso::client
