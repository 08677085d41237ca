// The export age filter's rules (see export_age_rules.hpp).
#include "extensions/export_age/export_age_rules.hpp"

#include <variant>

#include "api/xlsx/writer.hpp"
#include "util/text.hpp"

namespace velso::ext::export_age {

namespace {

// The sheet whose rows are never filtered; just its count and its bounds are filled in.
constexpr const char* INFO_SHEET = "导出信息";

bool is_bound_key(std::string_view k) { return k == "age_min" || k == "age_max"; }

void note_bound(std::string_view key, std::string_view raw, AgeBounds& b) {
  const std::string v = text::strip(raw);
  // At most six digits, which keeps the conversion in range. "-5" or "18.5" sets no bound, though
  // the callers still remove the key from the request. A later valid value replaces an earlier
  // one.
  if (!text::is_ascii_digits(v) || v.size() > 6) return;  // a bound only when it is digits
  (key == "age_min" ? b.lo : b.hi) = std::stoll(v);
}

// Returns a reference, so a row shorter than the header needs a static empty string to refer to.
const std::string& cell_text(const std::vector<xlsx::Cell>& row, size_t col) {
  static const std::string empty;
  return col < row.size() ? row[col].text : empty;
}

// The whole number a text is (a leading "-" allowed), else its first run of
// 1 to 3 digits.
std::optional<long long> number_in(std::string_view raw) {
  const std::string t = text::strip(raw);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // "36" gives 36 and "-5" gives -5. "约45岁" isn't a whole number and falls to the loop, which
  // gives 45. So does "1234567", too long for this branch: its first three digits give 123.
  if (text::is_ascii_digits(digits) && digits.size() <= 6) return std::stoll(t);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') continue;
    size_t n = 0;
    while (i + n < t.size() && n < 3 && t[i + n] >= '0' && t[i + n] <= '9') ++n;
    return std::stoll(t.substr(i, n));
  }
  return std::nullopt;
}

// The length is checked first, so the loop can't read past the end of a short text.
bool digits_at(std::string_view s, size_t from, size_t n) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

xlsx::Value value_of(const xlsx::Cell& c) {
  switch (c.type) {
    case xlsx::Cell::Type::empty:
      return std::monostate{};
    case xlsx::Cell::Type::number:
      return c.number;
    default:
      return c.text;  // text, dates, booleans and errors as the file shows them
  }
}

std::vector<xlsx::Value> values_of(const std::vector<xlsx::Cell>& row) {
  std::vector<xlsx::Value> out;
  out.reserve(row.size());
  for (const auto& c : row) out.push_back(value_of(c));
  return out;
}

bool all_empty(const std::vector<xlsx::Cell>& row) {
  // Text of blanks counts as empty, and so does a row without cells.
  for (const auto& c : row)
    if (!text::strip(c.text).empty()) return false;
  return true;
}

bool is_kept_mark(const std::vector<xlsx::Cell>& row) {
  for (const auto& c : row)
    for (const char* w : {"水印", "仅限岚禾", "导出人"})
      if (c.text.find(w) != std::string::npos) return true;
  return false;
}

std::optional<size_t> header_row(const xlsx::Sheet& s) {
  // Looks at the first five rows and takes the first with one of the three titles. A sheet without
  // such a row isn't filtered but copied.
  for (size_t r = 0; r < s.rows.size() && r < 5; ++r)
    for (const auto& c : s.rows[r]) {
      const std::string t = text::strip(c.text);
      if (t == "身份证号" || t == "姓名" || t == "年龄") return r;
    }
  return std::nullopt;
}

// A title row: one text in its first cell above the header.
bool is_title(const std::vector<xlsx::Cell>& row) {
  if (row.empty() || row[0].type != xlsx::Cell::Type::text) return false;
  for (size_t i = 1; i < row.size(); ++i)
    if (!row[i].empty()) return false;
  return true;
}

void copy_sheet(xlsx::Workbook::Sheet& out, const xlsx::Sheet& in) {
  // Rows keep their index, so an empty row stays as a gap in the copy.
  for (size_t r = 0; r < in.rows.size(); ++r)
    if (!in.rows[r].empty()) out.write_row(r, values_of(in.rows[r]));
}

}  // namespace

bool is_export_request(std::string_view path) { return path.find("/api/export") != std::string_view::npos; }

