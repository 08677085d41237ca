// The loaders and actions of the office pages whose shells client/shells
// builds: visits with the visit dialog, the building tree, the change
// history, the recycle bin and the report downloads; with them the
// attachment upload, preview and download used by the dossier and the card.
#pragma once
#include <optional>
#include <string>

#include <QString>

#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

namespace velso::client::office {

struct OfficeState {
  LoadGate visits_gate, buildings_gate, changes_gate, recycle_gate;
  int visit_loads = 0, building_loads = 0, change_loads = 0, recycle_loads = 0;  // loads painted so far
  int downloads = 0;  // previews, downloads and reports finished (either way)
};

// Fills the hooks of the office pages.
void install_office(MainPageOps& ops);

void load_visits(MainPage& m);
void add_visit_dialog(MainPage& m, std::optional<long long> household_id, std::optional<long long> resident_id);
void load_buildings(MainPage& m);
void _on_building_dbl(MainPage& m);
void load_changes(MainPage& m);
void upload_attachment_dialog(MainPage& m, const std::string& entity_type, long long entity_id,
                              std::optional<long long> refresh_hid);
void preview_attachment(MainPage& m, long long aid, const std::string& file_name);
void download_attachment(MainPage& m, long long aid, const std::string& file_name);
void load_recycle(MainPage& m);
void restore_recycle_selected(MainPage& m);
void purge_recycle_selected(MainPage& m);
void export_special_report(MainPage& m, const std::string& kind);
void export_population_report(MainPage& m);

// Asks for a file with the save dialog titled title (nothing happens
// without one), downloads the route's bytes on a worker and writes them
// there once the whole body arrived; then "完成" / done_text with the path on
// the next line, or fail_title with the mapped text.
void save_download(MainPage& m, const QString& suggested, const QString& filter, const std::string& route,
                   const Params& params, const QString& done_text, const QString& fail_title,
                   const QString& title = QStringLiteral("保存"));

}  // namespace velso::client::office
