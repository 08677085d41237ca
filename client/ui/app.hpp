// The root window: hosts the login page, then the main page, starts the
// in-process local server in the background (asking for the database
// password when the database is sealed) and restarts the client.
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
  // Records the status as the last boot status and shows it on the login page.
  virtual void _set_boot_ui(const QString& text, bool ready = false, const QString& error = {});
  // Starts the local server once per process.
  virtual void _start_background_boot();
  virtual void clear();
  virtual void show_login();
  // The login page again after a login ended: the account field holds
  // user_name, the error line the notice (none when empty).
  virtual void return_to_login(const QString& user_name, const QString& notice);
  virtual void show_main(const json& user);
  // Starts a new client process and closes this one.
  virtual void restart_app();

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

 protected:
  // The unlock step's question; true when the database was unlocked.
  virtual bool prompt_db_unlock();
  // Starts the new process of restart_app; throws with the reason.
  virtual void start_new_client();

 private:
  static void local_server_step(QPointer<App> self);
  static void start_boot_worker(QPointer<App> self);
  void unlock_step();
  void paint_background();

  BootStatus last_boot_;
};

// The variable through which a restarted client learns the process it must outlive.
inline constexpr const char* RESTART_AFTER_PID_ENV = "VELSO_RESTART_AFTER_PID";
// A client started by restart_app waits here until the process that started
// it has ended: that one holds the local server's port and the database
// until it exits.
void wait_for_restarting_client();

}  // namespace velso::client
