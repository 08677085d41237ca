// The import templates and the plain import of houses, households and
// residents from a workbook whose first row holds the headers.
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>
#include <set>

#include "api/db/savepoint.hpp"
#include "api/export/columns.hpp"
#include "api/export/export.hpp"
#include "api/http/download.hpp"
#include "api/registry/households.hpp"
#include "api/registry/residents.hpp"
#include "api/registry/residents_common.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"
#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"

namespace velso::api::sheets {

namespace {

constexpr size_t kMaxUpload = 20u << 20;
constexpr size_t kMaxErrors = 30;

// A row's own refusal; its text follows "第{i}行失败：".
struct RowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Record = std::map<std::string, std::string>;

const std::string& field(const Record& r, const std::string& k) {
  static const std::string empty;
  auto it = r.find(k);
  return it == r.end() ? empty : it->second;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The column's VARCHAR length: longer texts fail the row on both databases alike.
std::string bounded(const Record& r, const std::string& key, size_t max_chars, const char* label) {
  const std::string& v = field(r, key);
  if (text::utf8_length(v) > max_chars)
    throw RowError(std::string(label) + "超过 " + std::to_string(max_chars) + " 个字符");
  return v;
}

}  // namespace

int yes_no(std::string_view raw) {
  std::string s = text::to_lower_ascii(text::strip(raw));
  if (s.empty()) return 0;
  for (const char* y : {"1", "是", "y", "yes", "true", "有", "空挂", "人户分离"})
    if (s == y) return 1;
  for (const char* n : {"0", "否", "n", "no", "false", "无"})
    if (s == n) return 0;
  return contains(s, "是") || contains(s, "空挂") || contains(s, "分离") ? 1 : 0;
}

json date_value(const std::string& raw, const char* label) {
  std::string s = text::strip(raw);
  if (s.empty()) return nullptr;
  if (auto d = parse_date(s.substr(0, std::min<size_t>(10, s.size())))) return d->iso();
  std::string t = text::replace_all(text::replace_all(text::replace_all(s, "年", "-"), "月", "-"), "日", "");
  int part[3] = {0, 0, 0};
  size_t p = 0, i = 0;
  for (; p < 3; ++p) {
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start || i - start > 4) break;
    std::from_chars(t.data() + start, t.data() + i, part[p]);
    if (p < 2) {
      if (i >= t.size() || (t[i] != '-' && t[i] != '/' && t[i] != '.')) break;
      ++i;
    }
  }
  if (p == 3 && text::strip(t.substr(i)).empty() && part[0] >= 1000 && valid_date(part[0], part[1], part[2]))
    return Date{part[0], part[1], part[2]}.iso();
  throw RowError(std::string(label) + "无法识别：" + s);
}

// Keys of a row's cells (trimmed) by the header table; "" where none maps.
std::vector<std::string> row_keys(const std::vector<xlsx::Cell>& cells, const std::map<std::string, std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& cell : cells) {
    auto it = keys.find(text::strip(cell.text));
    out.push_back(it == keys.end() ? "" : it->second);
  }
  return out;
}

std::vector<std::string> row_keys(const xlsx::Sheet& sheet, size_t row, const std::map<std::string, std::string>& keys) {
  if (row >= sheet.rows.size()) return {};
  return row_keys(sheet.rows[row], keys);
}

bool any_key(const std::vector<std::string>& ks) {
  for (const auto& k : ks)
    if (!k.empty()) return true;
  return false;
}

size_t header_row(const xlsx::Sheet& sheet, const std::map<std::string, std::string>& keys) {
  for (size_t row = 0; row < 2 && row < sheet.rows.size(); ++row)
    if (any_key(row_keys(sheet, row, keys))) return row;
  return sheet.rows.size();
}

bool is_key_row(const std::vector<xlsx::Cell>& cells, const std::map<std::string, std::string>& keys) {
  for (const auto& cell : cells) {
    std::string t = text::strip(cell.text);
    if (!t.empty() && !keys.count(t)) return false;
  }
  return true;
}

size_t first_data_row(const xlsx::Sheet& sheet, size_t header, const std::map<std::string, std::string>& keys) {
  size_t first = header + 1;
  if (first >= sheet.rows.size()) return first;
  return is_key_row(sheet.rows[first], keys) ? first + 1 : first;
}

bool is_watermark_row(const std::vector<xlsx::Cell>& cells) {
  return !cells.empty() && text::starts_with(text::strip(cells[0].text), "【水印】");
}

bool is_watermark_row(const xlsx::Sheet& sheet, size_t row) {
  return row < sheet.rows.size() && is_watermark_row(sheet.rows[row]);
}

