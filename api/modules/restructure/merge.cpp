// Merge: every member of one household moves into the household kept, the
// emptied one goes into the recycle bin.
#include <algorithm>
#include <set>

#include "api/modules/onecards/onecards.hpp"
#include "api/modules/restructure/plan.hpp"
#include "api/modules/restructure/restructure.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "storage/relations.hpp"

namespace velso::api::restructure {

namespace {

namespace F = http::F;
using registry::as_id;

const http::Model kMergePreviewQuery("MergePreviewQuery", {F::integer("from_hid").required().not_null()});

// keep_head_resident_id is nullable because it is read only when keep_head_mode is "resident"; the
// handler checks for it there.
const http::Model kMergeHouseholdIn("MergeHouseholdIn", {
    F::integer("from_household_id").required().not_null(),
    F::str("keep_head_mode").dflt("keep").not_null().max_length(16),
    F::integer("keep_head_resident_id"),
    schema::field("change_logs", "detail").dflt(""),
    F::boolean("recalc_from_links").dflt(true).not_null(),
    F::boolean("soft_delete_empty").dflt(true).not_null(),
    overrides_field(),
    F::boolean("create_links_to_head").dflt(true).not_null(),
});

// The table name is joined into the SQL text, since a placeholder can stand only for a value. Keep
// these entries constants and never fill them from a request.
struct Register {
  const char* table;
  const char* label;
};
const Register kRegisters[] = {{"dibao_households", "低保"}, {"tekun_households", "特困"}};

// The head a side offers: its first living member recorded as "户主", else its first living member.
const Member* side_head(const std::vector<Member>& members) {
  const auto alive = living(members);
  const Member* head = recorded_head(alive);
  if (!head && !alive.empty()) head = &alive.front();
  // The choice was made on a local copy, so it is looked up again by id in the caller's vector.
  // Returning the pointer into the copy would leave it dangling; this one is valid as long as the
  // caller's vector is unchanged.
  return head ? find_member(members, head->id) : nullptr;
}

bool has_register_row(Connection& conn, const char* table, long long hid) {
  return conn.one(std::string("SELECT id FROM ") + table + " WHERE household_id = %s LIMIT 1", {hid}).has_value();
}

// Both households as they stood before the merge. Later steps take old names, numbers and member
// lists from here, even after the rows have changed.
struct Sides {
  db::Row keep, from;
  std::vector<Member> keep_members, from_members;
};

// The checks both the preview and the merge make before anything else.
Sides read_sides(Connection& conn, long long hid, long long from_hid) {
  Sides s{household_or_404(conn, hid, "保留户不存在"), household_or_404(conn, from_hid, "并入户不存在"), {}, {}};
  s.keep_members = members_of(conn, hid);
  s.from_members = members_of(conn, from_hid);
  // Members who are not living count here, so a household with nobody living can still be merged
  // in, though it then offers no head.
  if (s.from_members.empty()) fail(400, "并入户无成员可迁入");
  return s;
}

// member_count covers living members only, while the member lists in the same preview show
// everybody, so the two can differ.
json side_json(Connection& conn, const db::Row& h, const std::vector<Member>& members) {
  const long long id = as_id(h["id"]);
  return {{"id", id},
          {"household_no", h["household_no"]},
          {"head_name", h["head_name"]},
          {"member_count", living(members).size()},
          {"specials", {{"dibao", has_register_row(conn, "dibao_households", id)},
                        {"tekun", has_register_row(conn, "tekun_households", id)}}}};
}

json members_json(const std::vector<Member>& members, const char* side) {
  json out = json::array();
  for (const auto& m : members)
    out.push_back({{"id", m.id}, {"name", m.name}, {"relation", m.relation},
                   {"life_status", m.life_status.empty() ? "在世" : m.life_status}, {"side", side}});
  return out;
}

// The first link from one resident to another gets the relation (and the
// household); without one a link is inserted with the remark.
void bind_link(Connection& conn, long long hid, long long from, long long to, const std::string& relation,
               const char* remark) {
  // The lowest id is taken to agree with LinkMap::among, which also keeps the first link of a pair
  // by id; updating a later duplicate would not change what a recalculation reads. An existing
  // link keeps its own remark.
  if (auto l = conn.one("SELECT id FROM resident_links WHERE resident_id = %s AND related_id = %s ORDER BY id LIMIT 1",
                        {from, to}))
    conn.exec("UPDATE resident_links SET relation = %s, household_id = %s WHERE id = %s", {relation, hid, (*l)["id"]});
  else
    conn.exec("INSERT INTO resident_links (household_id, resident_id, related_id, relation, remark) VALUES (%s,%s,%s,%s,%s)",
              {hid, from, to, relation, remark});
}

}  // namespace

void declare_merge(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/households/{hid}/merge-preview", {.guard = Guard::user, .query = &kMergePreviewQuery},
          [](Ctx& c) {
            const long long hid = c.path_int("hid");
            const long long from_hid = c.query.int_or("from_hid", 0);
            if (from_hid == hid) fail(400, "并入户与保留户不能相同");
            return c.s.tx([&](Connection& conn) {
              const Sides sides = read_sides(conn, hid, from_hid);
              const Member* keep_head = side_head(sides.keep_members);
              const Member* from_head = side_head(sides.from_members);
              json keep = side_json(conn, sides.keep, sides.keep_members);
              json from = side_json(conn, sides.from, sides.from_members);
              json notes = json::array();
              for (const auto& [key, label] : {std::pair{"dibao", "低保"}, std::pair{"tekun", "特困"}}) {
                const bool k = keep["specials"][key], f = from["specials"][key];
                // Each register gives at most one note: both sides having it means it stays
                // behind, only the incoming side having it means it moves, and a row on the kept
                // side alone needs no mention.
                if (k && f)
                  notes.push_back(std::string("双方均有") + label + "档案，合户后并入户" + label + "不自动迁移");
                else if (f)
                  notes.push_back(std::string("并入户") + label + "将迁到保留户");
              }
              return ok({{"keep_household", std::move(keep)},
                         {"from_household", std::move(from)},
                         {"keep_members", members_json(sides.keep_members, "keep")},
                         {"from_members", members_json(sides.from_members, "from")},
                         {"suggested_keep_head_id", keep_head ? json(keep_head->id) : json(nullptr)},
                         {"from_head_id", from_head ? json(from_head->id) : json(nullptr)},
                         {"special_notes", std::move(notes)},
                         {"will_soft_delete_from", true}});
            });
          });

