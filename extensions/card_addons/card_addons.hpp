// The four person-card add-ons, wrapping the card's building blocks in this
// order: pens beside editable chips (resident_card_pen), whole member rows
// clickable (resident_card_member_click), repeated tags and benefit lines
// removed before a card is drawn (resident_card_tags_dedupe), and the card's
// own layout kept (resident_card_layout_b, a pass-through).
#pragma once
#include <string>

#include <QString>

#include "client/core/json.hpp"
#include "extensions/loaders.hpp"

class QWidget;

namespace velso::client {
class MainPage;
}

namespace velso::ext::card {

inline constexpr const char* PEN_MARKER = "_velso_card_pen_v1";
inline constexpr const char* CLICK_MARKER = "_velso_card_member_click_v2";
inline constexpr const char* CLICK_FILL_TAG = "_velso_member_click_fill_wrapped";
inline constexpr const char* CLICK_GRID_TAG = "_velso_member_click_open_wrapped";
inline constexpr const char* TAGS_MARKER = "_velso_card_tags_dedupe_v3";
inline constexpr const char* LAYOUT_MARKER = "_velso_card_layout_b_v5";
// The member record of the card being built, on its window.
inline constexpr const char* EDIT_PERSON = "_velso_edit_person";
// On a row made clickable.
inline constexpr const char* ROW_MARKER = "_velso_member_row_click_v2";
inline constexpr const char* ROW_HOVER = "#E8F3F0";

inline constexpr const char* PEN_PROOF = "_velso_resident_card_pen.txt";
inline constexpr const char* TAGS_PROOF = "_velso_resident_card_tags_dedupe.txt";
inline constexpr const char* LAYOUT_PROOF = "_velso_resident_card_layout_b.txt";
inline constexpr const char* CLICK_PROOF = "_velso_resident_card_member_click.txt";

Module resident_card_pen_module(Loaders& loaders);
Module resident_card_member_click_module(Loaders& loaders);
Module resident_card_tags_dedupe_module(Loaders& loaders);
Module resident_card_layout_b_module(Loaders& loaders);

// The installs on the client's main-page class; each answers whether it changed something.
bool install_pen(Loaders& loaders);
bool install_member_click(Loaders& loaders);
bool install_tags_dedupe(Loaders& loaders);
bool install_layout_b(Loaders& loaders);

// The field editor of a chip's pen (modal over the window holding the chip).
void open_field_editor(Loaders& loaders, client::MainPage& m, QWidget* win, const QString& label, const json& person,
                       const QString& current);
// One scan of a window: rows of "查看" / "看卡片" buttons made clickable;
// answers how many became so.
int scan_member_rows(Loaders& loaders, QWidget* win);

}  // namespace velso::ext::card
