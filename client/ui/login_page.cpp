// Login page.
#include "client/ui/login_page.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/core/api.hpp"
#include "client/core/slogans.hpp"
#include "client/ui/segmented_switch.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/qt_text.hpp"

namespace velso::client {

namespace {

// kLocalChoice and kRemoteChoice serve both as the captions of the switch and as the values it
// hands to _on_conn_mode, which compares the text with kLocalChoice. Changing a caption here
// therefore changes the comparison with it.
const QString kLocalChoice = QStringLiteral("本机当服务器");
const QString kRemoteChoice = QStringLiteral("连接其他电脑");
const QString kWaiting = QStringLiteral("启动中…");
const QString kEnter = QStringLiteral("进入系统");


QString colour_rule(const std::string& hex) {
  return QStringLiteral("color: %1; background: transparent; border: none;").arg(q(hex));
}

// A wrap_width of 0 leaves the label on one line at its natural width. A positive value fixes the
// width, so the height follows from the wrapped text and the card can size itself around it.
QLabel* text_label(const QString& text, QWidget* parent, const QFont& font, const std::string& colour,
                   int wrap_width = 0) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setStyleSheet(colour_rule(colour));
  if (wrap_width > 0) {
    l->setWordWrap(true);
    l->setFixedWidth(wrap_width);
  }
  return l;
}

// Trimmed, trailing "/" removed.
QString clean_address(const QString& text) {
  // Stripping comes first so that a slash followed by blanks is still found at the end. Repeated
  // slashes go too: "host:1// " gives "host:1", and "///" gives an empty string, which the login
  // treats as no address. The request paths used here bring their own leading slash.
  std::string s = text::strip(text.toStdString());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return q(s);
}

// A null, a number or an object counts as blank, so the caller has one test, empty(), for a field
// that is absent, of the wrong type or made up of spaces.
std::string trimmed_text(const json& v) {
  return v.is_string() ? text::strip(v.get_ref<const std::string&>()) : std::string();
}


}  // namespace

// Preferences are read first because build_card fills its fields from prefs_ and _conn_mode. The
// card's event filter and the stripe come after the widgets they depend on, and layout_areas does
// nothing until both card_ and stripe_ exist. The button then waits for set_boot_status, and from
// there a click goes through do_login, the hook and _do_login_builtin to on_ok.
LoginPage::LoginPage(QWidget* master, OnOk ok) : QWidget(master), on_ok(std::move(ok)) {
  setObjectName("loginPage");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("QWidget#loginPage { background: %1; }").arg(q(C.bg)));
  prefs_ = prefs_store().load_prefs();
  // Any stored mode other than "remote", including an empty one, becomes local, so the rest of the
  // page has two values to deal with.
  _conn_mode = prefs_.mode == "remote" ? QStringLiteral("remote") : QStringLiteral("local");

  build_brand_panel();
  build_card();
  card_->installEventFilter(this);
  stripe_ = new QFrame(this);
  stripe_->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(q(C.accent)));

  _boot_ready = false;
  _boot_error.clear();
  btn->setEnabled(false);
  btn->setText(kWaiting);
  // Needs api_url and lan_box_ from build_card. The call is virtual, but inside this constructor
  // it runs LoginPage's own version even when the object is of a derived class.
  _apply_conn_mode_ui();
  // Stays last so that add-ons receive a page whose widgets, mode and button state are already
  // set.
  ops().built(*this);
}

LoginPage::~LoginPage() = default;

// do_login() enters through this hook and the default leads on to _do_login_builtin. The built-in
// must not call do_login() itself, or the two would call each other without end.
LoginPageOps::LoginPageOps() : do_login([](LoginPage& p) { p._do_login_builtin(); }) {}

// The table is created on first use and shared by the login pages of the process, so a hook
// installed through one page also applies to later ones.
LoginPageOps& LoginPage::ops() {
  static LoginPageOps o;
  return o;
}

// The server object is asked on each call instead of keeping the answer, because its port can
// differ from the default. If it throws, the fixed default address stands in, so callers need no
// error handling of their own.
QString LoginPage::local_api_text() const {
  try {
    return q(local_server().local_api());
  } catch (const std::exception&) {
    return QString::fromUtf8(LOCAL_API_URL.data(), qsizetype(LOCAL_API_URL.size()));
  }
}

