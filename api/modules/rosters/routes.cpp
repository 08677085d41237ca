// Roster routes: list, add, edit and remove team members.
#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/rosters/rosters.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api::rosters {

namespace {

namespace F = http::F;

// Without parameters the list shows the first 50 current members of the committee.
const http::Model kMemberQuery("CommitteeMemberQuery", {
                                                          F::str("q").dflt("").max_length(200),
                                                          F::boolean("current_only").dflt(true),
                                                          F::str("team_type").dflt("committee").max_length(50),
                                                          F::boolean("online").dflt(true),
                                                          F::integer("page").dflt(1).ge(1),
                                                          F::integer("page_size").dflt(50).ge(1).le(500),
                                                      });

// Texts the route cuts to their column are bounded generously; the others by their column.
const http::Model kMemberIn("CommitteeMemberIn", {
                                                     schema::field("committee_members", "resident_id").blank_to_null(),
                                                     F::str("name").dflt("").max_length(200),
                                                     F::str("id_card").dflt("").max_length(200),
                                                     F::str("phone").dflt("").max_length(200),
                                                     schema::field("committee_members", "gender").dflt("未知"),
                                                     schema::field("committee_members", "role_title").dflt("村委委员"),
                                                     F::str("duty_desc").dflt("").max_length(2000),
                                                     schema::field("committee_members", "grid_id").blank_to_null(),
                                                     F::str("team_type").dflt("committee").max_length(50),
                                                     schema::field("committee_members", "term_start").blank_to_null(),
                                                     schema::field("committee_members", "term_end").blank_to_null(),
                                                     schema::field("committee_members", "is_current").dflt(true),
                                                     schema::field("committee_members", "address").dflt(""),
                                                     schema::field("committee_members", "remark").dflt(""),
                                                     schema::field("committee_members", "sort_order").dflt(0),
                                                 });

// " Grid " gives "grid", while a blank or unknown name gives "committee". The result is thus a
// name find_team_type knows, which is why the callers dereference its pointer without a check.
std::string team_of(const std::string& raw) {
  std::string t = text::to_lower_ascii(text::strip(raw));
  return find_team_type(t) ? t : "committee";
}

// Strips before cutting, so leading blanks do not use up the column width.
std::string cut(const std::string& s, size_t n) { return text::utf8_prefix(text::strip(s), n); }

// Accepts the flag as boolean, number or text. 1, 1.0, "1" and "true" count as current; 2, "TRUE",
// null and other types do not.
bool is_current_value(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    return s == "1" || s == "true" || s == "True";
  }
  return false;
}

// Turns a stored row into what the client sees. Every row of the list passes through here, so a
// new column holding personal numbers needs its masking here, because the list query selects m.*.
json member_item(db::Row r, bool plain) {
  json item = with_stamp_texts(std::move(r));
  bool current = is_current_value(item["is_current"]);
  item["is_current"] = current ? 1 : 0;
  item["is_current_label"] = current ? "在任" : "卸任";
  item["id_card"] = Services::mask_id_card(item["id_card"], plain);
  item["phone"] = Services::mask_phone(item["phone"], plain);
  return item;
}

// Keyword over the text columns; ID-card and phone numbers by substring only
// for a request that sees them plainly, else only as the whole number, so
// that a search cannot reveal the masked digits.
std::string keyword_sql(const std::string& q, bool plain, db::Args& args) {
  std::string like = db::contains_pattern(q);
  std::string sql = "(" + db::contains_sql("m.name", q) + " OR " + db::contains_sql("m.role_title", q) + " OR " +
                    db::contains_sql("m.address", q) + " OR " + db::contains_sql("m.duty_desc", q);
  // One argument for each of the four name, role, address and duty placeholders, in the order they
  // appear in the SQL. Since args belongs to the caller and is extended in place, this condition
  // must be added in the same order as its arguments.
  args.insert(args.end(), {like, like, like, like});
  if (plain) {
    sql += " OR " + db::contains_sql("m.id_card", q) + " OR " + db::contains_sql("m.phone", q);
    args.insert(args.end(), {like, like});
  } else {
    // The stored ID number is put in upper case to be compared with the normalized input, so a
    // trailing "x" still matches "X". The phone has to equal the keyword exactly.
    sql += " OR UPPER(m.id_card)=%s OR m.phone=%s";
    args.insert(args.end(), {idcard::normalize_id_card(q), q});
  }
  // The brackets hold the ORs together; without them the team and current-member conditions would
  // apply to just part of the search.
  return sql + ")";
}

