// The template manager ("模板管理"), the fourth panel of the documents page:
// the template table, the template dialog, the preview in the browser, the
// style dialog and templates made from a spreadsheet.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/pages/documents/docs_rules.hpp"
#include "client/ui/main_page.hpp"

class QTreeWidget;

namespace velso::client {

struct TemplatesState {
  QTreeWidget* tpl_tree = nullptr;
  int deletes = 0, imports = 0;  // finished workers, for whoever waits on them
  std::string last_preview_path;
};

void _build_docs_templates_panel(MainPage& m, QWidget* panel);
// Refills the table from the templates of the last load.
void _docs_fill_template_table(MainPage& m);
std::string _docs_tpl_selected_key(MainPage& m);
// The dialog of a new template (null) or of a user template to edit.
void _docs_tpl_form(MainPage& m, const json& tpl = nullptr);
void _docs_tpl_edit_selected(MainPage& m);
void _docs_tpl_delete_selected(MainPage& m);
void _docs_tpl_preview_selected(MainPage& m);
void _docs_tpl_style_selected(MainPage& m);
// Writes the preview page (the template's own style unless one is given)
// and opens it; false when it could not be written.
bool _docs_preview_template(MainPage& m, const json& tpl, const std::optional<docs::PrintStyle>& style = std::nullopt,
                            QWidget* over = nullptr);
void _docs_edit_template_style(MainPage& m, const json& tpl);
void _docs_import_tpl_excel(MainPage& m);

}  // namespace velso::client
