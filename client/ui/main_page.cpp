// The main page frame, its menus and page switching.
#include "client/ui/main_page.hpp"

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "client/card/person_card.hpp"
#include "client/core/login_services.hpp"
#include "client/core/win7_mode.hpp"
#include "client/dossier/dossier.hpp"
#include "client/forms/record_forms.hpp"
#include "client/groups/groups.hpp"
#include "client/lifeops/lifeops.hpp"
#include "client/links/links.hpp"
#include "client/listio/listio.hpp"
#include "client/office/office.hpp"
#include "client/pages/cert_archive/cert_archive_page.hpp"
#include "client/pages/farm/farm_page.hpp"
#include "client/pages/grids/grid_pages.hpp"
#include "client/pages/quality/quality_pages.hpp"
#include "client/pages/ledger/ledger_page.hpp"
#include "client/pages/onecards/onecards_page.hpp"
#include "client/pages/party/party_page.hpp"
#include "client/pages/reimburse/reimburse_page.hpp"
#include "client/pages/rosters/roster_page.hpp"
#include "client/pages/security/security_page.hpp"
#include "client/pages/settings/settings_pages.hpp"
#include "client/pages/update/update_pages.hpp"
#include "client/pages/users/users_admin.hpp"
#include "client/shells/shells.hpp"
#include "client/ui/app.hpp"
#include "client/ui/assistant_home.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"
#include "client/ui/qt_text.hpp"
#include "client/wizards/household_wizards.hpp"
#include "storage/db_crypto.hpp"

namespace velso::client {

namespace {


QFrame* bar(QWidget* parent, int w, int h, const std::string& colour) {
  auto* f = new QFrame(parent);
  f->setFixedSize(w, h);
  f->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(q(colour)));
  return f;
}

// Empties a layout, deleting its widgets once control returns to the event
// loop (a tab may be the sender of the click that rebuilds the strip).
void clear_layout(QLayout* layout) {
  // takeAt gives up ownership of the item, so the item is deleted here while its widget is deleted
  // later. Hiding the widget keeps old tabs from showing beside the new ones until then. Items
  // without a widget, such as stretches, are just deleted.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

QString nav_button_style(bool active) {
  if (active)
    return QStringLiteral("QPushButton { background: %1; color: #FFFFFF; border: none; border-radius: 12px;"
                          " text-align: left; padding-left: 16px; }")
        .arg(q(C.sidebar2));
  return QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-radius: 12px;"
                        " text-align: left; padding-left: 16px; }"
                        "QPushButton:hover { background: %2; }")
      .arg(q(C.side_text), q(C.sidebar2));
}

// These kinds stand for an action instead of a page. select_menu and _top_tab_click run the
// action, and _ensure_page refuses to build a page for them.
bool is_dialog_kind(const std::string& kind) {
  return kind == "_password" || kind == "_check_update" || kind == "_logout";
}

// The open box or dialog that keeps the main page from being replaced, else null.
QWidget* open_modal() {
  QWidget* w = QApplication::activeModalWidget();
  return w && w->isVisible() ? w : nullptr;
}

// The dialog windows of the page that are shown now.
std::vector<QWidget*> shown_dialogs(const QWidget& page) {
  // findChildren searches the whole tree below the page. isWindow() leaves out a QDialog embedded
  // as an ordinary widget, which would otherwise hold back the prompts.
  std::vector<QWidget*> out;
  for (QDialog* d : page.findChildren<QDialog*>())
    if (d->isWindow() && d->isVisible()) out.push_back(d);
  return out;
}

}  // namespace

void show_not_open(MainPage& m) {
  m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("暂未开放"));
}

