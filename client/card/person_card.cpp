// The person card installed as the main page's built-in operations.
#include "client/card/person_card.hpp"

#include <nlohmann/json.hpp>

#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"

namespace velso::client {

namespace card {

// Finds and reopens record windows, and connects the person card to the main page.
// install_person_card puts the card functions into the operation table, and the MainPage methods
// below look operations up there on each call, so an operation replaced later takes effect for
// every caller of the method. The grid and the clipboard copy are called directly instead.
ShellDialog* open_record_window(MainPage& m, const char* id_property, long long id, const QString& title) {
  for (ShellDialog* w : m.findChildren<ShellDialog*>(QString(), Qt::FindDirectChildrenOnly))
    if (w->isVisible() && w->property(id_property).toLongLong() == id && w->windowTitle().startsWith(title)) return w;
  return nullptr;
}

DialogShell reuse_record_window(ShellDialog* open) {
  open->raise();
  open->activateWindow();
  // The parts are looked up by type and object name, and a part that is not found is null.
  return {open, open->findChild<DialogCard*>(), open->findChild<QWidget*>(QStringLiteral("dialogBox"))};
}

bool shows_resident(const QWidget* win, long long rid) {
  // A null win answers false before any property is read.
  return win && win->property(RESIDENT_PROPERTY).toLongLong() == rid &&
         win->windowTitle().startsWith(QStringLiteral("人员卡片"));
}

bool card_writable(const MainPage& m, const QWidget* win) {
  // Without a window the page's own right decides alone; a window can only take the right away.
  return m.can_write && !(win && win->property(READ_ONLY).toBool());
}

void install_person_card(MainPageOps& ops) {
  ops.open_resident_card.replace([](MainPage& m, long long rid) { open_resident_card(m, rid); });
  ops.open_selected_resident_card.replace([](MainPage& m) { open_selected_resident_card(m); });
  ops.fill_resident_card.replace([](MainPage& m, const CardFillArgs& a) { fill_resident_card(m, a); });
  ops.make_person_card.replace([](MainPage& m, QWidget* parent, const json& member, const PersonCardArgs& a) {
    return make_person_card(m, parent, member, a);
  });
  ops.copyable_field.replace([](MainPage& m, QWidget* parent, const QString& label, const QString& value, QWidget* win) {
    return copyable_field(m, parent, label, value, win);
  });
  using ListCommand = decltype(ops.list_command)::Op;
  // Wraps instead of replacing, so every other command still reaches the handler that was there
  // before.
  ops.list_command.wrap([](ListCommand inner) -> ListCommand {
    return [inner](MainPage& m, const std::string& kind, const std::string& command) {
      // Goes through the page's method, and so through the operation table, rather than straight
      // to the card function.
      if (command == "open_selected_resident_card") return m.open_selected_resident_card();
      inner(m, kind, command);
    };
  });
}

}  // namespace card

void MainPage::open_resident_card(long long rid) { ops().open_resident_card(*this, rid); }
void MainPage::open_selected_resident_card() { ops().open_selected_resident_card(*this); }
void MainPage::_fill_resident_card(const CardFillArgs& args) { ops().fill_resident_card(*this, args); }
QFrame* MainPage::_make_person_card(QWidget* parent, const json& member, const PersonCardArgs& args) {
  return ops().make_person_card(*this, parent, member, args);
}
QFrame* MainPage::_copyable_field(QWidget* parent, const QString& label, const QString& value, QWidget* win) {
  return ops().copyable_field(*this, parent, label, value, win);
}
QFrame* MainPage::_render_person_card_grid(QWidget* parent, const json& people, const CardGridArgs& args) {
  // Not looked up in the table, so replacing an operation does not change the grid.
  return card::render_person_card_grid(*this, parent, people, args);
}
void MainPage::_copy_to_clipboard(const QString& text, const QString& field, QWidget* host) {
  card::copy_to_clipboard(*this, text, field, host);
}
// This operation and paint_history_trio are not among those install_person_card sets.
void MainPage::open_dossier(long long hid, std::optional<long long> focus_rid) { ops().open_dossier(*this, hid, focus_rid); }
void MainPage::_paint_history_trio(QWidget* host, const HistoryTrioArgs& args) {
  ops().paint_history_trio(*this, host, args);
}

}  // namespace velso::client
