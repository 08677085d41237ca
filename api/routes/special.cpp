// The special registers' list, create, update and delete, declared path by
// path for every kind the registry holds when the core routes are declared.
#include "api/db/listing.hpp"
#include "api/modules/benefits/benefits.hpp"
#include "api/modules/party.hpp"
#include "api/registry/keys.hpp"
#include "api/registry/special.hpp"
#include "api/routes/routes.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api::routes {

namespace {

using KindPtr = std::shared_ptr<const SpecialKind>;

// Both register lists share these fields. A page is 1 or more and a page holds 1 to 500 rows, 20
// when nothing is sent.
std::vector<http::Field> list_fields() {
  using namespace http::F;
  return {str("q").dflt(""), boolean("online").dflt(true), integer("page").dflt(1).ge(1),
          integer("page_size").dflt(20).ge(1).le(500)};
}
const http::Model kSpecialListQuery("SpecialListQuery", list_fields());
const http::Model kVeteranListQuery("VeteranListQuery", [] {
  auto f = list_fields();
  f.push_back(http::F::str("service_status").dflt(""));
  return f;
}());

// Null gives "", a string gives its own text, and other values give their JSON text, so 12 becomes
// "12".
std::string text_of(const json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// For n = 3 this gives "%s,%s,%s", for 0 an empty text.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",%s" : "%s";
  return s;
}

// The body's values of the kind's fields, in order; text fields never null.
json values_of(const SpecialKind& k, const http::Fields& body) {
  json v = json::object();
  for (const auto& name : k.fields) {
    const json& x = body[name];
    bool is_text = false;
    // The type is looked up by name in the kind's model. A null date or number stays null and is
    // bound as such.
    for (const auto& f : k.model.fields())
      if (f.name == name) is_text = f.type == http::Type::Str;
    v[name] = x.is_null() && is_text ? json("") : x;
  }
  return v;
}

// The arguments follow the order of k.fields, as do the column lists in create() and update(). v
// is const here, so it must already hold each field; values_of() sees to that.
db::Args special_args(const SpecialKind& k, const json& v) {
  db::Args a;
  for (const auto& name : k.fields) a.push_back(v[name]);
  return a;
}

// An absent, zero or negative id becomes nullopt, so an id of 0 counts as nothing chosen.
std::optional<long long> positive(const std::optional<long long>& v) {
  return v && *v > 0 ? v : std::nullopt;
}

Response list(Ctx& c, const SpecialKind& k) {
  special::RegisterQuery q;
  q.plain = c.plain();
  q.q = c.query.str("q");
  // The plain query model does not declare service_status, so it is read for veteran kinds alone.
  q.service_status = k.veteran_status ? c.query.str("service_status") : "";
  q.limit = c.query.int_or("page_size", 20);
  q.offset = db::page_window(c.query.int_or("page", 1), q.limit).offset;
  // The limit is applied before the search runs, and just for masked kinds whose caller does not
  // get plain values.
  if (k.mask && !q.plain) c.s.limit_number_search(c.me(), q.q);
  auto rows = c.s.tx([&](Connection& conn) { return special::list_register(conn, k, q); });
  return ok({{"total", rows.total}, {"items", std::move(rows.items)}, {"online", q.plain}});
}

// Veteran status and party branch, before a create or update.
void prepare(Connection& conn, const SpecialKind& k, json& v) {
  // Both create() and update() call this inside their transaction and before special_args(), so
  // the bound values are the normalized ones.
  if (k.veteran_status) {
    special::ensure_veteran_status_column(conn);
    v["service_status"] = special::normalize_veteran_status(text_of(v["service_status"]));
  }
  if (k.party_branch) special::prepare_party_member(conn, v);
}

std::string duplicate_text(const SpecialKind& k) {
  return (k.links_resident() ? "该居民已是" : "该户籍户已是") + k.label + "，请勿重复添加";
}

bool has_field(const SpecialKind& k, const char* name) {
  return std::find(k.fields.begin(), k.fields.end(), name) != k.fields.end();
}

// No id, no such resident and a resident whose household_id is null all give nullopt.
std::optional<long long> household_of_resident(Connection& conn, std::optional<long long> rid) {
  if (!rid) return std::nullopt;
  auto r = conn.one("SELECT household_id FROM residents WHERE id=%s", {*rid});
  if (!r || !(*r)["household_id"].is_number()) return std::nullopt;
  return (*r)["household_id"].get<long long>();
}

// The last argument ties the benefits to their register row: row 42 gives "disabled_persons:42",
// the same from create() and update(). An amount that is not a number counts as 0.0.
void sync_subsidies(Connection& conn, const json& v, std::optional<long long> rid, long long row_id) {
  benefits::sync_disability_subsidies(conn, rid, text_of(v["name"]), text_of(v["id_card"]),
                                     household_of_resident(conn, rid), text_of(v["disability_level"]),
                                     v["nursing_amount"].is_number() ? v["nursing_amount"].get<double>() : 0.0,
                                     v["living_amount"].is_number() ? v["living_amount"].get<double>() : 0.0,
                                     "disabled_persons:" + std::to_string(row_id));
}

// A household kind's ID-card number is typed, a person kind's copied.
void id_card_in_form(const SpecialKind& k, json& v) {
  if (has_field(k, "id_card") && v["id_card"].is_string()) v["id_card"] = schema::id_card_form(v["id_card"].get<std::string>());
}

Response create(Ctx& c, const SpecialKind& k) {
  json v = values_of(k, c.body);
  id_card_in_form(k, v);
  long long id = c.s.tx([&](Connection& conn) {
    // Schema work comes ahead of the claim and the insert, because MySQL commits the open
    // transaction on a schema statement.
    if (k.veteran_status) special::ensure_veteran_status_column(conn);
    if (k.party_branch) party::ensure_party_tables(conn);
    // One row of the kind for a person or household: writers of the kind see each other.
    keys::claim(conn, {k.table});
    // Stays empty for household kinds, and sync_subsidies() then receives no resident.
    std::optional<long long> rid;
    if (k.links_resident()) {
      rid = positive(c.body.opt_int("resident_id"));
      if (!rid) fail(400, "请先选择户籍居民");
      auto r = conn.one("SELECT id, name, id_card, phone, gender FROM residents WHERE id=%s", {*rid});
      if (!r) fail(400, "所选居民不存在");
      // The resident's own values replace those of the body; a null column is copied as "".
      for (const char* f : {"name", "id_card", "phone"})
        if (has_field(k, f)) v[f] = text_of((*r)[f]);
      if (has_field(k, "gender")) {
        // Everything but the two known values, null included, is stored as "未知".
        std::string g = text_of((*r)["gender"]);
        v["gender"] = g == "男" || g == "女" ? g : "未知";
      }
      // This check relies on the claim above: without it two requests could both find no row and
      // both insert.
      if (conn.one("SELECT id FROM " + k.table + " WHERE resident_id=%s LIMIT 1", {*rid})) fail(400, duplicate_text(k));
    } else {
      auto hid = positive(c.body.opt_int("household_id"));
      if (!hid) fail(400, "请先选择户籍户");
      auto h = conn.one("SELECT id, head_name FROM households WHERE id=%s", {*hid});
      if (!h) fail(400, "所选户籍户不存在");
      std::string head = text_of((*h)["head_name"]);
      // A blank head name in the household leaves the one typed in the body.
      if (!text::strip(head).empty() && has_field(k, "head_name")) v["head_name"] = head;
      if (conn.one("SELECT id FROM " + k.table + " WHERE household_id=%s LIMIT 1", {*hid}))
        fail(400, duplicate_text(k));
    }
    prepare(conn, k, v);
    // Table and column names come from the kind, not from the request; the request's values are
    // bound as arguments.
    auto res = conn.exec("INSERT INTO " + k.table + " (" + text::join(k.fields, ", ") + ") VALUES (" +
                             placeholders(k.fields.size()) + ")",
                         special_args(k, v));
    long long new_id = res.lastrowid;
    // The subsidies refer to the new row's id, so they follow the insert within the same
    // transaction.
    if (k.disability_subsidies) sync_subsidies(conn, v, rid, new_id);
    return new_id;
  });
  // Logged once the transaction has returned. v was changed by reference inside it, so the detail
  // shows the copied values; a kind without that field logs "".
  c.s.write_log(c.me().id, "create", k.kind, id, text_of(v.value(k.detail_field, json(nullptr))));
  return ok({{"id", id}});
}

Response update(Ctx& c, const SpecialKind& k) {
  const long long id = c.path_int("rid");
  json v = values_of(k, c.body);
  id_card_in_form(k, v);
  c.s.tx([&](Connection& conn) {
    prepare(conn, k, v);
    // A SELECT decides about the 404, since on MySQL an UPDATE that changes nothing can report 0
    // affected rows just as a missing id does.
    if (!conn.one("SELECT id FROM " + k.table + " WHERE id=%s", {id})) fail(404, k.label + "不存在");
    std::vector<std::string> sets;
    for (const auto& f : k.fields) sets.push_back(f + "=%s");
    db::Args args = special_args(k, v);
    // The id goes last, to match the %s of the WHERE clause behind the SET list.
    args.push_back(id);
    conn.exec("UPDATE " + k.table + " SET " + text::join(sets, ", ") + " WHERE id=%s", args);
    if (k.disability_subsidies) sync_subsidies(conn, v, positive(c.body.opt_int("resident_id")), id);
  });
  c.s.write_log(c.me().id, "update", k.kind, id);
  return ok({{"ok", true}});
}

Response remove(Ctx& c, const SpecialKind& k) {
  const long long id = c.path_int("rid");
  c.s.tx([&](Connection& conn) {
    auto row = conn.one("SELECT * FROM " + k.table + " WHERE id=%s", {id});
    if (!row) fail(404, k.label + "不存在");
    // Needs the full row, so it runs before the DELETE.
    special::end_open_benefits(conn, k, *row);
    conn.exec("DELETE FROM " + k.table + " WHERE id=%s", {id});
  });
  c.s.write_log(c.me().id, "delete", k.kind, id);
  return ok({{"ok", true}});
}

}  // namespace

void declare_special(http::App& app, Services& s) {
  // The handlers capture the shared pointer by value. This keeps the kind alive for as long as the
  // routes exist, and with it the model that .body points to.
  for (const KindPtr& k : s.special().kinds()) {
    if (!k->civil_link.empty()) continue;  // civil kinds have routes of their own
    const std::string base = "/api/" + k->kind;
    // Both models live at namespace scope, so the pointer stays valid after this function returns.
    const http::Model* query = k->veteran_status ? &kVeteranListQuery : &kSpecialListQuery;
    declare(app, s, "GET", base, {.guard = Guard::user, .query = query}, [k](Ctx& c) { return list(c, *k); });
    declare(app, s, "POST", base, {.guard = Guard::write, .body = &k->model}, [k](Ctx& c) { return create(c, *k); });
    declare(app, s, "PUT", base + "/{rid}", {.guard = Guard::write, .body = &k->model},
            [k](Ctx& c) { return update(c, *k); });
    declare(app, s, "DELETE", base + "/{rid}", {.guard = Guard::write}, [k](Ctx& c) { return remove(c, *k); });
  }
}

}  // namespace velso::api::routes
