// Doorplates derived from the households that live in a house (group name,
// head name and 屋, numbered per head within a group), their write-back into
// houses.room_no, the house address label of household and resident lists,
// and houses as served (list rows decorated with the computed doorplate).
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/db/db.hpp"
#include "api/db/listing.hpp"

namespace velso::api::registry {

// "" when the trimmed head name is empty; else trimmed group + trimmed head +
// "屋", followed by index + 1 for an index above 0 (屋2, 屋3 …).
std::string doorplate(std::string_view group_name, std::string_view head_name, int index = 0);

// The doorplate with index 0, plus "（{n}人）" when the count is above 0;
// "" when the doorplate is empty. The json form reads integers, whole
// numbers and digit texts; anything else counts as 0.
std::string house_address_label(std::string_view group_name, std::string_view head_name, long long member_count);
std::string house_address_label(std::string_view group_name, std::string_view head_name, const json& member_count);

// Labels for many households in one query per 500 ids: household id → label
// ("" when the head name is blank). Counts living, not deleted members.
// Ids that name no household are absent.
std::map<long long, std::string> household_address_labels(db::Connection& c, const std::vector<long long>& household_ids);

struct DoorplateEntry {
  std::string head_name;  // trimmed head of the house's first household
  std::string doorplate;
  std::string room_no;    // as stored when the map was built
};
// house id → entry, for every existing house whose first not-deleted
// household (lowest id) has a non-blank head. Empty when the query fails.
using DoorplateMap = std::map<long long, DoorplateEntry>;
DoorplateMap doorplate_map(db::Connection& c);

// Writes the doorplates into room_no where the trimmed stored value differs,
// each house only while it still holds the value the map read; returns how
// many houses changed. A value the column refuses (too long) is skipped;
// other database errors propagate.
int rewrite_doorplates(db::Connection& c);
int rewrite_doorplates(db::Connection& c, const DoorplateMap& map);

// What a household write can change in the doorplates: the houses the
// household was and is on, and the (group, head) pairs it had and has.
struct DoorplateScope {
  std::vector<long long> houses, groups;
  std::vector<std::string> heads;  // trimmed, beside groups (0 for none)
  // One side of the write: the household as it was, or as it is.
  void add(const json& house_id, const json& group_id, const json& head_name);
};
// Rewrites the doorplates of the houses the scope reaches: its houses and
// every house whose first household has one of the pairs its households and
// houses bear (their numbering may move); failures ignored. Household
// writes run it in a unit of work of its own once their own has committed.
void rewrite_doorplates_quietly(db::Connection& c, const DoorplateScope& scope);

// Houses as served: rewrites the doorplates (failure ignored) and returns the map.
DoorplateMap refresh_doorplates(db::Connection& c);
// Sets head_name, doorplate and room_no of each house row from the map, or
// keeps head_name ("" when absent) and serves the trimmed room_no as doorplate.
void serve_houses(std::vector<db::Row>& rows, const DoorplateMap& map);

// Adds houses.lat / houses.lng to an older database (failures ignored).
void ensure_house_coordinates(db::Connection& c);

// The house list: building, unit, doorplate or address contains q and
// building contains building (both trimmed; empty matches all), highest id
// first, doorplates rewritten and served. total counts all matches.
struct HousePage {
  long long total = 0;
  std::vector<db::Row> items;
};
HousePage list_houses(db::Connection& c, const std::string& q, const std::string& building, long long offset,
                      long long limit);
// The same page served from a map taken before (a walk over many pages
// rewrites the doorplates once).
HousePage list_houses(db::Connection& c, const std::string& q, const std::string& building, long long offset,
                      long long limit, const DoorplateMap& map);

using db::contains_pattern;

}  // namespace velso::api::registry
