// A user template from the rows of a spreadsheet: field labels in row 1, an
// optional body in row 2 behind the word 正文 (or 正文模板, 模板正文, body).
#include "api/modules/docs/sheet_template.hpp"

#include "util/text.hpp"

namespace velso::api::docs {

namespace {

bool is_body_word(const std::string& s) { return s == "正文" || s == "正文模板" || s == "模板正文" || s == "body"; }

// The file name without folder and extension.
std::string stem_of(const std::string& file_name) {
  std::string name = file_name;
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return text::strip(name);
}

}  // namespace

SheetTemplate template_from_rows(const std::vector<std::vector<std::string>>& rows, const std::string& title_field,
                                 const std::string& file_name) {
  if (rows.empty()) fail(400, "表格无内容");
  std::vector<std::string> labels;
  for (const auto& cell : rows[0]) {
    std::string t = text::strip(cell);
    if (!t.empty()) labels.push_back(t);
  }
  if (labels.empty()) fail(400, "第一行请填写字段名（如：姓名、身份证号、住址）");
  SheetTemplate t;
  t.fields = fields_from_labels(labels);
  if (rows.size() > 1 && !rows[1].empty() && is_body_word(text::strip(rows[1][0]))) {
    std::vector<std::string> lines;
    for (size_t i = 1; i < rows[1].size(); ++i) {
      std::string line = text::strip(rows[1][i]);
      if (!line.empty()) lines.push_back(line);
    }
    t.body = text::join(lines, "\n");
  }
  if (t.body.empty()) t.body = default_body(t.fields);
  t.title = text::strip(title_field);
  if (t.title.empty()) t.title = text::utf8_prefix(stem_of(file_name), 200);
  if (t.title.empty()) t.title = "自制模板";
  return t;
}

}  // namespace velso::api::docs
