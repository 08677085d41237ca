// The to-do list and the workbench summary; their reads are kept while the
// database is unchanged (api/db/kept.hpp).
#include <algorithm>

#include "api/core/hooks.hpp"
#include "api/db/kept.hpp"
#include "api/modules/grids/grids.hpp"
#include "api/registry/residents_common.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::workbench {

namespace {

using db::text_of;

// Gives an id as text for the titles, as in "#17".
std::string id_text(const json& v) { return std::to_string(registry::as_id(v)); }

// The common shape of a to-do. A lower priority number sorts earlier, ref_id is the id of the row
// behind it, and the last argument goes out under the key "goto", a reserved word in C++ that
// cannot name the parameter.
json todo(const char* type, int priority, std::string title, const json& ref, json extra, const char* go) {
  return {{"type", type}, {"priority", priority}, {"title", std::move(title)}, {"ref_id", ref},
          {"extra", std::move(extra)}, {"goto", go}};
}

long long n_of(const json& v) { return registry::as_id(v); }

// COALESCE is needed because SUM over no rows gives NULL, not 0. An aggregate without GROUP BY
// returns exactly one row even for an empty table, so at(0) is there to read.
json stats_block(Connection& c, const std::string& month_start) {
  db::Row hh = db::kept_query(
      c, "SELECT COUNT(*) AS n, COALESCE(SUM(CASE WHEN is_vacant=1 THEN 1 ELSE 0 END),0) AS vacant, "
         "COALESCE(SUM(CASE WHEN is_separated=1 THEN 1 ELSE 0 END),0) AS separated FROM households WHERE deleted_at IS NULL")
      .at(0);
  long long living =
      n_of(db::kept_scalar(c, "SELECT COUNT(*) AS n FROM residents r WHERE " + registry::living_resident_sql("r")));
  // Takes the first day of the month as ISO text. There is no upper bound, so visits dated later
  // than today are counted too.
  long long visits = n_of(db::kept_scalar(c, "SELECT COUNT(*) AS n FROM visit_records WHERE visit_date >= %s", {month_start}));
  long long open =
      n_of(db::kept_scalar(c, std::string("SELECT COUNT(*) AS n FROM disputes WHERE status IN ") + grids::kOpenStatusesSql));
  return {{"living_residents", living},       {"households", n_of(hh["n"])},
          {"visits_month", visits},           {"disputes_open", open},
          {"vacant_households", n_of(hh["vacant"])}, {"separated_households", n_of(hh["separated"])}};
}

// The first 8 grids of the user (all grids for an administrator) with
// their building rows and the households of those buildings.
json my_grids(Connection& c, const CurrentUser& me) {
  std::vector<db::Row> rows;
  if (me.role == "admin")
    rows = db::kept_query(c, "SELECT id, name FROM grids ORDER BY id LIMIT 8");
  else
    rows = db::kept_query(c, "SELECT id, name FROM grids WHERE id IN (SELECT grid_id FROM grid_staff WHERE user_id=%s) "
                   "ORDER BY id LIMIT 8",
                   {me.id});
  json out = json::array();
  // Must stay before the next query: without grids its list would be "IN ()", which MySQL rejects.
  if (rows.empty()) return out;
  db::Args ids;
  for (const auto& g : rows) ids.push_back(g["id"]);
  // The buildings of the chosen grids come from one query and are sorted out by grid here.
  std::map<long long, std::vector<std::string>> buildings;
  for (const auto& r : db::kept_query(c, "SELECT grid_id, building FROM grid_buildings WHERE grid_id IN (" +
                               registry::placeholders(ids.size()) + ")",
                               ids)) {
    std::string b = text_of(r, "building");
    // Trimming serves only the test for blank names. The name is kept as stored, because it is
    // compared with houses.building below.
    if (!text::strip(b).empty()) buildings[n_of(r["grid_id"])].push_back(b);
  }
  for (const auto& g : rows) {
    // operator[] adds an empty list for a grid without buildings, so such a grid is still listed,
    // with 0 households. References into a std::map survive later insertions.
    const auto& list = buildings[n_of(g["id"])];
    long long households = 0;
    if (!list.empty()) {
      db::Args in(list.begin(), list.end());
      // Runs once for each grid that has buildings, with as many placeholders as names: three
      // buildings give three. A building entered under two grids counts its households in both.
      households = n_of(db::kept_scalar(c, "SELECT COUNT(*) AS n FROM houses hs JOIN households h ON h.house_id=hs.id "
                                           "WHERE h.deleted_at IS NULL AND hs.building IN (" +
                                               registry::placeholders(in.size()) + ")",
                                        in));
    }
    out.push_back({{"id", g["id"]}, {"name", g["name"]}, {"households", households}, {"buildings", list}});
  }
  return out;
}

json latest_notices(Connection& c) {
  json out = json::array();
  // Drafts are left out here for administrators too, unlike in the notice list. Pinned notices
  // come first, and eight rows are the limit.
  for (auto& r : db::kept_query(c, "SELECT n.id, n.title, n.content, n.is_pinned, n.created_at, u.display_name AS author_name "
                         "FROM notices n LEFT JOIN users u ON u.id=n.user_id WHERE n.status=1 "
                         "ORDER BY n.is_pinned DESC, n.id DESC LIMIT 8"))
    out.push_back(with_stamp_texts(std::move(r)));
  return out;
}

// Current members of the four teams and the villager-group leaders; a
// missing roster table (or column) leaves its lists empty.
json roster(Connection& c) {
  // The five keys exist from the start, so the answer has the same shape when nothing is found.
  // They also serve below as the list of known teams.
  json r = {{"committee", json::array()}, {"stationed", json::array()}, {"finance", json::array()},
            {"grid", json::array()},      {"group_leaders", json::array()}};
  try {
    for (const auto& m : db::kept_query(c, "SELECT COALESCE(team_type,'committee') AS team, name, role_title, duty_desc "
                                 "FROM committee_members WHERE is_current=1 ORDER BY sort_order, id")) {
      std::string team = text_of(m, "team");
      std::string name = text::strip(text_of(m, "name"));
      // A team without a key in the result is skipped. "group_leaders" is such a key but not a
      // team, so it is excluded by name; otherwise a member with that team value would land among
      // the leaders in a different shape.
      if (!r.contains(team) || team == "group_leaders" || name.empty()) continue;
      r[team].push_back({{"name", name},
                         {"role_title", text::strip(text_of(m, "role_title"))},
                         {"duty_desc", text::strip(text_of(m, "duty_desc"))}});
    }
  } catch (const db::Error&) {
    for (const char* t : {"committee", "stationed", "finance", "grid"}) r[t] = json::array();
  }
  // Has its own try block, so a failure of the member query does not cost the leaders, and the
  // reverse.
  try {
    for (const auto& g : db::kept_query(c, "SELECT name, leader_name, phone FROM village_groups ORDER BY sort_order, id")) {
      std::string name = text::strip(text_of(g, "name")), leader = text::strip(text_of(g, "leader_name"));
      // A group without a leader, or a leader without a group name, is still shown; only rows
      // lacking both are dropped.
      if (name.empty() && leader.empty()) continue;
      r["group_leaders"].push_back({{"group", name}, {"leader", leader}, {"phone", text::strip(text_of(g, "phone"))}});
    }
  } catch (const db::Error&) {
    r["group_leaders"] = json::array();
  }
  return r;
}

// Households with living members of whom none is recorded as the head: an
// anti-join on the head (MySQL would materialise a NOT EXISTS), walked from
// the newest household on MySQL, whose planner would rather sort every
// household not in the recycle bin.
std::string households_without_head_sql(const Connection& c) {
  // The conditions on the head belong in the ON clause: moved to WHERE, they would remove the very
  // rows without a match that "hd.id IS NULL" looks for. EXISTS then drops households with no
  // living member. A household whose only living member is recorded as a child is listed. FORCE
  // INDEX is MySQL syntax and is left out for SQLite.
  return "SELECT h.id, h.household_no, h.head_name FROM households h" +
         std::string(c.is_sqlite() ? "" : " FORCE INDEX (PRIMARY)") +
         " LEFT JOIN residents hd ON hd.household_id=h.id AND hd.relation='户主' AND " +
         registry::living_resident_join_sql("hd") +
         " WHERE h.deleted_at IS NULL AND hd.id IS NULL"
         " AND EXISTS (SELECT 1 FROM residents r WHERE r.household_id=h.id AND " +
         registry::living_resident_sql("r") + ") ORDER BY h.id DESC LIMIT 50";
}

}  // namespace

