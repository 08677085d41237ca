// The certificate archive page ("证件归档", kind cert_archive): resident and
// household attachments searched by keyword and category, viewed and
// downloaded through the attachment viewer.
#pragma once
#include <optional>

#include <nlohmann/json.hpp>

#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QComboBox;
class QLineEdit;
class QTreeWidget;

namespace velso::client {

struct CertArchiveState {
  QLineEdit* q = nullptr;
  QComboBox* category = nullptr;
  QTreeWidget* tree = nullptr;
  LoadGate gate;
  int loads = 0;  // finished loads, for whoever waits on them
};

void install_cert_archive(MainPageOps& ops);

void _build_cert_archive_tab(MainPage& m, QWidget* page);
void load_cert_archive(MainPage& m);
// The selected row's item (just its id when not among the last rows), or
// nothing after telling the user.
std::optional<json> _cert_archive_selected(MainPage& m);
void _cert_archive_preview(MainPage& m);
void _cert_archive_download(MainPage& m);

}  // namespace velso::client
