// The documents page's rules (see docs_rules.hpp).
#include "client/pages/documents/docs_rules.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/core/html.hpp"
#include "client/forms/form_rules.hpp"

namespace velso::client::docs {

namespace {

// Turns JSON records into printable pages and form values. A document's style goes through
// style_number into a PrintStyle, and document_html writes those numbers with css_number into
// rules that print_page_start wraps in the page head. On the form side, _docs_resident_field_map
// flattens a resident record into a text map, and resident_fill picks from it what a template's
// fields ask for. The functions share no changing state and hand their results back by value, so
// they can be called in any order.
constexpr const char* kStyleKeys[] = {"font_size", "line_height", "margin_mm", "title_size"};

// Any key not named above the last line lands in title_size. A key added to kStyleKeys therefore
// needs its own branch here, or its value would overwrite the title size.
double& style_slot(PrintStyle& s, std::string_view key) {
  if (key == "font_size") return s.font_size;
  if (key == "line_height") return s.line_height;
  if (key == "margin_mm") return s.margin_mm;
  return s.title_size;
}

// Text made only of blanks comes back empty, which lets callers use empty() to choose a fallback.
std::string trimmed_text(const json& record, std::string_view key) { return text::strip(forms::text_of(record, key)); }

}  // namespace

std::optional<double> style_number(const json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    // Infinity and NaN are turned away because css_number would write them as words that mean
    // nothing as a CSS length.
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) return forms::parse_number(v.get<std::string>());
  return std::nullopt;
}

// One bad value drops the whole style: font_size 20 with line_height "abc" gives 16 and 1.9, not
// 20 and 1.9.
PrintStyle document_style(const json& style) {
  PrintStyle s;
  if (!style.is_object()) return s;
  for (const char* k : kStyleKeys) {
    auto it = style.find(k);
    // Null counts as missing. Without this test style_number would return nothing for it and the
    // next check would reset all four values.
    if (it == style.end() || it->is_null()) continue;
    auto n = style_number(*it);
    // A fresh PrintStyle is returned, not s, because s may already hold values from earlier keys.
    if (!n) return PrintStyle{};
    style_slot(s, k) = *n;
  }
  return s;
}

// Each key stands alone here, unlike in document_style: font_size 20 with line_height "abc" gives
// 20 and 1.9. Null needs no test of its own, since style_number returns nothing for it and the
// default stays.
PrintStyle template_style(const json& style) {
  PrintStyle s;
  if (!style.is_object()) return s;
  for (const char* k : kStyleKeys) {
    auto it = style.find(k);
    if (it == style.end()) continue;
    if (auto n = style_number(*it)) style_slot(s, k) = *n;
  }
  return s;
}

std::string css_number(double v) {
  char buf[64];
  // to_chars writes the shortest text that reads back as the same double and ignores the locale,
  // so the decimal mark is a point. 18.0 becomes "18". It adds no terminating zero, so the string
  // must end at r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Only title and button_text are escaped. body_css and extra_css go in as they are, so a caller
// must pass finished CSS there. The body element is left open, and the caller has to close body
// and html.
std::string print_page_start(std::string_view title, const PrintStyle& style, std::string_view body_css,
                             std::string_view extra_css, std::string_view button_text) {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  h += html_escape(title);
  h += "</title>\n<style>\n@page { size: A4; margin: " + css_number(style.margin_mm) + "mm; }\n";
  h += "body { font-family: \"Songti SC\",\"SimSun\",\"Noto Serif SC\",serif; color: #1a2e24; ";
  h += body_css;
  h += " }\n.toolbar { text-align: center; margin: 8px 0 16px; }\n";
  h += ".toolbar button { font-size: 14px; padding: 6px 22px; cursor: pointer; }\n";
  h += "@media print { .toolbar { display: none; } }\n";
  h += extra_css;
  h += "</style>\n</head>\n<body>\n<div class=\"toolbar\"><button type=\"button\" onclick=\"window.print()\">";
  h += html_escape(button_text);
  h += "</button></div>\n";
  return h;
}

// document_html puts an accepted URL into an src attribute without escaping it, so this test must
// keep out quotes and angle brackets. Widening the alphabet below would break that.
bool is_seal_source(std::string_view url) {
  size_t base64_at = std::string_view::npos;
  for (std::string_view type : {"png", "jpeg", "webp", "gif"}) {
    std::string prefix = "data:image/" + std::string(type) + ";base64,";
    // At most one prefix can match. For png it is 22 characters long, so the Base64 data starts at
    // index 22.
    if (text::starts_with(url, prefix)) base64_at = prefix.size();
  }
  // A prefix with no data after it is refused too.
  if (base64_at == std::string_view::npos || base64_at == url.size()) return false;
  std::string_view data = url.substr(base64_at);
  size_t pad = 0;
  for (char c : data) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Padding may stand only at the end: "QQ==" passes, "Q=Q" fails on the letter after the sign,
    // and "Q===" fails the final count.
    if (c == '=') ++pad;
    else if (!letter || pad > 0) return false;
  }
  return pad <= 2;
}

