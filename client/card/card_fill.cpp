// Painting a person card window: the own card, the household and family
// blocks flowed into columns, the member sections, the history host and
// the footer actions.
#include <algorithm>
#include <tuple>
#include <vector>

#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/card/card_rules.hpp"
#include "client/card/person_card.hpp"
#include "client/core/win7_mode.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"

namespace velso::client::card {

namespace {

using forms::text_of;

// Object name of a window's CardFlow. The flow is a direct child of the window, so the next fill
// finds it by this name and deletes it before building a new one.
constexpr const char* kFlowName = "velsoCardFlow";

// Removes a layout's items, deleting their widgets once control is back in
// the event loop (a button of the old paint may be the sender). The old
// parts lose their names at once so that look-ups find the new ones.
void clear_layout(QLayout* layout) {
  if (!layout) return;
  // takeAt hands ownership of the item to the caller, which is why the loop ends with delete item;
  // a null item means the layout is empty.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // findChildren looks only below w, so w's own name is cleared separately after this loop.
      // The widgets live on until the event loop runs, and a findChild for one of these names
      // could otherwise return the dying part instead of the new one.
      for (const char* name : {HISTORY_HOST, CARD_ACTIONS, PHOTO_SLOT})
        for (auto* named : w->findChildren<QWidget*>(QString::fromLatin1(name))) named->setObjectName(QString());
      w->setObjectName(QString());
      w->hide();
      w->deleteLater();
    } else if (QLayout* sub = item->layout()) {
      clear_layout(sub);
    }
    // For a nested layout the item is the layout itself, so this frees it once it has been emptied
    // above. For a widget it frees only the wrapper, while the widget waits for deleteLater.
    delete item;
  }
}

QLabel* section(QWidget* parent, const QString& text) { return card_label(text, parent, 14, C.accent, true); }

// Builds one hidden block of the flow. Its layout must stay a QVBoxLayout, because button_row
// casts to that type without a check. The style sheet selects by object name so that the border
// and background do not spread to the labels inside.
QFrame* block_frame(QWidget* parent, bool white) {
  auto* f = new QFrame(parent);
  f->setObjectName("flowBlock");
  if (white)
    f->setStyleSheet(QStringLiteral("QFrame#flowBlock { background: #FFFFFF; border: 1px solid %1; border-radius: 8px; }")
                         .arg(css(C.line)));
  else
    f->setStyleSheet(QStringLiteral("QFrame#flowBlock { background: transparent; border: none; }"));
  auto* col = new QVBoxLayout(f);
  col->setContentsMargins(8, 4, 8, 4);
  col->setSpacing(3);
  // A block is created under the panel but belongs to no layout yet; shown now, it would sit loose
  // in the panel's corner. CardFlow::flow shows it once it has a column.
  f->hide();
  return f;
}

QFrame* line_block(QWidget* parent, const QString& text, int size = 12, const std::string& colour = C.ink,
                   bool bold = false, bool white = false) {
  QFrame* f = block_frame(parent, white);
  QLabel* l = card_label(text, f, size, colour, bold, 300);
  f->layout()->addWidget(l);
  return f;
}

// Accepts only frames made by block_frame, because of the cast. The row has no widget of its own,
// so buttons put in it need the block as their parent.
QHBoxLayout* button_row(QFrame* block) {
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  static_cast<QVBoxLayout*>(block->layout())->addLayout(row);
  return row;
}

QPushButton* add_button(QWidget* parent, QHBoxLayout* row, const QString& text, Tone tone, std::function<void()> act,
                        int height = 26) {
  QPushButton* b = forms::tone_button(text, parent, tone, height);
  // The parent is also the context object of the connection, so the action is dropped together
  // with the block or bar that holds the button. What the action captures must still be guarded by
  // the caller.
  QObject::connect(b, &QPushButton::clicked, parent, std::move(act));
  row->addWidget(b);
  return b;
}

// Returns a reference either into r or to the shared empty array, never a copy, so r must outlive
// the result. A non-object, a missing key and a value of another type all give the empty array,
// which lets callers loop without checks.
const json& array_of(const json& r, const char* key) {
  static const json empty = json::array();
  if (!r.is_object()) return empty;
  auto it = r.find(key);
  return it != r.end() && it->is_array() ? *it : empty;
}

