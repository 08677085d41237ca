// Age rules, box texts and the printed page of the list operations.
#include "client/listio/listio_rules.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/core/html.hpp"
#include "client/core/list_model.hpp"
#include "client/core/tab_defs.hpp"
#include "client/forms/form_rules.hpp"

namespace velso::client::listio {

namespace {

// An element of a reply's list as text.
std::string element_text(const json& v) {
  // A string comes back without JSON quotes. Anything else is dumped in compact form, and the
  // replace handler keeps invalid UTF-8 from throwing inside a message text.
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns a pointer into reply, so it is valid only while reply lives. A reply that is not an
// object counts as a missing key.
const json* field(const json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

// Callers can loop without checks: a missing key or a value that is not an array yields the shared
// empty array. The reference otherwise points into reply, which must outlive it.
const json& list_field(const json& reply, const char* key) {
  static const json empty = json::array();
  const json* v = field(reply, key);
  return v && v->is_array() ? *v : empty;
}

// Removes each entry with a listed key, so repeated keys leave no copy behind.
void drop(Params& p, std::initializer_list<std::string_view> keys) {
  std::erase_if(p, [&](const auto& kv) { return std::find(keys.begin(), keys.end(), kv.first) != keys.end(); });
}

}  // namespace

std::string register_name(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> names{{
      {"houses", "房屋"},
      {"households", "户籍户"},
      {"residents", "居民"},
      {"veterans", "军人"},
      {"party_members", "党员信息"},
      {"disabled_persons", "残疾人"},
      {"dibao_households", "低保户"},
      {"tekun_households", "特困户"},
      {"farm_subsidies", "种田补贴"},
      {"head_onecards", "一卡通"},
  }};
  for (const auto& [k, name] : names)
    if (k == kind) return std::string(name);
  // An unknown kind is returned as given, so the boxes always have some word to show.
  return std::string(kind);
}

std::string with_xlsx_suffix(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  // Only the part after the last slash is searched, so a dot in a folder name does not count:
  // "d.1/list" becomes "d.1/list.xlsx". One dot anywhere in the leaf keeps the path as it is.
  std::string_view leaf = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  return leaf.find('.') == std::string_view::npos ? path + ".xlsx" : path;
}

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // The unsigned conversion matters: as a signed char, the bytes of UTF-8 Chinese text would be
    // negative, pass the below 0x20 test and turn into underscores.
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(c < 0x20 || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos ? '_' : ch);
  }
  return out;
}

// Checks both age texts first. A refused one returns early with only error set, leaving file name
// and parameters empty, so callers must test ok() before using them.
ResidentExport resident_export(const Params& base, const AgeChoice& c) {
  ResidentExport out;
  const std::string lo = text::strip(c.age_min), hi = text::strip(c.age_max);
  // A blank limit is allowed and means no bound on that side; only a text with something other
  // than digits is refused.
  if (!lo.empty() && !text::is_ascii_digits(lo)) {
    out.error = "年龄下限请填数字";
    return out;
  }
  if (!hi.empty() && !text::is_ascii_digits(hi)) {
    out.error = "年龄上限请填数字";
    return out;
  }
  // The rule is recognised by a word within the choice's text. That one flag sets both the file
  // name's ending and age_mode, so the two agree.
  const bool full = c.age_rule.find("足月") != std::string::npos;
  const std::string range = age_range_words(lo, hi);
  out.file_name = "居民_" + (range.empty() ? std::string("全部年龄") : range) + "_" + (full ? "足月" : "按年份") + ".xlsx";
  out.params = base;
  // The list's own paging and age filters are removed before the export's values are appended,
  // otherwise a key could occur twice. A base with page=3 and grid=2 keeps grid=2 and gets page=1
  // with page_size=5000.
  drop(out.params, {"page", "page_size", "life_status", "age_mode", "age_min", "age_max"});
  out.params.emplace_back("page", "1");
  out.params.emplace_back("page_size", "5000");
  out.params.emplace_back("life_status", c.life_status);
  out.params.emplace_back("age_mode", full ? "full" : "year");
  // Blank limits are left out entirely rather than sent as empty values.
  if (!lo.empty()) out.params.emplace_back("age_min", lo);
  if (!hi.empty()) out.params.emplace_back("age_max", hi);
  return out;
}

std::string import_intro(std::string_view name) {
  return "「" + std::string(name) +
         "」对比导入流程：\n"
         "1. 是 = 先下载模板\n"
         "2. 否 = 选择已填好的 Excel，先对比再确认替换\n"
         "3. 取消 = 退出\n\n"
         "确认导入后会删除系统中该类原数据，再写入文件新数据，并记录居民待遇履历。";
}

// Accepts integers, other numbers, which are cut towards zero (3.9 gives 3), and texts that
// parse_whole can read. Missing keys, null, booleans, lists and objects give 0.
long long reply_count(const json& reply, const char* key) {
  const json* v = field(reply, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number()) return static_cast<long long>(v->get<double>());
  if (v->is_string()) return forms::parse_whole(v->get_ref<const std::string&>()).value_or(0);
  return 0;
}

long long compare_deleted_count(const json& reply) {
  // The warning counts every stored row the file does not bring back (rows
  // in the recycle bin, without a key or sharing one among them); the reply's
  // removed counts the keys of the rows on the list.
  const std::string warning = forms::text_of(reply, "warning");
  static constexpr std::string_view kBefore = "文件中没有的 ", kAfter = " 条原数据将被删除";
  // The number is taken from between two fixed phrases, so this depends on the exact wording of
  // the warning, spaces included. With 12 between them the result is 12, whatever removed says.
  if (auto at = warning.find(kBefore); at != std::string::npos) {
    const size_t from = at + kBefore.size();
    size_t to = from;
    while (to < warning.size() && warning[to] >= '0' && warning[to] <= '9') ++to;
    // At least one digit is needed, and at most 17 are accepted, which keeps stoll within long
    // long. If the closing phrase does not follow directly, the text is ignored and removed is
    // used.
    if (to > from && to - from < 18 && warning.compare(to, kAfter.size(), kAfter) == 0)
      return std::stoll(warning.substr(from, to - from));
  }
  return reply_count(reply, "removed");
}

namespace {

// The label in the reply wins over the caller's name, which serves only when the label is empty.
std::string compared_label(const json& reply, std::string_view name) {
  std::string title = forms::text_of(reply, "label");
  return title.empty() ? std::string(name) : title;
}

}  // namespace

// Builds the text from the reply alone. Missing counts show as 0, and the deleted figure comes
// from compare_deleted_count, so it matches the warning printed further down.
std::string compare_message(const json& reply, std::string_view name) {
  const std::string title = compared_label(reply, name);
  auto n = [&](const char* key) { return std::to_string(reply_count(reply, key)); };
  std::string s = "「" + title + "」对比结果\n";
  s += "文件 " + n("file_rows") + " 行 / 库中 " + n("db_rows") + " 行\n";
  s += "新增 " + n("added") + " · 变更 " + n("changed") + " · 删除 " + std::to_string(compare_deleted_count(reply)) +
       " · 不变 " + n("unchanged") + "\n";
  const json& years = list_field(reply, "years");
  // The line of years appears only when the reply lists some; they may be numbers or strings.
  if (!years.empty()) {
    std::vector<std::string> ys;
    for (const auto& y : years) ys.push_back(element_text(y));
    s += "涉及年度：" + text::join(ys, ", ") + "\n";
  }
  s += "\n" + forms::text_of(reply, "warning") + "\n\n是否立即清空原数据并导入？";
  return s;
}

std::string compare_refusal_message(const json& reply, std::string_view name) {
  const json& errors = list_field(reply, "errors");
  // Takes the larger of the stated count and the listed errors, since the list may be shorter than
  // the total. Clamping at 0 first stops a negative count from becoming a huge size_t.
  const size_t count = std::max<size_t>(static_cast<size_t>(std::max(0LL, reply_count(reply, "error_count"))), errors.size());
  // An empty result tells the caller that there is nothing to refuse.
  if (count == 0) return "";
  std::string s = "「" + compared_label(reply, name) + "」文件中有 " + std::to_string(count) + " 行无法导入，原数据不会被替换：";
  size_t shown = 0;
  for (; shown < errors.size() && shown < kShownErrors; ++shown) s += "\n" + element_text(errors[shown]);
  // With error_count 40 and 20 listed errors, 15 are shown and this line reports the other 25.
  if (count > shown) s += "\n……另有 " + std::to_string(count - shown) + " 行";
  return s + "\n\n请改正这些行后再对比导入。";
}

std::string replace_message(const json& reply) {
  std::string s = "已删除 " + std::to_string(reply_count(reply, "deleted")) + " 条，写入 " +
                  std::to_string(reply_count(reply, "created")) + " 条";
  const json& errors = list_field(reply, "errors");
  if (!errors.empty()) {
    s += "\n\n部分失败：";
    // The list stops at kShownErrors, and unlike the refusal text it adds no line for the
    // remainder.
    for (size_t i = 0; i < errors.size() && i < kShownErrors; ++i) s += "\n" + element_text(errors[i]);
  }
  return s;
}

// Builds the whole page as one string. Rows come from build_rows with the tab's columns; title,
// heading, column labels and cells pass through html_escape because they go into markup.
std::string print_html(std::string_view kind, const json& items, const std::vector<std::string>& filters) {
  const TabDef* def = find_tab_def(kind);
  const std::string title(def ? def->title : kind);
  const std::string heading =
      "岚禾系统 · " + title + "名单" + (filters.empty() ? std::string() : "（" + text::join(filters, "；") + "）");
  std::vector<std::string_view> columns;
  // These are views, not copies, so the column names must stay alive until the page is built.
  if (def) columns.assign(def->columns.begin(), def->columns.end());
  const std::vector<ListRow> rows = build_rows(kind, columns, items);
  // Gap rows only separate groups and are not records, so the printed total leaves them out.
  const auto shown = std::count_if(rows.begin(), rows.end(), [](const ListRow& r) { return !r.gap; });

  std::string h;
  // A rough size estimate that saves reallocations; a longer page still grows normally.
  h.reserve(2048 + rows.size() * columns.size() * 24);
  h += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) + "</title>\n<style>\n";
  h += "body{font-family:\"Microsoft YaHei\",sans-serif;padding:24px;}\n"
       "h2{font-size:20px;color:#14332E;}\n"
       "table{width:100%;border-collapse:collapse;font-size:12px;}\n"
       "th,td{border:1px solid #D5E0DC;padding:6px 8px;text-align:left;}\n"
       "th{background:#D5EDE8;}\n"
       "tr.gap td{height:10px;background:#E2ECE9;border-left:none;border-right:none;}\n"
       "@media print{.no-print{display:none;}}\n</style></head>\n<body>\n";
  h += "<h2>" + html_escape(heading) + "</h2>\n";
  h += "<p>共 " + std::to_string(shown) + " 条</p>\n";
  h += "<button class=\"no-print\" onclick=\"window.print()\">打印</button>\n";
  h += "<table>\n<thead><tr>";
  // The list's own headings, so the printed sheet reads as the list does.
  for (auto col : columns) {
    std::string_view label = def ? column_heading(*def, col) : col_label(col);
    // A column without a label falls back to its key, so no heading is blank.
    h += "<th>" + html_escape(label.empty() ? col : label) + "</th>";
  }
  h += "</tr></thead>\n<tbody>\n";
  for (const auto& r : rows) {
    h += r.gap ? "<tr class=\"gap\">" : "<tr>";
    for (const auto& cell : r.cells) h += "<td>" + html_escape(cell) + "</td>";
    h += "</tr>\n";
  }
  h += "</tbody>\n</table>\n</body></html>\n";
  return h;
}

std::string print_file_name(std::string_view kind) { return "velso_print_" + std::string(kind) + ".html"; }

}  // namespace velso::client::listio
