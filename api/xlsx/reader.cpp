#include "api/xlsx/reader.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "api/xlsx/archive.hpp"
#include "api/xlsx/cell_forms.hpp"
#include "api/xlsx/xml_pull.hpp"

namespace velso::xlsx {

// The reader's pieces (named, as the reader's state holds them).
namespace reading {

constexpr size_t kMaxRows = 1048576, kMaxCols = 16384;

// ---- text ----

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Strings carry characters XML cannot hold as _xHHHH_.
std::string unescape(std::string_view s) {
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      int v = 0;
      bool ok = true;
      for (size_t k = i + 2; k < i + 6 && ok; ++k) {
        int h = hex_value(s[k]);
        ok = h >= 0;
        v = v * 16 + h;
      }
      if (ok) {
        append_utf8(out, static_cast<unsigned>(v));
        i += 6;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The first non-empty run of character data directly inside one element
// (the element's text, as a tree reader takes it): runs end at child
// elements, comments, processing instructions and CDATA edges.
struct TextRun {
  int at = 0;  // depth of the element, 0 when none is being read
  bool closed = false;
  std::string text;
  void begin(int depth) {
    at = depth;
    closed = false;
    text.clear();
  }
  void add(int depth, std::string_view s) {
    if (at == depth && !closed) text.append(s);
  }
  void edge(int depth) {
    if (at == depth && !text.empty()) closed = true;
  }
  // True when the element at depth ends here.
  bool ends(int depth) {
    if (at != depth) return false;
    at = 0;
    return true;
  }
};

// Parses a whole part with the handler; false when there is no such part.
bool parse_part(Archive& zip, const std::string& part, XmlHandler& h) {
  auto entry = zip.open(part);
  if (!entry) return false;
  XmlPull pull(*entry, h);
  while (pull.run()) {
  }
  return true;
}

std::string value_or_empty(const char* v) { return v ? v : ""; }

// ---- parts and relationships ----

std::string folder_of(const std::string& part) {
  size_t s = part.rfind('/');
  return s == std::string::npos ? "" : part.substr(0, s + 1);
}

// A relationship target resolved against the folder of its source part.
std::string resolve(const std::string& base_folder, std::string target) {
  std::string path = !target.empty() && target[0] == '/' ? target.substr(1) : base_folder + target;
  std::vector<std::string> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

struct Relationship {
  std::string type_tail;  // the last segment of the type URI ("worksheet", "sharedStrings")
  std::string target;     // resolved part name
};

// The Relationship elements of a .rels part, by id.
class RelsHandler final : public XmlHandler {
 public:
  RelsHandler(std::map<std::string, Relationship>& out, std::string folder) : out_(out), folder_(std::move(folder)) {}
  void start(std::string_view name, const char** attrs) override {
    if (++depth_ != 2 || name != "Relationship") return;
    std::string type = value_or_empty(attr(attrs, "Type"));
    size_t s = type.rfind('/');
    out_[value_or_empty(attr(attrs, "Id"))] = {s == std::string::npos ? type : type.substr(s + 1),
                                               resolve(folder_, value_or_empty(attr(attrs, "Target")))};
  }
  void end(std::string_view) override { --depth_; }

 private:
  std::map<std::string, Relationship>& out_;
  std::string folder_;
  int depth_ = 0;
};

std::map<std::string, Relationship> relationships(Archive& zip, const std::string& part) {
  std::map<std::string, Relationship> out;
  std::string rels = folder_of(part) + "_rels/" + part.substr(folder_of(part).size()) + ".rels";
  RelsHandler h(out, folder_of(part));
  parse_part(zip, rels, h);
  return out;
}

std::string workbook_part(Archive& zip) {
  for (const auto& [id, rel] : relationships(zip, ""))
    if (rel.type_tail == "officeDocument" && zip.has(rel.target)) return rel.target;
  if (zip.has("xl/workbook.xml")) return "xl/workbook.xml";
  throw ReadError("no workbook in the archive");
}

// ---- the workbook part ----

struct SheetEntry {
  std::string name, rel_id;
};

// The date system, the active tab and the sheet list (of the first
// workbookPr, bookViews/workbookView and sheets elements).
class WorkbookHandler final : public XmlHandler {
 public:
  bool date1904 = false;
  size_t active_tab = 0;
  std::vector<SheetEntry> sheets;

  void start(std::string_view name, const char** attrs) override {
    ++depth_;
    if (depth_ == 2) {
      if (name == "workbookPr" && !seen_pr_) {
        seen_pr_ = true;
        const std::string d = value_or_empty(attr(attrs, "date1904"));
        date1904 = d == "1" || d == "true";
      } else if (name == "bookViews" && !seen_views_) {
        seen_views_ = in_views_ = true;
      } else if (name == "sheets" && !seen_sheets_) {
        seen_sheets_ = in_sheets_ = true;
      }
    } else if (depth_ == 3) {
      if (in_views_ && name == "workbookView" && !seen_view_) {
        seen_view_ = true;
        active_tab = attr_uint(attr(attrs, "activeTab"), 0);
      } else if (in_sheets_ && name == "sheet") {
        sheets.push_back({value_or_empty(attr(attrs, "name")), value_or_empty(attr(attrs, "id"))});
      }
    }
  }
  void end(std::string_view) override {
    if (depth_-- == 2) in_views_ = in_sheets_ = false;
  }

 private:
  int depth_ = 0;
  bool seen_pr_ = false, seen_views_ = false, in_views_ = false, seen_view_ = false, seen_sheets_ = false,
       in_sheets_ = false;
};

// ---- styles ----

// numFmt codes of the first numFmts and the numFmtId of each xf of the first cellXfs.
class StylesHandler final : public XmlHandler {
 public:
  std::map<int, std::string> custom;
  std::vector<int> xf_formats;

  void start(std::string_view name, const char** attrs) override {
    ++depth_;
    if (depth_ == 2) {
      if (name == "numFmts" && !seen_fmts_) seen_fmts_ = in_fmts_ = true;
      else if (name == "cellXfs" && !seen_xfs_) seen_xfs_ = in_xfs_ = true;
    } else if (depth_ == 3) {
      if (in_fmts_ && name == "numFmt")
        custom[attr_int(attr(attrs, "numFmtId"), -1)] = value_or_empty(attr(attrs, "formatCode"));
      else if (in_xfs_ && name == "xf")
        xf_formats.push_back(attr_int(attr(attrs, "numFmtId"), 0));
    }
  }
  void end(std::string_view) override {
    if (depth_-- == 2) in_fmts_ = in_xfs_ = false;
  }

 private:
  int depth_ = 0;
  bool seen_fmts_ = false, in_fmts_ = false, seen_xfs_ = false, in_xfs_ = false;
};

// For each cell format index: whether its number format shows a date.
std::vector<bool> date_styles(Archive& zip, const std::string& part) {
  std::vector<bool> out;
  if (part.empty()) return out;
  StylesHandler h;
  if (!parse_part(zip, part, h)) return out;
  for (int id : h.xf_formats) {
    auto it = h.custom.find(id);
    out.push_back(is_date_format(id, it == h.custom.end() ? std::string_view() : std::string_view(it->second)));
  }
  return out;
}

// ---- string items ----

// The text of string items: each t child, and the first t child of each r
// (phonetic runs left out), unescaped. Shared by si and inline is elements.
class StringItem {
 public:
  // An element starts at depth inside the item element at item_depth.
  void start(std::string_view name, int depth, int item_depth) {
    if (depth == item_depth + 1) {
      if (name == "t") run_.begin(depth);
      else if (name == "r") in_r_ = true, r_text_seen_ = false;
    } else if (depth == item_depth + 2 && in_r_ && name == "t" && !r_text_seen_) {
      r_text_seen_ = true;
      run_.begin(depth);
    }
  }
  void end(int depth, int item_depth) {
    if (run_.ends(depth)) raw_ += run_.text;
    else if (depth == item_depth + 1) in_r_ = false;
  }
  void text(int depth, std::string_view s) { run_.add(depth, s); }
  void edge(int depth) { run_.edge(depth); }
  void clear() {
    raw_.clear();
    in_r_ = false;
    run_.at = 0;
  }
  std::string value() const { return unescape(raw_); }

 private:
  TextRun run_;
  std::string raw_;
  bool in_r_ = false, r_text_seen_ = false;
};

class SharedStringsHandler final : public XmlHandler {
 public:
  explicit SharedStringsHandler(std::vector<std::string>& out) : out_(out) {}
  void start(std::string_view name, const char**) override {
    item_.edge(depth_);
    ++depth_;
    if (depth_ == 2) {
      in_si_ = name == "si";
      item_.clear();
    } else if (in_si_) {
      item_.start(name, depth_, 2);
    }
  }
  void end(std::string_view) override {
    if (depth_ == 2 && in_si_) {
      out_.push_back(item_.value());
      in_si_ = false;
    } else if (in_si_) {
      item_.end(depth_, 2);
    }
    item_.edge(--depth_);
  }
  void text(std::string_view s) override { item_.text(depth_, s); }
  void boundary() override { item_.edge(depth_); }

 private:
  std::vector<std::string>& out_;
  StringItem item_;
  int depth_ = 0;
  bool in_si_ = false;
};

// ---- cells ----

// "B12" → column 1 and row 12; false for anything else.
bool parse_ref(std::string_view r, size_t& col, size_t& row) {
  size_t i = 0, c = 0, n = 0;
  while (i < r.size() && ((r[i] >= 'A' && r[i] <= 'Z') || (r[i] >= 'a' && r[i] <= 'z'))) {
    c = c * 26 + static_cast<size_t>((r[i] | 0x20) - 'a' + 1);
    if (c > kMaxCols) return false;
    ++i;
  }
  if (i == 0 || i == r.size()) return false;
  for (; i < r.size(); ++i) {
    if (r[i] < '0' || r[i] > '9') return false;
    n = n * 10 + static_cast<size_t>(r[i] - '0');
    if (n > kMaxRows) return false;
  }
  if (n == 0) return false;
  col = c - 1;
  row = n;
  return true;
}

struct BookContext {
  std::vector<std::string> shared;
  std::vector<bool> date_style;
  bool date1904 = false;
  // Cells of the sheets read so far, each sheet counted once: a sheet read
  // again counts afresh (cells_of_sheet[i] is its share of the total).
  uint64_t cells = 0;
  std::vector<uint64_t> cells_of_sheet;
  size_t sheet = 0;  // the sheet being read
  const Limits* limits = nullptr;
};

// True when s holds only digits where the pattern has '9' and the pattern's other characters elsewhere.
bool matches(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (pattern[i] == '9' ? (s[i] < '0' || s[i] > '9') : s[i] != pattern[i]) return false;
  return true;
}

// 'YYYY-MM-DD HH:MM:SS' of "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (a
// fraction or zone after the seconds dropped); nothing for another text.
std::optional<std::string> iso_date_text(std::string_view s) {
  if (s.size() < 10 || !matches(s.substr(0, 10), "9999-99-99")) return std::nullopt;
  std::string out(s.substr(0, 10));
  if (s.size() == 10) return out + " 00:00:00";
  if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
  if (s.size() >= 19 && matches(s.substr(11, 8), "99:99:99")) return out + " " + std::string(s.substr(11, 8));
  if (s.size() == 16 && matches(s.substr(11, 5), "99:99")) return out + " " + std::string(s.substr(11, 5)) + ":00";
  return std::nullopt;
}

// A cell's parts as its element holds them.
struct RawCell {
  std::string t, s;             // attributes, "" when absent
  bool has_s = false;
  bool has_v = false, has_is = false;
  std::string v, inline_text;   // the first v's text; the first is's string item, unescaped
};

Cell read_cell(const RawCell& c, const BookContext& ctx) {
  Cell cell;
  std::string_view t = c.t;
  if (t == "inlineStr") {
    if (c.has_is) cell.text = c.inline_text;
    if (!cell.text.empty()) cell.type = Cell::Type::text;
    return cell;
  }
  if (!c.has_v) return cell;  // a formula without a cached value, or a styled blank
  std::string_view raw = c.v;
  if (t == "s") {
    char* end = nullptr;
    std::string idx(raw);
    unsigned long long i = std::strtoull(idx.c_str(), &end, 10);
    if (idx.empty() || *end || i >= ctx.shared.size()) throw ReadError("bad shared string index");
    cell.text = ctx.shared[i];
    if (!cell.text.empty()) cell.type = Cell::Type::text;
  } else if (t == "str") {
    cell.text = unescape(raw);
    if (!cell.text.empty()) cell.type = Cell::Type::text;
  } else if (t == "b") {
    cell.type = Cell::Type::boolean;
    cell.number = raw == "1" || raw == "true" ? 1 : 0;
    cell.text = cell.number ? "TRUE" : "FALSE";
  } else if (t == "e") {
    cell.type = Cell::Type::error;
    cell.text = std::string(raw);
  } else if (t == "d") {
    // An ISO 8601 date stored as text; anything else stays text.
    cell.text = std::string(raw);
    if (auto d = iso_date_text(raw)) {
      cell.text = std::move(*d);
      cell.type = Cell::Type::date;
    } else if (!cell.text.empty()) {
      cell.type = Cell::Type::text;
    }
  } else {
    auto num = number_text(raw);
    if (!num) {
      if (!raw.empty()) {
        cell.type = Cell::Type::text;
        cell.text = std::string(raw);
      }
      return cell;
    }
    cell.type = Cell::Type::number;
    cell.text = std::move(*num);
    cell.number = std::strtod(std::string(raw).c_str(), nullptr);
    cell.exact = number_is_exact(raw);
    size_t style = attr_uint(c.has_s ? c.s.c_str() : nullptr, 0);
    if (style < ctx.date_style.size() && ctx.date_style[style]) {
      if (auto d = serial_date_text(cell.number, ctx.date1904)) {
        cell.type = Cell::Type::date;
        cell.text = std::move(*d);
      }
    }
  }
  return cell;
}

void count_cells(BookContext& ctx, uint64_t n) {
  ctx.cells += n;
  ctx.cells_of_sheet[ctx.sheet] += n;
  if (ctx.cells > ctx.limits->max_cells) throw ReadError("too many cells");
}

// The rows of the first sheetData, each handed out (and the parse paused)
// once it ends with a value in it. Cells count as a held sheet's would:
// one for each row up to the last with a value, and each cell from column
// A to the last with a value.
class SheetHandler final : public XmlHandler {
 public:
  SheetHandler(BookContext& ctx) : ctx_(ctx) {}
  void set_pull(XmlPull* p) { pull_ = p; }
  std::deque<Row> ready;

  void start(std::string_view name, const char** attrs) override {
    edges();
    const int d = ++depth_;
    if (d == 2) {
      if (sheet_data_ == 0 && name == "sheetData") sheet_data_ = 1;
    } else if (d == 3) {
      if (sheet_data_ == 1 && name == "row") start_row(attrs);
    } else if (d == 4) {
      if (in_row_ && name == "c") start_cell(attrs);
    } else if (in_cell_) {
      if (d == 5 && name == "v" && !cell_.has_v) {
        cell_.has_v = true;
        v_.begin(d);
      } else if (d == 5 && name == "is" && !cell_.has_is) {
        cell_.has_is = in_is_ = true;
        inline_.clear();
      } else if (in_is_) {
        inline_.start(name, d, 5);
      }
    }
  }

  void end(std::string_view) override {
    const int d = depth_;
    if (v_.ends(d)) {
      cell_.v = v_.text;
    } else if (d == 5 && in_is_) {
      cell_.inline_text = inline_.value();
      in_is_ = false;
    } else if (in_is_) {
      inline_.end(d, 5);
    } else if (d == 4 && in_cell_) {
      end_cell();
    } else if (d == 3 && in_row_) {
      end_row();
    } else if (d == 2 && sheet_data_ == 1) {
      sheet_data_ = 2;
    }
    --depth_;
    edges();
  }

  void text(std::string_view s) override {
    v_.add(depth_, s);
    if (in_is_) inline_.text(depth_, s);
  }
  void boundary() override { edges(); }

 private:
  void edges() {
    v_.edge(depth_);
    inline_.edge(depth_);
  }

  void start_row(const char** attrs) {
    size_t r = attr_uint(attr(attrs, "r"), 0);
    row_no_ = r > row_no_ ? r : row_no_ + 1;
    if (row_no_ > kMaxRows) throw ReadError("row out of range");
    in_row_ = true;
    col_ = 0;
    first_ = true;
  }

  void start_cell(const char** attrs) {
    size_t cc = first_ ? 0 : col_ + 1, rr = row_no_;
    if (const char* ref = attr(attrs, "r")) {
      if (!parse_ref(ref, cc, rr)) throw ReadError("bad cell reference");
      if (rr != row_no_) throw ReadError("cell outside its row");
    }
    if (cc >= kMaxCols) throw ReadError("column out of range");
    first_ = false;
    col_ = cc;
    in_cell_ = true;
    cell_ = RawCell{};
    cell_.t = value_or_empty(attr(attrs, "t"));
    if (const char* s = attr(attrs, "s")) {
      cell_.s = s;
      cell_.has_s = true;
    }
  }

  void end_cell() {
    in_cell_ = false;
    Cell cell = read_cell(cell_, ctx_);
    if (cell.empty()) return;
    if (held_rows_ < row_no_) {
      count_cells(ctx_, row_no_ - held_rows_);
      held_rows_ = row_no_;
    }
    if (cells_.empty()) cells_.reserve(std::max(width_, col_ + 1));
    if (cells_.size() <= col_) {
      count_cells(ctx_, col_ + 1 - cells_.size());
      cells_.resize(col_ + 1);
    }
    cells_[col_] = std::move(cell);
    width_ = std::max(width_, cells_.size());
  }

  void end_row() {
    in_row_ = false;
    if (cells_.empty()) return;
    ready.push_back({row_no_, std::move(cells_)});
    cells_.clear();
    if (pull_) pull_->pause();
  }

  BookContext& ctx_;
  XmlPull* pull_ = nullptr;
  int depth_ = 0;
  int sheet_data_ = 0;  // 0 before the first sheetData, 1 inside it, 2 after it
  bool in_row_ = false, first_ = true, in_cell_ = false, in_is_ = false;
  size_t row_no_ = 0, col_ = 0, width_ = 0, held_rows_ = 0;
  std::vector<Cell> cells_;
  RawCell cell_;
  TextRun v_;
  StringItem inline_;
};

}  // namespace reading

using namespace reading;

const Cell* Sheet::cell(size_t row, size_t col) const {
  if (row >= rows.size() || col >= rows[row].size()) return nullptr;
  return &rows[row][col];
}

const std::string& Sheet::text(size_t row, size_t col) const {
  static const std::string empty;
  const Cell* c = cell(row, col);
  return c ? c->text : empty;
}

const Sheet* Book::find(std::string_view name) const {
  for (const auto& s : sheets)
    if (s.name == name) return &s;
  return nullptr;
}

struct BookReader::Impl {
  Impl(std::string_view bytes, const Limits& limits) : zip(bytes, limits) {
    ctx.limits = &limits_copy;
    limits_copy = limits;
    const std::string wb_part = workbook_part(zip);
    WorkbookHandler wb;
    parse_part(zip, wb_part, wb);
    auto rels = relationships(zip, wb_part);
    ctx.date1904 = wb.date1904;

    // Shared strings and styles by relationship, else at their usual places.
    std::string shared_part, styles_part;
    for (const auto& [id, rel] : rels) {
      if (rel.type_tail == "sharedStrings") shared_part = rel.target;
      if (rel.type_tail == "styles") styles_part = rel.target;
    }
    const std::string folder = folder_of(wb_part);
    if (shared_part.empty() && zip.has(folder + "sharedStrings.xml")) shared_part = folder + "sharedStrings.xml";
    if (styles_part.empty() && zip.has(folder + "styles.xml")) styles_part = folder + "styles.xml";
    if (!shared_part.empty()) {
      SharedStringsHandler h(ctx.shared);
      parse_part(zip, shared_part, h);
    }
    ctx.date_style = date_styles(zip, styles_part);

    // Chart sheets and the like hold no cells.
    for (size_t tab = 0; tab < wb.sheets.size(); ++tab) {
      auto it = rels.find(wb.sheets[tab].rel_id);
      if (it == rels.end() || it->second.type_tail != "worksheet") continue;
      if (tab == wb.active_tab) active = names.size();
      names.push_back(wb.sheets[tab].name);
      parts.push_back(it->second.target);
    }
    if (names.empty()) throw ReadError("no worksheet");
    ctx.cells_of_sheet.assign(names.size(), 0);
  }

  Archive zip;
  Limits limits_copy;
  BookContext ctx;
  std::vector<std::string> names, parts;
  size_t active = 0;
  // The sheet being read (the parser refers to the entry and the handler).
  std::unique_ptr<EntryStream> entry;
  std::unique_ptr<SheetHandler> handler;
  std::unique_ptr<XmlPull> pull;
};

BookReader::BookReader(std::string_view bytes, const Limits& limits) : impl_(std::make_unique<Impl>(bytes, limits)) {}
BookReader::~BookReader() = default;

const std::vector<std::string>& BookReader::sheet_names() const { return impl_->names; }
size_t BookReader::active() const { return impl_->active; }

std::optional<size_t> BookReader::find(std::string_view name) const {
  for (size_t i = 0; i < impl_->names.size(); ++i)
    if (impl_->names[i] == name) return i;
  return std::nullopt;
}

void BookReader::open(size_t sheet) {
  Impl& m = *impl_;
  m.pull.reset();
  m.handler.reset();
  m.entry.reset();
  if (sheet >= m.parts.size()) throw ReadError("no such sheet");
  m.entry = m.zip.open(m.parts[sheet]);
  if (!m.entry) throw ReadError("missing sheet " + m.parts[sheet]);
  m.ctx.cells -= m.ctx.cells_of_sheet[sheet];
  m.ctx.cells_of_sheet[sheet] = 0;
  m.ctx.sheet = sheet;
  m.handler = std::make_unique<SheetHandler>(m.ctx);
  m.pull = std::make_unique<XmlPull>(*m.entry, *m.handler);
  m.handler->set_pull(m.pull.get());
}

bool BookReader::next(Row& row) {
  Impl& m = *impl_;
  if (!m.pull) return false;
  while (m.handler->ready.empty())
    if (!m.pull->run()) break;
  if (m.handler->ready.empty()) return false;
  row = std::move(m.handler->ready.front());
  m.handler->ready.pop_front();
  return true;
}

Book read_book(std::string_view bytes, const Limits& limits) {
  BookReader reader(bytes, limits);
  Book book;
  book.active = reader.active();
  Row row;
  for (size_t i = 0; i < reader.sheet_names().size(); ++i) {
    Sheet sheet;
    sheet.name = reader.sheet_names()[i];
    reader.open(i);
    while (reader.next(row)) {
      sheet.rows.resize(row.number - 1);
      sheet.rows.push_back(std::move(row.cells));
    }
    book.sheets.push_back(std::move(sheet));
  }
  return book;
}

}  // namespace velso::xlsx
