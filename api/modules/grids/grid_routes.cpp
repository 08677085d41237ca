// Grid routes: the list with staff and statistics, a grid's households, and
// the administrators' grid and staff writes.
#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/grids/grids.hpp"
#include "api/modules/grids/grids_internal.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"

namespace velso::api::grids {

namespace {

namespace F = http::F;

// Both limits are read from the column definitions, so the checks in normalize_buildings follow a
// change of the schema.
const size_t kBuildingMax = schema::column("grid_buildings", "building").type.chars;
const size_t kBuildingsMax = schema::column("grids", "buildings").type.chars;

// `buildings`: a list of texts or one comma-separated text; null gives none.
json normalize_buildings(const json& v) {
  // Brings each accepted form to one array of texts, on which read_grid relies. Null falls through
  // the empty branch and leaves the list empty.
  std::vector<std::string> list;
  if (v.is_null()) {
  } else if (v.is_string()) {
    list = split_buildings(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v) {
      std::string t;
      if (e.is_string()) t = e.get<std::string>();
      else if (e.is_number()) t = e.dump();
      else if (e.is_null()) continue;
      else throw http::ValueError("buildings should be texts");
      t = text::strip(t);
      if (!t.empty()) list.push_back(std::move(t));
    }
  } else if (v.is_number()) {
    // A bare number takes the same path as a text, so 12 gives the single building "12".
    list = split_buildings(v.dump());
  } else {
    throw http::ValueError("buildings should be a list of texts or a text");
  }
  // Two limits because the names are stored twice: each alone in grid_buildings, and all joined in
  // grids.buildings. Lengths are in characters, not bytes.
  for (const auto& b : list)
    if (text::utf8_length(b) > kBuildingMax)
      throw http::ValueError("a building name has at most " + std::to_string(kBuildingMax) + " characters");
  // Joined with the comma that the grid writes use, so separators count too: "A1" and "B2" make 5
  // characters.
  if (text::utf8_length(text::join(list, ",")) > kBuildingsMax)
    throw http::ValueError("the buildings have at most " + std::to_string(kBuildingsMax) + " characters together");
  return json(list);
}

const http::Model kGridIn("GridIn", {
                                        schema::field("grids", "name").required().not_null(),
                                        schema::field("grids", "code").dflt(""),
                                        schema::field("grids", "leader_name").dflt(""),
                                        schema::field("grids", "phone").dflt(""),
                                        schema::field("grids", "remark").dflt(""),
                                        schema::field("grids", "leader_user_id"),
                                        F::any("buildings").dflt(json::array()).normalize(normalize_buildings),
                                    });
const http::Model kGridStaffIn("GridStaffIn", {schema::field("grid_staff", "user_id").required().not_null(),
                                               schema::field("grid_staff", "is_leader").dflt(false).not_null()});
const http::Model kGridListQuery("GridListQuery", {F::boolean("mine").dflt(false)});
const http::Model kGridHouseholdsQuery("GridHouseholdsQuery", {
                                                                  F::str("q").dflt("").max_length(200),
                                                                  F::integer("page").dflt(1).ge(1),
                                                                  F::integer("page_size").dflt(50).ge(1).le(200),
                                                              });

// The body of a grid write after trimming. `leader_user_id` stays json so that a null can pass to
// the database as null.
struct GridValues {
  std::string name, code, leader_name, phone, remark;
  json leader_user_id;
  std::vector<std::string> buildings;
};

GridValues read_grid(const http::Fields& b) {
  GridValues g{text::strip(b.str("name")), text::strip(b.str("code")),   text::strip(b.str("leader_name")),
               text::strip(b.str("phone")), text::strip(b.str("remark")), b["leader_user_id"],
               {}};
  // Needs normalize_buildings to have run on the body: get<std::string> throws on an element that
  // is not a text.
  for (const auto& x : b["buildings"]) g.buildings.push_back(x.get<std::string>());
  return g;
}

// Replaces the grid's rows as a whole, so names dropped from the list disappear. IGNORE lets MySQL
// pass over a row that it refuses as a duplicate. Call it in the transaction that writes
// grids.buildings, so the text and the rows change together.
void write_building_rows(Connection& c, long long gid, const std::vector<std::string>& buildings) {
  c.exec("DELETE FROM grid_buildings WHERE grid_id=%s", {gid});
  for (const auto& b : buildings) c.exec("INSERT IGNORE INTO grid_buildings (grid_id, building) VALUES (%s,%s)", {gid, b});
}

bool grid_exists(Connection& c, long long gid) { return c.one("SELECT id FROM grids WHERE id=%s", {gid}).has_value(); }

// Loads buildings, staff and statistics for all listed grids at once and joins them by grid id in
// the final loop, instead of querying per grid.
json grid_list(Connection& c, const CurrentUser& me, bool mine) {
  std::vector<db::Row> grids;
  // As with disputes, the flag narrows the list only for users who are not administrators.
  if (mine && me.role != "admin")
    grids = c.query("SELECT * FROM grids WHERE id IN (SELECT grid_id FROM grid_staff WHERE user_id=%s) ORDER BY id", {me.id});
  else
    grids = c.query("SELECT * FROM grids ORDER BY id");
  json items = json::array();
  // Without this return, the staff query would be built with an empty IN list, which MySQL rejects
  // as a syntax error.
  if (grids.empty()) return items;
  auto lists = building_lists(c, grids);
  std::map<long long, json> staff;
  db::Args ids;
  for (const auto& g : grids) ids.push_back(g["id"]);
  // The order puts leaders first and then goes by row id. Rows of different grids may alternate,
  // but sorting them into the map keeps that order within each grid. The inner join drops staff
  // rows whose user no longer exists.
  for (const auto& r : c.query("SELECT gs.grid_id, gs.user_id, u.username, u.display_name, gs.is_leader "
                               "FROM grid_staff gs JOIN users u ON u.id=gs.user_id WHERE gs.grid_id IN (" +
                                   registry::placeholders(ids.size()) + ") ORDER BY gs.is_leader DESC, gs.id",
                               ids)) {
    json& list = staff[registry::as_id(r["grid_id"])];
    if (list.is_null()) list = json::array();
    list.push_back({{"user_id", r["user_id"]},
                    {"username", r["username"]},
                    {"display_name", r["display_name"]},
                    {"is_leader", registry::as_id(r["is_leader"]) == 1}});
  }
  auto stats = grid_stats(c, lists, current_month_start());
  for (auto& g : grids) {
    // The id has to be taken before the row is moved into with_stamp_texts below; after that g
    // must not be read.
    long long id = registry::as_id(g["id"]);
    const auto& list = lists[id];
    json item = with_stamp_texts(std::move(g));
    // Replaces the stored comma-separated text by one for display; `building_list` carries the
    // same names as an array for clients that need them one by one.
    item["buildings"] = text::join(list, "、");
    item["building_list"] = list;
    // A grid without staff answers with an empty array, so clients can loop over it without a null
    // test.
    item["staff"] = staff.count(id) ? staff[id] : json::array();
    item["stats"] = stats[id].to_json();
    items.push_back(std::move(item));
  }
  return items;
}

// Finds households through the building of their house: the grid's names form an IN list,
// optionally narrowed by a search. An unknown grid and a grid without buildings both give an empty
// page, not an error.
json grid_households(Connection& c, long long gid, const std::string& q, long long page, long long size) {
  auto grid = c.query("SELECT id, buildings FROM grids WHERE id=%s", {gid});
  std::vector<std::string> list = grid.empty() ? std::vector<std::string>{} : building_lists(c, grid)[gid];
  // Also keeps the IN list below from being empty.
  if (list.empty()) return {{"total", 0}, {"items", json::array()}, {"buildings", json::array()}};
  // Building names come first because their placeholders open the WHERE; the search patterns are
  // added after them.
  db::Args args(list.begin(), list.end());
  std::string where = " WHERE hs.building IN (" + registry::placeholders(list.size()) + ")";
  if (!q.empty()) {
    where += " AND " + db::any_contains_sql({"h.household_no", "h.head_name", "hs.address", "hs.room_no"}, q);
    std::string like = db::contains_pattern(q);
    // Four patterns for the four searched columns, in step with the condition above.
    args.insert(args.end(), {like, like, like, like});
  }
  // The inner join leaves out households without a house, which have no building to match.
  const std::string from = " FROM households h JOIN houses hs ON hs.id=h.house_id";
  long long total = registry::as_id(c.scalar("SELECT COUNT(*) AS n" + from + where, args));
  // The paging values go into a copy, so `args` keeps matching the filter alone.
  db::Args page_args = args;
  db::append_page(page_args, page, size);
  json items = json::array();
  // The household id ends the sort so that the order is fixed even for several households in one
  // room; otherwise a row could show up on two pages or on none.
  for (auto& r : c.query("SELECT h.*, hs.address AS house_address, hs.building, hs.unit, hs.room_no" + from + where +
                             " ORDER BY hs.building, hs.unit, hs.room_no, h.id LIMIT %s OFFSET %s",
                         page_args))
    items.push_back(with_stamp_texts(std::move(r)));
  return {{"total", total}, {"items", items}, {"buildings", list}};
}

// Narrows routes declared with Guard::write to administrators and gives each its own message. It
// has to be the first step of such a handler.
void require_admin_role(const Ctx& c, const char* detail) {
  if (c.me().role != "admin") fail(403, detail);
}

}  // namespace

void declare_grid_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/grids", {.guard = Guard::user, .query = &kGridListQuery}, [](Ctx& c) {
    bool mine = c.query.flag("mine", false);
    return ok({{"items", c.s.tx([&](Connection& conn) { return grid_list(conn, c.me(), mine); })}});
  });

  declare(app, s, "GET", "/api/grids/{gid}/households", {.guard = Guard::user, .query = &kGridHouseholdsQuery},
          [](Ctx& c) {
            long long gid = c.path_int("gid");
            // A search of spaces alone becomes empty and so sets no filter.
            std::string q = text::strip(c.query.str("q"));
            long long page = c.query.int_or("page", 1), size = c.query.int_or("page_size", 50);
            return ok(c.s.tx([&](Connection& conn) { return grid_households(conn, gid, q, page, size); }));
          });

  declare(app, s, "POST", "/api/grids", {.guard = Guard::write, .body = &kGridIn}, [](Ctx& c) {
    require_admin_role(c, "仅管理员可新建网格");
    GridValues g = read_grid(c.body);
    // Tests the trimmed name, so one made of spaces is refused before the transaction starts.
    if (g.name.empty()) fail(400, "请填写网格名称");
    // The new id is known only after the insert and is needed for the building rows, so both
    // writes run in this order within one transaction.
    long long id = c.s.tx([&](Connection& conn) {
      long long gid = conn.exec("INSERT INTO grids (name, code, buildings, remark, leader_user_id, leader_name, phone) "
                                "VALUES (%s,%s,%s,%s,%s,%s,%s)",
                                {g.name, g.code, text::join(g.buildings, ","), g.remark, g.leader_user_id, g.leader_name,
                                 g.phone})
                          .lastrowid;
      write_building_rows(conn, gid, g.buildings);
      return gid;
    });
    c.s.write_log(c.me().id, "create", "grid", id, c.body.str("name"));
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/grids/{gid}", {.guard = Guard::write, .body = &kGridIn}, [](Ctx& c) {
    require_admin_role(c, "仅管理员可修改网格");
    long long gid = c.path_int("gid");
    GridValues g = read_grid(c.body);
    c.s.tx([&](Connection& conn) {
      // Must precede the writes: an UPDATE that matches no row is no error, and the building rows
      // would then be written for a grid that does not exist.
      if (!grid_exists(conn, gid)) fail(404, "网格不存在");
      // Writes all seven columns, whichever fields the body carried, unlike the dispute update. A
      // client has to send the complete grid, since an omitted field is written with its default.
      conn.exec("UPDATE grids SET name=%s, code=%s, buildings=%s, remark=%s, leader_user_id=%s, leader_name=%s, phone=%s "
                "WHERE id=%s",
                {g.name, g.code, text::join(g.buildings, ","), g.remark, g.leader_user_id, g.leader_name, g.phone, gid});
      write_building_rows(conn, gid, g.buildings);
    });
    c.s.write_log(c.me().id, "update", "grid", gid, c.body.str("name"));
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/grids/{gid}", {.guard = Guard::admin}, [](Ctx& c) {
    long long gid = c.path_int("gid");
    c.s.tx([&](Connection& conn) {
      // No prior lookup is needed: a row count of zero means that there was no such grid.
      if (conn.exec("DELETE FROM grids WHERE id=%s", {gid}).rowcount <= 0) fail(404, "网格不存在");
    });
    c.s.write_log(c.me().id, "delete", "grid", gid);
    return ok({{"ok", true}});
  });

  // Adds a staff member or changes the leader flag of an existing one, so the same request can be
  // repeated without creating a second row.
  declare(app, s, "POST", "/api/grids/{gid}/staff", {.guard = Guard::admin, .body = &kGridStaffIn}, [](Ctx& c) {
    long long gid = c.path_int("gid");
    long long uid = c.body.int_or("user_id", 0);
    bool leader = c.body.flag("is_leader", false);
    c.s.tx([&](Connection& conn) {
      if (!grid_exists(conn, gid)) fail(404, "网格不存在");
      // The display name is fetched along with the existence check because a leader's name is
      // copied into the grid below.
      auto user = conn.one("SELECT id, display_name FROM users WHERE id=%s", {uid});
      // 400 and not 404, as the user id comes from the body while the grid id is part of the path.
      if (!user) fail(400, "用户不存在");
      if (conn.one("SELECT id FROM grid_staff WHERE grid_id=%s AND user_id=%s", {gid, uid}))
        conn.exec("UPDATE grid_staff SET is_leader=%s WHERE grid_id=%s AND user_id=%s", {leader ? 1 : 0, gid, uid});
      else
        conn.exec("INSERT INTO grid_staff (grid_id, user_id, is_leader) VALUES (%s,%s,%s)", {gid, uid, leader ? 1 : 0});
      // The grid row keeps its own copy of the leader's id and name, so an appointment has to
      // update it in the same transaction. A request without the leader flag leaves the grid row
      // alone.
      if (leader)
        conn.exec("UPDATE grids SET leader_user_id=%s, leader_name=%s WHERE id=%s",
                  {uid, db::text_of(*user, "display_name"), gid});
    });
    // Staff changes are logged as updates of the grid, with the user id in the detail text: user 7
    // gives "staff=7".
    c.s.write_log(c.me().id, "update", "grid", gid, "staff=" + std::to_string(uid));
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/grids/{gid}/staff/{uid}", {.guard = Guard::admin}, [](Ctx& c) {
    long long gid = c.path_int("gid");
    long long uid = c.path_int("uid");
    // The row count is not looked at, so removing someone who is not on the staff also answers ok
    // and is logged.
    c.s.tx([&](Connection& conn) { conn.exec("DELETE FROM grid_staff WHERE grid_id=%s AND user_id=%s", {gid, uid}); });
    c.s.write_log(c.me().id, "update", "grid", gid, "remove_staff=" + std::to_string(uid));
    return ok({{"ok", true}});
  });
}

}  // namespace velso::api::grids
