// The widget-free side of list export, compare-then-replace import and
// print: register names, the residents export's age rules and file name,
// the texts of the import's boxes and the printed page.
#pragma once
#include <string>
#include <string_view>

#include "client/core/api.hpp"
#include "client/core/json.hpp"

namespace velso::client::listio {

// The file filter of every spreadsheet dialog here.
inline constexpr const char* kExcelFilter = "Excel (*.xlsx)";

// The name of a kind's register in the import's boxes; an unlisted kind is its own word.
std::string register_name(std::string_view kind);

// The chosen path, with ".xlsx" added when its file name has no suffix.
std::string with_xlsx_suffix(const std::string& path);
// A proposed file name without the characters a Windows file name forbids
// (< > : " / \ | ? * and control characters; each becomes "_").
std::string safe_file_name(std::string_view name);

// What the residents export dialog holds when its button is pressed.
struct AgeChoice {
  std::string age_min, age_max;  // entry texts
  std::string age_rule;          // the age-rule choice's text
  std::string life_status;       // the life-status choice's text
};
// The proposed file name and the parameters of the download, or the
// warning that keeps the dialog open.
struct ResidentExport {
  std::string error;
  std::string file_name;
  Params params;
  bool ok() const { return error.empty(); }
};
// base: the residents list's filter parameters.
ResidentExport resident_export(const Params& base, const AgeChoice& choice);

// The question of the yes/no/cancel box.
std::string import_intro(std::string_view name);
// A count of a reply, 0 when missing or not a number.
long long reply_count(const json& reply, const char* key);
// The stored rows a replace deletes without the file bringing them back: the
// count the reply's warning gives, else its removed.
long long compare_deleted_count(const json& reply);
// The comparison message shown before the replace.
std::string compare_message(const json& reply, std::string_view name);
// When the compare found rows the replace would refuse: their count and the
// first kShownErrors of them, saying that nothing will be replaced; "" else.
std::string compare_refusal_message(const json& reply, std::string_view name);
inline constexpr size_t kShownErrors = 15;
// The result text of a replace: counts, then the first errors.
std::string replace_message(const json& reply);

// The printed page of a kind's rows: its TAB_DEFS title and columns (none
// for a kind without a row), gap rows between households of residents; the
// heading names the filters given in words ("年龄 80岁及以上").
std::string print_html(std::string_view kind, const json& items, const std::vector<std::string>& filters = {});
std::string print_file_name(std::string_view kind);

}  // namespace velso::client::listio
