// Running outside programs (the firewall command line, later the setup
// program and camera helpers): no console window, output captured, a
// time-out, and an environment without the database password.
#pragma once
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velso::platform {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and error together, as UTF-8
};

// The program could not be run: missing, not startable, or past its time-out.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // argv[0] is the program, looked up on the search path.
  virtual CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) = 0;
};

// Starts real child processes. A child past its time-out is killed and the
// call throws CommandError.
class ProcessRunner : public CommandRunner {
 public:
  CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override;
};

// The runner for the Windows firewall command line: a ProcessRunner on
// Windows; elsewhere every call throws CommandError (there is no Windows
// firewall to configure).
std::shared_ptr<CommandRunner> firewall_command_runner();

// Environment variables never handed to a child process.
bool is_secret_variable(const std::string& name);
// The current environment ("NAME=value" entries) without the secret ones.
std::vector<std::string> child_environment();

#ifdef _WIN32
// UTF-8 text as the wide text the system's calls take.
std::wstring utf8_to_wide(const std::string& s);
#endif

}  // namespace velso::platform
