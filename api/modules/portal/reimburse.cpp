// The reimbursement register: shared expense items, each clerk's records
// through five steps, combined invoicing into bundles and the summary.
#include <set>

#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/portal/internal.hpp"
#include "api/modules/portal/portal.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"

namespace velso::api::portal {

namespace {

namespace F = http::F;
using db::text_of;

// Shared by create and edit, which read gaps differently: create refuses a missing date or an
// amount of zero, while edit takes either as "keep the stored value". The text limits here are
// wider than what is stored; the handlers cut the text further with kNameLength and kTextLength.
const http::Model kReimburseIn("ReimburseIn",
                               {schema::field("reimburse_records", "occur_date"),
                                F::str("category").dflt("").max_length(1000),
                                schema::field("reimburse_records", "amount").dflt(0).blank_to_null(),
                                F::str("summary").dflt("").max_length(2000), F::str("note").dflt("").max_length(2000)});
const http::Model kReimburseCatIn("ReimburseCatIn",
                                  {F::str("name").dflt("").max_length(1000), F::boolean("require_project").dflt(false)});
const http::Model kReimburseBundleIn("ReimburseBundleIn", {F::list("ids", http::Type::Int).dflt(json::array()),
                                                           F::str("bundle_category").dflt("").max_length(1000)});
const http::Model kRecordQuery("ReimburseRecordQuery", {F::str("status").dflt("pending"), F::str("occur_month").dflt(""),
                                                        F::str("op_month").dflt(""), F::str("q").dflt("")});

// Limits applied by cutting, not by refusing: a text that passes the models but is longer than
// these is stored shortened.
constexpr size_t kNameLength = 64;
constexpr size_t kTextLength = 255;
// Ids bound in one IN list.
constexpr size_t kIdChunk = 500;

// Answered when the chosen category has require_project set. Records hold no project, so such a
// category can be kept in the list but not used for a record.
const char* const kNeedsProject = "该费用项需关联项目。项目资料库尚未完善，暂不能报账。";
const char* const kStatusChanged = "状态已变更，请刷新";
const char* const kBundleChanged = "部分记录不是待报账或已变更，请刷新后重试";

// Position in the order of steps; -1 for a status outside the five.
int status_index(const std::string& code) {
  // The index is what advance and retreat add to or subtract from, so the order of statuses() is
  // the order of the workflow. For example "counted" gives 2, and its neighbours are 1 (invoiced)
  // and 3 (claimed).
  const auto& all = statuses();
  for (size_t i = 0; i < all.size(); ++i)
    if (code == all[i].code) return static_cast<int>(i);
  return -1;
}

// Every path that stores or looks up a category name goes through here, so a name typed with outer
// blanks finds the same row as the one without. Blanks go before the cut so that they use up none
// of the length. A name of blanks alone comes out empty, and callers must refuse it.
std::string category_name(const std::string& raw) { return text::utf8_prefix(text::strip(raw), kNameLength); }

// The name is read back from the table row rather than taken from the request, so records carry
// the stored form.
struct Category {
  std::string name;
  bool require_project = false;
};

// A flag column may come back as a boolean or as a number such as 0 or 1, and both are read. Null,
// text and a missing value count as false.
bool flag_of(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

// The category of that name, made when new.
Category use_category(Connection& conn, const std::string& raw, long long uid) {
  std::string name = category_name(raw);
  // Checked before any SQL, so a blank name can never become a category.
  if (name.empty()) fail(400, "请选择或填写费用项");
  const char* find = "SELECT name, require_project FROM reimburse_categories WHERE name=%s";
  auto row = conn.one(find, {name});
  if (!row) {
    // A category typed into a record or bundle form is created on the spot with require_project 0,
    // so a brand-new name never trips the project check of the callers. The insert belongs to the
    // caller's transaction.
    try {
      conn.exec("INSERT INTO reimburse_categories (name, require_project, created_by) VALUES (%s,0,%s)", {name, uid});
    } catch (const db::err::IntegrityError&) {
      // Made by another request meanwhile; on MySQL only a locking read sees
      // a row committed after this unit of work began.
    }
    // The row is read again whether this insert or another request's won, so both cases return the
    // stored flag. SQLite has no such lock clause, hence the plain query there.
    row = conn.one(std::string(find) + (conn.is_sqlite() ? "" : " LOCK IN SHARE MODE"), {name});
    if (!row) fail(400, "请选择或填写费用项");
  }
  return {text_of(*row, "name"), flag_of((*row)["require_project"])};
}

// Turns a database row into its reply form. Each column is touched only if present, so category
// rows, which lack the dates and the amount, pass through the same function. A date such as
// "2024-05-03 00:00:00" becomes "2024-05-03"; a null date stays null.
json record_item(db::Row r) {
  for (const char* k : {"occur_date", "registered_at", "invoiced_at", "counted_at", "claimed_at", "paid_at"})
    if (r.contains(k) && r[k].is_string()) r[k] = r[k].get<std::string>().substr(0, 10);
  for (const char* k : {"created_at", "updated_at"})
    if (r.contains(k)) r[k] = stamp_text(r[k]);
  if (r.contains("amount")) r["amount"] = yuan(cents_of(r["amount"]));
  return r;
}

// The caller's top-level record, or 404.
db::Row own_record(Connection& conn, long long rid, long long uid) {
  // A record of another clerk and a record inside a bundle get the same 404 as one that does not
  // exist. The parent_id test is what keeps bundled records from being edited, deleted or moved on
  // their own; they change only through their bundle.
  auto r = conn.one("SELECT * FROM reimburse_records WHERE id=%s AND created_by=%s AND parent_id IS NULL", {rid, uid});
  if (!r) fail(404, "记录不存在");
  return *r;
}

// 3 gives "%s,%s,%s". Zero gives an empty string, which would leave an IN list without members, so
// callers pass at least 1.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",%s" : "%s";
  return s;
}

// Conditions of the record list on the records aliased a.
std::string list_condition(const http::Fields& q, long long uid, const Status& st, db::Args& args) {
  // The placeholders are positional: each condition must push its arguments in the same order as
  // its text is appended. The alias a is fixed because the list query and the details query both
  // embed this text.
  std::string cond = "a.created_by=%s AND a.parent_id IS NULL AND a.status=%s";
  args.push_back(uid);
  args.push_back(st.code);
  if (auto m = month_range(q.str("occur_month"))) cond += " AND " + month_condition("a.occur_date", *m, args);
  // The operation month is matched against the date of the listed step, so with status "claimed"
  // it filters on claimed_at, and with "pending" on registered_at.
  if (auto m = month_range(q.str("op_month")))
    cond += " AND " + month_condition(std::string("a.") + st.date_column, *m, args);
  std::string needle = text::strip(q.str("q"));
  if (!needle.empty()) {
    cond += " AND " + db::any_contains_sql({"a.summary", "a.note", "a.category"}, needle);
    std::string like = db::contains_pattern(needle);
    // One pattern for each of the three columns searched; the two lists must stay equal in length.
    args.insert(args.end(), {like, like, like});
  }
  return cond;
}

json summary_reply(Connection& conn, long long uid) {
  std::map<std::string, std::pair<long long, long long>> by_status;  // count, cents
  // Amounts are rounded to whole cents row by row before they are added, so the sum carries no
  // fractions. Records inside a bundle are left out because the bundle row already holds their
  // total: two records of 100.00 and 50.50 in one bundle count as one record of 150.50.
  for (const auto& r : conn.query("SELECT status, COUNT(*) AS n, COALESCE(SUM(ROUND(amount * 100)), 0) AS cents "
                                  "FROM reimburse_records WHERE created_by=%s AND parent_id IS NULL GROUP BY status",
                                  {uid})) {
    const json& n = r["n"];
    const json& cents = r["cents"];
    by_status[text_of(r, "status")] = {n.is_number() ? n.get<long long>() : 0,
                                       cents.is_number() ? std::llround(cents.get<double>()) : 0};
  }
  json codes = json::array(), labels = json::object(), summary = json::object();
  // Walking the label table instead of the query result gives a step without records a zero entry,
  // keeps the reply in workflow order and drops a stored status outside the table.
  for (const auto& st : statuses()) {
    auto it = by_status.find(st.code);
    long long n = it == by_status.end() ? 0 : it->second.first;
    long long cents = it == by_status.end() ? 0 : it->second.second;
    codes.push_back(st.code);
    labels[st.code] = st.label;
    summary[st.code] = {{"count", n}, {"amount", yuan(cents)}, {"label", st.label}};
  }
  return {{"statuses", codes}, {"labels", labels}, {"summary", summary}};
}

json step_reply(const Status& st) { return {{"ok", true}, {"status", st.code}, {"label", st.label}}; }

// "组合开票 n 笔（d）" or "组合开票 n 笔（earliest～latest）".
std::string bundle_summary(size_t n, const std::string& earliest, const std::string& latest) {
  std::string s = "组合开票 " + std::to_string(n) + " 笔（" + earliest;
  if (latest != earliest) s += "～" + latest;
  return s + "）";
}

void register_categories(http::App& app, Services& s, PortalState& st) {
  const auto finance = &require_portal_finance;
  const auto write = &require_portal_write;

  // The handlers hold st by reference. That works because register_routes keeps the PortalState in
  // app.state for as long as the routes exist.
  declare(app, s, "GET", "/api/portal/reimburse/categories", {.check = finance}, [&st](Ctx& c) {
    auto rows = c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      return conn.query("SELECT * FROM reimburse_categories ORDER BY name");
    });
    json items = json::array();
    for (auto& r : rows) items.push_back(record_item(std::move(r)));
    return ok({{"items", items}});
  });

