// The template manager's rules, free of widgets: the preview page, its file
// name, the template dialog's defaults and the style dialog's reading.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "client/core/json.hpp"
#include "client/pages/documents/docs_rules.hpp"

namespace velso::client::docs {

bool is_builtin(const json& tpl);

// The preview page of a template in a style: title, heading, style line and
// the unfilled body, every inserted value escaped; no automatic printing.
std::string template_preview_html(const json& tpl, const PrintStyle& style);
// velso_tpl_preview_{key}.html with the key cut to ASCII letters and digits ("x" when none).
std::string preview_file_name(std::string_view key);

// What the template dialog shows: the template's values, or the defaults of a new one.
struct TemplateForm {
  std::string title, prefix, labels, body;
};
TemplateForm template_form(const json& tpl);

// The style dialog's four entries read: an empty one gives its default,
// sizes and margin cut to whole numbers; error names the entry that is not a number.
struct StyleEntries {
  std::string font_size, title_size, line_height, margin_mm;
};
struct StyleReading {
  std::optional<PrintStyle> style;
  std::string error;
};
StyleReading read_style_entries(const StyleEntries& e);
// The body of PUT /api/portal/docs/templates/style/{key}.
json style_body(const PrintStyle& s);

// The three lines shown once a template was made from a spreadsheet.
std::string sheet_template_message(const json& reply);

}  // namespace velso::client::docs
