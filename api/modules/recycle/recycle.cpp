// The recycle bin: soft-deleted residents and households, their restore (a
// household brings back its soft-deleted members; a record whose number a
// record out of the bin holds stays in it) and their purge.
#include "api/modules/recycle/recycle.hpp"

#include <algorithm>
#include <set>

#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "api/modules/onecards/onecards.hpp"
#include "api/registry/keys.hpp"
#include "api/registry/residents_common.hpp"
#include "util/text.hpp"

namespace velso::api::recycle {

namespace {

namespace F = http::F;

// The entity_type is not checked against a list here: a text other than all, resident or household
// passes and gives an empty bin listing, unlike the restore and purge bodies, which entity_of
// refuses.
const http::Model kRecycleQuery("RecycleQuery", {F::str("entity_type").dflt("all"),
                                                 F::integer("page").dflt(1).ge(1),
                                                 F::integer("page_size").dflt(50).ge(1).le(200)});

// Restore and purge take the same body: a kind and at least one integer id. An empty ids list is
// refused before either handler runs.
std::vector<http::Field> bin_body_fields() {
  return {F::str("entity_type").required().not_null().max_length(32),
          F::list("ids", http::Type::Int).required().not_null().min_items(1).normalize(http::distinct_items)};
}
const http::Model kRestoreIn("RestoreIn", bin_body_fields());
const http::Model kPurgeIn("PurgeIn", bin_body_fields());

// The cap holds for each kind, so a listing of both reads at most 1000 rows, and the total in its
// reply counts the rows read rather than everything in the bin.
constexpr long long kBinCap = 500;

// The result is exactly one of the two names. The handlers rely on this when they test for
// "resident" and treat the other case as a household.
std::string entity_of(const http::Fields& body) {
  std::string t = text::strip(body.str("entity_type"));
  if (t != "resident" && t != "household") fail(400, "entity_type 仅支持 resident/household");
  return t;
}

std::vector<long long> ids_of(const http::Fields& body) {
  std::vector<long long> ids;
  for (const auto& v : body["ids"]) ids.push_back(v.get<long long>());
  return ids;
}

// The statement must select deleted_at and hold one placeholder, its LIMIT, which takes kBinCap.
// The entity_type put on each row tells the two kinds apart once their lists are merged, as a
// resident and a household can have the same id.
std::vector<json> bin_rows(Connection& conn, const std::string& sql, const char* entity) {
  std::vector<json> out;
  for (auto& r : conn.query(sql, {kBinCap})) {
    r["deleted_at"] = stamp_text(r["deleted_at"]);
    r["entity_type"] = entity;
    out.push_back(std::move(r));
  }
  return out;
}

// The table name is joined into the statement as text, so callers must pass a fixed name and never
// a value from the request.
bool in_bin(Connection& conn, const std::string& table, long long id) {
  return conn.one("SELECT id FROM " + table + " WHERE id=%s AND deleted_at IS NOT NULL", {id}).has_value();
}

// The rows of the three registers that point to the resident go first, so none is left naming a
// resident that no longer exists. The caller checks that the resident is in the bin; nothing here
// does.
void purge_resident(Connection& conn, long long id) {
  for (const char* t : {"veterans", "party_members", "disabled_persons"})
    conn.exec(std::string("DELETE FROM ") + t + " WHERE resident_id=%s", {id});
  conn.exec("DELETE FROM residents WHERE id=%s", {id});
}

// Members in the bin are purged with the household, while members out of it are kept and only lose
// their link. The household row goes last, when no register or resident row refers to it any more.
// As in purge_resident, the bin check is the caller's.
void purge_household(Connection& conn, long long id) {
  for (const char* t : {"dibao_households", "tekun_households"})
    conn.exec(std::string("DELETE FROM ") + t + " WHERE household_id=%s", {id});
  for (const auto& r : conn.query("SELECT id FROM residents WHERE household_id=%s AND deleted_at IS NOT NULL", {id}))
    purge_resident(conn, registry::as_id(r["id"]));
  // These ids must be read before the UPDATE below, which clears the only column that finds them.
  // Members in the bin are already gone by now, so the list holds just the residents that stay.
  std::vector<long long> left;
  for (const auto& r : conn.query("SELECT id FROM residents WHERE household_id=%s", {id}))
    left.push_back(registry::as_id(r["id"]));
  conn.exec("UPDATE residents SET household_id=NULL WHERE household_id=%s", {id});
  // Runs after the link is cleared, so it meets the residents in their new state, without a
  // household.
  onecards::follow_residents(conn, left);
  conn.exec("DELETE FROM households WHERE id=%s", {id});
}

// Writes one log entry per id, after the caller's transaction has returned, so a change that
// failed is not logged. With count_key "restored" and ids 4 and 9 the reply holds ok: true,
// restored: 2 and ids: [4, 9], and then the keys of more, which replace any of the same name.
Response logged_ids(const Ctx& c, const char* count_key, const char* action, const std::string& entity,
                    const std::vector<long long>& done, json more = json::object()) {
  for (long long id : done) c.s.write_log(c.me().id, action, entity, id);
  json reply = {{"ok", true}, {count_key, done.size()}, {"ids", done}};
  reply.update(more);
  return ok(reply);
}

// A restore as a create would be: the numbers claimed first, and a record
// whose number a record out of the bin holds stays in the bin, listed
// with that record.
struct Restore {
  // Only ids the request named are listed here. Members that come back with their household are
  // not added.
  std::vector<long long> restored;
  // This can also name members of a household that was itself restored, when a member's own number
  // is held elsewhere.
  json refused = json::array();

