// The duplicate finder's work in a synthetic village: one twin per rule
// (same number, same name and birth, same name and phone tail, same name at
// the same address in another household) for every hundredth living
// resident with a house; commits.
#pragma once
#include "api/db/db.hpp"

namespace velso::bench {

void add_twins(db::Connection& c);

}  // namespace velso::bench