// Gives the hooks a working default before the installers run, so an installer finds something to
// call or wrap. Several defaults just report that the feature is not open, or do nothing.
// ensure_portal_unlocked answers false, so the finance pages stay shut until a real check is
// installed.
MainPageOps::MainPageOps()
    : show_kind([](MainPage& m, const std::string& kind) { m.builtin_show_kind(kind); }),
      load([](MainPage& m, const std::string& kind, const std::optional<std::string>& q, std::optional<int> page) {
        m.builtin_load(kind, q, page);
      }),
      stat_goto([](MainPage& m, const std::string& kind, const StatFilters& f) { m.builtin_stat_goto(kind, f); }),
      build_list_tab([](MainPage& m, QWidget* page, const TabDef& row) { m.builtin_build_list_tab(page, row); }),
      list_command([](MainPage& m, const std::string&, const std::string&) { show_not_open(m); }),
      change_password_dialog(show_not_open),
      check_for_updates([](MainPage& m, bool quiet) {
        if (!quiet) show_not_open(m);
      }),
      ensure_portal_unlocked([](MainPage&) { return false; }),
      yibao_set_embed_visible([](MainPage&, bool) {}),
      conn_prefs_for_backup([] { return json::object(); }),
      remembered_backup_password([] { return storage::try_load_remembered_backup_password(); }),
      build_workbench_tab([](MainPage&, QWidget*) {}),
      load_workbench([](MainPage&) {}),
      format_wb_roster([](MainPage&, const json&) {}),
      wb_render_group_cards([](MainPage&, QWidget*, const std::vector<StatGroup>&, int) {}),
      wb_paint_todos([](MainPage&, const json&) {}),
      wb_open_todo([](MainPage&, const json&) {}),
      return_to_login([](MainPage& m, const QString& notice) {
        // The cast gives null when the page sits in a window that is not an App, and the hook then
        // does nothing.
        if (auto* root = qobject_cast<App*>(m.window()))
          root->return_to_login(QString::fromStdString(m.user.value("username", std::string())), notice);
      }) {
  // This page has a builder but no load function. builtin_show_kind then falls back to load(),
  // which finds no list page for the kind and does nothing.
  pages[ASSISTANT_HOME] = PageSpec{[](MainPage& m, QWidget* page) { m._build_assistant_home(page); }, {}, {}};
  // The installers work on the object passed to them. They must not reach for MainPage::ops() or
  // register_page: the static table is still being constructed, and entering its initialisation
  // again is undefined behaviour.
  forms::install_record_forms(*this);
  card::install_person_card(*this);
  dossier::install_dossier(*this);
  wizards::install_wizards(*this);
  groups::install_groups(*this);
  links::install_links(*this);
  lifeops::install_lifeops(*this);
  listio::install_listio(*this);
  users_admin::install_users_admin(*this);
  install_ledger_page(*this);
  install_reimburse_page(*this);
  shells::install_shells(*this);
  office::install_office(*this);
  install_party_page(*this);
  install_team_rosters(*this);
  install_cert_archive(*this);
  install_onecards(*this);
  install_farm_page(*this);
  grids::install_grid_pages(*this);
  quality::install_quality_pages(*this);
  settings::install_settings_pages(*this);
  security::install_security_page(*this);
  update::install_update_pages(*this);
}

// One table for the process, built on the first call, so the installers run once and not once per
// login.
MainPageOps& MainPage::ops() {
  static MainPageOps o;
  return o;
}

// An entry registered later replaces the earlier one for the same kind. Pages already built from
// the old entry stay in use, because _ensure_page returns early for them.
void MainPage::register_page(const std::string& kind, PageSpec entry) { ops().pages[kind] = std::move(entry); }

// Derives the rights and menus from the user record, builds the frame, then leaves the first page
// and the prompts to timers. The sidebar needs the menus, and both halves of the frame need the
// horizontal layout.
MainPage::MainPage(QWidget* master, const json& user_record, Api& api, UiServices* services)
    : QWidget(master),
      session_ui_(std::make_unique<SessionUi>(services ? *services : client::ui())),
      api_(api),
      ui_(*session_ui_) {
  setObjectName("mainPage");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("QWidget#mainPage { background: %1; }").arg(q(C.bg)));
  ensure_ui_dispatcher();

  user = user_record.is_object() ? user_record : json::object();
  const UserAccess access = user_access(user);
  role = access.role;
  can_write = access.can_write;
  is_admin = access.is_admin;
  can_portal_finance = access.can_portal_finance;
  has_portal_pin = access.has_portal_pin;
  auto o = user.find("_org");
  org = o != user.end() && o->is_object() ? *o : json::object();
  // Holds pointers into TAB_DEFS and not copies, so the table must outlive the page.
  for (const TabDef& d : TAB_DEFS) defs[std::string(d.kind)] = &d;

  MenuSet set = menus_for(access, yibao_enabled());
  menus = std::move(set.menus);
  _kind_to_menu = std::move(set.kind_to_menu);

  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  // Both builders append to the layout created above, so the order of the calls puts the sidebar
  // on the left.
  _build_sidebar();
  _build_content();

  QPointer<MainPage> self(this);
  // The refusal is posted to the UI thread instead of being handled where it is reported. The page
  // may be gone by the time the posted call runs, so the guarded pointer is tested there.
  unauthorized_listener_ = api_.add_unauthorized_listener([self](const std::string& token) {
    post_to_ui([self, token] {
      if (self) self->on_token_refused(token);
    });
  });

  // The first page is opened from the event loop, so the on_built functions at the end of this
  // constructor have run before it.
  QTimer::singleShot(1, this, [this] { show_kind("workbench"); });
  auto must = user.find("_must_change_password");
  if (must != user.end() && must->is_boolean() && must->get<bool>())
    QTimer::singleShot(600, this, [this] {
      // The question goes through the prompt queue, so it does not open on top of another box. The
      // null result says that this prompt names no window of its own; pump_prompts then looks for
      // a dialog it may have opened.
      _after_login_prompt([this]() -> QWidget* {
        _warn_weak_password();
        return nullptr;
      });
    });
  // The backup starts 90 seconds and the update check 20 seconds after the page is made. Both
  // timers belong to the page and lapse if it is destroyed sooner.
  if (is_admin) QTimer::singleShot(90000, this, [this] { _quiet_auto_backup(); });
  QTimer::singleShot(20000, this, [this] { check_for_updates(true); });

  // Iterates over a copy, so a function that adds another entry to on_built does not invalidate
  // the loop.
  const auto built = ops().on_built;
  for (const auto& f : built) f(*this);
}

MainPage::~MainPage() = default;