// A column of the flow: as wide as the flow's plan asks, at most (a fixed
// width would hold the panel at its old width), at the left of its cell.
class FlowColumn : public QWidget {
 public:
  explicit FlowColumn(QWidget* parent) : QWidget(parent) {}
  void set_width(int w) {
    width_ = w;
    setMaximumWidth(w);
    // The size hint depends on width_, so the parent layout has to be told to ask for it again.
    updateGeometry();
  }
  // The width comes from the plan, the height from the column's own layout. The cell is aligned,
  // so the layout sizes the column by this hint instead of stretching it over the cell.
  QSize sizeHint() const override { return {width_, QWidget::sizeHint().height()}; }

 private:
  int width_ = 0;
};

// The column flow of one paint; replaced by the next paint's.
class CardFlow : public QObject {
 public:
  CardFlow(QWidget* win, QWidget* left, QFrame* focus_card, QWidget* right, QFrame* panel,
           std::vector<QPointer<QFrame>> blocks, int left_width)
      : QObject(win), win_(win), left_(left), focus_(focus_card), right_(right), panel_(panel),
        blocks_(std::move(blocks)), left_width_(left_width) {
    // The window owns the flow. The name is what fill_resident_card looks for when it replaces the
    // flow on the next paint.
    setObjectName(kFlowName);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    // The three columns are made once and kept; flow() hides those that the current plan leaves
    // without blocks. Equal stretch gives the visible ones equal cells.
    for (int i = 0; i < 3; ++i) {
      auto* c = new FlowColumn(panel);
      auto* col = new QVBoxLayout(c);
      col->setContentsMargins(0, 0, 0, 0);
      col->setSpacing(4);
      row->addWidget(c, 1, Qt::AlignLeft | Qt::AlignTop);
      columns_.push_back(c);
    }
    timer_.setSingleShot(true);
    // The flag is read when the timer fires, not when it is started, so a force asked for at any
    // time during the wait still counts.
    connect(&timer_, &QTimer::timeout, this, [this] { flow(pending_force_); });
    win->installEventFilter(this);
    // The right column also narrows without a window resize (the ID photo
    // placed beside the own card): the flow follows it.
    right->installEventFilter(this);
  }

  // Debounced: a new request replaces the pending one.
  void request(bool force) {
    // Force is sticky until flow() runs. For example, request(true) starts 40 ms; a request(false)
    // 10 ms later restarts the timer at 180 ms, yet the flow that follows is still forced.
    pending_force_ = pending_force_ || force;
    timer_.start(force ? 40 : 180);
  }

