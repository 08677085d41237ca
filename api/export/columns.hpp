// The spreadsheet columns of the registry: EXPORT_COLS (the exported
// columns of each kind, in order), the import templates and the header
// aliases an import recognises.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velso::xlsx {
struct Cell;
struct Sheet;
}

namespace velso::api::sheets {

struct Column {
  std::string key, header;
};

// EXPORT_COLS: kind → columns; the kinds are houses, households, residents
// and the five core special registers.
const std::map<std::string, std::vector<Column>>& export_cols();
// The columns an export writes as text: long digit strings and dates, so
// that a spreadsheet program keeps a retyped cell's text.
std::vector<size_t> text_columns(const std::vector<Column>& cols);
// Template columns of houses, households and residents; null for another kind.
const std::vector<Column>* template_cols(const std::string& kind);

// header or key → key for an import of the kind: the export's and the
// template's headers and keys, then the aliases.
std::map<std::string, std::string> import_header_keys(const std::string& kind);

// Keys of a row's cells (trimmed) by a header table; "" where none maps.
std::vector<std::string> row_keys(const std::vector<xlsx::Cell>& cells, const std::map<std::string, std::string>& keys);
std::vector<std::string> row_keys(const xlsx::Sheet& sheet, size_t row, const std::map<std::string, std::string>& keys);
bool any_key(const std::vector<std::string>& keys);
// The header row among a sheet's first two rows: the first in which a cell
// maps to a key (an exported workbook has its title row above the headers);
// rows.size() when neither does.
size_t header_row(const xlsx::Sheet& sheet, const std::map<std::string, std::string>& keys);
// The first data row under the header row: the one after it, or the one
// after that when the next row is a template's key row (every cell blank or
// a known header or key).
size_t first_data_row(const xlsx::Sheet& sheet, size_t header, const std::map<std::string, std::string>& keys);
// Whether every cell of a row is blank or a known header or key.
bool is_key_row(const std::vector<xlsx::Cell>& cells, const std::map<std::string, std::string>& keys);
// The watermark row at the foot of an exported workbook ("【水印】…").
bool is_watermark_row(const xlsx::Sheet& sheet, size_t row);
bool is_watermark_row(const std::vector<xlsx::Cell>& cells);

// Cell readings of the import. Yes/no: trimmed and lower-cased; empty, "0",
// "否", "n", "no", "false", "无" give 0; "1", "是", "y", "yes", "true", "有",
// "空挂", "人户分离" give 1; another text 1 when it holds 是, 空挂 or 分离.
int yes_no(std::string_view raw);
// The households export's combined column 空挂/人户分离 (its tags 空挂 and
// 人户分离 joined with 、) read back into the two flags.
struct Flags {
  int vacant = 0, separated = 0;
};
Flags flags_of_tags(std::string_view tags);
// A resident's gender: 男, 女 or 未知 as written, anything else 未知. Life
// status: empty 在世; 在世 and 去世 as written; another text 去世 when it
// holds 逝, 亡 or 故, else 在世.
std::string gender_of(const std::string& cell);
std::string life_status_of(const std::string& cell);
// A date cell's text as 'YYYY-MM-DD' (its first 10 characters), also a date
// typed with "/", "." or 年月日 between its parts; null when empty. Throws
// std::runtime_error "{label}无法识别：{text}" for anything else.
nlohmann::ordered_json date_value(const std::string& raw, const char* label);

}  // namespace velso::api::sheets
