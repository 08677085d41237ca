// One person card frame, the click-to-copy chip with its toast, and the
// responsive grid of person cards.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/card/card_rules.hpp"
#include "client/card/chip_flow.hpp"
#include "client/card/person_card.hpp"
#include "client/core/win7_mode.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client::card {

namespace {

using forms::text_of;

// The limit in pixels that copyable_field holds a value label's size hint against: a hint of 240
// stays on one line, one of 241 turns word wrapping on.
constexpr int kLongChipValue = 240;

// A chip: clicking anywhere on it copies its value.
class CopyChip : public QFrame {
 public:
  // The page and the window are held as QPointers because either may be destroyed while the chip
  // still exists. The press handler then finds a null page and copies nothing.
  CopyChip(MainPage& m, QWidget* parent, QString label, QString value, QWidget* win)
      : QFrame(parent), m_(&m), label_(std::move(label)), value_(std::move(value)), win_(win) {
    // The cursor follows the same copyable test as the press handler, so the hand appears just
    // where a click will do something.
    if (copyable(value_.toStdString())) setCursor(Qt::PointingHandCursor);
  }

 protected:
  // A left press copies; the base handler still gets the event for every button.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && m_ && copyable(value_.toStdString()))
      m_->_copy_to_clipboard(value_, label_, win_);
    QFrame::mousePressEvent(e);
  }

 private:
  QPointer<MainPage> m_;
  QString label_, value_;
  QPointer<QWidget> win_;
};

// Asks the page for the chip instead of calling copyable_field directly. A null answer leaves that
// field out of the flow.
void add_chip(MainPage& m, QFrame* card, ChipFlow* chips, const char* label, const std::string& value, QWidget* win) {
  QFrame* chip = m._copyable_field(card, q(label), q(value), win);
  if (chip) chips->addWidget(chip);
}

