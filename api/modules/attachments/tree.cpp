#include <charconv>
#include <map>

#include "api/modules/attachments/attachments.hpp"
#include "util/text.hpp"

namespace velso::api::attachments {

namespace {

long long id_of(std::string_view digits) {
  long long v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

std::string or_label(std::string_view v, const char* none) {
  return text::strip(v).empty() ? std::string(none) : std::string(v);
}

// Appends {key: name, list_key: []} to list once per name (first met order) and answers its list.
json& child_list(json& list, std::map<std::string, size_t>& index, const char* key, const std::string& name,
                 const char* list_key) {
  auto [it, added] = index.emplace(name, list.size());
  if (added) list.push_back({{key, name}, {list_key, json::array()}});
  return list[it->second][list_key];
}

// Every house by building and unit with the households on it (those in the recycle bin too).
json building_tree(Connection& c) {
  json buildings = json::array();
  std::map<std::string, size_t> building_index;
  std::map<std::string, std::map<std::string, size_t>> unit_index;  // by building
  json* households = nullptr;
  long long last_house = 0;
  c.for_each(
      // Distinct column names: a row may be keyed by name.
      "SELECT ho.id AS house_id, ho.building, ho.unit, ho.room_no, ho.address, h.id AS household_id, "
      "h.household_no, h.head_name "
      "FROM houses ho LEFT JOIN households h ON h.house_id = ho.id "
      "ORDER BY ho.building, ho.unit, ho.room_no, ho.id, h.id",
      {}, [&](const db::RowView& r) {
        long long house_id = id_of(r.text(0));
        if (!households || house_id != last_house) {
          last_house = house_id;
          std::string building = or_label(r.text(1), "未分楼栋");
          json& units = child_list(buildings, building_index, "building", building, "units");
          json& rooms = child_list(units, unit_index[building], "unit", or_label(r.text(2), "未分单元"), "rooms");
          rooms.push_back({{"house_id", house_id},
                           {"room_no", std::string(r.text(3))},
                           {"address", std::string(r.text(4))},
                           {"households", json::array()}});
          households = &rooms.back()["households"];
        }
        if (!r.is_null(5))
          households->push_back(
              {{"id", id_of(r.text(5))}, {"household_no", std::string(r.text(6))}, {"head_name", std::string(r.text(7))}});
      });
  return buildings;
}

}  // namespace

void declare_building_tree(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/buildings/tree", {.guard = Guard::user}, [](Ctx& c) {
    return ok({{"items", c.s.tx([](Connection& conn) { return building_tree(conn); })}});
  });
}

}  // namespace velso::api::attachments
