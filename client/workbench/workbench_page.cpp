// The workbench page (see workbench_page.hpp).
#include "client/workbench/workbench_page.hpp"

#include <algorithm>
#include <future>

#include <QDialog>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "util/text.hpp"
#include "client/core/slogans.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/workbench/notices_page.hpp"
#include "client/workbench/workbench_rules.hpp"

namespace velso::client {

namespace {

// Builds the workbench page once, then fills it from server replies. build_page creates the
// widgets and stores their pointers in WorkbenchState, which the painters and loaders share, so it
// has to run before a load can show anything. builtin_load reads on a worker and hands the result
// to paint_load, which repaints the panels, and a second read then refreshes the to-do panel. Most
// steps go through the underscore functions into MainPage::ops(), where install_workbench
// registers the built-in versions, so a replaced operation is also used by the code here.
constexpr int kLeaderColumn = 4;
constexpr int kNoticeRows = 8;

// Results of the three reads of one load, passed from the worker to paint_load. stats and org are
// null when their read failed; workbench is filled in whenever a fetch is delivered, because its
// failure fails the load.
struct WorkbenchFetch {
  json workbench, stats, org;
};

// Takes today from the page's services rather than the system clock, so the date ranges behind the
// death counts follow the same clock as the rest of the page.
Date ui_today(MainPage& m) {
  QDate d = m.services().now().date();
  return Date{d.year(), d.month(), d.day()};
}

QFrame* panel(QWidget* parent, const std::string& fill, int radius, const std::string& border = {}) {
  auto* f = new QFrame(parent);
  style_panel(f, fill, radius, border);
  return f;
}

// The host's content replaced by one label.
QLabel* paint_host_label(QWidget* host, const QString& text, const std::string& colour, int wrap) {
  // Callers must store the returned label in wb_roster_labels, since the map would otherwise still
  // point at the label of the host's former content.
  auto* col = fresh_layout<QVBoxLayout>(host);
  col->setContentsMargins(0, 0, 0, 0);
  QLabel* l = wrap_label(text, host, _font(13), colour, wrap);
  col->addWidget(l);
  col->addStretch(1);
  return l;
}

void build_page(MainPage& m, QWidget* page) {
  auto& st = m.state<WorkbenchState>();
  QWidget* inner = nullptr;
  QVBoxLayout* col = scroll_page(page, 16, 12, &inner);

  // Offline: a quiet line in place of an error box at each visit.
  st.wb_offline = wrap_label(q(WORKBENCH_OFFLINE), inner, _font(12, Weight::bold), C.danger, 900);
  // Stays hidden until builtin_load reports a network failure, and the next load that reaches the
  // server hides it again.
  st.wb_offline->setObjectName("wb_offline");
  st.wb_offline->hide();
  col->addWidget(st.wb_offline);

  // Motto bar.
  QFrame* motto = panel(inner, C.accent, 14, C.accent_glow);
  motto->setObjectName("wb_motto");
  style_panel(motto, C.accent, 14, C.accent_glow);
  auto* motto_row = new QHBoxLayout(motto);
  motto_row->setContentsMargins(16, 10, 16, 10);
  auto* motto_text = new QVBoxLayout();
  motto_text->addWidget(plain_label(QStringLiteral("今日寄语"), motto, _font(12, Weight::bold), "#FFE8B0"));
  // The shown motto is kept in the state because _refresh_wb_slogan passes it to random_slogan
  // when picking the next one.
  st.motto = random_slogan();
  st.wb_slogan_lbl = wrap_label(q(st.motto), motto, _font(16, Weight::bold), "#FFFFFF", 640);
  motto_text->addWidget(st.wb_slogan_lbl);
  motto_row->addLayout(motto_text, 1);
  auto* another = new QPushButton(QStringLiteral("换一句"), motto);
  another->setObjectName("wb_slogan_next");
  another->setFixedSize(72, 28);
  another->setCursor(Qt::PointingHandCursor);
  another->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #1A1212; border: none; border-radius: 8px; }"
                                        "QPushButton:hover { background: #B8942A; }")
                             .arg(css(C.accent_glow)));
  // Passing m as the context object ends the connection when the page is destroyed, so the
  // captured pointer is not used after that.
  QObject::connect(another, &QPushButton::clicked, &m, [mp = &m] { _refresh_wb_slogan(*mp); });
  motto_row->addWidget(another, 0, Qt::AlignVCenter);
  col->addWidget(motto);

