// A synthetic village for benchmarks: villager groups, houses, households
// of 1 to 8 members with a head, residents with valid 18-digit ID-card
// numbers, deaths, people without a household, special-register rows,
// visits, change rows and attachments; then the office's rows: one grid per
// building, disputes, visit follow-ups (some overdue), notices and the team
// rosters. Deterministic for a given seed.
#pragma once
#include <memory>
#include <string>

#include "api/db/db.hpp"
#include "tests/support/test_server.hpp"

namespace velso::bench {

struct VillageSpec {
  long long residents = 20000;  // rows in residents, all kinds
  unsigned seed = 20260615;
};

struct VillageStats {
  long long groups = 0, houses = 0, households = 0, residents = 0;
  long long veterans = 0, party_members = 0, disabled = 0, dibao = 0, tekun = 0;
  long long visits = 0, changes = 0, attachments = 0;
  long long grids = 0, disputes = 0, follow_ups = 0, notices = 0, roster_members = 0;
  long long largest_household = 0;  // id of a household with 8 members and visits
};

// Fills an empty database that has the base schema; commits.
VillageStats fill_village(db::Connection& c, const VillageSpec& village);

// A new test database filled with a village of that many residents; prints
// a line naming the backend, the village and the time the filling took.
struct VillageDatabase {
  std::unique_ptr<test::TestDatabase> database;
  VillageStats stats;
};
VillageDatabase new_village_database(test::Backend b, const char* backend_name, long long residents,
                                     const std::string& admin_password);

// The check character of an 18-character ID-card number's first 17 digits.
char id_card_check_digit(const std::string& first17);

}  // namespace velso::bench
