// The import templates and the plain import of houses, households and
// residents from a workbook whose first row holds the headers.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <set>

#include "api/db/savepoint.hpp"
#include "api/export/columns.hpp"
#include "api/export/export.hpp"
#include "api/export/links.hpp"
#include "api/http/download.hpp"
#include "api/registry/doorplate.hpp"
#include "api/registry/households.hpp"
#include "api/registry/residents.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "api/schema/schema.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"
#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"

namespace velso::api::sheets {

namespace {

constexpr size_t kMaxUpload = 20u << 20;
constexpr size_t kMaxErrors = 30;
constexpr size_t kBatchRows = 500;  // rows whose keys are looked up at once

// A row's own refusal; its text follows "第{i}行失败：".
struct RowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The column's VARCHAR length: longer texts fail the row on both databases alike.
const std::string& bounded_text(const std::string& v, size_t max_chars, const char* label) {
  if (text::utf8_length(v) > max_chars)
    throw RowError(std::string(label) + "超过 " + std::to_string(max_chars) + " 个字符");
  return v;
}

std::string bounded(const Record& r, const std::string& key, size_t max_chars, const char* label) {
  return bounded_text(field(r, key), max_chars, label);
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

Flags flags_of_tags(std::string_view tags) {
  return {contains(tags, "空挂") ? 1 : 0, contains(tags, "分离") ? 1 : 0};
}

std::string gender_of(const std::string& cell) {
  return cell == "男" || cell == "女" || cell == "未知" ? cell : "未知";
}

std::string life_status_of(const std::string& cell) {
  if (cell.empty()) return "在世";
  if (cell == "在世" || cell == "去世") return cell;
  return contains(cell, "逝") || contains(cell, "亡") || contains(cell, "故") ? "去世" : "在世";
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

// The import sheet's rows, read one at a time: its first three rows (the
// headers and keys) are kept when it is opened; the import then reads the
// rows from the first, as often as its unit of work runs. Reading failures
// throw ReadError.
class SheetRows {
 public:
  explicit SheetRows(xlsx::BookReader& book) : book_(book), sheet_(import_sheet(book)) {
    book_.open(sheet_);
    xlsx::Row r;
    while (book_.next(r)) {
      has_data_ = has_data_ || r.number >= 2;
      if (r.number > 3) break;
      lead_.push_back(std::move(r));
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
  // Back to the sheet's first row.
  void rewind() { book_.open(sheet_); }

 private:
  xlsx::BookReader& book_;
  size_t sheet_;
  std::vector<xlsx::Row> lead_;
  bool has_data_ = false;
};

// ---- one row's writes ----

// Answers to the look-ups that rows repeat (a villager group by name, a
// household by a row's cells, a household's group), each asked of the
// database once an import. What a row learned stands once the row is
// written: a failed row's savepoint takes the groups and households it made
// with it.
template <class K, class V>
class Memo {
 public:
  const V* find(const K& key) const {
    for (const auto* m : {&row_, &batch_, &kept_})
      if (auto it = m->find(key); it != m->end()) return &it->second;
    return nullptr;
  }
  void put(const K& key, V v) { row_[key] = std::move(v); }
  void row_written() {
    for (auto& [k, v] : row_) batch_[k] = std::move(v);
    row_.clear();
  }
  void row_failed() { row_.clear(); }
  // A batch written whole, or rolled back whole.
  void batch_written() {
    for (auto& [k, v] : batch_) kept_[k] = std::move(v);
    batch_.clear();
  }
  void batch_failed() {
    row_.clear();
    batch_.clear();
  }

 private:
  std::map<K, V> kept_, batch_, row_;
};

// The values of a key column (residents' ID-card numbers, households'
// numbers) that a batch of rows names, looked up at once before the batch
// is written, where the database compares them byte for byte: a row's
// check of its value then asks the database nothing (the import's own
// transaction sees what the look-up saw, and the rows it writes). Else each
// row asks the database. The look-up goes by the column's index; the rows
// in the recycle bin are left out here.
class ValuesHeld {
 public:
  ValuesHeld(const char* table, const char* column, bool exact) : table_(table), column_(column), exact_(exact) {}
  void look_up(Connection& conn, std::vector<std::string> values) {
    held_.clear();
    batch_.clear();
    row_.clear();
    known_ = false;
    if (!exact_) return;
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    values.erase(std::remove(values.begin(), values.end(), std::string()), values.end());
    if (!values.empty()) {
      const db::Args args(values.begin(), values.end());
      for (const auto& r : conn.query(std::string("SELECT ") + column_ + " AS v, deleted_at FROM " + table_ + " WHERE " +
                                          column_ + " IN (" + registry::placeholders(args.size()) + ")",
                                      args))
        if (r["deleted_at"].is_null()) held_.insert(db::text_of(r, "v"));
    }
    known_ = true;
  }
  // Whether a row not in the recycle bin holds the value; nothing when the
  // database must be asked.
  std::optional<bool> held(const std::string& value) const {
    if (!known_) return std::nullopt;
    return held_.count(value) > 0 || row_.count(value) > 0 || batch_.count(value) > 0;
  }
  // Whether the batch's look-up answers every row's question.
  bool exact() const { return exact_; }
  // A value the row wrote.
  void put(const std::string& value) { row_.insert(value); }
  // The hooks of a memo (the database holds a written batch's values).
  void row_written() {
    batch_.merge(row_);
    row_.clear();
  }
  void row_failed() { row_.clear(); }
  void batch_written() {}
  void batch_failed() {
    row_.clear();
    batch_.clear();
  }

 private:
  const char* table_;
  const char* column_;
  bool exact_, known_ = false;
  std::set<std::string> held_, batch_, row_;
};

struct Memos {
  explicit Memos(Connection& conn)
      : cards("residents", "id_card", schema::compares_exactly(conn, "residents", "id_card")),
        numbers("households", "household_no", schema::compares_exactly(conn, "households", "household_no")) {}
  Memo<std::string, json> groups;                // name → id
  Memo<std::string, json> households;            // a row's number and id cells → the household they name
  Memo<long long, json> household_groups;        // household → the group it is in now
  ValuesHeld cards, numbers;                     // of the batch's rows
  Memo<std::string, size_t> card_rows, number_rows;  // a number → the row of the file that wrote it
  Memo<std::string, json> last_households;       // number → the household of it, for the dead's last one
  template <class F>
  void each(F f) {
    f(groups);
    f(households);
    f(household_groups);
    f(cards);
    f(numbers);
    f(card_rows);
    f(number_rows);
    f(last_households);
  }
};

// A row's own INSERT, the last of its writes: run at once, or held to be
// written with the batch's other rows as one statement.
class RowInsert {
 public:
  RowInsert(const std::string& table, const std::vector<std::string>& columns) : columns_(columns.size()) {
    head_ = "INSERT INTO " + table + " (";
    for (size_t i = 0; i < columns.size(); ++i) head_ += (i ? ", " : "") + columns[i];
    head_ += ") VALUES ";
    one_ = "(";
    for (size_t i = 0; i < columns.size(); ++i) one_ += i ? ",%s" : "%s";
    one_ += ")";
  }
  void hold(bool on) {
    hold_ = on;
    held_.clear();
  }
  void operator()(Connection& conn, db::Args row) {
    if (hold_)
      held_.push_back(std::move(row));
    else
      conn.exec(head_ + one_, row);
  }
  // The rows held, in their order.
  void flush(Connection& conn) {
    if (held_.empty()) return;
    std::string sql = head_;
    db::Args args;
    args.reserve(held_.size() * columns_);
    for (size_t r = 0; r < held_.size(); ++r) {
      sql += r ? "," + one_ : one_;
      for (auto& v : held_[r]) args.push_back(std::move(v));
    }
    held_.clear();
    conn.exec(sql, args);
  }

 private:
  std::string head_, one_;
  size_t columns_;
  bool hold_ = false;
  std::vector<db::Args> held_;
};

// The villager group of exactly that name, or a new one (code = name).
json group_id_for(Connection& conn, const std::string& name, Memo<std::string, json>& seen) {
  if (name.empty()) return nullptr;
  if (const json* id = seen.find(name)) return *id;
  if (text::utf8_length(name) > 64) throw RowError("村民小组超过 64 个字符");
  json id;
  if (auto g = conn.one("SELECT id FROM village_groups WHERE name=%s ORDER BY id LIMIT 1", {name}))
    id = (*g)["id"];
  else
    id = conn.exec("INSERT INTO village_groups (name, code, sort_order) VALUES (%s,%s,0)",
                   {name, text::utf8_prefix(name, 32)})
             .lastrowid;
  seen.put(name, id);
  return id;
}

// The household in the row's group (when it names one): returns the group it is in now.
json move_into_group(Connection& conn, const json& household_id, const json& current_group, const json& group) {
  if (group.is_null() || registry::as_id(current_group) == registry::as_id(group)) return current_group;
  conn.exec("UPDATE households SET group_id=%s WHERE id=%s", {group, household_id});
  return group;
}

// The household of a residents row: the one its cells name (see
// named_household), else a new one of the row's number; moved into the
// row's group when it names one. A row whose id names no household that
// counts gets none, and `missed` says why.
json household_of(Connection& conn, const Record& r, const std::string& head, const json& group, Memos& memos,
                  bool has_number_column, std::string& missed) {
  const std::string& no = field(r, "household_no");
  const std::string& id_text = field(r, "household_id");
  if (no.empty() && !id_cell(id_text)) return nullptr;
  const std::string key = no + '\x1f' + id_text;
  json id;
  if (const json* h = memos.households.find(key)) {
    id = *h;
  } else {
    HouseholdNamed named;
    if (no.empty() || memos.numbers.held(no) != false)  // a number no household holds is not looked for
      named = named_household(conn, no, id_text, has_number_column);
    if (named.found) {
      id = (*named.found)["id"];
      if (!memos.household_groups.find(registry::as_id(id)))
        memos.household_groups.put(registry::as_id(id), (*named.found)["group_id"]);
    } else if (!no.empty()) {
      if (text::utf8_length(no) > 64) throw RowError("户号超过 64 个字符");
      id = conn.exec("INSERT INTO households (household_no, head_name, group_id, remark) VALUES (%s,%s,%s,'')",
                     {no, head, group})
               .lastrowid;
      memos.household_groups.put(registry::as_id(id), group);
      memos.numbers.put(no);
    } else {
      missed = named.missed;
      return nullptr;
    }
    memos.households.put(key, id);
  }
  const long long hid = registry::as_id(id);
  const json* now = memos.household_groups.find(hid);
  const json current = now ? *now : conn.scalar("SELECT group_id FROM households WHERE id=%s", {id});
  memos.household_groups.put(hid, move_into_group(conn, id, current, group));
  return id;
}

// What a row says in the reply: a refusal (the row is left out) or a note
// on a row that was written.
struct Said {
  std::string text;
  bool refused = true;
};
using RowSays = std::optional<Said>;

struct Outcome {
  long long created = 0, skipped = 0;
  std::vector<std::string> errors;
};

// The label of a key in the kind's sheets (the template's, else the export's header).
std::string label_of(const std::string& kind, const std::string& key) {
  if (const auto* cols = template_cols(kind))
    for (const auto& c : *cols)
      if (c.key == key) return c.header;
  if (auto it = export_cols().find(kind); it != export_cols().end())
    for (const auto& c : it->second)
      if (c.key == key) return c.header;
  return key;
}

// Refuses a row whose long digit string a spreadsheet program has cut.
void refuse_cut_numbers(const std::string& kind, const std::set<std::string>& inexact) {
  for (const auto& key : inexact)
    if (is_digit_string_column(key)) throw RowError(cut_number_refusal(label_of(kind, key)));
}

// A row holding a masked number: its refusal.
RowSays masked_number(const std::string& kind, const Record& r, size_t row_no) {
  for (const auto& [key, v] : r)
    if (is_masked_number(key, v))
      return Said{"第" + std::to_string(row_no) + "行：" + masked_number_refusal(label_of(kind, key))};
  return std::nullopt;
}

// "（与第M行相同）" when an earlier row of the file wrote the number.
std::string earlier_row(const Memo<std::string, size_t>& rows, const std::string& value) {
  const size_t* at = rows.find(value);
  return at ? "（与第" + std::to_string(*at) + "行相同）" : "";
}

RowSays import_house(Connection& conn, const Record& r, RowInsert& insert, size_t row_no) {
  auto point = map_point(field(r, "lat"), field(r, "lng"));
  RowSays says;
  if (!point) {
    says = Said{"第" + std::to_string(row_no) + "行经纬度无效，未导入位置：" + field(r, "lat") + "," + field(r, "lng"),
                false};
    point = MapPoint{};
  }
  db::Args args = {bounded(r, "building", 64, "楼栋"), bounded(r, "unit", 32, "单元"),   bounded(r, "room_no", 64, "门牌"),
                   bounded(r, "address", 255, "地址"), bounded(r, "remark", 1000, "备注"), point->lat,
                   point->lng};
  insert(conn, std::move(args));
  return says;
}

RowSays import_household(Connection& conn, const Record& r, const std::set<std::string>& inexact,
                         const HouseIndex& houses, bool houses_by_key, Memos& memos, RowInsert& insert,
                         size_t row_no) {
  refuse_cut_numbers("households", inexact);
  if (RowSays masked = masked_number("households", r, row_no)) return masked;
  const std::string& no = field(r, "household_no");
  if (!no.empty()) {
    std::optional<bool> held = memos.numbers.held(no);
    if (!held)
      held =
          conn.one("SELECT id FROM households WHERE household_no=%s AND deleted_at IS NULL LIMIT 1", {no}).has_value();
    if (*held) return Said{"第" + std::to_string(row_no) + "行户号重复：" + no + earlier_row(memos.number_rows, no)};
  }
  const std::string& land = field(r, "land_area");
  double area = 0;
  if (!land.empty()) {
    auto [end, ec] = std::from_chars(land.data(), land.data() + land.size(), area);
    if (ec != std::errc() || end != land.data() + land.size() || !std::isfinite(area))
      throw RowError("户主耕地面积不是数字：" + land);
    if (!schema::fits(schema::column("households", "land_area"), area)) throw RowError("户主耕地面积超出范围：" + land);
  }
  // Each flag by its own column, else by the export's combined one.
  const Flags tags = flags_of_tags(field(r, "flag_tags"));
  const int vacant = r.count("is_vacant") ? yes_no(field(r, "is_vacant")) : tags.vacant;
  const int separated = r.count("is_separated") ? yes_no(field(r, "is_separated")) : tags.separated;
  const HouseNamed house = houses.house_of(r, houses_by_key);
  db::Args args = {house.id,
                   bounded(r, "household_no", 64, "户号"),
                   bounded(r, "head_name", 64, "户主"),
                   bounded(r, "remark", 1000, "备注"),
                   group_id_for(conn, field(r, "group_name"), memos.groups),
                   bounded(r, "actual_address", 255, "实际住址"),
                   num::area(area),
                   vacant,
                   separated};
  insert(conn, std::move(args));
  if (!no.empty()) {
    memos.numbers.put(no);
    memos.number_rows.put(no, row_no);
  }
  if (!house.missed.empty()) return Said{"第" + std::to_string(row_no) + "行" + house.missed + "，未挂房屋", false};
  return std::nullopt;
}

// The household of a dead resident's last household number: the one of
// that number, one not in the recycle bin first; none when there is none.
json last_household(Connection& conn, const std::string& no, Memo<std::string, json>& seen) {
  if (no.empty()) return nullptr;
  if (const json* id = seen.find(no)) return *id;
  auto h = conn.one("SELECT id FROM households WHERE household_no=%s "
                    "ORDER BY CASE WHEN deleted_at IS NULL THEN 0 ELSE 1 END, id LIMIT 1",
                    {no});
  json id = h ? (*h)["id"] : json(nullptr);
  seen.put(no, id);
  return id;
}

// A residents row's name, ID-card number, gender and birth date as a
// resident body reads them (the number normalised, the card's facts taken).
json resident_body(const Record& r) {
  return residents::prepare_body({{"name", field(r, "name")},
                                  {"id_card", field(r, "id_card")},
                                  {"gender", gender_of(field(r, "gender"))},
                                  {"birth_date", nullptr}});
}

// inexact: keys whose cell was a number with lost digits.
// body: the row's resident_body.
RowSays import_resident(Connection& conn, const Record& r, json body, const std::set<std::string>& inexact,
                        Memos& memos, RowInsert& insert, bool has_number_column, size_t row_no) {
  refuse_cut_numbers("residents", inexact);
  if (RowSays masked = masked_number("residents", r, row_no)) return masked;
  const std::string name = body["name"].get<std::string>();
  const std::string card = body["id_card"].get<std::string>();
  const std::string prefix = "第" + std::to_string(row_no) + "行";
  if (name.empty()) return Said{prefix + "缺少姓名"};
  if (!card.empty()) {
    std::optional<bool> held = memos.cards.held(card);
    if (!held)
      held = conn.one("SELECT id FROM residents WHERE id_card=%s AND deleted_at IS NULL LIMIT 1", {card}).has_value();
    if (*held) return Said{prefix + "身份证重复：" + card + earlier_row(memos.card_rows, card)};
  }
  // A number that parses gave the birth date; else the cell.
  if (body["birth_date"].is_null()) body["birth_date"] = date_value(field(r, "birth_date"), "出生日期");
  db::Args args;
  const std::string life = life_status_of(field(r, "life_status"));
  json death_date = date_value(field(r, "death_date"), "去世日期");
  args = {nullptr,
          bounded_text(name, 64, "姓名"),
          bounded_text(card, 32, "身份证号"),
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
          bounded(r, "death_cause", 255, "去世原因"),
          last_household(conn, field(r, "last_household_no"), memos.last_households)};

  const json group = group_id_for(conn, field(r, "group_name"), memos.groups);
  std::string missed;
  args[0] = household_of(conn, r, name, group, memos, has_number_column, missed);
  insert(conn, std::move(args));
  if (!card.empty()) {
    memos.cards.put(card);
    memos.card_rows.put(card, row_no);
  }
  if (!missed.empty()) return Said{prefix + missed + "，未挂户籍户", false};
  return std::nullopt;
}

Outcome import_rows(Connection& conn, const std::string& kind, SheetRows& rows) {
  // The keys the kind checks, claimed before the unit's first statement (in
  // the order of their names): imports of one kind, and the routes checking
  // the same keys, run one after the other.
  if (kind == "houses") {
    conn.claim("houses");
  } else {
    conn.claim("households");
    if (kind == "residents") conn.claim("residents");
  }
  rows.rewind();  // the unit of work may run again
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
  const bool has_number_column = std::find(keys.begin(), keys.end(), "household_no") != keys.end();

  Outcome out;
  std::optional<HouseIndex> houses;
  if (kind == "households") houses.emplace(conn);
  const bool houses_by_key = names_houses_by_key(keys);

  // Rows are written in batches, all in the import's unit of work: a batch
  // first at once under one savepoint, the rows' own INSERTs as one
  // statement; when any of its rows fails, again a row at a time, each under
  // a savepoint of its own (a refused row leaves nothing behind). At once
  // only where the batch's look-up answers whether a row's key is taken: the
  // rows held back are not in the database yet.
  RowInsert insert =
      kind == "houses"       ? RowInsert("houses", {"building", "unit", "room_no", "address", "remark", "lat", "lng"})
      : kind == "households" ? RowInsert("households", {"house_id", "household_no", "head_name", "remark", "group_id",
                                                        "actual_address", "land_area", "is_vacant", "is_separated"})
                             : RowInsert("residents", {"household_id", "name", "id_card", "phone", "gender", "relation",
                                                       "ethnicity", "education", "identity_info", "work_info", "remark",
                                                       "birth_date", "life_status", "death_date", "death_cause",
                                                       "last_household_id"});
  struct Pending {
    Record r;
    std::set<std::string> inexact;
    size_t row_no;
    RowSays says;
    json body;  // a residents row's resident_body
  };
  std::vector<Pending> batch;
  Memos memos(conn);
  auto write_batch = [&] {
    if (batch.empty()) return;
    if (kind != "houses") {
      std::vector<std::string> cards, numbers;
      for (Pending& p : batch) {
        if (kind == "residents") {
          p.body = resident_body(p.r);
          cards.push_back(p.body["id_card"].get<std::string>());
        }
        numbers.push_back(field(p.r, "household_no"));
      }
      memos.cards.look_up(conn, std::move(cards));
      memos.numbers.look_up(conn, std::move(numbers));
    }
    auto step = [&](size_t i) {
      memos.each([](auto& m) { m.row_written(); });  // the row before, when it was not failed
      Pending& p = batch[i];
      if (kind == "houses")
        p.says = import_house(conn, p.r, insert, p.row_no);
      else if (kind == "households")
        p.says = import_household(conn, p.r, p.inexact, *houses, houses_by_key, memos, insert, p.row_no);
      else
        p.says = import_resident(conn, p.r, p.body, p.inexact, memos, insert, has_number_column, p.row_no);
    };
    auto failed = [&](size_t i, const std::exception& e) {
      memos.each([](auto& m) { m.row_failed(); });
      batch[i].says = Said{"第" + std::to_string(batch[i].row_no) + "行失败：" + e.what()};
    };
    const bool at_once = kind == "houses" || (kind == "households" ? memos.numbers.exact() : memos.cards.exact());
    if (at_once) {
      insert.hold(true);
      db::savepoint_batch_at_once(
          conn, batch.size(), step,
          [&] {
            memos.each([](auto& m) { m.row_written(); });
            insert.flush(conn);
          },
          [&] {
            insert.hold(false);
            memos.each([](auto& m) { m.batch_failed(); });
          },
          failed);
      insert.hold(false);
    } else {
      db::savepoint_batch(conn, batch.size(), step, failed);
    }
    memos.each([](auto& m) {
      m.row_written();
      m.batch_written();
    });
    for (const Pending& p : batch) {
      if (p.says) out.errors.push_back(p.says->text);
      if (p.says && p.says->refused)
        ++out.skipped;
      else
        ++out.created;
    }
    batch.clear();
  };
  // The records of the data rows, in order: blank rows, an exported
  // workbook's watermark row and example rows are none.
  auto each_record = [&](auto&& take) {
    xlsx::Row row;
    while (rows.next(row)) {
      if (row.number <= first) continue;
      const auto& cells = row.cells;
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
      if (blank || is_watermark_row(cells)) continue;
      bool example = false;
      for (const char* k : {"name", "head_name", "remark"}) {
        const std::string& v = field(r, k);
        example = example || contains(v, "示例") || contains(v, "导入前请删");
      }
      if (!example) take(std::move(r), std::move(inexact), row.number);
    }
  };
  each_record([&](Record r, std::set<std::string> inexact, size_t row_no) {
    batch.push_back({std::move(r), std::move(inexact), row_no, std::nullopt, nullptr});
    if (batch.size() == kBatchRows) write_batch();
  });
  write_batch();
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
    // Schema steps first, in a unit of their own: MySQL commits them at
    // once, and the import's unit begins with its claims.
    if (kind == "households") c.s.tx([](Connection& conn) { households::ensure_land_area_column(conn); });
    if (kind == "houses") c.s.tx([](Connection& conn) { registry::ensure_house_coordinates(conn); });
    Outcome out;
    try {
      out = c.s.tx([&](Connection& conn) {
        rows->rewind();  // a unit run again reads the sheet again
        return import_rows(conn, kind, *rows);
      });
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