  // Introduction card.
  QFrame* intro = panel(inner, C.stat, 14);
  auto* intro_col = new QVBoxLayout(intro);
  intro_col->setContentsMargins(16, 12, 16, 12);
  intro_col->addWidget(plain_label(QStringLiteral("村情介绍"), intro, _font(15, Weight::bold), C.ink));
  // Placeholder until paint_load calls _update_wb_intro.
  st.wb_intro_body = wrap_label(QStringLiteral("加载中…"), intro, _font(13), C.ink2, 900);
  intro_col->addWidget(st.wb_intro_body);
  col->addWidget(intro);

  // Roster card: one row of five cells.
  QFrame* roster = panel(inner, "#FFFFFF", 12);
  st.wb_roster_grid = new QGridLayout(roster);
  st.wb_roster_grid->setContentsMargins(12, 10, 12, 10);
  st.wb_roster_grid->setHorizontalSpacing(0);
  for (size_t i = 0; i < ROSTER_COLUMNS.size(); ++i) {
    const auto& rc = ROSTER_COLUMNS[i];
    // The leaders' cell is picked by position here but by the key "group_leaders" in the painters,
    // so kLeaderColumn must stay equal to that key's index in ROSTER_COLUMNS.
    const bool leaders = int(i) == kLeaderColumn;
    auto* cell = new QFrame(roster);
    cell->setObjectName(q(std::string("wb_roster_") + rc.key));
    // The first cell has no divider on its left. The selector names the cell's own object because
    // QLabel is a QFrame too, and a plain QFrame rule would draw the line beside the labels inside
    // as well.
    if (i > 0)
      cell->setStyleSheet(QStringLiteral("QFrame#%1 { border: none; border-left: 1px solid %2; background: transparent; }")
                              .arg(cell->objectName(), css(C.line)));
    auto* cell_col = new QVBoxLayout(cell);
    cell_col->setContentsMargins(10, 2, 10, 2);
    cell_col->addWidget(plain_label(q(rc.title), cell, _font(14, Weight::bold), C.accent));
    auto* host = new QWidget(cell);
    cell_col->addWidget(host, 1);
    // The three maps are filled for each roster key here; builtin_format_roster and
    // paint_full_leaders look hosts up with at(), which throws on a key that is not there.
    st.wb_roster_labels[rc.key] = paint_host_label(host, QStringLiteral("—"), C.ink2, leaders ? 300 : 160);
    st.wb_roster_hosts[rc.key] = host;
    st.wb_roster_cells[rc.key] = cell;
    st.wb_roster_grid->addWidget(cell, 0, int(i), Qt::AlignTop);
    // Starting proportions for the leaders' column; paint_full_leaders sets both values again from
    // the number of leaders.
    st.wb_roster_grid->setColumnStretch(int(i), leaders ? 5 : 1);
    st.wb_roster_grid->setColumnMinimumWidth(int(i), leaders ? 280 : 118);
  }
  col->addWidget(roster);