void LoginPage::build_brand_panel() {
  brand_panel_ = new QFrame(this);
  brand_panel_->setObjectName("brandPanel");
  brand_panel_->setStyleSheet(QStringLiteral("QFrame#brandPanel { background: %1; border: none; }").arg(q(C.sidebar)));
  // This box is not in a layout of the panel: layout_areas places it by its size hint. A change to
  // the title or subtitle therefore needs another layout_areas call, as _load_org_brand does.
  brand_box_ = new QWidget(brand_panel_);
  brand_box_->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* col = new QVBoxLayout(brand_box_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  col->addWidget(text_label(QStringLiteral("数字乡村"), brand_box_, _font(13, Weight::bold), C.accent_glow), 0,
                 Qt::AlignHCenter);
  brand_title_ = text_label(_brand_title_text, brand_box_, _display(36), "#F4FFF9");
  col->addWidget(brand_title_, 0, Qt::AlignHCenter);
  brand_sub_ = text_label(_brand_sub_text, brand_box_, _font(13), C.side_muted);
  col->addWidget(brand_sub_, 0, Qt::AlignHCenter);
  auto* bar = new QFrame(brand_box_);
  bar->setFixedSize(64, 3);
  bar->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(q(C.accent)));
  col->addSpacing(6);
  col->addWidget(bar, 0, Qt::AlignHCenter);
  col->addSpacing(6);
  motto_ = text_label(q(random_slogan()), brand_box_, _font(14, Weight::bold), "#FFE8B0", 280);
  motto_->setAlignment(Qt::AlignHCenter);
  col->addWidget(motto_, 0, Qt::AlignHCenter);
}

// Adds a caption and an input to the column and returns the input. card_ is its Qt parent and
// deletes it, so the caller keeps a borrowed pointer. The fixed width of 320 matches the other
// full-width rows of the card.
QLineEdit* LoginPage::add_field(QVBoxLayout* col, const QString& label, const QString& value) {
  col->addWidget(text_label(label, card_, _font(12), C.ink2));
  col->addSpacing(4);
  auto* e = new QLineEdit(value, card_);
  e->setFont(_font(13));
  e->setFixedSize(320, 42);
  e->setStyleSheet(QStringLiteral("QLineEdit { background: #FFFFFF; color: %1; border: 1px solid %2;"
                                  " border-radius: 12px; padding: 0 12px; lineedit-password-character: 42; }"
                                  "QLineEdit:focus { border: 1px solid %3; }"
                                  "QLineEdit:read-only { background: %4; color: %5; }")
                       .arg(q(C.ink), q(C.line), q(C.accent), q(C.stat), q(C.muted)));
  col->addWidget(e);
  col->addSpacing(10);
  return e;
}