json member_list(Connection& c, const http::Fields& q, bool plain) {
  std::string requested = text::to_lower_ascii(text::strip(q.str("team_type")));
  // A parameter that is sent but blank is not covered by the model's default, so it is handled
  // here.
  if (requested.empty()) requested = "committee";
  const bool all = requested == "all" || requested == "*";
  // Null for an unknown name and also for "all" and "*". An unknown name therefore lists the
  // committee, while "*" lists all teams; both return the committee's role choices.
  const TeamType* team = find_team_type(requested);
  std::vector<std::string> conds;
  db::Args args;
  if (!all) {
    // Rows with a null team_type count as committee members. The duplicate check in add_member
    // uses the same rule.
    conds.push_back("COALESCE(m.team_type,'committee')=%s");
    args.push_back(team ? team->type : "committee");
  }
  if (q.flag("current_only", true)) conds.push_back("m.is_current=1");
  std::string kw = text::strip(q.str("q"));
  if (!kw.empty()) conds.push_back(keyword_sql(kw, plain, args));
  std::string where = db::where_sql(conds);
  // The count has to run before append_page, because its SQL has no placeholders for the limit and
  // offset that are added to args there.
  long long total = registry::as_id(c.scalar("SELECT COUNT(*) AS n FROM committee_members m" + where, args));
  db::append_page(args, q.int_or("page", 1), q.int_or("page_size", 50));
  json items = json::array();
  // The left join keeps members without a grid, with a null grid_name, so the items agree with the
  // total counted without the join. Ordering by id after sort_order gives members with equal
  // sort_order a fixed place, so they do not shift between pages.
  for (auto& r : c.query("SELECT m.*, g.name AS grid_name FROM committee_members m LEFT JOIN grids g ON g.id=m.grid_id" +
                             where + " ORDER BY m.sort_order, m.id DESC LIMIT %s OFFSET %s",
                         args))
    items.push_back(member_item(std::move(r), plain));
  return {{"total", total},
          {"items", items},
          {"online", plain},
          {"roles", (team ? *team : *find_team_type("committee")).roles}};
}

// A null grid passes, since a member may have none; any other value must exist in grids, else the
// request ends with 400.
void check_grid(Connection& c, const json& grid_id) {
  if (!grid_id.is_null() && !c.one("SELECT id FROM grids WHERE id=%s", {grid_id})) fail(400, "所选网格不存在");
}

// Carries the id for the reply and the stored name for the log entry out of the transaction.
struct NewMember {
  long long id = 0;
  std::string name;
};

