#include "api/xlsx/reader.hpp"

#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>

#include "api/xlsx/cell_forms.hpp"

namespace velso::xlsx {

namespace {

constexpr size_t kMaxRows = 1048576, kMaxCols = 16384;

// ---- the archive ----

class Archive {
 public:
  Archive(std::string_view bytes, const Limits& limits) : limits_(limits) {
    if (bytes.size() > limits.max_input) throw ReadError("file too large");
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) throw ReadError("cannot open archive");
    za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    if (!za_) {
      zip_source_free(src);
      throw ReadError("not a zip archive");
    }
    try {
      check_sizes();
    } catch (...) {
      zip_discard(za_);
      throw;
    }
  }
  ~Archive() {
    if (za_) zip_discard(za_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool has(const std::string& name) const { return locate(name) >= 0; }

  // The entry's bytes; nothing when there is no such entry.
  std::optional<std::string> read(const std::string& name) {
    zip_int64_t idx = locate(name);
    if (idx < 0) return std::nullopt;
    zip_stat_t st;
    if (zip_stat_index(za_, static_cast<zip_uint64_t>(idx), 0, &st) != 0) throw ReadError("bad entry");
    zip_file_t* f = zip_fopen_index(za_, static_cast<zip_uint64_t>(idx), 0);
    if (!f) throw ReadError("cannot open entry " + name);
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, zip_fclose);
    // Never more than the declared size: one byte beyond it is a lie.
    std::string out;
    out.resize(static_cast<size_t>(st.size) + 1);
    size_t got = 0;
    for (;;) {
      zip_int64_t n = zip_fread(f, out.data() + got, out.size() - got);
      if (n < 0) throw ReadError("damaged entry " + name);
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got > st.size) throw ReadError("entry larger than declared");
    }
    out.resize(got);
    inflated_ += got;
    if (inflated_ > limits_.max_inflated) throw ReadError("archive inflates too far");
    return out;
  }

 private:
  zip_int64_t locate(const std::string& name) const {
    return zip_name_locate(za_, name.c_str(), ZIP_FL_NOCASE);
  }

  // Declared sizes of every entry, before anything is inflated.
  void check_sizes() {
    zip_int64_t n = zip_get_num_entries(za_, 0);
    if (n < 0 || static_cast<uint64_t>(n) > limits_.max_entries) throw ReadError("too many entries");
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      if (zip_stat_index(za_, static_cast<zip_uint64_t>(i), 0, &st) != 0) throw ReadError("bad entry");
      if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) throw ReadError("entry without sizes");
      if (st.size > limits_.max_inflated) throw ReadError("entry too large");
      total += st.size;
      if (total > limits_.max_inflated) throw ReadError("archive inflates too far");
      if (st.size > 4096 && st.size / std::max<uint64_t>(st.comp_size, 1) > limits_.max_ratio)
        throw ReadError("absurd compression ratio");
    }
  }

  zip_t* za_ = nullptr;
  Limits limits_;
  uint64_t inflated_ = 0;
};

// ---- XML helpers (element names compared without their prefix) ----

std::string_view local_name(const pugi::xml_node& n) {
  std::string_view s = n.name();
  size_t c = s.find(':');
  return c == std::string_view::npos ? s : s.substr(c + 1);
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return {};
}

template <class F>
void each_child(const pugi::xml_node& n, std::string_view name, F&& f) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) f(c);
}

// An attribute by local name ("r:id" and "id" alike when the prefix differs).
pugi::xml_attribute attr(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view s = a.name();
    size_t c = s.find(':');
    if ((c == std::string_view::npos ? s : s.substr(c + 1)) == name) return a;
  }
  return {};
}

pugi::xml_node root_of(pugi::xml_document& doc, const std::string& data, const std::string& what) {
  auto res = doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!res) throw ReadError("bad XML in " + what);
  pugi::xml_node root = doc.document_element();
  if (!root) throw ReadError("empty XML in " + what);
  return root;
}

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

// Text of a string item: its own t, or the t of each run; phonetic runs left out.
std::string string_item(const pugi::xml_node& si) {
  std::string out;
  for (pugi::xml_node c = si.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view n = local_name(c);
    if (n == "t") {
      out += c.text().get();
    } else if (n == "r") {
      if (pugi::xml_node t = child(c, "t")) out += t.text().get();
    }
  }
  return unescape(out);
}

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

std::map<std::string, Relationship> relationships(Archive& zip, const std::string& part) {
  std::map<std::string, Relationship> out;
  std::string rels = folder_of(part) + "_rels/" + part.substr(folder_of(part).size()) + ".rels";
  auto data = zip.read(rels);
  if (!data) return out;
  pugi::xml_document doc;
  pugi::xml_node root = root_of(doc, *data, rels);
  each_child(root, "Relationship", [&](const pugi::xml_node& r) {
    std::string type = attr(r, "Type").value();
    size_t s = type.rfind('/');
    out[attr(r, "Id").value()] = {s == std::string::npos ? type : type.substr(s + 1),
                                  resolve(folder_of(part), attr(r, "Target").value())};
  });
  return out;
}

std::string workbook_part(Archive& zip) {
  for (const auto& [id, rel] : relationships(zip, ""))
    if (rel.type_tail == "officeDocument" && zip.has(rel.target)) return rel.target;
  if (zip.has("xl/workbook.xml")) return "xl/workbook.xml";
  throw ReadError("no workbook in the archive");
}

