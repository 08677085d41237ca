// The account handlers and the second-password gate (see users_admin.hpp).
#include "client/pages/users/users_admin.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/pages/ledger/portal_kit.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client::users_admin {

namespace {

// Both limits are compared with char_count, so they count code points and not UTF-16 units: four
// characters outside the basic plane count as 4, where QString::size would give 8.
constexpr int kPinMin = 4;
constexpr int kPasswordMin = 6;

// Characters as the user counts them.
int char_count(const QString& s) { return int(s.toUcs4().size()); }
// Goes with the length check on second passwords: four spaces have length 4 and would pass
// kPinMin, but are blank and so refused.
bool blank(const QString& s) { return s.trimmed().isEmpty(); }

// An entry that shows "*" for each character.
QLineEdit* secret_entry(QWidget* box, const QString& label, EntryStore& store, const QString& key, int width = 420) {
  // _entry files the new line edit in the store under key, which is why it can be fetched from
  // there right after. The key also becomes the object name, so the widget can be found by the
  // same word the save handler reads it with.
  _entry(box, label, store, key, width);
  QLineEdit* e = store[key];
  e->setObjectName(key);
  e->setEchoMode(QLineEdit::Password);
  return e;
}

// Same contract as secret_entry, but the text stays readable.
QLineEdit* plain_entry(QWidget* box, const QString& label, EntryStore& store, const QString& key, int width = 420) {
  _entry(box, label, store, key, width);
  store[key]->setObjectName(key);
  return store[key];
}

QLabel* note_line(QWidget* box, const QString& text, const std::string& colour, int size = 12) {
  QLabel* l = wrap_label(text, box, _font(size), colour, 440);
  forms::add_field_widget(box, l);
  return l;
}

// name becomes the box's object name. The box's rows keep the order of choices, which callers rely
// on when they turn a row index back into an entry.
QComboBox* choice_field(QWidget* box, const QString& label, const QStringList& choices, const char* name,
                        int width = 420) {
  forms::caption(box, label);
  QComboBox* c = forms::choice_box(box, choices, width, false);
  c->setObjectName(name);
  forms::add_field_widget(box, c);
  return c;
}

// Returns nothing so that a save handler can write "return fail_over(...)": the message is shown
// and the handler ends before anything is sent, without closing the dialog.
void fail_over(MainPage& m, QWidget* win, const QString& text) {
  m.services().show_error(win, QStringLiteral("失败"), text);
}

// Keeps the order and the length of choices, so row n of a combo box filled from it is choices[n].
QStringList labels_of(const std::vector<CadreChoice>& choices) {
  QStringList out;
  for (const auto& c : choices) out << q(c.label);
  return out;
}

// A 0/1 or boolean flag of a record.
bool flag_on(const json& record, const char* key) {
  // Booleans need their own branch because id_at gives none for them. Numbers and numeric strings
  // go through id_at, so 1 and "1" are on, while 0, null, a missing key and unreadable text are
  // off.
  auto it = record.find(key);
  if (it == record.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return id_at(record, key).value_or(0) != 0;
}

std::string username_of(const json& account) { return forms::text_of(account, "username"); }

void warn_no_selection(MainPage& m) {
  m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择账号"));
}

// The selected account's id in the route, or "" after the hint.
std::string selected_path(MainPage& m, json& account) {
  // Fills account for the caller as well, who reads names and flags from it. An empty result means
  // nothing is selected and the hint has been shown, so the caller just returns. For the account
  // with id 7 the result is "/api/users/7", which the handlers send their PUT to.
  account = _selected_user(m);
  if (account.is_null()) {
    warn_no_selection(m);
    return "";
  }
  return "/api/users/" + forms::text_of(account, "id");
}

}  // namespace

// Turns a dialog that is merely shown into a blocking call. The visibility test has to come first:
// a dialog already closed will not emit finished again, and the loop would wait forever. The
// destroyed signal covers a dialog deleted without being finished, for example together with its
// parent.
void wait_closed(QDialog* dialog) {
  QPointer<QDialog> win = dialog;
  if (!win || !win->isVisible()) return;
  QEventLoop loop;
  QObject::connect(dialog, &QDialog::finished, &loop, &QEventLoop::quit);
  QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
  loop.exec();
}

// Reads the teams one by one, in the order of CADRE_TEAMS. That order matters: cadre_choices keeps
// the first occurrence of an id, so someone listed in both the committee and the grid team appears
// with the committee label.
std::vector<CadreChoice> _fetch_cadre_choices(MainPage& m, bool include_unbound_only) {
  std::vector<json> members;
  for (const char* team : CADRE_TEAMS) {
    try {
      // current_only keeps former members out of the reply. An account bound to such a member
      // therefore finds no entry for it here, a case edit_user_cadre_bind handles itself.
      json reply = m.http().get("/api/committee_members", {{"team_type", team},
                                                            {"current_only", "true"},
                                                            {"page", "1"},
                                                            {"page_size", "200"},
                                                            {"online", "true"}});
      if (reply.is_object() && reply.contains("items") && reply["items"].is_array())
        for (const auto& it : reply["items"]) members.push_back(it);
    } catch (const std::exception&) {
      // A team that cannot be read contributes no choices.
    }
  }
  // Ids of cadres some account is already bound to. They are fetched just when the caller wants
  // unbound cadres; if that request fails the set stays empty and no cadre is filtered out.
  std::set<long long> bound;
  if (include_unbound_only) {
    try {
      json reply = m.http().get("/api/users");
      if (reply.is_object() && reply.contains("items") && reply["items"].is_array())
        for (const auto& u : reply["items"])
          if (auto id = id_at(u, "committee_member_id")) bound.insert(*id);
    } catch (const std::exception&) {
    }
  }
  return cadre_choices(members, bound, include_unbound_only);
}

// Takes the first selected top-level row and reads the account id from column 0's user data. The
// full record comes from the cached "users" list, because the row is asked just for the id here.
json _selected_user(MainPage& m) {
  auto* tree = m.findChild<QTreeWidget*>("tree_users");
  if (!tree) return nullptr;
  QTreeWidgetItem* row = nullptr;
  for (int i = 0; i < tree->topLevelItemCount() && !row; ++i)
    if (tree->topLevelItem(i)->isSelected()) row = tree->topLevelItem(i);
  if (!row) return nullptr;
  long long id = row->data(0, Qt::UserRole).toLongLong();
  auto cache = m._last_items.find("users");
  if (cache != m._last_items.end() && cache->second.is_array())
    for (const auto& u : cache->second)
      if (id_at(u, "id") == id) return u;
  // With the cached record gone the handlers still get a usable id for the route. Other fields
  // then read as absent: flags are off and the username is empty.
  return json{{"id", id}};
}

// The function returns while the dialog is still open, so whatever the create handler needs later
// is held in shared pointers or captured by value. The dialog itself is held through a QPointer,
// which turns null if the window is gone by the time a request returns.
void add_user_dialog(MainPage& m) {
  DialogShell sh = _dialog_shell(&m, QStringLiteral("新建账号"), QStringLiteral("520x660"), false);
  sh.window->setMinimumSize(480, 600);
  auto store = std::make_shared<EntryStore>();
  QWidget* box = sh.box;
  plain_entry(box, QStringLiteral("账号*"), *store, QStringLiteral("username"));
  secret_entry(box, QStringLiteral("密码*(至少6位)"), *store, QStringLiteral("password"));
  QLineEdit* display = plain_entry(box, QStringLiteral("显示名"), *store, QStringLiteral("display_name"));
  QStringList roles;
  for (const auto& r : ROLE_CHOICES) roles << q(r.label);
  QComboBox* role = choice_field(box, QStringLiteral("角色*"), roles, "user_role");
  role->setCurrentText(QStringLiteral("录入员"));
  note_line(box, QStringLiteral("管理员：全部权限\u3000录入员：可增删改\u3000只读：仅查看"), C.muted);

  // Just the cadres not bound to an account are offered. The vector is shared with the create
  // handler, which indexes it with the combo box's current row.
  auto cadres = std::make_shared<std::vector<CadreChoice>>(_fetch_cadre_choices(m, true));
  QComboBox* cadre = choice_field(box, QStringLiteral("绑定村干部"), labels_of(*cadres), "user_cadre");
  // A size of 1 means that cadre_choices returned the unbound entry alone, so the note tells the
  // user to register cadres first.
  note_line(box,
            cadres->size() <= 1
                ? QStringLiteral("请先在「村情管理」登记村委/驻村/理财/网格员，再在此绑定；未填显示名时自动用干部姓名")
                : QStringLiteral("可选：关联村情管理中的村委/驻村/理财/网格员；未填显示名时自动用干部姓名"),
            C.muted);
  // Fills in the cadre's name from the label, so "村委·主任 张三" gives "张三". Row 0 is the unbound entry
  // and has no name, and a display name already present is left alone. With display as the context
  // object, the connection ends when that field is destroyed.
  QObject::connect(cadre, &QComboBox::currentIndexChanged, display, [display, cadre](int index) {
    if (index <= 0 || !display->text().trimmed().isEmpty()) return;
    display->setText(q(last_word(cadre->currentText().toStdString())));
  });
  QCheckBox* clerk = forms::check_box(box, QStringLiteral("报账员（可见岚禾账本/报账）"));
  clerk->setObjectName("user_clerk");
  secret_entry(box, QStringLiteral("二次密码*(报账员至少4位)"), *store, QStringLiteral("portal_pin"));

  QPointer<QDialog> win = sh.window;
  _primary_btn(sh.card, QStringLiteral("创建"), [mp = &m, win, store, role, cadre, clerk, cadres] {
    MainPage& page = *mp;
    auto text = [&](const char* key) { return (*store)[QString::fromLatin1(key)]->text(); };
    std::string code = _role_cn_to_en(role->currentText().toStdString());
    if (code != "admin" && code != "staff" && code != "viewer") return fail_over(page, win, QStringLiteral("请选择角色"));
    // Passwords go as typed: the server takes them so.
    json body{{"username", text::strip(text("username").toStdString())},
              {"password", text("password").toStdString()},
              {"display_name", text::strip(text("display_name").toStdString())},
              {"role", code},
              {"is_reimburse_clerk", clerk->isChecked()}};
    // Row 0 is the unbound entry and -1 means no row; in both cases the key is left out of the
    // body instead of being sent as null.
    int at = cadre->currentIndex();
    if (at > 0 && at < int(cadres->size()) && (*cadres)[at].id) body["committee_member_id"] = *(*cadres)[at].id;
    QString pin = text("portal_pin");
    // A clerk needs a second password from the start, so this is checked before the request.
    // Without the clerk box an empty one is fine and is simply not sent.
    if (clerk->isChecked() && (blank(pin) || char_count(pin) < kPinMin))
      return fail_over(page, win, QStringLiteral("报账员必须设置二次密码（至少4位）"));
    if (!pin.isEmpty()) body["portal_pin"] = pin.toStdString();
    if (!portal::sent_ok(page, win, [&] { page.http().post("/api/users", body); })) return;
    // Built while the dialog is still open, because it reads the role box, which belongs to the
    // window closed on the next step.
    const QString done =
        QStringLiteral("已创建账号 %1（%2）").arg(q(body["username"].get<std::string>()), role->currentText());
    if (win) win->close();
    MainPage::ops().load_users(page);
    page.services().show_info(&page, QStringLiteral("完成"), done);
  })->setObjectName("user_create");
  forms::keep_with(sh.window, store);
}

// The route is worked out once, before the dialog opens, and captured by value. A save therefore
// reaches the account that was selected then, even if the selection or the list changes in the
// meantime.
void edit_user_cadre_bind(MainPage& m) {
  json account;
  std::string path = selected_path(m, account);
  if (path.empty()) return;
  // Here cadres bound to accounts are listed too, since the account's own cadre must be among the
  // choices.
  auto choices = std::make_shared<std::vector<CadreChoice>>(_fetch_cadre_choices(m, false));
  std::optional<long long> own = id_at(account, "committee_member_id");
  std::string own_label;
  // The account's present cadre must have a row even when the fetch did not return it. Without one
  // the box would stay on its first row, the unbound entry, and a save with nothing changed would
  // remove the binding. The added row uses the label stored with the account, or "干部#12" for id 12
  // when that label is blank.
  if (own) {
    for (const auto& c : *choices)
      if (c.id == own) own_label = c.label;
    if (own_label.empty()) {
      own_label = forms::text_of(account, "cadre_label");
      if (text::strip(own_label).empty()) own_label = "干部#" + std::to_string(*own);
      choices->push_back({own_label, own});
    }
  }
  DialogShell sh = _dialog_shell(&m, QStringLiteral("绑定村干部 · ") + q(username_of(account)),
                                 QStringLiteral("480x280"), false);
  note_line(sh.box, QStringLiteral("将账号关联到在任村干部（村委/驻村/理财/网格员）"), C.ink2, 13);
  QComboBox* box = choice_field(sh.box, QStringLiteral("村干部"), labels_of(*choices), "user_cadre_bind");
  if (own) box->setCurrentText(q(own_label));
  QPointer<QDialog> win = sh.window;
  _primary_btn(sh.card, QStringLiteral("保存"), [mp = &m, win, box, choices, path] {
    json id = nullptr;
    // The shown text is mapped back to its entry. The unbound entry carries no id and gives JSON
    // null, which is sent explicitly so that the server clears the binding; leaving the key out
    // would not express that.
    for (const auto& c : *choices)
      if (q(c.label) == box->currentText()) {
        id = c.id ? json(*c.id) : json(nullptr);
        break;
      }
    if (!portal::sent_ok(*mp, win, [&] { mp->http().put(path, json{{"committee_member_id", id}}); })) return;
    if (win) win->close();
    MainPage::ops().load_users(*mp);
    mp->services().show_info(mp, QStringLiteral("完成"), QStringLiteral("绑定已保存"));
  })->setObjectName("user_cadre_save");
}

void edit_user_portal_finance(MainPage& m) {
  json account;
  std::string path = selected_path(m, account);
  if (path.empty()) return;
  DialogShell sh = _dialog_shell(&m, QStringLiteral("报账权限 · ") + q(username_of(account)),
                                 QStringLiteral("460x320"), true);
  QCheckBox* flag = forms::check_box(sh.box, QStringLiteral("设为报账员（可进岚禾账本 / 村账报账）"));
  flag->setObjectName("user_clerk_flag");
  flag->setChecked(flag_on(account, "is_reimburse_clerk"));
  // Taken from the account record when the dialog opens; it decides both the note and whether the
  // clerk box may be saved with an empty second password.
  bool has_pin = flag_on(account, "has_portal_pin");
  note_line(sh.box, has_pin ? QStringLiteral("已设置二次密码") : QStringLiteral("尚未设置二次密码"), C.muted);
  if (forms::text_of(account, "role") == "admin")
    note_line(sh.box, QStringLiteral("管理员也可关闭报账员；关闭后账号管理里仍可再打开。"), C.muted);
  auto store = std::make_shared<EntryStore>();
  secret_entry(sh.box, QStringLiteral("设置/重置二次密码(至少4位，留空不改)"), *store, QStringLiteral("portal_pin"));
  QPointer<QDialog> win = sh.window;
  _primary_btn(sh.card, QStringLiteral("保存"), [mp = &m, win, flag, store, has_pin, path] {
    json body{{"is_reimburse_clerk", flag->isChecked()}};
    QString pin = (*store)[QStringLiteral("portal_pin")]->text();
    // An empty field means "leave as it is", so the key is sent just when something was typed.
    // Typed text has to satisfy the length rule even if the clerk box is off.
    if (!pin.isEmpty()) {
      if (blank(pin) || char_count(pin) < kPinMin) return fail_over(*mp, win, QStringLiteral("二次密码至少4位"));
      body["portal_pin"] = pin.toStdString();
    }
    // Making someone a clerk needs a second password from one of two places, already stored or
    // typed now. With has_pin true and the field empty the save goes through and the stored one
    // stays.
    if (flag->isChecked() && pin.isEmpty() && !has_pin)
      return fail_over(*mp, win, QStringLiteral("设为报账员时请填写二次密码"));
    if (!portal::sent_ok(*mp, win, [&] { mp->http().put(path, body); })) return;
    if (win) win->close();
    MainPage::ops().load_users(*mp);
    mp->services().show_info(mp, QStringLiteral("完成"), QStringLiteral("报账权限已保存"));
  })->setObjectName("user_clerk_save");
  forms::keep_with(sh.window, store);
}

// Acts at once, without a dialog, so the main page serves as parent for sent_ok. The list is
// reloaded afterwards so that the row and the cached record show the new status, which the next
// toggle starts from.
void toggle_user_status(MainPage& m) {
  json account;
  std::string path = selected_path(m, account);
  if (path.empty()) return;
  // Status 1 becomes 0; anything else, an absent status included, becomes 1.
  int next = id_at(account, "status") == 1 ? 0 : 1;
  if (!portal::sent_ok(m, &m, [&] { m.http().put(path, json{{"status", next}}); })) return;
  MainPage::ops().load_users(m);
}

void reset_user_password(MainPage& m) {
  json account;
  std::string path = selected_path(m, account);
  if (path.empty()) return;
  DialogShell sh = _dialog_shell(&m, QStringLiteral("重置密码"), QStringLiteral("420x260"), true);
  auto store = std::make_shared<EntryStore>();
  secret_entry(sh.box, QStringLiteral("新密码(至少6位)"), *store, QStringLiteral("password"), 360);
  QPointer<QDialog> win = sh.window;
  _primary_btn(sh.card, QStringLiteral("保存"), [mp = &m, win, store, path] {
    // Sent as typed: the server takes passwords so.
    QString password = (*store)[QStringLiteral("password")]->text();
    if (char_count(password) < kPasswordMin) return fail_over(*mp, win, QStringLiteral("密码至少6位"));
    // Declared outside the lambda because sent_ok hands back just success or failure; the reply is
    // needed afterwards for its token.
    json reply;
    if (!portal::sent_ok(*mp, win, [&] { reply = mp->http().put(path, json{{"password", password.toStdString()}}); }))
      return;
    // A new password ends the account's older tokens: for the own account the
    // server hands back a fresh one, and the session goes on with it.
    if (reply.is_object() && reply.contains("token") && reply["token"].is_string())
      mp->http().set_token(reply["token"].get<std::string>());
    if (win) win->close();
    mp->services().show_info(mp, QStringLiteral("完成"), QStringLiteral("密码已重置"));
  })->setObjectName("user_password_save");
  forms::keep_with(sh.window, store);
}

// Blocks until the dialog is closed. The result travels through the shared flag, which the save
// handler sets after the server has accepted the password; closing the window in another way, or
// giving up after an error, returns false.
bool _set_own_portal_pin(MainPage& m, bool first) {
  (void)first;  // the gate is the only caller, always for a first second password
  DialogShell sh = _dialog_shell(&m, QStringLiteral("设置二次密码"), QStringLiteral("420x320"), true);
  auto store = std::make_shared<EntryStore>();
  secret_entry(sh.box, QStringLiteral("新二次密码(至少4位)"), *store, QStringLiteral("pin"), 360);
  secret_entry(sh.box, QStringLiteral("再输一次"), *store, QStringLiteral("pin2"), 360);
  auto saved = std::make_shared<bool>(false);
  QPointer<QDialog> win = sh.window;
  _primary_btn(sh.card, QStringLiteral("保存"), [mp = &m, win, store, saved] {
    QString pin = (*store)[QStringLiteral("pin")]->text(), again = (*store)[QStringLiteral("pin2")]->text();
    if (blank(pin) || char_count(pin) < kPinMin) return fail_over(*mp, win, QStringLiteral("二次密码至少4位"));
    if (pin != again) return fail_over(*mp, win, QStringLiteral("两次输入不一致"));
    if (!portal::sent_ok(*mp, win, [&] { mp->http().post("/api/portal/auth/set-pin", json{{"pin", pin.toStdString()}}); }))
      return;
    // Brings the client's own copies in line with the server, in the page's flag and in the user
    // record. The gate tests the flag, so it will not offer the first-time setup again in this
    // session.
    mp->has_portal_pin = true;
    if (mp->user.is_object()) mp->user["has_portal_pin"] = true;
    *saved = true;
    // Closing quits the loop in wait_closed, but that loop returns to its caller only once this
    // handler has ended, so the message below comes before the gate goes on.
    if (win) win->close();
    mp->services().show_info(mp, QStringLiteral("完成"), QStringLiteral("二次密码已保存"));
  })->setObjectName("portal_pin_save");
  forms::keep_with(sh.window, store);
  wait_closed(sh.window);
  return *saved;
}

// Checks go from cheapest to most intrusive: already unlocked, not entitled, no second password
// yet, then the password prompt. True means the caller may open the ledger or reimbursement page;
// declining, cancelling or lacking the right gives false.
bool _ensure_portal_unlocked(MainPage& m) {
  // Both the page's flag and the http client's unlock token are required. If either has been
  // cleared, the user is asked again.
  if (m._portal_unlocked && !m.http().portal_unlock().empty()) return true;
  if (!m.can_portal_finance) return false;
  if (!m.has_portal_pin) {
    if (!m.services().ask_yes_no(&m, QStringLiteral("二次密码"),
                                 QStringLiteral("您尚未设置账本/报账二次密码。\n是否现在设置？（设置后才能进入）")))
      return false;
    // Setting the password does not unlock anything by itself. On success control falls through to
    // the prompt below, where the new password is entered once more to obtain the token.
    if (!_set_own_portal_pin(m, true)) return false;
  }
  DialogShell sh = _dialog_shell(&m, QStringLiteral("二次密码登录"), QStringLiteral("420x240"), false);
  note_line(sh.box, QStringLiteral("岚禾账本 / 村账报账登记需二次密码验证"), C.ink2, 13);
  auto store = std::make_shared<EntryStore>();
  QLineEdit* pin_entry = secret_entry(sh.box, QStringLiteral("二次密码"), *store, QStringLiteral("portal_unlock_pin"), 360);
  auto unlocked = std::make_shared<bool>(false);
  QPointer<QDialog> win = sh.window;
  QPushButton* enter = _primary_btn(sh.card, QStringLiteral("进入"), [mp = &m, win, pin_entry, unlocked] {
    // Sent as typed: the server compares the second password so.
    QString pin = pin_entry->text();
    // Just a blank entry is refused locally. The minimum length is a rule for setting a second
    // password, not for checking one, and the comparison is the server's.
    if (blank(pin)) return fail_over(*mp, win, QStringLiteral("请输入二次密码"));
    json reply;
    if (!portal::sent_ok(*mp, win, [&] { reply = mp->http().post("/api/portal/auth/unlock", json{{"pin", pin.toStdString()}}); }))
      return;
    std::string token;
    if (reply.is_object() && reply.contains("unlock_token") && reply["unlock_token"].is_string())
      token = reply["unlock_token"].get<std::string>();
    mp->http().set_portal_unlock(token);
    mp->_portal_unlocked = true;
    *unlocked = true;
    if (win) win->close();
  });
  enter->setObjectName("portal_unlock_enter");
  // Enter in the password field acts as the button, so both ways run the same handler.
  forms::submit_on_enter(pin_entry, enter);
  forms::keep_with(sh.window, store);
  // Without this wait the function would return the flag while it is still false, before the user
  // could type anything.
  wait_closed(sh.window);
  return *unlocked;
}

// Puts this file's functions into the main page's operation table, through which the pages call
// them. The gate is the one entry with a result, so its wrapper has to pass the bool on.
void install_users_admin(MainPageOps& ops) {
  ops.ensure_portal_unlocked.replace([](MainPage& m) { return _ensure_portal_unlocked(m); });
  ops.add_user_dialog.replace([](MainPage& m) { add_user_dialog(m); });
  ops.edit_user_cadre_bind.replace([](MainPage& m) { edit_user_cadre_bind(m); });
  ops.edit_user_portal_finance.replace([](MainPage& m) { edit_user_portal_finance(m); });
  ops.toggle_user_status.replace([](MainPage& m) { toggle_user_status(m); });
  ops.reset_user_password.replace([](MainPage& m) { reset_user_password(m); });
}

}  // namespace velso::client::users_admin