// Personal data comes from one of two sources. A stationed member without a resident_id is entered
// by hand from the body; anyone else must be tied to a resident, whose name, numbers and gender
// are copied and the body's values for them ignored.
NewMember add_member(Connection& c, const http::Fields& b) {
  const std::string team = team_of(b.str("team_type"));
  const TeamType& tt = *find_team_type(team);
  std::string role = text::strip(b.str("role_title"));
  // A role of blanks only takes the team's default role.
  if (role.empty()) role = tt.default_role;
  const std::string duty = cut(b.str("duty_desc"), 255);
  // A grid sent for any team other than "grid" is dropped here, before the check, so it cannot
  // cause an error.
  json grid_id = team == "grid" ? b["grid_id"] : json(nullptr);
  check_grid(c, grid_id);
  std::string name, id_card, phone, gender;
  const json& resident_id = b["resident_id"];
  // A stationed member who does have a resident_id goes through the resident branch like the other
  // teams.
  if (team == "stationed" && resident_id.is_null()) {
    name = cut(b.str("name"), 50);
    if (name.empty()) fail(400, "请填写姓名");
    phone = cut(b.str("phone"), 30);
    id_card = cut(b.str("id_card"), 32);
    gender = text::strip(b.str("gender"));
    if (gender.empty()) gender = "未知";
    // With no resident to compare, the name alone identifies a duplicate. It is compared after
    // cutting, in the form in which it is stored. Someone no longer current can be added again
    // under the same name.
    if (c.one("SELECT id FROM committee_members WHERE team_type='stationed' AND resident_id IS NULL AND is_current=1 "
              "AND name=%s",
              {name}))
      fail(400, "该驻村干部已在任，请勿重复添加");
  } else {
    if (resident_id.is_null()) fail(400, "请先选择户籍居民");
    auto r = c.one("SELECT name, id_card, phone, gender FROM residents WHERE id=%s", {resident_id});
    if (!r) fail(400, "所选居民不存在");
    // Copied within the roster's column widths.
    name = cut(db::text_of(*r, "name"), 50);
    id_card = cut(db::text_of(*r, "id_card"), 32);
    phone = cut(db::text_of(*r, "phone"), 30);
    gender = cut(db::text_of(*r, "gender"), 10);
    if (gender.empty()) gender = "未知";
    // The check is per team: a resident who is a current committee member can still join the grid
    // team, but not the committee a second time.
    if (c.one("SELECT id FROM committee_members WHERE resident_id=%s AND COALESCE(team_type,'committee')=%s "
              "AND is_current=1",
              {resident_id, team}))
      fail(400, "该居民已是在任成员，请勿重复添加");
  }
  // Fifteen columns, placeholders and arguments matched by position, so a new column has to be
  // added in all three at the same place.
  long long id =
      c.exec("INSERT INTO committee_members (resident_id, name, id_card, phone, gender, role_title, duty_desc, grid_id, "
             "team_type, term_start, term_end, is_current, address, remark, sort_order) "
             "VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)",
             {resident_id, name, id_card, phone, gender, role, duty, grid_id, team, b["term_start"], b["term_end"],
              b.flag("is_current", true) ? 1 : 0, text::strip(b.str("address")), text::strip(b.str("remark")),
              b.int_or("sort_order", 0)})
          .lastrowid;
  return {id, name};
}

// Changes an existing entry but not its team or its resident link: team_type and resident_id in
// the body are ignored. Returns the name for the log entry.
std::string update_member(Connection& c, long long mid, const http::Fields& b) {
  auto row = c.one("SELECT * FROM committee_members WHERE id=%s", {mid});
  if (!row) fail(404, "记录不存在");
  // The team comes from the stored row, and a null or unknown stored value is treated as
  // "committee".
  const std::string team = team_of(db::text_of(*row, "team_type"));
  const TeamType& tt = *find_team_type(team);
  std::string role = text::strip(b.str("role_title"));
  // A blank role keeps the stored one, and the team's default applies only if that is blank too.
  if (role.empty()) role = text::strip(db::text_of(*row, "role_title"));
  if (role.empty()) role = tt.default_role;
  // For teams other than "grid" this writes null, so a grid still stored on such a row is cleared.
  json grid_id = team == "grid" ? b["grid_id"] : json(nullptr);
  check_grid(c, grid_id);
  // These columns are overwritten on each update, so a client must send them all: a body without
  // address stores an empty one. sets and args grow side by side, and each addition below must
  // extend both in the same order.
  std::vector<std::string> sets = {"role_title=%s", "duty_desc=%s", "grid_id=%s",  "term_start=%s", "term_end=%s",
                                   "is_current=%s", "address=%s",   "remark=%s"};
  db::Args args = {role,
                   cut(b.str("duty_desc"), 255),
                   grid_id,
                   b["term_start"],
                   b["term_end"],
                   b.flag("is_current", true) ? 1 : 0,
                   text::strip(b.str("address")),
                   text::strip(b.str("remark"))};
  // A body without sort_order keeps the stored one.
  if (b.present("sort_order")) {
    sets.push_back("sort_order=%s");
    args.push_back(b.int_or("sort_order", 0));
  }
  std::string name = db::text_of(*row, "name");
  // Only a stationed member entered by hand can have name, phone and gender edited. For one tied
  // to a resident the values copied on creation stay, whatever the body holds.
  if (team == "stationed" && (*row)["resident_id"].is_null()) {
    std::string body_name = text::strip(b.str("name"));
    // A blank name keeps the stored one, and a blank gender does the same below. A blank phone, in
    // contrast, is written and clears the stored number.
    name = cut(body_name.empty() ? name : body_name, 50);
    if (name.empty()) fail(400, "请填写姓名");
    std::string gender = text::strip(b.str("gender"));
    if (gender.empty()) gender = text::strip(db::text_of(*row, "gender"));
    if (gender.empty()) gender = "未知";
    sets.insert(sets.end(), {"name=%s", "phone=%s", "gender=%s"});
    args.insert(args.end(), {name, cut(b.str("phone"), 30), gender});
  }
  sets.push_back("updated_at=%s");
  args.push_back(clock::now_local_stamp());
  // The id belongs to the WHERE clause at the end of the statement, so it must be the last
  // argument, after all the SET values.
  args.push_back(mid);
  c.exec("UPDATE committee_members SET " + text::join(sets, ", ") + " WHERE id=%s", args);
  return name;
}

}  // namespace

