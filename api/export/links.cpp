#include "api/export/links.hpp"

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
  if (plate.empty() || !text::starts_with(address, plate)) return "";
  const std::string_view rest = std::string_view(address).substr(plate.size());
  if (rest.empty()) return plate;
  // "（{n}人）"
  constexpr std::string_view open = "（", close = "人）";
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
  if (!text::is_ascii_digits(rest) || rest.size() > 6) return 0;
  const long long n = std::stoll(std::string(rest));
  return n >= 2 ? n : 0;
}

}  // namespace

const std::string& field(const Record& r, const std::string& k) {
  static const std::string empty;
  auto it = r.find(k);
  return it == r.end() ? empty : it->second;
}

std::optional<long long> id_cell(const std::string& raw) {
  if (!text::is_ascii_digits(raw) || raw.size() > 18) return std::nullopt;
  return std::stoll(raw);
}

std::optional<MapPoint> map_point(const std::string& lat, const std::string& lng) {
  auto coordinate = [](const std::string& raw, double limit) -> std::optional<json> {
    if (raw.empty()) return json(nullptr);
    const auto v = num::read_decimal(raw);
    if (!v || *v < -limit || *v > limit) return std::nullopt;
    return json(num::round_decimal(*v, num::kCoordinatePlaces));
  };
  auto a = coordinate(text::strip(lat), 90), b = coordinate(text::strip(lng), 180);
  if (!a || !b || a->is_null() != b->is_null()) return std::nullopt;
  return MapPoint{*a, *b};
}

std::map<long long, json> household_numbers(db::Connection& c, const std::vector<long long>& ids) {
  std::map<long long, json> out;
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

HouseholdNamed named_household(db::Connection& c, const std::string& number, const std::string& id_text,
                               bool has_number_column) {
  const auto id = id_cell(id_text);
  HouseholdNamed out;
  if (!number.empty()) {
    out.found = c.one("SELECT id, household_no, group_id FROM households WHERE household_no=%s AND deleted_at IS NULL "
                      "ORDER BY CASE WHEN id=%s THEN 0 ELSE 1 END, id LIMIT 1",
                      {number, id ? json(*id) : json(nullptr)});
    if (!out.found) out.missed = "户号 " + number + " 不存在";
    return out;
  }
  if (!id) return out;
  auto h = c.one("SELECT id, household_no, group_id FROM households WHERE id=%s AND deleted_at IS NULL", {*id});
  if (!h) {
    out.missed = "户籍户ID " + std::to_string(*id) + " 不存在";
  } else if (const std::string own = text::strip(db::text_of(*h, "household_no")); has_number_column && !own.empty()) {
    out.missed = "户籍户ID " + std::to_string(*id) + " 的户号为 " + own + "，与本行不符";
  } else {
    out.found = std::move(h);
  }
  return out;
}

HouseIndex::HouseIndex(db::Connection& conn) {
  for (const auto& h : conn.query("SELECT id, address, room_no FROM houses ORDER BY id")) {
    const long long id = registry::as_id(h["id"]);
    House& house = by_id_[id];
    house.address = text::strip(db::text_of(h, "address"));
    house.room_no = text::strip(db::text_of(h, "room_no"));
    if (!house.address.empty()) by_address_[house.address].push_back(id);
    if (!house.room_no.empty()) by_room_no_[house.room_no].push_back(id);
  }
}

HouseIndex::Noted HouseIndex::noted_of(const Record& r) {
  Noted n;
  n.cell = id_cell(field(r, "house_id"));
  n.raw = field(r, "house_id");
  n.address = text::strip(field(r, "house_address"));
  n.plate = label_plate(r, n.address);
  return n;
}

void HouseIndex::note(const Record& r) { noted_.push_back(noted_of(r)); }

void HouseIndex::settle() {
  Cells cells;
  std::map<long long, std::set<std::string>> labels;  // cell → the labels of its rows
  for (const Noted& n : noted_)
    if (n.cell && !n.plate.empty()) {
      cells[n.plate].insert(*n.cell);
      labels[*n.cell].insert(n.plate);
    }
  // Each label's cells without those whose rows are found in a house that
  // does not bear it.
  cells_ = cells;
  for (const Noted& n : noted_) {
    if (!n.cell || !labels.count(*n.cell)) continue;
    json found = own_house(n, cells);
    if (!found.is_number()) continue;
    for (const auto& plate : labels[*n.cell])
      if (plate != n.plate && !bears(found.get<long long>(), plate)) cells_[plate].erase(*n.cell);
  }
  for (const Noted& n : noted_) {
    if (!n.cell) continue;
    auto& found = learned_[n.raw];
    if (json own = own_house(n, cells_); own.is_number()) found.insert(own.get<long long>());
  }
  noted_.clear();
}

json HouseIndex::house_of(const Record& r) const {
  const Noted n = noted_of(r);
  json own = own_house(n, cells_);
  if (!own.is_null()) return own;
  if (auto it = learned_.find(n.raw); it != learned_.end() && it->second.size() == 1) return *it->second.begin();
  // No house bears the label: the row's own house, when it exists.
  if (n.cell && by_id_.count(*n.cell) && bearers(n).empty()) return *n.cell;
  return nullptr;
}

bool HouseIndex::bears(long long house, const std::string& plate) const {
  auto it = by_id_.find(house);
  return it != by_id_.end() && plate_number(it->second.room_no, plate) > 0;
}

std::set<long long> HouseIndex::bearers(const Noted& n) const {
  std::set<long long> out;
  if (auto it = by_address_.find(n.address); it != by_address_.end()) out.insert(it->second.begin(), it->second.end());
  if (!n.plate.empty())
    for (auto it = by_room_no_.lower_bound(n.plate); it != by_room_no_.end() && text::starts_with(it->first, n.plate);
         ++it)
      if (plate_number(it->first, n.plate) > 0) out.insert(it->second.begin(), it->second.end());
  return out;
}

// The house the row names for certain: its 房屋ID when it has no address or
// no other house bears the address, else the house that bears the address
// alone; null when neither tells.
json HouseIndex::own_house(const Noted& n, const Cells& cells) const {
  const bool exists = n.cell && by_id_.count(*n.cell);
  if (n.address.empty()) return exists ? json(*n.cell) : json(nullptr);
  const std::set<long long> bearing = bearers(n);
  if (bearing.empty()) return nullptr;
  if (exists && bearing.size() == 1 && *bearing.begin() == *n.cell) return *n.cell;
  if (auto it = by_address_.find(n.address); it != by_address_.end())
    return it->second.size() == 1 ? json(it->second[0]) : json(nullptr);
  if (n.plate.empty()) return nullptr;
  // The houses bearing the plate, numbered 1 to n, one house a number.
  std::map<long long, long long> numbered;
  for (auto it = by_room_no_.lower_bound(n.plate); it != by_room_no_.end() && text::starts_with(it->first, n.plate);
       ++it) {
    const long long k = plate_number(it->first, n.plate);
    if (k == 0) continue;
    if (it->second.size() != 1 || !numbered.emplace(k, it->second[0]).second) return nullptr;
  }
  if (numbered.size() == 1) return numbered.begin()->second;
  if (!n.cell) return nullptr;
  const auto under = cells.find(n.plate);
  if (numbered.empty() || under == cells.end() || under->second.size() != numbered.size() ||
      numbered.rbegin()->first != static_cast<long long>(numbered.size()))
    return nullptr;
  const auto at = under->second.find(*n.cell);
  if (at == under->second.end()) return nullptr;
  return numbered[std::distance(under->second.begin(), at) + 1];
}

}  // namespace velso::api::sheets
