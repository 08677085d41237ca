// The notices page ("通知公告"): the list with its search, the viewer, the
// publish and edit form and the delete, the write actions for writers only.
#pragma once
#include <optional>

#include <nlohmann/json.hpp>

#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace velso::client {

struct NoticesState {
  QLineEdit* q_notices = nullptr;
  QTreeWidget* tree_notices = nullptr;
  json _notice_items = json::array();  // rows of the last load
  LoadGate gate;
  int loads = 0;  // loads painted so far
};

// Registers the notices page in ops.
void install_notices(MainPageOps& ops);

void _build_notices_tab(MainPage& m, QWidget* page);
void load_notices(MainPage& m);
// The publish form, or the edit form of a record.
void _notice_form(MainPage& m, const std::optional<json>& record = std::nullopt);
void add_notice_dialog(MainPage& m);
void edit_notice_selected(MainPage& m);
void view_notice_selected(MainPage& m);
void delete_notice_selected(MainPage& m);

}  // namespace velso::client