  // "数据概况" header and the groups.
  auto* head = new QHBoxLayout();
  head->addWidget(plain_label(QStringLiteral("数据概况"), inner, _font(15, Weight::bold), C.ink));
  head->addSpacing(10);
  st.wb_asof = plain_label(QString(), inner, _font(11), C.muted);
  head->addWidget(st.wb_asof);
  head->addStretch(1);
  auto* refresh = new QPushButton(QStringLiteral("刷新"), inner);
  refresh->setObjectName("wb_refresh");
  refresh->setFixedSize(64, 28);
  refresh->setCursor(Qt::PointingHandCursor);
  QObject::connect(refresh, &QPushButton::clicked, &m, [mp = &m] { load_workbench(*mp); });
  head->addWidget(refresh);
  col->addLayout(head);
  // A null wb_groups is how builtin_load recognises that the page has not been built.
  st.wb_groups = new QWidget(inner);
  st.wb_groups->setObjectName("wb_groups");
  col->addWidget(st.wb_groups);

  // To-dos and notices, 3 : 2.
  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(12);
  QFrame* todos = panel(inner, C.stat, 14);
  todos->setObjectName("wb_todos");
  style_panel(todos, C.stat, 14);
  QFrame* notices = panel(inner, C.stat, 14);
  notices->setObjectName("wb_notices");
  style_panel(notices, C.stat, 14);
  // Top alignment lets the two panels keep their own heights instead of stretching the shorter one
  // to match the taller.
  bottom->addWidget(todos, 3, Qt::AlignTop);
  bottom->addWidget(notices, 2, Qt::AlignTop);
  st.wb_todos = todos;
  st.wb_notices = notices;
  col->addLayout(bottom);
  col->addStretch(1);
}

void paint_notices(MainPage& m, const json& notices) {
  auto& st = m.state<WorkbenchState>();
  auto* col = fresh_layout<QVBoxLayout>(st.wb_notices);
  col->setContentsMargins(14, 12, 14, 12);
  col->setSpacing(2);
  auto* head = new QHBoxLayout();
  head->addWidget(plain_label(QStringLiteral("通知"), st.wb_notices, _font(14, Weight::bold), C.ink));
  head->addStretch(1);
  QPushButton* all = flat_button(QStringLiteral("全部"), st.wb_notices, C.accent, C.accent_soft, 11);
  all->setObjectName("wb_notices_all");
  QObject::connect(all, &QPushButton::clicked, &m, [mp = &m] { mp->show_kind("notices"); });
  head->addWidget(all);
  col->addLayout(head);
  // A missing or malformed list looks the same as an empty one: the heading and the button to the
  // full list stay, with a short hint below.
  if (!notices.is_array() || notices.empty()) {
    col->addWidget(plain_label(QStringLiteral("暂无通知"), st.wb_notices, _font(12), C.muted));
    return;
  }
  int shown = 0;
  for (const auto& n : notices) {
    // The counter is compared before it is raised, so rows 0 to 7 are painted and a ninth notice
    // ends the loop.
    if (shown++ == kNoticeRows) break;
    QPushButton* b = flat_button(q(notice_row_text(n)), st.wb_notices, C.ink, C.accent_soft, 12, true);
    b->setObjectName("wb_notice_row");
    b->setFixedHeight(28);
    // The notice is captured by value, because the reply it came from is gone by the time the row
    // is clicked.
    QObject::connect(b, &QPushButton::clicked, &m, [mp = &m, n] { _wb_open_notice(*mp, n); });
    col->addWidget(b);
  }
}

// Turns the plain group data into cards' input by giving each number a click action. The target is
// copied into the action, since the data from workbench_stat_groups lives only as long as this
// loop.
std::vector<StatGroup> groups_of(MainPage& m, const json& stats, const json& wb_stats) {
  std::vector<StatGroup> out;
  for (auto& g : workbench_stat_groups(stats, wb_stats, ui_today(m))) {
    StatGroup sg{g.title, {}};
    for (auto& e : g.items)
      sg.items.push_back({e.label, e.value, [mp = &m, t = e.target] { _wb_open_kind(*mp, t.kind, t.filters); }});
    out.push_back(std::move(sg));
  }
  return out;
}

