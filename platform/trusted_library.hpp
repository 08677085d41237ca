// Loading a replacement shared library from the program's folder only when
// it is a shared library that no one but root or the current user could
// have put there or changed.
#pragma once
#include <string>

namespace velso::platform {

// The platform's file name of a shared library (name.so, name.dll).
std::string shared_library_file(const std::string& name);

struct TrustedLibrary {
  void* handle = nullptr;  // from dlopen / LoadLibrary; kept for the process
  std::string error;       // why it was refused or failed, when handle is null
  bool refused = false;    // true: the file failed the checks and was not loaded
  long long size = 0;      // the file's size in bytes
  std::string md5;         // hex digest of the bytes that were checked
};

// Opens path as a library when it is a regular file (not a link), owned by
// root or the current user, writable by neither its group nor others, and an
// ELF shared object. The file is opened once and the checked descriptor is
// the one loaded, so it cannot be swapped between the check and the load.
TrustedLibrary open_trusted_library(const std::string& path);

// An exported symbol of a library opened above, null when absent.
void* library_symbol(void* handle, const char* name);

}  // namespace velso::platform
