// Money and areas rounded in decimal, the same on both databases: a number
// is taken as the decimal text it was written as and rounded half away from
// zero (2.675 -> 2.68), as a DECIMAL column rounds what it is given.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velso::num {

// Decimals of money (yuan) and of areas (mu), as the DECIMAL(12,2) and
// DECIMAL(16,6) columns keep them, and of map coordinates (DECIMAL(10,7)).
inline constexpr int kMoneyPlaces = 2;
inline constexpr int kAreaPlaces = 6;
inline constexpr int kCoordinatePlaces = 7;

// The shortest digits that read back as v, in plain notation ("2.675",
// "100", "-0.5"); for a number read from a decimal text of up to 15
// significant digits, that text. Not finite: "".
std::string decimal_text(double v);

// A plain decimal text (blanks around, a sign, digits with at most one
// point) rounded half away from zero to places decimals, trailing zeros of
// the fraction dropped ("2.675" -> "2.68", "-0.005" -> "-0.01", "1.50" ->
// "1.5", "-0.001" -> "0"); nothing for any other text.
std::optional<std::string> round_decimal_text(std::string_view text, int places);

// v rounded so through its decimal text; a value that is not finite is
// returned as it is.
double round_decimal(double v, int places);
inline double money(double v) { return round_decimal(v, kMoneyPlaces); }
inline double area(double v) { return round_decimal(v, kAreaPlaces); }

// A plain decimal text read as a number; nothing for any other text.
std::optional<double> read_decimal(std::string_view text);

}  // namespace velso::num
