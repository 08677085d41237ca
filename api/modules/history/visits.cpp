// Visit (patrol) records of households and residents.
#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/history/history.hpp"
#include "api/registry/households.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"

namespace velso::api::history {

namespace {

namespace F = http::F;
using registry::as_id;

// Shared by create and update. An update therefore replaces the whole record: a field left out of
// the body is written with its default or null. That a household or a resident is needed is
// checked in the create route, not here.
const http::Model kVisitIn("VisitIn", {
    schema::field("visit_records", "household_id").blank_to_null(),
    schema::field("visit_records", "resident_id").blank_to_null(),
    schema::field("visit_records", "visit_date").required().not_null(),
    schema::field("visit_records", "visit_type").dflt("巡查").not_null(),
    schema::field("visit_records", "reason").dflt("").not_null(),
    schema::field("visit_records", "result").dflt("").not_null(),
    schema::field("visit_records", "staff_name").dflt("").not_null(),
    schema::field("visit_records", "remark").dflt("").not_null(),
    schema::field("visit_records", "next_follow_date").blank_to_null(),
});

// The page size is held between 1 and 200, which bounds the rows one request can load.
const http::Model kVisitListQuery("VisitListQuery", {
    F::str("q").dflt("").max_length(200),
    F::integer("household_id"),
    F::integer("resident_id"),
    F::integer("page").dflt(1).ge(1),
    F::integer("page_size").dflt(50).ge(1).le(200),
});


// Works on its own copy of the row and turns the date and time columns into text for the reply.
// The stamps are converted only when the row has them, so no empty keys are added.
json visit_item(db::Row r) {
  for (const char* k : {"visit_date", "next_follow_date"}) r[k] = households::date_text(r[k]);
  for (const char* k : {"created_at", "updated_at"})
    if (r.contains(k)) r[k] = stamp_text(r[k]);
  return r;
}

// Update and delete ask this first, as an UPDATE or DELETE that matches no row is not an error in
// SQL and would pass for success.
bool visit_exists(Connection& conn, long long vid) {
  return conn.one("SELECT id FROM visit_records WHERE id = %s", {vid}).has_value();
}

}  // namespace

void declare_visits(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/visits", {.guard = Guard::user, .query = &kVisitListQuery}, [](Ctx& c) {
    const std::string q = text::strip(c.query.str("q"));
    // 0 stands for "no filter" in both ids.
    const long long hid = c.query.int_or("household_id", 0), rid = c.query.int_or("resident_id", 0);
    const auto win = db::page_window(c.query.int_or("page", 1), c.query.int_or("page_size", 50));
    // The placeholders are positional, so a value must be pushed in the same order as its
    // condition. Household 3 and resident 7 give "v.household_id = %s AND v.resident_id = %s" with
    // 3, 7.
    std::vector<std::string> conds;
    db::Args args;
    if (hid != 0) {
      conds.push_back("v.household_id = %s");
      args.push_back(hid);
    }
    if (rid != 0) {
      conds.push_back("v.resident_id = %s");
      args.push_back(rid);
    }
    if (!q.empty()) {
      // Five columns are searched and five copies of the pattern follow. A column added here needs
      // the count below raised with it.
      conds.push_back(db::any_contains_sql({"v.reason", "v.result", "v.staff_name", "h.head_name", "r.name"}, q));
      args.insert(args.end(), 5, db::contains_pattern(q));
    }
    const std::string where = conds.empty() ? "" : " WHERE " + text::join(conds, " AND ");
    // Left joins keep visits whose household, resident or user is null or gone; their names are
    // then null.
    const std::string from =
        " FROM visit_records v LEFT JOIN households h ON h.id = v.household_id"
        " LEFT JOIN residents r ON r.id = v.resident_id LEFT JOIN users u ON u.id = v.user_id";
    return c.s.tx([&](Connection& conn) {
      // The joins match at most one row each: without a keyword they leave the count alone.
      json total = conn.scalar("SELECT COUNT(*)" + (q.empty() ? std::string(" FROM visit_records v") : from) + where, args);
      // LIMIT and OFFSET are the last two placeholders. They go into a copy, so args stays the
      // values of the WHERE part that the count uses.
      db::Args page_args = args;
      page_args.push_back(win.limit);
      page_args.push_back(win.offset);
      // The id settles the order of visits on the same day. Without it such rows could change
      // places between two pages and be shown twice or missed.
      auto rows = conn.query("SELECT v.*, h.head_name, h.household_no, r.name AS resident_name, "
                             "u.display_name AS operator_name" +
                                 from + where + " ORDER BY v.visit_date DESC, v.id DESC LIMIT %s OFFSET %s",
                             page_args);
      json items = json::array();
      for (auto& r : rows) items.push_back(visit_item(std::move(r)));
      return ok({{"total", total}, {"items", std::move(items)}});
    });
  });

  declare(app, s, "POST", "/api/visits", {.guard = Guard::write, .body = &kVisitIn}, [](Ctx& c) {
    const auto& b = c.body;
    long long hid = as_id(b["household_id"]);
    const long long rid = as_id(b["resident_id"]);
    // Null and 0 both count as not chosen; one of the two ids is enough.
    if (hid <= 0 && rid <= 0) fail(400, "请选择户籍户或居民");
    std::string staff = text::strip(b.str("staff_name"));
    // A blank staff name falls back to the user's display name, then to the username.
    if (staff.empty()) staff = text::strip(c.me().display_name);
    if (staff.empty()) staff = c.me().username;
    const long long id = c.s.tx([&](Connection& conn) {
      // A visit given by resident alone also gets that resident's household at the time of saving.
      // If the resident is not found or has no household, hid stays without a value and null is
      // stored.
      if (hid <= 0)
        if (auto r = conn.one("SELECT household_id FROM residents WHERE id = %s", {rid})) hid = as_id((*r)["household_id"]);
      return conn
          .exec("INSERT INTO visit_records (household_id, resident_id, visit_date, visit_type, reason, result, "
                "next_follow_date, staff_name, user_id, remark) VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)",
                {id_or_null(hid), id_or_null(rid), b["visit_date"], b["visit_type"], b["reason"], b["result"],
                 b["next_follow_date"], staff, c.me().id, b["remark"]})
          .lastrowid;
    });
    const std::string reason = b.str("reason");
    // The log shows the reason, or the visit type when no reason was given.
    c.s.write_log(c.me().id, "create", "visit", id, reason.empty() ? b.str("visit_type") : reason);
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/visits/{vid}", {.guard = Guard::write, .body = &kVisitIn}, [](Ctx& c) {
    const long long vid = c.path_int("vid");
    const auto& b = c.body;
    c.s.tx([&](Connection& conn) {
      if (!visit_exists(conn, vid)) fail(404, "走访记录不存在");
      // user_id is not in the list, so the record keeps the operator who created it. The staff
      // name is stored as sent, without the fallback of the create route.
      conn.exec("UPDATE visit_records SET household_id=%s, resident_id=%s, visit_date=%s, visit_type=%s, reason=%s, "
                "result=%s, next_follow_date=%s, staff_name=%s, remark=%s WHERE id=%s",
                {id_or_null(as_id(b["household_id"])), id_or_null(as_id(b["resident_id"])), b["visit_date"],
                 b["visit_type"], b["reason"], b["result"], b["next_follow_date"], b["staff_name"], b["remark"], vid});
    });
    c.s.write_log(c.me().id, "update", "visit", vid);
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/visits/{vid}", {.guard = Guard::write}, [](Ctx& c) {
    const long long vid = c.path_int("vid");
    c.s.tx([&](Connection& conn) {
      // The check runs in the same transaction as the delete, and the log line is written only
      // once both have gone through.
      if (!visit_exists(conn, vid)) fail(404, "走访记录不存在");
      conn.exec("DELETE FROM visit_records WHERE id = %s", {vid});
    });
    c.s.write_log(c.me().id, "delete", "visit", vid);
    return ok({{"ok", true}});
  });
}

}  // namespace velso::api::history
