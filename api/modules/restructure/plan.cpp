/*
 * Derives what each household member is to a given head from the stored links between residents,
 * and writes such relations back with a change row for each difference. Members are loaded as
 * plain copies, the links among them are read into a LinkMap, and compute_relation_to_head turns
 * the two into a relation and its source. A plan is built by reading only; nothing is stored until
 * its results are passed on as RelationUpdate values. The remaining helpers write single changes
 * or check request input, and all database work runs on the connection the caller passes in, so
 * the caller decides the transaction.
 */
#include "api/modules/restructure/plan.hpp"

#include "api/modules/family/family.hpp"
#include "api/modules/history/history.hpp"
#include "api/registry/residents_common.hpp"
#include "util/text.hpp"
#include "storage/relations.hpp"

namespace velso::api::restructure {

namespace rel = relations;
using registry::as_id;

// Members who are not living are included with their flag unset; callers that need only the living
// filter with living().
std::vector<Member> members_of(db::Connection& c, long long household_id) {
  std::vector<Member> out;
  for (const auto& r : family::household_members(c, household_id))
    out.push_back({as_id(r["id"]), db::text_of(r, "name"), db::text_of(r, "gender"), db::text_of(r, "relation"),
                   db::text_of(r, "life_status"), family::is_living(r)});
  return out;
}

std::vector<Member> living(const std::vector<Member>& members) {
  std::vector<Member> out;
  for (const auto& m : members)
    if (m.living) out.push_back(m);
  return out;
}

// The pointer refers into the given vector, so it must not outlive or survive a change to it. Null
// means the id is not there.
const Member* find_member(const std::vector<Member>& members, long long id) {
  for (const auto& m : members)
    if (m.id == id) return &m;
  return nullptr;
}

std::vector<long long> ids_of(const std::vector<Member>& members) {
  std::vector<long long> out;
  for (const auto& m : members) out.push_back(m.id);
  return out;
}

// The first match wins if several members are recorded as 户主. The text is compared exactly,
// without trimming.
const Member* recorded_head(const std::vector<Member>& members) {
  for (const auto& m : members)
    if (m.relation == "户主") return &m;
  return nullptr;
}

LinkMap LinkMap::among(db::Connection& c, const std::vector<long long>& ids) {
  LinkMap map;
  // An empty list would produce "IN ()", which is not valid in common SQL dialects.
  if (ids.empty()) return map;
  db::Args args(ids.begin(), ids.end());
  args.insert(args.end(), ids.begin(), ids.end());
  const std::string in = registry::placeholders(ids.size());
  for (const auto& r : c.query("SELECT resident_id, related_id, relation FROM resident_links WHERE resident_id IN (" +
                                   in + ") AND related_id IN (" + in + ") ORDER BY id",
                               args)) {
    std::string relation = text::strip(db::text_of(r, "relation"));
    if (relation.empty()) continue;  // a link without a relation says nothing
    // emplace keeps an existing entry, so with ORDER BY id the oldest id wins for a pair. The pair
    // is directed: 3 to 8 and 8 to 3 are separate entries.
    map.links_.emplace(std::make_pair(as_id(r["resident_id"]), as_id(r["related_id"])), std::move(relation));
  }
  return map;
}

// Order matters: the result says what related is to resident. Null means no link in that
// direction, and the caller has to try the other one itself.
const std::string* LinkMap::find(long long resident, long long related) const {
  auto it = links_.find({resident, related});
  return it == links_.end() ? nullptr : &it->second;
}

// A parent can be recorded from either end. For x = 5, a link 5 to 2 with a parent word and a link
// 2 to 5 with a child word both yield 2; the set removes the duplicate.
std::set<long long> LinkMap::parents(long long x) const {
  std::set<long long> out;
  for (const auto& [pair, relation] : links_) {
    if (pair.first == x && rel::is_parent_word(relation)) out.insert(pair.second);
    if (pair.second == x && rel::is_child_word(relation)) out.insert(pair.first);
  }
  return out;
}

std::set<long long> LinkMap::children(long long x) const {
  std::set<long long> out;
  for (const auto& [pair, relation] : links_) {
    if (pair.first == x && rel::is_child_word(relation)) out.insert(pair.second);
    if (pair.second == x && rel::is_parent_word(relation)) out.insert(pair.first);
  }
  return out;
}

// One word test serves both directions, because a spouse word makes each end the spouse of the
// other.
std::set<long long> LinkMap::spouses(long long x) const {
  std::set<long long> out;
  for (const auto& [pair, relation] : links_) {
    if (!rel::is_spouse_word(relation)) continue;
    if (pair.first == x) out.insert(pair.second);
    if (pair.second == x) out.insert(pair.first);
  }
  return out;
}

// The rules run from strongest to weakest and the first hit wins: the head, a link from head to
// member, the inverse of a link back, then a shared parent. With head 3 and member 8 unlinked but
// 5 a parent of both, the result is a sibling: 姐妹 for gender 女, otherwise 兄弟, also when the gender
// is blank.
HeadRelation compute_relation_to_head(const LinkMap& links, const Member& head, const Member& member) {
  if (member.id == head.id) return {"户主", "self", true};
  if (const std::string* r = links.find(head.id, member.id)) return {*r, "direct", true};
  if (const std::string* r = links.find(member.id, head.id))
    return {rel::_inverse_relation(*r, member.gender, head.gender), "reverse", true};
  const auto hp = links.parents(head.id);
  for (long long p : links.parents(member.id))
    if (hp.count(p)) return {member.gender == "女" ? "姐妹" : "兄弟", "sibling", true};
  return {"", "none", false};
}

std::string or_fallback(const std::string& relation) {
  std::string r = text::strip(relation);
  return r.empty() ? rel::FALLBACK_RELATION : r;
}

// For members without a link: the recorded relation stays, but 户主 must not, since somebody else is
// the head now.
std::string kept_relation(const Member& m) {
  std::string r = or_fallback(m.relation);
  return r == "户主" ? rel::FALLBACK_RELATION : r;
}

json RelationPlan::to_json() const {
  json items_json = json::array();
  for (const auto& it : items)
    items_json.push_back({{"id", it.member.id},
                          {"name", it.member.name},
                          {"gender", it.member.gender},
                          {"current_relation", it.member.relation},
                          {"suggested_relation", it.suggested},
                          {"source", it.source},
                          {"linked", it.linked},
                          {"needs_confirm", it.needs_confirm},
                          {"is_new_head", it.is_new_head}});
  return {{"household_id", household_id}, {"new_head_id", new_head.id},     {"new_head_name", new_head.name},
          {"items", std::move(items_json)}, {"linked_count", linked_count}, {"needs_confirm_count", needs_confirm_count}};
}

RelationPlan build_relation_plan(db::Connection& c, long long household_id, long long new_head_id,
                                 const std::string& old_head_fallback) {
  const auto alive = living(members_of(c, household_id));
  if (alive.empty()) fail(400, "本户无在世成员");
  const Member* head = find_member(alive, new_head_id);
  if (!head) fail(400, "新户主必须是本户在世成员");
  // Only links between living members are read, so a shared parent who is not living does not make
  // two members siblings here.
  const LinkMap links = LinkMap::among(c, ids_of(alive));
  RelationPlan plan;
  plan.household_id = household_id;
  plan.new_head = *head;
  for (const auto& m : alive) {
    PlanItem item{m, "", "", false, false, m.id == head->id};
    HeadRelation hr = compute_relation_to_head(links, *head, m);
    item.suggested = hr.relation;
    item.source = hr.source;
    item.linked = hr.linked;
    // An unlinked member gets a suggestion to be confirmed. Of four living members, with two
    // linked to the new head and one not, linked_count is 2 and needs_confirm_count is 1; the new
    // head is in neither.
    if (!hr.linked) {
      item.needs_confirm = true;
      // The old head's recorded 户主 cannot be kept, so the caller's fallback is used; other members
      // keep what is recorded.
      if (m.relation == "户主") {
        item.suggested = or_fallback(old_head_fallback);
        item.source = "fallback_old_head";
      } else {
        item.suggested = or_fallback(m.relation);
        item.source = "keep";
      }
      ++plan.needs_confirm_count;
    } else if (!item.is_new_head) {
      ++plan.linked_count;
    }
    plan.items.push_back(std::move(item));
  }
  return plan;
}

json apply_relation_updates(db::Connection& c, long long user_id, const std::vector<RelationUpdate>& updates,
                            const std::string& detail) {
  json changed = json::array();
  for (const auto& u : updates) {
    const std::string next = text::strip(u.next);
    // Compared after trimming, so a difference in outer blanks alone causes no write and no change
    // row. A blank new relation never erases a recorded one.
    if (next.empty() || next == text::strip(u.current)) continue;
    set_relation(c, u.id, next);
    change_row(c, user_id, "resident", u.id, "relation_change", "relation", u.current, next, detail);
    changed.push_back({{"id", u.id}, {"name", u.name}, {"old", u.current}, {"new", next}});
  }
  return changed;
}

// Only computes; the result can go to apply_relation_updates, which needs the current relation for
// its comparison and its change row.
std::vector<RelationUpdate> relations_towards(const LinkMap& links, const Member& head,
                                              const std::vector<Member>& members) {
  std::vector<RelationUpdate> out;
  for (const auto& m : members) {
    HeadRelation hr = compute_relation_to_head(links, head, m);
    out.push_back({m.id, m.name, m.relation, hr.linked ? hr.relation : kept_relation(m)});
  }
  return out;
}

// The old and new values are json so that callers can log ids as well as text, as the merge does.
void change_row(db::Connection& c, long long user_id, const std::string& entity_type, long long entity_id,
                const std::string& action, const std::string& field, const json& old_value, const json& new_value,
                const std::string& detail) {
  history::write_change(c, user_id, entity_type, entity_id, action, field, old_value, new_value, detail, 200);
}

// Returns the detail actually recorded, given or generated, so that the caller can put the same
// text in the log.
std::string set_head_name(db::Connection& c, long long user_id, long long household_id, const std::string& old_name,
                          const std::string& new_name, const std::string& given_detail) {
  c.exec("UPDATE households SET head_name = %s WHERE id = %s", {new_name, household_id});
  std::string detail = text::strip(given_detail);
  if (detail.empty()) detail = "户主变更 " + old_name + " → " + new_name;
  change_row(c, user_id, "household", household_id, "head_change", "head_name", old_name, new_name, detail);
  return detail;
}

// The resident's relation is left alone and still refers to the former household's head, so the
// caller has to settle it after the move. Each household gets its own row: the name as old value
// where the member leaves, as new value where they arrive.
void move_member(db::Connection& c, long long user_id, const Member& m, long long from, long long to,
                 const std::string& out_detail, const std::string& in_detail) {
  c.exec("UPDATE residents SET household_id = %s WHERE id = %s", {to, m.id});
  change_row(c, user_id, "household", from, "move_out", "member", m.name, "", out_detail);
  change_row(c, user_id, "household", to, "move_in", "member", "", m.name, in_detail);
}

// Writes no change row; a caller that wants the change in the history adds it with change_row.
void set_relation(db::Connection& c, long long resident_id, const std::string& relation) {
  c.exec("UPDATE residents SET relation = %s WHERE id = %s", {relation, resident_id});
}

db::Row household_or_404(db::Connection& c, long long household_id, const std::string& missing_text) {
  // A household in the recycle bin has deleted_at set and is treated as missing.
  auto h = c.one("SELECT id, household_no, head_name, group_id FROM households WHERE id = %s AND deleted_at IS NULL",
                 {household_id});
  if (!h) fail(404, missing_text);
  return std::move(*h);
}

std::optional<long long> override_key(const std::string& key) {
  const std::string k = text::strip(key);
  // At most 18 digits are accepted because long long holds every 18-digit number but not every
  // 19-digit one, so stoll cannot overflow.
  if (!text::is_ascii_digits(k) || k.size() > 18) return std::nullopt;
  return std::stoll(k);
}

http::Field overrides_field() {
  return http::F::object("relation_overrides").dflt(json::object()).normalize([](const json& v) {
    // Null becomes an empty object, so handlers can iterate over the field without a check.
    if (v.is_null()) return json(json::object());
    for (const auto& [key, relation] : v.items()) {
      if (!relation.is_string()) throw http::ValueError("关系须为文本：" + key);
      // The limit counts characters, not bytes: 家属 counts as 2 although it takes 6 bytes in UTF-8.
      if (text::utf8_length(relation.get<std::string>()) > 32) throw http::ValueError("关系过长：" + key);
    }
    return v;
  });
}

}  // namespace velso::api::restructure
