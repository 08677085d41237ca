// Writes .xlsx workbooks: sheets of text and number cells, a bold header or
// title style, merged title rows and column widths. Cells are never
// formulas: a text starting with "=" stays text. Texts are made safe for
// the file (invalid UTF-8 replaced, control characters dropped, cut to the
// 32,767 characters a cell holds); titles follow Excel's sheet-name rules.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velso::xlsx {

inline constexpr const char* kMediaType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A cell: empty, text or number.
using Value = std::variant<std::monostate, std::string, double>;
// null → empty; text; numbers (a boolean as 1 / 0); anything else as its JSON text.
Value value_of(const nlohmann::ordered_json& v);

// A sheet title Excel accepts: the characters []:*?/\ replaced by "_",
// apostrophes trimmed from the ends, at most 31 characters, never empty.
std::string sheet_title(std::string_view wanted);

class Workbook {
 public:
  class Sheet {
   public:
    void write(size_t row, size_t col, const Value& v, bool bold = false);
    // A cell of a JSON value as value_of gives it (a string without a copy).
    void write_json(size_t row, size_t col, const nlohmann::ordered_json& v);
    void write_row(size_t row, const std::vector<Value>& values, bool bold = false);
    // One bold text over columns first..last of the row (a plain cell when they are one).
    void merge(size_t row, size_t first_col, size_t last_col, std::string_view text);
    void set_width(size_t first_col, size_t last_col, double width);
    // Columns of text (the "@" format): a spreadsheet program keeps what is
    // typed there as text, long digit strings and leading zeros included.
    // Their cells written after this carry the format, numbers as their
    // text; the header rows stay as they were written.
    void text_columns(const std::vector<size_t>& cols);
    const std::string& title() const { return title_; }

   private:
    friend class Workbook;
    Sheet(void* ws, Workbook* book, std::string title) : ws_(ws), book_(book), title_(std::move(title)) {}
    void check_row(size_t row);
    int write_text(unsigned row, unsigned short col, const std::string& s, void* fmt);  // an lxw_error
    bool is_text_column(size_t col) const { return col < text_cols_.size() && text_cols_[col]; }
    void* ws_;
    Workbook* book_;
    std::string title_;
    std::vector<bool> text_cols_;
    size_t row_ = 0;             // the row being written (in_order workbooks)
    std::vector<char> spooled_;  // the buffer of an in_order sheet's file of rows
  };

  // in_order: every sheet is written row by row, each row going to disk when
  // a later one starts (less memory and time for large sheets; texts are
  // stored inline). Writing to an earlier row then throws WriteError.
  enum class Rows { any, in_order };

  explicit Workbook(Rows rows = Rows::any);  // throws WriteError
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // A new sheet titled by sheet_title(wanted), numbered when that title is taken.
  Sheet& add_sheet(std::string_view wanted);
  // The sheet shown on opening (the first one unless set).
  void activate(size_t index);
  // Finishes the workbook and returns its bytes; call once.
  std::string bytes();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velso::xlsx
