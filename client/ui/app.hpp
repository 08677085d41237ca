// The root window: hosts the login page, then the page shown after login,
// and starts the in-process local server in the background.
#pragma once
#include <QPointer>
#include <QString>
#include <QWidget>

#include "client/core/json.hpp"

namespace velso::client {

class LoginPage;

class App : public QWidget {
  Q_OBJECT
 public:
  App();
  ~App() override;

  virtual void _maximize_on_start();
  virtual void _set_boot_ui(const QString& text, bool ready = false, const QString& error = {});
  virtual void _start_background_boot();
  virtual void clear();
  virtual void show_login();
  // The page after login; replaced by the main page frame.
  virtual void show_main(const json& user);

  QWidget* container = nullptr;
  LoginPage* _login_page = nullptr;
  bool _boot_started = false;

  struct BootStatus {
    bool reported = false;
    QString text;
    bool ready = false;
    QString error;
  };
  const BootStatus& last_boot_status() const { return last_boot_; }

 private:
  static void local_server_step(QPointer<App> self);
  BootStatus last_boot_;
};

}  // namespace velso::client
