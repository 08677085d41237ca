// Rules of the security page that need no widget: the status line, sizes,
// the connection record sent with a backup, restored preferences that may
// be written back, and the texts of the finished actions.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "client/core/json.hpp"
#include "storage/prefs.hpp"

namespace velso::client::security {

// sec_tip: weak password, own signing key, database sealing, last backup
// and interval, joined by two ideographic spaces.
std::string security_tip(const json& status, bool db_sealed);

// A size in bytes as "12.3 KB".
std::string size_kb(const json& bytes);

// The backup connection record of this PC's preferences. The MySQL password
// stays on this PC: it is never part of the record.
json backup_conn_record(const storage::ConnPrefs& prefs);

// A chosen path with ".vbak" appended unless it ends so (any case).
std::string with_vbak(const std::string& path);

// The preferences of a restore reply that may be written back into this
// PC's file: a remote_url is http(s) with a host, a port lies in 1..65535,
// an upload_dir is an existing absolute folder this user may write that is
// not a system folder, the home or the data folder and holds only files the
// program stored there; mode "remote" needs an
// address. Invalid values are left as this PC has them and named in
// dropped; of the others only those that differ from this PC's are written.
struct RestoredPrefs {
  storage::PrefsUpdate update;
  std::vector<std::string> lines;          // each change: "名称：现值 → 新值"
  std::vector<std::string> dropped;        // keys left as they are
  std::vector<std::string> dropped_lines;  // why, in plain words
  std::string host;                        // the MySQL host (MySQL set-up), else the remote URL
};
RestoredPrefs restored_prefs(const json& prefs, const storage::ConnPrefs& current);
// The question before writing them: every change and every setting left out.
std::string restore_question(const RestoredPrefs& r);

// The message of a finished backup; with a local copy, its path.
std::string backup_message(const json& reply, const std::optional<std::string>& local_path);
// The message of a finished restore with its connection line.
std::string restore_message(const json& reply, const std::string& conn_line);
// "\n备份时间：2026-01-02 09:30:00" from a backup file name or path of the
// form velso_backup_YYYYMMDD_HHMMSS…; empty for any other name.
std::string backup_time_line(const std::string& name);

}  // namespace velso::client::security