void LoginPage::build_card() {
  card_ = new QFrame(this);
  card_->setObjectName("loginCard");
  card_->setStyleSheet(QStringLiteral("QFrame#loginCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
                           .arg(q(C.panel), q(C.line)));
  auto* col = new QVBoxLayout(card_);
  col->setContentsMargins(42, 40, 42, 40);
  // Rows get no automatic gap. The distances come from the explicit addSpacing calls, so a new row
  // needs its own.
  col->setSpacing(0);
  // Holds the card at its layout's size hint. Showing or hiding lan_box_ thus resizes the card,
  // which eventFilter notices and answers with a new placement.
  col->setSizeConstraint(QLayout::SetFixedSize);

  col->addWidget(text_label(QStringLiteral("登录"), card_, _display(28), C.ink));
  col->addSpacing(6);
  col->addWidget(text_label(QStringLiteral("使用工作人员账号进入管理端"), card_, _font(13), C.muted));
  col->addSpacing(4);
  col->addWidget(text_label(QStringLiteral("工作人员专用 · 请勿外传账号"), card_, _font(12, Weight::bold), C.accent));
  col->addSpacing(16);

  col->addWidget(text_label(QStringLiteral("数据连接"), card_, _font(12), C.ink2));
  col->addSpacing(4);
  conn_mode = new SegmentedSwitch({kLocalChoice, kRemoteChoice}, card_);
  conn_mode->setFixedSize(320, 36);
  conn_mode->set_value(_conn_mode == "remote" ? kRemoteChoice : kLocalChoice);
  // Connected after set_value, so the initial choice cannot reach _on_conn_mode while api_url and
  // lan_box_ are still null.
  connect(conn_mode, &SegmentedSwitch::chosen, this, [this](const QString& c) { _on_conn_mode(c); });
  col->addWidget(conn_mode);
  col->addSpacing(10);

  // Remote mode with no saved URL starts with the local address as well. The constructor's later
  // _apply_conn_mode_ui call replaces it if it is a loopback address.
  QString address = local_api_text();
  if (_conn_mode == "remote" && !prefs_.remote_url.empty()) address = q(prefs_.remote_url);
  api_url = add_field(col, QStringLiteral("服务地址"), address);

  lan_box_ = new QWidget(card_);
  lan_box_->setFixedWidth(320);
  lan_box_->setStyleSheet(QStringLiteral("background: transparent;"));
  // _build_lan_tips fetches this layout back with a cast to QVBoxLayout, so another layout type
  // here would give it a null pointer.
  auto* lan_col = new QVBoxLayout(lan_box_);
  lan_col->setContentsMargins(0, 0, 0, 10);
  lan_col->setSpacing(4);
  col->addWidget(lan_box_);

  std::string name = text::strip(prefs_.username);
  user = add_field(col, QStringLiteral("账号"), q(name.empty() ? std::string("admin") : name));

  QString remembered;
  // The stored password is read only if the preference asks for it. A missing or unreadable one
  // leaves the field empty and the page still opens.
  if (prefs_.remember_password) {
    try {
      if (auto p = prefs_store().try_load_remembered_login_password()) remembered = q(*p);
    } catch (const std::exception&) {
    }
  }
  pwd = add_field(col, QStringLiteral("密码"), remembered);
  pwd->setEchoMode(QLineEdit::Password);
  pwd->setPlaceholderText(QStringLiteral("请输入密码"));

  remember_pwd = new QCheckBox(QStringLiteral("记住密码（仅本机，改密后会同步更新）"), card_);
  remember_pwd->setFont(_font(12));
  // Both conditions are needed: with the preference set but no password recovered, the box starts
  // unticked.
  remember_pwd->setChecked(prefs_.remember_password && !remembered.isEmpty());
  col->addWidget(remember_pwd);
  col->addSpacing(16);

  btn = new QPushButton(kEnter, card_);
  btn->setFixedSize(320, 44);
  btn->setFont(_font(14, Weight::bold));
  btn->setCursor(Qt::PointingHandCursor);
  btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; border: none; border-radius: 12px; }"
                                    "QPushButton:hover { background: %2; }"
                                    "QPushButton:disabled { background: %3; color: #FFFFFF; }")
                         .arg(q(C.accent), q(C.accent_hover), q(C.muted)));
  connect(btn, &QPushButton::clicked, this, [this] { do_login(); });
  // Enter in the password entry does what the button does.
  connect(pwd, &QLineEdit::returnPressed, this, [this] {
    // The button's enabled state is the one gate for both ways in, so Enter does nothing while the
    // server starts or a login is under way.
    if (btn->isEnabled()) btn->click();
  });
  col->addWidget(btn);
  col->addSpacing(10);

  boot_tip = text_label(QStringLiteral("正在启动本地服务…"), card_, _font(12), C.muted, 320);
  col->addWidget(boot_tip);
  col->addSpacing(4);
  tip = text_label(QString(), card_, _font(12), C.danger, 320);
  col->addWidget(tip);
}

void LoginPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  layout_areas();
}

bool LoginPage::eventFilter(QObject* watched, QEvent* e) {
  // The card sizes itself to its content (the LAN tips come and go): it is
  // placed again whenever its size changes.
  if (watched == card_ && e->type() == QEvent::Resize) layout_areas();
  // The base result is passed on, so watching the card does not swallow its resize event.
  return QWidget::eventFilter(watched, e);
}