  declare(app, s, "POST", "/api/portal/reimburse/categories", {.body = &kReimburseCatIn, .check = write}, [&st](Ctx& c) {
    std::string name = category_name(c.body.str("name"));
    if (name.empty()) fail(400, "请填写费用项名称");
    int require_project = c.body.flag("require_project") ? 1 : 0;
    long long id = c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      // The lookup answers the ordinary duplicate. The catch below covers a request that inserts
      // the same name between this check and the insert, so both cases end in the same message.
      if (conn.one("SELECT id FROM reimburse_categories WHERE name=%s", {name})) fail(400, "该费用项已存在");
      try {
        return conn
            .exec("INSERT INTO reimburse_categories (name, require_project, created_by) VALUES (%s,%s,%s)",
                  {name, require_project, c.me().id})
            .lastrowid;
      } catch (const db::err::IntegrityError&) {
        fail(400, "该费用项已存在");
      }
    });
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/portal/reimburse/categories/{cid}", {.body = &kReimburseCatIn, .check = write},
          [&st](Ctx& c) {
            long long cid = c.path_int("cid");
            std::string name = category_name(c.body.str("name"));
            if (name.empty()) fail(400, "请填写费用项名称");
            int require_project = c.body.flag("require_project") ? 1 : 0;
            c.s.tx([&](Connection& conn) {
              st.tables.ensure(conn);
              // The old name has to be read before the update, since the records below are found
              // by it.
              auto old = conn.one("SELECT name FROM reimburse_categories WHERE id=%s", {cid});
              if (!old) fail(404, "费用项不存在");
              // The category's own row is excluded, so changing only require_project under an
              // unchanged name is not refused as a duplicate.
              if (conn.one("SELECT id FROM reimburse_categories WHERE name=%s AND id<>%s", {name, cid}))
                fail(400, "该费用项名称已存在");
              try {
                conn.exec(
                    "UPDATE reimburse_categories SET name=%s, require_project=%s, updated_at=CURRENT_TIMESTAMP "
                    "WHERE id=%s",
                    {name, require_project, cid});
              } catch (const db::err::IntegrityError&) {
                fail(400, "该费用项名称已存在");
              }
              std::string old_name = text_of(*old, "name");
              // Records store the category's name, not its id, so a rename has to be carried over
              // to them. This reaches the top-level records of every clerk, because categories are
              // shared, and runs in the same transaction as the rename.
              if (old_name != name)
                conn.exec("UPDATE reimburse_records SET category=%s WHERE category=%s AND parent_id IS NULL",
                          {name, old_name});
            });
            return ok({{"ok", true}});
          });

  declare(app, s, "DELETE", "/api/portal/reimburse/categories/{cid}", {.check = write}, [&st](Ctx& c) {
    long long cid = c.path_int("cid");
    c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      auto cat = conn.one("SELECT name FROM reimburse_categories WHERE id=%s", {cid});
      if (!cat) fail(404, "费用项不存在");
      // Usage is looked up by name and without a created_by condition: a record of any clerk
      // blocks the deletion, not just one of the caller's.
      if (conn.one("SELECT id FROM reimburse_records WHERE category=%s AND parent_id IS NULL LIMIT 1",
                   {text_of(*cat, "name")}))
        fail(400, "该费用项已有报账记录，不能删除");
      conn.exec("DELETE FROM reimburse_categories WHERE id=%s", {cid});
    });
    return ok({{"ok", true}});
  });
}

