// GET /api/buildings/tree: every house by building and unit with the
// households on it, written as JSON text while the ordered rows are read.
#include <map>
#include <vector>

#include "api/modules/attachments/attachments.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace velso::api::attachments {

namespace {

using jsonwrite::append_string;


std::string or_label(std::string_view v, const char* none) {
  return text::strip(v).empty() ? std::string(none) : std::string(v);
}

// Buildings and units in first-met order, each unit's rooms as JSON text.
// Rows come ordered by building and unit, but blank labels and the labels
// standing for them meet again later, so a unit's text grows wherever its
// rows turn up and the units are joined at the end.
struct Unit {
  std::string label, rooms;
};
struct Building {
  std::string label;
  std::vector<Unit> units;
  std::map<std::string, size_t> unit_index;
};

// Every house (those of households in the recycle bin too) as the reply
// {"items": [{"building", "units": [{"unit", "rooms": [{"house_id",
// "room_no", "address", "households": [{"id", "household_no",
// "head_name"}]}]}]}]}.
std::string building_tree_reply(Connection& c) {
  std::vector<Building> buildings;
  std::map<std::string, size_t> building_index;
  std::string* rooms = nullptr;  // the text of the unit of the open room
  bool open_room = false, first_household = true;
  long long last_house = 0;
  auto close_room = [&] {
    if (open_room) *rooms += "]}";
    open_room = false;
  };
  c.for_each(
      "SELECT ho.id AS house_id, ho.building, ho.unit, ho.room_no, ho.address, h.id AS household_id, "
      "h.household_no, h.head_name "
      "FROM houses ho LEFT JOIN households h ON h.house_id = ho.id "
      "ORDER BY ho.building, ho.unit, ho.room_no, ho.id, h.id",
      {}, [&](const db::RowView& r) {
        const long long house_id = r.integer(0);
        if (!open_room || house_id != last_house) {
          close_room();
          last_house = house_id;
          std::string building = or_label(r.text(1), "未分楼栋");
          auto [b, new_building] = building_index.emplace(building, buildings.size());
          if (new_building) buildings.push_back({std::move(building), {}, {}});
          Building& bd = buildings[b->second];
          std::string unit = or_label(r.text(2), "未分单元");
          auto [u, new_unit] = bd.unit_index.emplace(unit, bd.units.size());
          if (new_unit) bd.units.push_back({std::move(unit), {}});
          rooms = &bd.units[u->second].rooms;
          if (!rooms->empty()) *rooms += ',';
          *rooms += "{\"house_id\":";
          *rooms += std::to_string(house_id);
          *rooms += ",\"room_no\":";
          append_string(*rooms, r.text(3));
          *rooms += ",\"address\":";
          append_string(*rooms, r.text(4));
          *rooms += ",\"households\":[";
          open_room = true;
          first_household = true;
        }
        if (r.is_null(5)) return;
        if (!first_household) *rooms += ',';
        first_household = false;
        *rooms += "{\"id\":";
        *rooms += std::to_string(r.integer(5));
        *rooms += ",\"household_no\":";
        append_string(*rooms, r.text(6));
        *rooms += ",\"head_name\":";
        append_string(*rooms, r.text(7));
        *rooms += '}';
      });
  close_room();

  size_t size = 16;
  for (const auto& b : buildings)
    for (const auto& u : b.units) size += u.rooms.size() + u.label.size() + b.label.size() + 48;
  std::string out;
  out.reserve(size);
  out += "{\"items\":[";
  for (size_t i = 0; i < buildings.size(); ++i) {
    Building& b = buildings[i];
    if (i) out += ',';
    out += "{\"building\":";
    append_string(out, b.label);
    out += ",\"units\":[";
    for (size_t k = 0; k < b.units.size(); ++k) {
      if (k) out += ',';
      out += "{\"unit\":";
      append_string(out, b.units[k].label);
      out += ",\"rooms\":[";
      out += b.units[k].rooms;
      out += "]}";
      std::string().swap(b.units[k].rooms);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace

void declare_building_tree(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/buildings/tree", {.guard = Guard::user}, [](Ctx& c) {
    return Response::bytes(c.s.tx([](Connection& conn) { return building_tree_reply(conn); }), "application/json");
  });
}

}  // namespace velso::api::attachments
