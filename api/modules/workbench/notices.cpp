// Notices: published ones for everyone, drafts for writers.
#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/workbench/workbench.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"

namespace velso::api::workbench {

namespace {

namespace F = http::F;

// Serves create and update alike, so an update replaces all four values: a PUT without content
// empties it, and one without status publishes the notice.
const http::Model kNoticeIn("NoticeIn", {
                                            schema::field("notices", "title").required().not_null(),
                                            schema::field("notices", "content").dflt(""),
                                            schema::field("notices", "is_pinned").dflt(false).not_null(),
                                            schema::field("notices", "status").dflt(1).not_null(),
                                        });
// include_draft is only a wish; notice_list decides by role whether it is granted.
const http::Model kNoticeQuery("NoticeQuery", {
                                                  F::str("q").dflt("").max_length(200),
                                                  F::boolean("include_draft").dflt(false),
                                                  F::integer("page").dflt(1).ge(1),
                                                  F::integer("page_size").dflt(20).ge(1).le(100),
                                              });

// The flags are held as 0 or 1, in the form the statements bind them.
struct NoticeValues {
  std::string title, content;
  int pinned = 0, status = 1;
};

// Brings the form into the stored shape for both create and update. The title is trimmed and the
// content kept as typed; a status other than 0 becomes 1, so 5 is stored as 1.
NoticeValues read_notice(const http::Fields& b) {
  NoticeValues n{text::strip(b.str("title")), b.str("content"), b.flag("is_pinned") ? 1 : 0,
                 b.int_or("status", 1) != 0 ? 1 : 0};
  // A title of spaces gets past the required check of the form and is empty only after trimming.
  if (n.title.empty()) fail(400, "标题不能为空");
  return n;
}

json notice_list(Connection& c, const CurrentUser& me, const http::Fields& q) {
  std::vector<std::string> conds;
  db::Args args;
  // Drafts need both the flag and a writing role. A viewer who sets the flag gets no error, just
  // the published notices.
  bool drafts = q.flag("include_draft", false) && (me.role == "admin" || me.role == "staff");
  if (!drafts) conds.push_back("n.status=1");
  std::string kw = text::strip(q.str("q"));
  if (!kw.empty()) {
    conds.push_back(db::any_contains_sql({"n.title", "n.content"}, kw));
    std::string like = db::contains_pattern(kw);
    // One pattern for each of the two columns above.
    args.insert(args.end(), {like, like});
  }
  std::string where = db::where_sql(conds);
  // The count has to run before the page values are added, because args is extended in place and
  // the count has no placeholders for them.
  long long total = registry::as_id(c.scalar("SELECT COUNT(*) AS n FROM notices n" + where, args));
  db::append_page(args, q.int_or("page", 1), q.int_or("page_size", 20));
  json items = json::array();
  // Pinned notices lead, then the newest by id, which also keeps the order fixed between pages.
  // Page 2 with 20 rows skips the first 20. The LEFT JOIN keeps notices whose author is gone.
  for (auto& r : c.query("SELECT n.*, u.display_name AS author_name, u.username AS author_username FROM notices n "
                         "LEFT JOIN users u ON u.id=n.user_id" + where +
                             " ORDER BY n.is_pinned DESC, n.id DESC LIMIT %s OFFSET %s",
                         args))
    items.push_back(with_stamp_texts(std::move(r)));
  return {{"total", total}, {"items", items}};
}

}  // namespace

void declare_notice_routes(http::App& app, Services& s) {
  // Open to signed-in users of each role, so the caller is passed on: the limit on drafts lies in
  // notice_list, not in the guard.
  declare(app, s, "GET", "/api/notices", {.guard = Guard::user, .query = &kNoticeQuery}, [](Ctx& c) {
    return ok(c.s.tx([&](Connection& conn) { return notice_list(conn, c.me(), c.query); }));
  });

  declare(app, s, "POST", "/api/notices", {.guard = Guard::write, .body = &kNoticeIn}, [](Ctx& c) {
    // The form is read before the transaction starts, so a refused title does not touch the
    // database.
    NoticeValues n = read_notice(c.body);
    long long id = c.s.tx([&](Connection& conn) {
      return conn
          .exec("INSERT INTO notices (title, content, is_pinned, status, user_id) VALUES (%s,%s,%s,%s,%s)",
                {n.title, n.content, n.pinned, n.status, c.me().id})
          .lastrowid;
    });
    c.s.write_log(c.me().id, "create", "notice", id, n.title);
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/notices/{nid}", {.guard = Guard::write, .body = &kNoticeIn}, [](Ctx& c) {
    long long nid = c.path_int("nid");
    NoticeValues n = read_notice(c.body);
    c.s.tx([&](Connection& conn) {
      // Existence is asked for separately, since MySQL by default counts only rows whose values
      // change. Saving a notice without a difference could report 0 rows and look like a missing
      // one.
      if (!conn.one("SELECT id FROM notices WHERE id=%s", {nid})) fail(404, "通知不存在");
      // user_id is left out, so the notice keeps its first author when somebody else edits it.
      conn.exec("UPDATE notices SET title=%s, content=%s, is_pinned=%s, status=%s WHERE id=%s",
                {n.title, n.content, n.pinned, n.status, nid});
    });
    c.s.write_log(c.me().id, "update", "notice", nid, n.title);
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/notices/{nid}", {.guard = Guard::write}, [](Ctx& c) {
    long long nid = c.path_int("nid");
    c.s.tx([&](Connection& conn) {
      // A delete counts the rows it removes, so here the row count is enough to tell a missing
      // notice, without a read beforehand.
      if (conn.exec("DELETE FROM notices WHERE id=%s", {nid}).rowcount <= 0) fail(404, "通知不存在");
    });
    c.s.write_log(c.me().id, "delete", "notice", nid);
    return ok({{"ok", true}});
  });
}

}  // namespace velso::api::workbench
