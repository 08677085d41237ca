// The persons and their page rows: cleaning, saving, the person upsert, the
// detail pages and the summaries read per page table.

#include "api/modules/yibao/yibao_store.hpp"
#include "api/registry/residents_common.hpp"
#include "util/clock.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace velso::api::yibao_store {

namespace {

// Turns captured page rows into stored ones and reads them back as detail pages or per-person
// summaries. On the way in, check_pages vets the input, upsert_person yields the person's id, and
// save_page cleans the rows and replaces that person's rows in one page table. On the way out,
// each page table is scanned once for its part of a Summary, and the parts are merged by person
// id. Summaries hold views into text pools, so pools and summaries travel together in one
// Summaries object.
std::optional<long long> whole_number(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == double(static_cast<long long>(d)) && d > -9e15 && d < 9e15) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = text::strip(v.get<std::string>());
  std::string_view digits = !s.empty() && (s[0] == '-' || s[0] == '+') ? std::string_view(s).substr(1) : s;
  // At most 18 digits are taken, so stoll cannot overflow a 64-bit integer; a longer run counts as
  // no number. "-7" is checked as "7" and gets its sign back on return.
  if (!text::is_ascii_digits(digits) || digits.size() > 18) return std::nullopt;
  long long n = std::stoll(std::string(digits));
  return s[0] == '-' ? -n : n;
}

// Runs visit over the rows of sql (ending before any WHERE) for the ids, in
// chunks; every row when ids is empty.
void scan_rows(db::Connection& c, const std::string& sql, const std::vector<long long>& ids,
               const std::function<void(const db::RowView&)>& visit) {
  // No ORDER BY is added here, so visitors must not depend on row order; the summaries compare
  // (row_no, id) themselves.
  if (ids.empty()) return c.for_each(sql, {}, visit);
  constexpr size_t kChunk = 500;
  // 1200 ids make three queries of 500, 500 and 200, which bounds the placeholders of each
  // statement. An id repeated in two chunks would have its rows visited twice, so callers should
  // pass distinct ids.
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    size_t n = std::min(kChunk, ids.size() - at);
    db::Args args(ids.begin() + at, ids.begin() + at + n);
    c.for_each(sql + " WHERE person_id IN (" + registry::placeholders(n) + ")", args, visit);
  }
}

// The captions a summary reads of each page table, in PAGE_SPECS order.
const std::array<std::vector<std::string_view>, 3>& summary_captions() {
  static const std::array<std::vector<std::string_view>, 3> captions = {{
      {"人员参保状态", "人员类型", "参保地", "参保单位"},
      {"费款所属期", "对应费款所属期起始", "对应费款所属期结束", "个人实缴金额", "财政补助金额"},
      {"参保状态", "单位名称"},
  }};
  return captions;
}

// person_id, row_no, id and the summary's captions of the page table.
std::string select_summary_columns(size_t page) {
  std::string sql = "SELECT person_id, row_no, id";
  for (auto cap : summary_captions()[page]) sql += ", " + sql_name(cap);
  return sql + " FROM " + std::string(yibao::PAGE_SPECS[page].table);
}

}  // namespace


// Dropping backquotes keeps a name from ending its own quoting early. The backquoted form is
// accepted by both MySQL and SQLite.
std::string sql_name(std::string_view name) {
  std::string out = "`";
  for (char c : name)
    if (c != '`') out.push_back(c);
  return out + "`";
}

