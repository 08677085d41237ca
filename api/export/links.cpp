/*
 * Turns the text cells of an imported row into links to stored households and houses, or into a
 * message saying why no link can be made. Households are looked up with a query per call, while
 * houses are loaded once into in-memory indexes that each later lookup shares. A house lookup
 * takes one of two paths: by the four key texts, or by id weighed against the address label. In
 * both paths the id cell is evidence to be confirmed, not an answer by itself when other cells
 * contradict it.
 */
#include "api/export/links.hpp"

#include <algorithm>
#include <iterator>

#include "api/registry/doorplate.hpp"
#include "api/registry/residents_common.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velso::api::sheets {

namespace {

// The doorplate a row's address label names ("" when the address is no label of the row).
std::string label_plate(const Record& r, const std::string& address) {
  const std::string plate = registry::doorplate(field(r, "group_name"), field(r, "head_name"));
  // An empty plate is a prefix of every address, so it has to be turned away before the prefix
  // test.
  if (plate.empty() || !text::starts_with(address, plate)) return "";
  const std::string_view rest = std::string_view(address).substr(plate.size());
  if (rest.empty()) return plate;
  // "（{n}人）"
  constexpr std::string_view open = "（", close = "人）";
  // Sizes are in bytes. The last test demands something between the brackets, so a label with no
  // count is rejected. With plate 3组张三屋, the address 3组张三屋（4人） leaves 4 as the count and yields
  // the plate.
  if (!text::starts_with(rest, open) || !text::ends_with(rest, close) || rest.size() <= open.size() + close.size())
    return "";
  const std::string_view count = rest.substr(open.size(), rest.size() - open.size() - close.size());
  return text::is_ascii_digits(count) ? plate : "";
}

// The number of a doorplate of the plate: 1 for the plate itself, n for
// the plate followed by n (2 and more); 0 for any other text.
long long plate_number(std::string_view room_no, std::string_view plate) {
  if (!text::starts_with(room_no, plate)) return 0;
  const std::string_view rest = room_no.substr(plate.size());
  if (rest.empty()) return 1;
  // Six digits at most keeps stoll within range. After the plate, "2" gives 2, while "1", "0" and
  // "1234567" give 0.
  if (!text::is_ascii_digits(rest) || rest.size() > 6) return 0;
  const long long n = std::stoll(std::string(rest));
  return n >= 2 ? n : 0;
}

}  // namespace

const std::string& field(const Record& r, const std::string& k) {
  // Static, because the function returns a reference and a missing column still needs an object
  // that outlives the call.
  static const std::string empty;
  auto it = r.find(k);
  return it == r.end() ? empty : it->second;
}

std::optional<long long> id_cell(const std::string& raw) {
  // Any 18-digit number fits in a long long, so stoll cannot overflow here.
  if (!text::is_ascii_digits(raw) || raw.size() > 18) return std::nullopt;
  return std::stoll(raw);
}

std::optional<MapPoint> map_point(const std::string& lat, const std::string& lng) {
  // Three outcomes: no value for an unusable cell, JSON null for an empty one, otherwise the
  // rounded number. The limits are inclusive and are tested before rounding.
  auto coordinate = [](const std::string& raw, double limit) -> std::optional<json> {
    if (raw.empty()) return json(nullptr);
    const auto v = num::read_decimal(raw);
    if (!v || *v < -limit || *v > limit) return std::nullopt;
    return json(num::round_decimal(*v, num::kCoordinatePlaces));
  };
  auto a = coordinate(text::strip(lat), 90), b = coordinate(text::strip(lng), 180);
  // Half a point is refused too: "30" beside an empty cell gives nothing, two empty cells give a
  // point of two nulls.
  if (!a || !b || a->is_null() != b->is_null()) return std::nullopt;
  return MapPoint{*a, *b};
}

std::map<long long, json> household_numbers(db::Connection& c, const std::vector<long long>& ids) {
  std::map<long long, json> out;
  // Without ids the query would contain an empty IN list, which standard SQL does not allow.
  if (ids.empty()) return out;
  for (const auto& h : c.query("SELECT id, household_no FROM households WHERE id IN (" +
                                   registry::placeholders(ids.size()) + ")",
                               db::Args(ids.begin(), ids.end())))
    out[registry::as_id(h["id"])] = h["household_no"];
  return out;
}

bool is_digit_string_column(const std::string& key) {
  static const std::set<std::string> keys = {"id_card", "card_no",  "bank_account", "certificate_no",
                                             "phone",   "household_no"};
  return keys.count(key) > 0;
}

std::string cut_number_refusal(const std::string& label) {
  return label + "被存成了数字，末几位已丢失，请把该列设为文本后重填";
}

bool is_masked_number(const std::string& key, const std::string& value) {
  // Unlike the set in is_digit_string_column, this one leaves out household_no, so a * in a
  // household number does not count as masking.
  static const std::set<std::string> keys = {"id_card", "phone", "bank_account", "card_no", "certificate_no"};
  return value.find('*') != std::string::npos && keys.count(key) > 0;
}

std::string masked_number_refusal(const std::string& label) {
  return label + "是遮挡后的号码，请用显示完整号码的导出文件";
}