// Collects three kinds of to-do, at most 50 of each and so 150 in total, and sorts them together.
// Both the to-do route and the workbench use this list.
json compute_todos(Connection& c) {
  const std::string today = clock::today().iso();
  // Read first: on MySQL only a unit's first read can take the mark it is kept under.
  const std::vector<db::Row> without_head = db::kept_query(c, households_without_head_sql(c));
  json items = json::array();
  for (const auto& d : db::kept_query(c, std::string("SELECT id, title, status, occur_date FROM disputes WHERE status IN ") +
                               grids::kOpenStatusesSql + " ORDER BY id DESC LIMIT 50")) {
    std::string title = text_of(d, "title");
    std::string status = text_of(d, "status");
    // A dispute still waiting gets priority 2, one in another open state 3. Without a title its
    // number stands in, as in "#17".
    items.push_back(todo("dispute", status == "待处理" ? 2 : 3,
                         "调解诉求未办结：" + (title.empty() ? "#" + id_text(d["id"]) : title), d["id"],
                         {{"status", status}, {"occur_date", d["occur_date"]}}, "disputes"));
  }
  // The comparison is strict, so a follow-up due today is not yet overdue. The longest overdue
  // come first and are the ones kept when there are more than 50.
  for (const auto& v : db::kept_query(c, "SELECT v.id, v.next_follow_date, v.visit_type, v.reason, h.head_name, h.household_no "
                               "FROM visit_records v LEFT JOIN households h ON h.id=v.household_id "
                               "WHERE v.next_follow_date IS NOT NULL AND v.next_follow_date < %s "
                               "ORDER BY v.next_follow_date, v.id LIMIT 50",
                               {today})) {
    // Falls back from the head's name to the household number and then to the visit's id. The last
    // step covers visits whose household row is gone, for which the LEFT JOIN gives only nulls.
    std::string who = text_of(v, "head_name");
    if (who.empty()) who = text_of(v, "household_no");
    if (who.empty()) who = "#" + id_text(v["id"]);
    items.push_back(todo("visit_overdue", 1, "走访跟进逾期：" + who, v["id"],
                         {{"next_follow_date", v["next_follow_date"]},
                          {"visit_type", v["visit_type"]},
                          {"reason", v["reason"]}},
                         "visits"));
  }
  for (const auto& h : without_head) {
    std::string no = text_of(h, "household_no");
    std::string head = text_of(h, "head_name");
    // The registered head name is shown as a hint, with "-" when it is blank; the household is
    // here because no living member is recorded as its head.
    items.push_back(todo("need_head", 1,
                         "待指定户主：户#" + id_text(h["id"]) + " " + no + "（登记户主 " + (head.empty() ? "-" : head) + "）",
                         h["id"], {{"household_no", no}, {"head_name", head}}, "households"));
  }
  std::vector<json> list(items.begin(), items.end());
  // Sorts by priority, then by type name: need_head stands before visit_overdue, both with
  // priority 1, and disputes follow. The sort must be stable, as rows equal in both keep the order
  // of their query, such as the longest overdue visit first.
  std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
    int pa = a["priority"].get<int>(), pb = b["priority"].get<int>();
    if (pa != pb) return pa < pb;
    return a["type"].get<std::string>() < b["type"].get<std::string>();
  });
  return json(list);
}

