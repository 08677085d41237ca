// The export workbook: the overview sheet "人员总览" and one sheet per page asked.
#include <algorithm>
#include <set>

#include "api/modules/yibao/yibao_store.hpp"
#include "api/registry/residents_common.hpp"
#include "api/xlsx/writer.hpp"
#include "util/text.hpp"

namespace velso::api::yibao_store {

namespace {

// Ids bound in one IN list. The lists of ids are cut into parts of this size, so 1200 ids take
// three statements of 500, 500 and 200.
constexpr size_t kChunk = 500;

// The persons of the ids, by id.
std::map<long long, json> persons_of(db::Connection& c, const std::vector<long long>& ids) {
  std::map<long long, json> out;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    size_t n = std::min(kChunk, ids.size() - at);
    db::Args args(ids.begin() + at, ids.begin() + at + n);
    for (auto& r : c.query("SELECT * FROM yibao_person WHERE id IN (" + registry::placeholders(n) + ")", args)) {
      const long long id = r["id"].get<long long>();
      // The id is read out first, because the row is moved from here.
      out[id] = std::move(r);
    }
  }
  return out;
}

// One stored row of a page. The values stand in the order of the page's captions, so they line up
// with the header cells of its sheet.
struct StoredRow {
  long long row_no = 0, id = 0;
  std::vector<std::string> values;
};

// The rows of a page for the ids, by person, each person's by row_no then id.
std::map<long long, std::vector<StoredRow>> page_rows(db::Connection& c, const PageDef& page,
                                                      const std::vector<long long>& ids) {
  std::map<long long, std::vector<StoredRow>> out;
  // Table and column names can't be bound as arguments, so they are joined into the text from the
  // page's own definition. The ids alone are bound.
  std::string cols = "person_id, row_no, id, row_json";
  for (const auto& cap : page.captions) cols += ", " + sql_name(cap.name);
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    size_t n = std::min(kChunk, ids.size() - at);
    db::Args args(ids.begin() + at, ids.begin() + at + n);
    for (auto& r : c.query("SELECT " + cols + " FROM " + std::string(page.table) + " WHERE person_id IN (" + registry::placeholders(n) +
                               ")",
                           args)) {
      StoredRow row;
      row.row_no = r["row_no"].is_number() ? r["row_no"].get<long long>() : 0;
      row.id = r["id"].get<long long>();
      // Parsed with exceptions off: malformed text gives a value that is no object, and the row
      // then falls back to its columns instead of ending the export.
      json whole = r["row_json"].is_string() ? json::parse(r["row_json"].get<std::string>(), nullptr, false) : json();
      for (const auto& cap : page.captions) {
        const std::string name(cap.name);
        // The row's JSON wins over the column whenever it has the caption as a key, even with a
        // null value. The column serves only captions that the JSON lacks.
        const json& v = whole.is_object() && whole.contains(name) ? whole[name] : r[name];
        row.values.push_back(value_text(v));
      }
      out[r["person_id"].get<long long>()].push_back(std::move(row));
    }
  }
  // The statements have no ORDER BY, so the order is made here. The id settles rows with equal
  // row_no, and a row_no that was no number counts as 0.
  for (auto& [pid, rows] : out)
    std::sort(rows.begin(), rows.end(),
              [](const StoredRow& a, const StoredRow& b) { return std::tie(a.row_no, a.id) < std::tie(b.row_no, b.id); });
  return out;
}

// Needs the person as stored: callers pass the database row and not the served one, whose number
// may be masked and would give no age. No age leaves the cell empty.
xlsx::Value age_cell(const json& person) {
  auto age = export_age(db::text_of(person, "id_card"));
  return age ? xlsx::Value(double(*age)) : xlsx::Value();
}

}  // namespace

// Keeps the order and the repeats of person_ids: for 7, 3, 7 the database is asked for 3 and 7
// once, and the rows written are 7, 3, 7. Unless plain, the numbers in the cells are masked.
std::string export_workbook(db::Connection& c, const std::vector<long long>& person_ids,
                            const std::vector<std::string>& page_keys, bool plain) {
  xlsx::Workbook book(xlsx::Workbook::Rows::in_order);
  auto& overview = book.add_sheet("人员总览");
  overview.write_row(0, {"姓名", "身份证号", "年龄", "小组", "手机", "状态", "收录时间", "参保地", "参保单位", "费款所属期",
                         "个人实缴", "财政补助", "参保行数", "缴费行数", "全国参保行数"},
                     true);
  // Without persons the book holds the overview with its header alone, and no page sheets.
  if (person_ids.empty()) return book.bytes();

  std::vector<long long> distinct = person_ids;
  // Sorted first because std::unique drops only neighbouring repeats.
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const std::map<long long, json> persons = persons_of(c, distinct);
  const auto summaries = read_summaries(c, distinct);
  const std::set<std::string> asked(page_keys.begin(), page_keys.end());
  // The count of a page that was not asked for is written as 0, even when the person has rows
  // there.
  auto asked_count = [&](std::string_view key, long long n) { return double(asked.count(std::string(key)) ? n : 0); };

  size_t row = 1;
  for (long long id : person_ids) {
    auto p = persons.find(id);
    // An id without a person is passed over before the row counter moves, so it leaves no blank
    // line.
    if (p == persons.end()) continue;
    const json person = served_person(p->second, plain);
    const Summary& sum = summaries.find(id);
    auto text = [](std::string_view v) { return xlsx::Value(std::string(v)); };
    overview.write_row(row++, {db::text_of(person, "name"), db::text_of(person, "id_card"), age_cell(p->second),
                               db::text_of(person, "group_name"), db::text_of(person, "phone"),
                               db::text_of(person, "status"), db::text_of(person, "captured_at"), text(sum.insure.place),
                               text(sum.insure.unit), text(sum.fee.periods), text(sum.fee.personal_pay),
                               text(sum.fee.fiscal_sub),
                               asked_count("insure", sum.insure.rows), asked_count("resident_fee", sum.fee.rows),
                               asked_count("national_insure", sum.national.rows)});
  }

  for (const auto& key : page_keys) {
    const PageDef* page = yibao::find_page(key);
    if (!page) continue;
    // Excel allows at most 31 characters in a sheet name.
    auto& sheet = book.add_sheet(text::utf8_prefix(page->label, 31));
    // These four headings match the four cells that start each row below, and the captions follow
    // in both. Change the two together.
    std::vector<xlsx::Value> head = {"姓名", "身份证号", "年龄", "小组"};
    for (const auto& cap : page->captions) head.emplace_back(std::string(cap.name));
    sheet.write_row(0, head, true);
    const auto rows = page_rows(c, *page, distinct);
    size_t at = 1;
    for (long long id : person_ids) {
      auto p = persons.find(id);
      auto r = rows.find(id);
      // A person with no rows on this page gets no line on its sheet, though the overview still
      // lists them.
      if (p == persons.end() || r == rows.end()) continue;
      const json person = served_person(p->second, plain);
      for (const auto& stored : r->second) {
        std::vector<xlsx::Value> cells = {db::text_of(person, "name"), db::text_of(person, "id_card"),
                                          age_cell(p->second), db::text_of(person, "group_name")};
        for (const auto& v : stored.values) cells.emplace_back(v);
        sheet.write_row(at++, cells);
      }
    }
  }
  return book.bytes();
}

}  // namespace velso::api::yibao_store
