// Template text rules: label to key (Unicode word characters through PCRE2
// with UCP), fields from labels, default body, prefix cleaning, placeholders
// and the document-number text.
#include <memory>
#include <set>
#include <stdexcept>

#include "api/modules/docs/internal.hpp"
#include "api/text/unicode_regex.hpp"
#include "util/text.hpp"

namespace velso::api::docs {

namespace {

using text::UnicodeRegex;

// Compiled once, at the first call, and shared after that. The pattern takes a whole run, so
// several signs in a row become one underscore: "姓名 (全称)" turns into "姓名_全称_" before the ends are
// stripped.
const UnicodeRegex& non_word_run() {
  static const UnicodeRegex re(R"([^\w\x{4E00}-\x{9FFF}]+)");
  return re;
}

const UnicodeRegex& leading_digit() {
  static const UnicodeRegex re(R"(\d)");
  return re;
}

// ASCII and full-width commas and semicolons, line breaks and tabs, a run counting as one
// separator. Spaces do not separate, so a label may hold them.
const UnicodeRegex& label_separators() {
  static const UnicodeRegex re("[,\\x{FF0C};\\x{FF1B}\\n\\r\\t]+");
  return re;
}

// Text made of underscores alone gives "", which field_key takes as its cue to fall back to the
// position.
std::string strip_underscores(const std::string& s) {
  size_t a = s.find_first_not_of('_');
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of('_');
  return s.substr(a, b - a + 1);
}

// Matches anywhere in the label, so "情况说明" and "事由" both get a multi-line field.
bool names_a_text_body(const std::string& label) {
  for (const char* w : {"正文", "说明", "事由", "内容", "情况"})
    if (label.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// Text counts by being non-empty, so the strings "0" and "false" are true; null is false.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

std::string value_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return http::dump(v);
}

// "1号楼" becomes "f_1号楼", and a label of signs alone in third place becomes "f3". The "f_" goes on
// before the cut, so it counts towards the 40.
std::string field_key(std::string_view label, size_t position) {
  std::string key = strip_underscores(non_word_run().replace_all(label, "_"));
  if (key.empty()) return "f" + std::to_string(position);
  if (leading_digit().matches_at_start(key)) key = "f_" + key;
  return text::utf8_prefix(key, 40);
}

std::vector<std::string> split_labels(std::string_view text) { return label_separators().split(text); }

// Blank labels are skipped but still counted in the position. Repeated keys are numbered from 2:
// three labels "姓名" give 姓名, 姓名_2 and 姓名_3. The suffix follows the cut in field_key, so such a key
// can run past 40.
json fields_from_labels(const std::vector<std::string>& labels) {
  json out = json::array();
  std::set<std::string> used;
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string label = text::strip(labels[i]);
    if (label.empty()) continue;
    std::string base = field_key(label, i + 1), key = base;
    for (int n = 2; used.count(key); ++n) key = base + "_" + std::to_string(n);
    used.insert(key);
    out.push_back({{"key", key}, {"label", label}, {"type", names_a_text_body(label) ? "textarea" : "text"},
                   {"required", true}});
  }
  return out;
}

// Rebuilds each entry with just four members and drops whatever else was sent. Entries that are no
// objects, or have neither label nor name, are left out; a type other than "textarea" becomes
// "text", and a missing required flag means required.
json clean_fields(const json& list) {
  json out = json::array();
  if (!list.is_array()) return out;
  for (size_t i = 0; i < list.size(); ++i) {
    const json& f = list[i];
    if (!f.is_object()) continue;
    std::string label = text::strip(value_text(f.value("label", json())));
    if (label.empty()) label = text::strip(value_text(f.value("name", json())));
    if (label.empty()) continue;
    std::string key = text::strip(value_text(f.value("key", json())));
    if (key.empty()) key = field_key(label, i + 1);
    std::string type = f.value("type", json()) == "textarea" ? "textarea" : "text";
    bool required = f.contains("required") ? truthy(f["required"]) : true;
    out.push_back({{"key", key}, {"label", label}, {"type", type}, {"required", required}});
  }
  return out;
}

// Writes one line per field, such as "姓名：{{姓名}}", with the key as marker name when the label is
// empty. The issue route fills markers by label and by key, so either form works.
std::string default_body(const json& fields) {
  std::vector<std::string> lines = {"兹证明：", ""};
  for (const auto& f : fields) {
    std::string label = f.is_object() ? value_text(f.value("label", json())) : "";
    std::string name = label.empty() && f.is_object() ? value_text(f.value("key", json())) : label;
    lines.push_back(label + "：{{" + name + "}}");
  }
  lines.push_back("");
  lines.push_back("特此证明。");
  return text::join(lines, "\n");
}

// Keeps at most 8 ASCII letters and digits, the shape own_form expects of a prefix: "证明-AB 1"
// gives "AB1", and "证明" alone gives "ZM". Case is kept here, as seq_key folds it.
std::string clean_prefix(std::string_view raw) {
  std::string t = text::strip(raw);
  if (t.empty()) t = "ZM";
  std::string out;
  for (char c : t)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  if (out.size() > 8) out.resize(8);
  return out.empty() ? "ZM" : out;
}

// Pairs are applied in their order. A marker whose name has no pair stays in the text as it is.
std::string fill_placeholders(std::string body, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) body = text::replace_all(std::move(body), "{{" + name + "}}", value);
  return body;
}

// "ZM-2026-0042" gives 42. Characters other than digits are skipped, text without a dash is read
// whole, and a tail without digits gives 0.
long long number_after_last_dash(std::string_view doc_no) {
  size_t dash = doc_no.rfind('-');
  std::string_view tail = dash == std::string_view::npos ? doc_no : doc_no.substr(dash + 1);
  long long n = 0;
  bool any = false;
  for (char c : tail) {
    if (c < '0' || c > '9') continue;
    if (n > 99999999999999LL) return n;  // no sequence comes near; keeps the arithmetic in range
    n = n * 10 + (c - '0');
    any = true;
  }
  return any ? n : 0;
}

// Four digits are a minimum and not a limit: 42 becomes "0042", while 12345 stays whole.
std::string format_doc_no(const std::string& prefix, int year, long long n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return prefix + "-" + std::to_string(year) + "-" + digits;
}

}  // namespace velso::api::docs