  void flow(bool force) {
    // Cleared before the work, so that a forced request raised by the layout changes below is kept
    // for the next run instead of being wiped at the end.
    pending_force_ = false;
    if (busy_ || !win_ || !panel_) return;
    busy_ = true;
    int focus_h = 0;
    // The own card's chips wrap, so its height depends on its width; the plain size hint is used
    // only when the card reports no such dependence.
    if (focus_) focus_h = focus_->hasHeightForWidth() ? focus_->heightForWidth(focus_->width()) : focus_->sizeHint().height();
    FlowPlan plan = flow_plan(right_ ? right_->width() : 0, win_->width(), left_width_, focus_h);
    // The parts of the plan that decide whether blocks must move. Laying out can itself resize the
    // right column, which requests another flow; that one finds the same key and stops, so the two
    // do not chase each other.
    auto key = std::make_tuple(plan.columns, plan.column_width, plan.height, int(blocks_.size()));
    // A forced call lays out again even with an unchanged key. A plan with no columns leaves the
    // blocks and last_ as they are, so a later usable plan is still seen as new.
    if ((force || key != last_) && plan.columns > 0) {
      last_ = key;
      panel_->setMinimumHeight(plan.height);
      // One count per column, used in block order. With seven blocks and counts of 4 and 3, column
      // 0 takes blocks 0 to 3, column 1 takes 4 to 6, and column 2 gets 0 and is hidden.
      std::vector<int> counts = flow_counts(int(blocks_.size()), plan.columns, plan.limit);
      size_t next = 0;
      for (size_t c = 0; c < columns_.size(); ++c) {
        FlowColumn* column = columns_[c];
        // Unlike clear_layout, this drops only the layout items and the old stretch. The block
        // frames survive under their old parent and are moved to their new column below.
        auto* col = static_cast<QVBoxLayout*>(column->layout());
        while (QLayoutItem* item = col->takeAt(0)) delete item;
        const int n = c < counts.size() ? counts[c] : 0;
        column->setVisible(n > 0);
        column->set_width(plan.column_width);
        for (int i = 0; i < n && next < blocks_.size(); ++i, ++next) {
          QFrame* b = blocks_[next];
          // A block destroyed in the meantime still uses up its place in the count, so the blocks
          // after it keep the columns planned for them.
          if (!b) continue;
          b->setParent(column);
          // Only wrapping labels are capped. The cap makes them break within the column, so the
          // height they ask for matches the lines they really need.
          for (auto* l : b->findChildren<QLabel*>())
            if (l->wordWrap()) l->setMaximumWidth(plan.wrap);
          col->addWidget(b);
          // Changing a widget's parent hides it, so this is needed on each move, not just on the
          // first one.
          b->show();
        }
        col->addStretch(1);  // at the top, each block as tall as its wrapped lines (see left_col)
      }
    }
    busy_ = false;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == win_ && e->type() == QEvent::Resize) {
      bool force = false;
      // The comparison is with the last width applied, so small steps add up: from 340, a change
      // to 355 is ignored, and a further one to 360 reaches the 20 pixel step. A width of zero or
      // less means no advice and keeps the present one.
      if (int w = left_column_width(win_->width()); w > 0 && std::abs(w - left_width_) >= 20) {
        left_width_ = w;
        if (left_) left_->setFixedWidth(w);
        if (focus_) focus_->setFixedWidth(w);
        // The own card has just been given another width and perhaps another height, so the blocks
        // are laid out again even if the plan's key comes out the same.
        force = true;
      }
      request(force);
    }
    if (o == right_ && e->type() == QEvent::Resize) request(false);
    // The filter only watches; returning false lets the window and the right column handle their
    // resize as usual.
    return false;
  }

 private:
  // The paint's widgets can go before the flow does, so these pointers turn null by themselves and
  // flow() and eventFilter test them before use.
  QPointer<QWidget> win_, left_;
  QPointer<QFrame> focus_;
  QPointer<QWidget> right_;
  QPointer<QFrame> panel_;
  std::vector<QPointer<QFrame>> blocks_;
  // Plain pointers are enough here: the columns are children of the panel, and flow() returns
  // early once panel_ is null.
  std::vector<FlowColumn*> columns_;
  int left_width_;
  // Held by value, so deleting the flow also cancels a pending run.
  QTimer timer_;
  bool pending_force_ = false, busy_ = false;
  // No usable plan gives -1 columns, so the first one always differs from this start value.
  std::tuple<int, int, int, int> last_{-1, -1, -1, -1};
};

}  // namespace

