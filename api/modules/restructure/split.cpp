// Split: chosen living members move into a new household.
#include <algorithm>

#include "api/modules/onecards/onecards.hpp"
#include "api/modules/restructure/plan.hpp"
#include "api/modules/restructure/restructure.hpp"
#include "api/registry/keys.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"

namespace velso::api::restructure {

namespace {

namespace F = http::F;

// new_head_id is required and not null, so the 0 the handler passes as a default does not stand
// for a real choice.
const http::Model kSplitPreviewQuery("SplitPreviewQuery", {F::integer("new_head_id").required().not_null()});

// The list has an upper bound but no lower one; the POST handler rejects an empty list itself. A
// blank household_no or detail asks the handler to build one, and a null group_id takes over the
// old household's group.
const http::Model kSplitHouseholdIn("SplitHouseholdIn", {
    F::integer("new_head_resident_id").required().not_null(),
    F::list("take_resident_ids", http::Type::Int).required().not_null().max_items(1000),
    schema::field("households", "household_no").dflt(""),
    schema::field("households", "group_id"),
    schema::field("change_logs", "detail").dflt(""),
    F::boolean("recalc_from_links").dflt(true).not_null(),
});

// "{number}-{head}" ("分户" for a head without a name); "" without a number.
std::string number_after_split(const std::string& household_no, const std::string& head_name) {
  // " A12 " with a head named "X" gives "A12-X", and with a nameless head "A12-分户". The empty
  // result for a blank number lets the POST handler go on to its own generated form.
  const std::string no = text::strip(household_no);
  if (no.empty()) return "";
  return no + "-" + (head_name.empty() ? "分户" : head_name);
}

// Relation of each member to head over the links among the members, as a preview serves it.
json preview_plan(Connection& conn, const Member& head, const std::vector<Member>& members) {
  // The links are limited to those with both ends in members, so a tie to someone outside the list
  // has no influence on the suggestions. The caller therefore decides the result by which members
  // it passes.
  const LinkMap links = LinkMap::among(conn, ids_of(members));
  json items = json::array();
  for (const auto& m : members) {
    HeadRelation hr = compute_relation_to_head(links, head, m);
    // An empty computed relation is shown as "家属", while source and linked are passed on
    // unchanged, so the client can still tell a fallback from a relation found in the links.
    items.push_back({{"id", m.id},
                     {"name", m.name},
                     {"gender", m.gender},
                     {"current_relation", m.relation},
                     {"suggested_relation", hr.relation.empty() ? "家属" : hr.relation},
                     {"source", hr.source},
                     {"linked", hr.linked}});
  }
  return items;
}

// The household's members as a set's members (ascending ids).
std::vector<Member> pick(const std::vector<Member>& members, const std::vector<long long>& ids) {
  // The result follows the order of ids, and an id without a matching member is dropped silently.
  // Callers that must not lose anyone have to check the ids first, as the POST handler does.
  std::vector<Member> out;
  for (long long id : ids)
    if (const Member* m = find_member(members, id)) out.push_back(*m);
  return out;
}

}  // namespace

// The preview proposes who moves and writes nothing. The POST does not rely on it: it takes the
// client's final list and reads household, members and links again in its own transaction.
void declare_split(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/households/{hid}/split-preview", {.guard = Guard::user, .query = &kSplitPreviewQuery},
          [](Ctx& c) {
            const long long hid = c.path_int("hid");
            const long long head_id = c.query.int_or("new_head_id", 0);
            return c.s.tx([&](Connection& conn) {
              const db::Row household = household_or_404(conn, hid, "户籍户不存在");
              const auto alive = living(members_of(conn, hid));
              // head, like former below, points into alive, so alive must stay unmodified and in
              // scope until the reply is built.
              const Member* head = find_member(alive, head_id);
              if (!head) fail(400, "新户主必须是本户在世成员");
              const LinkMap links = LinkMap::among(conn, ids_of(alive));
              // These are the direct links of the new head. A grandchild or a child's spouse is
              // not proposed by default, though still listed as a candidate.
              const auto spouses = links.spouses(head->id), children = links.children(head->id);

              std::vector<long long> take_ids;
              json candidates = json::array();
              for (const auto& m : alive) {
                // The first match wins: head, then spouse, then child. An empty reason means the
                // member is listed but not preselected, so reason and default_take cannot
                // disagree.
                std::string reason = m.id == head->id  ? "新户主"
                                     : spouses.count(m.id) ? "配偶"
                                     : children.count(m.id) ? "子女"
                                                            : "";
                if (!reason.empty()) take_ids.push_back(m.id);
                candidates.push_back({{"id", m.id},
                                      {"name", m.name},
                                      {"gender", m.gender},
                                      {"relation", m.relation},
                                      {"default_take", !reason.empty()},
                                      {"reason", reason}});
              }
              // alive starts with the recorded head, so the ids collected from it need not be
              // ascending; sorting gives pick and default_take_ids a stable order.
              std::sort(take_ids.begin(), take_ids.end());
              const auto taken = pick(alive, take_ids);
              std::vector<Member> remaining;
              for (const auto& m : alive)
                if (!std::count(take_ids.begin(), take_ids.end(), m.id)) remaining.push_back(m);
              const Member* former = recorded_head(alive);
              // False both when the recorded head stays and when no head is recorded at all.
              const bool former_leaves = former && std::count(take_ids.begin(), take_ids.end(), former->id);

              json remain_plan = json::array();
              // The old household gets a plan only while its recorded head stays. With living
              // members 1 (head), 2 and 3, and 3 a child of the new head 2, members 2 and 3 leave
              // and the plan covers member 1 alone. If 1 were the new head's spouse, 1 would leave
              // too and the plan would be empty.
              if (!remaining.empty() && former && !former_leaves) remain_plan = preview_plan(conn, *former, remaining);
              return ok({{"household",
                          {{"id", hid},
                           {"household_no", household["household_no"]},
                           {"head_name", household["head_name"]},
                           {"group_id", household["group_id"]}}},
                         {"new_head_id", head->id},
                         {"candidates", std::move(candidates)},
                         {"default_take_ids", take_ids},
                         {"new_household_plan", preview_plan(conn, *head, taken)},
                         {"remain_plan", std::move(remain_plan)},
                         {"suggested_household_no", number_after_split(db::text_of(household, "household_no"), head->name)},
                         {"old_head_leaving", former_leaves}});
            });
          });