// Each handler calls ensure_committee_table first in its transaction, so the queries after it can
// count on the table and its later columns. The three writing routes add their log entry after the
// transaction has returned.
void register_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/committee_members", {.guard = Guard::user, .query = &kMemberQuery}, [](Ctx& c) {
    bool plain = c.plain();
    // A request with masked numbers can still match a whole ID or phone number, which would
    // confirm that it exists. Such searches therefore go through limit_number_search before any
    // query runs.
    if (!plain) c.s.limit_number_search(c.me(), c.query.str("q"));
    return ok(c.s.tx([&](Connection& conn) {
      ensure_committee_table(conn);
      return member_list(conn, c.query, plain);
    }));
  });

  declare(app, s, "POST", "/api/committee_members", {.guard = Guard::write, .body = &kMemberIn}, [](Ctx& c) {
    NewMember m = c.s.tx([&](Connection& conn) {
      ensure_committee_table(conn);
      return add_member(conn, c.body);
    });
    // Logs the name as stored, cut to its column or copied from the resident, not the text the
    // client sent.
    c.s.write_log(c.me().id, "create", "committee_members", m.id, m.name);
    return ok({{"id", m.id}});
  });

  declare(app, s, "PUT", "/api/committee_members/{mid}", {.guard = Guard::write, .body = &kMemberIn}, [](Ctx& c) {
    long long mid = c.path_int("mid");
    std::string name = c.s.tx([&](Connection& conn) {
      ensure_committee_table(conn);
      return update_member(conn, mid, c.body);
    });
    c.s.write_log(c.me().id, "update", "committee_members", mid, name);
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/committee_members/{mid}", {.guard = Guard::write}, [](Ctx& c) {
    long long mid = c.path_int("mid");
    std::string name = c.s.tx([&](Connection& conn) {
      ensure_committee_table(conn);
      // The name is read before the delete because the log entry needs it and the row is then gone
      // for good; there is no recycle bin for roster entries. The same read yields the 404 for an
      // unknown id.
      auto row = conn.one("SELECT name FROM committee_members WHERE id=%s", {mid});
      if (!row) fail(404, "记录不存在");
      conn.exec("DELETE FROM committee_members WHERE id=%s", {mid});
      return db::text_of(*row, "name");
    });
    c.s.write_log(c.me().id, "delete", "committee_members", mid, name);
    return ok({{"ok", true}});
  });
}

}  // namespace velso::api::rosters