// ---- the end of a login ----------------------------------------------------

void MainPage::on_token_refused(const std::string& token) {
  // A request of an earlier login, or one answered after this one ended.
  if (session_ended() || token != api_.token()) return;
  _return_to_login(QStringLiteral("登录已失效，请重新登录"));
}

// Ends the login once: several requests may be refused together, and the first test turns the
// later calls away. The session's boxes are closed and the tokens cleared before the page is left,
// so a late refusal of the old token no longer matches in on_token_refused.
void MainPage::_return_to_login(const QString& notice) {
  if (session_ended()) return;
  session_ui_->close();
  api_.set_token("");
  api_.set_portal_unlock("");
  leave_when_quiet(notice);
}

// The page may be replaced only from the event loop itself: an open box or
// dialog runs a loop of its own inside the page's code.
void MainPage::leave_when_quiet(const QString& notice) {
  // Closes one modal window per round and looks again after 20 ms. With a message box open over a
  // dialog, the first round ends the box and a later one the dialog, each time letting the loops
  // inside unwind.
  if (QWidget* w = open_modal()) {
    if (auto* d = qobject_cast<QDialog*>(w))
      d->reject();
    else
      w->close();
    QTimer::singleShot(20, this, [this, notice] { leave_when_quiet(notice); });
    return;
  }
  // Even with nothing open, the switch waits for the event loop, because the caller may be a click
  // handler of this very page. The second test catches a box that opened in between.
  QTimer::singleShot(0, this, [this, notice] {
    if (open_modal()) return leave_when_quiet(notice);
    ops().return_to_login(*this, notice);
  });
}

// ---- prompts after login ---------------------------------------------------

void MainPage::_after_login_prompt(std::function<QWidget*()> show) {
  // Queues the prompt and tries at once. Prompts run one at a time in the order they arrive, and
  // the queue is dropped from use once the session has ended.
  prompts_.waiting.push_back(std::move(show));
  pump_prompts();
}

void MainPage::pump_prompts() {
  // Checks again in 250 ms. ticking allows one pending timer, so repeated calls while a box is
  // open do not pile up timers.
  auto again = [this] {
    if (prompts_.ticking) return;
    prompts_.ticking = true;
    QTimer::singleShot(250, this, [this] {
      prompts_.ticking = false;
      pump_prompts();
    });
  };
  // The running prompt's box is still open, or the window it left open.
  if (prompts_.showing || (prompts_.running && prompts_.open && prompts_.open->isVisible())) return again();
  // Reaching this point means the previous prompt and its window are finished, so its state is
  // cleared before the next one is considered.
  prompts_.running = false;
  prompts_.open = nullptr;
  if (prompts_.waiting.empty() || session_ended()) return;
  // Another box or dialog is open (the clerk's own, or one the page opened):
  // the prompt waits for it.
  if (open_modal()) return again();
  // The prompt leaves the queue before it runs. show() may spin an event loop that calls
  // pump_prompts again; the inner call then sees showing and schedules a check instead of starting
  // the same prompt twice.
  auto show = std::move(prompts_.waiting.front());
  prompts_.waiting.erase(prompts_.waiting.begin());
  prompts_.running = true;
  // The login can end while show() is waiting for an answer and the page can be deleted with it.
  // After show() returns, self must be tested before a member is touched.
  QPointer<MainPage> self(this);
  prompts_.showing = true;
  // Taken before the prompt so that a dialog already on screen is not mistaken for one the prompt
  // opened. If dialog A was shown before and A and B after, left_open becomes B.
  const std::vector<QWidget*> before = shown_dialogs(*this);
  QWidget* left_open = show();
  if (!self) return;
  prompts_.showing = false;
  // A prompt that opened a dialog of the page (修改密码 after "是") holds the
  // next one back until that dialog closes.
  if (!left_open)
    for (QWidget* d : shown_dialogs(*this))
      if (std::find(before.begin(), before.end(), d) == before.end()) left_open = d;
  prompts_.open = left_open;
  if (left_open && left_open->isVisible()) return again();
  prompts_.running = false;
  prompts_.open = nullptr;
  // The next prompt starts from the event loop, not by recursion, so its box does not run inside
  // the stack of this one.
  QTimer::singleShot(0, this, [this] { pump_prompts(); });
}

// ---- frame -----------------------------------------------------------------

