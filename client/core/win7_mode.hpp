// Whether this client is the Windows 7 package, which lacks the
// medical-insurance check.
#pragma once

namespace velso::client {

// VELSO_WIN7 is "1", "true", "yes" or "win7", or win7.mode lies beside the program.
bool is_win7_build();
// Windows 6.1 (Windows 7) or older; false elsewhere.
bool is_windows7_or_older();
bool is_win7_client();
bool yibao_enabled();

}  // namespace velso::client
