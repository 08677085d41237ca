// The login page: brand panel, connection-mode switch, service address,
// this PC's LAN address, remembered account and password, the local
// server's boot status and the login itself.
#pragma once
#include <functional>
#include <set>
#include <string>

#include <QWidget>

#include "client/core/json.hpp"
#include "client/core/login_services.hpp"
#include "client/ui/hook.hpp"
#include "client/ui/worker.hpp"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velso::client {

class LoginPage;
class SegmentedSwitch;

// The login page's operations that add-ons wrap, one hook point each.
struct LoginPageOps {
  // Once a login page is built, at the end of its constructor.
  Hook<void(LoginPage&)> built{[](LoginPage&) {}};
  // The login button: the built-in login (checks, preferences, request).
  Hook<void(LoginPage&)> do_login;
  // A login that succeeded, with the user record, before the page hands
  // the user to the root window.
  Hook<void(LoginPage&, const json& user)> logged_in{[](LoginPage&, const json&) {}};
  // Add-ons' markers on the class.
  std::set<std::string> markers;
  LoginPageOps();
};

// The private LAN address shown as an example in remote mode.
inline constexpr const char* EXAMPLE_LAN_API = "http://192.168.1.100:18765";

class LoginPage : public QWidget {
  Q_OBJECT
 public:
  using OnOk = std::function<void(const json& user)>;
  LoginPage(QWidget* master, OnOk on_ok);
  ~LoginPage() override;

  // The process-wide operations.
  static LoginPageOps& ops();

  // Called by the root window on the UI thread.
  virtual void set_boot_status(const QString& text, bool ready = false, const QString& error = {});
  virtual void _build_lan_tips(QWidget* box);
  virtual void _on_conn_mode(const QString& choice);
  virtual void _apply_conn_mode_ui();
  virtual void _copy_lan_api();
  virtual void _load_org_brand();
  // Runs ops().do_login.
  virtual void do_login();
  // The built-in login.
  void _do_login_builtin();
  virtual void fail(const QString& message);
  // A message on the error line (the reason the client came back here).
  void show_notice(const QString& message);

  // Called with the user record after a successful login.
  OnOk on_ok;
  QString _conn_mode;  // "local" or "remote"
  SegmentedSwitch* conn_mode = nullptr;
  QLineEdit* api_url = nullptr;
  QLineEdit* user = nullptr;
  QLineEdit* pwd = nullptr;
  QCheckBox* remember_pwd = nullptr;
  QPushButton* btn = nullptr;
  QLabel* boot_tip = nullptr;
  QLabel* tip = nullptr;
  bool _boot_ready = false;
  QString _boot_error;
  QString _lan_api;
  QString _brand_title_text = QStringLiteral("岚禾系统");
  QString _brand_sub_text = QStringLiteral("一户一档 · 专项智治 · 内网办公");

  QFrame* card() const { return card_; }
  QWidget* lan_box() const { return lan_box_; }
  QLabel* brand_title() const { return brand_title_; }
  QLabel* brand_sub() const { return brand_sub_; }
  QLabel* motto() const { return motto_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void build_brand_panel();
  void build_card();
  QLineEdit* add_field(QVBoxLayout* col, const QString& label, const QString& value);
  void layout_areas();
  void set_tip(const QString& text, const std::string& colour);
  QString local_api_text() const;

  LoginPrefs prefs_;
  QFrame* brand_panel_ = nullptr;
  QWidget* brand_box_ = nullptr;
  QLabel* brand_title_ = nullptr;
  QLabel* brand_sub_ = nullptr;
  QLabel* motto_ = nullptr;
  QFrame* stripe_ = nullptr;
  QFrame* card_ = nullptr;
  QWidget* lan_box_ = nullptr;
  LoadGate brand_gate_;
  bool placing_ = false;
};

}  // namespace velso::client
