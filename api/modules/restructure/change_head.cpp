// Change of head: the relation plan and the change with the relations recomputed.
#include "api/modules/restructure/plan.hpp"
#include "api/modules/restructure/restructure.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"

namespace velso::api::restructure {

namespace {

namespace F = http::F;

// The default for old_head_relation matters only when a member recorded as 户主 has no link to the
// new head; a linked one gets the relation derived from the link.
const http::Model kChangeHeadPreviewQuery("ChangeHeadPreviewQuery", {
    F::integer("new_head_id").required().not_null(),
    schema::field("residents", "relation", "old_head_relation").dflt("家属"),
});

// With recalc_from_links true, each living member gets an override or the plan's suggestion. With
// false, only the new head and the members recorded as 户主 change, and the overrides are not used.
const http::Model kChangeHeadRecalcIn("ChangeHeadRecalcIn", {
    F::integer("new_head_resident_id").required().not_null(),
    schema::field("residents", "relation", "old_head_relation").dflt("家属"),
    schema::field("change_logs", "detail").dflt(""),
    F::boolean("recalc_from_links").dflt(true).not_null(),
    overrides_field(),
});

// Non-blank overrides by resident id.
std::map<long long, std::string> override_map(const json& overrides) {
  std::map<long long, std::string> out;
  for (const auto& [key, value] : overrides.items()) {
    auto id = override_key(key);
    std::string relation = value.is_string() ? text::strip(value.get<std::string>()) : "";
    // Two keys can name one id, such as "7" and "07"; the one iterated later wins.
    if (id && !relation.empty()) out[*id] = relation;
  }
  return out;
}

}  // namespace

void declare_change_head(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/households/{hid}/change-head-preview",
          {.guard = Guard::user, .query = &kChangeHeadPreviewQuery}, [](Ctx& c) {
            const long long hid = c.path_int("hid");
            return c.s.tx([&](Connection& conn) {
              // Checked before the plan so that a missing household answers 404 and not the plan's
              // 400 about having no living members.
              household_or_404(conn, hid, "户籍户不存在");
              return ok(build_relation_plan(conn, hid, c.query.int_or("new_head_id", 0), c.query.str("old_head_relation"))
                            .to_json());
            });
          });

  declare(app, s, "POST", "/api/households/{hid}/change-head-recalc",
          {.guard = Guard::write, .body = &kChangeHeadRecalcIn}, [](Ctx& c) {
            const long long hid = c.path_int("hid");
            const auto& b = c.body;
            const bool recalc = b.flag("recalc_from_links", true);
            const std::string old_head_relation = or_fallback(b.str("old_head_relation"));
            const long long uid = c.me().id;
            // Both are filled inside the transaction and used after it, for the log entry and the
            // response.
            std::string detail;
            json reply;
            c.s.tx([&](Connection& conn) {
              const db::Row household = household_or_404(conn, hid, "户籍户不存在");
              // Built before any write, so the relations in the plan are the old values that the
              // change rows need. It also rejects a new head who is not a living member of this
              // household.
              const RelationPlan plan = build_relation_plan(conn, hid, b.int_or("new_head_resident_id", 0), old_head_relation);
              const auto overrides = override_map(b["relation_overrides"]);
              std::vector<RelationUpdate> updates;
              for (const auto& item : plan.items) {
                const Member& m = item.member;
                std::string next;
                // Tested first, so an override sent for the new head has no effect.
                if (item.is_new_head) {
                  next = "户主";
                } else if (!recalc) {
                  // Say the members are 户主, 妻 and 子, and 妻 becomes head: the old 户主 gets
                  // old_head_relation, 妻 becomes 户主 and 子 is left as it is.
                  if (m.relation != "户主") continue;
                  next = old_head_relation;
                } else if (auto o = overrides.find(m.id); o != overrides.end()) {
                  next = o->second;
                } else {
                  next = item.suggested;
                }
                updates.push_back({m.id, m.name, m.relation, next});
              }
              json updated = apply_relation_updates(conn, uid, updates, "户主变更·按绑定重算");

              const std::string& new_name = plan.new_head.name;
              detail = set_head_name(conn, uid, hid, db::text_of(household, "head_name"), new_name, b.str("detail"));
              // The confirm count comes from the plan, so an unlinked member is counted even when
              // an override settled the relation.
              reply = {{"ok", true},
                       {"head_name", new_name},
                       {"updated", std::move(updated)},
                       {"needs_confirm_count", recalc ? plan.needs_confirm_count : 0},
                       {"recalc_from_links", recalc}};
            });
            // Reached only when the transaction returned normally; a failure inside it leaves no
            // log entry.
            c.s.write_log(uid, "head_change", "household", hid, detail);
            return ok(reply);
          });
}

}  // namespace velso::api::restructure