// Grid state: the cards built so far and the last layout.
class CardGrid : public QObject {
 public:
  // The grid object is a child of the frame and dies with it, so nobody else has to delete it. It
  // keeps its own people list, because later batches read it after render_person_card_grid has
  // returned. Cards are first collected by build_batch; the last batch sets done_, and from then
  // on resizes of the frame lead to relayout.
  CardGrid(MainPage& m, QFrame* frame, json people, CardGridArgs args)
      : QObject(frame), m_(&m), frame_(frame), watched_(frame), people_(std::move(people)), args_(std::move(args)) {
    frame->installEventFilter(this);
    // Dragging a window edge sends a burst of resizes. Each start() restarts the 120 ms wait, so
    // the cards are laid out once, after the burst.
    debounce_.setSingleShot(true);
    debounce_.setInterval(120);
    connect(&debounce_, &QTimer::timeout, this, [this] { relayout(); });
    layout_ = new QGridLayout(frame);
    layout_->setContentsMargins(4, 4, 4, 4);
    layout_->setSpacing(4);
    // The cards' fixed widths must not hold the frame wide: it takes the
    // parent's width and the cards follow it on the next re-lay.
    layout_->setSizeConstraint(QLayout::SetNoConstraint);
    frame->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

  // Builds at most five cards a turn and leaves the rest to a timer, so the event loop runs in
  // between. For 12 people the calls start at 0, 5 and 10, the last making two cards. A destroyed
  // page or frame ends the chain.
  void build_batch(size_t from) {
    if (!m_ || !frame_) return;
    const size_t end = std::min(people_.size(), from + 5);
    for (size_t i = from; i < end; ++i) {
      const json& p = people_[i];
      PersonCardArgs a;
      a.hid = args_.hid;
      // record_id gives an empty optional for a person without an id; the first test keeps an
      // absent focus from matching it.
      a.focus = args_.focus_rid && record_id(p, "id") == args_.focus_rid;
      a.deceased = args_.deceased;
      a.win = args_.win;
      // relayout places the cards, so make_person_card must not add them to the frame's layout as
      // well.
      a.pack = false;
      a.width = args_.card_w;
      // A null card is not stored, so an index in cards_ is a place in the grid and may differ
      // from the index in people_.
      if (QFrame* c = m_->_make_person_card(frame_, p, a)) cards_.push_back(c);
    }
    if (end < people_.size()) {
      // Passing this as the context drops the pending call if the grid is destroyed first.
      QTimer::singleShot(1, this, [this, end] { build_batch(end); });
      return;
    }
    // Until now resizes were ignored, since no card has been placed yet. The direct relayout puts
    // all of them into the layout, and the hook after it sees a laid-out grid.
    done_ = true;
    relayout();
    if (m_ && frame_) MainPage::ops().card_grid_built(*m_, frame_, args_.win);
  }

 protected:
  // Returning false lets the frame handle the event as usual; the filter just observes.
  bool eventFilter(QObject* o, QEvent* e) override {
    // The frame may be mid-destruction here: compare addresses only.
    if (o == watched_ && e->type() == QEvent::Resize && done_) debounce_.start();
    return false;
  }

 private:
  // busy_ turns away a call that arrives while the cards are being moved.
  void relayout() {
    if (busy_ || !frame_) return;
    busy_ = true;
    int window_w = frame_->window() ? frame_->window()->width() : 0;
    GridPlan g = grid_plan(frame_->width(), window_w, args_.max_cols, args_.min_card_w, args_.max_card_w);
    // Small width changes are let pass: at a width_ of 300 a plan of 307 changes nothing and one
    // of 308 lays the cards out again. columns_ starts at 0, so the first plan with columns is
    // carried out.
    if (g.columns != columns_ || std::abs(g.card_width - width_) >= 8) {
      columns_ = g.columns;
      width_ = g.card_width;
      // A grid layout keeps the columns it once had. Going from four to two, the last two would
      // still claim a share of the width if their stretch were not cleared.
      for (int i = 0; i < layout_->columnCount(); ++i) layout_->setColumnStretch(i, 0);
      for (size_t i = 0; i < cards_.size(); ++i) {
        QFrame* c = cards_[i];
        // A card destroyed since it was built reads as null; its cell stays empty, because the
        // others keep their index.
        if (!c) continue;
        layout_->removeWidget(c);
        c->setFixedWidth(width_);
        // The index gives the cell: with 3 columns, card 7 goes to row 2, column 1. columns_ is
        // the divisor, so a plan must have at least one column.
        layout_->addWidget(c, int(i) / columns_, int(i) % columns_, Qt::AlignTop | Qt::AlignLeft);
        c->show();
      }
      for (int i = 0; i < columns_; ++i) layout_->setColumnStretch(i, 1);
    }
    busy_ = false;
  }

  QPointer<MainPage> m_;
  QPointer<QWidget> frame_;
  // Used for the address comparison in eventFilter and not dereferenced, which is why a plain
  // pointer is enough.
  const QObject* watched_;
  json people_;
  CardGridArgs args_;
  std::vector<QPointer<QFrame>> cards_;
  QGridLayout* layout_ = nullptr;
  QTimer debounce_;
  int columns_ = 0, width_ = 0;
  bool done_ = false, busy_ = false;
};

}  // namespace

QLabel* card_label(const QString& text, QWidget* parent, int size, const std::string& colour, bool bold, int wrap) {
  const QFont font = _font(size, bold ? Weight::bold : Weight::normal);
  if (wrap > 0) return wrap_label(text, parent, font, colour, wrap);
  return plain_label(text, parent, font, colour);
}