namespace {

// ---- the workbook ----

size_t import_sheet(const xlsx::BookReader& book) {
  for (const char* name : {"导入模板", "对比导入", "Sheet1", "sheet1"})
    if (auto i = book.find(name)) return *i;
  return book.active();
}

// The import sheet's rows, read one at a time, twice: a first pass reads
// the whole sheet (keeping its first three rows, the headers and keys)
// before anything is written, as MySQL commits each row once written; the
// second hands the rows to the import. Reading failures throw ReadError.
class SheetRows {
 public:
  explicit SheetRows(xlsx::BookReader& book) : book_(book), sheet_(import_sheet(book)) {
    book_.open(sheet_);
    xlsx::Row r;
    while (book_.next(r)) {
      has_data_ = has_data_ || r.number >= 2;
      if (r.number <= 3) lead_.push_back(std::move(r));
    }
    book_.open(sheet_);
  }
  // The cells of one of the first three rows (by its number); none for a row without a value.
  const std::vector<xlsx::Cell>& lead(size_t number) const {
    static const std::vector<xlsx::Cell> none;
    for (const auto& r : lead_)
      if (r.number == number) return r.cells;
    return none;
  }
  // True when a row after the first holds a value.
  bool has_data() const { return has_data_; }
  bool next(xlsx::Row& out) { return book_.next(out); }

