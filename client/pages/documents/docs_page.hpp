// The documents page ("文书", kind docs): issue certificates from templates,
// compose free documents, list, edit, delete and print them, and the office
// seal; its fourth panel is the template manager (client/pages/templates).
#pragma once
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/list_layout.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QCheckBox;
class QHBoxLayout;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QVBoxLayout;

namespace velso::client {

class SegmentedSwitch;

struct DocsState {
  std::string _docs_mode = "issue";
  json _docs_templates = json::array();
  bool templates_loaded = false;
  std::string _docs_tpl_key = "reside";
  // The issue form's inputs in order: "doc_date", then each field key with
  // its entry or text box.
  std::vector<std::pair<std::string, QWidget*>> _docs_issue_vars;
  long long _docs_resident_id = 0;
  std::string _docs_resident_label;
  long long _docs_edit_id = 0;
  json _docs_items = json::array();
  // A document whose certificate form waits for its template to load.
  json pending_fill;

  SegmentedSwitch* seg = nullptr;
  QCheckBox* _docs_use_seal = nullptr;
  QLabel* seal_label = nullptr;
  QStackedWidget* panels = nullptr;
  QWidget* issue_panel = nullptr;
  QWidget* compose_panel = nullptr;
  QWidget* list_panel = nullptr;
  QWidget* templates_panel = nullptr;
  QComboBox* tpl_choice = nullptr;
  QLabel* link_label = nullptr;
  QWidget* form_area = nullptr;
  QLineEdit* compose_title = nullptr;
  QLineEdit* compose_party = nullptr;
  QLineEdit* compose_id_card = nullptr;
  QLineEdit* compose_date = nullptr;
  QPlainTextEdit* compose_body = nullptr;
  QLineEdit* list_q = nullptr;
  QComboBox* list_status = nullptr;
  QComboBox* list_kind = nullptr;
  QTreeWidget* docs_tree = nullptr;

  LoadGate template_gate, list_gate, seal_gate;
  // Finished steps, for whoever waits on them.
  int template_loads = 0, list_loads = 0, seal_loads = 0, saves = 0, prints = 0;
  std::string last_print_path;
};

void install_docs_page(MainPageOps& ops);

void _build_docs_tab(MainPage& m, QWidget* page);
void _docs_seg_changed(MainPage& m, const std::string& label);
void _docs_show_panel(MainPage& m, const std::string& mode);
void _docs_reload_templates(MainPage& m, bool with_table = false);
void _docs_tpl_picked(MainPage& m, const std::string& title);
void _docs_build_issue_fields(MainPage& m, const json& tpl, const json& prefill = nullptr);
void _docs_update_resident_label(MainPage& m);
void _docs_clear_resident(MainPage& m);
void _docs_apply_resident(MainPage& m, const json& resident, const std::string& mode);
void _docs_pick_resident(MainPage& m, const std::string& mode);
json _docs_collect_issue_fields(MainPage& m);
void _docs_issue_save(MainPage& m, bool print_after, bool as_draft);
void _docs_compose_save(MainPage& m, bool print_after, bool as_draft);
void load_docs(MainPage& m);
long long _docs_selected_id(MainPage& m);
void _docs_print_selected(MainPage& m);
void _docs_print_id(MainPage& m, long long did);
void _docs_edit_selected(MainPage& m);
void _docs_restore_resident_from_doc(MainPage& m, const json& doc);
void _docs_edit_fill_cert(MainPage& m, const json& doc);
void _docs_delete_selected(MainPage& m);
void _docs_refresh_seal(MainPage& m);
void _docs_upload_seal(MainPage& m);

// Pieces the panels build with: the panel's column, a table in the list style with its
// columns, a run of toned buttons that run page operations, and a request
// sent from a dialog on the UI thread that closes it, reloads the templates
// with the table and shows done (a failure shows over the dialog).
QVBoxLayout* docs_panel_column(QWidget* panel);
struct DocsColumn {
  const char* heading;
  int width;
};
QTreeWidget* docs_table(QWidget* parent, const char* name, std::initializer_list<DocsColumn> columns, int rows);
struct DocsAction {
  const char* name;
  const char* text;
  Tone tone;
  int width;
  void (*run)(MainPage&);
};
void add_docs_actions(MainPage& m, QWidget* parent, QHBoxLayout* bar, std::initializer_list<DocsAction> actions);
void send_from_dialog(MainPage& m, QWidget* dialog, const std::function<void()>& send, const QString& done);

// The loaded template of a key, null when none.
json docs_template_by_key(MainPage& m, const std::string& key);
// Opens a page written into the private temporary folder in the browser.
void open_printed_page(MainPage& m, const std::string& path);

}  // namespace velso::client
