// The analytics big screen (see screen_window.hpp).
#include "client/pages/quality/screen_window.hpp"

#include <algorithm>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/worker.hpp"
#include "client/workbench/workbench_rules.hpp"

namespace velso::client::quality {

namespace {

// The screen's own dark colours, whatever the theme.
constexpr const char* kBackdrop = "#0B1F1C";
constexpr const char* kCardFill = "#12352F";
constexpr const char* kCardBorder = "#1E4A42";
constexpr const char* kBright = "#E8FFF6";
constexpr const char* kCaption = "#7CB8A8";
constexpr const char* kDim = "#6A9E92";
constexpr const char* kBarLabel = "#A7D4C8";
constexpr const char* kTrack = "#1A3D36";
constexpr const char* kAgeAccent = "#5CC9B4";

QLabel* text_label(const QString& text, QWidget* parent, const QFont& font, const char* colour) {
  return plain_label(text, parent, font, colour);
}

}  // namespace

// No Qt parent is passed, which makes this a top-level window of its own; its lifetime is
// therefore tied to the main page by the caller, through the page's destroyed signal.
AnalyticsScreen::AnalyticsScreen(MainPage& m, int refresh_ms) : QWidget(nullptr), m_(m) {
  // Closing also deletes the window, though not at once, so holders need a QPointer and the closed
  // flag.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setWindowTitle(QStringLiteral("岚禾系统 · 统计分析大屏"));
  setObjectName("analyticsScreen");
  // A QWidget subclass does not paint a style sheet background without this attribute. The id
  // selector below keeps the backdrop off the child widgets.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("QWidget#analyticsScreen { background: %1; }").arg(q(kBackdrop)));
  // Not maximised (a display without a window manager), it is 1280 x 800 at
  // most, and never larger than the screen's work area.
  const QScreen* on = m.screen() ? m.screen() : QGuiApplication::primaryScreen();
  const QRect area = on ? on->availableGeometry() : QRect(0, 0, 1280, 800);
  // A work area of 1920 x 1040 gives 1280 x 800, one of 1024 x 740 gives 1024 x 740.
  resize(std::min(1280, area.width()), std::min(800, area.height()));
  move(area.topLeft());

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(32, 24, 32, 24);
  col->setSpacing(18);

  auto* head = new QHBoxLayout();
  head->setSpacing(14);
  head->addWidget(text_label(QStringLiteral("岚禾系统"), this, _display(28), kBright), 0, Qt::AlignBottom);
  head->addWidget(text_label(QStringLiteral("统计分析大屏"), this, _font(16), kCaption), 0, Qt::AlignBottom);
  head->addStretch(1);
  refresh_lbl_ = text_label(QString(), this, _font(12), kDim);
  refresh_lbl_->setObjectName("screen_refresh");
  head->addWidget(refresh_lbl_, 0, Qt::AlignVCenter);
  auto* close_btn = new QPushButton(QStringLiteral("关闭 (Esc)"), this);
  close_btn->setObjectName("screen_close");
  close_btn->setFont(_font(13));
  close_btn->setCursor(Qt::PointingHandCursor);
  close_btn->setFixedHeight(34);
  close_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                          " border-radius: 10px; padding: 0 16px; }"
                                          "QPushButton:hover { background: %3; }")
                               .arg(q(kCardFill), q(kBright), q(kCardBorder)));
  connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
  head->addWidget(close_btn, 0, Qt::AlignVCenter);
  col->addLayout(head);

  auto* cards = new QHBoxLayout();
  cards->setSpacing(14);
  for (size_t i = 0; i < SCREEN_CARDS.size(); ++i) {
    // The index is captured by value, as the loop variable is gone by the time a card is clicked.
    auto* card = new ClickFrame(this, [this, i] { open_card(i); });
    card->setObjectName(QStringLiteral("screen_card_") + QString::fromLatin1(SCREEN_CARDS[i].key));
    style_panel(card, kCardFill, 12, kCardBorder);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(18, 14, 18, 14);
    inner->setSpacing(6);
    inner->addWidget(text_label(q(SCREEN_CARDS[i].caption), card, _font(12), kCaption));
    // The dash stands until the first reply is painted; from then on a missing total shows 0.
    values_[i] = text_label(QStringLiteral("-"), card, _font(26, Weight::bold), kBright);
    inner->addWidget(values_[i]);
    cards_[i] = card;
    cards->addWidget(card, 1);
  }
  col->addLayout(cards);

  auto* panels = new QGridLayout();
  panels->setSpacing(14);
  auto* left = new QVBoxLayout();
  auto* right = new QVBoxLayout();
  left->setSpacing(14);
  right->setSpacing(14);
  // The index given to each panel must match the one paint fills, and panel() exposes the same
  // order.
  bar_panel(QStringLiteral("年龄结构"), left, panels_[0]);
  bar_panel(QStringLiteral("专项档案"), left, panels_[1]);
  bar_panel(QStringLiteral("近六月巡查"), right, panels_[2]);
  bar_panel(QStringLiteral("网格巡查覆盖率 %"), right, panels_[3]);
  panels->addLayout(left, 0, 0);
  panels->addLayout(right, 0, 1);
  col->addLayout(panels, 1);

  timer_ = new QTimer(this);
  // The interval is fixed at construction; later changes to the shared delays do not reach an open
  // window.
  timer_->setInterval(refresh_ms);
  connect(timer_, &QTimer::timeout, this, &AnalyticsScreen::refresh);
  timer_->start();
}