void MainPage::_build_sidebar() {
  auto* side = new QFrame(this);
  side->setObjectName("sidebar");
  side->setFixedWidth(176);
  side->setStyleSheet(QStringLiteral("QFrame#sidebar { background: %1; border: none; border-radius: 0; }")
                          .arg(q(C.sidebar)));
  // The cast relies on the constructor having installed a QHBoxLayout on the page first.
  // static_cast does not check this.
  static_cast<QHBoxLayout*>(layout())->addWidget(side);

  auto* row = new QHBoxLayout(side);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* col_host = new QWidget(side);
  col_host->setStyleSheet(QStringLiteral("background: transparent;"));
  row->addWidget(col_host, 1);
  auto* edge = new QFrame(side);
  edge->setFixedWidth(3);
  edge->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(q(C.accent)));
  row->addWidget(edge);

  auto* col = new QVBoxLayout(col_host);
  col->setContentsMargins(0, 18, 0, 0);
  col->setSpacing(0);

  auto* brand = new QWidget(col_host);
  auto* brand_col = new QVBoxLayout(brand);
  brand_col->setContentsMargins(12, 0, 12, 0);
  brand_col->setSpacing(4);
  brand_col->addWidget(plain_label(QStringLiteral("数字乡村"), brand, _font(11, Weight::bold), C.accent_glow));
  side_brand = plain_label(QStringLiteral("岚禾系统"), brand, _display(16), "#F4FFF9");
  side_brand->setWordWrap(true);
  brand_col->addWidget(side_brand);
  side_sub = plain_label(QStringLiteral("数字乡村 · 智治"), brand, _font(10), C.side_muted);
  side_sub->setWordWrap(true);
  brand_col->addWidget(side_sub);
  brand_col->addSpacing(6);
  brand_col->addWidget(bar(brand, 40, 2, C.accent));
  col->addWidget(brand);
  col->addSpacing(18);

  for (const NavMenu& m : menus) {
    auto* b = new QPushButton(q(m.title), col_host);
    b->setObjectName(q("nav_" + m.id));
    b->setFixedHeight(44);
    b->setFont(_font(14));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(nav_button_style(false));
    // Captured by value: the click comes long after this loop, and the menus vector may have been
    // changed by then.
    const std::string id = m.id;
    connect(b, &QPushButton::clicked, this, [this, id] { select_menu(id); });
    auto* wrap = new QHBoxLayout();
    wrap->setContentsMargins(10, 3, 10, 3);
    wrap->addWidget(b);
    col->addLayout(wrap);
    // Kept by menu id, so _highlight_primary can restyle the buttons without searching the widget
    // tree.
    nav_btns[m.id] = b;
  }
  col->addStretch(1);

  // Creates the button, adds it to the column inside a margin and returns it, so the caller has
  // just the object name and the click to set. The calls must follow the stretch above, which
  // pushes them to the bottom.
  auto bottom_button = [&](const QString& text, int height, int font, const std::string& colour) {
    auto* b = new QPushButton(text, col_host);
    b->setFixedHeight(height);
    b->setFont(_font(font));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                    " border-radius: 10px; }"
                                    "QPushButton:hover { background: %2; }")
                         .arg(q(colour), q(C.sidebar2)));
    auto* wrap = new QHBoxLayout();
    wrap->setContentsMargins(10, 0, 10, 0);
    wrap->addWidget(b);
    col->addLayout(wrap);
    return b;
  };
  side_share_btn = bottom_button(QStringLiteral("复制手机地址"), 30, 11, C.accent_glow);
  side_share_btn->setObjectName("side_share");
  connect(side_share_btn, &QPushButton::clicked, this, [this] { _copy_lan_share(); });
  // side_password_btn is assigned only for administrators, so code that uses it has to allow for a
  // user without the button.
  if (is_admin) {
    col->addSpacing(4);
    side_password_btn = bottom_button(QStringLiteral("修改密码"), 34, 12, C.side_muted);
    side_password_btn->setObjectName("side_password");
    connect(side_password_btn, &QPushButton::clicked, this, [this] { change_password_dialog(); });
    col->addSpacing(24);
  } else {
    col->addSpacing(4);
  }

  // Runs last because the two brand labels must exist to receive their texts.
  _apply_org_brand(org);
}

// A record that is absent or not an object keeps the current organisation and just paints it
// again. The window title is set on the top-level window, outside this page, so it remains after
// the page is gone unless something else sets it.
void MainPage::_apply_org_brand(const std::optional<json>& org_record) {
  if (org_record && org_record->is_object())
    org = *org_record;
  else if (!org.is_object())
    org = json::object();
  const OrgBrand b = org_brand(org);
  if (side_brand) side_brand->setText(q(b.title));
  if (side_sub) side_sub->setText(q(b.subtitle));
  window()->setWindowTitle(q(b.window_title));
}

// A yes opens the password dialog from within the prompt. pump_prompts finds that dialog and holds
// the next prompt until it is closed.
void MainPage::_warn_weak_password() {
  if (ui_.ask_yes_no(this, QStringLiteral("安全提示"),
                     QStringLiteral("当前账号仍在使用默认的弱初始密码，存在安全风险。\n是否立即修改？")))
    change_password_dialog();
}

// Reads the remembered password on the worker and asks the server for a backup. Without a
// password, or if reading it fails, no request is sent. The result is ignored, so the user sees
// neither success nor failure.
void MainPage::_quiet_auto_backup() {
  // The hooks are copied on the UI thread, so the worker calls its own copies and does not read
  // the shared table. The Api is passed as a plain pointer and must outlive the request.
  const auto remembered = ops().remembered_backup_password;
  const auto prefs = ops().conn_prefs_for_backup;
  Api* http = &api_;
  run_in_worker(
      this,
      [remembered, prefs, http] {
        std::optional<std::string> password;
        try {
          password = remembered();
        } catch (const std::exception&) {
          return;
        }
        if (!password || password->empty()) return;
        json body{{"password", *password}};
        try {
          json cp = prefs();
          // The connection preferences are optional: if they are empty or cannot be read, the key
          // is left out and the backup is still requested.
          if (cp.is_object() && !cp.empty()) body["conn_prefs"] = cp;
        } catch (const std::exception&) {
        }
        http->post("/api/backups/auto", body, 120);
      },
      [](Outcome<std::monostate>) {});
}