void register_records(http::App& app, Services& s, PortalState& st) {
  const auto finance = &require_portal_finance;
  const auto write = &require_portal_write;

  declare(app, s, "GET", "/api/portal/reimburse/summary", {.check = finance}, [&st](Ctx& c) {
    return c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      return ok(summary_reply(conn, c.me().id));
    });
  });

  declare(app, s, "GET", "/api/portal/reimburse/records", {.query = &kRecordQuery, .check = finance}, [&st](Ctx& c) {
    // An unknown status falls back to the first step, pending, instead of failing. The reply names
    // the status that was really used, so the client can tell.
    int pos = status_index(c.query.str("status"));
    const Status& status = statuses()[pos < 0 ? 0 : pos];
    return c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      db::Args args;
      std::string cond = list_condition(c.query, c.me().id, status, args);
      auto rows = conn.query("SELECT a.* FROM reimburse_records a WHERE " + cond + " ORDER BY a.id DESC", args);
      std::map<long long, json> details;
      bool any_bundle = false;
      // The details query runs only when the page holds at least one bundle.
      for (const auto& r : rows) any_bundle = any_bundle || flag_of(r["is_bundle"]);
      if (any_bundle) {
        // The caller's id is bound first because d.created_by stands before the shared condition
        // in the SQL; the list's own arguments follow unchanged.
        db::Args detail_args = {c.me().id};
        detail_args.insert(detail_args.end(), args.begin(), args.end());
        // The join repeats the list condition on the parent row, so details are fetched for the
        // listed bundles without binding their ids.
        for (auto& d : conn.query("SELECT d.* FROM reimburse_records d JOIN reimburse_records a ON a.id=d.parent_id "
                                  "WHERE d.created_by=%s AND a.is_bundle=1 AND " + cond +
                                      " ORDER BY d.occur_date, d.id",
                                  detail_args)) {
          // The parent id must be taken out before d is moved into record_item on the line that
          // stores it.
          long long parent = d["parent_id"].get<long long>();
          auto [it, fresh] = details.try_emplace(parent, json::array());
          it->second.push_back(record_item(std::move(d)));
        }
      }
      json items = json::array();
      for (auto& r : rows) {
        json item = record_item(std::move(r));
        // op_date gives the client one field to show for any step: paid_at in the paid list,
        // invoiced_at in the invoiced list. A step without a date yields an empty string, not
        // null.
        const json& op = item[status.date_column];
        item["op_date"] = op.is_string() ? op : json("");
        if (flag_of(item["is_bundle"])) {
          auto it = details.find(item["id"].get<long long>());
          item["details"] = it == details.end() ? json::array() : std::move(it->second);
        }
        items.push_back(std::move(item));
      }
      // Counted before items is moved into the reply.
      size_t total = items.size();
      return ok({{"items", std::move(items)}, {"total", total}, {"status", status.code}});
    });
  });

  declare(app, s, "POST", "/api/portal/reimburse/records", {.body = &kReimburseIn, .check = write}, [&st](Ctx& c) {
    if (c.body.is_null("occur_date")) fail(400, "请填写有效发生日期");
    // Amounts are compared and added as whole cents and turned back into yuan text only for
    // storage, which avoids floating-point drift.
    long long cents = cents_of(c.body["amount"]);
    if (cents <= 0) fail(400, "金额必须大于 0");
    long long uid = c.me().id;
    std::string category;
    long long id = c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      Category cat = use_category(conn, c.body.str("category"), uid);
      if (cat.require_project) fail(400, kNeedsProject);
      category = cat.name;
      // A record starts as pending with today as registered_at; the other step dates stay unset
      // until advance stamps them.
      return conn
          .exec("INSERT INTO reimburse_records (created_by, status, occur_date, category, amount, summary, note, "
                "is_bundle, registered_at) VALUES (%s,'pending',%s,%s,%s,%s,%s,0,%s)",
                {uid, c.body.str("occur_date"), cat.name, yuan_text(cents),
                 text::utf8_prefix(text::strip(c.body.str("summary")), kTextLength),
                 text::utf8_prefix(text::strip(c.body.str("note")), kTextLength), clock::today().iso()})
          .lastrowid;
    });
    // Written after the transaction has returned, so a refused create leaves no log entry. The
    // category was copied out of the transaction for this line.
    c.s.write_log(uid, "create", "reimburse_records", id, category);
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/portal/reimburse/records/{rid}", {.body = &kReimburseIn, .check = write},
          [&st](Ctx& c) {
            long long rid = c.path_int("rid");
            long long uid = c.me().id;
            c.s.tx([&](Connection& conn) {
              st.tables.ensure(conn);
              db::Row row = own_record(conn, rid, uid);
              // A blank text keeps the stored one, so this route can replace a summary or note but
              // not empty it.
              auto kept = [&](const char* key) {
                std::string v = text::strip(c.body.str(key));
                return text::utf8_prefix(v.empty() ? text_of(row, key) : v, kTextLength);
              };
              std::string summary = kept("summary"), note = kept("note");
              std::string status = text_of(row, "status");
              db::Result res;
              // Once a record has left pending, only summary and note can change; date, category
              // and amount in the request are ignored without an error. The status read above is
              // repeated in the WHERE, so a record moved in between is not touched.
              if (status != "pending") {
                res = conn.exec(
                    "UPDATE reimburse_records SET summary=%s, note=%s, updated_at=CURRENT_TIMESTAMP "
                    "WHERE id=%s AND created_by=%s AND parent_id IS NULL AND status=%s",
                    {summary, note, rid, uid, status});
              } else {
                // A bundle's amount and dates are derived from the records inside it, so they are
                // not edited directly.
                if (flag_of(row["is_bundle"])) fail(400, "汇总发票请在组合前的明细中修改，或退回后处理");
                std::string occur = c.body.is_null("occur_date") ? text_of(row, "occur_date").substr(0, 10)
                                                                 : c.body.str("occur_date");
                const json& given = c.body["amount"];
                // A missing, null or zero amount keeps the stored one. A negative amount is a real
                // value here and is refused by the next check.
                long long cents = given.is_number() && given.get<double>() != 0 ? cents_of(given) : cents_of(row["amount"]);
                if (cents <= 0) fail(400, "金额必须大于 0");
                std::string wanted = text::strip(c.body.str("category"));
                // Even an unchanged category goes through use_category, so a record whose category
                // has since been marked as needing a project can no longer be edited while
                // pending.
                Category cat = use_category(conn, wanted.empty() ? text_of(row, "category") : wanted, uid);
                if (cat.require_project) fail(400, kNeedsProject);
                res = conn.exec(
                    "UPDATE reimburse_records SET occur_date=%s, category=%s, amount=%s, summary=%s, note=%s, "
                    "updated_at=CURRENT_TIMESTAMP WHERE id=%s AND created_by=%s AND parent_id IS NULL AND status='pending'",
                    {occur, cat.name, yuan_text(cents), summary, note, rid, uid});
              }
              // No row matched although own_record found one: the status changed between the read
              // and the update. The 409 asks the client to reload.
              if (res.rowcount <= 0) fail(409, kStatusChanged);
            });
            return ok({{"ok", true}});
          });

  declare(app, s, "DELETE", "/api/portal/reimburse/records/{rid}", {.check = write}, [&st](Ctx& c) {
    long long rid = c.path_int("rid");
    long long uid = c.me().id;
    c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      db::Row row = own_record(conn, rid, uid);
      // These two checks exist to give a precise reason. The DELETE repeats them in its WHERE,
      // because the row may have changed since it was read.
      if (text_of(row, "status") != "pending") fail(400, "仅待报账可删除");
      if (flag_of(row["is_bundle"])) fail(400, "汇总发票不能直接删除，请先退回拆开");
      auto res = conn.exec(
          "DELETE FROM reimburse_records WHERE id=%s AND created_by=%s AND status='pending' AND parent_id IS NULL "
          "AND is_bundle=0",
          {rid, uid});
      if (res.rowcount <= 0) fail(409, kStatusChanged);
    });
    return ok({{"ok", true}});
  });
}