// Builds the fixed frame and title once and hands the inner widget back through body. Later paints
// replace only what is inside body, so the title stays.
QWidget* AnalyticsScreen::bar_panel(const QString& title, QVBoxLayout* column, QWidget*& body) {
  auto* panel = new QFrame(this);
  style_panel(panel, kCardFill, 12);
  auto* inner = new QVBoxLayout(panel);
  inner->setContentsMargins(20, 16, 20, 16);
  inner->setSpacing(10);
  inner->addWidget(text_label(title, panel, _font(15, Weight::bold), kBright));
  body = new QWidget(panel);
  body->setObjectName("bars");
  new QVBoxLayout(body);
  inner->addWidget(body);
  // The stretch takes up the spare height, keeping the rows at the top of a panel taller than its
  // list.
  inner->addStretch(1);
  column->addWidget(panel, 1);
  return panel;
}

void AnalyticsScreen::fill_bars(QWidget* body, const std::vector<Bar>& bars, const char* accent) {
  auto* rows = fresh_layout<QVBoxLayout>(body);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(8);
  // Each panel is scaled to its own largest value, so bar lengths compare only within one panel;
  // the number at the end of the row gives the actual value.
  const long long largest = bar_scale(bars);
  for (const Bar& b : bars) {
    auto* line = new QHBoxLayout();
    line->setSpacing(10);
    QLabel* label = text_label(q(b.label), body, _font(12), kBarLabel);
    label->setFixedWidth(90);
    line->addWidget(label);
    auto* track = new QFrame(body);
    track->setObjectName("track");
    track->setFixedSize(kBarTrack, 14);
    track->setStyleSheet(QStringLiteral("QFrame#track { background: %1; border-radius: 7px; }").arg(q(kTrack)));
    // The bar sits inside the track by explicit geometry, without a layout, so its width is
    // exactly the computed pixels out of 240. The separate object names keep the track's style
    // from applying to the bar, which is a QFrame as well.
    auto* bar = new QFrame(track);
    bar->setObjectName("bar");
    bar->setGeometry(0, 0, bar_width(b.value, largest), 14);
    bar->setStyleSheet(QStringLiteral("QFrame#bar { background: %1; border-radius: 7px; }").arg(q(accent)));
    line->addWidget(track, 0, Qt::AlignVCenter);
    QLabel* value = text_label(QString::number(b.value), body, _font(12, Weight::bold), kBright);
    value->setObjectName("bar_value");
    value->setFixedWidth(50);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(value);
    line->addStretch(1);
    rows->addLayout(line);
  }
}

