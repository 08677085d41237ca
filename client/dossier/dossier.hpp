// The household dossier ("一户一档"): the window with its two reads (the
// light dossier, then the extras), the paint of every section with the
// footer of household operations, and the three history columns shared
// with the person card. They install themselves as the main page's
// built-in operations.
#pragma once
#include <optional>

#include <QPointer>

#include "client/core/json.hpp"
#include "client/ui/record_ops.hpp"

class QLabel;
class QWidget;

namespace velso::client {

class DialogCard;
class MainPage;
struct MainPageOps;

namespace dossier {

void install_dossier(MainPageOps& ops);

// _fill_dossier's arguments: the window's parts and the dossier reply.
struct DossierFillArgs {
  QPointer<QWidget> win;
  QPointer<DialogCard> card;
  QPointer<QWidget> box;
  QPointer<QLabel> loading;  // may be absent
  json dossier = json::object();
  std::optional<long long> focus_rid;
  bool pending_extras = false;
};

// The built-in operations.
void open_dossier(MainPage& m, long long hid, std::optional<long long> focus_rid);
void open_selected_dossier(MainPage& m);
void fill_dossier(MainPage& m, const DossierFillArgs& a);
void paint_history_trio(MainPage& m, QWidget* host, const HistoryTrioArgs& a);

// Reloads the household's dossier in its window when one is open (after a
// write made from it); false when none is.
bool reload_open_dossier(MainPage& m, long long hid);

}  // namespace dossier
}  // namespace velso::client
