// Fonts, colours and the stylesheet the client draws with, all taken from
// the palette C; the named table style Velso.Treeview.
#pragma once
#include <string>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QString>

#include "client/core/list_layout.hpp"
#include "client/core/theme.hpp"

class QAbstractItemView;
class QApplication;
class QLabel;
class QProxyStyle;
class QStyle;
class QWidget;

namespace velso::client {

inline constexpr const char* FONT_UI = "Microsoft YaHei UI";
inline constexpr const char* FONT_DISPLAY = "等线";
inline constexpr const char* TREEVIEW_STYLE = "Velso.Treeview";

enum class Weight { normal, bold };

// Makes the two families resolve to an installed CJK font where they are missing.
void install_font_fallbacks();
// Sizes are pixels.
QFont _font(int size = 13, Weight weight = Weight::normal);
QFont _display(int size = 28, Weight weight = Weight::bold);

QColor qcolor(std::string_view hex);
// The palette colour as a stylesheet value.
QString css(const std::string& hex);

// Fusion style, fallback fonts and the stylesheet of the palette for the
// whole application.
void apply_client_look(QApplication& app);
QString app_stylesheet(const Palette& p);
// A style drawing "*" for each typed password character, over base (Fusion when null).
QProxyStyle* star_password_style(QStyle* base = nullptr);

// A transparent label in font and colour.
QLabel* plain_label(const QString& text, QWidget* parent, const QFont& font, const std::string& colour);

// A push button's stylesheet in a tone (radius in px), and a white choice box
// with the accent arrow.
QString tone_button_style(Tone tone, int radius = 10);
QString choice_box_style();

// Configures Velso.Treeview once for the root window's widgets.
void style_treeview(QWidget* root);
// Gives a tree or table view the Velso.Treeview look (row height, headings, selection).
void use_treeview_style(QAbstractItemView* view);

}  // namespace velso::client
