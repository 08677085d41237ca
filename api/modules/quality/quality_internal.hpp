// The quality module's value helpers and the replies of its routes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/core/services.hpp"
#include "util/clock.hpp"

namespace velso::api::quality {

// The name with every blank removed.
std::string normalized_name(std::string_view name);
// Every blank removed, ASCII letters in upper case.
std::string normalized_id_card(std::string_view id_card);
// Exactly 18 characters once blanks are removed, the first 17 digits,
// characters 7 to 14 a real date; else none.
std::optional<Date> birth_from_id_card(std::string_view id_card);
// Whole years on `on` from a readable birth date text (its first 10
// characters YYYY-MM-DD), else from the number's birth date; never below 0.
std::optional<int> age_on(std::string_view birth_date, std::string_view id_card, const Date& on);

// The replies of GET /api/quality/duplicates, /api/quality/checkup and
// /api/screen; plain: ID-card and phone numbers unmasked.
json duplicates(Connection& c, bool plain);
json checkup(Connection& c, bool plain);
json screen(Connection& c);

// Items sorted by severity, then type name, keeping the order within a type.
void sort_by_severity(json& items);
// Type -> number of items, in the order of the (sorted) items.
json summary_of(const json& items);

}  // namespace velso::api::quality
