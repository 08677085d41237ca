// A user template built from the rows of a spreadsheet's active sheet.
#pragma once
#include <string>
#include <vector>

#include "api/modules/docs/internal.hpp"

namespace velso::api::docs {

struct SheetTemplate {
  std::string title, body;
  json fields;
};

// rows: the cells' texts, row 1 first. 400 for a sheet without rows or
// without labels in row 1. The title is the form field, else the file name
// without its extension, else "自制模板".
SheetTemplate template_from_rows(const std::vector<std::vector<std::string>>& rows, const std::string& title_field,
                                 const std::string& file_name);

}  // namespace velso::api::docs