void MainPage::_copy_lan_share() {
  try {
    const QString address = q(local_server().primary_lan_api());
    ui_.set_clipboard_text(address);
    ui_.show_info(this, QStringLiteral("分享地址"),
                  QStringLiteral("已复制：\n") + address +
                      QStringLiteral("\n\n手机或其他电脑连同一 WiFi，服务地址填此地址即可共用本机数据。"));
  } catch (const std::exception& e) {
    ui_.show_error(this, QStringLiteral("失败"), QString::fromUtf8(e.what()));
  }
}

const NavMenu* MainPage::menu(const std::string& menu_id) const { return find_menu(menus, menu_id); }

// A menu with a card home opens that home. Other menus return to the page last shown in them:
// after items A, B and C with B last open, a click on the menu gives B. An unknown or empty menu
// is ignored.
void MainPage::select_menu(const std::string& menu_id) {
  const NavMenu* m = menu(menu_id);
  if (!m || m->items.empty()) return;
  if (m->card_home && m->has_item(ASSISTANT_HOME)) {
    show_kind(ASSISTANT_HOME);
    return;
  }
  std::string kind = m->items.front().kind;
  auto last = _menu_last_kind.find(menu_id);
  // The remembered kind counts only while the menu still contains it; otherwise the first item is
  // used.
  if (last != _menu_last_kind.end() && m->has_item(last->second)) kind = last->second;
  if (is_dialog_kind(kind)) {
    // An action kind has no page to show, so current_menu, the highlight and the tabs are updated
    // here. For a page, builtin_show_kind does the same work.
    current_menu = menu_id;
    _highlight_primary(menu_id);
    _rebuild_top_tabs(menu_id, kind);
    if (kind == "_password")
      change_password_dialog();
    else if (kind == "_logout")
      _return_to_login();
    else
      check_for_updates(false);
    return;
  }
  open_pressed(kind);
}

void MainPage::_highlight_primary(const std::string& menu_id) {
  for (auto& [id, b] : nav_btns) b->setStyleSheet(nav_button_style(id == menu_id));
}

// The tab gets top_tabs as its parent but is not placed in the strip. The caller must add it to
// the layout and connect it.
QPushButton* MainPage::make_tab(const QString& text, bool active) {
  auto* b = new QPushButton(text, top_tabs);
  b->setFixedHeight(36);
  b->setFont(_font(13, active ? Weight::bold : Weight::normal));
  b->setCursor(Qt::PointingHandCursor);
  if (active)
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; border: none; border-radius: 10px;"
                                    " padding: 0 16px; }"
                                    "QPushButton:hover { background: %2; }")
                         .arg(q(C.accent), q(C.accent_hover)));
  else
    b->setStyleSheet(QStringLiteral("QPushButton { background: #FFFFFF; color: %1; border: 1px solid %2;"
                                    " border-radius: 10px; padding: 0 16px; }"
                                    "QPushButton:hover { background: %3; }")
                         .arg(q(C.ink2), q(C.line), q(C.accent_soft)));
  return b;
}

// Replaces the whole strip for a menu. A card-home menu shows no tabs while its home is open and a
// back button before the other items elsewhere. For an unknown menu just the stretch remains, so
// the strip is empty.
void MainPage::_rebuild_top_tabs(const std::string& menu_id, const std::string& active_kind) {
  auto* strip = static_cast<QHBoxLayout*>(top_tabs->layout());
  clear_layout(strip);
  // The map points at the buttons clear_layout has just marked for deletion, so it must be emptied
  // before anything looks a tab up.
  top_tab_btns.clear();
  const NavMenu* m = menu(menu_id);
  if (m) {
    if (m->card_home) {
      if (active_kind == ASSISTANT_HOME) {
        strip->addStretch(1);
        return;
      }
      auto* back = new QPushButton(QStringLiteral("← 功能中心"), top_tabs);
      back->setObjectName("tab_back_home");
      back->setFixedHeight(34);
      back->setFont(_font(13));
      back->setCursor(Qt::PointingHandCursor);
      back->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; border: none;"
                                         " border-radius: 8px; padding: 0 14px; }"
                                         "QPushButton:hover { background: #122824; }")
                              .arg(q(C.ink)));
      connect(back, &QPushButton::clicked, this, [this] { show_kind(ASSISTANT_HOME); });
      strip->addWidget(back);
    }
    for (const NavItem& item : m->items) {
      if (m->card_home && item.kind == ASSISTANT_HOME) continue;
      QPushButton* b = make_tab(q(item.title), item.kind == active_kind);
      b->setObjectName(q("tab_" + item.kind));
      // A copy for the handler: opening the page rebuilds this strip, and the menu items
      // themselves may be replaced during the button's life.
      const std::string kind = item.kind;
      connect(b, &QPushButton::clicked, this, [this, kind] { _top_tab_click(kind); });
      strip->addWidget(b);
      top_tab_btns[item.kind] = b;
    }
  }
  // The stretch takes the spare width and keeps the tabs at the left.
  strip->addStretch(1);
}

