// Encrypted backups (the second half of the administration module, batch4):
// whole-database dumps sealed into the backup folder, their list, download
// and upload, restore, clearing the database, and the read-only offline
// snapshot for field devices.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::backups {

// DUMP_TABLES: the tables dumped and restored first, in this order.
const std::vector<std::string_view>& dump_tables();

// VELSO_BACKUP_DIR (trimmed) unless blank, else "backups" beside the executable.
std::string backup_dir();

inline constexpr size_t kMaxUploadBytes = 209715200;  // 200 MiB
// The JSON entry of a backup may inflate to at most this many times its size,
inline constexpr size_t kMaxInflateRatio = 1000;
// and to no more than the largest entry the backup writer makes (it writes
// no 64-bit sizes): 5,000,000 rows as a dump writes them (a resident's
// about 680 bytes) stay below it, at the bounds of their columns they pass it.
inline constexpr std::uint64_t kMaxEntryBytes = 0xFFFFFFFEu;

void declare_backup_routes(http::App& app, Services& s);   // list, create, download, upload, restore
void declare_offline_snapshot(http::App& app, Services& s);  // GET /api/sync/offline

// Creates the backup folder (a failure is ignored) and declares the routes.
void register_routes(http::App& app, Services& s);

namespace testing {
// Makes the next restores fail just before the rows of that table are
// inserted, as a database failure would ("" switches it off).
void fail_restore_before(const std::string& table);
// Lowers the rows a restore takes in all and the bytes a dump may run
// without a value (0: the real bound again).
void lower_bounds(long long rows, std::uint64_t stretch_bytes);
// Lowers the bytes a backup's JSON entry may unpack to (0: the real bound).
void lower_entry_bound(std::uint64_t bytes);
}  // namespace testing

}  // namespace velso::api::backups