void paint_load(MainPage& m, const WorkbenchFetch& f) {
  auto& st = m.state<WorkbenchState>();
  const json& wb = f.workbench;
  // A failed or empty org read leaves the page's earlier org in place, so the introduction below
  // is repainted from the last known one.
  if (f.org.is_object() && !f.org.empty()) m.org = f.org;
  _update_wb_intro(m);
  // A reply without a roster passes an empty object, not null: null would make
  // builtin_format_roster repaint the previous roster, while the empty object shows the columns as
  // empty. The contains() tests matter as well, because operator[] on a const json must not be
  // given a missing key.
  _format_wb_roster(m, wb.contains("roster") ? wb["roster"] : json::object());
  clear_inside(st.wb_groups);
  clear_inside(st.wb_todos);
  clear_inside(st.wb_notices);
  st.wb_asof->setText(q(text_at(wb, "as_of")) + QStringLiteral(" · 点数字进入列表"));
  // A named object lets the conditional below yield a reference on both branches, so the
  // statistics are not copied.
  const json no_stats = json::object();
  _wb_render_group_cards(m, st.wb_groups, groups_of(m, f.stats, wb.contains("stats") ? wb["stats"] : no_stats), 10);
  _wb_paint_todos(m, wb.contains("todos") ? wb["todos"] : json::object());
  paint_notices(m, wb.contains("notices") ? wb["notices"] : json::array());
  // Reached only if no painter threw, so paints counts completed loads and not attempts.
  ++st.paints;
}

// The full to-do list after a load; its failure is silent.
void refresh_todos(MainPage& m) {
  // The Api pointer is fetched before the worker starts, so the worker's lambda does not touch the
  // page.
  Api* http = &m.http();
  run_in_worker(
      &m, [http] { return http->get("/api/todos"); },
      [mp = &m](Outcome<json> out) {
        // On failure the panel keeps the to-dos that paint_load took from the workbench reply.
        if (out.ok()) _wb_paint_todos(*mp, *out.value);
      });
}