void MainPage::_build_assistant_home(QWidget* page) {
  std::vector<FeatureCard> cards;
  if (const NavMenu* m = menu("assistant")) cards = m->cards;
  // The menu copy may have been edited since it was filtered: filter again.
  const bool yibao = yibao_enabled();
  // Drops the cards this user or this build cannot open. For a user without can_portal_finance,
  // for instance, the ledger and reimburse cards disappear. builtin_show_kind tests the same
  // conditions again, so hiding a card is not the only check.
  std::erase_if(cards, [&](const FeatureCard& c) {
    return (c.kind == "yibao_check" && !yibao) || ((c.kind == "ledger" || c.kind == "reimburse") && !can_portal_finance);
  });
  auto* home = new AssistantHome(cards, [this](const std::string& kind) { open_pressed(kind); }, page);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  col->addWidget(home);
}

// The action kinds run without a page change, so the open page, its header and the active tab stay
// as they were.
void MainPage::_top_tab_click(const std::string& kind) {
  if (kind == "_password")
    change_password_dialog();
  else if (kind == "_check_update")
    check_for_updates(false);
  else if (kind == "_logout")
    _return_to_login();
  else
    open_pressed(kind);
}

// Stacks the tab bar, the title row and the page body. title_lbl, top_tabs and stack_ are made
// here, and page switching uses them without null checks, so a page can be shown only after this
// call.
void MainPage::_build_content() {
  auto* content = new QFrame(this);
  content->setObjectName("content");
  content->setStyleSheet(QStringLiteral("QFrame#content { background: %1; border: none; }").arg(q(C.bg)));
  static_cast<QHBoxLayout*>(layout())->addWidget(content, 1);
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);

  auto* topbar = new QFrame(content);
  topbar->setObjectName("topbar");
  topbar->setStyleSheet(QStringLiteral("QFrame#topbar { background: %1; border: none; border-bottom: 1px solid %2; }")
                            .arg(q(C.topbar), q(C.line)));
  auto* topbar_row = new QHBoxLayout(topbar);
  topbar_row->setContentsMargins(20, 12, 20, 12);
  top_tabs = new QWidget(topbar);
  top_tabs->setObjectName("top_tabs");
  top_tabs->setStyleSheet(QStringLiteral("QWidget#top_tabs { background: transparent; }"));
  top_tabs->setFixedHeight(36);
  auto* strip = new QHBoxLayout(top_tabs);
  strip->setContentsMargins(0, 0, 0, 0);
  strip->setSpacing(8);
  topbar_row->addWidget(top_tabs);
  rows->addWidget(topbar);

  auto* header = new QWidget(content);
  auto* head_row = new QHBoxLayout(header);
  head_row->setContentsMargins(24, 16, 24, 8);
  head_row->setSpacing(0);
  head_row->addWidget(bar(header, 4, 28, C.accent), 0, Qt::AlignVCenter);
  head_row->addSpacing(10);
  title_lbl = plain_label(QStringLiteral("工作台"), header, _display(26), C.ink);
  head_row->addWidget(title_lbl, 0, Qt::AlignVCenter);
  head_row->addSpacing(14);
  hint_lbl = plain_label(QString(), header, _font(12), C.muted);
  // The Ignored policy stops a long hint from forcing a minimum width on the window; it takes
  // whatever room the title leaves.
  hint_lbl->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  head_row->addWidget(hint_lbl, 1, Qt::AlignVCenter);
  rows->addWidget(header);

  // The stack lays its pages over its whole rectangle: the margins are the host's.
  auto* body_host = new QWidget(content);
  auto* host_col = new QVBoxLayout(body_host);
  host_col->setContentsMargins(24, 0, 24, 20);
  body = new QWidget(body_host);
  body->setObjectName("body");
  stack_ = new QStackedLayout(body);
  host_col->addWidget(body);
  rows->addWidget(body_host, 1);
}

// Creates an empty panel and adds it to the stack without bringing it to the front.
// builtin_show_kind does that after the builder has succeeded. The panel's parent is body, which
// owns it.
QFrame* MainPage::_panel_page(bool transparent, int radius) {
  auto* f = new QFrame(body);
  f->setObjectName("pagePanel");
  if (transparent)
    f->setStyleSheet(QStringLiteral("QFrame#pagePanel { background: transparent; border: none; }"));
  else
    f->setStyleSheet(QStringLiteral("QFrame#pagePanel { background: %1; border: 1px solid %2; border-radius: %3px; }")
                         .arg(q(C.panel), q(C.line))
                         .arg(radius));
  stack_->addWidget(f);
  return f;
}

// ---- page switching --------------------------------------------------------

void MainPage::show_kind(const std::string& kind) { ops().show_kind(*this, kind); }

void MainPage::load(const std::string& kind, const std::optional<std::string>& q, std::optional<int> page) {
  ops().load(*this, kind, q, page);
}

