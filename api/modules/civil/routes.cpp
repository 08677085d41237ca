// The civil registers' list, add, change and delete routes, made for every
// kind of CIVIL_META from one table of handler factories.
#include "api/db/listing.hpp"
#include "api/modules/civil/civil.hpp"
#include "api/registry/keys.hpp"
#include "api/registry/residents_common.hpp"
#include "api/registry/special.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::civil {

namespace {

namespace F = http::F;

// Builds the list, add, change and delete handlers of the civil registers and declares them for
// each kind. A handler factory captures a shared SpecialKind, and the handler takes table name,
// fields and link column from it, so no register has code of its own. Requests make sure the
// tables exist, do their work inside one transaction, and write the log entry after it has ended.
// register_routes must put the kinds into the special registry before it looks them up.
const http::Model kCivilListQuery("CivilListQuery", {
                                                        F::str("q").dflt("").max_length(200),
                                                        F::integer("page").dflt(1).ge(1),
                                                        F::integer("page_size").dflt(20).ge(1).le(500),
                                                    });

using KindPtr = std::shared_ptr<const SpecialKind>;

// Null gives an empty text, and a value that is not a string gives its JSON form, so a numeric
// phone is still copied as digits.
std::string text_value(const json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool is_text_field(const SpecialKind& k, const std::string& name) {
  for (const auto& f : k.model.fields())
    if (f.name == name) return f.type == http::Type::Str;
  return false;
}

// A field's value to write: text columns are never null.
json stored_value(const SpecialKind& k, const std::string& name, const json& v) {
  // The text columns are declared NOT NULL, so a null would be refused by the database; other
  // fields, such as the link, keep their null.
  return v.is_null() && is_text_field(k, name) ? json("") : v;
}

// An absent link, 0 and negative ids all count as no link chosen, so the caller has a single case
// to refuse.
std::optional<long long> positive_link(const http::Fields& body, const std::string& column) {
  auto v = body.opt_int(column);
  return v && *v > 0 ? v : std::nullopt;
}

bool stores(const SpecialKind& k, const char* field) {
  return std::find(k.fields.begin(), k.fields.end(), field) != k.fields.end();
}

// The resident's or household's values and the duplicate check of an add.
void take_linked(Connection& conn, const SpecialKind& k, long long link_id, json& v) {
  // Values of the linked record replace what the body sent, so this has to run before the insert
  // arguments are collected from v. The widths used here follow the VARCHAR sizes in column_forms.
  if (k.links_resident()) {
    auto r = conn.one("SELECT name, id_card, phone, gender FROM residents WHERE id=%s", {link_id});
    if (!r) fail(400, "所选居民不存在");
    // Copied within the register's column widths.
    for (const auto& [field, width] : {std::pair{"name", 50}, {"id_card", 32}, {"phone", 32}})
      if (stores(k, field)) v[field] = text::utf8_prefix(text_value((*r)[field]), width);
    std::string gender = text::utf8_prefix(text_value((*r)["gender"]), 10);
    if (stores(k, "gender")) v["gender"] = gender.empty() ? "未知" : gender;
  } else {
    auto h = conn.one("SELECT head_name FROM households WHERE id=%s", {link_id});
    if (!h) fail(400, "所选户籍户不存在");
    std::string head = text::utf8_prefix(text_value((*h)["head_name"]), 50);
    // A household without a head name leaves the name from the body in place.
    if (!text::strip(head).empty()) v["head_name"] = head;
  }
  // This lookup is reliable only after the table has been claimed, as create_handler does. The
  // SQLite tables have no unique key on the link, so nothing else would stop a second row there.
  if (conn.one("SELECT id FROM " + k.table + " WHERE " + k.link_column + "=%s LIMIT 1", {link_id}))
    fail(400, (k.links_resident() ? "该居民已是" : "该户籍户已是") + k.label + "，请勿重复添加");
}

using Handler = std::function<Response(Ctx&)>;

Handler list_handler(KindPtr k) {
  return [k](Ctx& c) {
    special::RegisterQuery q;
    q.plain = Services::can_see_plain(c.me(), true);
    q.q = c.query.str("q");
    q.limit = c.query.int_or("page_size", 20);
    q.offset = db::page_window(c.query.int_or("page", 1), q.limit).offset;
    // Users who may not see plain numbers pass this limit before the search runs, so a refused
    // request never reaches the register.
    if (!q.plain) c.s.limit_number_search(c.me(), q.q);
    auto page = c.s.tx([&](Connection& conn) {
      ensure_civil_tables(conn);
      return special::list_register(conn, *k, q);
    });
    return ok({{"total", page.total}, {"items", std::move(page.items)}, {"online", q.plain}});
  };
}

Handler create_handler(KindPtr k) {
  return [k](Ctx& c) {
    json v = json::object();
    // Only the kind's stored fields are taken over. The shared resident model also accepts, say,
    // care_level for a register without that column, and it is dropped here.
    for (const auto& f : k->fields) v[f] = stored_value(*k, f, c.body[f]);
    long long id = c.s.tx([&](Connection& conn) {
      ensure_civil_tables(conn);
      // Order matters: the table must exist before it is claimed, and the claim must precede the
      // duplicate check in take_linked. Otherwise two adds at once could both find no row and both
      // insert.
      keys::claim(conn, {k->table});  // one row a person or household: adds see each other
      auto link = positive_link(c.body, k->link_column);
      if (!link) fail(400, k->links_resident() ? "请先选择户籍居民" : "请先选择户籍户");
      v[k->link_column] = *link;
      take_linked(conn, *k, *link, v);
      db::Args args;
      for (const auto& f : k->fields) args.push_back(v[f]);
      return conn
          .exec("INSERT INTO " + k->table + " (" + text::join(k->fields, ", ") + ") VALUES (" +
                    registry::placeholders(k->fields.size()) + ")",
                args)
          .lastrowid;
    });
    // Reached only after the transaction has returned, so a refused add leaves no log entry.
    c.s.write_log(c.me().id, "create", k->kind, id, k->label);
    return ok({{"id", id}});
  };
}

// Writes the stored fields the body carries (the link column never changes);
// a field left out keeps its stored value.
Handler update_handler(KindPtr k) {
  return [k](Ctx& c) {
    const long long id = c.path_int("rid");
    c.s.tx([&](Connection& conn) {
      ensure_civil_tables(conn);
      // Tells an unknown record (404) apart from an update that changes nothing.
      if (!conn.one("SELECT id FROM " + k->table + " WHERE id=%s", {id})) fail(404, "记录不存在");
      std::vector<std::string> sets;
      db::Args args;
      for (const auto& f : k->fields) {
        if (f == k->link_column || !c.body.present(f)) continue;
        sets.push_back(f + "=%s");
        args.push_back(stored_value(*k, f, c.body[f]));
      }
      // Added on every update, so SET is never empty, and needed on SQLite, whose tables do not
      // renew the stamp themselves. A body with phone and remark gives the arguments phone,
      // remark, stamp, id; the id comes last because WHERE holds the last placeholder.
      sets.push_back("updated_at=%s");
      args.push_back(clock::now_local_stamp());
      args.push_back(id);
      conn.exec("UPDATE " + k->table + " SET " + text::join(sets, ", ") + " WHERE id=%s", args);
    });
    c.s.write_log(c.me().id, "update", k->kind, id);
    return ok({{"ok", true}});
  };
}

Handler delete_handler(KindPtr k) {
  return [k](Ctx& c) {
    const long long id = c.path_int("rid");
    c.s.tx([&](Connection& conn) {
      ensure_civil_tables(conn);
      // The row count doubles as the existence check, so no separate lookup is needed.
      if (conn.exec("DELETE FROM " + k->table + " WHERE id=%s", {id}).rowcount == 0) fail(404, "记录不存在");
    });
    c.s.write_log(c.me().id, "delete", k->kind, id);
    return ok({{"ok", true}});
  };
}

// One row of the route table: the suffix is added to /api/ and the kind, and make is the factory
// that receives the kind. The two flags choose the query model and the kind's own body model. The
// name in a {rid} suffix must match what the handlers read with path_int.
struct RouteShape {
  const char* method;
  const char* suffix;
  Guard guard;
  bool body;
  bool list_query;
  Handler (*make)(KindPtr);
};

// The four routes of a kind, in declaration order.
constexpr RouteShape kRoutes[] = {
    {"GET", "", Guard::user, false, true, list_handler},
    {"POST", "", Guard::write, true, false, create_handler},
    {"PUT", "/{rid}", Guard::write, true, false, update_handler},
    {"DELETE", "/{rid}", Guard::write, false, false, delete_handler},
};

}  // namespace

void register_routes(http::App& app, Services& s) {
  add_special_kinds(s.special());
  try {
    s.tx([](Connection& conn) { ensure_civil_tables(conn); });
  } catch (const std::exception&) {
    // created again before every route
  }
  for (const auto& m : civil_meta()) {
    // The handler made from k shares ownership of the kind, which also keeps the body model alive
    // that the declaration points into.
    KindPtr k = s.special().find(m.kind);
    for (const RouteShape& r : kRoutes)
      declare(app, s, r.method, "/api/" + m.kind + r.suffix,
              {.guard = r.guard, .query = r.list_query ? &kCivilListQuery : nullptr, .body = r.body ? &k->model : nullptr},
              r.make(k));
  }
  declare_archive(app, s);
}

}  // namespace velso::api::civil