void LoginPage::layout_areas() {
  // adjustSize below can resize the card, which brings eventFilter back here. placing_ stops that
  // inner call. The two null checks cover events that arrive while the constructor is still
  // building.
  if (!card_ || !stripe_ || placing_) return;
  placing_ = true;
  const int w = width(), h = height();
  // The brand panel takes 42% of the width and the card is centred at 72% of it. On a page of 1000
  // by 700, bw is 420, the brand box is centred at y 294 and the card at x 720, y 364.
  const int bw = w * 42 / 100;
  brand_panel_->setGeometry(0, 0, bw, h);
  QSize bs = brand_box_->sizeHint();
  brand_box_->setGeometry((bw - bs.width()) / 2, h * 42 / 100 - bs.height() / 2, bs.width(), bs.height());
  card_->adjustSize();
  const QSize cs = card_->size();
  // Centred as the card is with the LAN tips (local mode), so that it keeps
  // its place in either mode; never past the page's bottom.
  const int full_h = cs.height() + (lan_box_->isHidden() ? lan_box_->sizeHint().height() : 0);
  // With w = 1000 and a card 400 wide, left is 720 - 200 = 520. With h = 700, a visible height of
  // 440 and 60 for the hidden tips, full_h is 500 and top is min(364 - 250, 700 - 440 - 8) = 114.
  const int left = w * 72 / 100 - cs.width() / 2;
  const int top = std::min(h * 52 / 100 - full_h / 2, h - cs.height() - 8);
  // The lower bounds are applied last and win on a small window: the card stays 8 pixels clear of
  // the brand panel and of the top, even if that pushes it over the right or bottom edge.
  card_->move(std::max(bw + 8, left), std::max(8, top));
  stripe_->setGeometry(0, 0, w, 3);
  stripe_->raise();
  placing_ = false;
}

// The same label carries errors and the copy confirmation, so the colour is set with the text each
// time.
void LoginPage::set_tip(const QString& text, const std::string& colour) {
  tip->setText(text);
  tip->setStyleSheet(colour_rule(colour));
}

// Handles three states: ready without an error, failed, and still starting. An error takes
// precedence over ready for the text, the colour and the button.
void LoginPage::set_boot_status(const QString& text, bool ready, const QString& error) {
  // Kept for _do_login_builtin, which tests them again because do_login() can be called without
  // the button.
  _boot_ready = ready;
  _boot_error = error;
  boot_tip->setText(error.isEmpty() ? text : error);
  boot_tip->setStyleSheet(colour_rule(!error.isEmpty() ? C.danger : ready ? C.accent : C.muted));
  if (ready && error.isEmpty()) {
    // The local server may serve on another port than the one shown (a second window's own).
    if (_conn_mode == "local") api_url->setText(local_api_text());
    btn->setEnabled(true);
    btn->setText(kEnter);
    // The delayed call is bound to this page, so it is dropped if the page is destroyed first. It
    // follows the address update above because _load_org_brand takes its base address from that
    // field.
    QTimer::singleShot(40, this, [this] { _load_org_brand(); });
    _build_lan_tips(lan_box_);
  } else if (!error.isEmpty()) {
    btn->setEnabled(false);
    btn->setText(QStringLiteral("启动失败"));
  } else {
    btn->setEnabled(false);
    btn->setText(kWaiting);
  }
  layout_areas();
}

void LoginPage::_build_lan_tips(QWidget* box) {
  auto* col = qobject_cast<QVBoxLayout*>(box->layout());
  // Old rows are hidden at once, so they stop counting towards the box's size, and deleted later
  // from the event loop. Without the hide, the layout_areas call at the end would still measure
  // them.
  for (QWidget* child : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    child->hide();
    child->deleteLater();
  }
  try {
    auto urls = local_server().lan_api_urls();
    QString primary = q(local_server().primary_lan_api());
    QString note = q(local_server().firewall_note());
    // Remembered for the copy button and for _apply_conn_mode_ui, which offers it as the remote
    // address if none was saved.
    _lan_api = primary;
    col->addWidget(text_label(QStringLiteral("本机已开服务。手机/其他电脑填下面地址（同一 WiFi）："), box, _font(11),
                              C.muted, 320));
    // Without a LAN address there is nothing to copy, so both the address line and the button are
    // left out.
    if (!urls.empty()) {
      auto* addr = text_label(primary, box, _font(13, Weight::bold), C.accent);
      addr->setTextInteractionFlags(Qt::TextSelectableByMouse);
      col->addWidget(addr);
      auto* copy = new QPushButton(QStringLiteral("复制给手机/其他电脑"), box);
      copy->setObjectName("copyLanApi");
      copy->setFixedSize(180, 30);
      copy->setFont(_font(12));
      copy->setCursor(Qt::PointingHandCursor);
      copy->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }"
                                         "QPushButton:hover { background: %3; }")
                              .arg(q(C.accent_soft), q(C.ink2), q(C.line)));
      connect(copy, &QPushButton::clicked, this, [this] { _copy_lan_api(); });
      col->addWidget(copy);
    }
    if (!note.isEmpty()) col->addWidget(text_label(note, box, _font(10), C.danger, 320));
  } catch (const std::exception&) {
    // Every call above comes before the first new line, so the box is still empty.
    col->addWidget(text_label(QStringLiteral("本机服务已启动；手机可填本机局域网地址"), box, _font(11), C.muted, 320));
  }
  layout_areas();
}