 private:
  xlsx::BookReader& book_;
  size_t sheet_;
  std::vector<xlsx::Row> lead_;
  bool has_data_ = false;
};

// ---- one row's writes ----

// The villager group of exactly that name, or a new one (code = name).
json group_id_for(Connection& conn, const std::string& name) {
  if (name.empty()) return nullptr;
  if (text::utf8_length(name) > 64) throw RowError("村民小组超过 64 个字符");
  if (auto g = conn.one("SELECT id FROM village_groups WHERE name=%s ORDER BY id LIMIT 1", {name})) return (*g)["id"];
  return conn
      .exec("INSERT INTO village_groups (name, code, sort_order) VALUES (%s,%s,0)", {name, text::utf8_prefix(name, 32)})
      .lastrowid;
}

// The id of an all-digit cell that names an existing row of the table
// (households not in the recycle bin); null otherwise.
json existing_id(Connection& conn, const std::string& table, const std::string& raw) {
  if (!text::is_ascii_digits(raw) || raw.size() > 18) return nullptr;
  std::string sql = "SELECT id FROM " + table + " WHERE id=%s";
  if (table == "households") sql += " AND deleted_at IS NULL";
  if (auto r = conn.one(sql, {std::stoll(raw)})) return (*r)["id"];
  return nullptr;
}

void move_into_group(Connection& conn, const json& household_id, const json& current_group, const json& group) {
  if (group.is_null() || registry::as_id(current_group) == registry::as_id(group)) return;
  conn.exec("UPDATE households SET group_id=%s WHERE id=%s", {group, household_id});
}

struct Outcome {
  long long created = 0, skipped = 0;
  std::vector<std::string> errors;
  void refuse(const std::string& text) {
    ++skipped;
    errors.push_back(text);
  }
};

void import_house(Connection& conn, const Record& r) {
  db::Args args = {bounded(r, "building", 64, "楼栋"), bounded(r, "unit", 32, "单元"), bounded(r, "room_no", 64, "门牌"),
                   bounded(r, "address", 255, "地址"), bounded(r, "remark", 1000, "备注")};
  conn.exec("INSERT INTO houses (building, unit, room_no, address, remark) VALUES (%s,%s,%s,%s,%s)", args);
}

// false: refused with an error already recorded.
bool import_household(Connection& conn, const Record& r, size_t row_no, Outcome& out) {
  const std::string& no = field(r, "household_no");
  if (!no.empty() && conn.one("SELECT id FROM households WHERE household_no=%s AND deleted_at IS NULL LIMIT 1", {no})) {
    out.refuse("第" + std::to_string(row_no) + "行户号重复：" + no);
    return false;
  }
  const std::string& land = field(r, "land_area");
  double area = 0;
  if (!land.empty()) {
    auto [end, ec] = std::from_chars(land.data(), land.data() + land.size(), area);
    if (ec != std::errc() || end != land.data() + land.size() || !std::isfinite(area))
      throw RowError("户主耕地面积不是数字：" + land);
  }
  db::Args args = {existing_id(conn, "houses", field(r, "house_id")),
                   bounded(r, "household_no", 64, "户号"),
                   bounded(r, "head_name", 64, "户主"),
                   bounded(r, "remark", 1000, "备注"),
                   group_id_for(conn, field(r, "group_name")),
                   bounded(r, "actual_address", 255, "实际住址"),
                   num::area(area),
                   yes_no(field(r, "is_vacant")),
                   yes_no(field(r, "is_separated"))};
  conn.exec("INSERT INTO households (house_id, household_no, head_name, remark, group_id, actual_address, land_area, "
            "is_vacant, is_separated) VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s)",
            args);
  return true;
}

std::string life_status_of(const std::string& v) {
  if (v.empty() || v == "在世" || v == "去世") return v.empty() ? "在世" : v;
  return contains(v, "逝") || contains(v, "亡") || contains(v, "故") ? "去世" : "在世";
}

// inexact: keys whose cell was a number with lost digits.
bool import_resident(Connection& conn, const Record& r, const std::set<std::string>& inexact, size_t row_no,
                     Outcome& out) {
  if (inexact.count("id_card")) throw RowError("身份证号被存成了数字，末几位已丢失，请把该列设为文本后重填");
  const std::string& cell_gender = field(r, "gender");
  json body = {{"name", field(r, "name")},
               {"id_card", field(r, "id_card")},
               {"gender", cell_gender == "男" || cell_gender == "女" || cell_gender == "未知" ? cell_gender : "未知"},
               {"birth_date", nullptr}};
  body = residents::prepare_body(std::move(body));
  const std::string name = body["name"].get<std::string>();
  const std::string card = body["id_card"].get<std::string>();
  const std::string prefix = "第" + std::to_string(row_no) + "行";
  if (name.empty()) {
    out.refuse(prefix + "缺少姓名");
    return false;
  }
  if (!card.empty() && conn.one("SELECT id FROM residents WHERE id_card=%s AND deleted_at IS NULL LIMIT 1", {card})) {
    out.refuse(prefix + "身份证重复：" + card);
    return false;
  }
  // A number that parses gave the birth date; else the cell.
  if (body["birth_date"].is_null()) body["birth_date"] = date_value(field(r, "birth_date"), "出生日期");
  Record values = r;
  values["name"] = name;
  values["id_card"] = card;
  db::Args args;
  const std::string life = life_status_of(field(r, "life_status"));
  json death_date = date_value(field(r, "death_date"), "去世日期");
  args = {nullptr,
          bounded(values, "name", 64, "姓名"),
          bounded(values, "id_card", 32, "身份证号"),
          bounded(r, "phone", 32, "手机号"),
          body["gender"],
          bounded(r, "relation", 32, "与户主关系"),
          bounded(r, "ethnicity", 32, "民族"),
          bounded(r, "education", 32, "学历"),
          bounded(r, "identity_info", 255, "身份信息"),
          bounded(r, "work_info", 255, "务工信息"),
          bounded(r, "remark", 1000, "备注"),
          body["birth_date"],
          life,
          death_date,
          bounded(r, "death_cause", 255, "去世原因")};

  // The household: by id, else by number (a new one when none has it).
  const json group = group_id_for(conn, field(r, "group_name"));
  json hid = existing_id(conn, "households", field(r, "household_id"));
  const std::string& no = field(r, "household_no");
  if (!hid.is_null()) {
    move_into_group(conn, hid, conn.scalar("SELECT group_id FROM households WHERE id=%s", {hid}), group);
  } else if (!no.empty()) {
    if (auto h = conn.one("SELECT id, group_id FROM households WHERE household_no=%s AND deleted_at IS NULL ORDER BY id LIMIT 1",
                          {no})) {
      hid = (*h)["id"];
      move_into_group(conn, hid, (*h)["group_id"], group);
    } else {
      if (text::utf8_length(no) > 64) throw RowError("户号超过 64 个字符");
      hid = conn.exec("INSERT INTO households (household_no, head_name, group_id, remark) VALUES (%s,%s,%s,'')",
                      {no, name, group})
                .lastrowid;
    }
  }
  args[0] = hid;
  conn.exec("INSERT INTO residents (household_id, name, id_card, phone, gender, relation, ethnicity, education, "
            "identity_info, work_info, remark, birth_date, life_status, death_date, death_cause) "
            "VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)",
            args);
  return true;
}

Outcome import_rows(Connection& conn, const std::string& kind, SheetRows& rows) {
  const auto header_keys = import_header_keys(kind);
  // Row 1 holds the headers; in an exported workbook the title row comes
  // first and the headers follow in row 2.
  size_t header = 0;
  std::vector<std::string> keys = row_keys(rows.lead(1), header_keys);
  if (!any_key(keys)) {
    keys = row_keys(rows.lead(2), header_keys);
    if (!any_key(keys)) fail(400, "表头无法识别，请先下载模板");
    header = 1;
  }
  size_t first = header + 1;  // index of the first record row
  if (is_key_row(rows.lead(first + 1), header_keys)) ++first;

  Outcome out;
  if (conn.is_sqlite() && !conn.in_transaction()) conn.exec("BEGIN IMMEDIATE");
  if (kind == "households") households::ensure_land_area_column(conn);
  xlsx::Row row;
  while (rows.next(row)) {
    if (row.number <= first) continue;
    const auto& cells = row.cells;
    const size_t row_no = row.number;
    Record r;
    std::set<std::string> inexact;
    bool blank = true;
    for (size_t c = 0; c < cells.size() && c < keys.size(); ++c) {
      if (keys[c].empty()) continue;
      std::string v = text::strip(cells[c].text);
      blank = blank && v.empty();
      r[keys[c]] = std::move(v);
      if (!cells[c].exact) inexact.insert(keys[c]);
    }
    // Blank rows and an exported workbook's watermark row are no records.
    if (blank || is_watermark_row(cells)) continue;
    bool example = false;
    for (const char* k : {"name", "head_name", "remark"}) {
      const std::string& v = field(r, k);
      example = example || contains(v, "示例") || contains(v, "导入前请删");
    }
    if (example) continue;
    try {
      bool created = false;
      db::savepoint_step(conn, [&] {
        if (kind == "houses") {
          import_house(conn, r);
          created = true;
        } else if (kind == "households") {
          created = import_household(conn, r, row_no, out);
        } else {
          created = import_resident(conn, r, inexact, row_no, out);
        }
      });
      if (created) ++out.created;
    } catch (const std::exception& e) {
      out.refuse("第" + std::to_string(row_no) + "行失败：" + e.what());
    }
  }
  return out;
}

}  // namespace

