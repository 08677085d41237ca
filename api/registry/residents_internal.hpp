// Pieces shared by the resident read and the resident list.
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

}  // namespace velso::api::residents::detail
