// The uploaded workbook read into rows of texts, the farm-subsidy years,
// the comparison keys and the template workbook.
#include <iterator>

#include "api/export/columns.hpp"
#include "api/modules/benefits/benefits.hpp"
#include "api/modules/compare_import/compare_import.hpp"
#include "api/schema/key_forms.hpp"
#include "util/text.hpp"
#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"

namespace velso::api::compare_import {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A cell's text form: dates as their day, others trimmed.
std::string cell_text(const xlsx::Cell& c) {
  if (c.type == xlsx::Cell::Type::date) return c.text.substr(0, 10);
  return text::strip(c.text);
}

// Picks the sheet to try first: a known name in the order listed, then the first sheet not named
// like a help page, then the active one. The book must have at least one sheet, which read_file
// checks beforehand, and must outlive the returned reference.
const xlsx::Sheet& data_sheet(const xlsx::Book& book) {
  for (const char* name : {"对比导入", "导入模板", "Sheet1", "sheet1"})
    if (const xlsx::Sheet* s = book.find(name)) return *s;
  for (const auto& s : book.sheets)
    if (!contains(s.name, "说明") && !contains(s.name, "readme") && !contains(s.name, "README")) return s;
  return book.sheets[book.active];
}

// A missing key and a blank cell look the same to callers. The shared static string lets a
// reference be returned in both cases, and find leaves the map unchanged where operator[] would
// add the key.
const std::string& get(const std::map<std::string, std::string>& r, const char* k) {
  static const std::string empty;
  auto it = r.find(k);
  return it == r.end() ? empty : it->second;
}

}  // namespace

// Works in three stages: find the sheet and row that hold a recognizable header, list the columns
// present, then turn each data row into a map from key to text. An unusable workbook fails with
// 400; blank, watermark and example rows are dropped silently.
FileRows read_file(const ImportKind& k, const std::string& bytes) {
  xlsx::Book book;
  try {
    book = xlsx::read_book(bytes);
  } catch (const std::exception&) {
    fail(400, "无法读取 Excel 文件");
  }
  if (book.sheets.empty()) fail(400, "无法读取 Excel 文件");
  const xlsx::Sheet* sheet = &data_sheet(book);
  // A header and at least one row below it are the minimum; the fallback search below applies the
  // same limit to each sheet.
  if (sheet->rows.size() < 2) fail(400, "表格无数据（请填写「对比导入」工作表）");
  const auto keys = header_keys(k);
  // The header is the first row, or the second below an export's title row.
  size_t head = sheets::header_row(*sheet, keys);
  // An index at or past the row count means no header was found. The sheets are then tried in book
  // order and the first with a header wins; sheet stays null if none has one.
  if (head >= sheet->rows.size()) {
    sheet = nullptr;
    for (const auto& s : book.sheets) {
      if (s.rows.size() < 2) continue;
      head = sheets::header_row(s, keys);
      if (head < s.rows.size()) {
        sheet = &s;
        break;
      }
    }
    if (!sheet) fail(400, "表头无法识别，请先下载最新对比导入模板（须含村民小组/户号等列）");
  }
  // One key per column, with an empty string for a column that has none; the loops below skip
  // those.
  const std::vector<std::string> header = sheets::row_keys(*sheet, head, keys);
  const size_t first = sheets::first_data_row(*sheet, head, keys);

  FileRows out;
  // The set only removes duplicates; out.present keeps the keys in column order.
  std::set<std::string> present;
  for (const auto& key : header)
    if (!key.empty() && present.insert(key).second) out.present.push_back(key);
  // The households export's combined column 空挂/人户分离 stands for each
  // flag the file has no column of.
  const bool tags = present.count("flag_tags") > 0;
  // A column of its own wins over the combined one: with flag_tags and is_vacant in the file, only
  // is_separated is derived from the tags.
  const bool tag_vacant = tags && !present.count("is_vacant"), tag_separated = tags && !present.count("is_separated");
  if (tag_vacant) out.present.push_back("is_vacant");
  if (tag_separated) out.present.push_back("is_separated");
  std::erase(out.present, "flag_tags");
  for (size_t i = first; i < sheet->rows.size(); ++i) {
    const auto& cells = sheet->rows[i];
    bool blank = true;
    for (const auto& c : cells) blank = blank && cell_text(c).empty();
    if (blank || sheets::is_watermark_row(*sheet, i)) continue;
    FileRow row;
    std::set<std::string> inexact;
    // Keys are filled in first so that a row with fewer cells than the header still carries each
    // recognized column, as "".
    for (const auto& key : header)
      if (!key.empty()) row[key] = "";
    // Cells beyond the header are ignored. When two columns share a key the later cell overwrites
    // the earlier one, even with a blank.
    for (size_t col = 0; col < cells.size() && col < header.size(); ++col) {
      if (header[col].empty()) continue;
      row[header[col]] = header[col] == "id_card" ? schema::id_card_form(cell_text(cells[col])) : cell_text(cells[col]);
      // The mark follows the value that was kept: a later column with the same key sets or clears
      // it together with the text.
      if (cells[col].type == xlsx::Cell::Type::number && !cells[col].exact)
        inexact.insert(header[col]);
      else
        inexact.erase(header[col]);
    }
    if (tags) {
      const sheets::Flags flags = sheets::flags_of_tags(get(row, "flag_tags"));
      if (tag_vacant) row["is_vacant"] = flags.vacant ? "是" : "否";
      if (tag_separated) row["is_separated"] = flags.separated ? "是" : "否";
      // Dropped only after the flags are derived, so the row's keys match out.present.
      row.erase("flag_tags");
    }
    // The spaces keep a marker from arising across two fields, such as one ending in 示 and the
    // next beginning with 例.
    std::string joined =
        get(row, "name") + " " + get(row, "head_name") + " " + get(row, "remark") + " " + get(row, "household_name");
    if (contains(joined, "示例") || contains(joined, "导入前请删")) continue;
    // rows and inexact are parallel: entry i of one belongs to entry i of the other, so both must
    // be pushed together and only after the last skip.
    out.rows.push_back(std::move(row));
    out.inexact.push_back(std::move(inexact));
  }
  return out;
}

