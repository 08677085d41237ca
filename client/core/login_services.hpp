// What the login page needs of the connection preferences and of the
// in-process local server, behind interfaces the tests can replace.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velso::client {

// The part of the connection preferences the login page reads and writes.
struct LoginPrefs {
  std::string mode = "local";  // "local" or "remote"
  std::string remote_url;
  std::string username = "admin";
  bool remember_password = false;
};

class PrefsStore {
 public:
  virtual ~PrefsStore() = default;
  virtual LoginPrefs load_prefs() = 0;  // never throws
  // Keeps every other stored preference; throws when the file cannot be written.
  virtual void save_prefs(const std::string& mode, const std::string& remote_url, const std::string& username,
                          bool remember_password) = 0;
  // The remembered login password, kept only through the platform's data protection.
  virtual std::optional<std::string> try_load_remembered_login_password() = 0;
  virtual void save_remembered_login_password(const std::string& password) = 0;  // failures ignored
  virtual void clear_remembered_login_password() = 0;                            // failures ignored
  // The device token the server handed out to this user name ("" when none), kept as remembered passwords are.
  virtual std::string load_device_token(const std::string& username) = 0;
  virtual void save_device_token(const std::string& username, const std::string& token) = 0;  // failures ignored
};

class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // Starts the server once per process and answers its loopback URL; throws
  // std::runtime_error ("DB_LOCKED" for a sealed database, else a Chinese message).
  virtual std::string start_local_api() = 0;
  // The loopback URL of this PC's server (its port from VELSO_LOCAL_PORT).
  virtual std::string local_api() = 0;
  virtual std::vector<std::string> lan_api_urls() = 0;
  virtual std::string primary_lan_api() = 0;
  virtual std::string firewall_note() = 0;
  // The client's exit step: stops the server (and seals the database when sealing is on).
  virtual void shutdown() {}
};

// The process-wide implementations (the storage layer's by default).
PrefsStore& prefs_store();
void set_prefs_store(std::unique_ptr<PrefsStore> store);
LocalServer& local_server();
void set_local_server(std::unique_ptr<LocalServer> server);

}  // namespace velso::client