std::string value_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  // The replace handler substitutes invalid UTF-8, where the default one would throw. A number
  // 12.5 becomes "12.5" and true becomes "true".
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string without_blanks(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    // is_space_at reports the blank's length through len, so a blank of several bytes is skipped
    // whole.
    if (text::is_space_at(s, i, &len)) {
      i += len;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

bool is_normal_status(std::string_view status) {
  // Blanks are removed only from a status that has one (most have none).
  if (text::has_space(status)) {
    const std::string s = without_blanks(status);
    return s.find("正常") != std::string::npos && s.find("暂停") == std::string::npos;
  }
  return status.find("正常") != std::string_view::npos && status.find("暂停") == std::string_view::npos;
}

std::vector<CleanRow> clean_rows(const PageDef& page, const json& rows) {
  std::vector<CleanRow> out;
  if (!rows.is_array()) return out;
  long long position = 0;
  for (const auto& r : rows) {
    // The position advances for skipped entries too, so the numbers keep their gaps: an object, a
    // 5 and an object give the places 0 and 2.
    const long long here = position++;
    if (!r.is_object()) continue;
    CleanRow row;
    bool any = false;
    int status_at = -1;
    for (size_t i = 0; i < page.captions.size(); ++i) {
      const std::string name(page.captions[i].name);
      auto it = r.find(name);
      std::string v = it == r.end() ? "" : text::strip(value_text(*it));
      // Only the page's captions count towards a filled row; a row carrying nothing but _row_no or
      // unknown keys is dropped below.
      any = any || !v.empty();
      if (page.captions[i].name == page.status_caption) status_at = int(i);
      row.values.push_back(std::move(v));
    }
    if (!any) continue;
    if (status_at >= 0 && without_blanks(row.values[status_at]).empty()) continue;
    auto own = r.find("_row_no");
    // A usable _row_no wins over the position, also when it is text, as in the item written below;
    // anything else falls back to the position.
    row.row_no = own == r.end() ? here : whole_number(*own).value_or(here);
    row.item = json::object();
    // The item is rebuilt from the captions, so other keys of the input are not stored. Its values
    // are the trimmed texts before save_page cuts them to the column widths.
    for (size_t i = 0; i < page.captions.size(); ++i) row.item[std::string(page.captions[i].name)] = row.values[i];
    row.item["_row_no"] = std::to_string(row.row_no);
    out.push_back(std::move(row));
  }
  return out;
}

// The returned view stays valid as long as the pool's set lives, because an unordered_set does not
// move its elements when it grows. An empty text needs no entry.
std::string_view TextPool::keep(std::string_view text) {
  if (text.empty()) return {};
  auto it = texts_.find(text);
  if (it == texts_.end()) it = texts_.emplace(text).first;
  return *it;
}

void Summary::take_insure(TextPool& pool, long long row_no, long long id, std::string_view status,
                          std::string_view type, std::string_view place, std::string_view unit) {
  ++insure.rows;
  // The row is counted before the choice, so rows includes those not chosen. With 暂停 at row 1 and
  // 正常 at rows 4 and 2, the pick ends at row 2 in whatever order they arrive.
  if (!insure.pick.take(row_no, id, is_normal_status(status))) return;
  insure.status = pool.keep(status);
  insure.person_type = pool.keep(type);
  insure.place = pool.keep(place);
  insure.unit = pool.keep(unit);
}

void Summary::take_fee(TextPool& pool, long long row_no, long long id, const PeriodMemo::Entry& period,
                       std::string_view pay, std::string_view sub) {
  ++fee.rows;
  // A row without a period is counted but can never be picked, so a person with only such rows
  // keeps empty fee texts.
  if (period.period.empty()) return;
  Pick& p = fee.pick;
  // The greatest period key wins, and equal keys go to the smallest (row_no, id). Keys 202401 at
  // row 3, 202403 at row 5 and 202403 at row 2 end with row 2.
  if (p.set && !(period.key > fee.key) && !(period.key == fee.key && p.before(row_no, id))) return;
  p = {row_no, id, false, true};
  fee.key = period.key;
  fee.periods = pool.keep(period.period);
  fee.personal_pay = pool.keep(pay);
  fee.fiscal_sub = pool.keep(sub);
}

void Summary::take_national(TextPool& pool, long long row_no, long long id, std::string_view status,
                            std::string_view unit) {
  ++national.rows;
  if (!national.pick.take(row_no, id, is_normal_status(status))) return;
  national.status = pool.keep(status);
  national.unit = pool.keep(unit);
}

// Every key brings its own leading comma, so the caller must already have written a member into
// the open object. A person without rows yields empty texts and zero counts.
void Summary::write_to(std::string& out) const {
  auto text = [&](const char* key, std::string_view v) {
    out += key;
    jsonwrite::append_string(out, v);
  };
  auto number = [&](const char* key, long long v) {
    out += key;
    out += std::to_string(v);
  };
  text(",\"insure_status\":", insure.status);
  text(",\"person_type\":", insure.person_type);
  text(",\"insure_place\":", insure.place);
  text(",\"insure_unit\":", insure.unit);
  text(",\"fee_periods\":", fee.periods);
  text(",\"personal_pay\":", fee.personal_pay);
  text(",\"fiscal_sub\":", fee.fiscal_sub);
  text(",\"national_status\":", national.status);
  text(",\"national_unit\":", national.unit);
  number(",\"insure_rows\":", insure.rows);
  number(",\"fee_rows\":", fee.rows);
  number(",\"national_rows\":", national.rows);
}

const Summary& Summaries::find(long long person_id) const {
  // One shared empty summary serves every miss, so the returned reference stays valid and the map
  // gains no entry.
  static const Summary none;
  auto it = of.find(person_id);
  return it == of.end() ? none : it->second;
}

void Summaries::merge(Summaries&& other) {
  // Moving a pool hands over its set's elements without copying them, so the views in the other
  // summaries still point at live texts.
  for (auto& pool : other.texts) texts.push_back(std::move(pool));
  for (auto& [id, theirs] : other.of) {
    Summary& mine = of[id];
    // A part with rows replaces the whole part here; nothing is added up. Merging two reads of the
    // same page table would therefore keep only the second one's counts and choice.
    if (theirs.insure.rows) mine.insure = theirs.insure;
    if (theirs.fee.rows) mine.fee = theirs.fee;
    if (theirs.national.rows) mine.national = theirs.national;
  }
}

Summaries read_page_summaries(db::Connection& c, size_t page, const std::vector<long long>& ids) {
  Summaries out;
  out.of.reserve(ids.empty() ? 1024 : ids.size());
  TextPool& pool = out.texts.emplace_back();
  // A person's rows mostly come one after another: its summary is looked up once for them.
  long long last_id = -1;
  // The pointer survives later insertions, since an unordered_map keeps its elements in place when
  // it rehashes.
  Summary* last = nullptr;
  auto of = [&](long long person_id) -> Summary& {
    if (person_id != last_id) {
      last = &out.of[person_id];
      last_id = person_id;
    }
    return *last;
  };
  const std::string sql = select_summary_columns(page);
  if (page == 0) {
    scan_rows(c, sql, ids, [&](const db::RowView& r) {
      of(r.integer(0)).take_insure(pool, r.integer(1), r.integer(2), r.text(3), r.text(4), r.text(5), r.text(6));
    });
  } else if (page == 1) {
    // The memo lives for the whole scan, so period texts shared by many rows are worked out once.
    // take_fee copies the period into the pool, so nothing refers to the memo afterwards.
    PeriodMemo memo;
    scan_rows(c, sql, ids, [&](const db::RowView& r) {
      of(r.integer(0)).take_fee(pool, r.integer(1), r.integer(2), memo.of(r.text(3), r.text(4), r.text(5)), r.text(6),
                                r.text(7));
    });
  } else {
    scan_rows(c, sql, ids, [&](const db::RowView& r) {
      of(r.integer(0)).take_national(pool, r.integer(1), r.integer(2), r.text(3), r.text(4));
    });
  }
  return out;
}

Summaries read_summaries(db::Connection& c, const std::vector<long long>& ids) {
  Summaries out = read_page_summaries(c, 0, ids);
  for (size_t page = 1; page < yibao::PAGE_SPECS.size(); ++page) out.merge(read_page_summaries(c, page, ids));
  return out;
}

json person_pages(db::Connection& c, long long person_id) {
  json pages = json::object();
  for (const auto& page : yibao::PAGE_SPECS) {
    std::string sql = "SELECT row_json";
    for (const auto& cap : page.captions) sql += ", " + sql_name(cap.name);
    sql += " FROM " + std::string(page.table) + " WHERE person_id=%s ORDER BY row_no, id";
    json rows = json::array();
    for (auto& r : c.query(sql, {person_id})) {
      // Parsing runs without exceptions: broken JSON gives a discarded value, which is not an
      // object, and the row is then rebuilt from its caption columns. Such a rebuilt item has no
      // _row_no.
      json parsed = r["row_json"].is_string() ? json::parse(r["row_json"].get<std::string>(), nullptr, false) : json();
      if (parsed.is_object()) {
        rows.push_back(std::move(parsed));
        continue;
      }
      json item = json::object();
      for (const auto& cap : page.captions) item[std::string(cap.name)] = r[std::string(cap.name)];
      rows.push_back(std::move(item));
    }
    pages[std::string(page.key)] = std::move(rows);
  }
  return pages;
}

long long upsert_person(db::Connection& c, const PersonIn& p, const std::optional<std::string>& status) {
  const std::string id_card = text::strip(p.id_card);
  if (id_card.empty()) fail(400, "缺少身份证号");
  const std::string rid = text::strip(p.resident_id);
  // A blank resident id is stored as NULL, not as an empty text.
  const json resident_id = rid.empty() ? json(nullptr) : json(rid);
  const std::string now = clock::now_local_stamp();
  auto update = [&](const db::Row& found) {
    std::string st = status ? *status : db::text_of(found, "status");
    c.exec("UPDATE yibao_person SET resident_id=%s, name=%s, group_name=%s, phone=%s, status=%s, updated_at=%s "
           "WHERE id=%s",
           {resident_id, text::strip(p.name), text::strip(p.group_name), text::strip(p.phone), st, now, found["id"]});
    return found["id"].get<long long>();
  };
  const std::string find = "SELECT id, status FROM yibao_person WHERE id_card=%s";
  if (auto found = c.one(find, {id_card})) return update(*found);
  try {
    return c
        .exec("INSERT INTO yibao_person (resident_id, name, id_card, group_name, phone, status, updated_at, note) "
              "VALUES (%s,%s,%s,%s,%s,%s,%s,'')",
              {resident_id, text::strip(p.name), id_card, text::strip(p.group_name), text::strip(p.phone),
               status ? *status : std::string(yibao::kPending), now})
        .lastrowid;
  } catch (const db::err::IntegrityError&) {
    // Inserted by another request meanwhile.
    if (auto found = c.one(find, {id_card})) return update(*found);
    throw;
  }
}

void check_pages(const json& pages) {
  // null means that no pages were sent, which is allowed.
  if (pages.is_null()) return;
  for (auto it = pages.begin(); it != pages.end(); ++it) {
    if (!yibao::find_page(it.key())) fail(400, "未知页签: " + it.key());
    if (!it.value().is_array()) {
      json errors = json::array();
      http::add_error(errors, "list_type", json::array({"body", "pages", it.key()}), "Input should be a valid list",
                      it.value());
      throw HttpError(422, errors);
    }
    if (it.value().size() > yibao::kMaxPageRows) fail(400, "页签行数超过 500: " + it.key());
  }
}

long long save_page(db::Connection& c, long long person_id, const PageDef& page, const json& rows,
                    const std::string& now) {
  std::vector<CleanRow> kept = clean_rows(page, rows);
  const std::string table(page.table);
  // The old rows go even when nothing is kept, so an empty list clears the page. No transaction is
  // opened here; the caller's should span the delete and the insert, or a failed insert could
  // leave the page empty.
  c.exec("DELETE FROM " + table + " WHERE person_id=%s", {person_id});
  if (!kept.empty()) {
    std::string cols = "person_id, row_no", marks = "%s,%s";
    for (const auto& cap : page.captions) {
      cols += ", " + sql_name(cap.name);
      marks += ",%s";
    }
    std::vector<db::Args> seq;
    seq.reserve(kept.size());
    for (const auto& row : kept) {
      db::Args a{person_id, row.row_no};
      for (size_t i = 0; i < page.captions.size(); ++i)
        a.push_back(text::utf8_prefix(row.values[i], size_t(page.captions[i].width)));
      a.push_back(row.item.dump(-1, ' ', false, json::error_handler_t::replace));
      seq.push_back(std::move(a));
    }
    // The columns, the marks and each argument list share one order: person_id, row_no, the
    // captions, row_json. Two captions make five marks.
    c.run_many("INSERT INTO " + table + " (" + cols + ", row_json) VALUES (" + marks + ",%s)", seq);
  }
  // The capture time is set also when no row was kept, so an empty result still counts as
  // captured.
  c.exec("UPDATE yibao_person SET updated_at=%s, captured_at=%s WHERE id=%s", {now, now, person_id});
  return static_cast<long long>(kept.size());
}

json served_person(json row, bool plain) {
  if (!plain) {
    if (row.contains("id_card")) row["id_card"] = Services::mask_id_card(row["id_card"], false);
    if (row.contains("phone")) row["phone"] = Services::mask_phone(row["phone"], false);
  }
  return row;
}

std::optional<int> export_age(std::string_view raw) {
  const std::string s = text::to_upper_ascii(text::strip(raw));
  auto digits = [&](size_t from, size_t n) { return s.size() >= from + n && text::is_ascii_digits(s.substr(from, n)); };
  int y = 0, m = 0, d = 0;
  // The 15-digit form has a two-digit year, read as 19xx: "800215" at offset 6 gives 1980-02-15.
  if (s.size() == 15 && text::is_ascii_digits(s)) {
    y = 1900 + std::stoi(s.substr(6, 2));
    m = std::stoi(s.substr(8, 2));
    d = std::stoi(s.substr(10, 2));
  } else if (s.size() >= 14 && digits(6, 8)) {
    y = std::stoi(s.substr(6, 4));
    m = std::stoi(s.substr(10, 2));
    d = std::stoi(s.substr(12, 2));
  } else {
    return std::nullopt;
  }
  if (!valid_date(y, m, d)) return std::nullopt;
  int age = age_years(Date{y, m, d}, clock::today());
  // A birth date in the future or an age above 120 gives no age.
  if (age < 0 || age > 120) return std::nullopt;
  return age;
}

}  // namespace velso::api::yibao_store
