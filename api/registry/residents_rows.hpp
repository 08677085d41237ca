// The row serving of residents (residents_rows.cpp), shared by the resident
// read and the list's page; the page of ids is the list query's
// (residents_list.cpp), the tags the registers' (special_tags.cpp).
#pragma once
#include <string>
#include <vector>

#include "api/db/db.hpp"

namespace velso::api::residents::detail {

// SELECT list and joins of a served resident row (aliases r, h, ho, g).
extern const std::string kItemSelect;
extern const std::string kItemJoins;
// The joins of kItemJoins after the residents table.
extern const std::string kItemSideJoins;

// The list's rows as read, not yet served: kItemSelect with the last
// household's number and head, FROM `from` (which names the residents r)
// through kItemSideJoins, then `tail` (WHERE, ORDER BY). With side_reads,
// on MySQL, the household's member count and the register tags' sources
// are read in the same statement.
std::vector<json> read_rows(db::Connection& c, const std::string& from, const std::string& tail, const db::Args& args,
                            bool side_reads);
// read_rows of these ids, in their order (ids not found are left out).
std::vector<json> rows_of(db::Connection& c, const std::vector<long long>& ids, bool side_reads);

// Tags, member counts (those read_rows read, else looked up), age, hukou status, name cleaning, masking, text
// forms and the house address label, for rows read with kItemSelect.
void serve_rows(db::Connection& c, std::vector<json>& rows, bool plain);

// A field of a row or body as text ("" for none, other JSON as written).
std::string text_of(const json& row, const char* k);

}  // namespace velso::api::residents::detail
