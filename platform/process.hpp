// This program's own executable, detached child processes (the restarted
// client) and waiting for another process of this PC to end.
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace velso::platform {

// The full path of the running executable, "" when it cannot be found.
std::string own_executable_path();
long long current_process_id();

// Starts program with args (argv[1..]) in workdir and does not wait for it.
// The child gets the current environment without the secret variables, plus
// extra_env ("NAME=value", replacing a variable of the same name). Throws
// CommandError (platform/command.hpp) with the reason when it cannot start.
void start_detached(const std::string& program, const std::vector<std::string>& args, const std::string& workdir,
                    const std::vector<std::string>& extra_env = {});

// True once the process has ended (or never existed); false when it still
// runs after timeout.
bool wait_for_process_exit(long long pid, std::chrono::milliseconds timeout);

}  // namespace velso::platform
