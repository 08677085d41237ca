// Client look: fonts with CJK fallbacks, the palette stylesheet, the table style.
#include "client/ui/style.hpp"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTableView>
#include <QTreeView>

namespace velso::client {

namespace {

// Installed CJK families that stand in for the two Windows fonts, best first.
const QStringList& cjk_fallbacks() {
  // The order is kept when these become substitutions, so put a preferred family earlier.
  static const QStringList list{"Microsoft YaHei UI", "Microsoft YaHei", "WenQuanYi Micro Hei",
                                "Noto Sans CJK SC",   "Source Han Sans SC", "WenQuanYi Zen Hei",
                                "Droid Sans Fallback"};
  return list;
}

// Compares whole family names, ignoring case. The font database needs the application object to
// exist first.
bool has_family(const QString& family) { return QFontDatabase::families().contains(family, Qt::CaseInsensitive); }

// The size is in pixels, as in the stylesheets' font-size, so fonts set in code and in rules
// match. It must be above zero.
QFont make_font(const QString& family, int size, Weight weight) {
  QFont f(family);
  f.setPixelSize(size);
  f.setWeight(weight == Weight::bold ? QFont::Bold : QFont::Normal);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

}  // namespace

// For each of the two client fonts that is not installed, registers the installed fallbacks as its
// substitutes. With only Noto Sans CJK SC and WenQuanYi Micro Hei present, the list becomes
// WenQuanYi Micro Hei, then Noto Sans CJK SC. If none is present nothing is registered and Qt
// picks a font itself. Run it before the first _display call, which remembers whether substitutes
// exist.
void install_font_fallbacks() {
  for (const char* family : {FONT_UI, FONT_DISPLAY}) {
    QString name = QString::fromUtf8(family);
    if (has_family(name)) continue;
    QStringList subs;
    for (const auto& f : cjk_fallbacks())
      if (f != name && has_family(f)) subs << f;
    if (!subs.isEmpty()) QFont::insertSubstitutions(name, subs);
  }
}

QFont _font(int size, Weight weight) { return make_font(QString::fromUtf8(FONT_UI), size, weight); }

QFont _display(int size, Weight weight) {
  // Decided once, on the first call, and kept for the life of the process: fallbacks registered
  // later do not change it. The display font counts as usable when it is installed or has a
  // substitute.
  static const bool usable = [] {
    QString display = QString::fromUtf8(FONT_DISPLAY);
    return has_family(display) || !QFont::substitutes(display).isEmpty();
  }();
  if (usable) return make_font(QString::fromUtf8(FONT_DISPLAY), size, weight);
  return _font(size, weight);
}

// The size is passed along because a string_view need not end in a null. Text that Qt cannot parse
// gives an invalid QColor.
QColor qcolor(std::string_view hex) { return QColor(QString::fromLatin1(hex.data(), qsizetype(hex.size()))); }
QString css(const std::string& hex) { return QString::fromStdString(hex); }

// Each block fills its numbered places in one arg call, so a place may repeat, as %3 does for
// borders, and a new colour goes at the end of the list to keep the others' numbers. A focused
// read-only QLineEdit gets the accent border together with the read-only colours, since that rule
// sets no border. The role rules match the velsoRole property, so a button whose role changes
// after it was polished must be polished again.
QString app_stylesheet(const Palette& p) {
  auto c = [](const std::string& v) { return QString::fromStdString(v); };
  QString s;
  s += QStringLiteral(
           "QToolTip { background: %1; color: %2; border: 1px solid %3; padding: 4px 6px; }\n"
           "QLineEdit { background: #FFFFFF; color: %2; border: 1px solid %3; border-radius: 8px;"
           " padding: 0 10px; selection-background-color: %4; selection-color: #FFFFFF; }\n"
           "QLineEdit:focus { border: 1px solid %4; }\n"
           "QLineEdit:read-only { background: %5; color: %6; }\n"
           "QCheckBox { color: %7; spacing: 8px; }\n"
           "QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid %3; border-radius: 4px;"
           " background: #FFFFFF; }\n"
           "QCheckBox::indicator:checked { background: %4; border: 1px solid %4; image: none; }\n"
           "QScrollArea { background: transparent; border: none; }\n"
           "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }\n"
           "QScrollBar::handle:vertical { background: %3; border-radius: 4px; min-height: 30px; }\n"
           "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }\n"
           "QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }\n"
           "QScrollBar::handle:horizontal { background: %3; border-radius: 4px; min-width: 30px; }\n"
           "QDialog, QMessageBox { background: %8; }\n"
           "QComboBox { background: #FFFFFF; color: %2; border: 1px solid %3; border-radius: 8px; padding: 0 8px; }\n"
           "QComboBox:focus { border: 1px solid %4; }\n")
           .arg(c(p.panel), c(p.ink), c(p.line), c(p.accent), c(p.stat), c(p.muted), c(p.ink2), c(p.bg));
  // Buttons by role: primary (accent) and soft (accent_soft).
  s += QStringLiteral(
           "QPushButton[velsoRole=\"primary\"] { background: %1; color: #FFFFFF; border: none; }\n"
           "QPushButton[velsoRole=\"primary\"]:hover { background: %2; }\n"
           "QPushButton[velsoRole=\"primary\"]:disabled { background: %3; color: %4; }\n"
           "QPushButton[velsoRole=\"soft\"] { background: %5; color: %6; border: none; }\n"
           "QPushButton[velsoRole=\"soft\"]:hover { background: %7; }\n")
           .arg(c(p.accent), c(p.accent_hover), c(p.line), c(p.muted), c(p.accent_soft), c(p.ink2), c(p.line));
  return s;
}

namespace {
// The client's style over Fusion: password entries show "*" for each typed
// character, and a choice box's arrow is an accent chevron (a stylesheet
// without a drop-down rule leaves the arrow to this style).
class StarPasswordStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* ret) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // The cast fails for other widgets and for a null widget, so their down arrows are still drawn
    // by the base style.
    if (element == PE_IndicatorArrowDown && qobject_cast<const QComboBox*>(widget)) {
      draw_chevron(option->rect, painter, option->state & State_Enabled);
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

 private:
  static void draw_chevron(const QRect& box, QPainter* p, bool enabled) {
    // The chevron is 9 wide and 4.5 high around the centre: a 20 by 20 box at the origin gives
    // (5.5, 8), (10, 12.5) and (14.5, 8).
    const QPointF c = QRectF(box).center();
    QPainterPath path;
    path.moveTo(c.x() - 4.5, c.y() - 2.0);
    path.lineTo(c.x(), c.y() + 2.5);
    path.lineTo(c.x() + 4.5, c.y() - 2.0);
    // The caller goes on using this painter, so its pen, brush and hints must come back unchanged.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(QPen(qcolor(enabled ? C.accent : C.muted), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p->setBrush(Qt::NoBrush);
    p->drawPath(path);
    p->restore();
  }
};
}  // namespace

// The proxy takes ownership of base. Without one it forwards to the platform's default style.
QProxyStyle* star_password_style(QStyle* base) { return base ? new StarPasswordStyle(base) : new StarPasswordStyle(); }

QLabel* plain_label(const QString& text, QWidget* parent, const QFont& font, const std::string& colour) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(QString::fromStdString(colour)));
  return l;
}