void AnalyticsScreen::refresh() {
  if (closed_ || reading_) return;  // a slow read is not stacked with another
  // Set before the worker starts and cleared when its reply arrives, whether it succeeded or
  // failed; if it stayed set, later timer ticks would read nothing.
  reading_ = true;
  // The Api pointer is fetched here on the UI thread, so the worker's task does not touch the
  // window, which may be deleted while the read runs.
  Api* http = &m_.http();
  QPointer<AnalyticsScreen> self(this);
  run_in_worker(
      this, [http] { return http->get("/api/screen"); },
      [self](Outcome<json> out) {
        // Both tests are needed: the pointer is null once the window is deleted, while closed()
        // covers the time between closing and deletion. The read flag may stay set here, as a
        // closed window starts no further read.
        if (!self || self->closed()) return;  // closed meanwhile: dropped
        self->reading_ = false;
        if (out.ok())
          self->paint(*out.value);
        else
          self->paint_failure(q(Api::_zh_err(out.error)));
      });
}

void AnalyticsScreen::paint(const json& screen) {
  // A reply without totals paints zeros on the cards rather than leaving old numbers standing.
  const json totals = screen.is_object() && screen.contains("totals") ? screen["totals"] : json::object();
  for (size_t i = 0; i < SCREEN_CARDS.size(); ++i)
    values_[i]->setText(QString::number(count_at(totals, SCREEN_CARDS[i].key).value_or(0)));
  // The type is checked first because reading a non-string as a string throws; the label then just
  // shows no time.
  const std::string at = screen.is_object() && screen.contains("refreshed_at") && screen["refreshed_at"].is_string()
                             ? screen["refreshed_at"].get<std::string>()
                             : std::string();
  refresh_lbl_->setText(QStringLiteral("刷新 ") + q(at));
  fill_bars(panels_[0], age_bars(screen), kAgeAccent);
  fill_bars(panels_[1], special_bars(screen), "#3DB8A0");
  fill_bars(panels_[2], trend_bars(screen), "#4AC4B0");
  fill_bars(panels_[3], grid_bars(screen), "#2FA88A");
  // Counted and signalled last, so a listener of painted finds cards, label and panels already
  // filled.
  ++painted_;
  emit painted();
}

void AnalyticsScreen::paint_failure(const QString& text) {
  // Only the label changes, so the figures of the last good read stay on screen until a later tick
  // succeeds. A failure counts as a paint too.
  refresh_lbl_->setText(QStringLiteral("加载失败：") + text);
  ++painted_;
  emit painted();
}

void AnalyticsScreen::open_card(size_t i) {
  const ScreenCard& card = SCREEN_CARDS[i];
  // The page pointer is copied before closing and the card belongs to the global list, so nothing
  // after close() reads this window's members.
  MainPage* m = &m_;
  // The window stays on top of the others, so it has to close first or it would cover the list it
  // opens.
  close();
  m->_stat_goto(card.kind, StatFilters(card.filters.begin(), card.filters.end()));
}

void AnalyticsScreen::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    close();
    return;
  }
  // Other keys go to the base class, which ignores them so that Qt can pass them on.
  QWidget::keyPressEvent(e);
}

void AnalyticsScreen::closeEvent(QCloseEvent* e) {
  // The flag is set at once, ahead of the later deletion, so a reply still on its way is dropped
  // and the opener knows to build a new window. Nothing here may use m_: the close can come from
  // the main page's destroyed signal, when the page is already being torn down.
  closed_ = true;
  timer_->stop();
  QWidget::closeEvent(e);
}

}  // namespace velso::client::quality
