// The dashboard page (see dashboard_page.hpp).
#include "client/dashboard/dashboard_page.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "client/dashboard/dashboard_rules.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

namespace {

// Turns one reply of figures into rows of clickable cards and bar panels. The page's frames are
// built once and kept in DashboardState; a load then fetches the reply in a worker, and painting
// empties the frames and fills them again. Targets from the rules code become click callbacks that
// lead to the matching list. Absent parts of the reply are read as a shared null value, so lookups
// can be chained without checks and a missing figure shows as 0 or as an empty section. The frames
// must exist before a load, which returns at once otherwise.
const json& field(const json& obj, const char* key) {
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// A count that cannot be read is shown as "0", so a card keeps its place in the row even when the
// reply lacks its figure.
std::string count_text(const json& obj, const char* key) {
  return std::to_string(count_at(obj, key).value_or(0));
}

QWidget* section(QWidget* parent, const char* name) {
  auto* w = new QWidget(parent);
  w->setObjectName(name);
  return w;
}

// A titled row of cards in the frame (the title left out when empty).
QWidget* card_row(QWidget* frame, const QString& title) {
  auto* col = fresh_layout<QVBoxLayout>(frame);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  if (!title.isEmpty()) col->addWidget(plain_label(title, frame, _font(14, Weight::bold), C.ink));
  auto* row = new QWidget(frame);
  // This horizontal layout is what _dash_card looks up through its parent, so the returned row,
  // and not the frame, has to be passed as the parent of the cards.
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  col->addWidget(row);
  return row;
}

// A track (12 high, stretching) with the accent bar of that width at its left.
QFrame* bar_track(QWidget* row, int width) {
  auto* track = new QFrame(row);
  style_panel(track, C.line, 6);
  track->setFixedHeight(12);
  auto* t = new QHBoxLayout(track);
  t->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QFrame(track);
  bar->setObjectName("dash_bar");
  style_panel(bar, C.accent, 6);
  bar->setFixedSize(width, 12);
  t->addWidget(bar);
  // The stretch takes the rest of the track; since the bar has a fixed size, it stays at the left
  // and keeps its computed length when the window is resized.
  t->addStretch(1);
  return track;
}

// A bar panel with its title; answers the column its rows go into.
QVBoxLayout* bar_panel(QWidget* parent, const char* name, const QString& title, QFrame** panel) {
  *panel = new QFrame(parent);
  (*panel)->setObjectName(name);
  style_panel(*panel, C.stat, 14, C.line);
  auto* col = new QVBoxLayout(*panel);
  // The bottom margin is 0 because the callers close the column with a spacing of 8 after their
  // last row.
  col->setContentsMargins(14, 10, 14, 0);
  col->setSpacing(4);
  col->addWidget(plain_label(title, *panel, _font(14, Weight::bold), C.ink));
  return col;
}

// The label width is fixed, so the tracks of all rows given the same width start at one x
// position; the value width is only a minimum, and a longer text widens its own column at the cost
// of the track.
struct BarRow {
  QString label;
  int label_width;
  int bar_width;
  QString value;
  int value_width;
  std::string value_colour;
};

// One row of a bar panel: label, track with its bar, value; a click runs command.
ClickFrame* bar_row(QWidget* panel, const BarRow& b, std::function<void()> command) {
  auto* row = new ClickFrame(panel, std::move(command));
  row->setObjectName("dash_bar_row");
  auto* r = new QHBoxLayout(row);
  r->setContentsMargins(0, 2, 0, 2);
  r->setSpacing(6);
  QLabel* label = plain_label(b.label, row, _font(12), C.ink2);
  label->setFixedWidth(b.label_width);
  r->addWidget(label);
  // Stretch 1 gives the track what the label and the value leave over; the bar inside does not
  // grow with it.
  r->addWidget(bar_track(row, b.bar_width), 1);
  QLabel* value = plain_label(b.value, row, _font(12, Weight::bold), b.value_colour);
  value->setObjectName("dash_bar_value");
  value->setMinimumWidth(b.value_width);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  r->addWidget(value);
  return row;
}

// The callback holds the page's address and its own copy of the target, since it runs on a later
// click, when the target built by the painting code is gone. The page itself must outlive the
// widget that holds the callback.
std::function<void()> opener(MainPage& m, StatTarget t) {
  return [mp = &m, t = std::move(t)] { mp->_stat_goto(t.kind, t.filters); };
}

// A compact bar panel in a chart column, or its "暂无" line.
void chart(QWidget* column, const char* title, const char* empty_text, const json& items, BarOptions opts) {
  auto* col = fresh_layout<QVBoxLayout>(column);
  col->setContentsMargins(0, 0, 0, 0);
  if (!items.is_array() || items.empty()) {
    col->addWidget(plain_label(q(empty_text), column, _font(12), C.muted));
  } else {
    // opts is a copy, so forcing the compact form here leaves the caller's options as they were.
    opts.compact = true;
    col->addWidget(_dash_bars(column, title, items, opts));
  }
  // Pushes the content to the top when the column is higher than its panel.
  col->addStretch(1);
}

// Works in two passes, because the largest rate has to be known before the first bar can be
// scaled. The caller passes a non-empty array.
void paint_grid_heat(MainPage& m, QVBoxLayout* misc, QWidget* parent, const json& heat) {
  QFrame* panel = nullptr;
  QVBoxLayout* col = bar_panel(parent, "dash_grid_heat", QStringLiteral("网格巡查覆盖率 / 未办结调解"), &panel);
  double largest = 1;
  // The rate is cut to a whole number here just as in the row below, so bars compare the numbers
  // that are shown. Rates 45.8 and 90.2 become 45 and 90, which gives bars of 110 and 220 at a
  // span of 220.
  for (const auto& g : heat) largest = std::max(largest, double(int(number_of(field(g, "visit_rate")))));
  for (const auto& g : heat) {
    const int rate = int(number_of(field(g, "visit_rate")));
    std::string name = text_at(g, "name");
    if (name.empty()) name = "网格" + text_at(g, "id");
    QString value = QStringLiteral("%1% / 未办结 %2").arg(rate).arg(count_at(g, "disputes_open").value_or(0));
    // The target has no filter: a click on a grid's row opens the whole grid list.
    col->addWidget(bar_row(panel, {q(name), 90, bar_width(rate, largest, BAR_SPAN), value, 110, C.accent},
                           opener(m, {"grids", {}})));
  }
  col->addSpacing(8);
  misc->addWidget(panel);
}

}  // namespace

// Runs on the thread that owns the widgets and can be repeated: the frames are emptied first, then
// filled from the reply. Sections that are missing from the reply do not stop the others.
void paint_dashboard(MainPage& m, const json& d) {
  auto& st = m.state<DashboardState>();
  // dash_charts is left out on purpose: it holds the three chart columns, which are made once in
  // build and are reached through pointers in the state. Clearing it would take away the frames
  // that are filled below.
  for (QWidget* f : {st.dash_totals, st.dash_death, st.dash_elderly, st.dash_month, st.dash_special, st.dash_age,
                     st.dash_elderly_bars, st.dash_misc})
    _dash_clear(f);
  st.dash_asof->setText(QStringLiteral("统计日 ") + q(text_at(d, "as_of")) + QStringLiteral("　点数字查看明细"));

  // This and the other field results refer into d or to the shared null value, so nothing is
  // copied and they hold as long as d does.
  const json& totals = field(d, "totals");
  const StatTarget dead{"residents", {{"life_status", "去世"}}};
  QWidget* row = card_row(st.dash_totals, {});
  _dash_card(row, "在世居民", count_text(totals, "residents"), {}, opener(m, living_residents()));
  _dash_card(row, "累计已故", count_text(totals, "deceased"), {}, opener(m, dead));
  _dash_card(row, "户籍户", count_text(totals, "households"), {}, opener(m, {"households", {}}));
  _dash_card(row, "房屋", count_text(totals, "houses"), {}, opener(m, {"houses", {}}));
  _dash_card(row, "网格", count_text(totals, "grids"), {}, opener(m, {"grids", {}}));

  const json& death = field(d, "death");
  const json& month = field(d, "month");
  row = card_row(st.dash_death, QStringLiteral("去世统计"));
  // The death section's own figure comes first and month.decease stands in when it is absent:
  // without death.month and with month.decease at 3 the card shows 3, and with neither it shows 0.
  _dash_card(row, "本月去世", std::to_string(count_at(death, "month").value_or(count_at(month, "decease").value_or(0))),
             {}, opener(m, dead));
  _dash_card(row, "本年去世", count_text(death, "year"), {}, opener(m, dead));
  _dash_card(row, "累计已故",
             std::to_string(count_at(death, "total").value_or(count_at(totals, "deceased").value_or(0))), {},
             opener(m, dead));

  const json& elderly = field(d, "elderly_stats");
  row = card_row(st.dash_elderly, QStringLiteral("高龄人员统计（在世，满龄累计）"));
  if (!elderly.is_array() || elderly.empty()) {
    row->layout()->addWidget(plain_label(QStringLiteral("暂无数据"), row, _font(12), C.muted));
  } else {
    // Each card opens the living residents from its own threshold upwards, with no upper age,
    // which matches the cumulative counting named in the title.
    for (const auto& e : elderly) _dash_card(row, text_at(e, "label"), count_text(e, "count"), {}, opener(m, elderly_target(e)));
  }

  row = card_row(st.dash_month, QStringLiteral("本月动态"));
  _dash_card(row, "新增居民", count_text(month, "new_residents"), {}, opener(m, living_residents()));
  _dash_card(row, "新增户籍户", count_text(month, "new_households"), {}, opener(m, {"households", {}}));
  _dash_card(row, "迁入", count_text(month, "move_in"), {}, opener(m, {"change_logs", {}}));
  _dash_card(row, "迁出", count_text(month, "move_out"), {}, opener(m, {"change_logs", {}}));
  // Taken from month alone, unlike the card of the same title in the death section, which asks
  // death.month first.
  _dash_card(row, "本月去世", count_text(month, "decease"), {}, opener(m, dead));
  _dash_card(row, "巡查", count_text(month, "visits"), {}, opener(m, {"visits", {}}));

  BarOptions specials;
  specials.extra_key = "ratio";
  // Called while the bars are being painted, once per item; the callback it returns keeps the
  // page's address and the finished target, not the item.
  specials.command_for = [&m](const json& item) { return opener(m, special_target(text_at(item, "label"))); };
  chart(st.dash_special, "专项占比", "专项占比：暂无", field(d, "specials"), specials);
  BarOptions ages;
  ages.command_for = [&m](const json& item) { return opener(m, age_group_target(text_at(item, "label"))); };
  chart(st.dash_age, "年龄结构", "年龄结构：暂无", field(d, "age_groups"), ages);
  BarOptions elderly_bars;
  elderly_bars.command_for = [&m](const json& item) { return opener(m, elderly_target(item)); };
  // Draws the same array as the cards above, this time as bars for comparison.
  chart(st.dash_elderly_bars, "高龄档位对比", "高龄档位：暂无", elderly, elderly_bars);

  auto* misc = fresh_layout<QVBoxLayout>(st.dash_misc);
  misc->setContentsMargins(0, 0, 0, 0);
  misc->setSpacing(8);
  // Genders and dispute states are brought into one list of the same shape, so that they share one
  // panel, one label column and one scale.
  json mixed = json::array();
  const json& gender = field(d, "gender");
  if (gender.is_array())
    for (const auto& g : gender) mixed.push_back({{"label", text_at(g, "label")}, {"count", field(g, "count")}, {"_gender", true}});
  const json& disputes = field(d, "disputes");
  if (disputes.is_object())
    for (auto it = disputes.begin(); it != disputes.end(); ++it)
      mixed.push_back({{"label", "诉求·" + it.key()}, {"count", it.value()}, {"_status", it.key()}});
  if (!mixed.empty()) {
    BarOptions o;
    o.command_for = [&m](const json& item) -> std::function<void()> {
      // The presence of _status tells the two kinds of row apart; a row without it came from the
      // gender list.
      if (item.contains("_status")) return opener(m, {"disputes", {{"status", text_at(item, "_status")}}});
      return opener(m, gender_target(text_at(item, "label")));
    };
    misc->addWidget(_dash_bars(st.dash_misc, "性别与调解诉求状态", mixed, o));
  }
  const json& heat = field(d, "grid_heat");
  if (heat.is_array() && !heat.empty()) paint_grid_heat(m, misc, st.dash_misc, heat);
  // Counted at the very end, so the number goes up only when a whole paint is finished.
  ++st.paints;
}

namespace {

// Makes the lasting frame of the page and stores its parts in the state; the figures come later
// with a load. The order in which the sections are added to the column is their order on the page.
void build(MainPage& m, QWidget* page) {
  auto& st = m.state<DashboardState>();
  QWidget* inner = nullptr;
  QVBoxLayout* col = scroll_page(page, 16, 14, &inner);
  auto* top = new QHBoxLayout();
  auto* refresh = new QPushButton(QStringLiteral("刷新看板"), inner);
  refresh->setObjectName("dash_refresh");
  refresh->setFixedSize(100, 34);
  refresh->setCursor(Qt::PointingHandCursor);
  refresh->setStyleSheet(tone_button_style(Tone::accent));
  // The page is the context object, so Qt drops the connection when the page is destroyed and the
  // stored pointer is not used after that.
  QObject::connect(refresh, &QPushButton::clicked, &m, [mp = &m] { load_dashboard(*mp); });
  top->addWidget(refresh);
  top->addSpacing(10);
  st.dash_asof = plain_label(QString(), inner, _font(12), C.muted);
  st.dash_asof->setObjectName("dash_asof");
  top->addWidget(st.dash_asof);
  top->addStretch(1);
  col->addLayout(top);
  st.dash_totals = section(inner, "dash_totals");
  st.dash_death = section(inner, "dash_death");
  st.dash_elderly = section(inner, "dash_elderly");
  st.dash_month = section(inner, "dash_month");
  for (QWidget* w : {st.dash_totals, st.dash_death, st.dash_elderly, st.dash_month}) col->addWidget(w);
  st.dash_charts = section(inner, "dash_charts");
  auto* charts = new QHBoxLayout(st.dash_charts);
  charts->setContentsMargins(0, 0, 0, 0);
  charts->setSpacing(8);
  st.dash_special = section(st.dash_charts, "dash_special");
  st.dash_age = section(st.dash_charts, "dash_age");
  st.dash_elderly_bars = section(st.dash_charts, "dash_elderly_bars");
  for (QWidget* w : {st.dash_special, st.dash_age, st.dash_elderly_bars}) {
    // With the width hint ignored and equal stretch, the three columns share the width evenly.
    // With the usual policy a column with long labels would claim more than its third.
    w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    charts->addWidget(w, 1, Qt::AlignTop);
  }
  col->addWidget(st.dash_charts);
  st.dash_misc = section(inner, "dash_misc");
  col->addWidget(st.dash_misc);
  col->addStretch(1);
}

}  // namespace

void _dash_clear(QWidget* frame) { clear_inside(frame); }

QFrame* _dash_card(QWidget* parent, const std::string& title, const std::string& value, const std::string& sub,
                   std::function<void()> command, bool compact) {
  // The command is copied and not moved, because the border colour two lines below still tests it.
  auto* card = new ClickFrame(parent, command);
  card->setObjectName("dash_card");
  // An accent border marks a card that can be clicked; one without a command gets the plain line
  // colour.
  style_panel(card, C.stat, compact ? 10 : 14, command ? C.accent : C.line);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(compact ? 10 : 14, compact ? 6 : 10, compact ? 10 : 14, compact ? 6 : 10);
  col->setSpacing(2);
  col->addWidget(plain_label(q(title), card, _font(11), C.muted));
  QLabel* v = plain_label(q(value), card, _font(compact ? 18 : 22, Weight::bold), C.accent);
  v->setObjectName("dash_card_value");
  col->addWidget(v);
  if (!sub.empty()) col->addWidget(plain_label(q(sub), card, _font(11), C.ink2));
  // Needs a box layout on the parent. With no layout, or one of another kind, the cast gives null
  // and the card is a child of the parent without a place in its row.
  if (auto* row = qobject_cast<QBoxLayout*>(parent->layout())) row->addWidget(card, 1);
  return card;
}

// Goes through the items twice: first for the largest value and the widest label, then to build
// the rows, which need both. Counts 30 and 60 give bars of 110 and 220 in a full panel and 60 and
// 120 in a compact one. Anything but an array leaves a panel with just its title.
QFrame* _dash_bars(QWidget* parent, const std::string& title, const json& items, const BarOptions& o) {
  QFrame* panel = nullptr;
  QVBoxLayout* col = bar_panel(parent, "dash_bars", q(title), &panel);
  const int span = o.compact ? BAR_SPAN_COMPACT : BAR_SPAN;
  double largest = 1;
  // The labels share one column, as wide as the widest of them ("100岁及以上").
  int label_width = o.compact ? 64 : 80;
  // Must be the font that bar_row gives its label; measured with another one, the fixed label
  // width could cut the text off.
  const QFontMetrics label_font(_font(12));
  if (items.is_array())
    for (const auto& it : items) {
      largest = std::max(largest, number_of(field(it, o.value_key.c_str())));
      label_width = std::max(label_width, label_font.horizontalAdvance(q(text_at(it, o.label_key))) + 4);
    }
  if (items.is_array())
    for (const auto& it : items) {
      const json& value = field(it, o.value_key.c_str());
      std::function<void()> command = o.command_for ? o.command_for(it) : std::function<void()>();
      // A missing value is written as 0, in line with number_of, which also takes it as 0 for the
      // bar.
      std::string text = number_text(value.is_null() ? json(0) : value);
      // The check must come before the lookup: the item is const, and operator[] on a const json
      // object must not be given a key that is absent. A count of 12 with ratio 3.4 reads "12
      // 3.4%".
      if (!o.extra_key.empty() && it.is_object() && it.contains(o.extra_key))
        text += "  " + number_text(it[o.extra_key]) + "%";
      col->addWidget(bar_row(panel,
                             {q(text_at(it, o.label_key)), label_width, bar_width(number_of(value), largest, span),
                              q(text), o.compact ? 56 : 70, o.command_for ? C.accent : C.ink},
                             command));
    }
  col->addSpacing(8);
  return panel;
}

void load_dashboard(MainPage& m) {
  auto& st = m.state<DashboardState>();
  // Until the tab has been built there is nothing to paint into, so no request is sent.
  if (!st.dash_totals) return;
  Api* http = &m.http();
  // The request gets only the Api pointer and touches no widget; all painting is left to the
  // second callback.
  run_in_worker(
      &m, [http] { return http->get("/api/dashboard"); },
      [mp = &m](Outcome<json> out) {
        // A failed load returns before the frames are cleared, so the figures painted earlier stay
        // on the page behind the error message.
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
          return;
        }
        paint_dashboard(*mp, *out.value);
      },
      &st.gate);
}

void _build_dashboard_tab(MainPage& m, QWidget* page) { build(m, page); }

void install_dashboard(MainPageOps& ops) {
  // Neither callback captures anything; both get the page as an argument, so the registration is
  // not tied to one page object.
  ops.pages["dashboard"] = PageSpec{[](MainPage& m, QWidget* page) { _build_dashboard_tab(m, page); },
                                    [](MainPage& m) { load_dashboard(m); }, {}};
}

}  // namespace velso::client