// Takes the age bounds out of the query and notes them in bounds. For example
// "/api/export/x?age_min=18&town=3#t" becomes "/api/export/x?town=3#t" with a lower bound of 18. A
// path without bounds comes back unchanged.
std::string strip_bounds_from_path(const std::string& path, AgeBounds& bounds) {
  if (!is_export_request(path)) return path;
  const size_t q = path.find('?');
  if (q == std::string::npos) return path;
  // The fragment is cut off before splitting, so it can't become part of the last value; it is
  // added back at the end.
  const size_t hash = path.find('#', q);
  const std::string query = path.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::vector<std::string> kept;
  bool dropped = false;
  for (const std::string& pair : text::split(query, '&')) {
    const size_t eq = pair.find('=');
    // The key is decoded only to compare it. Pairs that stay are kept in their raw form, so their
    // encoding reaches the server unaltered. Without "=" the whole pair is the key, which is
    // dropped but sets no bound.
    const std::string key = text::percent_decode(pair.substr(0, eq), true);
    if (is_bound_key(key)) {
      dropped = true;
      if (eq != std::string::npos) note_bound(key, text::percent_decode(pair.substr(eq + 1), true), bounds);
      continue;
    }
    if (!pair.empty()) kept.push_back(pair);
  }
  if (!dropped) return path;
  std::string out = path.substr(0, q);
  // When the bounds were the whole query, the question mark goes too.
  if (!kept.empty()) out += "?" + text::join(kept, "&");
  if (hash != std::string::npos) out += path.substr(hash);
  return out;
}

client::Params strip_bounds_from_params(const client::Params& params, AgeBounds& bounds) {
  client::Params out;
  out.reserve(params.size());
  for (const auto& [k, v] : params) {
    // Bound keys are removed even when their value is unusable; the rest keep their order and any
    // repeats.
    if (is_bound_key(k))
      note_bound(k, v, bounds);
    else
      out.emplace_back(k, v);
  }
  return out;
}

std::optional<int> age_from_id_number(std::string_view raw, const Date& on) {
  const std::string s = text::to_upper_ascii(text::strip(raw));
  std::optional<Date> birth;
  auto num = [&](size_t from, size_t n) { return std::stoi(s.substr(from, n)); };
  if (s.size() == 15 && text::is_ascii_digits(s)) {
    // Fifteen digits carry a two-digit year from position 6, read as 19xx: "850312" is 12 March
    // 1985. The date is checked before it is built.
    if (valid_date(1900 + num(6, 2), num(8, 2), num(10, 2))) birth = Date{1900 + num(6, 2), num(8, 2), num(10, 2)};
  } else if (s.size() >= 14 && digits_at(s, 6, 8)) {
    // The longer form has the four-digit year at position 6: "19850312". Eight digits there are
    // enough; the characters after them aren't checked.
    if (valid_date(num(6, 4), num(10, 2), num(12, 2))) birth = Date{num(6, 4), num(10, 2), num(12, 2)};
  }
  if (!birth) return std::nullopt;
  const int age = age_years(*birth, on);
  // An age outside 0 to 120 counts as no age, so row_age goes on to its next source.
  if (age < 0 || age > 120) return std::nullopt;
  return age;
}

// More than one column may match; they are kept from left to right, the order in which row_age
// tries them. The English titles match in any case.
AgeColumns age_columns(const std::vector<xlsx::Cell>& header) {
  AgeColumns c;
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string t = text::strip(header[i].text);
    if (t == "年龄" || text::to_lower_ascii(t) == "age") c.age.push_back(i);
    if (t == "身份证号" || t == "身份证" || text::to_lower_ascii(t) == "id_card") c.id.push_back(i);
  }
  return c;
}

// Tries the age columns, then the id columns, then any cell with the length of an id number. The
// first hit wins, so a number in an age column is used even if the id number gives another age.
std::optional<long long> row_age(const std::vector<xlsx::Cell>& row, const AgeColumns& cols, const Date& on) {
  for (size_t col : cols.age)
    if (auto n = number_in(cell_text(row, col))) return n;
  for (size_t col : cols.id)
    if (auto a = age_from_id_number(cell_text(row, col), on)) return *a;
  for (const auto& c : row) {
    const std::string t = text::strip(c.text);
    // Lengths are in bytes. Other text of 15 or 18 bytes gets past this test but is refused where
    // the digits of a birth date are missing.
    if (t.size() != 15 && t.size() != 18) continue;
    if (auto a = age_from_id_number(t, on)) return *a;
  }
  return std::nullopt;
}