void declare_import(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/import/template/{kind}", {.guard = Guard::user}, [](Ctx& c) {
    const std::string kind = c.path("kind");
    const auto* cols = template_cols(kind);
    if (!cols) fail(400, "仅支持房屋/户籍户/居民模板");
    xlsx::Workbook book;
    auto& sheet = book.add_sheet("导入模板");
    for (size_t i = 0; i < cols->size(); ++i) {
      sheet.write(0, i, (*cols)[i].header, true);
      sheet.write(1, i, (*cols)[i].key);
    }
    auto& help = book.add_sheet("填写说明");
    const char* lines[] = {"普通导入填写说明",
                           "",
                           "1. 请在「导入模板」工作表填数据。",
                           "2. 第 1 行中文表头、第 2 行英文字段名请勿改、勿删。",
                           "3. 空挂户/人户分离填：是 或 否。",
                           "4. 在世状态填：在世 或 去世。",
                           "5. 村民小组没有会自动新建；居民可按户号挂到户籍户。",
                           "6. 大批量覆盖式导入请用「对比导入」模板。"};
    for (size_t i = 0; i < std::size(lines); ++i) help.write(i, 0, std::string(lines[i]));
    book.activate(0);
    return http::download_reply(book.bytes(), xlsx::kMediaType, "template_" + kind + ".xlsx");
  });

  declare(app, s, "POST", "/api/import/{kind}", {.guard = Guard::write}, [](Ctx& c) {
    const std::string kind = c.path("kind");
    if (kind != "houses" && kind != "households" && kind != "residents") fail(400, "仅支持导入房屋/户籍户/居民");
    const Request::Part* file = &c.required_file();
    if (file->content.size() > kMaxUpload) fail(400, "文件超过 20 MiB，请拆分后再导入");
    // The sheet is read row by row, never held whole.
    std::unique_ptr<xlsx::BookReader> book;
    std::unique_ptr<SheetRows> rows;
    try {
      book = std::make_unique<xlsx::BookReader>(file->content);
      rows = std::make_unique<SheetRows>(*book);
    } catch (const std::exception&) {
      fail(400, "无法读取 Excel 文件");
    }
    if (!rows->has_data()) fail(400, "表格无数据");
    Outcome out;
    try {
      out = c.s.tx([&](Connection& conn) { return import_rows(conn, kind, *rows); });
    } catch (const xlsx::ReadError&) {
      fail(400, "无法读取 Excel 文件");
    }
    c.s.write_log(c.me().id, "import", kind, std::nullopt,
                  "created=" + std::to_string(out.created) + " skipped=" + std::to_string(out.skipped));
    if (out.errors.size() > kMaxErrors) out.errors.resize(kMaxErrors);
    return ok({{"created", out.created}, {"skipped", out.skipped}, {"errors", out.errors}});
  });
}

}  // namespace velso::api::sheets