void MainPage::_stat_goto(const std::string& kind, const StatFilters& filters) { ops().stat_goto(*this, kind, filters); }

void MainPage::_build_list_tab(QWidget* page, const TabDef& row) { ops().build_list_tab(*this, page, row); }

void MainPage::change_password_dialog() { ops().change_password_dialog(*this); }
void MainPage::check_for_updates(bool quiet) { ops().check_for_updates(*this, quiet); }
bool MainPage::_ensure_portal_unlocked() { return ops().ensure_portal_unlocked(*this); }
void MainPage::_yibao_set_embed_visible(bool visible) { ops().yibao_set_embed_visible(*this, visible); }

// Gives null until the tab has been built, and for pages that are not made by
// builtin_build_list_tab, so callers test the result.
ListPage* MainPage::list_page(const std::string& kind) const {
  auto it = list_pages_.find(kind);
  return it == list_pages_.end() ? nullptr : it->second;
}

QWidget* MainPage::shown_page() const { return stack_ ? stack_->currentWidget() : nullptr; }

// A registered entry wins over the generic list page, which lets an installer replace a standard
// tab. A kind that is neither registered nor a known list gives nullopt. The result is a copy, so
// a builder may change the registry while it runs.
std::optional<PageSpec> MainPage::spec_for(const std::string& kind) const {
  const auto& registry = ops().pages;
  if (auto it = registry.find(kind); it != registry.end()) return it->second;
  if (!is_list_kind(kind) || !find_tab_def(kind)) return std::nullopt;
  PageSpec generic;
  // The kind is captured by value because the functions outlive this call. Dereferencing
  // find_tab_def relies on the test above having found the tab.
  generic.build = [kind](MainPage& m, QWidget* page) { m._build_list_tab(page, *find_tab_def(kind)); };
  generic.load = [kind](MainPage& m) { m.load(kind); };
  generic.goto_filters = [kind](MainPage& m, const StatFilters& f) {
    if (ListPage* lp = m.list_page(kind)) {
      // The old filters are cleared first, so a jump from a statistic shows just the rows that
      // statistic names and not their overlap with an earlier search.
      lp->clear_filters();
      lp->set_filters(f);
    }
    m.load(kind);
  };
  return generic;
}

// The tab table is asked before the page table, the order page_allowed and _ensure_page use too. A
// kind found in neither shows its own name and no hint.
void MainPage::set_header(const std::string& kind) {
  if (const TabDef* d = find_tab_def(kind)) {
    title_lbl->setText(q(d->title));
    hint_lbl->setText(q(d->hint));
  } else if (const PageInfo* info = page_info(kind)) {
    title_lbl->setText(q(info->title));
    hint_lbl->setText(q(info->hint));
  } else {
    title_lbl->setText(q(kind));
    hint_lbl->clear();
  }
}

// Checks the rights, builds the page if needed, brings it to the front, updates the menu and tabs,
// and loads the data last. Each refusal returns before the stack changes.
void MainPage::builtin_show_kind(const std::string& requested) {
  // The two names share one page, so the alias is resolved before the kind is used as a key.
  // Otherwise a second copy of the page could be built.
  const std::string kind = requested == "todos" ? std::string("workbench") : requested;
  if (kind == "yibao_check" && !yibao_enabled()) {
    ui_.show_info(this, QStringLiteral("提示"), QStringLiteral("Win7 版不含湘医保核对"));
    return;
  }
  if (kind == "ledger" || kind == "reimburse") {
    // The right is tested before the unlock, so a user without it is told so and is not asked to
    // unlock.
    if (!can_portal_finance) {
      ui_.show_info(this, QStringLiteral("提示"), QStringLiteral("仅报账员可进入岚禾账本 / 村账报账登记"));
      return;
    }
    if (!_ensure_portal_unlocked()) return;
  }

  // A refused page leaves the header and the current kind of the page still shown.
  const std::string shown_kind = current_kind;
  const QString shown_title = title_lbl->text(), shown_hint = hint_lbl->text();
  // Set before the page is built, so a builder sees the new kind in current_kind. That is why the
  // old values have to be kept and put back on refusal.
  current_kind = kind;
  set_header(kind);
  if (!_ensure_page(kind)) {
    current_kind = shown_kind;
    title_lbl->setText(shown_title);
    hint_lbl->setText(shown_hint);
    return;
  }
  // Indexing is sound here because _ensure_page returned true only with an entry for the kind in
  // place.
  stack_->setCurrentWidget(pages[kind]);
  try {
    // Called on every switch, with false for the other pages, so leaving yibao_check hides its
    // embedded view. A failure there does not stop the switch.
    _yibao_set_embed_visible(kind == "yibao_check");
  } catch (const std::exception&) {
  }

  // A page that belongs to no menu stays under the current one. Recording the kind in
  // _menu_last_kind is what lets select_menu come back to it.
  auto owner = _kind_to_menu.find(kind);
  const std::string menu_id = owner != _kind_to_menu.end() ? owner->second : current_menu;
  if (menu(menu_id)) {
    current_menu = menu_id;
    _menu_last_kind[menu_id] = kind;
    _highlight_primary(menu_id);
    _rebuild_top_tabs(menu_id, kind);
  }

  // Runs on each visit and not just the first, so a page that is already built fetches its data
  // again.
  std::optional<PageSpec> entry = spec_for(kind);
  if (entry && entry->load)
    entry->load(*this);
  else
    load(kind);
}

