// The documents page's rules, free of widgets: print styles with their
// defaults, the printed page of a document, the seal source it accepts, and
// the values a resident record gives the issue form.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client::docs {

// The four print-style values of a template.
struct PrintStyle {
  double font_size = 16;
  double line_height = 1.9;
  double margin_mm = 18;
  double title_size = 26;
  bool operator==(const PrintStyle&) const = default;
};

// A JSON number, or a text that reads as a finite number.
std::optional<double> style_number(const json& v);
// A document's style: each missing value its default, all four defaults
// when a value is there but does not read as a number.
PrintStyle document_style(const json& style);
// A template's style: each missing or unreadable value its default.
PrintStyle template_style(const json& style);
// A number as CSS writes it (16, 1.9).
std::string css_number(double v);

// The start of a printed page up to the opening of its body: language,
// charset, the escaped title, A4 with the margin, the serif fonts and the
// toolbar hidden in print, plus the page's own rules; then the toolbar with
// its print button.
std::string print_page_start(std::string_view title, const PrintStyle& style, std::string_view body_css,
                             std::string_view extra_css, std::string_view button_text);

// A data URL the printed page may show as the seal: an image of type png,
// jpeg, webp or gif in Base64, nothing else.
bool is_seal_source(std::string_view url);
// The printed page of a document as GET /api/portal/docs/{did} serves it;
// every inserted value escaped.
std::string document_html(const json& doc);
std::string document_file_name(long long did);

// The panel modes and the segment labels that show them.
std::string mode_of_segment(std::string_view label);
std::string segment_of_mode(std::string_view mode);

// The values a resident record gives: the base keys and their Chinese labels.
using ValueMap = std::map<std::string, std::string>;
ValueMap _docs_resident_field_map(const json& resident);
// An address without the member count that a house address label ends in
// ("茶场组李秀英屋（3人）" → "茶场组李秀英屋"); other texts unchanged.
std::string address_without_member_count(std::string_view address);
// The fields of a template's field list that get a value from the map (by
// key, else by label; empty values give nothing): field key and value.
std::vector<std::pair<std::string, std::string>> resident_fill(const json& fields, const ValueMap& values);
// The value a prefill gives a field: from its "fields" mapping when it has
// one, else from the prefill itself; by the field's key, else its label.
std::string prefill_value(const json& prefill, const json& field);

// The one-line label of a resident in the picker.
std::string picker_label(const json& resident);

}  // namespace velso::client::docs
