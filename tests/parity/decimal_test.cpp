// Decimal rounding of money, areas and coordinates.
#include <gtest/gtest.h>

#include "util/decimal.hpp"

namespace velso::num {
namespace {

// A null out makes the case expect an empty result instead of a text.
struct TextCase {
  const char* in;
  int places;
  const char* out;  // nullptr: not a plain decimal text
};

TEST(DecimalRounding, TextsRoundHalfAwayFromZero) {
  // The expected texts also fix the form of a result: no trailing or leading zeros ("1.50" gives
  // "1.5", "007.10" gives "7.1"), no "-0", and outer spaces dropped.
  const TextCase cases[] = {
      {"2.675", 2, "2.68"},      {"10.005", 2, "10.01"},   {"0.33333333", 6, "0.333333"},
      {"0.0000005", 6, "0.000001"}, {"2.674999", 2, "2.67"}, {"-2.675", 2, "-2.68"},
      {"-0.004", 2, "0"},        {"9.995", 2, "10"},       {"999.999", 2, "1000"},
      {"1.50", 2, "1.5"},        {"007.10", 2, "7.1"},     {" 12 ", 2, "12"},
      {"+3.145", 2, "3.15"},     {".5", 0, "1"},           {"5.", 2, "5"},
      {"0.125", 2, "0.13"},      {"12345678901.995", 2, "12345678902"},
      {"", 2, nullptr},          {"1e2", 2, nullptr},      {"1.2.3", 2, nullptr},
      {"-", 2, nullptr},         {"1,000", 2, nullptr},    {"abc", 2, nullptr},
  };
  for (const auto& c : cases) {
    auto got = round_decimal_text(c.in, c.places);
    // The null must be sorted out first, because comparing a string with a null pointer is
    // undefined.
    if (!c.out) {
      EXPECT_FALSE(got) << c.in;
    } else {
      // ASSERT leaves the whole test here, so an empty result is not dereferenced; the cases after
      // it then don't run.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

TEST(DecimalRounding, NumbersRoundAsTheirDecimalText) {
  // The doubles nearest these texts lie below the half (2.675 is
  // 2.67499999999999982...); binary rounding would go down.
  EXPECT_EQ(money(2.675), 2.68);
  EXPECT_EQ(money(10.005), 10.01);
  EXPECT_EQ(money(1.005), 1.01);
  EXPECT_EQ(money(-1.005), -1.01);
  // The sum is 0.30000000000000004 as a double, so this holds only after rounding.
  EXPECT_EQ(money(0.1 + 0.2), 0.3);
  EXPECT_EQ(money(12.5), 12.5);
  EXPECT_EQ(area(0.33333333), 0.333333);
  EXPECT_EQ(area(1.0 / 3), 0.333333);
  EXPECT_EQ(area(2.0000005), 2.000001);
  EXPECT_EQ(round_decimal(28.12345675, kCoordinatePlaces), 28.1234568);
  EXPECT_EQ(money(9999999999.994), 9999999999.99);
  // -0.0 == 0.0 is true, so only the sign bit can show a negative zero.
  EXPECT_FALSE(std::signbit(money(-0.001)));
  EXPECT_TRUE(std::isnan(money(std::nan(""))));
  EXPECT_EQ(decimal_text(2.675), "2.675");
  EXPECT_EQ(decimal_text(1e20), "100000000000000000000");
  EXPECT_EQ(decimal_text(-0.5), "-0.5");
}

TEST(DecimalRounding, ReadsPlainDecimalTextOnly) {
  EXPECT_EQ(read_decimal(" 12.5 "), 12.5);
  EXPECT_EQ(read_decimal("+3"), 3.0);
  EXPECT_EQ(read_decimal("-.5"), -0.5);
  // strtod would take this text and the next two, as exponent, hexadecimal and infinity.
  EXPECT_FALSE(read_decimal("1e3"));
  EXPECT_FALSE(read_decimal("0x10"));
  EXPECT_FALSE(read_decimal("inf"));
  EXPECT_FALSE(read_decimal(""));
}

}  // namespace
}  // namespace velso::num
