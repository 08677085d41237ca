/*
 * Checks how ID card numbers are normalised and how birth date, gender and age are read from them,
 * then how these values fill in a resident's JSON body. Parsing normalises its input first, and
 * the single-value functions must agree with the full parse. Ages depend on the current day, so
 * the fixture pins the process clock before each test and releases it afterwards. Some calls pass
 * an explicit day instead, which takes the place of the clock.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/clock.hpp"
#include "storage/idcard.hpp"
#include "storage/idcard_body.hpp"

using namespace velso;
using namespace velso::idcard;

namespace {

// Today is 2026-06-15 in every test.
class IdCard : public ::testing::Test {
 protected:
  // The fixed time is shared by the whole process, so TearDown has to clear it or later tests
  // would run on this date.
  void SetUp() override { clock::set_fixed_local("2026-06-15 10:00:00"); }
  void TearDown() override { clock::clear_fixed(); }
};

// Spaces and full-width spaces are removed anywhere and letters become upper case. The tab here
// goes because it is at the end; one inside the number stays and makes parsing fail.
TEST_F(IdCard, Normalize) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"  11010519491231002x\t", "11010519491231002X"},
      {"1101 0519\u30004912 3100 2X", "11010519491231002X"},
      {"\u3000110105491231002\u3000", "110105491231002"},
      {"ab c", "ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_id_card(c.raw), c.want) << c.raw;
}

TEST_F(IdCard, ParseTable) {
  struct Case {
    std::string raw;
    std::optional<std::string> birth;  // nullopt: does not parse
    std::string gender;
    // Age is the difference in years, less one if the birthday is still to come. Born 1949-12-31,
    // on 2026-06-15: 77 - 1 = 76.
    int age;
  } cases[] = {
      {"110105194912310021", "1949-12-31", "女", 76},
      {"11010519491231001x", "1949-12-31", "男", 76},
      {" 1101 0519\u300049123100 1X ", "1949-12-31", "男", 76},
      {"110105190001010011", "1900-01-01", "男", 126},
      {"110105189912310011", std::nullopt, "", 0},
      {"110105202302290011", std::nullopt, "", 0},  // 2023 is not a leap year
      {"110105202402290020", "2024-02-29", "女", 2},
      {"110105202606160011", std::nullopt, "", 0},  // born tomorrow
      {"110105202606150011", "2026-06-15", "男", 0},  // born today
      {"110105200006160011", "2000-06-16", "男", 25},  // birthday still to come
      {"110105200006150011", "2000-06-15", "男", 26},  // birthday today
      {"110105200013010011", std::nullopt, "", 0},  // month 13
      {"110105200001000011", std::nullopt, "", 0},  // day 0
      {"110105200004310011", std::nullopt, "", 0},  // 31 April
      // 15 digits: born 19YYMMDD, gender from the last digit
      {"110105491231002", "1949-12-31", "女", 76},
      {"110105000101001", "1900-01-01", "男", 126},
      {"110105990230001", std::nullopt, "", 0},
      {"11010549123100X", std::nullopt, "", 0},
      // malformed forms
      {"", std::nullopt, "", 0},
      {"11010519491231002Y", std::nullopt, "", 0},
      {"1101051949123A0021", std::nullopt, "", 0},
      {"X10105194912310021", std::nullopt, "", 0},
      {"11010519491231002", std::nullopt, "", 0},    // 17 characters
      {"1101051949123100", std::nullopt, "", 0},     // 16 characters
      {"1101051949123100211", std::nullopt, "", 0},  // 19 characters
      {"1101051949123100\t21", std::nullopt, "", 0},  // a tab is not removed
  };
  for (const auto& c : cases) {
    auto f = parse_id_card(c.raw);
    // This has to be an ASSERT: the checks further down dereference f, which would be empty after
    // a mismatch.
    ASSERT_EQ(f.has_value(), c.birth.has_value()) << c.raw;
    EXPECT_EQ(gender_from_id_card(c.raw), c.gender) << c.raw;
    // A number that does not parse gives an empty gender text, but no value at all for birth date
    // and age.
    if (!c.birth) {
      EXPECT_FALSE(birth_date_from_id_card(c.raw)) << c.raw;
      EXPECT_FALSE(age_from_id_card(c.raw)) << c.raw;
      continue;
    }
    EXPECT_EQ(f->birth_date.iso(), *c.birth) << c.raw;
    EXPECT_EQ(f->gender, c.gender) << c.raw;
    EXPECT_EQ(f->age, c.age) << c.raw;
    EXPECT_EQ(birth_date_from_id_card(c.raw)->iso(), *c.birth) << c.raw;
    EXPECT_EQ(age_from_id_card(c.raw), c.age) << c.raw;
  }
}

// The age goes from 25 to 26 as soon as the clock reaches the birthday. With a given day, a birth
// after that day does not parse, and a birth on it gives age 0.
TEST_F(IdCard, ParseFollowsTheClockAndAGivenDay) {
  const std::string id = "110105200006160011";
  EXPECT_EQ(age_from_id_card(id), 25);
  clock::set_fixed_local("2026-06-16 00:00:01");
  EXPECT_EQ(age_from_id_card(id), 26);
  EXPECT_EQ(parse_id_card(id, Date{2000, 6, 15}), std::nullopt);
  EXPECT_EQ(parse_id_card(id, Date{2000, 6, 16})->age, 0);
}

// A usable birth date wins over the number. Blank text, the zero date, an impossible date such as
// 2023-02-29 and slashes all fall back to the number, which gives 76.
TEST_F(IdCard, AgeOfPrefersTheBirthDate) {
  const std::string id = "110105194912310021";  // 76 today
  struct Case {
    std::string birth_text, id;
    std::optional<int> want;
  } cases[] = {
      {"2000-06-16", id, 25},
      {"2000-06-15 00:00:00", id, 26},
      {" 2000-06-15 ", "", 26},
      {"", id, 76},
      {"   ", id, 76},
      {"0000-00-00", id, 76},
      {"2023-02-29", id, 76},
      {"2000/06/15", id, 76},
      {"2030-01-01", id, 0},  // a stored future date counts as 0
      {"", "110105202606160011", std::nullopt},
      {"", "bad", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(age_of(c.birth_text, c.id), c.want) << c.birth_text << " / " << c.id;

  EXPECT_EQ(age_of(Date{2000, 6, 16}, id), 25);
  EXPECT_EQ(age_of(std::nullopt, id), 76);
  EXPECT_EQ(age_of(std::nullopt, ""), std::nullopt);
  const Date on{1960, 1, 1};
  // On 1960-01-01 the number gives 1960 - 1949 - 1 = 10, and the birth date text 1950-01-02 gives
  // 10 - 1 = 9, one day before the birthday.
  EXPECT_EQ(age_of("", id, on), 10);
  EXPECT_EQ(age_of("1950-01-02", id, on), 9);
  EXPECT_EQ(age_of(std::nullopt, "110105202606150011", on), std::nullopt);  // born after `on`
}

TEST_F(IdCard, ApplyToResidentBody) {
  // Values read from a valid number replace what was sent: "女" becomes "男" and the null birth date
  // is filled in. Other fields pass through unchanged.
  json parsed = apply_id_card_to_resident_body(
      {{"name", "张三"}, {"id_card", " 11010519491231001x "}, {"gender", "女"}, {"birth_date", nullptr}, {"phone", "1"}});
  EXPECT_EQ(parsed["id_card"], "11010519491231001X");
  EXPECT_EQ(parsed["gender"], "男");
  EXPECT_EQ(parsed["birth_date"], "1949-12-31");
  EXPECT_EQ(parsed["name"], "张三");
  EXPECT_EQ(parsed["phone"], "1");

  json short_form = apply_id_card_to_resident_body({{"name", "李四"}, {"id_card", "110105491231002"}});
  EXPECT_EQ(short_form["gender"], "女");
  EXPECT_EQ(short_form["birth_date"], "1949-12-31");

  // A number that does not parse is kept normalised and leaves gender and birth date alone.
  json bad = apply_id_card_to_resident_body(
      {{"name", "王五"}, {"id_card", "1101 05202606160011"}, {"gender", "未知"}, {"birth_date", "1980-02-03"}});
  EXPECT_EQ(bad["id_card"], "110105202606160011");
  EXPECT_EQ(bad["gender"], "未知");
  EXPECT_EQ(bad["birth_date"], "1980-02-03");

  // A null or absent number becomes empty text, and no gender key is added to the body.
  json none = apply_id_card_to_resident_body({{"name", "赵六"}, {"id_card", nullptr}});
  EXPECT_EQ(none["id_card"], "");
  EXPECT_FALSE(none.contains("gender"));
  EXPECT_EQ(apply_id_card_to_resident_body({{"name", "钱七"}})["id_card"], "");

  // A non-text number is left for the body's validation to refuse.
  EXPECT_EQ(apply_id_card_to_resident_body({{"id_card", 42}})["id_card"], 42);
}

}  // namespace
