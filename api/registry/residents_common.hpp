// List helpers shared by the resident and household routes: the registry's
// group order, the hukou status text and member counts.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/db/db.hpp"

namespace velso::api::registry {

// ORDER BY terms of the group order over a LEFT JOIN of village_groups
// (alias g): grouped rows first, then sort_order (999999 for none), the
// leading number of the name (0 when it does not start with digits), the
// name ("" for none). "2组" sorts before "10组" when sort orders tie.
std::string group_order_sql(const std::string& g = "g");
// The group order followed by household_no ("" for none) and the household
// id (0 for none), h being the alias of households.
std::string household_order_sql(const std::string& h = "h", const std::string& g = "g");

// The leading number of a group name as the SQL order reads it (ASCII
// digits after leading blanks; 0 when there are none).
unsigned long long group_leading_number(std::string_view name);
// Strict weak order of two group rows (sort_order, name) as the SQL orders them.
bool group_before(long long sort_order_a, std::string_view name_a, long long sort_order_b, std::string_view name_b);

// "人在户不在" when separated, "户在人不在" when vacant, joined with "、".
std::string hukou_status_text(bool separated, bool vacant);
// Hukou status of a served row: a non-empty stored `hukou_status` stays,
// otherwise the text of the row's `is_separated` and `is_vacant` (1 = set).
std::string hukou_status_of(const json& row);

// SQL condition of a living, not deleted resident (alias r).
std::string living_resident_sql(const std::string& r = "r");
// The same condition for a join: the status compared on the joined row, not
// searched by (as a key part MySQL looks each row up twice, for the status
// and for null).
std::string living_resident_join_sql(const std::string& r = "r");
// Living, not deleted residents per household, in one query; ids without
// members are absent (count 0).
std::map<long long, long long> member_counts(db::Connection& c, const std::vector<long long>& household_ids);

// The rows of a query that reads residents by household (and relation).
// On MySQL hint, put after the residents table, makes it read them from the
// index on (household_id, relation, deleted_at, life_status): MariaDB may
// plan such a read on another index and walk every living resident. An
// older database without that index, and SQLite, run it with hint "".
std::vector<db::Row> by_household_relation(db::Connection& c,
                                           const std::function<std::vector<db::Row>(const std::string& hint)>& query);
// The rows of query on MySQL with hint FORCE INDEX (key) on the table it
// names, else (a database that lacks the key, and SQLite) with hint "".
std::vector<db::Row> forcing_index(db::Connection& c,
                                   const std::function<std::vector<db::Row>(const std::string& hint)>& query,
                                   const std::string& key);

// A JSON value read as an integer id (numbers and digit texts), 0 otherwise.
long long as_id(const json& v);
// "?,?,…" placeholders for n values ("%s,%s").
std::string placeholders(size_t n);

}  // namespace velso::api::registry