// ---- styles ----

// For each cell format index: whether its number format shows a date.
std::vector<bool> date_styles(Archive& zip, const std::string& part) {
  std::vector<bool> out;
  auto data = part.empty() ? std::nullopt : zip.read(part);
  if (!data) return out;
  pugi::xml_document doc;
  pugi::xml_node root = root_of(doc, *data, part);
  std::map<int, std::string> custom;
  each_child(child(root, "numFmts"), "numFmt", [&](const pugi::xml_node& f) {
    custom[attr(f, "numFmtId").as_int(-1)] = attr(f, "formatCode").value();
  });
  each_child(child(root, "cellXfs"), "xf", [&](const pugi::xml_node& xf) {
    int id = attr(xf, "numFmtId").as_int(0);
    auto it = custom.find(id);
    out.push_back(is_date_format(id, it == custom.end() ? std::string_view() : std::string_view(it->second)));
  });
  return out;
}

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
  uint64_t cells = 0;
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

Cell read_cell(const pugi::xml_node& c, const BookContext& ctx) {
  Cell cell;
  std::string_view t = attr(c, "t").value();
  pugi::xml_node v = child(c, "v");
  if (t == "inlineStr") {
    if (pugi::xml_node is = child(c, "is")) cell.text = string_item(is);
    if (!cell.text.empty()) cell.type = Cell::Type::text;
    return cell;
  }
  if (!v) return cell;  // a formula without a cached value, or a styled blank
  std::string_view raw = v.text().get();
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
    size_t style = attr(c, "s").as_uint(0);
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
  if (ctx.cells > ctx.limits->max_cells) throw ReadError("too many cells");
}

Sheet read_sheet(Archive& zip, const std::string& part, std::string name, BookContext& ctx) {
  Sheet sheet;
  sheet.name = std::move(name);
  auto data = zip.read(part);
  if (!data) throw ReadError("missing sheet " + part);
  pugi::xml_document doc;
  pugi::xml_node root = root_of(doc, *data, part);
  pugi::xml_node sheet_data = child(root, "sheetData");
  size_t row_no = 0, width = 0;  // width: cells of the last row, reserved for the next one
  each_child(sheet_data, "row", [&](const pugi::xml_node& row) {
    size_t r = attr(row, "r").as_uint(0);
    row_no = r > row_no ? r : row_no + 1;
    if (row_no > kMaxRows) throw ReadError("row out of range");
    size_t col = 0;
    bool first = true;
    each_child(row, "c", [&](const pugi::xml_node& c) {
      size_t cc = first ? 0 : col + 1, rr = row_no;
      if (pugi::xml_attribute ref = attr(c, "r")) {
        if (!parse_ref(ref.value(), cc, rr)) throw ReadError("bad cell reference");
        if (rr != row_no) throw ReadError("cell outside its row");
      }
      if (cc >= kMaxCols) throw ReadError("column out of range");
      first = false;
      col = cc;
      Cell cell = read_cell(c, ctx);
      if (cell.empty()) return;
      if (sheet.rows.size() < row_no) {
        count_cells(ctx, row_no - sheet.rows.size());
        sheet.rows.resize(row_no);
      }
      auto& cells = sheet.rows[row_no - 1];
      if (cells.empty()) cells.reserve(std::max(width, cc + 1));
      if (cells.size() <= cc) {
        count_cells(ctx, cc + 1 - cells.size());
        cells.resize(cc + 1);
      }
      cells[cc] = std::move(cell);
      width = std::max(width, cells.size());
    });
  });
  return sheet;
}

}  // namespace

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

Book read_book(std::string_view bytes, const Limits& limits) {
  Archive zip(bytes, limits);
  const std::string wb_part = workbook_part(zip);
  auto wb_data = zip.read(wb_part);
  pugi::xml_document wb_doc;
  pugi::xml_node wb = root_of(wb_doc, *wb_data, wb_part);
  auto rels = relationships(zip, wb_part);

  BookContext ctx;
  ctx.limits = &limits;
  std::string_view d1904 = attr(child(wb, "workbookPr"), "date1904").value();
  ctx.date1904 = d1904 == "1" || d1904 == "true";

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
    if (auto data = zip.read(shared_part)) {
      pugi::xml_document doc;
      pugi::xml_node root = root_of(doc, *data, shared_part);
      each_child(root, "si", [&](const pugi::xml_node& si) { ctx.shared.push_back(string_item(si)); });
    }
  }
  ctx.date_style = date_styles(zip, styles_part);

  Book book;
  const size_t active_tab = attr(child(child(wb, "bookViews"), "workbookView"), "activeTab").as_uint(0);
  size_t tab = 0;
  each_child(child(wb, "sheets"), "sheet", [&](const pugi::xml_node& s) {
    auto it = rels.find(attr(s, "id").value());
    // Chart sheets and the like hold no cells.
    if (it != rels.end() && it->second.type_tail == "worksheet") {
      if (tab == active_tab) book.active = book.sheets.size();
      book.sheets.push_back(read_sheet(zip, it->second.target, attr(s, "name").value(), ctx));
    }
    ++tab;
  });
  if (book.sheets.empty()) throw ReadError("no worksheet");
  return book;
}

}  // namespace velso::xlsx