// Rows with 2024, 2023 and 2024 give {2023, 2024}. A year that reads as 0 is passed over, and the
// file fails only when no row supplies one.
std::vector<long long> file_years(const FileRows& f) {
  std::set<long long> years;
  for (const auto& r : f.rows)
    if (long long y = benefits::read_integer(get(r, "year"))) years.insert(y);
  if (years.empty()) fail(400, "种田补贴导入必须填写年度");
  return {years.begin(), years.end()};
}

// Builds the text that identifies a row; "" means the row has no key. With an ID card, or for
// houses and households, it is the kind's key columns joined by "|". Without a card some kinds
// fall back to other columns, under a prefix that marks the weaker key.
std::string row_key(const ImportKind& k, const std::map<std::string, std::string>& t) {
  std::vector<std::string> parts;
  for (const auto& col : k.key_columns) parts.push_back(get(t, col.c_str()));
  const std::string& card = get(t, "id_card");
  if (k.kind == "houses") {
    // Needs at least four key columns for this kind; one filled column among the first four is
    // enough for a key.
    if (parts[0].empty() && parts[1].empty() && parts[2].empty() && parts[3].empty()) return "";
  } else if (k.kind == "households") {
    if (parts[0].empty()) return "";
  } else if (card.empty()) {
    // Without a card, household name A and year 2024 give "n:A|2024", so the same household in two
    // years has two keys.
    if (k.kind == "farm_subsidies") return "n:" + get(t, "household_name") + "|" + get(t, "year");
    if (k.kind == "residents") {
      const std::string& name = get(t, "name");
      return name.empty() ? "" : "name:" + name + "|" + get(t, "household_id");
    }
    // For these kinds the household stands in for the missing card: household_id 12 gives "h:12".
    if (k.kind == "dibao_households" || k.kind == "tekun_households" || k.kind == "head_onecards") {
      const std::string& hid = get(t, "household_id");
      return hid.empty() ? "" : "h:" + hid;
    }
    return "";
  }
  return text::join(parts, "|");
}

std::string template_workbook(const ImportKind& k) {
  xlsx::Workbook book;
  // The same name comes first in data_sheet, so a filled-in template is read from this sheet
  // whatever sheet is active.
  auto& sheet = book.add_sheet("对比导入");
  for (size_t i = 0; i < k.template_columns.size(); ++i) {
    sheet.write(0, i, std::string(k.template_columns[i].header), true);
    sheet.write(1, i, std::string(k.template_columns[i].key));
    // Example values are matched by key, not by position; a column without one gets no cell in the
    // third row.
    for (const auto& [key, value] : k.example)
      if (key == k.template_columns[i].key) sheet.write(2, i, value);
  }
  auto& help = book.add_sheet("填写说明");
  const char* lines[] = {"对比导入填写说明",
                         "",
                         "1. 请在「对比导入」工作表填数据（本说明页不要填）。",
                         "2. 第 1 行是中文表头；第 2 行是英文字段名请勿改、勿删。",
                         "3. 第 3 行若有「示例」字样，导入前请整行删除（系统也会自动跳过示例行）。",
                         "4. 居民请尽量填写：村民小组、户号、姓名、身份证号、与户主关系。",
                         "5. 村民小组没有会自动新建；户号能匹配则挂到该户籍户，没有则按户号新建。",
                         "6. 「村民小组 / 组别 / 生产组 / 小组」写法均可识别。",
                         "7. 在世状态填：在世 或 去世；空挂户/人户分离填：是 或 否。",
                         "8. 确认导入后会清空系统中该类原数据再写入，请先备份。"};
  for (size_t i = 0; i < std::size(lines); ++i) help.write(i, 0, std::string(lines[i]));
  // Makes the data sheet the one shown on opening, although the help sheet was added last.
  book.activate(0);
  return book.bytes();
}

}  // namespace velso::api::compare_import
