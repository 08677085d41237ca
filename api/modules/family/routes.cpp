// Family-link routes: the family view, create and delete, suggestions.
#include <algorithm>
#include <map>
#include <set>

#include "api/modules/family/family.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"
#include "storage/relations.hpp"

namespace velso::api::family {

namespace {

namespace F = http::F;
namespace rel = relations;
using registry::as_id;

// Serves a resident's relatives and maintains the stored links behind them. A link is directed, so
// a pair is normally two rows, forward and reverse; creating and deleting let the caller leave the
// reverse out. family_view works in passes over stored links, grandchildren through children, and
// guesses from the household's relations to the head, with a shared set of shown ids giving the
// earlier pass precedence. The suggestion routes use the same inference and write through
// store_pair only when apply is set. Database work runs inside one transaction per request, and
// the log entry of a write follows it.
const http::Model kFamilyLinkIn("FamilyLinkIn", {
    F::integer("related_id").required().not_null(),
    schema::field("resident_links", "relation").required().not_null(),
    schema::field("resident_links", "remark").dflt("").not_null(),
    F::boolean("create_reverse").dflt(true).not_null(),
});
const http::Model kOnlineQuery("FamilyQuery", {F::boolean("online").dflt(true)});
const http::Model kAlsoReverseQuery("FamilyLinkDeleteQuery", {F::boolean("also_reverse").dflt(true)});
// Shared by both suggestion routes: without apply they list what can be inferred and write
// nothing.
const http::Model kApplyQuery("FamilySuggestQuery", {F::boolean("apply").dflt(false)});

// The two remarks are stored with the links that an applied suggestion writes, one for each
// suggestion route; the reason below goes out only in the response.
const char* const kSmartRemark = "智能关联（与户主关系）";
const char* const kHouseholdRemark = "由与户主关系生成";
const char* const kSuggestReason = "与户主关系推断";

// "r.id, r.name, …": the person columns under a table alias.
std::string person_columns(const std::string& alias) {
  // Splitting and prefixing the shared list keeps the join queries in step with kPersonColumns:
  // "id, name" under alias r gives "r.id, r.name".
  std::string out;
  for (const auto& c : text::split(kPersonColumns, ',')) out += (out.empty() ? "" : ", ") + alias + "." + text::strip(c);
  return out;
}

// A resident in the recycle bin counts as missing here; the routes turn the empty result into a
// 404.
std::optional<db::Row> live_resident(Connection& conn, long long rid) {
  return conn.one(std::string("SELECT ") + kPersonColumns + " FROM residents WHERE id = %s AND deleted_at IS NULL", {rid});
}

// Only links from rid outward count, whatever their relation; a link that merely points at rid
// does not mark the other person as linked. Several links to one person collapse into one id.
std::set<long long> linked_from(Connection& conn, long long rid) {
  std::set<long long> out;
  for (const auto& r : conn.query("SELECT related_id FROM resident_links WHERE resident_id = %s", {rid}))
    out.insert(as_id(r["related_id"]));
  return out;
}

// Answers what other is to me, from both relations to the head and the other's gender. Swapping
// the arguments asks for the opposite direction. Without a value nothing can be inferred for the
// pair, and the callers then suggest nothing.
std::optional<std::string> inferred(const db::Row& me, const db::Row& other) {
  return rel::infer_relation_by_head(db::text_of(me, "relation"), db::text_of(other, "relation"),
                                     db::text_of(other, "gender"));
}

// The link and its reverse (the resident as self), as one pair; true when the forward link is new.
bool store_pair(Connection& conn, const json& household_id, const db::Row& me, const db::Row& other,
                const std::string& relation, const std::string& remark) {
  const long long a = as_id(me["id"]), b = as_id(other["id"]);
  // This result alone decides the return value: an existing link from a to b gives false even when
  // the reverse below is newly inserted.
  StoredLink forward = _upsert_link(conn, household_id, a, b, relation, remark);
  // The reverse is derived from the forward relation and both genders rather than inferred again
  // from the head relations. If b already has a link to a with another relation, _upsert_link
  // leaves that one as it is.
  _upsert_link(conn, household_id, b, a,
               rel::_inverse_relation(relation, db::text_of(me, "gender"), db::text_of(other, "gender")), remark);
  return forward.inserted;
}

json family_view(Connection& conn, long long rid, bool plain) {
  auto me = live_resident(conn, rid);
  if (!me) fail(404, "居民不存在");
  json groups = json::object();
  // Prefilled so that a group without relatives is still served, as an empty array.
  for (const auto& g : rel::FAMILY_GROUPS) groups[g] = json::array();
  json links = json::array();
  // Ids already placed in a group. The grandchild and household passes skip an id found here, so a
  // stored link wins over an inference; the order of the passes must stay.
  std::set<long long> shown;
  long long inferred_count = 0;

  // Stored links, in the order of their relation, then the related person.
  auto stored = conn.query("SELECT l.id AS link_id, l.relation AS link_relation, l.remark AS link_remark, " +
                               person_columns("r") +
                               " FROM resident_links l JOIN residents r ON r.id = l.related_id"
                               " WHERE l.resident_id = %s AND r.deleted_at IS NULL",
                           {rid});
  // The order depends on the position of the relation word, which the query does not know, with
  // the resident id as tie-break. Groups, links and the list of children all inherit it.
  std::stable_sort(stored.begin(), stored.end(), [](const db::Row& a, const db::Row& b) {
    int pa = rel::link_order_position(db::text_of(a, "link_relation"));
    int pb = rel::link_order_position(db::text_of(b, "link_relation"));
    return pa != pb ? pa < pb : as_id(a["id"]) < as_id(b["id"]);
  });
  std::vector<long long> children;
  std::map<long long, std::string> child_names;
  for (const auto& row : stored) {
    const long long related = as_id(row["id"]);
    const std::string stored_relation = db::text_of(row, "link_relation");
    // An empty stored relation is grouped and shown as "其他", while the links list below still
    // serves the stored text.
    const std::string relation = stored_relation.empty() ? "其他" : stored_relation;
    json person = _fmt_person(row, plain);
    json entry = person;
    entry["link_relation"] = relation;
    entry["link_id"] = row["link_id"];
    entry["inferred"] = false;
    entry["remark"] = db::text_of(row, "link_remark");
    groups[rel::_group_key(relation)].push_back(std::move(entry));
    links.push_back({{"id", row["link_id"]}, {"resident_id", rid}, {"related_id", related},
                     {"relation", stored_relation}, {"remark", db::text_of(row, "link_remark")}, {"person", person}});
    shown.insert(related);
    // Two child links to the same person add the child once; otherwise the id would be repeated in
    // the IN list and in the loop over the children.
    if (rel::is_child_word(stored_relation) && !child_names.count(related)) {
      children.push_back(related);
      child_names[related] = db::text_of(row, "name");
    }
  }

  // Grandchildren through the children's own child links.
  if (!children.empty()) {
    // The arguments follow the placeholders: first the children for the IN list, then rid for the
    // <> test, which keeps residents from appearing as their own grandchild. Children 7 and 9 of
    // resident 3 give 7, 9, 3.
    db::Args args(children.begin(), children.end());
    args.push_back(rid);
    auto rows = conn.query("SELECT l.resident_id AS via_id, " + person_columns("r") +
                               " FROM resident_links l JOIN residents r ON r.id = l.related_id"
                               " WHERE l.resident_id IN (" + registry::placeholders(children.size()) +
                               ") AND l.relation IN ('子', '女') AND l.related_id <> %s AND r.deleted_at IS NULL"
                               " ORDER BY l.id",
                           args);
    // Looping over the children first keeps their sorted order; the grandchildren of one child
    // then follow in the order of their link ids.
    for (long long child : children) {
      for (const auto& row : rows) {
        if (as_id(row["via_id"]) != child) continue;
        const long long gid = as_id(row["id"]);
        // A person with a stored link is already shown and is not repeated here. A grandchild
        // reached through two children appears once, with via naming the first of them.
        if (shown.count(gid)) continue;
        shown.insert(gid);
        const std::string gender = db::text_of(row, "gender");
        json entry = _fmt_person(row, plain);
        entry["link_relation"] = gender == "男" ? "孙子" : gender == "女" ? "孙女" : "孙";
        // No stored row stands behind an inferred entry, so there is no link id that the delete
        // route could take.
        entry["link_id"] = nullptr;
        entry["inferred"] = true;
        entry["via"] = child_names[child];
        groups["孙子女"].push_back(std::move(entry));
        ++inferred_count;
      }
    }
  }

  // Members of the household: inferred entries and the link candidates.
  json candidates = json::array();
  // Without a positive household id there are no members to compare, and the candidates stay an
  // empty array.
  if (const long long hid = as_id((*me)["household_id"]); hid > 0) {
    // Read from the stored links instead of reusing shown, which also holds grandchildren and
    // guessed members that have no link from rid.
    const std::set<long long> already = linked_from(conn, rid);
    for (const auto& m : household_members(conn, hid)) {
      const long long mid = as_id(m["id"]);
      if (mid == rid) continue;
      auto guess = inferred(*me, m);
      // The guess becomes a group entry only for someone not shown yet, but the member is listed
      // as a candidate either way, with the guess as suggested relation.
      if (guess && !shown.count(mid)) {
        shown.insert(mid);
        json entry = _fmt_person(m, plain);
        entry["link_relation"] = *guess;
        entry["link_id"] = nullptr;
        entry["inferred"] = true;
        entry["via"] = "与户主关系";
        groups[rel::_group_key(*guess)].push_back(std::move(entry));
        ++inferred_count;
      }
      json person = _fmt_person(m, plain);
      candidates.push_back({{"id", mid},
                            {"name", person["name"]},
                            {"gender", person["gender"]},
                            {"relation_to_head", person["relation_to_head"]},
                            {"life_status", person["life_status"]},
                            {"already_linked", already.count(mid) > 0},
                            {"suggested_relation", guess.value_or("")}});
    }
  }

  // Counts entries, not persons, and inferred ones too: 3 stored links, 1 grandchild and 2 guessed
  // members give total_linked 6 and inferred_count 3. Two stored links to one person count as two.
  size_t total = 0;
  for (const auto& [name, list] : groups.items()) total += list.size();
  return {{"person", _fmt_person(*me, plain)}, {"groups", std::move(groups)},     {"links", std::move(links)},
          {"candidates", std::move(candidates)}, {"relation_options", rel::DIRECT_RELATIONS},
          {"total_linked", total},             {"inferred_count", inferred_count}};
}

}  // namespace

void register_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/residents/{rid}/family", {.guard = Guard::user, .query = &kOnlineQuery}, [](Ctx& c) {
    const long long rid = c.path_int("rid");
    const bool plain = c.plain();
    return ok(c.s.tx([&](Connection& conn) { return family_view(conn, rid, plain); }));
  });

  declare(app, s, "POST", "/api/residents/{rid}/family-links", {.guard = Guard::write, .body = &kFamilyLinkIn},
          [](Ctx& c) {
            const long long rid = c.path_int("rid");
            const long long related = c.body.int_or("related_id", 0);
            // Trimmed before the test below, so a relation made only of blanks is refused as well.
            const std::string relation = text::strip(c.body.str("relation"));
            const std::string remark = c.body.str("remark");
            if (relation.empty()) fail(400, "请选择关系");
            if (related == rid) fail(400, "不能关联自己");
            long long id = 0;
            // Stays null in the response when create_reverse is off.
            json reverse_id = nullptr;
            c.s.tx([&](Connection& conn) {
              auto me = live_resident(conn, rid);
              auto other = live_resident(conn, related);
              if (!me || !other) fail(404, "居民不存在");
              // The resident's own household is preferred; the related person's is used only when
              // the resident has none. With no household on one side and 12 on the other, the link
              // gets 12.
              json household = as_id((*me)["household_id"]) > 0 ? (*me)["household_id"] : (*other)["household_id"];
              // _upsert_link keeps an existing link between the two unchanged, so the old one has
              // to go first for the newly chosen relation to take effect.
              conn.exec("DELETE FROM resident_links WHERE resident_id = %s AND related_id = %s", {rid, related});
              id = _upsert_link(conn, household, rid, related, relation, remark).id;
              if (c.body.flag("create_reverse", true)) {
                std::string inverse =
                    rel::_inverse_relation(relation, db::text_of(*me, "gender"), db::text_of(*other, "gender"));
                // Cleared for the same reason as the forward link: an older reverse with another
                // relation would otherwise survive and contradict the new pair.
                conn.exec("DELETE FROM resident_links WHERE resident_id = %s AND related_id = %s", {related, rid});
                reverse_id = _upsert_link(conn, household, related, rid, inverse, remark).id;
              }
            });
            c.s.write_log(c.me().id, "create", "resident_link", id,
                          std::to_string(rid) + "->" + std::to_string(related) + ":" + relation);
            return ok({{"id", id}, {"reverse_id", reverse_id}, {"ok", true}});
          });

  declare(app, s, "DELETE", "/api/family-links/{link_id}", {.guard = Guard::write, .query = &kAlsoReverseQuery},
          [](Ctx& c) {
            const long long id = c.path_int("link_id");
            c.s.tx([&](Connection& conn) {
              // Both ends must be read before the row is deleted, because the reverse is found by
              // them and not by an id of its own.
              auto link = conn.one("SELECT resident_id, related_id FROM resident_links WHERE id = %s", {id});
              if (!link) fail(404, "关联不存在");
              conn.exec("DELETE FROM resident_links WHERE id = %s", {id});
              // Removes whatever links lead back from the related person, regardless of their
              // relation, whereas the forward side loses only the row with this id.
              if (c.query.flag("also_reverse", true))
                conn.exec("DELETE FROM resident_links WHERE resident_id = %s AND related_id = %s",
                          {(*link)["related_id"], (*link)["resident_id"]});
            });
            c.s.write_log(c.me().id, "delete", "resident_link", id);
            return ok({{"ok", true}});
          });

  declare(app, s, "POST", "/api/residents/{rid}/family-links/smart-suggest",
          {.guard = Guard::write, .query = &kApplyQuery}, [](Ctx& c) {
            const long long rid = c.path_int("rid");
            const bool apply = c.query.flag("apply", false);
            json suggestions = json::array();
            long long created = 0;
            c.s.tx([&](Connection& conn) {
              auto me = live_resident(conn, rid);
              if (!me) fail(404, "居民不存在");
              const json household = (*me)["household_id"];
              if (as_id(household) <= 0) {
                // Applying needs a household to store with the links, so it fails; a mere preview
                // returns an empty list instead.
                if (apply) fail(400, "该居民未归属户籍户");
                return;
              }
              const std::set<long long> already = linked_from(conn, rid);
              // Grows in step with suggestions, so index i in the apply loop means the same member
              // in both.
              std::vector<db::Row> targets;
              for (auto& m : household_members(conn, as_id(household))) {
                const long long mid = as_id(m["id"]);
                if (mid == rid || already.count(mid)) continue;
                auto guess = inferred(*me, m);
                if (!guess) continue;
                suggestions.push_back({{"resident_id", rid},
                                       {"related_id", mid},
                                       {"relation", *guess},
                                       {"name", db::text_of(m, "name")},
                                       {"gender", db::text_of(m, "gender")},
                                       {"relation_to_head", db::text_of(m, "relation")},
                                       {"my_relation_to_head", db::text_of(*me, "relation")},
                                       {"reason", kSuggestReason},
                                       {"already_linked", false}});
                targets.push_back(std::move(m));
              }
              // Ends only the transaction body; the suggestions collected so far are still served
              // as the preview.
              if (!apply) return;
              for (size_t i = 0; i < targets.size(); ++i) {
                const long long mid = as_id(targets[i]["id"]);
                // Checked again right before writing: a link found now is left alone, whereas
                // store_pair would replace the remark of an equal one.
                if (conn.one("SELECT id FROM resident_links WHERE resident_id = %s AND related_id = %s", {rid, mid}))
                  continue;
                // Counts new forward links only, so a stored pair adds 1 although two rows may
                // have been inserted.
                if (store_pair(conn, household, *me, targets[i], suggestions[i]["relation"].get<std::string>(), kSmartRemark)) ++created;
              }
            });
            // A preview leaves no log entry. The id logged here is the resident's, since one call
            // can create several links.
            if (apply) c.s.write_log(c.me().id, "create", "resident_link", rid, "smart-suggest apply=" + std::to_string(created));
            const size_t count = suggestions.size();
            return ok({{"suggestions", std::move(suggestions)}, {"created", created}, {"applied", apply}, {"count", count}});
          });

  declare(app, s, "POST", "/api/households/{hid}/family-links/suggest-from-relations",
          {.guard = Guard::write, .query = &kApplyQuery}, [](Ctx& c) {
            const long long hid = c.path_int("hid");
            const bool apply = c.query.flag("apply", false);
            json suggestions = json::array();
            long long created = 0;
            c.s.tx([&](Connection& conn) {
              // Unlike the suggestions for a single resident, this route leaves out members who
              // are not living, both as resident and as related person.
              std::vector<db::Row> living;
              for (auto& m : household_members(conn, hid))
                if (is_living(m)) living.push_back(std::move(m));
              // The relations are all relative to the head, so a living head is required. A
              // household without living members fails here too, since none_of is true for an
              // empty range.
              if (std::none_of(living.begin(), living.end(), [](const db::Row& m) {
                    return rel::_norm_head_rel(db::text_of(m, "relation")) == "户主";
                  }))
                fail(400, "本户未找到关系为户主的成员");
              // Ordered pairs, resident first: a link from 4 to 5 does not by itself suppress the
              // suggestion from 5 to 4.
              std::set<std::pair<long long, long long>> linked;
              if (!living.empty()) {
                db::Args ids;
                for (const auto& m : living) ids.push_back(m["id"]);
                for (const auto& l : conn.query("SELECT resident_id, related_id FROM resident_links WHERE resident_id IN (" +
                                                    registry::placeholders(ids.size()) + ")",
                                                ids))
                  linked.insert({as_id(l["resident_id"]), as_id(l["related_id"])});
              }
              const json household = hid;
              for (const auto& me : living) {
                // Both directions of a pair are visited. With three living members, no links and
                // every inference succeeding, a preview lists 6 suggestions, while applying lists
                // 3, because the set grows as pairs are stored.
                for (const auto& other : living) {
                  const long long a = as_id(me["id"]), b = as_id(other["id"]);
                  if (a == b || linked.count({a, b})) continue;
                  auto guess = inferred(me, other);
                  if (!guess) continue;
                  suggestions.push_back({{"resident_id", a},
                                         {"related_id", b},
                                         {"relation", *guess},
                                         {"name", db::text_of(other, "name")},
                                         {"from_name", db::text_of(me, "name")},
                                         {"reason", kSuggestReason}});
                  if (!apply) continue;
                  if (store_pair(conn, household, me, other, *guess, kHouseholdRemark)) ++created;
                  // store_pair has taken care of both directions, so the opposite turn of the loop
                  // must find the pair linked; otherwise it would be suggested and processed a
                  // second time.
                  linked.insert({a, b});
                  linked.insert({b, a});
                }
              }
            });
            if (apply) c.s.write_log(c.me().id, "create", "resident_link", hid, "suggest-hh apply=" + std::to_string(created));
            const size_t count = suggestions.size();
            return ok({{"suggestions", std::move(suggestions)}, {"created", created}, {"applied", apply}, {"count", count}});
          });
}

}  // namespace velso::api::family
