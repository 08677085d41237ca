// The theme page: one card per colour theme, applied by storing the choice
// and restarting the client.
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "client/forms/form_kit.hpp"
#include "client/pages/settings/settings_pages.hpp"
#include "client/ui/app.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client::settings {

namespace {

// Returns a pointer into THEMES, or null when the table has no such id. Callers test for null
// because the id comes from the stored setting or the page state.
const Theme* theme_of(const std::string& id) {
  for (const auto& t : THEMES)
    if (t.id == id) return &t;
  return nullptr;
}

QString theme_name(const Theme& t) { return t.name.empty() ? q(t.id) : q(t.name); }

// The thick border marks the theme in use, while the radio button marks the choice. They part as
// soon as another card is picked, because the border is set only when the card is built. The
// button group in the state must already exist.
QFrame* theme_card(MainPage& m, QWidget* parent, const Theme& t, bool current) {
  auto& st = m.state<ThemeState>();
  auto* card = new QFrame(parent);
  // The style sheet selects the card by this name. QLabel is itself a QFrame, so a rule for plain
  // QFrame would also draw the border around the labels inside the card.
  card->setObjectName("theme_card_" + q(t.id));
  if (current)
    card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 2px solid %3; border-radius: 12px; }")
                            .arg(card->objectName(), css(C.accent_soft), css(C.accent)));
  else
    card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
                            .arg(card->objectName(), css(C.panel), css(C.line)));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(6);
  for (auto colour : t.swatch) {
    auto* block = new QFrame(card);
    block->setFixedSize(24, 36);
    block->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 6px;")
                             .arg(q(colour), css(C.line)));
    row->addWidget(block);
  }
  row->addSpacing(12);
  auto* words = new QVBoxLayout();
  words->setSpacing(2);
  words->addWidget(plain_label(q(t.name), card, _font(15, Weight::bold), C.ink));
  words->addWidget(plain_label(q(t.desc), card, _font(12), C.muted));
  row->addLayout(words, 1);
  auto* pick = new QRadioButton(QStringLiteral("选用"), card);
  pick->setObjectName("theme_pick_" + q(t.id));
  pick->setFont(_font(13));
  // Set before the signal is connected, so the initial check does not run the handler below.
  pick->setChecked(t.id == st.chosen);
  // Qt makes radio buttons exclusive by themselves only among siblings, and each of these sits in
  // its own card. Without the shared group, several themes could be checked at once.
  st.radios->addButton(pick);
  // Picking a card fires toggled twice, off for the old button and on for the new one; only the
  // latter may write the choice. The id is copied into a string, so the handler does not depend on
  // the loop's theme reference.
  QObject::connect(pick, &QRadioButton::toggled, &m, [mp = &m, id = std::string(t.id)](bool on) {
    if (on) mp->state<ThemeState>().chosen = id;
  });
  row->addWidget(pick);
  return card;
}

}  // namespace

void _build_theme_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<ThemeState>();
  const std::string current = get_theme_id();
  // Each build starts again from the theme in use. The choice and the group both have to be set
  // before the cards are made, because theme_card reads them.
  st.chosen = current;
  st.radios = new QButtonGroup(page);
  st.radios->setExclusive(true);
  const Theme* now = theme_of(current);

  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(24, 18, 24, 16);
  col->setSpacing(10);
  auto* head = new QHBoxLayout();
  // An id that is not in the table is shown as it is, in place of a name.
  head->addWidget(plain_label(QStringLiteral("当前风格：") + (now ? theme_name(*now) : q(current)), page,
                              _font(14, Weight::bold), C.ink));
  head->addStretch(1);
  head->addWidget(plain_label(QStringLiteral("点选下方风格后点「应用」，客户端将自动重启"), page, _font(12), C.muted));
  col->addLayout(head);

  QWidget* inner = nullptr;
  col->addWidget(transparent_scroll(page, &inner), 1);
  auto* cards = new QVBoxLayout(inner);
  cards->setContentsMargins(0, 0, 6, 0);
  cards->setSpacing(8);
  for (const auto& t : THEMES) cards->addWidget(theme_card(m, inner, t, t.id == current));
  cards->addStretch(1);

  auto* foot = new QHBoxLayout();
  foot->setSpacing(10);
  QPushButton* apply = forms::tone_button(QStringLiteral("应用所选风格"), page, Tone::accent, 36, 130);
  QPushButton* reset = forms::tone_button(QStringLiteral("恢复默认（政务朱红）"), page, Tone::soft, 36, 170);
  QObject::connect(apply, &QPushButton::clicked, &m, [mp = &m] { apply_selected_theme(*mp); });
  QObject::connect(reset, &QPushButton::clicked, &m, [mp = &m] {
    // The default takes the same route as a picked theme, so it too is confirmed, stored and
    // followed by a restart.
    mp->state<ThemeState>().chosen = std::string(DEFAULT_THEME_ID);
    apply_selected_theme(*mp);
  });
  foot->addWidget(apply);
  foot->addWidget(reset);
  foot->addStretch(1);
  col->addLayout(foot);
}

// The order is confirm, store, recolour, restart. Answering no, or a failure to store, returns
// before the palette is touched, so the running client keeps its colours.
void apply_selected_theme(MainPage& m) {
  auto& st = m.state<ThemeState>();
  const std::string current = get_theme_id();
  // With nothing chosen the current theme is used, which leads to the question about applying it
  // again.
  const std::string id = st.chosen.empty() ? current : st.chosen;
  const Theme* t = theme_of(id);
  if (!t) return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请选择一种风格"));
  const QString name = theme_name(*t);
  const QString question = id == current ? QStringLiteral("当前已是「%1」。仍要重新应用并重启吗？").arg(name)
                                         : QStringLiteral("将切换为「%1」并重启客户端，是否继续？").arg(name);
  if (!m.services().ask_yes_no(&m, QStringLiteral("确认"), question)) return;
  try {
    // Storing comes before the restart because the restarted client has to find the new choice in
    // its settings.
    set_theme_id(id);
  } catch (const std::exception& e) {
    return m.services().show_error(&m, QStringLiteral("失败"), q(e.what()));
  }
  apply_theme_to(C, id);
  // The cast gives null when the page's top-level window is not an App. The theme is stored by
  // then, so the user is only asked to restart by hand.
  if (auto* root = qobject_cast<App*>(m.window()))
    root->restart_app();
  else
    m.services().show_info(&m, QStringLiteral("已保存"), QStringLiteral("风格已保存，请手动重启客户端后生效"));
}

}  // namespace velso::client::settings
