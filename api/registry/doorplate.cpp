/*
 * Derives a plate text for each house from the first household on it, stores that text in
 * houses.room_no and puts it on served house rows. A full pass reads households by house id into a
 * map and writes the entries whose stored value differs. A scoped pass starts from the (group,
 * head) pairs a household write touched, widens them to candidate houses and hands a smaller map
 * to the same writer. Numbering rests on row order, so both passes have to read houses by
 * ascending id and pick the first household alike.
 */
#include "api/registry/doorplate.hpp"

#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "api/schema/schema.hpp"
#include "util/text.hpp"

namespace velso::api::registry {

namespace {

// A missing column and an SQL null both read as empty text, so callers test for emptiness alone. A
// value that is not text comes back in its JSON form: the number 12 gives "12".
std::string text_of(const db::Row& r, const char* k) {
  auto it = r.find(k);
  if (it == r.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// 0 stands for no id: a missing, null or non-numeric column gives it, and the lookups below then
// find no group for it.
long long id_of(const db::Row& r, const char* k) {
  auto it = r.find(k);
  if (it == r.end() || !it->is_number()) return 0;
  return it->get<long long>();
}

long long count_of(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound keeps the cast within long long, whose limit is near 9.22e18; casting a NaN, an
    // infinity or a larger double would be undefined.
    return std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<long long>(d) : 0;
  }
  if (v.is_string()) {
    std::string s = text::strip(v.get<std::string>());
    // The sign is set aside for the digit test only. strtoll parses s with its sign, so " -5 "
    // gives -5.
    std::string digits = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    // Any 18-digit number fits a long long, so strtoll cannot run into its limit; longer texts
    // count as 0.
    if (!text::is_ascii_digits(digits) || digits.size() > 18) return 0;
    return std::strtoll(s.c_str(), nullptr, 10);
  }
  return 0;
}

// Every existing house's not-deleted households in house and household id
// order, with head and group names.
const std::string kMapWhere =
    "SELECT ho.id AS house_id, ho.room_no, hh.head_name, g.name AS group_name "
    "FROM households hh JOIN houses ho ON ho.id = hh.house_id "
    "LEFT JOIN village_groups g ON g.id = hh.group_id "
    "WHERE hh.head_name IS NOT NULL AND hh.head_name <> '' AND (hh.deleted_at IS NULL OR hh.deleted_at = '')";
// Kept apart from kMapWhere so that households_on can put its id condition in between. The loops
// below need a house's rows side by side, lowest household id first.
const char* const kMapOrder = " ORDER BY ho.id, hh.id";
// Fallback without the deleted_at test, for a households table that cannot answer the first query,
// such as one lacking that column.
const char* const kMapSqlAnyState =
    "SELECT ho.id AS house_id, ho.room_no, hh.head_name, g.name AS group_name "
    "FROM households hh JOIN houses ho ON ho.id = hh.house_id "
    "LEFT JOIN village_groups g ON g.id = hh.group_id "
    "WHERE hh.head_name IS NOT NULL AND hh.head_name <> '' "
    "ORDER BY ho.id, hh.id";

}  // namespace

// The head is checked before the group is used, so a group name alone makes no plate. Group A and
// head B give AB屋 for index 0 and AB屋2 for index 1.
std::string doorplate(std::string_view group_name, std::string_view head_name, int index) {
  std::string head = text::strip(head_name);
  if (head.empty()) return "";
  std::string out = text::strip(group_name) + head + "屋";
  if (index > 0) out += std::to_string(index + 1);
  return out;
}

// Since the index is fixed at 0, the label can differ from the plate of a head's second house.
// Four members give AB屋（4人）.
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
  // Limits the parameters of one statement: 1200 ids go out as 500, 500 and 200.
  constexpr size_t kChunk = 500;
  for (size_t start = 0; start < household_ids.size(); start += kChunk) {
    size_t end = std::min(household_ids.size(), start + kChunk);
    std::string marks;
    db::Args args;
    for (size_t i = start; i < end; ++i) {
      // One placeholder for each argument. The outer loop runs only while ids are left, so the IN
      // list is never empty.
      marks += marks.empty() ? "%s" : ",%s";
      args.push_back(household_ids[i]);
    }
    // The left join keeps households without a group, and the subquery gives 0 for one without
    // members, where a plain join would drop the row. There is no deleted_at test on the household
    // itself, so deleted ones get a label too.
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

// When both queries fail the map is empty, and the writer then has nothing to change, so a failed
// read does not blank any stored value.
DoorplateMap doorplate_map(db::Connection& c) {
  std::vector<db::Row> rows;
  try {
    rows = c.query(kMapWhere + kMapOrder);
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
    // Comparing with the last stored house is enough because a house's rows are adjacent. A house
    // is stored only once a head survives trimming, so a blank first household passes the house on
    // to the next one.
    if (!houses.empty() && houses.back().id == hid) continue;
    std::string head = text::strip(text_of(r, "head_name"));
    if (head.empty()) continue;
    houses.push_back({hid, text::strip(text_of(r, "group_name")), std::move(head), text_of(r, "room_no")});
  }
  // Houses come in id order, so numbering within each pair follows it.
  std::map<std::pair<std::string, std::string>, int> next_index;
  DoorplateMap map;
  for (auto& h : houses) {
    // A new pair starts at 0 and the increment comes after the read: houses 3, 7 and 9 of one pair
    // get 0, 1 and 2, and their plates end in 屋, 屋2 and 屋3.
    int index = next_index[{h.group, h.head}]++;
    map[h.id] = {h.head, doorplate(h.group, h.head, index), std::move(h.room_no)};
  }
  return map;
}

namespace {

// The read value stays untrimmed, since the update compares it with the column as stored; trimming
// it would make a padded value never match.
struct PlateChange {
  long long id;
  std::string read, plate;  // room_no as the map read it, and the doorplate
};

// One statement for a batch: each house changes only while it holds what
// was read. Counts the houses changed.
long long write_plates(db::Connection& c, const std::vector<PlateChange>& batch) {
  // The CASE placeholders stand before the WHERE placeholders, so the arguments are collected in
  // two lists and joined in that order. Two houses bind id1, plate1, id2, plate2, id1, read1, id2,
  // read2.
  std::string cases, where;
  db::Args args, where_args;
  for (const auto& p : batch) {
    cases += " WHEN %s THEN %s";
    args.insert(args.end(), {p.id, p.plate});
    where += std::string(where.empty() ? "" : " OR ") + "(id = %s AND COALESCE(room_no, '') = %s)";
    where_args.insert(where_args.end(), {p.id, p.read});
  }
  args.insert(args.end(), where_args.begin(), where_args.end());
  // The WHERE admits only ids that have a CASE branch; without it every other house would get the
  // CASE's null. COALESCE lets a null column match the empty text it was read as. The batch must
  // not be empty, or both clauses would have no content.
  return c.exec("UPDATE houses SET room_no = CASE id" + cases + " END WHERE " + where, args).rowcount;
}

}  // namespace

int rewrite_doorplates(db::Connection& c, const DoorplateMap& map) {
  std::vector<PlateChange> changes;
  for (const auto& [id, e] : map)
    if (text::strip(e.room_no) != e.doorplate) changes.push_back({id, e.room_no, e.doorplate});
  constexpr size_t kBatch = 200;
  long long changed = 0;
  for (size_t start = 0; start < changes.size(); start += kBatch) {
    // The last batch ends with the list: 450 changes make batches of 200, 200 and 50.
    const std::vector<PlateChange> batch(changes.begin() + start,
                                         changes.begin() + std::min(changes.size(), start + kBatch));
    try {
      changed += write_plates(c, batch);
    } catch (const db::err::DataError&) {
      // A doorplate longer than the column allows: that house keeps its stored value.
      for (const auto& one : batch) {
        // The failed batch threw before anything was added to changed, so writing its houses one
        // at a time counts none of them twice.
        try {
          changed += write_plates(c, {one});
        } catch (const db::err::DataError&) {
        }
      }
    }
  }
  return static_cast<int>(changed);
}

int rewrite_doorplates(db::Connection& c) { return rewrite_doorplates(c, doorplate_map(c)); }

// Houses and pairs are recorded independently: a blank head still adds its house, and a missing
// house still adds its pair. groups and heads must grow together, because the reader matches them
// by position.
void DoorplateScope::add(const json& house_id, const json& group_id, const json& head_name) {
  if (house_id.is_number() && house_id.get<long long>() > 0) houses.push_back(house_id.get<long long>());
  std::string head = text::strip(head_name.is_string() ? head_name.get<std::string>() : "");
  if (head.empty()) return;
  groups.push_back(group_id.is_number() ? group_id.get<long long>() : 0);
  heads.push_back(std::move(head));
}

namespace {

using Pair = std::pair<std::string, std::string>;  // trimmed group name, trimmed head name

// The not-deleted households with a head on the houses, in house and
// household id order.
std::vector<db::Row> households_on(db::Connection& c, const std::set<long long>& houses) {
  // The ids come from a set, so the chunks cover ascending ranges, and appending their rows keeps
  // the order valid across chunks.
  std::vector<db::Row> out;
  const std::vector<long long> ids(houses.begin(), houses.end());
  constexpr size_t kChunk = 500;
  for (size_t start = 0; start < ids.size(); start += kChunk) {
    const size_t end = std::min(ids.size(), start + kChunk);
    std::string marks;
    db::Args args;
    for (size_t i = start; i < end; ++i) {
      marks += marks.empty() ? "%s" : ",%s";
      args.push_back(ids[i]);
    }
    // The id condition can simply follow kMapWhere because the OR in there is in parentheses.
    // There is no fallback query here; a database error goes to the caller.
    for (auto& r : c.query(kMapWhere + " AND ho.id IN (" + marks + ")" + kMapOrder, args))
      out.push_back(std::move(r));
  }
  return out;
}

// The pair carries the group's name, not its id, so two groups with the same trimmed name share
// one numbering, as in doorplate_map.
Pair pair_of(const db::Row& r) {
  return {text::strip(text_of(r, "group_name")), text::strip(text_of(r, "head_name"))};
}

// SQLite: the households of the groups (and of none, when ungrouped) whose
// stored head name may trim to one of the heads, each a range of the group
// and head-name index: a name that starts with the head (any trailing white
// space), or one that starts with a byte white space can start with (ASCII
// up to the space; U+0085 and U+00A0; U+1680, U+2000 to U+205F and U+3000).
// Every name that trims to a head is among them; the caller compares.
// Deleted households come too (deleted_at tells them): a filter on it could
// steer a probe to another index.
std::vector<db::Row> sqlite_head_ranges(db::Connection& c, const std::set<long long>& groups, bool ungrouped,
                                        const std::set<std::string>& heads) {
  // A condition on the head name with the arguments for its own placeholders, in order.
  struct Range {
    std::string sql;
    db::Args args;
  };
  std::vector<Range> ranges;
  // In byte order x'FF' sorts after any UTF-8 text, so the range for A takes in "A" and "A " but
  // also "AB", which the caller's comparison drops.
  for (const auto& h : heads)
    ranges.push_back({"hh.head_name >= %s AND hh.head_name < %s || CAST(x'FF' AS TEXT)", {h, h}});
  if (!heads.empty()) {
    // The ranges follow lead bytes: '!' is the byte after the space, C2 begins U+0085 and U+00A0,
    // and E1, E2 and E3 begin the three-byte spaces.
    ranges.push_back({"hh.head_name < '!'", {}});
    ranges.push_back({"hh.head_name >= CAST(x'C2' AS TEXT) AND hh.head_name < CAST(x'C3' AS TEXT)", {}});
    ranges.push_back({"hh.head_name >= CAST(x'E1' AS TEXT) AND hh.head_name < CAST(x'E4' AS TEXT)", {}});
  }
  std::vector<json> owners(groups.begin(), groups.end());
  // A JSON null marks the households without a group; they need IS NULL, since a comparison with
  // NULL matches no row.
  if (ungrouped) owners.push_back(nullptr);
  // Each part one probe of the index; a statement of at most kParts parts
  // (SQLite caps a compound SELECT at 500).
  constexpr int kParts = 100;
  std::vector<db::Row> out;
  std::string sql;
  db::Args args;
  int parts = 0;
  // Text, arguments and count are reset together so that the next statement starts with matching
  // ones. With nothing pending it returns at once, which covers the final call after an exact
  // multiple of kParts.
  auto run = [&] {
    if (sql.empty()) return;
    for (auto& r : c.query(sql, args))
      if (text_of(r, "deleted_at").empty()) out.push_back(std::move(r));
    sql.clear();
    args.clear();
    parts = 0;
  };
  for (const json& g : owners) {
    for (const auto& r : ranges) {
      sql += std::string(sql.empty() ? "" : " UNION ALL ") +
             "SELECT hh.house_id, hh.head_name, hh.group_id, hh.deleted_at FROM households hh WHERE " +
             (g.is_null() ? "hh.group_id IS NULL" : "hh.group_id = %s") + " AND " + r.sql;
      // The group id is bound first, as its placeholder stands before those of the range.
      if (!g.is_null()) args.push_back(g);
      args.insert(args.end(), r.args.begin(), r.args.end());
      if (++parts == kParts) run();
    }
  }
  run();
  // A row can appear twice, as the ranges for A and AB both hold "AB"; the caller gathers house
  // ids in a set, so repeats do no harm.
  return out;
}

int rewrite_scoped(db::Connection& c, const DoorplateScope& scope) {
  // Every group's trimmed name: the pairs name groups, several may bear one name.
  std::map<long long, std::string> name_of;
  std::map<std::string, std::vector<long long>> ids_named;
  for (const auto& g : c.query("SELECT id, name FROM village_groups")) {
    const std::string name = text::strip(text_of(g, "name"));
    name_of[id_of(g, "id")] = name;
    ids_named[name].push_back(id_of(g, "id"));
  }
  std::set<Pair> pairs;
  for (size_t i = 0; i < scope.heads.size(); ++i) {
    // A group id of 0, or one without a row, gives the empty name, just as the left join of the
    // map query does.
    auto it = name_of.find(scope.groups[i]);
    pairs.insert({it == name_of.end() ? "" : it->second, scope.heads[i]});
  }
  const std::set<long long> own(scope.houses.begin(), scope.houses.end());
  // All households on the scope's houses add their pairs, not only the written one: when the first
  // household leaves, the next takes over the plate and its pair has to be renumbered.
  for (const auto& r : households_on(c, own)) pairs.insert(pair_of(r));
  if (pairs.empty()) return 0;

  // The houses of the pairs' households, found through their groups and
  // head names (any stored form of the name contains the trimmed one).
  std::set<long long> groups;
  std::set<std::string> heads;
  bool ungrouped = false;
  for (const auto& [group, head] : pairs) {
    if (head.empty()) continue;
    heads.insert(head);
    // The empty name stands for no group as well as for groups whose stored name is blank, so both
    // are searched.
    if (group.empty()) ungrouped = true;
    if (auto it = ids_named.find(group); it != ids_named.end()) groups.insert(it->second.begin(), it->second.end());
  }
  std::vector<db::Row> found;
  if (c.is_sqlite()) {
    found = sqlite_head_ranges(c, groups, ungrouped, heads);
  } else {
    std::string cond;
    db::Args args;
    for (long long g : groups) {
      cond += cond.empty() ? "hh.group_id IN (%s" : ",%s";
      args.push_back(g);
    }
    if (!cond.empty()) cond += ")";
    if (ungrouped) cond += std::string(cond.empty() ? "" : " OR ") + "hh.group_id IS NULL";
    std::string named;
    for (const auto& h : heads) {
      named += (named.empty() ? "" : " OR ") + db::contains_sql("hh.head_name", h);
      args.push_back(db::contains_pattern(h));
    }
    // A non-empty cond means that a pair with a head was kept, so named has content too. The group
    // ids were bound before the patterns, in the order of the text.
    if (!cond.empty())
      found = c.query("SELECT hh.house_id, hh.head_name, hh.group_id FROM households hh "
                      "WHERE (hh.deleted_at IS NULL OR hh.deleted_at = '') AND (" +
                          cond + ") AND (" + named + ")",
                      args);
  }
  std::set<long long> houses = own;
  // Groups and heads are searched crosswise: A in group 1 and B in group 2 also bring B in group
  // 1. The exact test on the trimmed pair removes such rows.
  for (const auto& r : found) {
    auto g = name_of.find(id_of(r, "group_id"));
    if (id_of(r, "house_id") > 0 && pairs.count({g == name_of.end() ? "" : g->second, text::strip(text_of(r, "head_name"))}))
      houses.insert(id_of(r, "house_id"));
  }

  // Each house's first household decides its pair; houses number in id order.
  std::map<Pair, int> next_index;
  DoorplateMap map;
  long long last = 0;
  // The houses are read again in full, because a match shows only that some household there has
  // the pair, while the plate belongs to the first one.
  for (const auto& r : households_on(c, houses)) {
    const long long hid = id_of(r, "house_id");
    Pair p = pair_of(r);
    if (hid == last || p.second.empty()) continue;
    // Set before the pair test; otherwise a later household could claim a house whose first
    // household has a pair outside the scope.
    last = hid;
    if (!pairs.count(p)) continue;
    const int index = next_index[p]++;
    map[hid] = {p.second, doorplate(p.first, p.second, index), text_of(r, "room_no")};
  }
  return rewrite_doorplates(c, map);
}

}  // namespace

// Swallows exceptions of every type, so trouble with the plates does not reach the caller. room_no
// then keeps its older values until a later rewrite.
void rewrite_doorplates_quietly(db::Connection& c, const DoorplateScope& scope) {
  try {
    rewrite_scoped(c, scope);
  } catch (...) {
  }
}

// The map is built before the write, so its room_no fields hold the earlier stored values while
// its plates are the new ones.
DoorplateMap refresh_doorplates(db::Connection& c) {
  DoorplateMap map = doorplate_map(c);
  try {
    rewrite_doorplates(c, map);
  } catch (...) {
  }
  return map;
}

// A mapped row takes its plate from the map even in room_no, so what is served does not depend on
// whether the write went through.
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

// lat has to be added first, because the MySQL statement for lng places its column after lat.
void ensure_house_coordinates(db::Connection& c) {
  schema::ensure_column(c, "houses", "lat", "ALTER TABLE houses ADD COLUMN lat REAL",
                        "ALTER TABLE houses ADD COLUMN lat DECIMAL(10,7) NULL COMMENT '纬度' AFTER remark");
  schema::ensure_column(c, "houses", "lng", "ALTER TABLE houses ADD COLUMN lng REAL",
                        "ALTER TABLE houses ADD COLUMN lng DECIMAL(10,7) NULL COMMENT '经度' AFTER lat");
}

HousePage list_houses(db::Connection& c, const std::string& q, const std::string& building, long long offset,
                      long long limit) {
  // The refresh comes before the search because q is matched against the stored room_no, and new
  // plates can be found only once written.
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
    // One pattern for each of the four columns searched above.
    args.insert(args.end(), {p, p, p, p});
  }
  std::string b = text::strip(building);
  if (!b.empty()) {
    where += " AND " + db::contains_sql("building", b);
    args.push_back(contains_pattern(b));
  }
  HousePage page;
  // Counted before the limit and offset are appended, so both statements share the same conditions
  // and leading arguments.
  json total = c.scalar("SELECT COUNT(*) FROM houses" + where, args);
  page.total = total.is_number() ? total.get<long long>() : 0;
  args.push_back(limit);
  args.push_back(offset);
  page.items = c.query("SELECT * FROM houses" + where + " ORDER BY id DESC LIMIT %s OFFSET %s", args);
  serve_houses(page.items, map);
  return page;
}

}  // namespace velso::api::registry