QFrame* copyable_field(MainPage& m, QWidget* parent, const QString& label, const QString& value, QWidget* win) {
  const bool present = copyable(value.toStdString());
  // A value that copyable refuses does not reach the chip: it stores an empty string and shows a
  // muted dash.
  auto* chip = new CopyChip(m, parent, label, present ? value : QString(), win);
  chip->setObjectName("copyChip");
  chip->setProperty("velsoChipLabel", label);
  chip->setStyleSheet(QStringLiteral("QFrame#copyChip { background: #FFFFFF; border: 1px solid %1; border-radius: 8px; }")
                          .arg(css(C.line)));
  auto* col = new QVBoxLayout(chip);
  col->setContentsMargins(8, 4, 8, 4);
  col->setSpacing(1);
  col->addWidget(card_label(label, chip, 11, C.muted));
  QLabel* v = card_label(present ? value : QStringLiteral("-"), chip, 12, present ? C.accent : C.muted, true);
  v->setObjectName("chipValue");
  // A long text (a work record) wraps within the card; numbers stay whole on their line.
  if (v->sizeHint().width() > kLongChipValue) v->setWordWrap(true);
  col->addWidget(v);
  return chip;
}

// Puts the text on the clipboard and confirms it with a toast. A refused text ends silently; a
// clipboard exception is shown as an error and no toast follows.
void copy_to_clipboard(MainPage& m, const QString& text, const QString& field, QWidget* host) {
  const std::string t = text.toStdString();
  if (!copyable(t)) return;
  // The toast is a child of the top-level window, so the card's edges cannot clip it.
  QWidget* where = host ? host->window() : m.window();
  try {
    m.services().set_clipboard_text(text);
  } catch (const std::exception& e) {
    m.services().show_error(where, QStringLiteral("复制失败"), QString::fromUtf8(e.what()));
    return;
  }
  auto* toast = new QLabel(q(copy_toast_text(field.toStdString(), t)), where);
  toast->setObjectName(COPY_TOAST);
  toast->setFont(_font(12));
  toast->setStyleSheet(
      QStringLiteral("QLabel { color: #FFFFFF; background: %1; border-radius: 8px; padding: 6px 12px; }").arg(css(C.ink)));
  toast->adjustSize();
  // Centred, 24 pixels above the lower edge: in an 800 by 600 window a 200 by 30 toast lands at
  // 300, 546. The position needs the size from adjustSize, and max keeps it at 0 or more in a tiny
  // window.
  toast->move(std::max(0, (where->width() - toast->width()) / 2), std::max(0, where->height() - toast->height() - 24));
  toast->raise();
  toast->show();
  // The toast is its own timer context, so if the window goes first and takes the toast along, the
  // call is dropped.
  QTimer::singleShot(1400, toast, [toast] { toast->deleteLater(); });
}

