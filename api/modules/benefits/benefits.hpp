// Benefit history (resident_benefits): the benefit types, the value readers
// and the register-row rules that the compare-then-replace import, the
// back-fill and the special registers share, and the benefit routes.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::benefits {

// BENEFIT_LABELS: type → default label and unit.
struct BenefitType {
  const char* type;
  const char* label;
  const char* unit;
};
const std::vector<BenefitType>& benefit_labels();
// The type's label ("其他待遇" when unlisted) and unit ("" when unlisted).
std::string default_label(std::string_view type);
std::string default_unit(std::string_view type);

// ---- value readers ----

// Text form: null "", a date-time its date, integers their digits, doubles
// the shortest round-trip text (".0" after a whole number in plain range,
// exponent form outside 1e-4..1e16), other values their text trimmed.
std::string text_form(const json& v);
// The text form of a row's value ("" when absent).
std::string text_at(const json& row, const char* key);
// One text form of numbers for comparing: a decimal text's trailing
// fraction zeros (and a bare point) dropped, so 3.0 and 3 compare equal.
std::string compare_text(const json& v);
// 'YYYY-MM-DD' of a date text ("/" allowed), null otherwise.
json read_date(const json& v);
double read_number(const json& v, double dflt = 0);
long long read_integer(const json& v, long long dflt = 0);

// ---- register rows ----

struct ResolvedPerson {
  std::optional<long long> resident_id;
  std::string name, id_card;
};
ResolvedPerson resolve_resident(db::Connection& c, const json& row);
std::optional<long long> resolve_household(db::Connection& c, const json& row);
// Living members of the household, else the resident with the fallback
// number, else one person carrying the fallback name and number.
std::vector<ResolvedPerson> household_members(db::Connection& c, std::optional<long long> household_id,
                                              const std::string& fallback_card, const std::string& fallback_name);

// Grades one and two, which bring the nursing and living subsidies.
bool is_severe_disability(std::string_view level);

// Opens the benefits of a register row (kind's benefit type: "dibao",
// "tekun", "farm_subsidy", "veteran", "disabled", "party", "head_card");
// people with an open row of the type (and year) are passed over.
void open_from_row(db::Connection& c, const std::string& type, const json& row, const std::string& source_ref);
// Keys of the people open_from_row would give the row (ID-card number,
// else "r:" + resident id), with "|" + year appended when year is set.
std::vector<std::string> row_keys(db::Connection& c, const std::string& type, const json& row,
                                  std::optional<long long> year);
// The open rows of the type (and year) whose key is not kept (ids), and
// ending them.
std::vector<long long> uncovered(db::Connection& c, const std::string& type, std::optional<long long> year,
                                 const std::set<std::string>& keep);
void close_uncovered(db::Connection& c, const std::string& type, std::optional<long long> year,
                     const std::set<std::string>& keep);
// The open rows of the types that belong to a register row (ids): by its
// resident, else its ID-card number, else (household kinds) its household;
// and ending them.
std::vector<long long> open_for_register_row(db::Connection& c, const std::vector<std::string>& types,
                                             const json& row, bool by_household);
void close_for_register_row(db::Connection& c, const std::vector<std::string>& types, const json& row,
                            bool by_household);
// Ends the rows of these ids (end date today) that are still open.
void end_rows(db::Connection& c, const std::vector<long long>& ids);
// Opens, updates or ends a person's disabled_nursing and disabled_living rows
// (by resident id, else ID-card number) for the level.
void sync_disability_subsidies(db::Connection& c, std::optional<long long> resident_id, const std::string& name,
                               const std::string& id_card, std::optional<long long> household_id,
                               const std::string& level, double nursing_amount, double living_amount,
                               const std::string& source_ref);
// Walks the seven registers and opens what is missing; register rows acted on.
long long backfill(db::Connection& c);

// The benefit routes.
void declare_routes(http::App& app, Services& s);

}  // namespace velso::api::benefits