// The total and the counts by type cover the whole list, and only the items are cut. With 45
// to-dos and a limit of 30, total is 45, the counts add up to 45 and 30 items are sent. The cut
// keeps the front, so the list must arrive sorted.
json todo_block(const json& todos, size_t limit) {
  json summary = json::object();
  json first = json::array();
  for (const auto& t : todos) {
    std::string type = t["type"].get<std::string>();
    // A type seen for the first time starts from 0, so types without a to-do do not appear in the
    // summary.
    summary[type] = summary.value(type, 0) + 1;
    if (first.size() < limit) first.push_back(t);
  }
  return {{"total", todos.size()}, {"summary", summary}, {"items", first}};
}

void declare_todo_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/todos", {.guard = Guard::user}, [](Ctx& c) {
    json todos = c.s.tx([](Connection& conn) { return compute_todos(conn); });
    // The limit is the length of the list itself, so nothing is cut here.
    return ok(todo_block(todos, todos.size()));
  });

  declare(app, s, "GET", "/api/workbench", {.guard = Guard::user}, [](Ctx& c) {
    // The blocks are read in one transaction and sent as one answer.
    return ok(c.s.tx([&](Connection& conn) {
      const Date today = clock::today();
      json out;
      out["as_of"] = today.iso();
      // The same date gives as_of and the start of the month: on the 17th of May the visits count
      // from the 1st of May.
      out["stats"] = stats_block(conn, Date{today.year, today.month, 1}.iso());
      out["todos"] = todo_block(compute_todos(conn), 30);
      out["my_grids"] = my_grids(conn, c.me());
      out["notices"] = latest_notices(conn);
      out["roster"] = roster(conn);
      return out;
    }));
  });
}

}  // namespace velso::api::workbench