// Works in two passes: the first decides which rows each sheet keeps, the second writes a new
// workbook from those plans. Reading errors aren't caught here; the get_bytes wrapper catches
// standard exceptions and returns the unfiltered file.
FilterResult filter_workbook(std::string_view bytes, const AgeBounds& bounds, const Date& on) {
  FilterResult result;
  if (!bounds.any()) {
    result.bytes = std::string(bytes);
    return result;
  }
  xlsx::Limits limits;
  // Shifting by 20 counts in MiB: 64 MiB for the file as received and 512 MiB unpacked.
  limits.max_input = 64ull << 20;
  limits.max_inflated = 512ull << 20;
  const xlsx::Book book = xlsx::read_book(bytes, limits);

  // First the rows each filtered sheet keeps, so that the count is known
  // before "导出信息" is written, wherever it stands.
  struct Plan {
    std::optional<size_t> head;
    std::vector<size_t> rows;  // source rows after the header, in order; npos: a blank row
  };
  constexpr size_t blank = static_cast<size_t>(-1);
  // One plan per sheet at the same index. A plan without a header means the sheet is copied as it
  // is, which covers sheets of fewer than two rows.
  std::vector<Plan> plans(book.sheets.size());
  long long kept = 0;
  for (size_t i = 0; i < book.sheets.size(); ++i) {
    const xlsx::Sheet& s = book.sheets[i];
    if (s.name == INFO_SHEET || s.rows.size() < 2) continue;
    Plan& p = plans[i];
    p.head = header_row(s);
    if (!p.head) continue;
    const AgeColumns cols = age_columns(s.rows[*p.head]);
    long long count = 0;
    for (size_t r = *p.head + 1; r < s.rows.size(); ++r) {
      const auto& row = s.rows[r];
      if (all_empty(row)) {
        p.rows.push_back(blank);
        continue;
      }
      if (!is_kept_mark(row)) {
        std::optional<long long> age = row_age(row, cols, on);
        // Both bounds are inclusive: with 18 and 30, ages 18 and 30 stay and 31 goes. A row whose
        // age can't be found is dropped.
        if (!age || (bounds.lo && *age < *bounds.lo) || (bounds.hi && *age > *bounds.hi)) continue;
        ++count;
      }
      p.rows.push_back(r);
    }
    kept = count;
  }

  // The workbook takes its rows in order, so the loops below write each sheet from top to bottom.
  xlsx::Workbook out(xlsx::Workbook::Rows::in_order);
  for (size_t i = 0; i < book.sheets.size(); ++i) {
    const xlsx::Sheet& s = book.sheets[i];
    xlsx::Workbook::Sheet& dst = out.add_sheet(s.name);
    if (s.name == INFO_SHEET) {
      for (size_t r = 0; r < s.rows.size(); ++r) {
        // Skipping empty rows also makes the access to the first cell below valid.
        if (s.rows[r].empty()) continue;
        std::vector<xlsx::Value> values = values_of(s.rows[r]);
        const std::string first = text::strip(s.rows[r][0].text);
        // Gives a row with a label alone a second cell, so that the values below have a place to
        // go.
        if (r < 20 && values.size() < 2) values.resize(2);
        // The count is written as a number and the bounds as text. A bound that wasn't given
        // leaves the cell as it was.
        if (r < 20 && (first == "记录数" || first == "行数" || first == "总数")) values[1] = double(kept);
        if (r < 20 && first == "年龄下限" && bounds.lo) values[1] = std::to_string(*bounds.lo);
        if (r < 20 && first == "年龄上限" && bounds.hi) values[1] = std::to_string(*bounds.hi);
        dst.write_row(r, values);
      }
      continue;
    }
    const Plan& p = plans[i];
    if (!p.head) {
      copy_sheet(dst, s);
      continue;
    }
    const size_t width = s.rows[*p.head].size();
    for (size_t r = 0; r < *p.head; ++r) {
      if (s.rows[r].empty()) continue;
      // A title is merged across the width of the header, which needs at least two columns; other
      // rows above the header are copied cell by cell.
      if (width > 1 && is_title(s.rows[r]))
        dst.merge(r, 0, width - 1, s.rows[r][0].text);
      else
        dst.write_row(r, values_of(s.rows[r]));
    }
    dst.write_row(*p.head, values_of(s.rows[*p.head]), true);
    size_t next = *p.head + 1;
    for (size_t src : p.rows) {
      if (src != blank) dst.write_row(next, values_of(s.rows[src]));
      // Kept rows close up under the header, while a blank row still uses a line. With the header
      // in row 1 and sources 3, blank and 7, they land in rows 2 and 4 with row 3 left empty.
      ++next;
    }
  }
  // The sheet that was active stays so, as the sheets keep their order; an index out of range
  // falls back to the first.
  out.activate(book.active < book.sheets.size() ? book.active : 0);
  result.kept = kept;
  result.bytes = out.bytes();
  return result;
}

}  // namespace velso::ext::export_age
