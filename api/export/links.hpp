// How an imported row names the records it links to, shared by the plain
// import and the compare-then-replace import: a household by its number
// (an id counting only where it agrees), a house by its key, and the long digit strings a spreadsheet program cuts
// when they are typed as numbers.
#pragma once
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/db/db.hpp"

namespace velso::api::sheets {

using Record = std::map<std::string, std::string>;
// A row's cell ("" when the file has no such column).
const std::string& field(const Record& r, const std::string& k);

// The id of an all-digit cell ("" and anything else give nothing).
std::optional<long long> id_cell(const std::string& raw);

// A house's map point read from its 纬度 and 经度 cells: both empty (null),
// or both numbers within ±90 and ±180; nothing for anything else.
struct MapPoint {
  json lat, lng;
};
std::optional<MapPoint> map_point(const std::string& lat, const std::string& lng);

// household id → its number, for the households of these ids that exist
// (those in the recycle bin too): exports write it beside the id.
std::map<long long, json> household_numbers(db::Connection& c, const std::vector<long long>& ids);

// Columns of long digit strings: ID numbers, bank and one-card accounts,
// disability certificate numbers, phone numbers, household numbers. A
// number cell there that lost digits is refused with cut_number_refusal.
bool is_digit_string_column(const std::string& key);
std::string cut_number_refusal(const std::string& label);
// A number as a masked export shows it (a * in a column of ID numbers,
// phones, accounts or certificate numbers): refused with masked_number_refusal.
bool is_masked_number(const std::string& key, const std::string& value);
std::string masked_number_refusal(const std::string& label);

// The household a row names. The number decides: the household of that
// number not in the recycle bin (the row's id first among several). A row
// without a number names the household of its id when that household is not
// in the recycle bin and, where the file has a number column, has no number
// itself: a row of the registry's files always carries the number of a
// household that has one. `found` holds id, household_no and group_id.
struct HouseholdNamed {
  std::optional<db::Row> found;
  // Why the row's cells name no household: "" when they name none; else the
  // reason its number or id found nothing ("户号 H1 不存在", "户籍户ID 7 不存在",
  // "户籍户ID 7 的户号为 H1，与本行不符").
  std::string missed;
};
HouseholdNamed named_household(db::Connection& c, const std::string& number, const std::string& id_text,
                               bool has_number_column);

// The house's own key in a households file, beside its 房屋ID: building,
// unit, doorplate and the house's address (the 房屋地址 column is the
// household's label).
inline constexpr const char* kHouseKeyFields[] = {"house_building", "house_unit", "house_room_no", "house_place"};
// Whether a file with these field keys names houses by their key.
bool names_houses_by_key(const std::vector<std::string>& keys);

// The house a households row names, or why it cannot be told.
struct HouseNamed {
  json id;             // null: no house
  std::string missed;  // "" unless the row names a house that is not, or is not one
};

// The houses of the database, read once for a households import, and the
// house each row of the file names. A file with the key columns names a
// house by its key (the four texts trimmed, compared as stored): its
// 房屋ID counts only when that house carries the key, else the one house
// that does. A file without them (an older export, the template) names it
// by its 房屋ID when the house exists and bears the row's 房屋地址, else by
// the 房屋地址 when exactly one house bears it: a house bears an address
// when it is its address, or a household's label (3组张三屋（4人）) when its
// doorplate is the label's or a numbered one of it (屋2, 屋3).
class HouseIndex {
 public:
  explicit HouseIndex(db::Connection& conn);

  HouseNamed house_of(const Record& r, bool by_key) const;
  // The key of a house, as house_of reads it from a row.
  Record key_of(const json& house_id) const;

 private:
  struct House {
    std::string building, unit, room_no, address;
  };
  using Key = std::array<std::string, 4>;
  static Key house_key(const House& h) { return {h.building, h.unit, h.room_no, h.address}; }
  std::set<long long> bearers(const Record& r, const std::string& address) const;

  std::map<long long, House> by_id_;
  std::map<Key, std::vector<long long>> by_key_;
  std::map<std::string, std::vector<long long>> by_address_, by_room_no_;
};

}  // namespace velso::api::sheets
