// The rules of the export age filter, without widgets: the age bounds taken
// out of an export request (its query and its parameters), a row's age in
// an exported workbook, and the workbook filtered by the bounds.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/xlsx/reader.hpp"
#include "client/core/api.hpp"
#include "util/clock.hpp"

namespace velso::ext::export_age {

struct AgeBounds {
  std::optional<long long> lo, hi;
  bool any() const { return lo.has_value() || hi.has_value(); }
};

// A request whose path or URL contains "/api/export".
bool is_export_request(std::string_view path);

// The path without its age_min and age_max query pairs (the text unchanged
// when it has none); the digit-only values found go to bounds, the last
// occurrence winning. Paths that are not exports are answered as given.
std::string strip_bounds_from_path(const std::string& path, AgeBounds& bounds);
// The same for parameters.
client::Params strip_bounds_from_params(const client::Params& params, AgeBounds& bounds);

// The age of an ID-card number on a day: 15 digits (born 19YY-MM-DD from
// characters 7 to 12) or 14 and more characters whose characters 7 to 14 are
// digits; none for an impossible date or an age outside 0 to 120.
std::optional<int> age_from_id_number(std::string_view raw, const Date& on);

// The columns of a header row that carry ages and ID-card numbers.
struct AgeColumns {
  std::vector<size_t> age, id;
};
AgeColumns age_columns(const std::vector<xlsx::Cell>& header);
// A data row's age: its age column, else its ID column, else any cell of
// 15 or 18 characters read as an ID-card number.
std::optional<long long> row_age(const std::vector<xlsx::Cell>& row, const AgeColumns& cols, const Date& on);

struct FilterResult {
  std::string bytes;
  long long kept = 0;  // data rows kept on the last sheet filtered
};
// The workbook with only the rows inside the bounds (title, header, blank
// and watermark rows kept), "导出信息" updated; throws on any failure (the
// caller then keeps the server's bytes).
FilterResult filter_workbook(std::string_view bytes, const AgeBounds& bounds, const Date& on);

}  // namespace velso::ext::export_age