// Builds a page on first use and keeps it for later visits. False means that nothing was added.
// Apart from a builder that throws, it refuses without a message and leaves that to open_pressed.
bool MainPage::_ensure_page(const std::string& kind) {
  if (pages.count(kind)) return true;
  if (is_dialog_kind(kind)) return false;
  const PageInfo* info = find_tab_def(kind) ? nullptr : page_info(kind);
  if (!page_allowed(kind)) return false;
  std::optional<PageSpec> entry = spec_for(kind);
  if (!entry || !entry->build) return false;
  int radius = 20;
  bool transparent = false;
  // Pages of the tab table get an opaque panel with radius 20. The others get 18 and are
  // transparent if their PageInfo says so.
  if (!find_tab_def(kind)) {
    radius = 18;
    transparent = info && info->transparent;
  }
  QFrame* panel = _panel_page(transparent, radius);
  try {
    entry->build(*this, panel);
  } catch (const std::exception& e) {
    // A builder can fail halfway, so its traces are removed. The list_pages_ entry has to go
    // because its ListPage is a child of the panel and would leave a dangling pointer.
    stack_->removeWidget(panel);
    panel->deleteLater();
    list_pages_.erase(kind);
    ui_.show_error(this, QStringLiteral("错误"), q(Api::_zh_err(e.what())));
    return false;
  }
  // Recorded only after the builder has returned, so a failed page is tried again at the next
  // visit.
  pages[kind] = panel;
  return true;
}

// Only kinds described by a PageInfo can be refused here. A tab kind, or one that neither table
// knows, passes. An admin_only page is refused to a user who is not an administrator, and a
// needs_yibao page where that feature is off.
bool MainPage::page_allowed(const std::string& kind) const {
  const PageInfo* info = find_tab_def(kind) ? nullptr : page_info(kind);
  if (info && info->needs_yibao && !yibao_enabled()) return false;
  return !(info && info->admin_only && !is_admin);
}

// Used for clicks on menus, tabs and cards. After trying to show the page it works out why none
// exists, and reports "not open" only when a known and permitted page has no builder. A builder
// that threw has already shown its own error.
void MainPage::open_pressed(const std::string& kind) {
  show_kind(kind);
  // A page of the menus whose builder is not installed yet.
  if (pages.count(kind) || is_dialog_kind(kind) || !page_allowed(kind)) return;
  if (!page_info(kind) && !find_tab_def(kind)) return;
  std::optional<PageSpec> entry = spec_for(kind);
  if (!entry || !entry->build) show_not_open(*this);
}

void MainPage::builtin_build_list_tab(QWidget* page, const TabDef& row) {
  // The lambdas below need a copy of the kind that lives as long as the page, not a reference to
  // the row.
  const std::string kind(row.kind);
  auto* lp = new ListPage(kind, api_, ui_, page);
  lp->set_can_write(can_write);
  auto* col = new QVBoxLayout(page);
  // One pixel on each side keeps the list from covering the panel's border.
  col->setContentsMargins(1, 1, 1, 1);
  col->addWidget(lp);
  // From here list_page() finds the page, and load() and the filter jump depend on that. The panel
  // owns the ListPage; this map holds a plain pointer.
  list_pages_[kind] = lp;
  // Toolbar commands and the three open signals meet in one hook, told apart by the command name.
  // The id carried by an open signal is dropped, so the handler receives just the kind and the
  // name.
  auto run = [this, kind](const std::string& command) { ops().list_command(*this, kind, command); };
  connect(lp, &ListPage::command, this, [run](const QString& name) { run(name.toStdString()); });
  connect(lp, &ListPage::open_person, this, [run](long long) { run("open_selected_resident_card"); });
  connect(lp, &ListPage::open_household, this, [run](long long) { run("open_selected_dossier"); });
  connect(lp, &ListPage::open_group, this, [run](long long) { run("open_group_households"); });
}

// Does nothing for a kind without a list page, which makes it a harmless fallback for pages that
// have no load function. The parameter q hides the q() text helper inside this method.
void MainPage::builtin_load(const std::string& kind, const std::optional<std::string>& q, std::optional<int> page) {
  if (ListPage* lp = list_page(kind)) lp->load(q, page);
}

// Opens the page first and applies the filters 250 ms later. If the page was refused or failed to
// build, it is missing from pages and the filters are dropped. A page without goto_filters opens
// unfiltered.
void MainPage::builtin_stat_goto(const std::string& kind, const StatFilters& filters) {
  show_kind(kind);
  QTimer::singleShot(250, this, [this, kind, filters] {
    if (!pages.count(kind == "todos" ? std::string("workbench") : kind)) return;
    std::optional<PageSpec> entry = spec_for(kind);
    if (entry && entry->goto_filters) entry->goto_filters(*this, filters);
  });
}

}  // namespace velso::client
