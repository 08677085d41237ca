// Process-wide settings of the SQLite library, made before its first use.
#pragma once

namespace velso::db {

// Call before any SQLite database of the process is opened; later calls do nothing.
void apply_sqlite_library_settings();

}  // namespace velso::db
