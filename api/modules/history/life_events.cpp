// Life events of one resident: a move into or out of a household, the
// registration of a death and its revocation, each with its history rows.
#include "api/modules/history/history.hpp"
#include "api/modules/history/life_steps.hpp"
#include "api/modules/onecards/onecards.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"

namespace velso::api::history {

namespace {

namespace F = http::F;
using registry::as_id;

// A blank household_id becomes null, which the move route reads as 0 and takes as a move out. An
// empty relation means the stored one is kept.
const http::Model kMoveIn("MoveIn", {
    F::integer("resident_id").required().not_null(),
    schema::field("residents", "household_id").blank_to_null(),
    schema::field("residents", "relation").dflt("").not_null(),
    schema::field("change_logs", "detail").dflt("").not_null(),
});

// Only the date is required. With detail left empty, death_detail composes the text from the date.
const http::Model kDeceaseIn("DeceaseIn", {
    schema::field("residents", "death_date").required().not_null(),
    schema::field("residents", "death_cause").dflt("").not_null(),
    schema::field("residents", "death_remark").dflt("").not_null(),
    schema::field("change_logs", "detail").dflt("").not_null(),
});

// Called inside the transactions below, ahead of their first write. The dereference relies on fail
// leaving the function when there is no row.
LifePerson person_or_404(Connection& conn, long long rid) {
  auto p = read_life_person(conn, rid);
  if (!p) fail(404, "居民不存在");
  return *p;
}

// An id of 0 turns into an empty text, so a history row shows no household instead of "0".
std::string id_text(long long id) { return id > 0 ? std::to_string(id) : ""; }

}  // namespace

// Null household columns come back as id 0, the form the later "> 0" tests expect.
std::optional<LifePerson> read_life_person(Connection& conn, long long rid) {
  auto r = conn.one("SELECT id, name, relation, life_status, household_id, last_household_id FROM residents WHERE id = %s",
                    {rid});
  if (!r) return std::nullopt;
  return LifePerson{rid, db::text_of(*r, "name"), db::text_of(*r, "relation"), db::text_of(*r, "life_status"),
                    as_id((*r)["household_id"]), as_id((*r)["last_household_id"])};
}

// An id of 0 or less answers false without a query, so callers may pass "no household" as it is.
bool household_exists(Connection& conn, long long hid) {
  return hid > 0 && conn.one("SELECT id FROM households WHERE id = %s", {hid}).has_value();
}

// p must be the state read before the update, since the old values of the history rows come from
// it. A move from household 12 to 30 writes "12" → "30" for the resident, the name leaving 12 and
// the name entering 30, with the same action on the three rows.
void move_person(Connection& conn, long long uid, const LifePerson& p, long long target, const std::string& relation,
                 const std::string& detail, const LifeRows& rows) {
  const std::string next = relation.empty() ? p.relation : relation;
  conn.exec("UPDATE residents SET household_id = %s, relation = %s WHERE id = %s", {id_or_null(target), next, p.id});
  const std::string action = move_action(target);
  const size_t cut = rows.value_cut;
  write_change(conn, uid, "resident", p.id, action, "household_id", id_text(p.household_id), id_text(target), detail,
               cut);
  // An empty relation made next equal to p.relation, so keeping the relation writes no such row.
  if (rows.relation_row && next != p.relation)
    write_change(conn, uid, "resident", p.id, "relation_change", "relation", p.relation, next, "与户主关系变更", cut);
  // The member rows mirror each other: the name as old value for the household left, as new value
  // for the one joined. A move out has target 0 and skips the second.
  if (p.household_id > 0) write_change(conn, uid, "household", p.household_id, action, "member", p.name, "", detail, cut);
  if (target > 0) write_change(conn, uid, "household", target, action, "member", "", p.name, detail, cut);
}

// The prefix goes only before the composed text, not before a given one. A blank detail with an
// empty prefix and target 7 gives "迁入户籍户#7".
std::string move_detail(const std::string& given, const std::string& prefix, long long target) {
  std::string detail = text::strip(given);
  if (!detail.empty()) return detail;
  return prefix + (target > 0 ? "迁入户籍户#" + std::to_string(target) : "迁出");
}

// Cause and household are appended to a given detail too. Household 12 and cause 病故 add
// "；原因：病故；已从户籍户#12移出". p must still hold the household from before the death.
std::string death_detail(const std::string& given, const std::string& prefix, const Death& d, const LifePerson& p) {
  std::string detail = text::strip(given);
  if (detail.empty()) detail = prefix + "去世登记 " + d.date;
  if (!d.cause.empty()) detail += "；原因：" + d.cause;
  if (p.household_id > 0) detail += "；已从户籍户#" + std::to_string(p.household_id) + "移出";
  return detail;
}

// The household left goes into last_household_id in the same statement that clears household_id,
// because the revive route reads it from there to put the person back.
void register_death(Connection& conn, long long uid, const LifePerson& p, const Death& d, const std::string& detail,
                    const LifeRows& rows) {
  conn.exec("UPDATE residents SET life_status = %s, death_date = %s, death_cause = %s, death_remark = %s, "
            "last_household_id = %s, household_id = NULL WHERE id = %s",
            {kDeceased, d.date, d.cause, d.remark, id_or_null(p.household_id), p.id});
  const size_t cut = rows.value_cut;
  if (rows.household_id_row)
    write_change(conn, uid, "resident", p.id, "decease", "household_id", id_text(p.household_id), "", detail, cut);
  // An empty stored status counts as living and is written as 在世, so the row has a readable old
  // value.
  write_change(conn, uid, "resident", p.id, "decease", "life_status", p.life_status.empty() ? "在世" : p.life_status,
               kDeceased, detail, cut);
  if (p.household_id > 0)
    write_change(conn, uid, "household", p.household_id, "decease", "member", p.name, "移出已故库", detail, cut);
}

void declare_life_events(http::App& app, Services& s) {
  declare(app, s, "POST", "/api/residents/move", {.guard = Guard::write, .body = &kMoveIn}, [](Ctx& c) {
    const auto& b = c.body;
    const long long rid = b.int_or("resident_id", 0);
    const long long target = as_id(b["household_id"]);  // 0: move out of any household
    const long long uid = c.me().id;
    // Filled inside the transaction and read after it by the log call, hence declared out here.
    std::string action, detail;
    c.s.tx([&](Connection& conn) {
      const LifePerson p = person_or_404(conn, rid);
      // A registered death is undone by revocation, never by a move.
      if (p.life_status == kDeceased) fail(400, "已故人员不可迁入迁出");
      if (target > 0 && !household_exists(conn, target)) fail(400, "目标户籍户不存在");
      action = move_action(target);
      detail = move_detail(b.str("detail"), "", target);
      move_person(conn, uid, p, target, text::strip(b.str("relation")), detail);
      // Must come after move_person: follow_residents reads the new household from the residents
      // table, and run earlier it would find the old one.
      onecards::follow_residents(conn, {rid});
    });
    c.s.write_log(uid, action, "resident", rid, detail);
    return ok({{"ok", true}});
  });

  declare(app, s, "POST", "/api/residents/{rid}/decease", {.guard = Guard::write, .body = &kDeceaseIn}, [](Ctx& c) {
    const long long rid = c.path_int("rid");
    const auto& b = c.body;
    const long long uid = c.me().id;
    const Death death{b.str("death_date"), text::strip(b.str("death_cause")), text::strip(b.str("death_remark"))};
    std::string detail;
    // Kept outside the transaction because the reply needs the relation and household from before
    // the death.
    LifePerson p;
    c.s.tx([&](Connection& conn) {
      p = person_or_404(conn, rid);
      if (p.life_status == kDeceased) fail(400, "该居民已登记去世");
      detail = death_detail(b.str("detail"), "", death, p);
      register_death(conn, uid, p, death, detail);
    });
    c.s.write_log(uid, "decease", "resident", rid, detail);
    // register_death leaves the relation alone, so a deceased head is recognised by it, and the
    // caller is warned that the household needs a new head name.
    const bool head = text::strip(p.relation) == "户主";
    std::string message = "已登记去世，并移出户籍户，进入已故人员库";
    if (head) message += "；该人为原户主，请及时更新户籍户户主姓名";
    return ok({{"ok", true}, {"warn_head", head}, {"last_household_id", id_or_null(p.household_id)}, {"message", message}});
  });

  declare(app, s, "POST", "/api/residents/{rid}/revive", {.guard = Guard::write}, [](Ctx& c) {
    const long long rid = c.path_int("rid");
    const long long uid = c.me().id;
    std::string detail;
    long long back_to = 0;
    c.s.tx([&](Connection& conn) {
      const LifePerson p = person_or_404(conn, rid);
      if (p.life_status != kDeceased) fail(400, "该居民并非去世状态");
      // The household recorded at death comes first, the current one second. With last 12 the
      // person returns to 12; with last 0 and current 8, to 8.
      back_to = p.last_household_id > 0 ? p.last_household_id : p.household_id;
      // A household that no longer exists, or no recorded one, ends as 0: the resident is revived
      // without a household and the message asks for a new move in.
      if (!household_exists(conn, back_to)) back_to = 0;
      conn.exec("UPDATE residents SET life_status = '在世', death_date = NULL, death_cause = '', death_remark = '', "
                "household_id = %s, last_household_id = NULL WHERE id = %s",
                {id_or_null(back_to), rid});
      detail = "撤销去世登记";
      detail += back_to > 0 ? "；已恢复至户籍户#" + std::to_string(back_to) : "；原户籍户不存在或未记录，需重新迁入";
      write_change(conn, uid, "resident", rid, "revive", "life_status", kDeceased, "在世", detail);
      if (back_to > 0) write_change(conn, uid, "household", back_to, "revive", "member", "", p.name, detail);
    });
    c.s.write_log(uid, "revive", "resident", rid, detail);
    return ok({{"ok", true}, {"household_id", id_or_null(back_to)}, {"message", detail}});
  });
}

}  // namespace velso::api::history
