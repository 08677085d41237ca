/*
 * Builds a workbook through libxlsxwriter in a temporary file and returns the file's bytes as a
 * string. A Workbook owns the library's workbook, two shared formats and the Sheets, and each
 * Sheet points back to it for those formats and the row-order flag. Ordinary cell texts go through
 * write_text, which rewrites only the ones that need it. Set columns up before writing their
 * cells: text_columns first, then set_width. bytes() comes last, because closing the workbook
 * frees the library objects the Sheets point to.
 */
#include "api/xlsx/writer.hpp"

#include <unistd.h>
#include <xlsxwriter.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace velso::xlsx {

namespace {

constexpr size_t kMaxCellChars = 32767;
constexpr size_t kMaxTitleChars = 31;
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8_seq(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;  // overlong, surrogate
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

// Valid UTF-8 without the control characters XML cannot hold, at most max characters.
std::string safe_text(std::string_view s, size_t max_chars) {
  std::string out;
  out.reserve(s.size());
  size_t chars = 0;
  for (size_t i = 0; i < s.size() && chars < max_chars;) {
    size_t n = utf8_seq(s, i);
    // Only one byte is skipped for a bad sequence, so what follows is looked at afresh: C3 28
    // becomes the replacement character and then "(".
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // A dropped control character must not count towards the limit, so the count is lowered to
      // offset the increment below; at 0 the unsigned value wraps and comes back to 0.
      if (n > 1 || c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out.append(s.substr(i, n));
      else --chars;
      i += n;
    }
    ++chars;
  }
  return out;
}

// Whether safe_text would give s back unchanged (most cells): valid UTF-8,
// no control characters but tab and line breaks, at most max characters.
bool is_safe_text(std::string_view s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++chars) {
    if (chars == max_chars) return false;
    const size_t n = utf8_seq(s, i);
    if (n == 0) return false;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 1 && c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    i += n;
  }
  return true;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Value value_of(const nlohmann::ordered_json& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  // Arrays and objects become compact JSON; the replace handler keeps dump from throwing on
  // invalid UTF-8.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string sheet_title(std::string_view wanted) {
  std::string s = safe_text(wanted, std::string::npos);
  std::string out;
  // Going byte by byte cannot split a character, since the bytes of a multi-byte sequence are 0x80
  // or above and match none of these. Tab and line breaks are replaced here because safe_text
  // keeps them.
  for (char c : s) out += std::string_view("[]:*?/\\").find(c) == std::string_view::npos && c != '\t' && c != '\n' && c != '\r' ? c : '_';
  while (!out.empty() && out.front() == '\'') out.erase(out.begin());
  while (!out.empty() && out.back() == '\'') out.pop_back();
  // The cut can leave an apostrophe at the new end, as in 30 letters, an apostrophe and more text,
  // hence another trim after it.
  out = safe_text(out, kMaxTitleChars);
  while (!out.empty() && out.back() == '\'') out.pop_back();
  return out.empty() ? "Sheet" : out;
}

struct Workbook::Impl {
  std::string path;
  lxw_workbook* wb = nullptr;
  lxw_format* bold = nullptr;
  lxw_format* text = nullptr;  // the "@" number format
  bool in_order = false;
  // Held by pointer so that the references add_sheet returns stay valid as the list grows.
  std::vector<std::unique_ptr<Sheet>> sheets;
  bool closed = false;
};

Workbook::Workbook(Rows rows) : impl_(std::make_unique<Impl>()) {
  impl_->in_order = rows == Rows::in_order;
  // mkstemp fills in the X's in place and creates the file, so the name is taken before the
  // library opens it by path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velso-xlsx-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw WriteError("cannot create a temporary file");
  close(fd);
  impl_->path = tmpl;
  lxw_workbook_options opts{};
  opts.constant_memory = impl_->in_order ? LXW_TRUE : LXW_FALSE;
  impl_->wb = workbook_new_opt(impl_->path.c_str(), &opts);
  if (!impl_->wb) {
    // The destructor does not run when the constructor throws, so the file is removed here.
    std::remove(impl_->path.c_str());
    throw WriteError("cannot start a workbook");
  }
  impl_->bold = workbook_add_format(impl_->wb);
  format_set_bold(impl_->bold);
  impl_->text = workbook_add_format(impl_->wb);
  format_set_num_format(impl_->text, "@");
}

Workbook::~Workbook() {
  if (!impl_->closed && impl_->wb) lxw_workbook_free(impl_->wb);
  std::remove(impl_->path.c_str());
}

Workbook::Sheet& Workbook::add_sheet(std::string_view wanted) {
  if (impl_->closed) throw WriteError("workbook already finished");
  const std::string base = sheet_title(wanted);
  auto taken = [&](const std::string& t) {
    for (const auto& s : impl_->sheets)
      if (lower_ascii(s->title()) == lower_ascii(t)) return true;
    return false;
  };
  std::string title = base;
  for (int n = 2; taken(title); ++n) {
    std::string suffix = "(" + std::to_string(n) + ")";
    // The base gives up room for the suffix: a taken 31-character title is cut to 28 before "(2)"
    // and to 27 before "(10)".
    title = safe_text(base, kMaxTitleChars - suffix.size()) + suffix;
  }
  lxw_worksheet* ws = workbook_add_worksheet(impl_->wb, title.c_str());
  if (!ws) throw WriteError("sheet title refused: " + title);
  impl_->sheets.push_back(std::unique_ptr<Sheet>(new Sheet(ws, this, title)));
  // An in_order sheet's rows go to a file of their own, written through a
  // larger buffer than the stream's own (it is closed with the workbook).
  if (impl_->in_order && ws->optimize_tmpfile) {
    // The stream goes on using this memory, so it lives in the Sheet and must not be resized while
    // the stream is open; setvbuf has to come before any output.
    auto& buffer = impl_->sheets.back()->spooled_;
    buffer.resize(1 << 20);
    setvbuf(ws->optimize_tmpfile, buffer.data(), _IOFBF, buffer.size());
  }
  return *impl_->sheets.back();
}

void Workbook::activate(size_t index) {
  if (index < impl_->sheets.size()) worksheet_activate(static_cast<lxw_worksheet*>(impl_->sheets[index]->ws_));
}

std::string Workbook::bytes() {
  if (impl_->closed) throw WriteError("workbook already finished");
  if (impl_->sheets.empty()) add_sheet("Sheet1");
  // workbook_close frees the workbook even when it fails, so the state is updated before err is
  // examined; otherwise the destructor would free it again.
  impl_->closed = true;
  lxw_error err = workbook_close(impl_->wb);
  impl_->wb = nullptr;
  if (err != LXW_NO_ERROR) throw WriteError(std::string("cannot write the workbook: ") + lxw_strerror(err));
  std::ifstream in(impl_->path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw WriteError("cannot read the workbook back");
  return data;
}

void Workbook::Sheet::check_row(size_t row) {
  if (!book_->impl_->in_order) return;
  // Returning to the current row is allowed: after row 5, rows 5 and 6 pass and row 4 throws.
  if (row < row_) throw WriteError("rows must be written in order");
  row_ = row;
}

void Workbook::Sheet::write(size_t row, size_t col, const Value& v, bool bold) {
  check_row(row);
  auto* ws = static_cast<lxw_worksheet*>(ws_);
  // Bold cells skip the text format, so a number in a header row stays a number even in a text
  // column.
  const bool text = !bold && is_text_column(col);
  lxw_format* fmt = bold ? book_->impl_->bold : text ? book_->impl_->text : nullptr;
  auto r = static_cast<lxw_row_t>(row);
  auto c = static_cast<lxw_col_t>(col);
  lxw_error err = LXW_NO_ERROR;
  if (const auto* s = std::get_if<std::string>(&v)) {
    // Empty strings, empty values, NaN and infinities write no cell, yet the row check above has
    // already counted the row.
    if (!s->empty()) err = static_cast<lxw_error>(write_text(r, c, *s, fmt));
  } else if (const auto* d = std::get_if<double>(&v)) {
    if (std::isfinite(*d) && text) {
      char buf[32];
      auto end = std::to_chars(buf, buf + sizeof buf, *d).ptr;
      err = worksheet_write_string(ws, r, c, std::string(buf, end).c_str(), fmt);
    } else if (std::isfinite(*d)) {
      err = worksheet_write_number(ws, r, c, *d, fmt);
    }
  }
  if (err != LXW_NO_ERROR) throw WriteError(std::string("cannot write a cell: ") + lxw_strerror(err));
}

int Workbook::Sheet::write_text(unsigned row, unsigned short col, const std::string& s, void* fmt) {
  auto* ws = static_cast<lxw_worksheet*>(ws_);
  auto* f = static_cast<lxw_format*>(fmt);
  // The usual case passes the string on without a copy. A null byte fails the test as a control
  // character and is dropped, so c_str() does not end the text early.
  if (is_safe_text(s, kMaxCellChars)) return worksheet_write_string(ws, row, col, s.c_str(), f);
  return worksheet_write_string(ws, row, col, safe_text(s, kMaxCellChars).c_str(), f);
}

void Workbook::Sheet::write_json(size_t row, size_t col, const nlohmann::ordered_json& v) {
  if (!v.is_string()) return write(row, col, value_of(v));
  // Checked before an empty string returns, so that it moves the current row forward just as write
  // does.
  check_row(row);
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return;
  lxw_format* fmt = is_text_column(col) ? book_->impl_->text : nullptr;
  lxw_error err = static_cast<lxw_error>(write_text(static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), s, fmt));
  if (err != LXW_NO_ERROR) throw WriteError(std::string("cannot write a cell: ") + lxw_strerror(err));
}

void Workbook::Sheet::write_row(size_t row, const std::vector<Value>& values, bool bold) {
  for (size_t c = 0; c < values.size(); ++c) write(row, c, values[c], bold);
}

void Workbook::Sheet::merge(size_t row, size_t first_col, size_t last_col, std::string_view text) {
  // The library refuses to merge a single cell, so this becomes a bold write, which does its own
  // row check.
  if (last_col <= first_col) return write(row, first_col, std::string(text), true);
  check_row(row);
  auto* ws = static_cast<lxw_worksheet*>(ws_);
  lxw_error err = worksheet_merge_range(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(first_col),
                                        static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(last_col),
                                        safe_text(text, kMaxCellChars).c_str(), book_->impl_->bold);
  if (err != LXW_NO_ERROR) throw WriteError(std::string("cannot merge cells: ") + lxw_strerror(err));
}

void Workbook::Sheet::set_width(size_t first_col, size_t last_col, double width) {
  // One column at a time, because setting a width also replaces the column's format: a single call
  // with null would drop "@" from the text columns in the range.
  for (size_t c = first_col; c <= last_col; ++c)
    worksheet_set_column(static_cast<lxw_worksheet*>(ws_), static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), width,
                         is_text_column(c) ? book_->impl_->text : nullptr);
}

void Workbook::Sheet::text_columns(const std::vector<size_t>& cols) {
  for (size_t c : cols) {
    if (c >= text_cols_.size()) text_cols_.resize(c + 1, false);
    text_cols_[c] = true;
    // This sets the default width as well, so a width chosen earlier is lost; call set_width
    // afterwards.
    worksheet_set_column(static_cast<lxw_worksheet*>(ws_), static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                         LXW_DEF_COL_WIDTH, book_->impl_->text);
  }
}

}  // namespace velso::xlsx
