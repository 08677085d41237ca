// What the restructuring routes share: members of a household, the link
// map of a set of residents, the relation of a member to a head, the
// relation plan of a change of head and the relation updates with their
// history rows.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::restructure {

struct Member {
  long long id = 0;
  std::string name, gender, relation, life_status;
  bool living = false;  // life_status "在世" or empty
};

// Members not in the recycle bin, head ("户主") first, then by id.
std::vector<Member> members_of(db::Connection& c, long long household_id);
std::vector<Member> living(const std::vector<Member>& members);
const Member* find_member(const std::vector<Member>& members, long long id);
std::vector<long long> ids_of(const std::vector<Member>& members);
// The first member recorded as "户主"; null when none is.
const Member* recorded_head(const std::vector<Member>& members);

// Stored links whose two residents both belong to a set: (resident, related) → trimmed relation.
class LinkMap {
 public:
  static LinkMap among(db::Connection& c, const std::vector<long long>& ids);
  const std::string* find(long long resident, long long related) const;
  std::set<long long> parents(long long x) const;
  std::set<long long> children(long long x) const;
  std::set<long long> spouses(long long x) const;

 private:
  std::map<std::pair<long long, long long>, std::string> links_;
};

struct HeadRelation {
  std::string relation;
  std::string source;  // self, direct, reverse, sibling, none
  bool linked = false;
};
// compute_relation_to_head: what member is to head, from the links.
HeadRelation compute_relation_to_head(const LinkMap& links, const Member& head, const Member& member);

// The relation a member without a link keeps: its own ("家属" when empty; "户主" becomes "家属").
std::string kept_relation(const Member& m);
// A trimmed relation, "家属" when empty.
std::string or_fallback(const std::string& relation);

struct PlanItem {
  Member member;
  std::string suggested, source;
  bool linked = false, needs_confirm = false, is_new_head = false;
};
struct RelationPlan {
  long long household_id = 0;
  Member new_head;
  std::vector<PlanItem> items;
  long long linked_count = 0, needs_confirm_count = 0;
  json to_json() const;
};
// build_relation_plan over the household's living members.
RelationPlan build_relation_plan(db::Connection& c, long long household_id, long long new_head_id,
                                 const std::string& old_head_fallback);

struct RelationUpdate {
  long long id = 0;
  std::string name, current, next;
};
// apply_relation_updates: sets each changed relation with one history row;
// returns the changes ({id, name, old, new}).
json apply_relation_updates(db::Connection& c, long long user_id, const std::vector<RelationUpdate>& updates,
                            const std::string& detail);

// Relations of living members towards a head, over the links among them:
// the head "户主", a linked member its relation, any other its kept one.
std::vector<RelationUpdate> relations_towards(const LinkMap& links, const Member& head,
                                              const std::vector<Member>& members);

// A history row of this module (values cut to 200 characters).
void change_row(db::Connection& c, long long user_id, const std::string& entity_type, long long entity_id,
                const std::string& action, const std::string& field, const json& old_value, const json& new_value,
                const std::string& detail);

// Sets the household's head name with its "head_change" row; the detail is
// the given one (trimmed), else "户主变更 {old} → {new}". Returns the detail.
std::string set_head_name(db::Connection& c, long long user_id, long long household_id, const std::string& old_name,
                          const std::string& new_name, const std::string& given_detail);

// Moves a member from one household to another with the two history rows
// (the old household's "move_out", the new one's "move_in").
void move_member(db::Connection& c, long long user_id, const Member& m, long long from, long long to,
                 const std::string& out_detail, const std::string& in_detail);

// Sets a relation without a history row.
void set_relation(db::Connection& c, long long resident_id, const std::string& relation);

// The household, not in the recycle bin; 404 with the text otherwise.
db::Row household_or_404(db::Connection& c, long long household_id, const std::string& missing_text);

// Integer id of an override key (" 12" reads 12); none for other texts.
std::optional<long long> override_key(const std::string& key);
// Body field of relation overrides: an object of texts of at most 32 characters.
http::Field overrides_field();

}  // namespace velso::api::restructure