void LoginPage::_on_conn_mode(const QString& choice) {
  _conn_mode = choice == kLocalChoice ? QStringLiteral("local") : QStringLiteral("remote");
  _apply_conn_mode_ui();
}

// Puts the address field and the tips box in line with _conn_mode. Local mode overwrites the field
// and locks it, so a remote address typed but not saved is lost on switching.
void LoginPage::_apply_conn_mode_ui() {
  if (_conn_mode == "local") {
    api_url->setText(local_api_text());
    api_url->setReadOnly(true);
    lan_box_->show();
    _build_lan_tips(lan_box_);
  } else {
    api_url->setReadOnly(false);
    QString cur = api_url->text().trimmed();
    // Only an empty or loopback address is replaced, since a typed address of another host must
    // survive. The replacement is the saved remote URL, then this PC's LAN address, then the
    // example.
    if (cur.isEmpty() || cur.startsWith("http://127.0.0.1") || cur.startsWith("http://localhost")) {
      if (!prefs_.remote_url.empty())
        api_url->setText(q(prefs_.remote_url));
      else if (!_lan_api.isEmpty())
        api_url->setText(_lan_api);
      else
        api_url->setText(QString::fromLatin1(EXAMPLE_LAN_API));
    }
    lan_box_->hide();
  }
  layout_areas();
}

// Uses the address found when the tips were built and asks the server only if that is empty. With
// no address at all it returns without a message.
void LoginPage::_copy_lan_api() {
  QString address = _lan_api;
  if (address.isEmpty()) {
    try {
      address = q(local_server().primary_lan_api());
    } catch (const std::exception&) {
    }
  }
  if (address.isEmpty()) return;
  try {
    ui().set_clipboard_text(address);
    set_tip(QStringLiteral("已复制：") + address, C.accent);
  } catch (const std::exception& e) {
    set_tip(QStringLiteral("复制失败：") + QString::fromUtf8(e.what()), C.danger);
  }
}

void LoginPage::_load_org_brand() {
  // The base is set on the UI thread before the worker starts, because the request carries just a
  // path and the address is read from a widget.
  api.set_base(clean_address(api_url->text()).toStdString());
  run_in_worker(
      this, [] { return api.get("/api/org"); },
      [this](Outcome<json> r) {
        // A failed request or a reply that is not an object leaves the present brand as it is.
        if (!r.ok() || !r.value->is_object()) return;
        const json& org = *r.value;
        // A missing key yields a null, which trimmed_text turns into an empty string. Missing,
        // null and blank values therefore all end in the built-in text below.
        std::string title = trimmed_text(org.value("display_title", json()));
        std::string sub = trimmed_text(org.value("subtitle", json()));
        _brand_title_text = title.empty() ? QStringLiteral("岚禾系统") : q(title);
        _brand_sub_text = sub.empty() ? QStringLiteral("一户一档 · 专项智治 · 内网办公") : q(sub);
        brand_title_->setText(_brand_title_text);
        brand_sub_->setText(_brand_sub_text);
        layout_areas();
      },
      &brand_gate_);
}

void LoginPage::do_login() { ops().do_login(*this); }