void builtin_load(MainPage& m) {
  auto& st = m.state<WorkbenchState>();
  if (!st.wb_groups) return;
  Api* http = &m.http();
  run_in_worker(
      &m,
      [http] {
        // Starts a read on its own thread and turns an exception into a null json. Statistics and
        // org are optional this way: without them the counts fall back to the workbench reply or
        // to 0, and the page still paints.
        auto quiet = [http](const char* path) {
          return std::async(std::launch::async, [http, path] {
            try {
              return http->get(path);
            } catch (const std::exception&) {
              return json();
            }
          });
        };
        // Both optional reads are started before the blocking one below, which is what makes the
        // three overlap. Calling get() on a future straight away would run them one after another.
        auto stats = quiet("/api/stats");
        auto org = quiet("/api/org");
        WorkbenchFetch f;
        // This read has no catch, so its exception leaves the lambda and fails the load. Futures
        // from std::async wait in their destructors, so even then the worker ends only after the
        // other two reads have finished.
        f.workbench = http->get("/api/workbench");
        f.stats = stats.get();
        f.org = org.get();
        return f;
      },
      [mp = &m](Outcome<WorkbenchFetch> out) {
        MainPage& page = *mp;
        auto& s = page.state<WorkbenchState>();
        // Set on every outcome: a network failure shows the line, while success or an error
        // answered by the server hides it.
        s.wb_offline->setVisible(!out.ok() && out.network);
        if (!out.ok()) {
          // Offline the page keeps its last paint and says so on its line.
          if (!out.network) page.services().show_error(&page, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
          return;
        }
        // A reply of unexpected shape can make a painter throw. Catching it here reports the
        // problem and still lets the to-do refresh below run.
        try {
          paint_load(page, *out.value);
        } catch (const std::exception& e) {
          page.services().show_error(&page, QStringLiteral("工作台错误"), QString::fromUtf8(e.what()));
        }
        refresh_todos(page);
      },
      &st.gate);
}

// Repaints the leaders' cell as a grid whose column count depends on the number of leaders, and
// widens the roster column to suit. Needs the hosts made by build_page; builtin_format_roster
// checks for them before calling.
void paint_full_leaders(MainPage& m, const json& leaders) {
  auto& st = m.state<WorkbenchState>();
  QWidget* host = st.wb_roster_hosts.at("group_leaders");
  const size_t n = leaders.is_array() ? leaders.size() : 0;
  const LeaderColumns lc = leader_columns(n);
  st.wb_roster_grid->setColumnStretch(kLeaderColumn, lc.weight);
  st.wb_roster_grid->setColumnMinimumWidth(kLeaderColumn, lc.min_width);
  if (n == 0) {
    st.wb_roster_labels["group_leaders"] = paint_host_label(host, q(LEADERS_EMPTY_HINT), C.muted, 240);
    return;
  }
  auto* grid = fresh_layout<QGridLayout>(host);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(2);
  for (int c = 0; c < lc.columns; ++c) grid->setColumnStretch(c, 1);
  int i = 0;
  for (const LeaderEntry& e : leader_entries(leaders, "未命名组")) {
    QLabel* l = plain_label(q(e.text), host, _font(12), e.unfilled ? C.muted : C.ink);
    // Entries run left to right, then down. With 3 columns, entry 4 lands in row 1, column 1.
    grid->addWidget(l, i / lc.columns, i % lc.columns, Qt::AlignLeft | Qt::AlignTop);
    // The map holds one label per key, so the first leader's label stands for the whole cell.
    if (i == 0) st.wb_roster_labels["group_leaders"] = l;
    ++i;
  }
}

void builtin_format_roster(MainPage& m, const json& roster_arg) {
  auto& st = m.state<WorkbenchState>();
  if (st.wb_roster_hosts.empty()) return;
  // An object is painted as given. Anything else, such as the default null, repaints the stored
  // roster, or an empty one if none has been painted yet.
  const json roster = roster_arg.is_object() ? roster_arg : (st._wb_roster.is_object() ? st._wb_roster : json::object());
  st._wb_roster = roster;
  for (const auto& rc : ROSTER_COLUMNS) {
    const std::string key = rc.key;
    // The leaders need a grid rather than joined lines, so they are left to paint_full_leaders
    // below.
    if (key == "group_leaders") continue;
    // A missing key becomes null, for which roster_member_lines returns no lines, and the column
    // then shows the empty hint.
    std::vector<std::string> lines = roster_member_lines(key, roster.contains(key) ? roster[key] : json());
    QWidget* host = st.wb_roster_hosts.at(key);
    st.wb_roster_labels[key] = lines.empty() ? paint_host_label(host, QStringLiteral("暂无"), C.muted, 150)
                                             : paint_host_label(host, q(text::join(lines, "\n")), C.ink, 150);
  }
  paint_full_leaders(m, roster.contains("group_leaders") ? roster["group_leaders"] : json::array());
}

void builtin_open_todo(MainPage& m, const json& item) {
  const TodoAction a = todo_action(item);
  switch (a.what) {
    case TodoAction::dossier:
      m.show_kind("households");
      // The dossier opens 300 ms after the switch to the households page, so the switch is handled
      // by the event loop first. The id is copied because the action is a local, and with m as
      // context the timer does nothing once the page is gone.
      QTimer::singleShot(300, &m, [mp = &m, id = a.household_id] { mp->open_dossier(id); });
      break;
    case TodoAction::own_password:
      m.change_password_dialog();
      break;
    case TodoAction::show:
      m.show_kind(a.kind);
      break;
  }
}

}  // namespace

// ---- operations ------------------------------------------------------------