// Sets `set` on the caller's record while it is still top-level and in the
// status read, then on the records inside it.
void change_status(Connection& conn, const db::Row& row, long long uid, const std::string& set, const db::Args& set_args) {
  // Arguments follow the SQL text: those of `set` first, then those of the WHERE. `set` is joined
  // into the statement as it is, so it must be built from constants and the label table, with
  // values passed through set_args.
  db::Args args = set_args;
  args.insert(args.end(), {row["id"], uid, row["status"]});
  auto res = conn.exec("UPDATE reimburse_records SET " + set +
                           ", updated_at=CURRENT_TIMESTAMP WHERE id=%s AND created_by=%s AND parent_id IS NULL AND status=%s",
                       args);
  if (res.rowcount <= 0) fail(400, kStatusChanged);
  args = set_args;
  args.insert(args.end(), {uid, row["id"]});
  // Keeps the records inside a bundle at the same status and dates as the bundle. For an ordinary
  // record this matches nothing, so the row count is not checked.
  conn.exec("UPDATE reimburse_records SET " + set + ", updated_at=CURRENT_TIMESTAMP WHERE created_by=%s AND parent_id=%s",
            args);
}

// A step route: the caller's record and the position of its status (-1
// outside the five) are handed to `step`, which answers the new status.
using Step = std::function<Status(Connection&, const db::Row&, int, long long)>;
// Reading the record, finding its position and running `step` share one transaction. The route
// owns its copy of `step`, since the argument is gone once registration ends.
void declare_step(http::App& app, Services& s, PortalState& st, const std::string& action, Step step) {
  declare(app, s, "POST", "/api/portal/reimburse/records/{rid}/" + action, {.check = &require_portal_write},
          [&st, step = std::move(step)](Ctx& c) {
            long long rid = c.path_int("rid");
            long long uid = c.me().id;
            Status to = c.s.tx([&](Connection& conn) {
              st.tables.ensure(conn);
              db::Row row = own_record(conn, rid, uid);
              return step(conn, row, status_index(text_of(row, "status")), uid);
            });
            return ok(step_reply(to));
          });
}

