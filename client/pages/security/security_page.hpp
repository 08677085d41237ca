// The security and backup page (kind security): the security status, the
// own password, the signing key, sealing this PC's database, and the
// encrypted backups on the server or a local disk, with download, upload,
// restore, the automatic backup and clearing the database.
#pragma once
#include <optional>
#include <string>

#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"
#include "storage/prefs.hpp"

class QLabel;
class QLineEdit;
class QTreeWidget;

namespace velso::client::security {

struct SecurityState {
  QLabel* sec_tip = nullptr;
  QTreeWidget* tree_backups = nullptr;  // row id (column 0, user role): the backup's file name
  LoadGate gate;
  int loads = 0;  // finished page loads
  int jobs = 0;   // finished backups, downloads, uploads, restores and clears
};

void install_security_page(MainPageOps& ops);

void _build_security_tab(MainPage& m, QWidget* page);
void load_security(MainPage& m);

// What travels with a backup: this PC's preferences without the MySQL password.
json _conn_prefs_for_backup();
// Writes a restore's preferences into this PC's file; false when it fails.
bool _apply_restored_conn_prefs(const storage::PrefsUpdate& update);

void rotate_jwt(MainPage& m);
void db_encryption_dialog(MainPage& m);
void _backup_dialog(MainPage& m, bool save_to_disk);
void create_backup_now(MainPage& m);
void backup_to_local_disk(MainPage& m);
void auto_backup_check(MainPage& m);
void download_selected_backup(MainPage& m);
void upload_backup_file(MainPage& m);
void restore_from_local_disk(MainPage& m);
void restore_selected_backup(MainPage& m);
void _restore_backup_dialog(MainPage& m, const std::optional<std::string>& local_path,
                            const std::optional<std::string>& list_name);
void clear_database_dialog(MainPage& m);

// An entry of the page's dialogs, named by its key, masked when asked.
QLineEdit* named_entry(QWidget* box, const QString& label, EntryStore& store, const QString& key, bool masked,
                       int width = 420);

}  // namespace velso::client::security