std::string document_html(const json& doc) {
  std::string title = trimmed_text(doc, "title");
  if (title.empty()) title = "文书";
  std::string village = trimmed_text(doc, "village_name");
  if (village.empty()) village = "村（社区）";
  std::string doc_no = trimmed_text(doc, "doc_no");
  std::string date = trimmed_text(doc, "doc_date");
  // On a const json, operator[] with an absent key is undefined behaviour, so contains has to come
  // first. The null used otherwise makes document_style return its defaults.
  const json style_json = doc.is_object() && doc.contains("style") ? doc["style"] : json(nullptr);
  PrintStyle st = document_style(style_json);
  std::string fs = css_number(st.font_size);

  // Stays empty unless the seal is enabled, has an image and its URL passes is_seal_source. An
  // empty value leaves the img element out of the foot.
  std::string seal_src;
  if (doc.is_object() && doc.contains("seal") && doc["seal"].is_object()) {
    const json& seal = doc["seal"];
    std::string url = forms::text_of(seal, "data_url");
    if (truthy(seal.value("enabled", json(false))) && truthy(seal.value("has_seal", json(false))) &&
        is_seal_source(url))
      seal_src = url;
  }

  std::string css;
  css += ".village { text-align: center; font-size: 18px; font-weight: bold; margin-bottom: 10px; }\n";
  css += ".docno { text-align: center; color: #617068; margin-bottom: 10px; }\n";
  css += ".title { text-align: center; font-size: " + css_number(st.title_size) +
         "px; letter-spacing: 0.12em; margin-bottom: 28px; }\n";
  css += ".content { font-size: " + fs + "px; line-height: " + css_number(st.line_height) +
         "; text-align: justify; min-height: 360px; }\n";
  css += ".foot { position: relative; text-align: right; margin-top: 48px; line-height: 1.8; font-size: " + fs +
         "px; min-height: 140px; }\n";
  css += ".seal { position: absolute; right: 10px; bottom: 0; width: 140px; height: 140px; object-fit: contain; "
         "opacity: 0.92; }\n";

  std::string h = print_page_start(title, st, "margin: 0;", css, "打印");
  h += "<div class=\"village\">" + html_escape(village) + "</div>\n";
  if (!doc_no.empty()) h += "<div class=\"docno\">文号：" + html_escape(doc_no) + "</div>\n";
  h += "<div class=\"title\">" + html_escape(title) + "</div>\n";
  // The body text is not stripped, unlike the title and the other values, so leading blanks reach
  // html_lines.
  h += "<div class=\"content\">" + html_lines(forms::text_of(doc, "body_text")) + "</div>\n";
  h += "<div class=\"foot\"><div>" + html_escape(village) + "</div><div>" + html_escape(date) + "</div>";
  if (!seal_src.empty()) h += "<img class=\"seal\" src=\"" + seal_src + "\" alt=\"公章\">";
  h += "</div>\n";
  // The load event waits for the images, so the seal is there when printing starts 200 ms later.
  // The toolbar button prints again after that.
  h += "<script>window.addEventListener(\"load\", function () { setTimeout(function () { window.print(); }, 200); "
       "});</script>\n</body>\n</html>\n";
  return h;
}

std::string document_file_name(long long did) { return "velso_doc_" + std::to_string(did) + ".html"; }

// The inverse of segment_of_mode, so a changed label must change in both. An unknown label falls
// back to "issue", just as an unknown mode falls back to that mode's label.
std::string mode_of_segment(std::string_view label) {
  if (label == "起草存稿") return "compose";
  if (label == "已开文书") return "list";
  if (label == "模板管理") return "templates";
  return "issue";
}

std::string segment_of_mode(std::string_view mode) {
  if (mode == "compose") return "起草存稿";
  if (mode == "list") return "已开文书";
  if (mode == "templates") return "模板管理";
  return "开具证明";
}

