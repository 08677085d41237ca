// Thread names (see thread_name.hpp).
#include "platform/thread_name.hpp"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <pthread.h>
#endif

namespace velso::platform {

void set_thread_name(const char* name) {
#ifdef _WIN32
  std::wstring w;
  // Each byte becomes one wide character, which is exact for ASCII names.
  for (const char* p = name; *p; ++p) w += static_cast<wchar_t>(*p);
  SetThreadDescription(GetCurrentThread(), w.c_str());
#else
  // A longer name is rejected, not cut, and the old name stays.
  pthread_setname_np(pthread_self(), name);
#endif
}

}  // namespace velso::platform
