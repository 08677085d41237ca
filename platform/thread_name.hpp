// Names the calling thread (shown by debuggers and process tools).
#pragma once

namespace velso::platform {

// Linux keeps at most 15 characters.
void set_thread_name(const char* name);

}  // namespace velso::platform