HouseholdNamed named_household(db::Connection& c, const std::string& number, const std::string& id_text,
                               bool has_number_column) {
  const auto id = id_cell(id_text);
  HouseholdNamed out;
  if (!number.empty()) {
    // The id only breaks ties between households sharing the number. With a null id the CASE gives
    // 1 for every row, and the lowest id wins.
    out.found = c.one("SELECT id, household_no, group_id FROM households WHERE household_no=%s AND deleted_at IS NULL "
                      "ORDER BY CASE WHEN id=%s THEN 0 ELSE 1 END, id LIMIT 1",
                      {number, id ? json(*id) : json(nullptr)});
    if (!out.found) out.missed = "户号 " + number + " 不存在";
    // Returns even when nothing was found: a number that matches no household is not rescued by a
    // valid id.
    return out;
  }
  if (!id) return out;
  auto h = c.one("SELECT id, household_no, group_id FROM households WHERE id=%s AND deleted_at IS NULL", {*id});
  if (!h) {
    out.missed = "户籍户ID " + std::to_string(*id) + " 不存在";
  } else if (const std::string own = text::strip(db::text_of(*h, "household_no")); has_number_column && !own.empty()) {
    // The number cell is blank here although the file has that column, so a household with its own
    // number contradicts the row.
    out.missed = "户籍户ID " + std::to_string(*id) + " 的户号为 " + own + "，与本行不符";
  } else {
    out.found = std::move(h);
  }
  return out;
}

bool names_houses_by_key(const std::vector<std::string>& keys) {
  for (const char* k : kHouseKeyFields)
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) return true;
  return false;
}

HouseIndex::HouseIndex(db::Connection& conn) {
  for (const auto& h : conn.query("SELECT id, building, unit, room_no, address FROM houses ORDER BY id")) {
    const long long id = registry::as_id(h["id"]);
    House& house = by_id_[id];
    house.building = text::strip(db::text_of(h, "building"));
    house.unit = text::strip(db::text_of(h, "unit"));
    house.room_no = text::strip(db::text_of(h, "room_no"));
    house.address = text::strip(db::text_of(h, "address"));
    // The key is built after trimming, since house_of trims the row's cells before comparing.
    // Houses whose four texts are all blank are indexed as well.
    by_key_[house_key(house)].push_back(id);
    // Blank addresses and doorplates stay out of these two indexes, so they can never match a
    // label.
    if (!house.address.empty()) by_address_[house.address].push_back(id);
    if (!house.room_no.empty()) by_room_no_[house.room_no].push_back(id);
  }
}

Record HouseIndex::key_of(const json& house_id) const {
  Record out;
  // All four fields are filled first, so the caller gets a complete record even for a null or
  // unknown id.
  for (const char* k : kHouseKeyFields) out[k] = "";
  if (!house_id.is_number()) return out;
  auto it = by_id_.find(house_id.get<long long>());
  if (it == by_id_.end()) return out;
  const Key key = house_key(it->second);
  for (size_t i = 0; i < key.size(); ++i) out[kHouseKeyFields[i]] = key[i];
  return out;
}

HouseNamed HouseIndex::house_of(const Record& r, bool by_key) const {
  const std::string raw = text::strip(field(r, "house_id"));
  const auto cell = id_cell(raw);
  const bool exists = cell && by_id_.count(*cell);
  HouseNamed out;
  if (by_key) {
    Key key;
    bool blank = true;
    for (size_t i = 0; i < key.size(); ++i) {
      // The order of kHouseKeyFields must match house_key, because the arrays are compared
      // position by position.
      key[i] = text::strip(field(r, kHouseKeyFields[i]));
      blank = blank && key[i].empty();
    }
    const auto it = by_key_.find(key);
    const std::vector<long long> none;
    const std::vector<long long>& carrying = it == by_key_.end() ? none : it->second;
    // Tested first so that the id can settle a shared key. If houses 4 and 9 carry it, a cell of 9
    // picks 9, but a cell of 5 ends in the ambiguity message.
    if (exists && std::find(carrying.begin(), carrying.end(), *cell) != carrying.end()) {
      out.id = *cell;
    } else if (blank && raw.empty()) {
      out.id = nullptr;
    } else if (carrying.size() == 1) {
      out.id = carrying[0];
    } else {
      out.id = nullptr;
      std::string named = "房屋（" + text::join(std::vector<std::string>(key.begin(), key.end()), "/") + "）";
      out.missed = carrying.empty() ? named + "不存在" : named + "有 " + std::to_string(carrying.size()) + " 处，无法确定是哪一处";
    }
    return out;
  }
  out.id = nullptr;
  // An export's row without a 房屋ID had no house: its 房屋地址 is the household's label.
  if (raw.empty()) return out;
  const std::string address = text::strip(field(r, "house_address"));
  // A set, so a house matching by both address and doorplate counts once.
  const std::set<long long> bearing = bearers(r, address);
  if (exists && (address.empty() || bearing.count(*cell))) {
    out.id = *cell;
  } else if (bearing.size() == 1) {
    // A single bearer overrides a disagreeing id: with id 7 in the cell and only house 4 bearing
    // the address, the row names 4.
    out.id = *bearing.begin();
  } else if (exists && bearing.empty()) {
    out.id = *cell;  // a label no house bears says nothing against the id
  } else if (bearing.empty()) {
    out.missed = "房屋ID " + raw + " 不存在";
  } else {
    out.missed = "房屋地址 " + address + " 对应 " + std::to_string(bearing.size()) + " 处房屋，无法确定是哪一处";
  }
  return out;
}

std::set<long long> HouseIndex::bearers(const Record& r, const std::string& address) const {
  std::set<long long> out;
  if (address.empty()) return out;
  if (auto it = by_address_.find(address); it != by_address_.end()) out.insert(it->second.begin(), it->second.end());
  const std::string plate = label_plate(r, address);
  // Doorplates sharing a prefix are adjacent in the sorted map, so the scan starts at the plate
  // and stops at the first key without it. plate_number then drops those whose remainder is not a
  // number.
  if (!plate.empty())
    for (auto it = by_room_no_.lower_bound(plate); it != by_room_no_.end() && text::starts_with(it->first, plate); ++it)
      if (plate_number(it->first, plate) > 0) out.insert(it->second.begin(), it->second.end());
  return out;
}

}  // namespace velso::api::sheets
