// The person card ("人员卡片"): the window with its pool of reads and two
// paints guarded by a generation, the fill of the whole window with the
// column flow of household and family blocks, and the building blocks the
// household dossier shares (the person card frame, the click-to-copy chip
// and its toast, the responsive card grid). They install themselves as the
// main page's built-in operations.
#pragma once
#include <optional>
#include <string>

#include <QString>

#include "client/core/json.hpp"
#include "client/ui/record_ops.hpp"

class QFrame;
class QLabel;
class QWidget;

namespace velso::client {

class MainPage;
struct MainPageOps;
class ShellDialog;
struct DialogShell;

namespace card {

void install_person_card(MainPageOps& ops);

// The built-in operations.
void open_resident_card(MainPage& m, long long rid);
void open_selected_resident_card(MainPage& m);
void fill_resident_card(MainPage& m, const CardFillArgs& a);
QFrame* make_person_card(MainPage& m, QWidget* parent, const json& member, const PersonCardArgs& a);
QFrame* copyable_field(MainPage& m, QWidget* parent, const QString& label, const QString& value, QWidget* win);
QFrame* render_person_card_grid(MainPage& m, QWidget* parent, const json& people, const CardGridArgs& a);
void copy_to_clipboard(MainPage& m, const QString& text, const QString& field, QWidget* host);

// The window properties that name the record a card or dossier window shows.
inline constexpr const char* RESIDENT_PROPERTY = "velsoResidentId";
inline constexpr const char* HOUSEHOLD_PROPERTY = "velsoHouseholdId";

// The record window of the main page still open for the record (its title
// beginning with title), null when none: one card per resident and one
// dossier per household, refreshed in place.
ShellDialog* open_record_window(MainPage& m, const char* id_property, long long id, const QString& title);
// The open window's parts, brought to the front.
DialogShell reuse_record_window(ShellDialog* open);
// Whether win is the person card window of that resident.
bool shows_resident(const QWidget* win, long long rid);

// Object names other code finds a card window's parts by.
inline constexpr const char* HISTORY_HOST = "_history_trio_host";
inline constexpr const char* CARD_ACTIONS = "_card_actions";
// On a button that opens a resident's card: that resident's id.
inline constexpr const char* OPENS_RESIDENT = "_velso_opens_resident";
inline constexpr const char* COPY_TOAST = "copyToast";
// The frame beside the own card where an add-on puts what belongs to the
// person (the ID photo); its content is kept when the card is painted again.
inline constexpr const char* PHOTO_SLOT = "_card_photo_slot";

// On a card window whose resident lies in the recycle bin: the card is
// for reading only, for the card's own buttons and the add-ons alike.
inline constexpr const char* READ_ONLY = "_velso_card_read_only";
// Whether the card in win may change records: a writer's card, not read-only.
bool card_writable(const MainPage& m, const QWidget* win);

// A label of the card's look: font size, colour, bold, wrapped at wrap px (0: no wrap).
QLabel* card_label(const QString& text, QWidget* parent, int size, const std::string& colour, bool bold = false,
                   int wrap = 0);

}  // namespace card
}  // namespace velso::client
