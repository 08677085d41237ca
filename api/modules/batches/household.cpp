// A household's flags (empty household, separated household, actual
// address) and the older change of head that only swaps the head labels.
#include "api/modules/batches/batches.hpp"
#include "api/modules/restructure/plan.hpp"
#include "api/schema/columns.hpp"

namespace velso::api::batches {

namespace {

namespace F = http::F;
using restructure::change_row;

// The defaults make the PUT a full replacement: a body that carries only is_vacant also clears
// is_separated and empties actual_address.
const http::Model kHouseholdFlagsIn("HouseholdFlagsIn", {
    schema::field("households", "is_vacant").dflt(false),
    schema::field("households", "is_separated").dflt(false),
    schema::field("households", "actual_address").dflt(""),
});

// When old_head_relation is left out, the former head is relabelled 家属; a value that is sent still
// passes through or_fallback in the handler.
const http::Model kHeadChangeIn("HeadChangeIn", {
    F::integer("new_head_resident_id").required().not_null(),
    schema::field("residents", "relation", "old_head_relation").dflt("家属"),
    schema::field("change_logs", "detail").dflt(""),
});

// Any household of that id, the recycle bin included; 404 otherwise.
db::Row household_or_404(Connection& conn, long long hid, const char* columns) {
  // The columns text is spliced into the SQL as it stands, so callers must pass fixed column
  // lists, not request text; only the id is bound as a parameter.
  auto h = conn.one(std::string("SELECT ") + columns + " FROM households WHERE id = %s", {hid});
  if (!h) fail(404, "户籍户不存在");
  // Through the optional, *h is an lvalue, so without std::move the row would be copied.
  return std::move(*h);
}

// "vacant={v} sep={s}" with each flag as 0 or 1.
std::string flags_text(bool vacant, bool separated) {
  return std::string("vacant=") + (vacant ? "1" : "0") + " sep=" + (separated ? "1" : "0");
}
// A null or non-numeric column reads as false, so the old side of the change row can be built even
// when no flag is stored.
bool stored_flag(const json& v) { return v.is_number() && v.get<double>() != 0; }

}  // namespace

void declare_household_routes(http::App& app, Services& s) {
  declare(app, s, "PUT", "/api/households/{hid}/flags", {.guard = Guard::write, .body = &kHouseholdFlagsIn},
          [](Ctx& c) {
            const long long hid = c.path_int("hid");
            const bool vacant = c.body.flag("is_vacant"), separated = c.body.flag("is_separated");
            const std::string address = c.body.str("actual_address");
            const long long uid = c.me().id;
            c.s.tx([&](Connection& conn) {
              // The old flags have to be read before the UPDATE, because the change row shows both
              // states, for example "vacant=1 sep=0" against "vacant=0 sep=1".
              const db::Row old = household_or_404(conn, hid, "is_vacant, is_separated");
              conn.exec("UPDATE households SET is_vacant = %s, is_separated = %s, actual_address = %s WHERE id = %s",
                        {vacant ? 1 : 0, separated ? 1 : 0, address, hid});
              change_row(conn, uid, "household", hid, "update", "flags",
                         flags_text(stored_flag(old["is_vacant"]), stored_flag(old["is_separated"])),
                         flags_text(vacant, separated), address);
            });
            c.s.write_log(uid, "update", "household", hid, "flags");
            return ok({{"ok", true}});
          });

  declare(app, s, "POST", "/api/households/{hid}/change-head", {.guard = Guard::write, .body = &kHeadChangeIn},
          [](Ctx& c) {
            const long long hid = c.path_int("hid");
            const long long new_head_id = c.body.int_or("new_head_resident_id", 0);
            const std::string old_head_relation = restructure::or_fallback(c.body.str("old_head_relation"));
            const long long uid = c.me().id;
            std::string detail, new_name;
            c.s.tx([&](Connection& conn) {
              // head_name is fetched up front because set_head_name needs the value from before
              // the change.
              const db::Row household = household_or_404(conn, hid, "head_name");
              const auto alive = restructure::living(restructure::members_of(conn, hid));
              const restructure::Member* head = restructure::find_member(alive, new_head_id);
              if (!head) fail(400, "新户主必须是本户在世成员");
              std::vector<restructure::RelationUpdate> old_heads;
              // Each living member labelled 户主 other than the new head is demoted, so a household
              // with two heads ends with one. With A as 户主 and B as 配偶, choosing B under the
              // default makes A 家属 and B 户主, while other members keep their relation. The list may
              // be empty.
              for (const auto& m : alive)
                if (m.id != head->id && m.relation == "户主") old_heads.push_back({m.id, m.name, m.relation, old_head_relation});
              restructure::apply_relation_updates(conn, uid, old_heads, "户主变更，原户主改为" + old_head_relation);
              restructure::apply_relation_updates(conn, uid, {{head->id, head->name, head->relation, "户主"}}, "指定为户主");

              // new_name and detail are declared outside the lambda because the log entry and the
              // reply use them after tx returns.
              new_name = head->name;
              detail = restructure::set_head_name(conn, uid, hid, db::text_of(household, "head_name"), new_name,
                                                  c.body.str("detail"));
            });
            // A fail inside the lambda leaves the handler before this line, so a rejected change
            // writes no log entry.
            c.s.write_log(uid, "head_change", "household", hid, detail);
            return ok({{"ok", true}, {"head_name", new_name}});
          });
}

}  // namespace velso::api::batches