std::string address_without_member_count(std::string_view address) {
  std::string s = text::strip(address);
  // The sizes used below are byte counts: in UTF-8 the opening bracket takes 3 bytes and the
  // closing text 6.
  constexpr std::string_view open = "（", close = "人）";
  if (!text::ends_with(s, close)) return s;
  const size_t at = s.rfind(open);
  // A text that is nothing but a count, such as "（3人）", is kept, since cutting it would leave an
  // empty address.
  if (at == std::string::npos || at == 0) return s;
  // For "茶场组李秀英屋（3人）" the bracket is at byte 21 of 31, so the count is 31 - 21 - 3 - 6 = 1 byte,
  // "3".
  const std::string_view count = std::string_view(s).substr(at + open.size(), s.size() - at - open.size() - close.size());
  if (count.empty() || !text::is_ascii_digits(count)) return s;
  return text::strip(s.substr(0, at));
}

// Every base key is set even when the record lacks the value, and resident_fill treats such an
// empty text as no value.
ValueMap _docs_resident_field_map(const json& r) {
  ValueMap m;
  auto base = [&](const char* key, std::string value) { m[key] = text::strip(value); };
  base("name", forms::text_of(r, "name"));
  base("id_card", forms::text_of(r, "id_card"));
  base("phone", forms::text_of(r, "phone"));
  base("gender", forms::text_of(r, "gender"));
  // Ten characters keep the date of a longer timestamp: "1950-03-01T00:00:00" becomes
  // "1950-03-01".
  base("birth_date", text::utf8_prefix(forms::text_of(r, "birth_date"), 10));
  base("age", forms::text_of(r, "age"));
  base("relation", forms::text_of(r, "relation"));
  base("ethnicity", forms::text_of(r, "ethnicity"));
  base("education", forms::text_of(r, "education"));
  // The first address that is not blank wins, in the order of the list.
  std::string address;
  for (const char* k : {"house_address", "actual_address", "address"})
    if (address.empty()) address = trimmed_text(r, k);
  base("address", address_without_member_count(address));
  base("household_no", forms::text_of(r, "household_no"));
  base("head_name", forms::text_of(r, "head_name"));
  base("group_name", forms::text_of(r, "group_name"));
  base("household_id", forms::text_of(r, "household_id"));

  // A label may stand under one key only, since a second entry would overwrite the first.
  // household_id has no label and is found by its key alone.
  static const std::pair<const char*, std::vector<const char*>> kLabels[] = {
      {"name", {"姓名", "当事人", "当事人姓名"}},
      {"id_card", {"身份证号", "当事人身份证号", "身份证"}},
      {"phone", {"手机", "电话", "手机号"}},
      {"gender", {"性别"}},
      {"birth_date", {"出生日期", "生日"}},
      {"age", {"年龄"}},
      {"relation", {"与户主关系", "关系"}},
      {"ethnicity", {"民族"}},
      {"education", {"学历", "文化程度"}},
      {"address", {"住址", "地址", "居住地址", "房屋地址"}},
      {"household_no", {"户号"}},
      {"head_name", {"户主"}},
      {"group_name", {"组别", "村民小组", "生产组"}},
  };
  for (const auto& [key, labels] : kLabels) {
    std::string value = m[key];
    for (const char* label : labels) m[label] = value;
  }
  return m;
}

std::vector<std::pair<std::string, std::string>> resident_fill(const json& fields, const ValueMap& values) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!fields.is_array()) return out;
  auto lookup = [&](const std::string& name) -> std::string {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };
  for (const auto& f : fields) {
    std::string key = forms::text_of(f, "key");
    // The result is addressed by key, so a field without one is skipped even if its label would
    // match.
    if (key.empty()) continue;
    std::string v = lookup(key);
    // A template's own key still gets a value through its label: a field labelled "当事人" receives
    // the resident's name.
    if (v.empty()) v = lookup(forms::text_of(f, "label"));
    if (!v.empty()) out.emplace_back(key, v);
  }
  return out;
}

std::string prefill_value(const json& prefill, const json& field) {
  if (!prefill.is_object()) return "";
  // Once "fields" is an object, the top level of the prefill is no longer searched, even for names
  // that "fields" lacks.
  const json& source = prefill.contains("fields") && prefill["fields"].is_object() ? prefill["fields"] : prefill;
  for (const char* name_key : {"key", "label"}) {
    std::string name = forms::text_of(field, name_key);
    if (name.empty()) continue;
    std::string v = forms::text_of(source, name);
    if (!v.empty()) return v;
  }
  return "";
}

std::string picker_label(const json& r) {
  std::vector<std::string> parts{"#" + forms::text_of(r, "id")};
  for (const char* k : {"name", "id_card", "group_name", "household_no", "house_address"}) parts.push_back(forms::text_of(r, k));
  // Stripping removes the separators left by empty values at the end, so a record with only id 7
  // reads "#7".
  return text::strip(text::join(parts, " "));
}

}  // namespace velso::client::docs
