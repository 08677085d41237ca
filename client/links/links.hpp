// The family-link dialogs of the person card: the manual link, the smart
// link from the relations to the head, and the removal of one link. After
// each change the person card of the resident is opened again.
#pragma once
#include <optional>

class QWidget;

namespace velso::client {

class MainPage;
struct MainPageOps;

namespace links {

void install_links(MainPageOps& ops);

void family_link_dialog(MainPage& m, long long rid, QWidget* refresh_win);
void family_smart_link_dialog(MainPage& m, long long rid, QWidget* refresh_win);
void family_unlink(MainPage& m, long long link_id, long long rid, QWidget* refresh_win);

}  // namespace links
}  // namespace velso::client