  void refuse(const char* entity, long long id, const std::string& detail) {
    refused.push_back({{"id", id}, {"entity_type", entity}, {"detail", detail}});
  }

  // The row out of the bin, unless `taken` (of its stored key) names a holder.
  template <class Taken>
  bool back(Connection& conn, const char* entity, const std::string& table, const char* key, long long id, Taken taken) {
    // An id that is unknown or not in the bin ends here with false and no refusal, so it shows up
    // in neither list of the reply.
    auto r = conn.one(std::string("SELECT ") + key + " FROM " + table + " WHERE id=%s AND deleted_at IS NOT NULL", {id});
    if (!r) return false;
    // An empty text from taken means the number is free; otherwise the text becomes the detail of
    // the refusal, and the row is left unchanged.
    if (std::string holder = taken(db::text_of(*r, key)); !holder.empty()) {
      refuse(entity, id, holder);
      return false;
    }
    conn.exec("UPDATE " + table + " SET deleted_at=NULL WHERE id=%s", {id});
    return true;
  }

  bool resident(Connection& conn, long long id) {
    // The stored number is put into its compared form first, because the text in the row may be
    // written differently.
    return back(conn, "resident", "residents", "id_card", id,
                [&](const std::string& card) { return keys::id_card_taken(conn, schema::id_card_form(card), id); });
  }

  // The household, then its members in the bin.
  bool household(Connection& conn, long long id) {
    // When the household is refused or not in the bin, its members are not tried and stay where
    // they are.
    if (!back(conn, "household", "households", "household_no", id, [&](const std::string& no) {
          return keys::household_no_taken(conn, schema::household_no_form(no), id);
        }))
      return false;
    // The members come back one by one in id order, so of two that share a number the lower id is
    // tried first and the other then meets it as a holder. A refused member does not undo the
    // household.
    for (const auto& m : conn.query("SELECT id FROM residents WHERE household_id=%s AND deleted_at IS NOT NULL ORDER BY id",
                                    {id}))
      resident(conn, registry::as_id(m["id"]));
    return true;
  }
};

}  // namespace

void register_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/recycle", {.guard = Guard::write, .query = &kRecycleQuery}, [](Ctx& c) {
    const std::string type = c.query.str("entity_type");
    std::vector<json> items = c.s.tx([&](Connection& conn) {
      std::vector<json> all;
      if (type == "all" || type == "resident")
        all = bin_rows(conn,
                       "SELECT id, name, id_card, phone, relation, household_id, deleted_at FROM residents "
                       "WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC, id DESC LIMIT %s",
                       "resident");
      if (type == "all" || type == "household") {
        auto hs = bin_rows(conn,
                           "SELECT id, household_no, head_name, house_id, deleted_at FROM households "
                           "WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC, id DESC LIMIT %s",
                           "household");
        all.insert(all.end(), std::make_move_iterator(hs.begin()), std::make_move_iterator(hs.end()));
      }
      return all;
    });
    // Each list is sorted already, but the two joined are not. Being stable, the sort keeps
    // residents before households with the same stamp, and the higher id first within a kind.
    std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
      return a["deleted_at"].get<std::string>() > b["deleted_at"].get<std::string>();
    });
    const auto w = db::page_window(c.query.int_or("page", 1), c.query.int_or("page_size", 50));
    // The page is cut in memory, since the order across both kinds exists only after the sort
    // above.
    json page = json::array();
    const auto n = static_cast<long long>(items.size());
    const auto range = db::page_range(w, n);
    // range.last is exclusive.
    for (long long i = range.first; i < range.last; ++i) page.push_back(items[i]);
    return ok({{"total", items.size()}, {"items", page}});
  });

  declare(app, s, "POST", "/api/recycle/restore", {.guard = Guard::write, .body = &kRestoreIn}, [](Ctx& c) {
    const std::string entity = entity_of(c.body);
    const auto ids = ids_of(c.body);
    // The lists are created inside the transaction's function, so a repeated run would start with
    // empty ones.
    Restore done = c.s.tx([&](Connection& conn) {
      Restore r;
      // A household claims the resident numbers too, because its members are restored in the same
      // transaction. The claim comes before the first check, so that a number found free stays
      // free until the row is back.
      if (entity == "resident")
        keys::claim(conn, {keys::kResidents});
      else
        keys::claim(conn, {keys::kHouseholds, keys::kResidents});
      for (long long id : ids)
        if (entity == "resident" ? r.resident(conn, id) : r.household(conn, id)) r.restored.push_back(id);
      return r;
    });
    return logged_ids(c, "restored", "restore", entity, done.restored, {{"refused", std::move(done.refused)}});
  });

  declare(app, s, "POST", "/api/recycle/purge", {.guard = Guard::admin, .body = &kPurgeIn}, [](Ctx& c) {
    const std::string entity = entity_of(c.body);
    const auto ids = ids_of(c.body);
    auto done = c.s.tx([&](Connection& conn) {
      std::vector<long long> purged;
      for (long long id : ids) {
        // This is the only bin check on the purge path: without it the helpers would delete
        // records in use. Ids that fail it are skipped silently and are missing from the reply.
        if (!in_bin(conn, entity == "resident" ? "residents" : "households", id)) continue;
        if (entity == "resident")
          purge_resident(conn, id);
        else
          purge_household(conn, id);
        purged.push_back(id);
      }
      return purged;
    });
    return logged_ids(c, "purged", "purge", entity, done);
  });

  declare_reports(app, s);
}

}  // namespace velso::api::recycle
