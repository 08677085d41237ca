#include "api/registry/doorplate.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "api/schema/schema.hpp"
#include "util/text.hpp"

namespace velso::api::registry {

namespace {

std::string text_of(const db::Row& r, const char* k) {
  auto it = r.find(k);
  if (it == r.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

long long id_of(const db::Row& r, const char* k) {
  auto it = r.find(k);
  if (it == r.end() || !it->is_number()) return 0;
  return it->get<long long>();
}

long long count_of(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<long long>(d) : 0;
  }
  if (v.is_string()) {
    std::string s = text::strip(v.get<std::string>());
    std::string digits = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (!text::is_ascii_digits(digits) || digits.size() > 18) return 0;
    return std::strtoll(s.c_str(), nullptr, 10);
  }
  return 0;
}

// Every existing house's not-deleted households in house and household id
// order, with head and group names.
const char* const kMapSql =
    "SELECT ho.id AS house_id, ho.room_no, hh.head_name, g.name AS group_name "
    "FROM households hh JOIN houses ho ON ho.id = hh.house_id "
    "LEFT JOIN village_groups g ON g.id = hh.group_id "
    "WHERE hh.head_name IS NOT NULL AND hh.head_name <> '' AND (hh.deleted_at IS NULL OR hh.deleted_at = '') "
    "ORDER BY ho.id, hh.id";
const char* const kMapSqlAnyState =
    "SELECT ho.id AS house_id, ho.room_no, hh.head_name, g.name AS group_name "
    "FROM households hh JOIN houses ho ON ho.id = hh.house_id "
    "LEFT JOIN village_groups g ON g.id = hh.group_id "
    "WHERE hh.head_name IS NOT NULL AND hh.head_name <> '' "
    "ORDER BY ho.id, hh.id";

}  // namespace

std::string doorplate(std::string_view group_name, std::string_view head_name, int index) {
  std::string head = text::strip(head_name);
  if (head.empty()) return "";
  std::string out = text::strip(group_name) + head + "屋";
  if (index > 0) out += std::to_string(index + 1);
  return out;
}

std::string house_address_label(std::string_view group_name, std::string_view head_name, long long member_count) {
  std::string plate = doorplate(group_name, head_name, 0);
  if (plate.empty()) return "";
  if (member_count > 0) plate += "（" + std::to_string(member_count) + "人）";
  return plate;
}

std::string house_address_label(std::string_view group_name, std::string_view head_name, const json& member_count) {
  return house_address_label(group_name, head_name, count_of(member_count));
}

std::map<long long, std::string> household_address_labels(db::Connection& c, const std::vector<long long>& household_ids) {
  std::map<long long, std::string> out;
  constexpr size_t kChunk = 500;
  for (size_t start = 0; start < household_ids.size(); start += kChunk) {
    size_t end = std::min(household_ids.size(), start + kChunk);
    std::string marks;
    db::Args args;
    for (size_t i = start; i < end; ++i) {
      marks += marks.empty() ? "%s" : ",%s";
      args.push_back(household_ids[i]);
    }
    auto rows = c.query(
        "SELECT hh.id, hh.head_name, g.name AS group_name, "
        "(SELECT COUNT(*) FROM residents r WHERE r.household_id = hh.id AND r.deleted_at IS NULL "
        "AND (r.life_status IS NULL OR r.life_status = '在世')) AS member_count "
        "FROM households hh LEFT JOIN village_groups g ON g.id = hh.group_id WHERE hh.id IN (" +
            marks + ")",
        args);
    for (const auto& r : rows)
      out[id_of(r, "id")] = house_address_label(text_of(r, "group_name"), text_of(r, "head_name"), r["member_count"]);
  }
  return out;
}

DoorplateMap doorplate_map(db::Connection& c) {
  std::vector<db::Row> rows;
  try {
    rows = c.query(kMapSql);
  } catch (const db::Error&) {
    try {
      rows = c.query(kMapSqlAnyState);
    } catch (const db::Error&) {
      return {};
    }
  }
  // The first household with a non-blank head decides the house's pair.
  struct House {
    long long id;
    std::string group, head, room_no;
  };
  std::vector<House> houses;
  for (const auto& r : rows) {
    long long hid = id_of(r, "house_id");
    if (!houses.empty() && houses.back().id == hid) continue;
    std::string head = text::strip(text_of(r, "head_name"));
    if (head.empty()) continue;
    houses.push_back({hid, text::strip(text_of(r, "group_name")), std::move(head), text_of(r, "room_no")});
  }
  // Houses come in id order, so numbering within each pair follows it.
  std::map<std::pair<std::string, std::string>, int> next_index;
  DoorplateMap map;
  for (auto& h : houses) {
    int index = next_index[{h.group, h.head}]++;
    map[h.id] = {h.head, doorplate(h.group, h.head, index), std::move(h.room_no)};
  }
  return map;
}

int rewrite_doorplates(db::Connection& c, const DoorplateMap& map) {
  int changed = 0;
  for (const auto& [id, e] : map) {
    if (text::strip(e.room_no) == e.doorplate) continue;
    try {
      c.exec("UPDATE houses SET room_no = %s WHERE id = %s", {e.doorplate, id});
      ++changed;
    } catch (const db::err::DataError&) {
      // Longer than the column allows: the house keeps its stored value.
    }
  }
  return changed;
}

int rewrite_doorplates(db::Connection& c) { return rewrite_doorplates(c, doorplate_map(c)); }

void rewrite_doorplates_quietly(db::Connection& c) {
  try {
    rewrite_doorplates(c);
  } catch (...) {
  }
}

DoorplateMap refresh_doorplates(db::Connection& c) {
  DoorplateMap map = doorplate_map(c);
  try {
    rewrite_doorplates(c, map);
  } catch (...) {
  }
  return map;
}

void serve_houses(std::vector<db::Row>& rows, const DoorplateMap& map) {
  for (auto& r : rows) {
    auto it = map.find(id_of(r, "id"));
    if (it != map.end()) {
      r["head_name"] = it->second.head_name;
      r["doorplate"] = it->second.doorplate;
      r["room_no"] = it->second.doorplate;
    } else {
      if (!r.contains("head_name") || r["head_name"].is_null()) r["head_name"] = "";
      r["doorplate"] = text::strip(text_of(r, "room_no"));
    }
  }
}

void ensure_house_coordinates(db::Connection& c) {
  schema::ensure_column(c, "houses", "lat", "ALTER TABLE houses ADD COLUMN lat REAL",
                        "ALTER TABLE houses ADD COLUMN lat DECIMAL(10,7) NULL COMMENT '纬度' AFTER remark");
  schema::ensure_column(c, "houses", "lng", "ALTER TABLE houses ADD COLUMN lng REAL",
                        "ALTER TABLE houses ADD COLUMN lng DECIMAL(10,7) NULL COMMENT '经度' AFTER lat");
}

HousePage list_houses(db::Connection& c, const std::string& q, const std::string& building, long long offset,
                      long long limit) {
  return list_houses(c, q, building, offset, limit, refresh_doorplates(c));
}

HousePage list_houses(db::Connection& c, const std::string& q, const std::string& building, long long offset,
                      long long limit, const DoorplateMap& map) {
  std::string where = " WHERE 1=1";
  db::Args args;
  std::string kw = text::strip(q);
  if (!kw.empty()) {
    where += " AND " + db::any_contains_sql({"building", "unit", "room_no", "address"}, kw);
    std::string p = contains_pattern(kw);
    args.insert(args.end(), {p, p, p, p});
  }
  std::string b = text::strip(building);
  if (!b.empty()) {
    where += " AND " + db::contains_sql("building", b);
    args.push_back(contains_pattern(b));
  }
  HousePage page;
  json total = c.scalar("SELECT COUNT(*) FROM houses" + where, args);
  page.total = total.is_number() ? total.get<long long>() : 0;
  args.push_back(limit);
  args.push_back(offset);
  page.items = c.query("SELECT * FROM houses" + where + " ORDER BY id DESC LIMIT %s OFFSET %s", args);
  serve_houses(page.items, map);
  return page;
}

}  // namespace velso::api::registry