void _build_workbench_tab(MainPage& m, QWidget* page) { MainPage::ops().build_workbench_tab(m, page); }
// Forwards to the operation registered in ops, so callers such as the refresh buttons reach
// whichever version is installed at the time of the click.
void load_workbench(MainPage& m) { MainPage::ops().load_workbench(m); }
void _format_wb_roster(MainPage& m, const json& roster) { MainPage::ops().format_wb_roster(m, roster); }
void _wb_render_group_cards(MainPage& m, QWidget* parent, const std::vector<StatGroup>& groups, int per_row) {
  MainPage::ops().wb_render_group_cards(m, parent, groups, per_row);
}
void _wb_paint_todos(MainPage& m, const json& reply) { MainPage::ops().wb_paint_todos(m, reply); }
void _wb_open_todo(MainPage& m, const json& item) { MainPage::ops().wb_open_todo(m, item); }
// Unlike its neighbours this has no slot in ops; it hands the kind and its filters straight to the
// main page.
void _wb_open_kind(MainPage& m, const std::string& kind, const StatFilters& filters) { m._stat_goto(kind, filters); }

void _refresh_wb_slogan(MainPage& m) {
  auto& st = m.state<WorkbenchState>();
  if (!st.wb_slogan_lbl) return;
  st.motto = random_slogan(st.motto);
  st.wb_slogan_lbl->setText(q(st.motto));
}

void _update_wb_intro(MainPage& m, const std::optional<json>& org) {
  // The page's org is updated even if the workbench has not been built, so a later paint picks it
  // up. Without an argument the text is simply redone from the stored org.
  if (org && org->is_object()) m.org = *org;
  auto& st = m.state<WorkbenchState>();
  if (st.wb_intro_body) st.wb_intro_body->setText(q(intro_text(m.org)));
}

QFrame* _wb_group_card(MainPage&, QWidget* parent, const std::string& title, const std::vector<StatItem>& items) {
  auto* card = new QFrame(parent);
  card->setObjectName("wb_group_card");
  style_panel(card, "#FFFFFF", 12, C.line);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(10, 8, 10, 8);
  col->setSpacing(0);
  col->addWidget(plain_label(q(title), card, _font(13, Weight::bold), C.accent));
  for (const StatItem& it : items) {
    // The whole row takes the click, not just the number, and runs the action that groups_of
    // attached.
    auto* row = new ClickFrame(card, it.open);
    row->setObjectName("wb_stat_row");
    row->setFixedHeight(26);
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->addWidget(plain_label(q(it.label), row, _font(12), C.ink2));
    r->addStretch(1);
    QLabel* value = plain_label(QString::number(it.value), row, _font(15, Weight::bold), C.accent);
    value->setObjectName("wb_stat_value");
    r->addWidget(value);
    col->addWidget(row);
  }
  // Takes up spare height, so the rows stay together at the top when a neighbouring card in the
  // same grid row is taller.
  col->addStretch(1);
  return card;
}

namespace {

// Lays the group cards out in as many columns as fit the width, at most
// per_row: a narrow window puts them on more rows instead of cutting their
// labels.
class GroupCardFlow : public QObject {
 public:
  GroupCardFlow(QWidget* parent, QGridLayout* grid, std::vector<QFrame*> cards, int per_row)
      : QObject(parent), parent_(parent), grid_(grid), cards_(std::move(cards)), per_row_(per_row) {
    setObjectName("wb_card_flow");
    // The widest card decides for all of them, because the columns share the width equally.
    for (QFrame* c : cards_) need_ = std::max(need_, c->sizeHint().width());
    parent->installEventFilter(this);
    // The parent may not have its final width yet; the resize filter installed just above corrects
    // the layout when it does.
    place(columns_for(parent->width()));
  }
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == parent_ && e->type() == QEvent::Resize) {
      const int cols = columns_for(parent_->width());
      // Cards are moved only when the column count changes, so dragging the window edge does not
      // rebuild the grid at each pixel.
      if (cols != placed_) place(cols);
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  int columns_for(int width) const {
    // Without a usable width or cards there is nothing to measure, so the upper limit applies.
    if (width <= 0 || need_ <= 0) return per_row_;
    const int spacing = grid_->horizontalSpacing();
    // n columns take n card widths and n - 1 gaps, so one gap is added to both sides of the
    // division. At width 1000 with gap 4 and card width 150, 1004 / 154 gives 6 columns. At least
    // one column remains however narrow the parent, which also keeps place() from dividing by
    // zero.
    return std::clamp((width + spacing) / (need_ + spacing), 1, per_row_);
  }
  void place(int cols) {
    placed_ = cols;
    for (QFrame* c : cards_) grid_->removeWidget(c);
    // Runs over per_row_ columns, not just cols, since a grid keeps the settings of columns that
    // hold nothing. Going from 10 to 6 columns, columns 6 to 9 must return to 0 or they would
    // still reserve space.
    for (int c = 0; c < per_row_; ++c) {
      grid_->setColumnStretch(c, c < cols ? 1 : 0);
      grid_->setColumnMinimumWidth(c, c < cols ? 96 : 0);
    }
    for (size_t i = 0; i < cards_.size(); ++i) grid_->addWidget(cards_[i], int(i) / cols, int(i) % cols);
  }

  QWidget* parent_;
  QGridLayout* grid_;
  std::vector<QFrame*> cards_;
  int per_row_;
  int need_ = 0;
  int placed_ = 0;
};

}  // namespace

