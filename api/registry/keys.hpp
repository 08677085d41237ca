// Key checks of the registry's writes: the names a unit of work claims
// before it checks that a key is free, always in one order, and the look-up
// of the rows that hold a key in any form it may be stored in.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "api/db/db.hpp"
#include "api/schema/key_forms.hpp"

namespace velso::api::keys {

// Claimed by every writer of household numbers (routes and imports) and of
// residents' ID-card numbers; other keys claim the name of their table.
inline constexpr const char* kHouseholds = "households";
inline constexpr const char* kResidents = "residents";

// Claims the names (see Connection::claim) in the order every writer uses:
// households, residents, then the others by name; once a unit. Only the
// unit's schema steps (column and table checks, which may change the
// schema) come before it, and they write no rows: on SQLite they commit on
// their own, on MySQL the transaction their reads opened is ended here, so
// the claim begins the unit that checks and writes.
void claim(db::Connection& c, std::vector<std::string> names);

// The rows of `select` (a SELECT … FROM over one table, without WHERE,
// naming `column`) whose `column` holds the key in any stored form and that
// meet `where` (with `args`), in id order. Empty for an empty key.
std::vector<db::Row> holders(db::Connection& c, const std::string& select, const std::string& column, schema::KeyForm form,
                             const std::string& key, const std::string& where = "", db::Args args = {});

// The refusal of a key that a record out of the recycle bin (other than
// `self`) holds, naming that record: "身份证号已存在：#{id} {name}" for a
// resident's ID-card number, "户号已存在：#{id} {head_name}" for a household
// number; "" when none holds it (or the key is empty). Keys in their form.
std::string id_card_taken(db::Connection& c, const std::string& card, std::optional<long long> self);
std::string household_no_taken(db::Connection& c, const std::string& number, std::optional<long long> self);

}  // namespace velso::api::keys
