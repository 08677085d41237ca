// The in-process local server: its starter (preferences into the
// environment, unlock of a sealed database, creation or test of the
// database, the exit seal, the server thread and the health poll), this PC's
// LAN addresses and share URL, and the firewall rule for the port.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velso::platform {
class CommandRunner;
}

namespace velso::local {

// A failed start; what() is "DB_LOCKED" or the Chinese message to show.
struct StartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDbLocked = "DB_LOCKED";

// Replaceable parts (tests swap them for fakes).
struct Options {
  std::shared_ptr<platform::CommandRunner> firewall_runner;  // default: platform::firewall_command_runner()
  std::function<std::vector<std::string>()> lan_ips;          // default: get_lan_ips
};

class LocalApi {
 public:
  // Reads VELSO_BIND_HOST (default 0.0.0.0) and VELSO_LOCAL_PORT (default 18765).
  explicit LocalApi(Options opt = {});
  ~LocalApi();  // stops the server thread; does not seal
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  // Starts the server once; later calls return the base URL at once.
  // Throws StartError.
  std::string start();
  // Stops and joins the server thread and closes its connections; with
  // seal, then seals the database (the exit step). Safe to call twice.
  void shutdown(bool seal);

  const std::string& bind_host() const { return bind_host_; }
  int port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:{port}
  bool started() const;
  std::string server_error() const;
  std::string firewall_note() const;
  // True once the firewall task finished (tests wait for it).
  bool firewall_done() const;

  std::vector<std::string> lan_api_urls() const;
  // The first LAN URL, else the base URL; kept for 5 seconds.
  std::string primary_lan_api();

  struct State;

 private:
  void log(const std::string& msg) const;
  void prepare_env(std::string& db_path_for_log);
  void ensure_db_unlocked_before_start();
  // The base URL once the server on the port answers as ours; a guest's try
  // gives "" in place of a refusal or a time-out.
  std::string poll_until_ready(std::chrono::milliseconds limit, bool guest_try);
  void start_server_thread();
  bool side_server() const;
  void start_firewall_task();
  bool verify_identity(std::string& last_error);

  Options opt_;
  std::string bind_host_;
  std::atomic<int> port_{0};  // a second window may move its own server to a free port
  std::shared_ptr<State> st_;
};

// The process-wide starter used by the desktop client.
LocalApi& instance();
std::string start_local_api();
std::vector<std::string> lan_api_urls();
std::string primary_lan_api();
std::string firewall_note();
// The exit step of the client (also run by the process-exit hook): stops
// the server, then seals the database when sealing is on.
void shutdown_local_api();

// This PC's IPv4 addresses, best first: the interface list, with the
// interface that carries outward traffic moved to the front when it is new.
std::vector<std::string> get_lan_ips();
// The ordering rule of get_lan_ips.
std::vector<std::string> order_lan_ips(const std::vector<std::string>& listed, const std::optional<std::string>& outward);

// VELSO_DB_MODE is sqlite/standalone/local, or VELSO_STANDALONE is 1/true/yes/on.
bool is_standalone();

// The firewall task: shows the rule for the port, adds it when missing, and
// returns the hint for the login page.
std::string open_firewall(platform::CommandRunner& runner, int port);

}  // namespace velso::local