void render_group_cards(MainPage& m, QWidget* parent, const std::vector<StatGroup>& groups, int per_row) {
  // A limit below 1 would break std::clamp, whose lower bound is 1, and the division in place().
  per_row = std::max(1, per_row);
  // An earlier flow holds raw pointers to the previous grid and cards, so it has to go before they
  // are replaced; a later resize would otherwise reach them through its event filter.
  for (QObject* old : parent->findChildren<QObject*>(QStringLiteral("wb_card_flow"), Qt::FindDirectChildrenOnly))
    delete old;
  auto* grid = fresh_layout<QGridLayout>(parent);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(4);
  std::vector<QFrame*> cards;
  for (const StatGroup& g : groups) {
    QFrame* card = _wb_group_card(m, parent, g.title, g.items);
    // With the Ignored policy the layout disregards the card's own width, so long labels do not
    // force a column wider than its share. GroupCardFlow still reads sizeHint() itself to find the
    // width a card needs.
    card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    cards.push_back(card);
  }
  // Owned by parent, like the cards, so no pointer to it is kept; the object name is how the next
  // call finds it.
  new GroupCardFlow(parent, grid, std::move(cards), per_row);
}

void paint_todo_panel(MainPage& m, const json& reply) {
  auto& st = m.state<WorkbenchState>();
  if (!st.wb_todos) return;
  auto* col = fresh_layout<QVBoxLayout>(st.wb_todos);
  col->setContentsMargins(14, 12, 14, 12);
  col->setSpacing(4);
  // Anything but an array under "items" counts as no to-dos, so a malformed reply paints an empty
  // panel instead of throwing.
  const json items = reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"]
                                                                                                : json::array();
  // The server's total may exceed the rows sent: with 20 items and a total of 57 the heading shows
  // 57. The row count is used when no total can be read.
  const long long total = count_at(reply, "total").value_or(static_cast<long long>(items.size()));
  st._todo_items = items;

  auto* head = new QHBoxLayout();
  head->addWidget(plain_label(QStringLiteral("待办中心（%1）").arg(total), st.wb_todos, _font(14, Weight::bold), C.ink));
  head->addStretch(1);
  QPushButton* refresh = flat_button(QStringLiteral("刷新"), st.wb_todos, C.accent, C.accent_soft, 11);
  refresh->setObjectName("wb_todos_refresh");
  refresh->setFixedSize(52, 24);
  // Reloads the whole workbench, not just this panel.
  QObject::connect(refresh, &QPushButton::clicked, &m, [mp = &m] { load_workbench(*mp); });
  head->addWidget(refresh);
  col->addLayout(head);

  const json summary = reply.is_object() && reply.contains("summary") ? reply["summary"] : json::object();
  if (summary.is_object() && !summary.empty()) {
    QLabel* line = plain_label(q(todo_summary_line(summary)), st.wb_todos, _font(11), C.muted);
    line->setObjectName("wb_todo_summary");
    col->addWidget(line);
  }

  QWidget* body = nullptr;
  QScrollArea* scroll = transparent_scroll(st.wb_todos, &body);
  // The fixed height keeps a long list scrolling inside the panel instead of lengthening the page.
  scroll->setFixedHeight(220);
  col->addWidget(scroll);
  auto* rows = new QVBoxLayout(body);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(2);
  if (items.empty()) rows->addWidget(plain_label(QStringLiteral("暂无待办"), body, _font(12), C.muted));
  for (const auto& item : items) {
    const bool urgent = todo_urgent(item);
    auto* row = new QWidget(body);
    row->setObjectName("wb_todo_row");
    row->setFixedHeight(30);
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    QLabel* word = plain_label(q(todo_type_word(text_at(item, "type"))), row, _font(11), urgent ? "#8B3A3A" : C.muted);
    word->setFixedWidth(88);
    r->addWidget(word);
    QPushButton* title = urgent ? flat_button(q(todo_title(item)), row, "#8B3A3A", "#F5E6E6", 12, true)
                                : flat_button(q(todo_title(item)), row, C.ink, C.accent_soft, 12, true);
    title->setObjectName("wb_todo_title");
    title->setFixedHeight(28);
    // The item is copied into the handler, so the row still works after the reply has been
    // released.
    QObject::connect(title, &QPushButton::clicked, &m, [mp = &m, item] { _wb_open_todo(*mp, item); });
    r->addWidget(title, 1);
    rows->addWidget(row);
  }
  rows->addStretch(1);
}