// Checks readiness and address, stores the preferences, then sends the request from a worker and
// finishes in a callback. An early refusal goes through fail() and sends nothing.
void LoginPage::_do_login_builtin() {
  // Tested before the mode is looked at, so a remote login also waits for the boot status.
  if (!_boot_ready) {
    fail(_boot_error.isEmpty() ? QStringLiteral("本地服务尚未就绪，请稍候") : _boot_error);
    return;
  }
  const bool remote = _conn_mode == "remote";
  // Local mode asks the server object again instead of reading the field. Remote mode takes the
  // cleaned field, which can come out empty.
  QString address = remote ? clean_address(api_url->text()) : local_api_text();
  if (address.isEmpty()) {
    fail(QStringLiteral("请填写服务地址，例如 ") + QString::fromLatin1(EXAMPLE_LAN_API));
    return;
  }
  api.set_base(address.toStdString());
  // The name is trimmed but the password is passed exactly as typed, because blanks may belong to
  // it.
  const std::string username = text::strip(user->text().toStdString());
  const std::string password = pwd->text().toStdString();
  const bool remember = remember_pwd->isChecked();

  // Captures copies, not widgets, because the completion callback runs it again after this method
  // has returned. A storage failure is swallowed so that it cannot stop the login.
  auto keep_password = [remember, password] {
    try {
      if (remember)
        prefs_store().save_remembered_login_password(password);
      else
        prefs_store().clear_remembered_login_password();
    } catch (const std::exception&) {
    }
  };
  try {
    std::string remote_url = remote ? address.toStdString() : std::string();
    prefs_store().save_prefs(_conn_mode.toStdString(), remote_url, username, remember);
    // The copy in memory follows only once save_prefs has returned. If saving throws, prefs_ keeps
    // its old values and the login goes on.
    prefs_.mode = _conn_mode.toStdString();
    prefs_.remote_url = remote_url;
    prefs_.username = username;
    prefs_.remember_password = remember;
  } catch (const std::exception&) {
  }
  keep_password();

  // Blocks a second request while this one runs. fail() undoes it after an error; on success the
  // button stays disabled, since on_ok takes over.
  btn->setEnabled(false);
  btn->setText(QStringLiteral("登录中…"));
  set_tip(QString(), C.danger);

  run_in_worker(
      this,
      [username, password] {
        // The worker works from captured strings and touches no widget, as widgets belong to the
        // UI thread.
        json body = {{"username", username}, {"password", password}};
        // The token of an earlier login as this user on this PC spares her the delay guessers cause.
        if (std::string device = prefs_store().load_device_token(username); !device.empty()) body["device_token"] = device;
        json reply = api.post("/api/login", body);
        if (!reply.is_object()) throw ApiError(0, "Invalid login reply");
        if (auto device = reply.find("device_token"); device != reply.end() && device->is_string())
          prefs_store().save_device_token(username, device->get<std::string>());
        // The token is in place before the callback runs, so pages opened by on_ok can send
        // requests at once.
        api.set_token(reply.value("token", std::string()));
        // The record is the server's user object plus two added keys. MainPage reads
        // _must_change_password for its password prompt and _org for the brand; a missing
        // organisation becomes an empty object there.
        json record = reply.contains("user") && reply["user"].is_object() ? reply["user"] : json::object();
        record["_must_change_password"] = truthy(reply.value("must_change_password", json(false)));
        auto org = reply.find("org");
        record["_org"] = org != reply.end() && org->is_object() ? *org : json::object();
        return record;
      },
      [this, keep_password](Outcome<json> r) {
        if (!r.ok()) {
          fail(QString::fromStdString(Api::_zh_err(r.error)));
          return;
        }
        keep_password();
        try {
          // Add-ons run before on_ok, while this page is still in place. The order matters because
          // on_ok hands the user on and may replace the page.
          ops().logged_in(*this, *r.value);
        } catch (const std::exception&) {
          // an add-on's failure never stops the login
        }
        if (on_ok) on_ok(*r.value);
      });
}

void LoginPage::show_notice(const QString& message) { set_tip(message, C.danger); }

// Brings the button back from the busy state set by _do_login_builtin, so that another attempt is
// possible after a refused login.
void LoginPage::fail(const QString& message) {
  btn->setEnabled(true);
  btn->setText(kEnter);
  set_tip(message, C.danger);
}

}  // namespace velso::client
