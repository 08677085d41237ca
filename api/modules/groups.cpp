/*
 * Serves the villager groups over HTTP: listing, creating, changing and deleting them, listing a
 * group's households and assigning a household to a group. Handlers read and check their input
 * first, then do their database work inside one tx call. Writes add an operation log entry once tx
 * has returned, so a failed write leaves no entry. A group is linked to households through
 * households.group_id, which is why deletion counts them first and assignment checks that the
 * group exists.
 */
#include "api/modules/groups.hpp"

#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"

namespace velso::api::groups {

namespace {

namespace F = http::F;
using http::Type;

// Shared by create and update. An update that leaves out an optional field therefore resets it to
// the default here instead of keeping the stored value.
const http::Model kGroupIn("GroupIn", {schema::field("village_groups", "name").required().not_null(),
                                       schema::field("village_groups", "code").dflt(""),
                                       schema::field("village_groups", "leader_name").dflt(""),
                                       schema::field("village_groups", "phone").dflt(""),
                                       schema::field("village_groups", "remark").dflt(""),
                                       schema::field("village_groups", "sort_order").dflt(0)});
const http::Model kHouseholdGroupIn("HouseholdGroupIn", {schema::field("households", "group_id")});
const http::Model kListQuery("GroupListQuery", {F::str("q").dflt(""), F::integer("page").dflt(1).ge(1),
                                                F::integer("page_size").dflt(100).ge(1).le(500)});
const http::Model kHouseholdsQuery("GroupHouseholdsQuery",
                                   {F::integer("page").dflt(1).ge(1), F::integer("page_size").dflt(50).ge(1).le(500)});

struct GroupFields {
  std::string name, code, leader_name, phone, remark;
  long long sort_order = 0;
};

// The initialiser is positional and must follow the member order of GroupFields. The name is
// checked after trimming, because a name of blanks satisfies the model's required rule but would
// be stored empty.
GroupFields read_group(const http::Fields& b) {
  GroupFields g{text::strip(b.str("name")), text::strip(b.str("code")), text::strip(b.str("leader_name")),
                text::strip(b.str("phone")), text::strip(b.str("remark")), b.int_or("sort_order", 0)};
  if (g.name.empty()) fail(400, "请填写组别名称");
  return g;
}

json group_item(db::Row r) {
  // The check for the key comes first because indexing a missing one would add it to the row.
  for (const char* k : {"created_at", "updated_at"})
    if (r.contains(k)) r[k] = stamp_text(r[k]);
  return r;
}

// Takes the caller's connection so that the check runs in the same unit of work as the write that
// depends on it.
bool group_exists(Connection& c, long long gid) {
  return c.one("SELECT id FROM village_groups WHERE id=%s", {gid}).has_value();
}

}  // namespace

void register_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/groups", {.guard = Guard::user, .query = &kListQuery}, [](Ctx& c) {
    std::string q = text::strip(c.query.str("q"));
    long long page = c.query.int_or("page", 1), size = c.query.int_or("page_size", 100);
    return c.s.tx([&](Connection& conn) {
      std::string where;
      db::Args args;
      if (!q.empty()) {
        where = " WHERE " + db::any_contains_sql({"g.name", "g.code", "g.leader_name", "g.phone"}, q);
        std::string like = db::contains_pattern(q);
        // One copy of the pattern for each of the four searched columns. Another column in the
        // list above needs another copy here.
        args = {like, like, like, like};
      }
      const db::PageWindow win = db::page_window(page, size);
      // A copy, because the count below reuses args without the limit and the offset.
      db::Args page_args = args;
      page_args.push_back(win.limit);
      page_args.push_back(win.offset);
      auto rows = conn.query(
          "SELECT g.*, (SELECT COUNT(*) FROM households h WHERE h.group_id=g.id AND h.deleted_at IS NULL) AS household_count "
          "FROM village_groups g" + where + " ORDER BY g.sort_order ASC, g.id ASC LIMIT %s OFFSET %s",
          page_args);
      // A village has a few dozen groups: the first page usually holds them all.
      const long long short_total = db::total_of_short_page(win, rows.size());
      // A negative short_total means the page alone does not tell the total, and only then does
      // the count run, with the same filter as the page.
      json total = short_total >= 0 ? json(short_total)
                                    : conn.scalar("SELECT COUNT(*) AS c FROM village_groups g" + where, args);
      json items = json::array();
      for (auto& r : rows) items.push_back(group_item(std::move(r)));
      return ok({{"total", total}, {"items", items}});
    });
  });

  // Unpaged, in the same order as the main list, and with only the columns needed to offer a
  // choice.
  declare(app, s, "GET", "/api/groups/options", {.guard = Guard::user}, [](Ctx& c) {
    auto rows = c.s.tx([](Connection& conn) {
      return conn.query("SELECT id, name, code FROM village_groups ORDER BY sort_order ASC, id ASC");
    });
    return ok({{"items", rows}});
  });

  declare(app, s, "POST", "/api/groups", {.guard = Guard::write, .body = &kGroupIn}, [](Ctx& c) {
    GroupFields g = read_group(c.body);
    long long id = c.s.tx([&](Connection& conn) {
      return conn
          .exec("INSERT INTO village_groups (name, code, leader_name, phone, remark, sort_order) VALUES (%s,%s,%s,%s,%s,%s)",
                {g.name, g.code, g.leader_name, g.phone, g.remark, g.sort_order})
          .lastrowid;
    });
    c.s.write_log(c.me().id, "create", "group", id, g.name);
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/groups/{gid}", {.guard = Guard::write, .body = &kGroupIn}, [](Ctx& c) {
    long long gid = c.path_int("gid");
    GroupFields g = read_group(c.body);
    c.s.tx([&](Connection& conn) {
      // An UPDATE that matches no row is not an error, so without this check an unknown id would
      // be answered with ok.
      if (!group_exists(conn, gid)) fail(404, "组别不存在");
      conn.exec("UPDATE village_groups SET name=%s, code=%s, leader_name=%s, phone=%s, remark=%s, sort_order=%s WHERE id=%s",
                {g.name, g.code, g.leader_name, g.phone, g.remark, g.sort_order, gid});
    });
    c.s.write_log(c.me().id, "update", "group", gid, g.name);
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/groups/{gid}", {.guard = Guard::write}, [](Ctx& c) {
    long long gid = c.path_int("gid");
    std::string name = c.s.tx([&](Connection& conn) {
      // The name is read before the row goes, since the log entry written afterwards still needs
      // it.
      auto g = conn.one("SELECT id, name FROM village_groups WHERE id=%s", {gid});
      if (!g) fail(404, "组别不存在");
      // Soft-deleted households do not count, so they do not block the deletion.
      long long cnt = conn.scalar("SELECT COUNT(*) AS c FROM households WHERE group_id=%s AND deleted_at IS NULL", {gid})
                          .get<long long>();
      if (cnt > 0) fail(400, "仍有 " + std::to_string(cnt) + " 户归属该组别，请先改挂其他组别或清空后再删");
      conn.exec("DELETE FROM village_groups WHERE id=%s", {gid});
      // A name that is not text, such as null, becomes empty here instead of making get throw
      // after the DELETE.
      return (*g)["name"].is_string() ? (*g)["name"].get<std::string>() : std::string();
    });
    c.s.write_log(c.me().id, "delete", "group", gid, name);
    return ok({{"ok", true}});
  });

  declare(app, s, "GET", "/api/groups/{gid}/households", {.guard = Guard::user, .query = &kHouseholdsQuery}, [](Ctx& c) {
    long long gid = c.path_int("gid");
    long long page = c.query.int_or("page", 1), size = c.query.int_or("page_size", 50);
    return c.s.tx([&](Connection& conn) {
      auto g = conn.one("SELECT id, name FROM village_groups WHERE id=%s", {gid});
      // Separates an unknown group, answered with 404, from an existing one without households,
      // answered with total 0 and no items.
      if (!g) fail(404, "组别不存在");
      json total = conn.scalar("SELECT COUNT(*) AS c FROM households WHERE group_id=%s AND deleted_at IS NULL", {gid});
      // The LEFT JOIN keeps households that have no house; their building, unit, room and address
      // come back as null. An inner join would make the items disagree with the total.
      auto rows = conn.query(
          "SELECT h.id, h.household_no, h.head_name, hs.building, hs.unit, hs.room_no, hs.address AS house_address "
          "FROM households h LEFT JOIN houses hs ON hs.id=h.house_id "
          "WHERE h.group_id=%s AND h.deleted_at IS NULL ORDER BY h.id DESC LIMIT %s OFFSET %s",
          {gid, size, db::page_window(page, size).offset});
      return ok({{"group", *g}, {"total", total}, {"items", rows}});
    });
  });

  // The handler holds app by reference, so app must outlive the route. The change hook is looked
  // up on each request, not at registration, so it may be published after this route is declared.
  declare(app, s, "PUT", "/api/households/{hid}/group", {.guard = Guard::write, .body = &kHouseholdGroupIn},
          [&app](Ctx& c) {
            long long hid = c.path_int("hid");
            long long gid = c.body.int_or("group_id", 0);  // null or 0: no group
            c.s.tx([&](Connection& conn) {
              // Reads the old group_id before the UPDATE, because the history row below needs the
              // former value.
              auto h = conn.one("SELECT id, group_id FROM households WHERE id=%s AND deleted_at IS NULL", {hid});
              if (!h) fail(404, "户籍户不存在");
              // 0 skips the lookup since it means no group. Any other value, negative ones
              // included, must be an existing id.
              if (gid && !group_exists(conn, gid)) fail(400, "组别不存在");
              conn.exec("UPDATE households SET group_id=%s WHERE id=%s", {gid ? json(gid) : json(nullptr), hid});
              // With no hook published the group still changes, just without a history row. With
              // one, the row is written on the same connection as the UPDATE.
              if (const WriteChange* write = write_change_hook(app)) {
                const json& old = (*h)["group_id"];
                // A null group becomes empty text, the same form used for the new value: moving
                // from group 4 to none records "4" and "".
                std::string old_text = old.is_number() ? std::to_string(old.get<long long>()) : "";
                (*write)(conn, c.me().id, "household", hid, "update", "group_id", old_text,
                         gid ? std::to_string(gid) : "", "组别");
              }
            });
            c.s.write_log(c.me().id, "update", "household", hid, "group=" + (gid ? std::to_string(gid) : ""));
            return ok({{"ok", true}});
          });
}

}  // namespace velso::api::groups