void _wb_open_notice(MainPage& m, const json& notice, bool from_page) {
  std::string title = text_at(notice, "title");
  DialogShell d = _dialog_shell(&m, q(title.empty() ? std::string("通知") : title),
                                from_page ? QStringLiteral("520x400") : QStringLiteral("520x420"));
  d.window->setObjectName("notice_viewer");
  // Relies on the dialog shell giving the box a QVBoxLayout; for another layout type the cast
  // yields null.
  auto* col = qobject_cast<QVBoxLayout*>(d.box->layout());
  col->addWidget(plain_label(q(text_at(notice, "author_name")) + QStringLiteral("　") + q(text_at(notice, "created_at")),
                             d.box, _font(12), C.muted));
  auto* text = new QPlainTextEdit(d.box);
  text->setObjectName("notice_content");
  text->setReadOnly(true);
  text->setFixedSize(460, from_page ? 260 : 280);
  std::string content = text_at(notice, "content");
  // Set as plain text, so markup in a notice appears literally and is not rendered.
  text->setPlainText(q(content.empty() && !from_page ? std::string("（无正文）") : content));
  col->addWidget(text);
  QDialog* win = d.window;
  _primary_btn(d.card, QStringLiteral("关闭"), [win] { win->close(); });
}

void install_workbench(MainPageOps& ops) {
  ops.build_workbench_tab.replace(build_page);
  ops.load_workbench.replace(builtin_load);
  ops.format_wb_roster.replace(builtin_format_roster);
  ops.wb_render_group_cards.replace(render_group_cards);
  ops.wb_paint_todos.replace(paint_todo_panel);
  ops.wb_open_todo.replace(builtin_open_todo);
  // The page entries call the wrapper functions rather than build_page and builtin_load, so an
  // operation replaced after this point also applies when the page is opened.
  ops.pages["workbench"] = PageSpec{[](MainPage& m, QWidget* page) { _build_workbench_tab(m, page); },
                                    [](MainPage& m) { load_workbench(m); }, {}};
  // The to-do list is part of the workbench: a jump to it reloads the workbench.
  ops.pages["todos"] = PageSpec{{}, {}, [](MainPage& m, const StatFilters&) { load_workbench(m); }};
  install_notices(ops);
}

}  // namespace velso::client