void register_steps(http::App& app, Services& s, PortalState& st) {
  declare_step(app, s, st, "advance", [](Connection& conn, const db::Row& row, int pos, long long uid) {
    // Index 4, paid, is the last of five: 4 + 1 reaches the size and is refused. A status outside
    // the table (-1) is refused here too. From pending, index 0, the record becomes invoiced and
    // invoiced_at is set to today.
    if (pos < 0 || pos + 1 >= static_cast<int>(statuses().size())) fail(400, "已是最后一步");
    const Status& to = statuses()[pos + 1];
    change_status(conn, row, uid, std::string("status=%s, ") + to.date_column + "=%s", {to.code, clock::today().iso()});
    return to;
  });

  declare_step(app, s, st, "retreat", [](Connection& conn, const db::Row& row, int pos, long long uid) {
    if (pos <= 0) fail(400, "已在待报账，不能再退");
    const Status& from = statuses()[pos];
    const Status& to = statuses()[pos - 1];
    // Invoiced is the first step of a bundle, which is never pending. Stepping back from there
    // therefore dissolves it: the bundle row is deleted and its records return to pending as
    // separate items, keeping their registered_at.
    if (flag_of(row["is_bundle"]) && pos == 1) {
      // The bundle row goes first, on its condition, so that a bundle moved
      // meanwhile keeps its records.
      auto gone = conn.exec(
          "DELETE FROM reimburse_records WHERE id=%s AND created_by=%s AND is_bundle=1 AND status='invoiced' "
          "AND parent_id IS NULL",
          {row["id"], uid});
      if (gone.rowcount <= 0) fail(400, kStatusChanged);
      conn.exec(
          "UPDATE reimburse_records SET parent_id=NULL, status='pending', invoiced_at=NULL, "
          "updated_at=CURRENT_TIMESTAMP WHERE created_by=%s AND parent_id=%s",
          {uid, row["id"]});
      return to;
    }
    // The date of the step being left is cleared, and that of the step returned to stays. Going
    // back from counted sets status to invoiced and counted_at to NULL, while invoiced_at is
    // unchanged.
    change_status(conn, row, uid, std::string("status=%s, ") + from.date_column + "=NULL", {to.code});
    return to;
  });

  const auto write = &require_portal_write;
  declare(app, s, "POST", "/api/portal/reimburse/bundle", {.body = &kReimburseBundleIn, .check = write},
          [&st](Ctx& c) {
            std::vector<long long> ids;
            std::set<long long> seen;
            // Keeps positive whole numbers, each once and in the order given: [7, 7, 0, 9] becomes
            // 7 and 9. Duplicates must go, because the row counts below are compared with
            // ids.size() and a repeated id matches only one row.
            for (const auto& v : c.body["ids"])
              if (v.is_number_integer() && v.get<long long>() > 0 && seen.insert(v.get<long long>()).second)
                ids.push_back(v.get<long long>());
            if (ids.size() < 2) fail(400, "请至少勾选两条待报账再组合");
            long long uid = c.me().id;
            long long bundle_id = c.s.tx([&](Connection& conn) {
              st.tables.ensure(conn);
              Category cat = use_category(conn, c.body.str("bundle_category"), uid);
              if (cat.require_project) fail(400, "汇总费用项需关联项目。项目资料库尚未完善，暂不能组合开票。");
              // The same condition guards the read and the later update, so both accept exactly
              // the same kind of record: the caller's own, top-level, pending and not itself a
              // bundle. It ends inside an open IN bracket that each use closes.
              const std::string pending_own =
                  "created_by=%s AND parent_id IS NULL AND status='pending' AND is_bundle=0 AND id IN (";
              size_t found = 0;
              long long total = 0;
              std::string earliest, latest;
              // 1200 ids are read in chunks of 500, 500 and 200; count, total and date range run
              // on across the chunks.
              for (size_t i = 0; i < ids.size(); i += kIdChunk) {
                size_t n = std::min(kIdChunk, ids.size() - i);
                db::Args args = {uid};
                args.insert(args.end(), ids.begin() + i, ids.begin() + i + n);
                for (const auto& r : conn.query("SELECT id, amount, occur_date FROM reimburse_records WHERE " +
                                                    pending_own + placeholders(n) + ")",
                                                args)) {
                  ++found;
                  total += cents_of(r["amount"]);
                  std::string d = text_of(r, "occur_date").substr(0, 10);
                  // Dates in year-month-day form sort as text in calendar order, so plain string
                  // comparison finds the range.
                  if (earliest.empty() || d < earliest) earliest = d;
                  if (latest.empty() || d > latest) latest = d;
                }
              }
              // Fewer rows than ids means that some id is unknown, belongs to another clerk or is
              // no longer pending.
              if (found != ids.size()) fail(400, kBundleChanged);
              // Each amount fits the column on its own, but their sum may not, so it is checked
              // before the insert.
              if (!schema::fits(schema::column("reimburse_records", "amount"), static_cast<double>(total) / 100))
                fail(400, "合计金额超出范围");
              std::string today = clock::today().iso();
              // The bundle begins at invoiced and takes the latest date among its records as its
              // own occur_date. It is inserted first because the records need its id as parent_id.
              long long id =
                  conn.exec("INSERT INTO reimburse_records (created_by, status, occur_date, category, amount, summary, "
                            "note, is_bundle, registered_at, invoiced_at) VALUES (%s,'invoiced',%s,%s,%s,%s,'',1,%s,%s)",
                            {uid, latest, cat.name, yuan_text(total), bundle_summary(ids.size(), earliest, latest),
                             today, today})
                      .lastrowid;
              long long attached = 0;
              for (size_t i = 0; i < ids.size(); i += kIdChunk) {
                size_t n = std::min(kIdChunk, ids.size() - i);
                db::Args args = {id, today, uid};
                args.insert(args.end(), ids.begin() + i, ids.begin() + i + n);
                attached += conn.exec("UPDATE reimburse_records SET parent_id=%s, status='invoiced', invoiced_at=%s, "
                                      "updated_at=CURRENT_TIMESTAMP WHERE " + pending_own + placeholders(n) + ")",
                                      args)
                                .rowcount;
              }
              // Every chosen record or none: a record moved meanwhile undoes the bundle.
              if (attached != static_cast<long long>(ids.size())) fail(400, kBundleChanged);
              return id;
            });
            return ok({{"id", bundle_id}});
          });
}

}  // namespace

// Called once from register_routes; the three groups share the same PortalState.
void register_reimburse(http::App& app, Services& s, PortalState& st) {
  register_categories(app, s, st);
  register_records(app, s, st);
  register_steps(app, s, st);
}

}  // namespace velso::api::portal
