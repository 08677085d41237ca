// The client's start-up sequence, shared by the executable and the start-up benchmark.
#pragma once
#include <functional>

namespace velso::client {

class App;

// Fills the palette from the stored theme, creates the application and the
// root window, runs the event loop and stops the local server at the end.
// started (optional) runs once the root window exists.
int client_main(int argc, char** argv, const std::function<void(App&)>& started = {});

}  // namespace velso::client
