// Reads .xlsx workbooks written by any producer into sheets of cells:
// shared, inline and formula strings, booleans, errors, the cached values of
// formula cells, numbers in their text forms and date cells told apart by
// their number format. The archive is checked against size limits before
// anything is inflated, so a hostile upload fails with ReadError and never
// exhausts memory. read_book is pure (bytes in, sheets out); BookReader
// hands out one row at a time, for sheets too large to hold.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velso::xlsx {

// Any reason a workbook cannot be read; the message is for logs, not users.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Limits {
  uint64_t max_input = 20ull << 20;      // bytes of the .xlsx file
  uint64_t max_inflated = 200ull << 20;  // all entries together, as declared and as read
  uint64_t max_entries = 10000;
  uint64_t max_ratio = 1000;             // inflated / compressed size of one entry (deflate reaches ~1030)
  uint64_t max_cells = 4000000;          // cells held, empty ones of the dense rows included
};

struct Cell {
  enum class Type : uint8_t { empty, text, number, boolean, date, error };
  Type type = Type::empty;
  // The text form: strings as stored; whole numbers without a decimal part,
  // other numbers in the shortest form that reads back the same; dates as
  // 'YYYY-MM-DD HH:MM:SS'; booleans "TRUE" / "FALSE"; errors as "#N/A".
  std::string text;
  double number = 0;  // numbers, dates (the serial) and booleans (0 / 1)
  // False for a number stored in floating form beyond 2^53 (an 18-digit
  // number saved as a number): its last digits are lost and the text only
  // shows the value the file kept.
  bool exact = true;
  bool empty() const { return type == Type::empty; }
};

struct Sheet {
  std::string name;
  // rows[i] is the sheet's row i + 1; each row runs from column A to its
  // last cell with a value. Rows after the last value are absent.
  std::vector<std::vector<Cell>> rows;

  // Null outside the stored cells (row and col count from 0).
  const Cell* cell(size_t row, size_t col) const;
  // The cell's text form, "" for an empty or absent cell.
  const std::string& text(size_t row, size_t col) const;
};

struct Book {
  std::vector<Sheet> sheets;  // in the workbook's order
  size_t active = 0;          // index of the sheet shown on opening
  const Sheet* find(std::string_view name) const;  // exact name, null when none
};

// Throws ReadError for anything that is not a readable workbook within the limits.
Book read_book(std::string_view bytes, const Limits& limits = {});

// One row of a sheet as BookReader hands it out: the cells of Sheet::rows[number - 1].
struct Row {
  size_t number = 0;        // from 1
  std::vector<Cell> cells;  // column A to the row's last value, never empty
};

// Reads the workbook's sheets row by row under the same limits and rules as
// read_book (max_cells and max_inflated count the cells and bytes of the
// sheets read through the reader, a sheet read again counted once). Only
// the shared strings, the styles and the row being read are held. Throws
// ReadError as read_book does, a damaged sheet from next() once its reading
// reaches the damage.
class BookReader {
 public:
  // The bytes must outlive the reader.
  explicit BookReader(std::string_view bytes, const Limits& limits = {});
  ~BookReader();
  BookReader(const BookReader&) = delete;
  BookReader& operator=(const BookReader&) = delete;

  const std::vector<std::string>& sheet_names() const;  // worksheets, in the workbook's order
  size_t active() const;                                // index of the sheet shown on opening
  std::optional<size_t> find(std::string_view name) const;

  // Starts reading sheet i at its first row; a sheet read before is left.
  void open(size_t sheet);
  // The open sheet's next row that holds a value; false after the last.
  bool next(Row& row);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velso::xlsx