// Paints the whole card from the arguments and may run repeatedly on one window. The order
// matters: add-on widgets are rescued from the old photo slot, old content and the old flow are
// removed, then the top row, the flow blocks, the member sections, the history host and the footer
// are built. Missing data is allowed and leads to shorter or placeholder sections; only the window
// and the box are required.
void fill_resident_card(MainPage& m, const CardFillArgs& a) {
  if (!a.win || !a.box) return;
  QWidget* win = a.win;
  QWidget* box = a.box;
  const json& person = a.person;
  if (a.loading) {
    a.loading->hide();
    a.loading->deleteLater();
  }
  // What an add-on placed beside the own card (the ID photo) outlives the paint.
  std::vector<QPointer<QWidget>> beside;
  // This has to come before clear_layout, which takes the slot's name away and schedules its
  // children for deletion along with it.
  if (QWidget* slot = win->findChild<QWidget*>(QString::fromLatin1(PHOTO_SLOT)))
    for (QWidget* w : slot->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      w->hide();
      // The window holds the widget for the moment, so the deletion of the old slot does not reach
      // it; it is put into the new slot further down.
      w->setParent(win);
      beside.emplace_back(w);
    }
  clear_layout(forms::column(box));
  // The actions go into the card's own footer if there is one, else into the card itself. Without
  // a card this is null and no footer is painted.
  QWidget* footer_host = a.card && a.card->_footer ? a.card->_footer : static_cast<QWidget*>(a.card.data());
  if (footer_host) clear_layout(forms::column(footer_host));
  // Catches action bars outside the layouts just cleared; those inside have already lost this
  // name. Deletion is deferred because the paint may have been started by a button of the bar.
  for (auto* old : win->findChildren<QWidget*>(QString::fromLatin1(CARD_ACTIONS))) {
    old->setObjectName(QString());
    old->hide();
    old->deleteLater();
  }
  // Deleted at once, not deferred, so the old flow's event filter and timer cannot act on the
  // window while the new parts are being built.
  for (auto* old : win->findChildren<QObject*>(QString::fromLatin1(kFlowName), Qt::FindDirectChildrenOnly))
    delete old;

  const std::string name = text::strip(text_of(person, "name"));
  win->setWindowTitle(QStringLiteral("人员卡片 · ") + (name.empty() ? QStringLiteral("居民") : q(name)));

  const std::optional<long long> rid = record_id(person, "id");
  std::optional<long long> hid = record_id(person, "household_id");
  // Someone who no longer has a household is shown with the last one, and the buttons below that
  // need a household use it as well.
  if (!hid) hid = record_id(person, "last_household_id");
  const bool deceased = is_deceased(person);
  // Set on the window before card_writable is asked about that same window.
  win->setProperty(READ_ONLY, is_recycled(person));
  const bool writable = card_writable(m, win);
  const bool has_dossier = a.dossier.is_object();
  // The const operator[] requires the key to exist, hence the contains test. The conditional
  // yields a temporary, whose life is extended by binding it to the reference.
  const json& household = has_dossier && a.dossier.contains("household") ? a.dossier["household"] : json();
  // Button actions can run long after this function has returned, so they capture these guarded
  // pointers and test them instead of holding m or win.
  QPointer<MainPage> mp(&m);
  QPointer<QWidget> win_ptr(win);

  // Top row: own card left, household and family right.
  auto* top = new QWidget(box);
  auto* top_row = new QHBoxLayout(top);
  top_row->setContentsMargins(4, 4, 4, 4);
  top_row->setSpacing(12);
  auto* slot = new QWidget(top);
  slot->setObjectName(PHOTO_SLOT);
  auto* slot_col = new QVBoxLayout(slot);
  slot_col->setContentsMargins(0, 0, 0, 0);
  for (const auto& w : beside)
    if (w) {
      slot_col->addWidget(w);
      w->show();
    }
  // An empty slot stays hidden so that it takes no room in the row, but it exists under its name
  // for an add-on to fill later.
  slot->setVisible(!slot_col->isEmpty());
  top_row->addWidget(slot, 0, Qt::AlignTop);
  // The width used when left_column_width gives no positive answer for the window.
  int left_width = 340;
  if (int w = left_column_width(win->width()); w > 0) left_width = w;
  auto* left = new QWidget(top);
  left->setFixedWidth(left_width);
  auto* left_col = new QVBoxLayout(left);
  left_col->setContentsMargins(0, 0, 0, 0);
  left_col->setSpacing(6);
  left_col->addWidget(section(left, QStringLiteral("本人卡片")));
  PersonCardArgs pa;
  pa.hid = hid;
  pa.focus = true;
  pa.deceased = deceased;
  pa.win = win;
  pa.card_no = text::strip(text_of(a.head_card, "card_no"));
  pa.width = left_width;
  // The card gets fixed shapes: specials is an object and benefits an array even when nothing was
  // loaded, while the single values are null when the dossier lacks them.
  pa.extras = json{{"specials", a.specials.is_object() ? a.specials : json::object()},
                   {"benefits", a.benefit_items.is_array() ? a.benefit_items : json::array()},
                   {"dibao", has_dossier && a.dossier.contains("dibao") ? a.dossier["dibao"] : json()},
                   {"tekun", has_dossier && a.dossier.contains("tekun") ? a.dossier["tekun"] : json()},
                   {"land_area", household.is_object() && household.contains("land_area") ? household["land_area"] : json()}};
  QFrame* focus_card = m._make_person_card(left, person, pa);
  // Held at the top by a stretch, not by the layout's alignment: an aligned
  // layout gives the card its size hint's height, short of what its chips
  // take once a wider chip wraps onto another line.
  left_col->addStretch(1);
  top_row->addWidget(left, 0, Qt::AlignTop);

  auto* right = new QWidget(top);
  auto* right_col = new QVBoxLayout(right);
  right_col->setContentsMargins(0, 0, 0, 0);
  right_col->setSpacing(6);
  right_col->addWidget(section(right, QStringLiteral("本户 · 全家人")));
  auto* panel = new QFrame(right);
  panel->setObjectName("familyPanel");
  panel->setStyleSheet(QStringLiteral("QFrame#familyPanel { background: %1; border: 1px solid %2; border-radius: 12px; }")
                           .arg(css(C.stat), css(C.line)));
  // Keeps the panel from collapsing while its blocks are still hidden; the first flow replaces
  // this with the plan's height.
  panel->setMinimumHeight(360);
  right_col->addWidget(panel);
  right_col->addStretch(1);
  // The stretch gives this column the width left over by the slot and the own card. That width is
  // what the flow divides into columns.
  top_row->addWidget(right, 1, Qt::AlignTop);
  if (is_recycled(person)) {
    // The prefix shortens the time of deletion: a stamp of the form YYYY-MM-DD HH:MM:SS keeps its
    // first 16 characters and so loses the seconds.
    QLabel* note = card_label(QStringLiteral("此人已在回收站（删除于 %1），卡片仅供查看；如需修改，请先到「回收站」恢复。")
                                  .arg(q(text::utf8_prefix(text::strip(text_of(person, "deleted_at")), 16))),
                              box, 13, C.danger, true);
    note->setObjectName("cardRecycledNote");
    note->setWordWrap(true);
    forms::column(box)->addWidget(note);
  }
  forms::column(box)->addWidget(top);

  // The blocks, in order.
  std::vector<QPointer<QFrame>> blocks;
  // The order of these calls is the reading order: the flow fills the first column from the top,
  // then goes on to the next.
  auto add_block = [&](QFrame* f) { blocks.emplace_back(f); };
  add_block(line_block(panel, QStringLiteral("本户信息"), 13, C.accent, true, true));
  if (!has_dossier) {
    add_block(line_block(panel, a.hh_loading ? QStringLiteral("本户信息加载中…") : QStringLiteral("暂未归属户籍户。")));
  } else {
    for (const auto& l : household_lines(a.dossier)) add_block(line_block(panel, q(l)));
  }
  if (a.head_card.is_object()) {
    add_block(line_block(panel, QStringLiteral("一卡通"), 12, C.ink, true));
    QFrame* chip_block = block_frame(panel, false);
    // The field may come back null; the block is then added without a chip.
    if (QFrame* chip = m._copyable_field(chip_block, QStringLiteral("银行账号"), q(text_of(a.head_card, "card_no")), win))
      chip_block->layout()->addWidget(chip);
    add_block(chip_block);
    add_block(line_block(panel, QStringLiteral("开户行：") + q(text_of(a.head_card, "bank_name"))));
    add_block(line_block(panel, QStringLiteral("状态：") + q(text_of(a.head_card, "status"))));
  }

  QFrame* header = block_frame(panel, true);
  header->layout()->addWidget(card_label(
      QStringLiteral("全家人信息（%1）").arg(q(text_of(a.family, "total_linked").empty() ? "0" : text_of(a.family, "total_linked"))),
      header, 13, C.accent, true));
  // The actions dereference rid, so the test for a known id is as necessary as the one for write
  // access.
  if (writable && rid) {
    QHBoxLayout* row = button_row(header);
    add_button(header, row, QStringLiteral("手动关联"), Tone::accent, [mp, rid, hid, win_ptr] {
      if (mp) mp->ops().family_link_dialog(*mp, *rid, hid, win_ptr);
    });
    add_button(header, row, QStringLiteral("智能关联"), Tone::soft, [mp, rid, hid, win_ptr] {
      if (mp) mp->ops().family_smart_link_dialog(*mp, *rid, hid, win_ptr);
    });
    row->addStretch(1);
  }
  header->layout()->addWidget(card_label(writable ? QStringLiteral("已绑定优先；缺项按与户主关系推断，可点智能关联写入")
                                                   : QStringLiteral("已绑定优先；缺项按与户主关系推断"),
                                          header, 11, C.muted, false, 300));
  add_block(header);

  auto relatives = ordered_relatives(a.family);
  // One block per relative. The buttons depend on the data: viewing needs the relative's own id,
  // unlinking needs write access, a link that can be undone, and its link_id.
  for (const auto& [group, item] : relatives) {
    QFrame* b = block_frame(panel, false);
    b->layout()->addWidget(card_label(q(relative_title(item, group)), b, 12, C.ink, true, 300));
    std::string card_id = text::strip(text_of(item, "id_card"));
    b->layout()->addWidget(card_label(QStringLiteral("身份证 ") + q(card_id.empty() ? "-" : card_id), b, 11, C.muted));
    QHBoxLayout* row = button_row(b);
    if (auto other = record_id(item, "id"))
      add_button(b, row, QStringLiteral("看卡片"), Tone::soft, [mp, win_ptr, other] {
        if (win_ptr) win_ptr->close();
        // The target id is also kept on the button as a property, so it can be read without
        // running the action.
        if (mp) mp->open_resident_card(*other);
      })->setProperty(OPENS_RESIDENT, qlonglong(*other));
    if (writable && can_unlink(item) && rid)
      if (auto link = record_id(item, "link_id"))
        add_button(b, row, QStringLiteral("取消"), Tone::danger, [mp, link, rid, win_ptr] {
          if (mp) mp->ops().family_unlink(*mp, *link, *rid, win_ptr);
        });
    row->addStretch(1);
    add_block(b);
  }
  if (relatives.empty())
    add_block(line_block(panel,
                         writable && rid ? QStringLiteral("暂无关联亲属。可点「手动关联」或「按户主关系生成」。")
                                         : QStringLiteral("暂无关联亲属。"),
                         12, C.muted));

  // The blocks are moved into the flow here, so nothing may be added to them after this line.
  auto* flow = new CardFlow(win, left, focus_card, right, panel, std::move(blocks), left_width);
  QPointer<CardFlow> flow_ptr(flow);
  // The wait lets the event loop lay out the new widgets first, since flow() reads the right
  // column's real width. With the flow as context, the call is dropped if another paint replaces
  // it sooner.
  QTimer::singleShot(60, flow, [flow_ptr] {
    if (flow_ptr) flow_ptr->flow(true);
  });

  // Members of the household and the history.
  auto history_host = [&](bool loading, const json& source) {
    auto* host = new QFrame(box);
    host->setObjectName(HISTORY_HOST);
    host->setStyleSheet(QStringLiteral("QFrame#%1 { background: transparent; border: none; }").arg(HISTORY_HOST));
    forms::column(box)->addWidget(host);
    HistoryTrioArgs h;
    h.loading = loading;
    // While loading, only the flag is set. The host keeps its name, by which the loader finds it
    // and paints the real lists once they have arrived.
    if (!loading) {
      h.visits = array_of(source, "visits");
      h.attachments = array_of(source, "attachments");
      h.changes = array_of(source, "changes");
      h.focus_rid = rid;
      h.attach_label = QStringLiteral("附件 / 证件");
      h.visit_limit = 10;
      h.attach_limit = 12;
      h.change_limit = 12;
      h.filter_attach_to_focus = true;
    }
    m._paint_history_trio(host, h);
  };
  auto open_button = [&](QWidget* parent, QHBoxLayout* row, std::optional<long long> other) {
    QPushButton* b = add_button(parent, row, QStringLiteral("查看"), Tone::soft, [mp, win_ptr, other] {
      if (win_ptr) win_ptr->close();
      if (mp && other) mp->open_resident_card(*other);
    });
    b->setFixedWidth(60);
    if (other) b->setProperty(OPENS_RESIDENT, qlonglong(*other));
  };
  // One member row: its texts (the first in ink, the rest muted) and "查看".
  auto member_row = [&](QWidget* list, QVBoxLayout* col, const json& mem, const QStringList& texts) {
    auto* roww = new QWidget(list);
    auto* row = new QHBoxLayout(roww);
    row->setContentsMargins(0, 2, 0, 2);
    for (int i = 0; i < texts.size(); ++i) row->addWidget(card_label(texts[i], roww, 12, i == 0 ? C.ink : C.muted));
    row->addStretch(1);
    open_button(roww, row, record_id(mem, "id"));
    col->addWidget(roww);
  };
  if (has_dossier) {
    const json& members = array_of(a.dossier, "members");
    std::vector<json> others;
    // Leaves out the resident whose card this is. In a household of four that includes this
    // person, the heading reads 3 / 共 4 人. A member without an id differs from a known rid and
    // stays in the list.
    for (const auto& mem : members)
      if (record_id(mem, "id") != rid) others.push_back(mem);
    forms::column(box)->addWidget(
        section(box, QStringLiteral("本户其他成员（%1 / 共 %2 人）").arg(others.size()).arg(members.size())));
    if (others.empty()) {
      forms::column(box)->addWidget(card_label(QStringLiteral("本户暂无其他在世成员"), box, 12, C.muted));
    } else {
      auto* list = new QFrame(box);
      list->setObjectName("memberPanel");
      list->setStyleSheet(QStringLiteral("QFrame#memberPanel { background: %1; border: 1px solid %2; border-radius: 10px; }")
                              .arg(css(C.stat), css(C.line)));
      auto* col = new QVBoxLayout(list);
      col->setContentsMargins(10, 6, 10, 6);
      for (const auto& mem : others) member_row(list, col, mem, {q(member_row_text(mem))});
      forms::column(box)->addWidget(list);
    }
    const json& dead = array_of(a.dossier, "deceased_members");
    if (!dead.empty()) {
      forms::column(box)->addWidget(section(box, QStringLiteral("已故成员（%1）").arg(dead.size())));
      auto* list = new QFrame(box);
      auto* col = new QVBoxLayout(list);
      col->setContentsMargins(10, 6, 10, 6);
      for (const auto& mem : dead)
        member_row(list, col, mem,
                   {q(text_of(mem, "name") + IDEO_SPACE + text::strip(text_of(mem, "relation"))), QStringLiteral("已故")});
      forms::column(box)->addWidget(list);
    }
    // A light dossier must not be read as one with an empty history, so either flag puts the
    // history host into its loading state.
    const bool lite = truthy(a.dossier.value("lite", json(false)));
    history_host(a.pending_extras || lite, a.dossier);
  } else if (a.hh_loading) {
    forms::column(box)->addWidget(section(box, QStringLiteral("本户其他成员")));
    forms::column(box)->addWidget(card_label(QStringLiteral("成员列表加载中…"), box, 12, C.muted));
    // The dossier is still on its way: placeholders hold the place of the sections until the next
    // paint replaces the whole box. With neither a dossier nor a load under way, both sections are
    // left out.
    history_host(true, json());
  }

  // Footer actions.
  if (footer_host) {
    auto* actions = new QFrame(footer_host);
    actions->setObjectName(CARD_ACTIONS);
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(18, 12, 18, 12);
    row->setSpacing(8);
    // Both ids are dereferenced in the actions, so these two buttons appear only when the person
    // and a present or last household are known.
    if (writable && hid && rid) {
      add_button(actions, row, QStringLiteral("打开一户一档"), Tone::accent, [mp, win_ptr, hid, rid] {
        if (win_ptr) win_ptr->close();
        if (mp) mp->open_dossier(*hid, rid);
      }, 36);
      // With this window as the card window: the save paints it again in place.
      add_button(actions, row, QStringLiteral("编辑本人"), Tone::soft, [mp, rid, hid, win_ptr] {
        if (mp) mp->edit_resident_dialog(*rid, hid, hid, win_ptr);
      }, 36);
    }
    if (writable && rid) {
      // The action needs its own copy, because person only refers to the arguments of this call.
      json p = person;
      add_button(actions, row, QStringLiteral("登记待遇"), Tone::soft, [mp, rid, p, win_ptr] {
        if (mp) mp->ops().add_benefit_dialog(*mp, *rid, p, win_ptr);
      }, 36);
    }
    const std::string id_card = text::strip(text_of(person, "id_card"));
    // Not tied to write access: the look-up only needs an identity number and the feature switched
    // on, so it is offered on read-only cards too.
    if (!id_card.empty() && yibao_enabled()) {
      std::string nm = text_of(person, "name");
      add_button(actions, row, QStringLiteral("医保结果"), Tone::soft, [mp, id_card, nm] {
        if (mp) mp->ops().yibao_show_detail_by_id_card(*mp, id_card, nm);
      }, 36);
    }
    // Pushes the close button, which is there on each card, to the far right.
    row->addStretch(1);
    add_button(actions, row, QStringLiteral("关闭"), Tone::ink, [win_ptr] {
      if (win_ptr) win_ptr->close();
    }, 36)->setFixedWidth(90);
    forms::column(footer_host)->addWidget(actions);
  }
}

}  // namespace velso::client::card