// White text is the default, which soft and paging replace. There is no default case, so a new
// Tone needs its own or its background and hover stay empty. The chained arg calls each fill the
// lowest places left: colours take %1 to %3, the radius %4, the disabled colours %5 and %6. The
// disabled rule comes last so that it wins over hover at equal weight.
QString tone_button_style(Tone tone, int radius) {
  QString bg, hover, fg = QStringLiteral("#FFFFFF");
  switch (tone) {
    case Tone::accent:
      bg = css(C.accent), hover = css(C.accent_hover);
      break;
    case Tone::soft:
      bg = css(C.accent_soft), hover = css(C.line), fg = css(C.ink2);
      break;
    case Tone::ink:
      bg = css(C.ink), hover = QStringLiteral("#122824");
      break;
    case Tone::danger:
      bg = QStringLiteral("#8B3A3A"), hover = QStringLiteral("#6F2E2E");
      break;
    case Tone::paging:
      bg = css(C.accent_soft), hover = QStringLiteral("#C9E2DB"), fg = css(C.ink);
      break;
  }
  return QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: %4px; padding: 0 6px; }"
             " QPushButton:hover { background: %3; }"
             " QPushButton:disabled { background: %5; color: %6; }")
      .arg(bg, fg, hover)
      .arg(radius)
      .arg(css(C.line), css(C.muted));
}

