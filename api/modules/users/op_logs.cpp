// The operation-log list, newest first.
#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/users/users.hpp"
#include "util/text.hpp"

namespace velso::api::users {

namespace {

namespace F = http::F;

// The lower bound of 1 on page and page_size keeps the offset from becoming negative, and 200 caps
// the rows of one answer.
const http::Model kOpLogQuery("OpLogQuery", {F::str("q").dflt("").max_length(200), F::str("action").dflt("").max_length(32),
                                             F::integer("page").dflt(1).ge(1),
                                             F::integer("page_size").dflt(50).ge(1).le(200)});

}  // namespace

void declare_op_log_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/op_logs", {.guard = Guard::admin, .query = &kOpLogQuery}, [](Ctx& c) {
    const std::string q = text::strip(c.query.str("q"));
    const std::string action = text::strip(c.query.str("action"));
    std::vector<std::string> conds;
    db::Args args;
    if (!q.empty()) {
      // The four columns need four arguments, so a column added here needs another pattern in the
      // insert below.
      conds.push_back(db::any_contains_sql({"l.detail", "l.target_type", "u.username", "u.display_name"}, q));
      const std::string like = db::contains_pattern(q);
      args.insert(args.end(), {like, like, like, like});
    }
    if (!action.empty()) {
      // The action has to match as a whole, unlike the search text. Its argument is added after
      // the patterns because its placeholder comes after theirs.
      conds.push_back("l.action=%s");
      args.push_back(action);
    }
    // Shared by the count and the page, so the total covers the same rows as the list. The LEFT
    // JOIN keeps entries whose user no longer exists, with empty names.
    const std::string from = " FROM op_logs l LEFT JOIN users u ON u.id=l.user_id" + db::where_sql(conds);
    return c.s.tx([&](Connection& conn) {
      json total = conn.scalar("SELECT COUNT(*)" + from, args);
      // A copy, as the page adds two arguments for LIMIT and OFFSET that the count has no
      // placeholders for.
      db::Args page_args = args;
      db::append_page(page_args, c.query.int_or("page", 1), c.query.int_or("page_size", 50));
      auto rows = conn.query(
          "SELECT l.id, l.user_id, l.action, l.target_type, l.target_id, l.detail, l.created_at, u.username, u.display_name" +
              from + " ORDER BY l.id DESC LIMIT %s OFFSET %s",
          page_args);
      json items = json::array();
      for (auto& r : rows) {
        r["created_at"] = stamp_text(r["created_at"]);
        items.push_back(std::move(r));
      }
      return ok({{"total", total}, {"items", items}});
    });
  });
}

void declare_routes(http::App& app, Services& s) {
  declare_op_log_routes(app, s);
  declare_account_routes(app, s);
}

}  // namespace velso::api::users
