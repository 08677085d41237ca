// What every column of the database holds, declared once: the kind of its
// values, their bound (a text's characters, an integer's range, a
// decimal's magnitude) and the name a refusal gives it. The body models of
// the routes make the fields that write a column from here, and a restore
// checks each value it writes against the same declaration.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/model.hpp"

namespace velso::schema {

enum class ColumnKind { text, integer, decimal, date, datetime };

struct ColumnType {
  ColumnKind kind = ColumnKind::text;
  size_t chars = 0;            // text: the characters the routes take and a restore allows
  size_t bytes = 0;            // text: the bytes the column holds (TEXT, MEDIUMTEXT); 0 when chars bound it
  long long min = 0, max = 0;  // integer: the range
  bool flag = false;           // integer: a yes/no column (TINYINT(1))
  int places = 0;              // decimal: places kept
  double limit = 0;            // decimal: the largest magnitude, after rounding to places
  // text: the form every value must have (a name the program made), and
  // what a refusal says of a value without it; none when any text fits.
  bool (*form)(std::string_view) = nullptr;
  std::string_view form_why;
};

struct Column {
  std::string_view table, name;
  ColumnType type;
  std::string_view label;  // the column's Chinese name in refusals; empty: its name
};

// Every declared column, table by table.
const std::vector<Column>& columns();
// The declaration of table.name, if there is one.
const Column* find_column(std::string_view table, std::string_view name);

// The declaration of table.name; std::logic_error when there is none.
const Column& column(std::string_view table, std::string_view name);
// Whether the column holds the number (rounded to its places).
bool fits(const Column& c, double v);

// A body field that writes table.column: text of the column's bound, an
// integer within its range, a flag, a date, or a number rounded to the
// column's places and refused past its magnitude; named as the column
// unless field_name is given. A column nobody declared is a fault of the
// program (std::logic_error), found when the model is made.
http::Field field(std::string_view table, std::string_view column, std::string field_name = {});
// field() for each of the columns of one table.
std::vector<http::Field> fields(std::string_view table, std::initializer_list<std::string_view> columns);

// Why a stored value does not fit its column: past its bound (limit) or
// not of its kind; nothing when it fits. Null always fits; a text is
// measured in characters, a number in a text column by its decimal text.
struct Misfit {
  bool limit = false;
  std::string why;  // "超过 255 个字符", "超出范围", "不是有效日期", …
};
std::optional<Misfit> misfit(const Column& c, const json& value);
std::optional<Misfit> misfit_text(const Column& c, std::string_view text);

}  // namespace velso::schema
