// The own-password dialog, the house-map launch and the installation of
// the settings pages.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "client/forms/form_kit.hpp"
#include "client/pages/settings/settings_pages.hpp"
#include "client/pages/settings/settings_rules.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/ui_services.hpp"
#include "storage/prefs.hpp"
#include "util/text.hpp"

namespace velso::client::settings {

// The OK handler runs in a fixed order: check the input locally, post it, take over a new token,
// update the remembered login, then close. A refused check or a failed post returns early and
// leaves the dialog open with the typed text.
void change_password_dialog(MainPage& m) {
  m.user["_must_change_password"] = false;
  DialogShell sh = _dialog_shell(&m, QStringLiteral("修改密码"), QStringLiteral("480x420"), false);
  sh.window->setMinimumSize(460, 400);
  // The button's handler holds a copy of this shared pointer, so the map of entries lives on after
  // this function has returned.
  auto store = std::make_shared<EntryStore>();
  QLabel* note = wrap_label(QStringLiteral("请填写原密码与新密码，新密码至少 6 位。"), sh.box, _font(12), C.muted, 400);
  forms::add_field_widget(sh.box, note);
  const std::pair<const char*, const char*> entries[] = {
      {"原密码", "old_password"}, {"新密码（至少6位）", "new_password"}, {"确认新密码", "new2"}};
  for (const auto& [label, key] : entries) {
    _entry(sh.box, q(label), *store, q(key), 400);
    QLineEdit* e = (*store)[q(key)];
    e->setObjectName(q(key));
    e->setEchoMode(QLineEdit::Password);
  }
  // A QPointer turns null once the dialog is destroyed, and the test before close() relies on
  // that.
  QPointer<QDialog> win = sh.window;
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("确定"), [mp = &m, win, store] {
    MainPage& page = *mp;
    auto typed = [&](const char* key) { return (*store)[q(key)]->text().toStdString(); };
    const std::string fresh = typed("new_password");
    // The two new entries are compared as typed, and only afterwards is the value trimmed for
    // sending. " abcdef " typed twice passes and goes out as "abcdef", while "abcdef" against
    // "abcdef " is refused. The old password is sent exactly as typed.
    std::string problem = new_password_problem(fresh, typed("new2"));
    if (!problem.empty()) return page.services().show_error(win, QStringLiteral("失败"), q(problem));
    const std::string trimmed = text::strip(fresh);
    try {
      json reply =
          page.http().post("/api/me/password", json{{"old_password", typed("old_password")}, {"new_password", trimmed}});
      // The change ends the tokens issued before it: carry on with the next one.
      if (reply.is_object() && reply.contains("token") && reply["token"].is_string())
        page.http().set_token(reply["token"].get<std::string>());
    } catch (const std::exception& e) {
      return page.services().show_error(win, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
    }
    try {
      // By now the server has accepted the new password, so an exception while updating the
      // remembered login is swallowed: it must not look like a failed change. The trimmed value is
      // stored because that is the one the server received.
      storage::update_remembered_login_if_enabled(trimmed);
    } catch (const std::exception&) {
    }
    if (win) win->close();
    page.services().show_info(&page, QStringLiteral("完成"),
                              QStringLiteral("密码已修改。若勾选了记住密码，下次登录将使用新密码。"));
  });
  forms::submit_on_enter((*store)[QStringLiteral("new2")], ok);
}

// The default does nothing, so the launcher can call the hook without testing it. Being a static
// behind a reference, it is one hook shared by all callers.
Hook<void(const HouseMapArgs&)>& open_house_map() {
  static Hook<void(const HouseMapArgs&)> hook{[](const HouseMapArgs&) {}};
  return hook;
}

void open_house_satellite_map(MainPage& m) {
  HouseMapArgs args;
  // Parent, api and colors are borrowed pointers to the page, its HTTP client and the global
  // palette. The map window must not use them after the page is gone.
  args.parent = &m;
  args.api = &m.http();
  args.can_write = m.can_write;
  args.is_admin = m.is_admin;
  args.colors = &C;
  args.font = [](int size, Weight weight) { return _font(size, weight); };
  auto org = m.user.find("_org");
  // The page's own profile wins when it is a non-empty object, then the "_org" of the signed-in
  // user. If neither fits, args.org stays the empty object it starts as.
  if (m.org.is_object() && !m.org.empty())
    args.org = m.org;
  else if (org != m.user.end() && org->is_object())
    args.org = *org;
  open_house_map()(args);
}

void install_settings_pages(MainPageOps& ops) {
  // Only the village page has work in its second function, since its data comes from the server.
  // The theme and autostart pages fill themselves while they are built, so theirs are empty.
  ops.pages["village"] = PageSpec{[](MainPage& m, QWidget* page) { _build_village_tab(m, page); },
                                  [](MainPage& m) { load_village(m); }, {}};
  ops.pages["theme"] = PageSpec{[](MainPage& m, QWidget* page) { _build_theme_tab(m, page); }, [](MainPage&) {}, {}};
  ops.pages["autostart"] =
      PageSpec{[](MainPage& m, QWidget* page) { _build_autostart_tab(m, page); }, [](MainPage&) {}, {}};
  ops.change_password_dialog.replace([](MainPage& m) { change_password_dialog(m); });
  using ListCommand = decltype(ops.list_command)::Op;
  // The wrapper captures the previous handler and passes it every command except the map launch.
  // Dropping that call would silence the other list commands.
  ops.list_command.wrap([](ListCommand inner) -> ListCommand {
    return [inner](MainPage& m, const std::string& kind, const std::string& command) {
      // The kind is not looked at: this command opens the map from whichever list sends it.
      if (command == "open_house_satellite_map") return open_house_satellite_map(m);
      inner(m, kind, command);
    };
  });
}

}  // namespace velso::client::settings
