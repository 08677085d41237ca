// The process-wide preference store over the storage layer, and the slots
// of both login services.
#include "client/core/login_services.hpp"

#include "storage/prefs.hpp"

namespace velso::client {

// Provides the process-wide preference store and local server behind the two login interfaces.
// Each sits in a slot that is filled with the storage-backed default on first use and can be
// replaced through its setter. StoragePrefsStore forwards to the storage layer and copies between
// its structures and LoginPrefs.
std::unique_ptr<LocalServer> make_storage_local_server();  // local_server_adapter.cpp

namespace {

class StoragePrefsStore : public PrefsStore {
 public:
  LoginPrefs load_prefs() override {
    LoginPrefs p;
    // The fields are copied only after the load has succeeded, so a failed one returns the
    // untouched LoginPrefs defaults: "local" mode and user "admin".
    try {
      storage::ConnPrefs c = storage::load_prefs();
      p.mode = c.mode;
      p.remote_url = c.remote_url;
      p.username = c.username;
      p.remember_password = c.remember_password;
    } catch (const std::exception&) {
    }
    return p;
  }
  void save_prefs(const std::string& mode, const std::string& remote_url, const std::string& username,
                  bool remember_password) override {
    storage::PrefsUpdate u;
    u.mode = mode;
    u.remote_url = remote_url;
    u.username = username;
    u.remember_password = remember_password;
    // Not caught here, unlike in load_prefs, so a failed write reaches the caller.
    storage::save_prefs(u);
  }
  std::optional<std::string> try_load_remembered_login_password() override {
    return storage::try_load_remembered_login_password();
  }
  void save_remembered_login_password(const std::string& password) override {
    storage::save_remembered_login_password(password);
  }
  void clear_remembered_login_password() override { storage::clear_remembered_login_password(); }
  std::string load_device_token(const std::string& username) override { return storage::load_device_token(username); }
  void save_device_token(const std::string& username, const std::string& token) override {
    storage::save_device_token(username, token);
  }
};

std::unique_ptr<PrefsStore>& prefs_slot() {
  // A function-local static is built on first call, so start-up code elsewhere can use it whatever
  // the initialisation order.
  static std::unique_ptr<PrefsStore> s = std::make_unique<StoragePrefsStore>();
  return s;
}

std::unique_ptr<LocalServer>& local_slot() {
  static std::unique_ptr<LocalServer> s = make_storage_local_server();
  return s;
}

}  // namespace

PrefsStore& prefs_store() { return *prefs_slot(); }
// The old store is destroyed here, which ends references obtained from prefs_store earlier. The
// new one must not be null, since prefs_store dereferences the slot unchecked.
void set_prefs_store(std::unique_ptr<PrefsStore> store) { prefs_slot() = std::move(store); }
LocalServer& local_server() { return *local_slot(); }
void set_local_server(std::unique_ptr<LocalServer> server) { local_slot() = std::move(server); }

}  // namespace velso::client
