/*
 * Derives near-copies of sampled residents so that a duplicate search has known matches to find.
 * New houses and households are inserted one by one, because the rows after them need their ids,
 * while the twins are collected and inserted in one batch. A single commit at the end covers it
 * all.
 */
#include "bench/quality/twins.hpp"

#include <string>
#include <vector>

namespace velso::bench {

void add_twins(db::Connection& c) {
  auto people = c.query(
      "SELECT r.id, r.name, r.id_card, r.phone, r.birth_date, r.household_id, hs.address FROM residents r "
      "JOIN households h ON h.id = r.household_id JOIN houses hs ON hs.id = h.house_id "
      "WHERE r.deleted_at IS NULL AND r.life_status = '在世' ORDER BY r.id");
  std::vector<db::Args> twins;
  auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  // Ordering by id makes the sample repeatable: 250 people give the indexes 0, 100 and 200, so 12
  // twins.
  for (size_t i = 0; i < people.size(); i += 100) {
    const json& p = people[i];
    const std::string name = text(p["name"]), phone = text(p["phone"]);
    twins.push_back({p["household_id"], name + "乙", p["id_card"], "", nullptr});          // same number
    twins.push_back({nullptr, name, "", "", p["birth_date"]});                                // same name and birth
    // A phone ending in 5678 gives the twin 19900005678. With fewer than four digits the tail is
    // 0000, and the original is changed to 1380000 below so that both still end alike.
    const std::string tail = phone.size() >= 4 ? phone.substr(phone.size() - 4) : "0000";
    twins.push_back({nullptr, name, "", "1990000" + tail, nullptr});                          // same phone tail
    if (phone.size() < 4) c.exec("UPDATE residents SET phone = '1380000' WHERE id = %s", {p["id"]});
    long long house = c.exec("INSERT INTO houses (building, address) VALUES ('新', %s)", {p["address"]}).lastrowid;
    long long hh = c.exec("INSERT INTO households (house_id, household_no) VALUES (%s, 'T')", {house}).lastrowid;
    twins.push_back({hh, name, "", "", nullptr});                                             // same address
  }
  c.run_many("INSERT INTO residents (household_id, name, id_card, phone, birth_date, relation, life_status) "
             "VALUES (%s, %s, %s, %s, %s, '', '在世')",
             twins);
  c.commit();
}

}  // namespace velso::bench
