// Life events of one resident: a move into or out of a household, the
// registration of a death and its revocation, each with its history rows.
#include "api/modules/history/history.hpp"
#include "api/registry/residents_common.hpp"
#include "api/util/text.hpp"

namespace velso::api::history {

namespace {

namespace F = http::F;
using registry::as_id;

const http::Model kMoveIn("MoveIn", {
    F::integer("resident_id").required().not_null(),
    F::integer("household_id").blank_to_null(),
    F::str("relation").dflt("").not_null().max_length(32),
    F::str("detail").dflt("").not_null().max_length(500),
});

const http::Model kDeceaseIn("DeceaseIn", {
    F::date("death_date").required().not_null(),
    F::str("death_cause").dflt("").not_null().max_length(255),
    F::str("death_remark").dflt("").not_null().max_length(500),
    F::str("detail").dflt("").not_null().max_length(500),
});

const char* const kDead = "去世";

struct Person {
  long long id = 0;
  std::string name, relation, life_status;
  long long household_id = 0, last_household_id = 0;
};

std::optional<Person> read_person(Connection& conn, long long rid) {
  auto r = conn.one("SELECT id, name, relation, life_status, household_id, last_household_id FROM residents WHERE id = %s",
                    {rid});
  if (!r) return std::nullopt;
  return Person{rid, db::text_of(*r, "name"), db::text_of(*r, "relation"), db::text_of(*r, "life_status"),
                as_id((*r)["household_id"]), as_id((*r)["last_household_id"])};
}

Person person_or_404(Connection& conn, long long rid) {
  auto p = read_person(conn, rid);
  if (!p) fail(404, "居民不存在");
  return *p;
}

bool household_exists(Connection& conn, long long hid) {
  return hid > 0 && conn.one("SELECT id FROM households WHERE id = %s", {hid}).has_value();
}

std::string id_text(long long id) { return id > 0 ? std::to_string(id) : ""; }

}  // namespace

void declare_life_events(http::App& app, Services& s) {
  declare(app, s, "POST", "/api/residents/move", {.guard = Guard::write, .body = &kMoveIn}, [](Ctx& c) {
    const auto& b = c.body;
    const long long rid = b.int_or("resident_id", 0);
    const long long target = as_id(b["household_id"]);  // 0: move out of any household
    const long long uid = c.me().id;
    std::string action, detail;
    c.s.tx([&](Connection& conn) {
      const Person p = person_or_404(conn, rid);
      // A registered death is undone by revocation, never by a move.
      if (p.life_status == kDead) fail(400, "已故人员不可迁入迁出");
      if (target > 0 && !household_exists(conn, target)) fail(400, "目标户籍户不存在");
      const std::string body_relation = text::strip(b.str("relation"));
      const std::string relation = body_relation.empty() ? p.relation : body_relation;
      conn.exec("UPDATE residents SET household_id = %s, relation = %s WHERE id = %s", {id_or_null(target), relation, rid});

      action = target > 0 ? "move_in" : "move_out";
      detail = text::strip(b.str("detail"));
      if (detail.empty()) detail = target > 0 ? "迁入户籍户#" + std::to_string(target) : "迁出";
      write_change(conn, uid, "resident", rid, action, "household_id", id_text(p.household_id), id_text(target), detail);
      if (relation != p.relation)
        write_change(conn, uid, "resident", rid, "relation_change", "relation", p.relation, relation, "与户主关系变更");
      if (p.household_id > 0) write_change(conn, uid, "household", p.household_id, action, "member", p.name, "", detail);
      if (target > 0) write_change(conn, uid, "household", target, action, "member", "", p.name, detail);
    });
    c.s.write_log(uid, action, "resident", rid, detail);
    return ok({{"ok", true}});
  });

  declare(app, s, "POST", "/api/residents/{rid}/decease", {.guard = Guard::write, .body = &kDeceaseIn}, [](Ctx& c) {
    const long long rid = c.path_int("rid");
    const auto& b = c.body;
    const long long uid = c.me().id;
    const std::string death_date = b.str("death_date");
    const std::string cause = text::strip(b.str("death_cause"));
    std::string detail;
    Person p;
    c.s.tx([&](Connection& conn) {
      p = person_or_404(conn, rid);
      if (p.life_status == kDead) fail(400, "该居民已登记去世");
      detail = text::strip(b.str("detail"));
      if (detail.empty()) detail = "去世登记 " + death_date;
      if (!cause.empty()) detail += "；原因：" + cause;
      if (p.household_id > 0) detail += "；已从户籍户#" + std::to_string(p.household_id) + "移出";
      conn.exec("UPDATE residents SET life_status = %s, death_date = %s, death_cause = %s, death_remark = %s, "
                "last_household_id = %s, household_id = NULL WHERE id = %s",
                {kDead, death_date, cause, text::strip(b.str("death_remark")), id_or_null(p.household_id), rid});
      write_change(conn, uid, "resident", rid, "decease", "household_id", id_text(p.household_id), "", detail);
      write_change(conn, uid, "resident", rid, "decease", "life_status", p.life_status.empty() ? "在世" : p.life_status,
                   kDead, detail);
      if (p.household_id > 0)
        write_change(conn, uid, "household", p.household_id, "decease", "member", p.name, "移出已故库", detail);
    });
    c.s.write_log(uid, "decease", "resident", rid, detail);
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
      const Person p = person_or_404(conn, rid);
      if (p.life_status != kDead) fail(400, "该居民并非去世状态");
      back_to = p.last_household_id > 0 ? p.last_household_id : p.household_id;
      if (!household_exists(conn, back_to)) back_to = 0;
      conn.exec("UPDATE residents SET life_status = '在世', death_date = NULL, death_cause = '', death_remark = '', "
                "household_id = %s, last_household_id = NULL WHERE id = %s",
                {id_or_null(back_to), rid});
      detail = "撤销去世登记";
      detail += back_to > 0 ? "；已恢复至户籍户#" + std::to_string(back_to) : "；原户籍户不存在或未记录，需重新迁入";
      write_change(conn, uid, "resident", rid, "revive", "life_status", kDead, "在世", detail);
      if (back_to > 0) write_change(conn, uid, "household", back_to, "revive", "member", "", p.name, detail);
    });
    c.s.write_log(uid, "revive", "resident", rid, detail);
    return ok({{"ok", true}, {"household_id", id_or_null(back_to)}, {"message", detail}});
  });
}

}  // namespace velso::api::history
