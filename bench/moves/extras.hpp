// What a synthetic village lacks for a move by its exports: a one-card for
// every household head and a farm plot for every other household, with one
// planting or two.
#pragma once
#include "api/db/db.hpp"

namespace velso::bench {

struct Extras {
  long long cards = 0, plots = 0, plantings = 0;
};

// Adds them to a filled village; commits.
Extras add_cards_and_farm(db::Connection& c);

}  // namespace velso::bench
