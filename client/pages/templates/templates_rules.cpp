// The template manager's rules (see templates_rules.hpp).
#include "client/pages/templates/templates_rules.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/core/html.hpp"
#include "client/forms/form_rules.hpp"
#include "platform/private_temp.hpp"

namespace velso::client::docs {

// A missing mark counts as not built in. contains() has to come first, because reading an absent
// key of a const json object with [] is undefined.
bool is_builtin(const json& tpl) { return tpl.is_object() && tpl.contains("builtin") && truthy(tpl["builtin"]); }

// The same four style values shape the page and are printed in its note line, so the reader sees
// which numbers produced the look. Placeholders such as {{姓名}} stay in the body as written,
// because no form values are at hand here.
std::string template_preview_html(const json& tpl, const PrintStyle& st) {
  std::string title = text::strip(forms::text_of(tpl, "title"));
  if (title.empty()) title = "文书预览";
  std::string css;
  css += ".note { text-align: center; color: #617068; font-size: 13px; margin-bottom: 18px; }\n";
  css += ".title { text-align: center; font-size: " + css_number(st.title_size) +
         "px; letter-spacing: 0.12em; margin-bottom: 28px; }\n";
  css += ".content { font-size: " + css_number(st.font_size) + "px; line-height: " + css_number(st.line_height) +
         "; text-align: justify; min-height: 360px; }\n";
  std::string h = print_page_start("预览 · " + title, st, "padding: 24px;", css, "打印预览");
  h += "<div class=\"note\">" +
       html_escape("样式预览（字号 " + css_number(st.font_size) + " / 标题 " + css_number(st.title_size) + " / 行距 " +
                   css_number(st.line_height) + " / 边距 " + css_number(st.margin_mm) + "mm）") +
       "</div>\n";
  h += "<div class=\"title\">" + html_escape(title) + "</div>\n";
  h += "<div class=\"content\">" + html_lines(forms::text_of(tpl, "body")) + "</div>\n";
  h += "</body>\n</html>\n";
  return h;
}

// The key is reduced before it becomes part of a file name. One with no ASCII letter or digit,
// such as a purely Chinese key, gives velso_tpl_preview_x.html.
std::string preview_file_name(std::string_view key) {
  std::string part = platform::ascii_alnum(key, 40);
  return "velso_tpl_preview_" + (part.empty() ? std::string("x") : part) + ".html";
}

// For a new template the default labels and the placeholders of the default body name the same
// four fields; change one and the other has to follow.
TemplateForm template_form(const json& tpl) {
  if (!tpl.is_object())
    return {"", "ZM", "姓名，身份证号，住址，用途",
            "兹证明 {{姓名}}（身份证号：{{身份证号}}）相关情况如下。\n\n住址：{{住址}}\n用途：{{用途}}\n\n特此证明。"};
  TemplateForm f;
  f.title = forms::text_of(tpl, "title");
  f.prefix = forms::text_of(tpl, "prefix");
  if (f.prefix.empty()) f.prefix = "ZM";
  std::vector<std::string> labels;
  if (tpl.contains("fields") && tpl["fields"].is_array())
    for (const auto& field : tpl["fields"]) {
      // Fields without a label are left out, so they leave no empty place between two separators.
      // Labels 姓名 and 用途 become "姓名，用途".
      std::string label = forms::text_of(field, "label");
      if (!label.empty()) labels.push_back(label);
    }
  f.labels = text::join(labels, "，");
  f.body = forms::text_of(tpl, "body");
  return f;
}

// s starts with the default style, and each slot refers straight into e and s, so writing
// slot.value fills the result. The first bad entry ends the reading with style unset.
StyleReading read_style_entries(const StyleEntries& e) {
  StyleReading r;
  PrintStyle s;
  struct Slot {
    const std::string& text;
    double& value;
    bool whole;
    const char* label;
  };
  const Slot rows[] = {{e.font_size, s.font_size, true, "正文字号"},
                        {e.title_size, s.title_size, true, "标题字号"},
                        {e.line_height, s.line_height, false, "行距"},
                        {e.margin_mm, s.margin_mm, true, "页边距"}};
  for (const Slot& slot : rows) {
    // A blank entry is no error: its slot keeps the default.
    if (text::strip(slot.text).empty()) continue;
    auto n = forms::parse_number(slot.text);
    if (!n) {
      r.error = std::string(slot.label) + "请填写数字";
      return r;
    }
    // Cut, not rounded: a font size of 15.9 becomes 15, while a line height of 1.75 stays as it
    // is.
    slot.value = slot.whole ? std::trunc(*n) : *n;
  }
  // Reached only when no entry failed, so a reading holds either a style or an error.
  r.style = s;
  return r;
}

json style_body(const PrintStyle& s) {
  // The server clamps to its ranges; this only keeps the cast defined.
  auto whole = [](double v) { return static_cast<long long>(std::clamp(v, -1e9, 1e9)); };
  // Sizes and margin go out as JSON integers and the line height as a fraction, matching the whole
  // flags in read_style_entries.
  return json{{"font_size", whole(s.font_size)},
              {"title_size", whole(s.title_size)},
              {"line_height", s.line_height},
              {"margin_mm", whole(s.margin_mm)}};
}

std::string sheet_template_message(const json& reply) {
  // A reply without a field list is reported as 0 fields instead of failing.
  size_t n = reply.is_object() && reply.contains("fields") && reply["fields"].is_array() ? reply["fields"].size() : 0;
  return "已创建模板「" + forms::text_of(reply, "title") + "」\n字段 " + std::to_string(n) + " 个\n可在「模板管理」里改正文";
}

}  // namespace velso::client::docs