  // Order matters in this handler: validate the list, choose the number, create the household,
  // move members and links, then settle the relations on both sides. Everything up to the history
  // rows runs in one transaction.
  declare(app, s, "POST", "/api/households/{hid}/split", {.guard = Guard::write, .body = &kSplitHouseholdIn},
          [](Ctx& c) {
            const long long hid = c.path_int("hid");
            const auto& b = c.body;
            // This test has to come before the head is added below, because after that the list is
            // no longer empty. The error is built in the form of a field validation error, located
            // at body.take_resident_ids.
            if (b["take_resident_ids"].empty()) {
              json errors = json::array();
              http::add_error(errors, "too_short", json::array({"body", "take_resident_ids"}),
                              "List should have at least 1 item after validation, not 0", json::array());
              throw HttpError(422, errors);
            }
            const long long head_id = b.int_or("new_head_resident_id", 0);
            const bool recalc = b.flag("recalc_from_links", true);
            const long long uid = c.me().id;
            std::vector<long long> take_ids = b["take_resident_ids"].get<std::vector<long long>>();
            // The head moves even if the client left it out of the list. Sorting first lets unique
            // remove all repeats: [7, 5, 7] with head 5 becomes [5, 5, 7, 7] and then [5, 7]. The
            // size comparison below counts on distinct ids.
            take_ids.push_back(head_id);
            std::sort(take_ids.begin(), take_ids.end());
            take_ids.erase(std::unique(take_ids.begin(), take_ids.end()), take_ids.end());
            // Declared outside the transaction because the log entry and the response use them
            // after it has ended.
            std::string detail;
            json reply;
            c.s.tx([&](Connection& conn) {
              // The claim on the household keys stands ahead of the lookup for a taken number and
              // the insert; keep it before both.
              keys::claim(conn, {keys::kHouseholds});
              const db::Row household = household_or_404(conn, hid, "户籍户不存在");
              const auto alive = living(members_of(conn, hid));
              // Once this loop passes, each id is a living member of this household, so the
              // find_member result for the head can be dereferenced and pick returns everyone
              // asked for.
              for (long long tid : take_ids)
                if (!find_member(alive, tid)) fail(400, "成员 #" + std::to_string(tid) + " 不在本户或不在世");
              // The ids are distinct and all in alive, so equal sizes mean nobody would stay. With
              // four living members, three may leave. The remaining.front() call below depends on
              // this check.
              if (take_ids.size() >= alive.size()) fail(400, "不能把本户全部人带走，请至少留一人在原户");
              const Member head = *find_member(alive, head_id);
              const auto taken = pick(alive, take_ids);

              // The number comes from the body, else from the old number plus the head's name,
              // else from the ids: household 12 and head 34 give "FH12-34". Each of the first two
              // is tested for emptiness after household_no_form, not before.
              std::string number = schema::household_no_form(b.str("household_no"));
              if (number.empty())
                number = schema::household_no_form(number_after_split(db::text_of(household, "household_no"), head.name));
              if (number.empty()) number = "FH" + std::to_string(hid) + "-" + std::to_string(head.id);
              // Households with deleted_at set are left out of the comparison, so their numbers
              // can be used again.
              if (!keys::holders(conn, "SELECT id, household_no FROM households", "household_no",
                                 schema::KeyForm::trimmed, number, "deleted_at IS NULL")
                       .empty())
                fail(400, "户号已存在：" + number);
              const json group = b.is_null("group_id") ? household["group_id"] : b["group_id"];
              // The new household starts without a house. Its id is needed by the moves, the link
              // update and the history rows that follow.
              const long long new_hid =
                  conn.exec("INSERT INTO households (house_id, household_no, head_name, remark, group_id) "
                            "VALUES (NULL,%s,%s,%s,%s)",
                            {number, head.name, "由户#" + std::to_string(hid) + "分户", group})
                      .lastrowid;

              json taken_json = json::array();
              for (const auto& m : taken) {
                // taken holds copies read before the move, so m.relation still shows the member's
                // relation in the old household when it is used further down.
                move_member(conn, uid, m, hid, new_hid, "分户迁出", "分户迁入");
                taken_json.push_back({{"id", m.id}, {"name", m.name}});
              }
              onecards::follow_residents(conn, ids_of(taken));
              db::Args link_args(take_ids.begin(), take_ids.end());
              link_args.insert(link_args.end(), take_ids.begin(), take_ids.end());
              // The arguments must match the placeholders: the new household first, then the id
              // list twice. Ids 5 and 7 moving to household 90 give [90, 5, 7, 5, 7]. Links
              // between a mover and someone who stays keep their household_id.
              link_args.insert(link_args.begin(), new_hid);
              const std::string in = registry::placeholders(take_ids.size());
              conn.exec("UPDATE resident_links SET household_id = %s WHERE resident_id IN (" + in +
                            ") AND related_id IN (" + in + ")",
                        link_args);

              // The new household's relations towards its head.
              const auto towards_new = relations_towards(LinkMap::among(conn, take_ids), head, taken);
              if (recalc) {
                apply_relation_updates(conn, uid, towards_new, "分户·新户关系重算");
              } else {
                // Without recalculation only two kinds of member change: the new head becomes
                // "户主", and a moved former head becomes "家属" so that the new household does not
                // have two heads. Other relations stay as they were.
                for (const auto& m : taken)
                  if (m.id == head.id || m.relation == "户主") set_relation(conn, m.id, m.id == head.id ? "户主" : "家属");
              }

              // The household left behind, under its remaining head.
              const auto remaining = living(members_of(conn, hid));
              const Member* kept_head = recorded_head(remaining);
              // If the recorded head left or none was recorded, the first remaining member takes
              // over as head.
              if (!kept_head) kept_head = &remaining.front();
              json remain_updated = json::array();
              if (recalc) {
                remain_updated = apply_relation_updates(
                    conn, uid, relations_towards(LinkMap::among(conn, ids_of(remaining)), *kept_head, remaining),
                    "分户·原户关系重算");
              } else {
                // On this path remain_updated stays an empty array in the reply, even though the
                // head's relation is written.
                set_relation(conn, kept_head->id, "户主");
              }
              // Written whether or not the head changed, which keeps head_name in line with the
              // member just treated as head.
              conn.exec("UPDATE households SET head_name = %s WHERE id = %s", {kept_head->name, hid});

              detail = text::strip(b.str("detail"));
              if (detail.empty())
                detail = "分户：" + head.name + " 等" + std::to_string(taken.size()) + "人 → 新户#" + std::to_string(new_hid);
              // The split is recorded on both sides: the old household's row leads from its id to
              // the new one, and the new household's row carries its number. Both share the detail
              // that also goes to the log.
              change_row(conn, uid, "household", hid, "split", "household", hid, new_hid, detail);
              change_row(conn, uid, "household", new_hid, "create", "household", "", number, detail);
              reply = {{"ok", true},
                       {"old_household_id", hid},
                       {"new_household_id", new_hid},
                       {"household_no", number},
                       {"head_name", head.name},
                       {"taken", std::move(taken_json)},
                       {"remain_updated", std::move(remain_updated)}};
            });
            // Reached only when the transaction call returns, so a split rejected by fail leaves
            // no log entry.
            c.s.write_log(uid, "split", "household", hid, detail);
            return ok(reply);
          });
}

}  // namespace velso::api::restructure
