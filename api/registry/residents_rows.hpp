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

// Tags, member counts, age, hukou status, name cleaning, masking, text
// forms and the house address label, for rows read with kItemSelect.
void serve_rows(db::Connection& c, std::vector<json>& rows, bool plain);

// A field of a row or body as text ("" for none, other JSON as written).
std::string text_of(const json& row, const char* k);

}  // namespace velso::api::residents::detail
