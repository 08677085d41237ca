// Mainland resident ID-card numbers: normalisation, birth date, gender and
// age, and the one age helper (birth date, else ID-card number) that server
// and client share. Pure functions; "today" comes from velso::clock.
// A null text is passed as an empty one.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace velso::idcard {

struct IdCardFacts {
  Date birth_date;
  std::string gender;  // "男" or "女"
  int age = 0;         // whole years, never below 0
};

// Trimmed, ASCII upper-cased, with every ASCII space and U+3000 removed.
std::string normalize_id_card(std::string_view raw);

// 18 characters (17 digits and a digit or "X") or 15 digits, born on a real
// date from 1900-01-01 up to the reference day; otherwise nullopt.
std::optional<IdCardFacts> parse_id_card(std::string_view raw);                  // on clock::today()
std::optional<IdCardFacts> parse_id_card(std::string_view raw, const Date& on);  // on a given day

std::string gender_from_id_card(std::string_view raw);  // "" when the number does not parse
std::optional<Date> birth_date_from_id_card(std::string_view raw);
std::optional<int> age_from_id_card(std::string_view raw);

// Whole years from the birth date when there is one, else from the ID-card
// number; never below 0. A birth date text counts when its first 10
// characters read YYYY-MM-DD as a real date (blank, "0000-00-00" and other
// unreadable texts fall back to the number).
std::optional<int> age_of(std::optional<Date> birth_date, std::string_view id_card);
std::optional<int> age_of(std::optional<Date> birth_date, std::string_view id_card, const Date& on);
std::optional<int> age_of(std::string_view birth_date_text, std::string_view id_card);
std::optional<int> age_of(std::string_view birth_date_text, std::string_view id_card, const Date& on);

}  // namespace velso::idcard
