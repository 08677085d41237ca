// Dispute routes: the list with its filters and the writes.
#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/grids/grids_internal.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"

namespace velso::api::grids {

namespace {

namespace F = http::F;

// Shared by create and update. Both build their SQL from these field names, so each must also be a
// column of `disputes`; the names come from this fixed list, never from the request.
const http::Model kDisputeIn("DisputeIn", {
                                              schema::field("disputes", "title").required().not_null(),
                                              schema::field("disputes", "category").dflt("矛盾调解"),
                                              schema::field("disputes", "status").dflt("待处理"),
                                              schema::field("disputes", "household_id"),
                                              schema::field("disputes", "resident_id"),
                                              schema::field("disputes", "grid_id"),
                                              schema::field("disputes", "contact_name").dflt(""),
                                              schema::field("disputes", "contact_phone").dflt(""),
                                              schema::field("disputes", "content").dflt(""),
                                              schema::field("disputes", "result").dflt(""),
                                              schema::field("disputes", "handler_name").dflt(""),
                                              schema::field("disputes", "remark").dflt(""),
                                              schema::field("disputes", "occur_date"),
                                              schema::field("disputes", "close_date"),
                                          });
const http::Model kDisputeQuery("DisputeQuery", {
                                                    F::str("q").dflt("").max_length(200),
                                                    F::str("status").dflt("").max_length(200),
                                                    F::str("category").dflt("").max_length(200),
                                                    F::boolean("mine").dflt(false),
                                                    F::integer("page").dflt(1).ge(1),
                                                    F::integer("page_size").dflt(50).ge(1).le(200),
                                                });

// Fields missing from this list, the three ids and the two dates, are stored as sent. A new text
// field has to be added here as well to be trimmed.
const char* const kDisputeTexts[] = {"title",         "category", "status",  "contact_name", "contact_phone",
                                     "content",       "result",   "handler_name", "remark"};

// The stored value of one body field: texts trimmed (null as empty), a blank
// category or status as its default, references and dates as sent.
json dispute_value(const http::Fields& b, const std::string& k) {
  for (const char* t : kDisputeTexts) {
    if (k != t) continue;
    std::string v = text::strip(b.str(k));
    // Spaces alone count as blank: a category of two spaces becomes 矛盾调解, while a remark of two
    // spaces becomes an empty text.
    if (v.empty() && k == "category") return "矛盾调解";
    if (v.empty() && k == "status") return "待处理";
    return v;
  }
  return b[k];
}

// Builds conditions and arguments side by side, then uses the same filter for the total and for
// the page. Each condition must push its arguments at the moment it is added, because placeholders
// are filled by position.
json dispute_list(Connection& c, const CurrentUser& me, const http::Fields& q, bool plain) {
  std::vector<std::string> conds;
  db::Args args;
  std::string kw = text::strip(q.str("q"));
  if (!kw.empty()) {
    conds.push_back(db::any_contains_sql({"d.title", "d.content", "d.handler_name", "h.head_name"}, kw));
    std::string like = db::contains_pattern(kw);
    // One pattern for each of the four columns named above; adding a search column needs another
    // entry here.
    args.insert(args.end(), {like, like, like, like});
  }
  // The two keys serve as query names and column names alike and are fixed here, so only the
  // values come from the request. Both are exact matches, and a blank one sets no filter.
  for (const char* k : {"status", "category"}) {
    std::string v = text::strip(q.str(k));
    if (v.empty()) continue;
    conds.push_back(std::string("d.") + k + "=%s");
    args.push_back(v);
  }
  // For an administrator the flag has no effect and the full list is returned. Others get the
  // disputes they recorded plus those of grids where they are staff.
  if (q.flag("mine", false) && me.role != "admin") {
    conds.push_back("(d.user_id=%s OR d.grid_id IN (SELECT grid_id FROM grid_staff WHERE user_id=%s))");
    args.insert(args.end(), {me.id, me.id});
  }
  std::string where = db::where_sql(conds);
  // The left join keeps disputes without a household. The conditions touch only d and h, so the
  // count can do without the grid and resident joins.
  const std::string from = " FROM disputes d LEFT JOIN households h ON h.id=d.household_id";
  // Has to run before append_page, which extends `args` with values for LIMIT and OFFSET that this
  // statement has no placeholders for.
  long long total = registry::as_id(c.scalar("SELECT COUNT(*) AS n" + from + where, args));
  db::append_page(args, q.int_or("page", 1), q.int_or("page_size", 50));
  json items = json::array();
  for (auto& r : c.query("SELECT d.*, h.head_name, h.household_no, g.name AS grid_name, r.name AS resident_name" + from +
                             " LEFT JOIN grids g ON g.id=d.grid_id LEFT JOIN residents r ON r.id=d.resident_id" + where +
                             " ORDER BY d.id DESC LIMIT %s OFFSET %s",
                         args)) {
    json item = with_stamp_texts(std::move(r));
    // Only the copy in the answer changes; `plain` is settled by the request and handed to
    // mask_phone for each row.
    item["contact_phone"] = Services::mask_phone(item["contact_phone"], plain);
    items.push_back(std::move(item));
  }
  return {{"total", total}, {"items", items}};
}

// Update asks this first and does not rely on the row count, since MySQL can report zero affected
// rows when the new values equal the stored ones.
bool dispute_exists(Connection& c, long long did) {
  return c.one("SELECT id FROM disputes WHERE id=%s", {did}).has_value();
}

}  // namespace

void declare_dispute_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/disputes", {.guard = Guard::user, .query = &kDisputeQuery}, [](Ctx& c) {
    bool plain = c.plain();
    return ok(c.s.tx([&](Connection& conn) { return dispute_list(conn, c.me(), c.query, plain); }));
  });

  declare(app, s, "POST", "/api/disputes", {.guard = Guard::write, .body = &kDisputeIn}, [](Ctx& c) {
    // The test is on the trimmed title, so spaces alone are refused before anything is written.
    if (text::strip(c.body.str("title")).empty()) fail(400, "请填写标题");
    std::string handler = text::strip(c.body.str("handler_name"));
    // A blank handler becomes the current user: the display name if there is one, else the
    // username.
    if (handler.empty()) handler = !c.me().display_name.empty() ? c.me().display_name : c.me().username;
    std::vector<std::string> cols;
    db::Args args;
    // Column and argument are pushed in the same turn, which keeps the nth placeholder on the nth
    // column. With user_id added after the loop, 14 fields make 15 of each.
    for (const auto& f : kDisputeIn.fields()) {
      cols.push_back(f.name);
      args.push_back(f.name == "handler_name" ? json(handler) : dispute_value(c.body, f.name));
    }
    cols.push_back("user_id");
    // Records who created the dispute; the `mine` filter of the list reads this column.
    args.push_back(c.me().id);
    long long id = c.s.tx([&](Connection& conn) {
      return conn
          .exec("INSERT INTO disputes (" + text::join(cols, ", ") + ") VALUES (" + registry::placeholders(cols.size()) + ")",
                args)
          .lastrowid;
    });
    // Written after the transaction call has returned, so an insert that throws leaves no log
    // entry.
    c.s.write_log(c.me().id, "create", "dispute", id, c.body.str("title"));
    return ok({{"id", id}});
  });

  // Only the fields the body carries are written: an edit form that sends
  // no contact fields keeps the stored ones.
  declare(app, s, "PUT", "/api/disputes/{did}", {.guard = Guard::write, .body = &kDisputeIn}, [](Ctx& c) {
    long long did = c.path_int("did");
    std::vector<std::string> sets;
    db::Args args;
    for (const auto& f : kDisputeIn.fields()) {
      // Skipping by presence, not by value, is what lets a client clear a field: an empty remark
      // that is sent gets stored, one left out stays as it was. The model requires the title, so
      // the SET list is not empty.
      if (!c.body.present(f.name)) continue;
      sets.push_back(f.name + "=%s");
      args.push_back(dispute_value(c.body, f.name));
    }
    // Goes in last because the placeholder of the WHERE follows all those of the SET list.
    args.push_back(did);
    c.s.tx([&](Connection& conn) {
      // Check and update share one transaction, and a missing dispute ends the request before the
      // update and the log entry.
      if (!dispute_exists(conn, did)) fail(404, "记录不存在");
      conn.exec("UPDATE disputes SET " + text::join(sets, ", ") + " WHERE id=%s", args);
    });
    c.s.write_log(c.me().id, "update", "dispute", did, c.body.str("title"));
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/disputes/{did}", {.guard = Guard::write}, [](Ctx& c) {
    long long did = c.path_int("did");
    c.s.tx([&](Connection& conn) {
      // Here the row count is enough, as a deleted row always counts. Deleting the same dispute
      // twice gives 404 the second time.
      if (conn.exec("DELETE FROM disputes WHERE id=%s", {did}).rowcount <= 0) fail(404, "记录不存在");
    });
    c.s.write_log(c.me().id, "delete", "dispute", did);
    return ok({{"ok", true}});
  });
}

}  // namespace velso::api::grids