  declare(app, s, "POST", "/api/households/{hid}/merge", {.guard = Guard::write, .body = &kMergeHouseholdIn}, [](Ctx& c) {
    const long long hid = c.path_int("hid");
    const auto& b = c.body;
    const long long from_hid = b.int_or("from_household_id", 0);
    if (from_hid == hid) fail(400, "并入户与保留户不能相同");
    // Case and outer blanks are ignored, so " Keep " is read as "keep"; anything outside the three
    // modes is refused before the database is touched.
    const std::string mode = text::to_lower_ascii(text::strip(b.str("keep_head_mode")));
    if (mode != "keep" && mode != "from" && mode != "resident") fail(400, "keep_head_mode 须为 keep / from / resident");
    const bool recalc = b.flag("recalc_from_links", true);
    const bool links_to_head = b.flag("create_links_to_head", true);
    const bool soft_delete = b.flag("soft_delete_empty", true);
    const long long uid = c.me().id;
    std::string detail;
    json reply;
    c.s.tx([&](Connection& conn) {
      const Sides sides = read_sides(conn, hid, from_hid);

      // The head is chosen before anything changes.
      Member head;
      if (mode == "keep") {
        const Member* h = side_head(sides.keep_members);
        if (!h || !h->living) fail(400, "保留户无在世成员可作户主，请改用并入户户主或指定成员");
        head = *h;
      } else if (mode == "from") {
        const Member* h = side_head(sides.from_members);
        if (!h || !h->living) fail(400, "并入户无在世户主可指定");
        head = *h;
      } else {
        // A missing id gets its own message; otherwise it would turn into 0 and be reported as a
        // member who is not living.
        if (b.is_null("keep_head_resident_id")) fail(400, "请指定 keep_head_resident_id");
        const long long want = b.int_or("keep_head_resident_id", 0);
        // The head may come from either household, and the members have not moved yet, so both
        // lists are searched.
        const Member* h = find_member(sides.keep_members, want);
        if (!h) h = find_member(sides.from_members, want);
        if (!h || !h->living) fail(400, "指定户主必须是合户后在世成员");
        head = *h;
      }

      // Every incoming member moves; the links among the merged household follow it.
      std::vector<Member> incoming = sides.from_members;
      // Sorting by id gives the change rows and the moved list a fixed order that does not depend
      // on how the members were listed.
      std::sort(incoming.begin(), incoming.end(), [](const Member& a, const Member& x) { return a.id < x.id; });
      json moved = json::array();
      for (const auto& m : incoming) {
        // Members who are not living move too; leaving them behind would make the count of
        // remaining residents below abort the merge.
        move_member(conn, uid, m, from_hid, hid, "合户迁出", "合户迁入");
        moved.push_back({{"id", m.id}, {"name", m.name}});
      }
      // Both calls come after the loop, when the residents' rows already carry the kept
      // household's id.
      onecards::follow_residents(conn, ids_of(incoming));
      onecards::follow_household(conn, from_hid, hid);
      std::vector<long long> all_ids = ids_of(sides.keep_members);
      for (const auto& m : incoming) all_ids.push_back(m.id);
      {
        // The arguments follow the placeholders: the household id, then the id list once for each
        // IN. Kept members 1 and 2 with incoming 5 give hid, 1, 2, 5, 1, 2, 5.
        db::Args args{hid};
        args.insert(args.end(), all_ids.begin(), all_ids.end());
        args.insert(args.end(), all_ids.begin(), all_ids.end());
        const std::string in = registry::placeholders(all_ids.size());
        // Both ends must be in the merged household; a link to a resident elsewhere keeps its
        // household_id.
        conn.exec("UPDATE resident_links SET household_id = %s WHERE resident_id IN (" + in + ") AND related_id IN (" +
                      in + ")",
                  args);
      }

      // Relation overrides, in the body's order.
      std::vector<Member> alive = living(members_of(conn, hid));
      // Holds each relation as last written, because alive is not refreshed in the loop. A second
      // entry for the same resident is compared with, and logged against, the value the first one
      // set.
      std::map<long long, std::string> current;
      for (const auto& m : alive) current[m.id] = m.relation;
      std::set<long long> overridden;
      json relation_updated = json::array(), links_created = json::array();
      // Ids already present in relation_updated, shared by the override loop and both branches
      // after it, so that a resident is reported once.
      std::set<long long> listed;
      for (const auto& [key, value] : b["relation_overrides"].items()) {
        auto id = override_key(key);
        const Member* m = id ? find_member(alive, *id) : nullptr;
        std::string relation = value.is_string() ? text::strip(value.get<std::string>()) : "";
        if (!m || relation.empty()) continue;
        // The chosen head is 户主 whatever the body says about them.
        if (m->id == head.id) relation = "户主";
        // Recorded even when the relation is unchanged, because the recalculation must not replace
        // a relation the user confirmed.
        overridden.insert(m->id);
        if (relation != text::strip(current[m->id])) {
          set_relation(conn, m->id, relation);
          change_row(conn, uid, "resident", m->id, "relation_change", "relation", current[m->id], relation, "合户·关系绑定");
          if (listed.insert(m->id).second)
            relation_updated.push_back({{"id", m->id}, {"name", m->name}, {"old", current[m->id]}, {"new", relation}});
          current[m->id] = relation;
        }
        // Links are written even if the relation was already right, since the member may have had
        // no link to the head yet. A relation of 户主 describes no tie between two people, so it
        // makes none.
        if (links_to_head && m->id != head.id && relation != "户主") {
          bind_link(conn, hid, head.id, m->id, relation, "合户绑定");
          // A link's relation says what related_id is to resident_id. The row from head to member
          // therefore takes the relation as given and the row back takes its inverse, with the
          // gender of the first row's resident passed first.
          bind_link(conn, hid, m->id, head.id, relations::_inverse_relation(relation, head.gender, m->gender),
                    "合户绑定·反向");
          links_created.push_back({{"from", head.id}, {"to", m->id}, {"relation", relation}});
        }
      }

      // The remaining relations towards the head.
      if (recalc) {
        // Members are read again so that the old values include the overrides just written, and
        // the links are read after bind_link so that new ones count.
        alive = living(members_of(conn, hid));
        const LinkMap links = LinkMap::among(conn, ids_of(alive));
        std::vector<RelationUpdate> updates;
        for (const auto& m : alive) {
          // The head is let through even when overridden; the result for them is 户主, which
          // apply_relation_updates drops if it is already recorded.
          if (overridden.count(m.id) && m.id != head.id) continue;
          HeadRelation hr = compute_relation_to_head(links, head, m);
          // Without a link the member keeps the recorded relation, except that a former 户主 gets
          // the fallback. Two households with a 户主 each therefore do not carry both labels over
          // through this path.
          updates.push_back({m.id, m.name, m.relation, hr.linked ? hr.relation : kept_relation(m)});
        }
        for (auto& change : apply_relation_updates(conn, uid, updates, "合户·关系重算"))
          if (listed.insert(as_id(change["id"])).second) relation_updated.push_back(std::move(change));
      } else {
        // Without recalculation only the 户主 label is settled. Other relations stay as they were,
        // even though incoming members' relations were recorded towards their former head.
        set_relation(conn, head.id, "户主");
        for (const auto& m : alive) {
          if (m.id == head.id || overridden.count(m.id) || current[m.id] != "户主") continue;
          set_relation(conn, m.id, relations::FALLBACK_RELATION);
          if (listed.insert(m.id).second)
            relation_updated.push_back({{"id", m.id}, {"name", m.name}, {"old", "户主"}, {"new", relations::FALLBACK_RELATION}});
        }
      }
      // The household row stores the head's name separately from the residents' relations, so it
      // has to be written in both branches.
      conn.exec("UPDATE households SET head_name = %s WHERE id = %s", {head.name, hid});

      // Special registers follow the members unless the kept household has its own.
      json warnings = json::array();
      for (const auto& reg : kRegisters) {
        if (!has_register_row(conn, reg.table, from_hid)) continue;
        // Decided for each register on its own: 低保 can move while 特困 stays with the old household
        // and yields a warning.
        if (has_register_row(conn, reg.table, hid)) {
          warnings.push_back(std::string("保留户已有") + reg.label + "档案，并入户" + reg.label + "未迁移（仍挂在原户号上）");
        } else {
          conn.exec(std::string("UPDATE ") + reg.table + " SET household_id = %s WHERE household_id = %s", {hid, from_hid});
        }
      }

      // Checked before the household goes into the recycle bin, so that it is never put there by
      // this step with undeleted residents still attached.
      const long long left = as_id(conn.scalar("SELECT COUNT(*) FROM residents WHERE household_id = %s AND deleted_at IS NULL",
                                               {from_hid}));
      if (left > 0) fail(500, "合户后并入户仍有 " + std::to_string(left) + " 人未迁出，已中止");

      const std::string from_no = db::text_of(sides.from, "household_no");
      if (soft_delete) {
        // The row is only stamped, not removed, so the register rows and change rows that refer to
        // its id still have a target. household_or_404 treats it as missing from then on.
        conn.exec("UPDATE households SET deleted_at = %s WHERE id = %s", {clock::now_local_stamp(), from_hid});
        change_row(conn, uid, "household", from_hid, "soft_delete", "household",
                   from_no.empty() ? std::to_string(from_hid) : from_no, "", "合户后空户入回收站");
      }
      // A detail that is blank after trimming is replaced by a generated summary, which uses the
      // names and numbers read before the merge. The final text serves both change rows and the
      // log.
      detail = text::strip(b.str("detail"));
      if (detail.empty())
        detail = "合户：#" + std::to_string(from_hid) + "(" + from_no + "/" + db::text_of(sides.from, "head_name") +
                 ") → #" + std::to_string(hid) + "(" + db::text_of(sides.keep, "household_no") + ")，户主 " + head.name +
                 "，迁入 " + std::to_string(incoming.size()) + " 人";
      // One row is written under each household, so the merge can be found from either one; both
      // carry the old id and the new id in the same order.
      change_row(conn, uid, "household", hid, "merge", "household", from_hid, hid, detail);
      change_row(conn, uid, "household", from_hid, "merge_into", "household", from_hid, hid, detail);
      reply = {{"ok", true},
               {"keep_household_id", hid},
               {"from_household_id", from_hid},
               {"head_name", head.name},
               {"head_id", head.id},
               {"moved", std::move(moved)},
               {"moved_count", incoming.size()},
               {"relation_updated", std::move(relation_updated)},
               {"links_created", std::move(links_created)},
               {"from_soft_deleted", soft_delete},
               {"special_warnings", std::move(warnings)}};
    });
    // Outside the transaction, so it is written only after the merge has gone through without an
    // error.
    c.s.write_log(uid, "merge", "household", hid, detail);
    return ok(reply);
  });
}

}  // namespace velso::api::restructure