QString choice_box_style() {
  // No rule for the drop-down: the stylesheet then leaves its arrow to the
  // client's style, which draws the accent chevron.
  return QStringLiteral(
             "QComboBox { background: #FFFFFF; color: %1; border: 1px solid %2; border-radius: 8px; padding: 0 8px; }"
             " QComboBox:focus { border: 1px solid %3; }")
      .arg(css(C.ink), css(C.line), css(C.accent));
}

// Fallbacks are registered before any font is made here, because _display keeps its first answer.
// If Fusion cannot be created the current style stays, without the star characters and the
// chevron. The application takes ownership of the style.
void apply_client_look(QApplication& app) {
  if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(star_password_style(fusion));
  install_font_fallbacks();
  app.setFont(_font());
  app.setStyleSheet(app_stylesheet(C));
}

// Adds the table rules to root's sheet once, with a property as the marker, so repeated calls do
// not grow the sheet. They reach only views inside root that use_treeview_style has tagged. Root's
// existing sheet must consist of full rules with selectors, as bare declarations cannot be joined
// to rules. Code that later replaces that sheet must also clear the marker, or the rules will not
// be added again.
void style_treeview(QWidget* root) {
  if (!root || root->property("velsoTreeviewStyled").toBool()) return;
  auto c = [](const std::string& v) { return QString::fromStdString(v); };
  const QString sel = QStringLiteral("[velsoStyle=\"%1\"]").arg(QString::fromLatin1(TREEVIEW_STYLE));
  QString rules = QStringLiteral(
                      "QTreeView%1, QTableView%1 { background: %2; alternate-background-color: %2; color: %3;"
                      " border: none; gridline-color: %4; selection-background-color: %5;"
                      " selection-color: #FFFFFF; outline: 0; font-family: \"%6\"; font-size: 13px; }\n"
                      "QTreeView%1::item, QTableView%1::item { border: none; padding: 0 6px; }\n"
                      "QTreeView%1::item { height: 36px; }\n"
                      "QTreeView%1::item:selected, QTableView%1::item:selected { background: %5; color: #FFFFFF; }\n"
                      "QTreeView%1 QHeaderView::section, QTableView%1 QHeaderView::section { background: %7;"
                      " color: %8; border: none; padding: 12px 10px; font-family: \"%6\"; font-size: 13px;"
                      " font-weight: bold; }\n"
                      "QTreeView%1 QHeaderView::section:hover, QTableView%1 QHeaderView::section:hover"
                      " { background: %9; }\n"
                      "QTableView%1 QTableCornerButton::section { background: %7; border: none; }\n")
                      .arg(sel, c(C.panel), c(C.ink), c(C.line), c(C.accent), QString::fromUtf8(FONT_UI),
                           c(C.topbar), c(C.ink2), c(C.accent_soft));
  root->setStyleSheet(root->styleSheet() + rules);
  root->setProperty("velsoTreeviewStyled", true);
}

void use_treeview_style(QAbstractItemView* view) {
  if (!view) return;
  view->setProperty("velsoStyle", QString::fromLatin1(TREEVIEW_STYLE));
  view->setFrameShape(QFrame::NoFrame);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Other kinds of item view get only the property, the missing frame and row selection.
  if (auto* tree = qobject_cast<QTreeView*>(view)) {
    // Lets the tree measure one row and use its height for all, which holds because the item rule
    // fixes it at 36px.
    tree->setUniformRowHeights(true);
    tree->setRootIsDecorated(false);
    tree->header()->setHighlightSections(false);
  } else if (auto* table = qobject_cast<QTableView*>(view)) {
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setMinimumSectionSize(36);
    // A table takes its row height from the vertical header even while that is hidden, so 36 here
    // matches the tree's item rule.
    table->verticalHeader()->setDefaultSectionSize(36);
    table->horizontalHeader()->setHighlightSections(false);
    table->setShowGrid(false);
  }
  // Re-read the stylesheet now that the property selects the rules.
  view->style()->unpolish(view);
  view->style()->polish(view);
}

}  // namespace velso::client