// Fills one vertical layout from top to bottom: header, chips, identity lines, detail lines,
// buttons. Click handlers run long after this returns, so they capture copies and QPointers, not
// references to member or a.
QFrame* make_person_card(MainPage& m, QWidget* parent, const json& member, const PersonCardArgs& a) {
  const bool head = is_head(member);
  const bool deceased = a.deceased;
  FrameColours colours = card_colours(C, deceased, a.focus, head);
  auto* f = new QFrame(parent);
  f->setObjectName("personCard");
  // The two-string arg fills %1 and %2 in one pass; the next call then fills %3, the lowest marker
  // left.
  f->setStyleSheet(QStringLiteral("QFrame#personCard { background: %1; border: %3px solid %2; border-radius: 12px; }")
                       .arg(css(colours.fill), css(colours.border))
                       .arg(colours.border_width));
  if (a.width > 0) f->setFixedWidth(a.width);
  // Leaves 36 pixels for margins and border: a width of 300 wraps at 264, while 180 would give 144
  // and is raised to 160.
  const int wrap = a.width > 0 ? std::max(160, a.width - 36) : 680;
  auto* col = new QVBoxLayout(f);
  col->setContentsMargins(12, 10, 12, 10);
  col->setSpacing(6);

  auto* header = new QHBoxLayout();
  QString title = (a.focus ? QStringLiteral("【当前】") : QString()) + QStringLiteral("人员信息") +
                  (deceased ? QStringLiteral("\u3000已故") : QString());
  QLabel* title_lbl = card_label(title, f, 12, deceased ? C.danger : C.ink2, true);
  title_lbl->setObjectName("cardHeader");
  header->addWidget(title_lbl);
  header->addStretch(1);
  if (head && !deceased) {
    auto* badge = new QLabel(QStringLiteral("户主"), f);
    badge->setFont(_font(11, Weight::bold));
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedSize(40, 20);
    badge->setStyleSheet(QStringLiteral("color: #7A5A00; background: #FFF8E0; border: none; border-radius: 4px;"));
    header->addWidget(badge);
  } else if (a.focus && a.width <= 0) {
    header->addWidget(card_label(QStringLiteral("点击绿色字段可复制"), f, 11, C.muted));
  }
  col->addLayout(header);

  // Today comes from the page's services, so ages follow the same clock as the rest of the page.
  const Date today = [&] {
    QDate d = m.services().now().date();
    return Date{d.year(), d.month(), d.day()};
  }();
  QWidget* win = a.win;
  auto dash = [](std::string s) { return s.empty() ? std::string("-") : s; };
  // The chips in the order of their groups, flowed to the card's width.
  auto* row = new ChipFlow(6);
  col->addLayout(row);
  add_chip(m, f, row, "姓名", text_of(member, "name"), win);
  add_chip(m, f, row, "身份证", text_of(member, "id_card"), win);
  add_chip(m, f, row, "电话", text_of(member, "phone"), win);
  add_chip(m, f, row, "户主关系", dash(text::strip(text_of(member, "relation"))), win);
  add_chip(m, f, row, "性别", chip_gender(member), win);
  add_chip(m, f, row, "年龄", dash(age_text(text_of(member, "birth_date"), text_of(member, "id_card"), today)), win);
  if (head) {
    // The extras' land area wins unless it is missing or null, then the member's own, then null.
    // The contains tests must come first, since reading a missing key of a const json object is
    // undefined.
    json land = a.extras.is_object() && a.extras.contains("land_area") && !a.extras["land_area"].is_null()
                    ? a.extras["land_area"]
                    : (member.is_object() && member.contains("land_area") ? member["land_area"] : json(nullptr));
    add_chip(m, f, row, "户主耕地", land_area_text(land), win);
  }
  // A card number given by the caller takes precedence over the member's own; with neither there
  // is no chip, not a dash.
  std::string card_no = a.card_no.empty() ? text::strip(text_of(member, "card_no")) : a.card_no;
  if (!card_no.empty()) add_chip(m, f, row, "银行账号", card_no, win);
  add_chip(m, f, row, "编号", text_of(member, "id"), win);
  add_chip(m, f, row, "民族", text_of(member, "ethnicity"), win);
  add_chip(m, f, row, "学历", text_of(member, "education"), win);
  add_chip(m, f, row, "身份", text_of(member, "identity_info"), win);
  if (!text::strip(text_of(member, "work_info")).empty())
    add_chip(m, f, row, "务工信息", text_of(member, "work_info"), win);

  // A card that is neither focused nor given extras skips this section, heading included.
  if (a.focus || a.extras.is_object()) {
    std::vector<std::string> lines = identity_lines(member, a.extras);
    if (!lines.empty()) {
      col->addWidget(card_label(QStringLiteral("身份与待遇"), f, 12, C.ink2, true));
      for (const auto& l : lines) col->addWidget(card_label(q(l), f, 12, C.ink, false, wrap));
    }
  }
  for (const auto& l : detail_lines(member, deceased)) col->addWidget(card_label(q(l), f, 12, C.ink2, false, wrap));

  // Buttons.
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(6);
  const std::optional<long long> rid = record_id(member, "id");
  QPointer<MainPage> mp(&m);
  QPointer<QWidget> win_ptr(win);
  const std::optional<long long> hid = a.hid;
  // The card is the connection's context, so no handler runs once the card is gone.
  auto add_button = [&](const QString& text, Tone tone, std::function<void()> act) {
    QPushButton* b = forms::tone_button(text, f, tone, 28);
    QObject::connect(b, &QPushButton::clicked, f, std::move(act));
    buttons->addWidget(b);
    return b;
  };
  // The focused card gets no button to open itself. The host window closes first, and the page
  // pointer is tested after that.
  if (!a.focus && rid)
    add_button(QStringLiteral("查看卡片"), Tone::accent, [mp, win_ptr, rid] {
      if (win_ptr) win_ptr->close();
      if (mp) mp->open_resident_card(*rid);
    })->setProperty(OPENS_RESIDENT, qlonglong(*rid));
  const std::string id_card = text::strip(text_of(member, "id_card"));
  if (!id_card.empty() && yibao_enabled()) {
    std::string name = text_of(member, "name");
    add_button(QStringLiteral("医保结果"), Tone::soft, [mp, id_card, name] {
      if (mp) mp->ops().yibao_show_detail_by_id_card(*mp, id_card, name);
    });
  }
  // Changes need both a writable card and a record id. A deceased person is offered the revival
  // alone, a living one the edit.
  if (card_writable(m, win) && rid) {
    if (deceased) {
      add_button(QStringLiteral("撤销去世"), Tone::soft, [mp, rid, hid, win_ptr] {
        if (mp) mp->ops().revive_resident_dialog(*mp, *rid, hid, win_ptr);
      });
    } else {
      const json specials = a.extras.is_object() && a.extras.contains("specials") ? a.extras["specials"] : json::object();
      const json party = specials.is_object() && specials.contains("party_member") ? specials["party_member"] : json();
      // Offered on the focused card alone, and then just for the party statuses that
      // is_full_or_probation accepts.
      if (a.focus && party.is_object() && is_full_or_probation(text::strip(text_of(party, "party_status")))) {
        // Copied because member is the caller's reference and may be gone when the button is
        // clicked.
        json person = member;
        add_button(QStringLiteral("党支部"), Tone::ink, [mp, rid, person, specials, win_ptr] {
          if (mp) mp->ops().bind_party_branch_dialog(*mp, *rid, person, specials, win_ptr);
        });
      }
      add_button(QStringLiteral("编辑"), Tone::soft, [mp, rid, hid, win_ptr] {
        if (mp) mp->edit_resident_dialog(*rid, hid, hid, win_ptr);
      });
    }
  }
  if (buttons->count() > 0) {
    buttons->addStretch(1);
    col->addLayout(buttons);
  } else {
    // Without a button the layout was never handed to col, so nothing else would free it.
    delete buttons;
  }

  if (a.pack && parent) {
    // Beside its siblings (left, top) with a width, across the parent without.
    QLayout* pl = parent->layout();
    // A parent without a layout gets one to suit: a row for cards of fixed width, a column for
    // full-width ones.
    if (!pl) pl = a.width > 0 ? static_cast<QLayout*>(new QHBoxLayout(parent)) : new QVBoxLayout(parent);
    pl->addWidget(f);
    // Without the alignment the row would stretch the card to its full height.
    if (a.width > 0) pl->setAlignment(f, Qt::AlignLeft | Qt::AlignTop);
  }
  return f;
}

// Returns null, and creates nothing, for an empty list or a value that is no array. Otherwise the
// first five cards exist on return and the rest follow from the event loop; with five people or
// fewer card_grid_built has already run by then.
QFrame* render_person_card_grid(MainPage& m, QWidget* parent, const json& people, const CardGridArgs& a) {
  if (!people.is_array() || people.empty()) return nullptr;
  auto* frame = new QFrame(parent);
  frame->setObjectName("personCardGrid");
  frame->setStyleSheet(QStringLiteral("QFrame#personCardGrid { background: transparent; border: none; }"));
  if (parent) {
    if (QLayout* pl = parent->layout()) pl->addWidget(frame);
    else forms::column(parent)->addWidget(frame);
  }
  auto* grid = new CardGrid(m, frame, people, a);
  grid->build_batch(0);
  return frame;
}

}  // namespace velso::client::card
