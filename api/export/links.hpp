// How an imported row names the records it links to, shared by the plain
// import and the compare-then-replace import: a household by its number
// (an id counting only where it agrees), a house by its address or its
// doorplate label, and the long digit strings a spreadsheet program cuts
// when they are typed as numbers.
#pragma once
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

// The houses of the database, read once for a households import, and the
// house each row of the file names.
//
// A households row's 房屋ID counts when that house exists and no other house
// bears the row's 房屋地址; otherwise the house that bears it alone. A house
// bears an address when it is its address, and a doorplate label (an
// exported row's 房屋地址 is the household's own label, 3组张三屋（4人）) when
// its doorplate is the label's or a numbered one of it (屋2, 屋3): the
// doorplates of one head with several houses in a group are numbered in the
// order of the houses' ids, so the file's 房屋ID cells under one label, in
// ascending order, are those houses in turn; this holds only when the cells
// are as many as the houses, once the cells of rows found in another house
// are left out (a namesake head of a second household elsewhere).
// Households that share a house carry its 房屋ID: a row whose label no
// house bears takes the house the other rows of its cell found, when they
// found one, else the house of its 房屋ID.
class HouseIndex {
 public:
  explicit HouseIndex(db::Connection& conn);

  // Every row of the file is noted, then the notes settled, before the
  // first house_of.
  void note(const Record& r);
  void settle();
  json house_of(const Record& r) const;

 private:
  struct House {
    std::string address, room_no;
  };
  struct Noted {
    std::optional<long long> cell;
    std::string raw, address, plate;
  };
  using Cells = std::map<std::string, std::set<long long>>;  // label's doorplate → house_id cells

  static Noted noted_of(const Record& r);
  bool bears(long long house, const std::string& plate) const;
  // The houses bearing the row's address.
  std::set<long long> bearers(const Noted& n) const;
  json own_house(const Noted& n, const Cells& cells) const;

  std::map<long long, House> by_id_;
  std::map<std::string, std::vector<long long>> by_address_, by_room_no_;
  std::vector<Noted> noted_;
  Cells cells_;
  std::map<std::string, std::set<long long>> learned_;  // house_id cell → houses its rows found
};

}  // namespace velso::api::sheets
